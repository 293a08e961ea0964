#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::reflect {

/// Outcome of reading a JSON value into a reflected record.
///
/// A failure carries the innermost reader's text, the JSON text of the value that failed and the
/// key of the innermost record member that failed. Under the reader's `recordFields` flag the
/// members that were read are kept as a tree mirroring the nesting of records.
struct DeserializationResult
{
    struct Field
    {
        std::string name;
        /// Members recorded inside this member's value; empty unless the value is a record.
        std::vector<Field> nestedFields;

        bool operator==(const Field&) const = default;
    };

    bool succeeded = true;
    std::string errorText;
    /// For a parse error: the whole input text, exactly as passed in.
    std::string badFragment;
    /// Unset on success and for failures outside any member.
    std::optional<std::string> failedField;
    std::vector<Field> nestedFields;

    DeserializationResult() = default;
    explicit DeserializationResult(bool succeeded): succeeded(succeeded) {}
    DeserializationResult(
        bool succeeded,
        std::string errorText,
        std::string badFragment,
        std::optional<std::string> failedField = std::nullopt);

    explicit operator bool() const { return succeeded; }

    /// One-line text form for logs.
    std::string toString() const;

    /// Appends without checking for duplicates; see hasField().
    void addField(std::string name, std::vector<Field> nestedFields = {});

    /// Whether a field of this level (nested levels are not searched) has exactly this name.
    bool hasField(std::string_view name) const;
};

} // namespace lumo::reflect
