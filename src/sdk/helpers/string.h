#pragma once

#include <string>

#include <sdk/helpers/ref_countable.h>
#include <sdk/i_string.h>

namespace lumo::sdk {

/// A reference-counted text (manifests and error messages travel as such objects).
class String final: public RefCountable<IString>
{
public:
    String() = default;
    explicit String(std::string text);

    /// A copy of the text; null gives the empty text.
    explicit String(const char* text);

    /// [5]
    const char* str() const override;

    /// Null sets the empty text.
    void setString(const char* text);
    void setString(std::string text);

    /// Length in bytes.
    int size() const;
    bool empty() const;

private:
    std::string m_text;
};

} // namespace lumo::sdk
