#pragma once

#include <string>

#include <sdk/helpers/ref_countable.h>
#include <sdk/i_device_info.h>

namespace lumo::sdk {

/// A device description the library owns (the engine keeps corrected copies of the server's).
/// Filled by one thread before it is handed on; no locking.
class DeviceInfo final: public RefCountable<IDeviceInfo>
{
public:
    /// All texts empty, channel number 0.
    DeviceInfo() = default;

    const char* id() const override { return m_id.c_str(); }
    const char* vendor() const override { return m_vendor.c_str(); }
    const char* model() const override { return m_model.c_str(); }
    const char* firmware() const override { return m_firmware.c_str(); }
    const char* name() const override { return m_name.c_str(); }
    const char* url() const override { return m_url.c_str(); }
    const char* login() const override { return m_login.c_str(); }
    const char* password() const override { return m_password.c_str(); }
    const char* sharedId() const override { return m_sharedId.c_str(); }
    const char* logicalId() const override { return m_logicalId.c_str(); }
    int channelNumber() const override { return m_channelNumber; }

    void setId(std::string value) { m_id = std::move(value); }
    void setVendor(std::string value) { m_vendor = std::move(value); }
    void setModel(std::string value) { m_model = std::move(value); }
    void setFirmware(std::string value) { m_firmware = std::move(value); }
    void setName(std::string value) { m_name = std::move(value); }
    void setUrl(std::string value) { m_url = std::move(value); }
    void setLogin(std::string value) { m_login = std::move(value); }
    void setPassword(std::string value) { m_password = std::move(value); }
    void setSharedId(std::string value) { m_sharedId = std::move(value); }
    void setLogicalId(std::string value) { m_logicalId = std::move(value); }
    void setChannelNumber(int value) { m_channelNumber = value; }

private:
    std::string m_id;
    std::string m_vendor;
    std::string m_model;
    std::string m_firmware;
    std::string m_name;
    std::string m_url;
    std::string m_login;
    std::string m_password;
    std::string m_sharedId;
    std::string m_logicalId;
    int m_channelNumber = 0;
};

} // namespace lumo::sdk
