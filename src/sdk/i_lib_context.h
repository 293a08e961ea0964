#pragma once

namespace lumo::sdk {

class IRefCountableRegistry;

/// The process-wide library context as the server sees it. Not reference-counted: the server never
/// releases it. Slots: [0] destructor, [1] deleting destructor, [2] setName,
/// [3] setRefCountableRegistry.
class ILibContext
{
public:
    virtual ~ILibContext() = default;

    /// [2] Names the library once; later calls may only repeat the same name.
    virtual void setName(const char* name) = 0;

    /// [3] Hands over the registry, once; ownership passes to the context.
    virtual void setRefCountableRegistry(IRefCountableRegistry* refCountableRegistry) = 0;
};

} // namespace lumo::sdk
