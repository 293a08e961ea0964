#pragma once

#include <atomic>

#include <sdk/i_ref_countable.h>

namespace lumo::host {

/**
 * The server side's own reference counting for objects it hands to the plugin (device
 * descriptions, needed-types sets, handlers). `I` is the newest interface the object implements;
 * `queryInterface` comes from that interface's chain. The object starts with a count of 1 and
 * deletes itself when the count reaches 0.
 *
 * The plugin's registry never hears of these objects: they are the server's, not the library's.
 *
 * @par Thread Safety
 * addRef() and releaseRef() are lock-free and may be called from any thread.
 */
template<class I>
class RefCountableObject: public I
{
public:
    RefCountableObject() = default;
    RefCountableObject(const RefCountableObject&) = delete;
    RefCountableObject& operator=(const RefCountableObject&) = delete;

    int addRef() const override
    {
        return m_refCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    }

    int releaseRef() const override
    {
        const int count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0)
            delete this;
        return count;
    }

    /// The count as it is now; informative only (other threads may change it at any time).
    int refCount() const { return m_refCount.load(std::memory_order_acquire); }

protected:
    ~RefCountableObject() override = default;

private:
    mutable std::atomic<int> m_refCount{1};
};

} // namespace lumo::host
