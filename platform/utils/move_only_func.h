#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <platform/utils/assert.h>

namespace lumo {

template<typename Signature>
class MoveOnlyFunc;

/**
 * The callable wrapper of asynchronous completion handlers. It accepts move-only callables (lambdas that
 * capture a MoveOnlyFunc, a std::promise, a std::unique_ptr ...) and keeps them inside a std::function.
 * Copying is never needed; a copy made anyway reports the failed assertion "false" and then copies. A
 * copy of a move-only callable is empty: calling it throws std::bad_function_call.
 * Thread safety: a value type; distinct objects are safe, shared objects are not.
 */
template<typename R, typename... Args>
class MoveOnlyFunc<R(Args...)>
{
public:
    MoveOnlyFunc() = default;
    MoveOnlyFunc(std::nullptr_t) {}

    template<typename Func>
        requires(!std::is_same_v<std::remove_cvref_t<Func>, MoveOnlyFunc>
            && std::is_invocable_r_v<R, std::decay_t<Func>&, Args...>)
    MoveOnlyFunc(Func&& func): m_func(Holder<std::decay_t<Func>>(std::forward<Func>(func)))
    {
    }

    MoveOnlyFunc(MoveOnlyFunc&&) noexcept = default;
    MoveOnlyFunc& operator=(MoveOnlyFunc&&) noexcept = default;

    MoveOnlyFunc(const MoveOnlyFunc& other): m_func((LUMO_ASSERT(false), other.m_func)) {}

    MoveOnlyFunc& operator=(const MoveOnlyFunc& other)
    {
        if (this != &other)
        {
            LUMO_ASSERT(false);
            m_func = other.m_func;
        }
        return *this;
    }

    MoveOnlyFunc& operator=(std::nullptr_t)
    {
        m_func = nullptr;
        return *this;
    }

    /** Calls the callable; throws std::bad_function_call when empty. */
    R operator()(Args... args) const { return m_func(std::forward<Args>(args)...); }

    explicit operator bool() const noexcept { return static_cast<bool>(m_func); }
    bool operator==(std::nullptr_t) const noexcept { return !m_func; }

    void swap(MoveOnlyFunc& other) noexcept { m_func.swap(other.m_func); }

private:
    // Makes any callable storable in std::function, which requires copyable targets.
    template<typename Func>
    struct Holder
    {
        mutable std::optional<Func> func;

        template<typename F>
        explicit Holder(F&& f): func(std::in_place, std::forward<F>(f)) {}
        Holder(Holder&&) = default;
        Holder(const Holder& other)
        {
            if constexpr (std::is_copy_constructible_v<Func>)
            {
                if (other.func)
                    func.emplace(*other.func);
            }
        }

        R operator()(Args... args) const
        {
            if (!func)
                throw std::bad_function_call();
            return std::invoke(*func, std::forward<Args>(args)...);
        }
    };

    std::function<R(Args...)> m_func;
};

} // namespace lumo
