#pragma once

#include <string>

#include <sdk/helpers/ref_countable.h>
#include <sdk/i_attribute.h>

namespace lumo::sdk {

/// A named value attached to event metadata.
class Attribute final: public RefCountable<IAttribute>
{
public:
    Attribute(std::string name, std::string value):
        m_name(std::move(name)), m_value(std::move(value))
    {
    }

    const char* name() const override { return m_name.c_str(); }
    const char* value() const override { return m_value.c_str(); }

private:
    std::string m_name;
    std::string m_value;
};

} // namespace lumo::sdk
