#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lumo::onvif {

/// The error half of an `Expected`: the text that says why no value could be made.
struct Unexpected
{
    std::string error;
};

/// Either a value or the error text that prevented it. Parsers of camera data return this
/// instead of throwing, because bad camera data is an everyday case, not an exceptional one.
template<typename T>
class Expected
{
public:
    Expected(T value): m_data(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected failure): m_data(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }

    /// Precondition: ok().
    const T& value() const& { return std::get<0>(m_data); }
    T& value() & { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    /// Precondition: !ok().
    const std::string& error() const { return std::get<1>(m_data); }

private:
    std::variant<T, std::string> m_data;
};

} // namespace lumo::onvif
