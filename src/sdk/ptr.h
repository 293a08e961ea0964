#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace lumo::sdk {

/// Owning pointer to one reference of an SDK object (or null). T is any type with
/// `addRef() const` and `releaseRef() const`, normally an interface or an SDK object class.
///
/// Adopting a raw pointer takes over the reference it carries (no addRef); sharing one adds a
/// reference. Copies add a reference, moves change nothing, destruction and reset release one.
///
/// @par Thread Safety
/// Distinct objects: Safe. Shared objects: Unsafe. The counted object may be shared freely.
template<class T>
class Ptr final
{
public:
    using element_type = T;

    Ptr() = default;
    Ptr(std::nullptr_t) {}

    /// Adopts the reference that `ptr` carries.
    explicit Ptr(T* ptr): m_ptr(ptr) {}

    Ptr(const Ptr& other): m_ptr(other.m_ptr) { addRef(); }
    Ptr(Ptr&& other) noexcept: m_ptr(std::exchange(other.m_ptr, nullptr)) {}

    /// Conversion to a Ptr of a base interface (or to const).
    template<class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr(const Ptr<U>& other): m_ptr(other.get()) { addRef(); }

    template<class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr(Ptr<U>&& other) noexcept: m_ptr(other.releasePtr()) {}

    ~Ptr() { releaseRef(); }

    /// The new reference is taken before the old one is released, so assigning the object already
    /// held leaves its count unchanged.
    Ptr& operator=(const Ptr& other)
    {
        T* const old = m_ptr;
        m_ptr = other.m_ptr;
        addRef();
        if (old)
            old->releaseRef();
        return *this;
    }

    Ptr& operator=(Ptr&& other) noexcept
    {
        if (this != &other)
        {
            T* const old = std::exchange(m_ptr, std::exchange(other.m_ptr, nullptr));
            if (old)
                old->releaseRef();
        }
        return *this;
    }

    template<class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr& operator=(const Ptr<U>& other) { return *this = Ptr(other); }

    template<class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr& operator=(Ptr<U>&& other) { return *this = Ptr(std::move(other)); }

    Ptr& operator=(std::nullptr_t) { reset(); return *this; }

    /// Releases the held reference (if any) and adopts the one `ptr` carries.
    void reset(T* ptr = nullptr)
    {
        T* const old = std::exchange(m_ptr, ptr);
        if (old)
            old->releaseRef();
    }

    /// Gives up ownership without releasing: the caller now owns the reference.
    T* releasePtr() { return std::exchange(m_ptr, nullptr); }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    template<class U>
    bool operator==(const Ptr<U>& other) const { return m_ptr == other.get(); }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }

private:
    void addRef() const
    {
        if (m_ptr)
            m_ptr->addRef();
    }

    void releaseRef()
    {
        if (T* const old = std::exchange(m_ptr, nullptr))
            old->releaseRef();
    }

private:
    T* m_ptr = nullptr;
};

/// Adopts the reference that `ptr` carries.
template<class T>
Ptr<T> toPtr(T* ptr)
{
    return Ptr<T>(ptr);
}

/// Shares `ptr`: adds one reference for the returned Ptr.
template<class T>
Ptr<T> shareToPtr(T* ptr)
{
    if (ptr)
        ptr->addRef();
    return Ptr<T>(ptr);
}

template<class T>
Ptr<T> shareToPtr(const Ptr<T>& ptr)
{
    return ptr;
}

/// Constructs a new T (count 1, one registry report) and adopts that single reference.
template<class T, class... Args>
Ptr<T> makePtr(Args&&... args)
{
    return Ptr<T>(new T(std::forward<Args>(args)...));
}

} // namespace lumo::sdk
