#pragma once

namespace lumo::sdk {

class IRefCountable;

/// The server's registry of live SDK objects, told of every construction and destruction of an
/// object of this library. Not reference-counted: the library context owns it once it is set.
/// Slots: [0] destructor, [1] deleting destructor, [2] onRefCountableCreated,
/// [3] onRefCountableDestroyed.
class IRefCountableRegistry
{
public:
    virtual ~IRefCountableRegistry() = default;

    /// [2] Called from the object's base constructor with its count (1 for a new object).
    virtual void onRefCountableCreated(IRefCountable* object, int count) = 0;

    /// [3] Called from the object's base destructor, after the derived destructors, with its count
    /// (0 when it dies through releaseRef).
    virtual void onRefCountableDestroyed(IRefCountable* object, int count) = 0;
};

} // namespace lumo::sdk
