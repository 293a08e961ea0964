#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace lumo::utils {

/**
 * Owns objects created through it and frees them in bulk (destroyAll, or the destructor), newest first.
 * Used for SOAP request and response objects that nobody frees one by one.
 * Thread safety: none; used by one thread at a time.
 */
class ScopedGarbageCollector
{
public:
    ScopedGarbageCollector() = default;
    ScopedGarbageCollector(const ScopedGarbageCollector&) = delete;
    ScopedGarbageCollector& operator=(const ScopedGarbageCollector&) = delete;
    ~ScopedGarbageCollector() { destroyAll(); }

    /** A new T (value-initialized, or built from the arguments), owned by the collector. */
    template<typename T, typename... Args>
    T* create(Args&&... args)
    {
        m_objects.reserve(m_objects.size() + 1);
        T* object = new T(std::forward<Args>(args)...);
        m_objects.push_back({[](void* p) { delete static_cast<T*>(p); }, object});
        return object;
    }

    /** Destroys every object created so far, newest first. Pointers to them become dangling. */
    void destroyAll()
    {
        while (!m_objects.empty())
        {
            const Entry entry = m_objects.back();
            m_objects.pop_back();
            entry.deleter(entry.object);
        }
    }

    std::size_t size() const { return m_objects.size(); }

private:
    struct Entry
    {
        void (*deleter)(void*);
        void* object;
    };

    std::vector<Entry> m_objects;
};

} // namespace lumo::utils
