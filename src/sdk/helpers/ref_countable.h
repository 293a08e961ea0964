#pragma once

#include <atomic>
#include <cstdint>

#include <sdk/i_ref_countable.h>

namespace lumo::sdk {

/// The counter inside every RefCountable object, right after the interface pointer.
struct RefCounter
{
    std::atomic<int32_t> refCount{1}; //< 1 once the object is constructed.
    IRefCountable* owner = nullptr; //< Deleted (slot [1]) when the count reaches 0.
    RefCounter* delegate = nullptr; //< Takes over the counting when set; nothing here sets it.

    /// The counter that counts: the end of the delegate chain.
    RefCounter* counting()
    {
        RefCounter* counter = this;
        while (counter->delegate)
            counter = counter->delegate;
        return counter;
    }
};

namespace detail {

/// Registry reports of the library context (no report without a registry).
void reportRefCountableCreated(IRefCountable* object, int count);
void reportRefCountableDestroyed(IRefCountable* object, int count);

} // namespace detail

/// Implementation of reference counting for an SDK object class implementing the interface X.
/// The object starts with a count of 1 and deletes itself (through its most-derived deleting
/// destructor) when releaseRef brings the count to 0. Construction and destruction are reported to
/// the library context's registry: before the derived constructor runs and after the derived
/// destructors have run.
///
/// @par Thread Safety
/// addRef and releaseRef are lock-free and may be called from any thread at once.
template<class X>
class RefCountable: public X
{
public:
    int addRef() const override
    {
        return m_refCounter.counting()->refCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    }

    /// Takes a reference unless the count has already reached 0, when the object is being
    /// destroyed on another thread and must not be revived. For holders that keep the object
    /// alive across a call it may make on itself (a delivery whose handler releases it).
    bool tryAddRef() const
    {
        std::atomic<int32_t>& count = m_refCounter.counting()->refCount;
        int32_t current = count.load(std::memory_order_acquire);
        while (current > 0)
        {
            if (count.compare_exchange_weak(
                current, current + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            {
                return true;
            }
        }
        return false;
    }

    int releaseRef() const override
    {
        RefCounter* const counter = m_refCounter.counting();
        const int newCount = counter->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (newCount == 0 && counter->owner)
            delete counter->owner; //< Nothing of this object may be touched after this line.
        return newCount;
    }

protected:
    RefCountable()
    {
        m_refCounter.owner = this;
        detail::reportRefCountableCreated(
            this, m_refCounter.counting()->refCount.load(std::memory_order_acquire));
    }

    RefCountable(const RefCountable&) = delete;
    RefCountable& operator=(const RefCountable&) = delete;

    ~RefCountable() override
    {
        detail::reportRefCountableDestroyed(
            this, m_refCounter.counting()->refCount.load(std::memory_order_acquire));
    }

private:
    mutable RefCounter m_refCounter;
};

} // namespace lumo::sdk
