#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace lumo::reflect::json::detail {

/// Turns a sequence of structural calls into compact JSON text.
///
/// The caller issues a well-formed sequence: every value inside an object is preceded by
/// writeAttributeName(), and every startObject()/startArray() is closed. Strings are UTF-8 bytes;
/// they are escaped as JSON requires, embedded NUL bytes included. take() hands the text over and
/// leaves the composer empty.
///
/// @par Thread Safety
/// Distinct objects: Safe. Shared objects: Unsafe.
class JsonComposer
{
public:
    JsonComposer();

    void startObject() { m_writer.StartObject(); }
    void endObject(int32_t memberCount) { m_writer.EndObject(static_cast<rapidjson::SizeType>(memberCount)); }
    void writeAttributeName(std::string_view name);

    void startArray() { m_writer.StartArray(); }
    void endArray(int32_t elementCount) { m_writer.EndArray(static_cast<rapidjson::SizeType>(elementCount)); }

    void writeString(std::string_view text);
    void writeInt(const int64_t& value) { m_writer.Int64(value); }
    /// JSON has no form for NaN and the infinities: they are written as the strings "NaN",
    /// "Infinity" and "-Infinity", which the manifest reader's number conversion reads back.
    void writeFloat(const double& value);
    void writeBool(bool value) { m_writer.Bool(value); }
    void writeNull() { m_writer.Null(); }

    std::string take();

private:
    rapidjson::StringBuffer m_buffer;
    rapidjson::Writer<rapidjson::StringBuffer> m_writer; //< writes into m_buffer
};

} // namespace lumo::reflect::json::detail
