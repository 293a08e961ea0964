#pragma once

#include <cstdint>

#include <sdk/interface.h>

namespace lumo::sdk::analytics {

/// Any packet that travels between the server and a device agent.
class IDataPacket: public Interface<IDataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IDataPacket");
    }

    /// 32-bit bit set of packet flags; no flag is defined by this library.
    enum class Flags: uint32_t
    {
        none = 0,
    };

    /// [5] Microseconds since the epoch.
    virtual int64_t timestampUs() const = 0;
};

} // namespace lumo::sdk::analytics
