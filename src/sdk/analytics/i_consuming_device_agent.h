#pragma once

#include <sdk/analytics/i_data_packet.h>
#include <sdk/analytics/i_device_agent.h>
#include <sdk/i_active_setting_changed_action.h>
#include <sdk/i_active_setting_changed_response.h>

namespace lumo::sdk::analytics {

/// A device agent that consumes data packets: version 0
/// (id "lumo::sdk::analytics::IConsumingDeviceAgent").
class IConsumingDeviceAgent0: public Interface<IConsumingDeviceAgent0, IDeviceAgent>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IConsumingDeviceAgent");
    }

    /// [10] A packet (video frame or custom metadata) pushed by the server.
    virtual void doPushDataPacket(Result<void>* outResult, IDataPacket* dataPacket) = 0;
};

class IConsumingDeviceAgent1: public Interface<IConsumingDeviceAgent1, IConsumingDeviceAgent0>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IConsumingDeviceAgent1");
    }

    /// [11] The server will push no more packets.
    virtual void finalize() = 0;
};

/// The newest version of the consuming device agent interface.
class IConsumingDeviceAgent: public Interface<IConsumingDeviceAgent, IConsumingDeviceAgent1>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IConsumingDeviceAgent2");
    }

    /// [12]
    virtual void doGetSettingsOnActiveSettingChange(
        Result<const IActiveSettingChangedResponse*>* outResult,
        const IActiveSettingChangedAction* activeSettingChangedAction) = 0;
};

} // namespace lumo::sdk::analytics
