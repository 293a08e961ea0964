/*
 * Counts live IDeviceInfo objects through one process-wide instance registered with the SDK
 * library context, which reports each ref-countable object's creation and destruction.
 */
#include "device_info_registry.h"

#include <sdk/helpers/lib_context.h>
#include <sdk/i_device_info.h>

namespace lumo::test {

DeviceInfoRegistry& DeviceInfoRegistry::installed()
{
    // Created on the first call and handed to the context; it is never deleted here.
    static DeviceInfoRegistry* const instance =
        []
        {
            auto* created = new DeviceInfoRegistry();
            lumo::sdk::libContext().setRefCountableRegistry(created);
            return created;
        }();
    return *instance;
}

void DeviceInfoRegistry::onRefCountableCreated(lumo::sdk::IRefCountable* object, int /*count*/)
{
    // Objects of other interfaces are reported too and ignored.
    if (dynamic_cast<lumo::sdk::IDeviceInfo*>(object))
        ++m_liveDeviceInfos;
}

void DeviceInfoRegistry::onRefCountableDestroyed(lumo::sdk::IRefCountable* object, int /*count*/)
{
    if (dynamic_cast<lumo::sdk::IDeviceInfo*>(object))
        --m_liveDeviceInfos;
}

} // namespace lumo::test
