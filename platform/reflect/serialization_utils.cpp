/*
 * Builds the one-line log text of a DeserializationResult and keeps its top-level list of recorded
 * fields. toString adds each part only when it is set, and writes the field tree through
 * appendFields, which recurses into nested fields.
 */
#include "serialization_utils.h"

namespace lumo::reflect {

namespace {

void appendFields(std::string* out, const std::vector<DeserializationResult::Field>& fields)
{
    *out += '[';
    bool first = true;
    for (const auto& field: fields)
    {
        if (!first)
            *out += ", ";
        first = false;
        *out += field.name;
        // A member with nested fields is followed directly by their bracket: fields a and b, with
        // b holding c and d, give "[a, b[c, d]]".
        if (!field.nestedFields.empty())
            appendFields(out, field.nestedFields);
    }
    *out += ']';
}

} // namespace

DeserializationResult::DeserializationResult(
    bool succeeded,
    std::string errorText,
    std::string badFragment,
    std::optional<std::string> failedField)
    :
    succeeded(succeeded),
    errorText(std::move(errorText)),
    badFragment(std::move(badFragment)),
    failedField(std::move(failedField))
{
}

std::string DeserializationResult::toString() const
{
    // Parts left empty are omitted, so a plain success is just "succeeded".
    std::string text = succeeded ? "succeeded" : "failed";
    if (!errorText.empty())
        text += "; error: " + errorText;
    if (failedField)
        text += "; field: \"" + *failedField + "\"";
    if (!badFragment.empty())
        text += "; fragment: " + badFragment;
    if (!nestedFields.empty())
    {
        text += "; fields: ";
        appendFields(&text, nestedFields);
    }
    return text;
}

void DeserializationResult::addField(std::string name, std::vector<Field> nestedFields)
{
    this->nestedFields.push_back(Field{std::move(name), std::move(nestedFields)});
}

bool DeserializationResult::hasField(std::string_view name) const
{
    // Linear scan of this level only; with duplicate names the first match suffices.
    for (const auto& field: nestedFields)
    {
        if (field.name == name)
            return true;
    }
    return false;
}

} // namespace lumo::reflect
