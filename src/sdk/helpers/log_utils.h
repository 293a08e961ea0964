#pragma once

#include <map>
#include <string>

#include <sdk/i_string_map.h>

namespace lumo::sdk {

/// Output settings of one SDK object (engine, device agent): its print prefix and whether its
/// progress, warning and listing lines print. Read without a lock: the prefix changes only before
/// the object is used from other threads.
class LogUtils
{
public:
    LogUtils(bool verboseOutput, std::string printPrefix);

    void setPrintPrefix(std::string printPrefix);

    /// Copies the items of `stringMap` into `outMap` (set over earlier values, the last of
    /// duplicate keys winning; the map is not cleared first) and, with verbose output, lists them
    /// under the caption, indented by `indent` blanks. A null map or a negative count prints an
    /// ERROR line (always) and returns false with `outMap` untouched. A null key or value is taken
    /// as the empty text; a null `outMap` reports a failed assertion and returns false.
    bool convertAndOutputStringMap(
        std::map<std::string, std::string>* outMap,
        const IStringMap* stringMap,
        const std::string& caption,
        int indent) const;

public:
    const bool verboseOutput;
    std::string printPrefix; //< Written at the start of every line of the object.
};

} // namespace lumo::sdk
