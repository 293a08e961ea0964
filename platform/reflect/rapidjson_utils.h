#pragma once

#include <string>

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

namespace lumo::reflect::json {

/// Names the parse error and the byte offset at which parsing stopped.
std::string parseErrorToString(const rapidjson::ParseResult& parseResult);

/// Compact JSON text of a parsed value.
std::string getStringRepresentation(const rapidjson::Value& value);

} // namespace lumo::reflect::json
