#pragma once

#include <sdk/i_ref_countable.h>

namespace lumo::sdk {

/// Base of every interface X in a chain: X derives from Interface<X, B>, which derives from B, the
/// interface X extends (its previous version or its base interface); the chain ends in
/// Interface<Y, IRefCountable>.
///
/// X declares `static const InterfaceId* interfaceId()` (its id text) and, when it answers to a
/// former name of itself, `static const InterfaceId* alternativeInterfaceId()`.
///
/// queryInterface (slot [2] of every object) compares the newest level's id, then its alternative
/// id, then hands the rest of the chain to doQueryInterface of the level below, ending with
/// "lumo::sdk::IRefCountable". A match adds one reference and returns the object itself.
template<class X, class B = IRefCountable>
class Interface: public B
{
public:
    using InterfaceId = IRefCountable::InterfaceId;
    using IRefCountable::queryInterface; //< Keeps the typed forms visible beside the override.

    /// Every interface must declare its own id; this one only catches an interface that forgot.
    static const InterfaceId* interfaceId() = delete;

    /// No former name unless X declares one.
    static const InterfaceId* alternativeInterfaceId() { return nullptr; }

    IRefCountable* queryInterface(const InterfaceId* id) override
    {
        return doQueryInterface(id);
    }

protected:
    /// Compares `id` with this level's ids and those of every level below it.
    IRefCountable* doQueryInterface(const InterfaceId* id)
    {
        if (!id)
            return nullptr;
        if (InterfaceId::equal(id, X::interfaceId())
            || InterfaceId::equal(id, X::alternativeInterfaceId()))
        {
            IRefCountable* const self = static_cast<X*>(this);
            self->addRef();
            return self;
        }
        if constexpr (std::is_same_v<B, IRefCountable>)
        {
            if (InterfaceId::equal(id, IRefCountable::interfaceId()))
            {
                IRefCountable* const self = static_cast<X*>(this);
                self->addRef();
                return self;
            }
            return nullptr;
        }
        else
        {
            return B::doQueryInterface(id);
        }
    }
};

} // namespace lumo::sdk
