#pragma once

#include <cstring>

#include <sdk/ptr.h>

namespace lumo::sdk {

/// Root interface of every object that crosses between the server and the plugin library.
///
/// Virtual operations in slot order: [0] destructor, [1] deleting destructor, [2] queryInterface,
/// [3] addRef, [4] releaseRef. Objects are never deleted from outside: they delete themselves when
/// releaseRef brings their count to 0. Every derived interface adds its operations from slot [5] on.
class IRefCountable
{
public:
    /// Opaque id: its address is the first character of a NUL-terminated id text. Ids are equal
    /// when their texts are equal; their addresses are never compared.
    class InterfaceId final
    {
    public:
        InterfaceId() = delete;
        InterfaceId(const InterfaceId&) = delete;

        const char* value() const { return reinterpret_cast<const char*>(this); }

        /// Views a NUL-terminated text as an id; the text must outlive the id.
        static const InterfaceId* fromText(const char* text)
        {
            return reinterpret_cast<const InterfaceId*>(text);
        }

        /// Byte comparison up to the terminator; a null id equals nothing.
        static bool equal(const InterfaceId* a, const InterfaceId* b)
        {
            return a && b && std::strcmp(a->value(), b->value()) == 0;
        }
    };

    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::IRefCountable");
    }

    /// [0], [1]. Never called from outside: objects die through releaseRef.
    virtual ~IRefCountable() = default;

    /// [2] The same object, with one reference added, when `id` names an interface of its chain;
    /// otherwise null and the count is untouched. Callable from any thread.
    virtual IRefCountable* queryInterface(const InterfaceId* id) = 0;

    /// [3] Adds one reference and returns the new count. Lock-free; any thread.
    virtual int addRef() const = 0;

    /// [4] Releases one reference and returns the new count; at 0 the object has deleted itself and
    /// must not be touched. Lock-free; any thread.
    virtual int releaseRef() const = 0;

    /// Typed query: asks slot [2] for the interface I and adopts the answer, so the reference a
    /// successful query adds is released with the Ptr. Null when the object does not answer.
    template<class I>
    Ptr<I> queryInterface()
    {
        return Ptr<I>(static_cast<I*>(queryInterface(I::interfaceId())));
    }

    template<class I>
    Ptr<const I> queryInterface() const
    {
        // The query adds a reference only; it does not modify the object.
        return Ptr<const I>(static_cast<const I*>(
            const_cast<IRefCountable*>(this)->queryInterface(I::interfaceId())));
    }

    /// The count as it is now (an extra reference taken and dropped); informative only.
    int refCountThreadUnsafe() const
    {
        addRef();
        return releaseRef();
    }
};

} // namespace lumo::sdk
