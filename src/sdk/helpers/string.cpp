#include "string.h"

namespace lumo::sdk {

String::String(std::string text): m_text(std::move(text))
{
}

String::String(const char* text): m_text(text ? text : "")
{
}

const char* String::str() const
{
    return m_text.c_str();
}

void String::setString(const char* text)
{
    m_text = text ? text : "";
}

void String::setString(std::string text)
{
    m_text = std::move(text);
}

int String::size() const
{
    return static_cast<int>(m_text.size());
}

bool String::empty() const
{
    return m_text.empty();
}

} // namespace lumo::sdk
