#pragma once

#include <string>

#include <reflect/basic_serializer.h>
#include <reflect/json/serialization_context.h>

namespace lumo::reflect::json {

/// JSON text of a reflected record: an object with every member in key order, optional members
/// only when set, enumerations and flag sets as their texts. Cannot fail; writing the same record
/// twice gives the same text.
template<typename T>
std::string serialize(const T& value)
{
    detail::SerializationContext context;
    BasicSerializer::serialize(&context, value);
    return context.composer.take();
}

} // namespace lumo::reflect::json
