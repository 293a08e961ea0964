#pragma once

#include <sdk/analytics/i_metadata.h>
#include <sdk/analytics/rect.h>
#include <sdk/uuid.h>

namespace lumo::sdk::analytics {

/// One event: version 0 (id "lumo::sdk::analytics::IEventMetadata").
class IEventMetadata0: public Interface<IEventMetadata0, IMetadata>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IEventMetadata");
    }

    virtual const char* caption() const = 0; //< [9]
    virtual const char* description() const = 0; //< [10]
    virtual bool isActive() const = 0; //< [11]
};

class IEventMetadata1: public Interface<IEventMetadata1, IEventMetadata0>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IEventMetadata1");
    }

    /// [12] Copies the track id into *outValue (nothing is written when it is null).
    virtual void getTrackId(Uuid* outValue) const = 0;
};

class IEventMetadata2: public Interface<IEventMetadata2, IEventMetadata1>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IEventMetadata2");
    }

    /// [13] The key that ties the active and inactive events of one occurrence together.
    virtual const char* key() const = 0;
};

/// The newest version of the event interface.
class IEventMetadata: public Interface<IEventMetadata, IEventMetadata2>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IEventMetadata3");
    }

    /// [14] Copies the bounding box into *outValue (nothing is written when it is null).
    virtual void getBoundingBox(Rect* outValue) const = 0;
};

} // namespace lumo::sdk::analytics
