#pragma once

#include <cstdint>

#include <sdk/analytics/i_object_track_info.h>
#include <sdk/i_string.h>
#include <sdk/i_string_map.h>
#include <sdk/interface.h>
#include <sdk/uuid.h>

namespace lumo::sdk::analytics {

/// An action the user triggered on an object track, as the server hands it to an engine.
class IAction: public Interface<IAction>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IAction");
    }

    /// The outcome of an action, read by the server. Each non-null text carries one reference that
    /// belongs to whoever holds the record last (the server, once it is returned).
    struct Result
    {
        const IString* actionUrl = nullptr;
        const IString* messageToUser = nullptr;
    };

    virtual const char* actionId() const = 0; //< [5]
    virtual void objectTrackId(Uuid* outValue) const = 0; //< [6]
    virtual void deviceId(Uuid* outValue) const = 0; //< [7]

    /// [8] With a reference for the caller; may be null.
    virtual IObjectTrackInfo* objectTrackInfo() const = 0;

    virtual int64_t timestampUs() const = 0; //< [9]

    /// [10] With a reference for the caller; may be null.
    virtual const IStringMap* params() const = 0;
};

} // namespace lumo::sdk::analytics
