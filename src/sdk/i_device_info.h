#pragma once

#include <sdk/interface.h>

namespace lumo::sdk {

/// The server's description of one device. Every text stays valid until the field changes or the
/// object dies.
class IDeviceInfo: public Interface<IDeviceInfo>
{
public:
    static const InterfaceId* interfaceId() { return InterfaceId::fromText("lumo::sdk::IDeviceInfo"); }

    virtual const char* id() const = 0; //< [5]
    virtual const char* vendor() const = 0; //< [6]
    virtual const char* model() const = 0; //< [7]
    virtual const char* firmware() const = 0; //< [8]
    virtual const char* name() const = 0; //< [9]
    virtual const char* url() const = 0; //< [10]
    virtual const char* login() const = 0; //< [11]
    virtual const char* password() const = 0; //< [12]
    virtual const char* sharedId() const = 0; //< [13]
    virtual const char* logicalId() const = 0; //< [14]
    virtual int channelNumber() const = 0; //< [15]
};

} // namespace lumo::sdk
