#include "log_utils.h"

#include <algorithm>

#include <platform/kit/debug.h>
#include <platform/kit/utils.h>

namespace lumo::sdk {

namespace {

const char* nonNull(const char* text)
{
    return text ? text : "";
}

} // namespace

LogUtils::LogUtils(bool verboseOutput, std::string printPrefix):
    verboseOutput(verboseOutput),
    printPrefix(std::move(printPrefix))
{
}

void LogUtils::setPrintPrefix(std::string value)
{
    printPrefix = std::move(value);
}

bool LogUtils::convertAndOutputStringMap(
    std::map<std::string, std::string>* outMap,
    const IStringMap* stringMap,
    const std::string& caption,
    int indent) const
{
    using kit::debug::detail::Print;
    using kit::debug::stream;

    if (!stringMap)
    {
        Print(stream(), "\n") << printPrefix << "ERROR: stringMap is null";
        return false;
    }
    if (!outMap)
    {
        kit::debug::detail::assertionFailed(
            [this](const char* text) { Print(stream(), "\n") << printPrefix << text; },
            "outMap", "", "sdk/helpers/log_utils", __LINE__);
        return false;
    }

    const int count = stringMap->count();
    if (count < 0)
    {
        Print(stream(), "\n") << printPrefix << "ERROR: " << caption << ": count is " << count;
        return false;
    }

    if (verboseOutput)
    {
        const std::string blanks(static_cast<size_t>(std::max(indent, 0)), ' ');
        if (!caption.empty())
            Print(stream(), "\n") << printPrefix << blanks << caption << ":";
        Print(stream(), "\n") << printPrefix << blanks << "{";
        for (int i = 0; i < count; ++i)
        {
            Print(stream(), "\n") << printPrefix << blanks << "    "
                << kit::utils::toString(nonNull(stringMap->key(i))) << ": "
                << kit::utils::toString(nonNull(stringMap->value(i)))
                << (i < count - 1 ? "," : "");
        }
        Print(stream(), "\n") << printPrefix << blanks << "}";
    }

    for (int i = 0; i < count; ++i)
        (*outMap)[nonNull(stringMap->key(i))] = nonNull(stringMap->value(i));
    return true;
}

} // namespace lumo::sdk
