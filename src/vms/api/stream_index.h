#pragma once

#include <cstdint>

#include <reflect/enum_string_conversion.h>

namespace lumo::vms::api {

/// Which of a camera's streams an engine prefers. Written as the empty text for `undefined`.
enum class StreamIndex: int32_t
{
    undefined = -1,
    primary = 0,
    secondary = 1,
};

constexpr auto lumoReflectEnumItems(StreamIndex*)
{
    using enum StreamIndex;
    return reflect::makeEnumItemTable<StreamIndex>({
        {"", undefined},
        {"undefined", undefined},
        {"primary", primary},
        {"secondary", secondary},
    });
}

} // namespace lumo::vms::api
