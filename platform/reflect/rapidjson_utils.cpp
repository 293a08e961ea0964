/*
 * Formats rapidjson parse failures and values as text for messages and logs.
 */
#include "rapidjson_utils.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace lumo::reflect::json {

std::string parseErrorToString(const rapidjson::ParseResult& parseResult)
{
    // For example, a failure at offset 12 gives "JSON parse error at offset 12: " followed by the
    // English message and then the numeric code in parentheses.
    return std::string("JSON parse error at offset ") + std::to_string(parseResult.Offset()) + ": "
        + rapidjson::GetParseError_En(parseResult.Code())
        + " (code " + std::to_string(static_cast<int>(parseResult.Code())) + ")";
}

std::string getStringRepresentation(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    // The length comes from GetSize(), so a NUL byte inside the text does not cut it short.
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace lumo::reflect::json
