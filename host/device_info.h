#pragma once

#include <string>

#include <host/ref_countable_object.h>
#include <sdk/i_device_info.h>

namespace lumo::host {

/**
 * The server's description of one camera, as handed to the engine's compatibility test and
 * device agent creation.
 *
 * @par Thread Safety
 * Immutable after construction: safe to read from any thread.
 */
class DeviceInfo final: public RefCountableObject<lumo::sdk::IDeviceInfo>
{
public:
    struct Fields
    {
        std::string id;
        std::string vendor;
        std::string model;
        std::string firmware;
        std::string name;
        std::string url; ///< The camera's ONVIF device service URL.
        std::string login;
        std::string password;
        std::string sharedId;
        std::string logicalId;
        int channelNumber = 0;
    };

    explicit DeviceInfo(Fields fields);

    const char* id() const override;
    const char* vendor() const override;
    const char* model() const override;
    const char* firmware() const override;
    const char* name() const override;
    const char* url() const override;
    const char* login() const override;
    const char* password() const override;
    const char* sharedId() const override;
    const char* logicalId() const override;
    int channelNumber() const override;

private:
    ~DeviceInfo() override;

private:
    const Fields m_fields;
};

} // namespace lumo::host
