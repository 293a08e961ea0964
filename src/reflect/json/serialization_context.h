#pragma once

#include <string>

#include <platform/reflect/json_composer.h>

namespace lumo::reflect::json::detail {

/// State of one JSON write: made by the entry, used by one thread, gone when the entry returns.
struct SerializationContext
{
    JsonComposer composer;
    std::string scratch; //< reused for text conversions, so writing a string rarely allocates
};

} // namespace lumo::reflect::json::detail
