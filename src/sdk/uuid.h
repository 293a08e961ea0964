#pragma once

#include <array>
#include <cstdint>

namespace lumo::sdk {

/// 16 bytes; byte 0 comes first in the text form. The null UUID has all bytes zero.
struct Uuid
{
    std::array<uint8_t, 16> bytes{};

    bool isNull() const
    {
        for (const uint8_t b: bytes)
        {
            if (b != 0)
                return false;
        }
        return true;
    }

    bool operator==(const Uuid&) const = default;
};

static_assert(sizeof(Uuid) == 16);

} // namespace lumo::sdk
