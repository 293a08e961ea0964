/*
 * Keeps one camera's description, copied in at construction, and answers each device-info query
 * from that copy.
 */
#include <host/device_info.h>

#include <utility>

namespace lumo::host {

DeviceInfo::DeviceInfo(Fields fields): m_fields(std::move(fields))
{
}

DeviceInfo::~DeviceInfo() = default;

// Each pointer points into the const m_fields, so it stays valid and unchanged for as long as this
// object lives.
const char* DeviceInfo::id() const { return m_fields.id.c_str(); }
const char* DeviceInfo::vendor() const { return m_fields.vendor.c_str(); }
const char* DeviceInfo::model() const { return m_fields.model.c_str(); }
const char* DeviceInfo::firmware() const { return m_fields.firmware.c_str(); }
const char* DeviceInfo::name() const { return m_fields.name.c_str(); }
const char* DeviceInfo::url() const { return m_fields.url.c_str(); }
const char* DeviceInfo::login() const { return m_fields.login.c_str(); }
const char* DeviceInfo::password() const { return m_fields.password.c_str(); }
const char* DeviceInfo::sharedId() const { return m_fields.sharedId.c_str(); }
const char* DeviceInfo::logicalId() const { return m_fields.logicalId.c_str(); }
int DeviceInfo::channelNumber() const { return m_fields.channelNumber; }

} // namespace lumo::host
