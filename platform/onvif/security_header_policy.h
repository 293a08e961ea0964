#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace lumo::onvif {

/// Whether requests carry a WS-Security UsernameToken header, per operation. Operations without
/// an entry get the leading value.
struct SecurityHeaderPolicy
{
    enum Value: std::int32_t
    {
        undetermined = 0, ///< Found by trial on the next request, then stored.
        withHeader = 1,
        withoutHeader = 2,
    };

    Value leading = undetermined;
    std::map<std::string, Value, std::less<>> operations;

    Value get(std::string_view operation) const
    {
        const auto it = operations.find(operation);
        return it == operations.end() ? leading : it->second;
    }

    bool operator==(const SecurityHeaderPolicy&) const = default;
};

} // namespace lumo::onvif
