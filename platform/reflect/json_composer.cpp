/*
 * Wraps a rapidjson Writer that writes compact JSON into a StringBuffer owned by the composer.
 * take() copies the text out and resets both, so one composer can build many documents one after
 * another.
 */
#include "json_composer.h"

#include <cmath>

namespace lumo::reflect::json::detail {

// m_buffer is declared before m_writer, so it already exists when the writer is bound to it.
JsonComposer::JsonComposer(): m_writer(m_buffer)
{
}

void JsonComposer::writeAttributeName(std::string_view name)
{
    m_writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

void JsonComposer::writeString(std::string_view text)
{
    m_writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void JsonComposer::writeFloat(const double& value)
{
    if (std::isfinite(value))
    {
        m_writer.Double(value);
        return;
    }
    // The writer would emit nothing for these and leave a key without a value.
    if (std::isnan(value))
        writeString("NaN");
    else
        writeString(value > 0 ? "Infinity" : "-Infinity");
}

std::string JsonComposer::take()
{
    std::string text(m_buffer.GetString(), m_buffer.GetSize());
    m_buffer.Clear();
    // Once a complete root value is written, the writer accepts no more values; Reset rebinds it
    // to the emptied buffer so the next document can start.
    m_writer.Reset(m_buffer);
    return text;
}

} // namespace lumo::reflect::json::detail
