#include "to_string.h"

#include <algorithm>

#include <platform/kit/debug.h>
#include <platform/kit/utils.h>

namespace lumo::sdk {

namespace {

constexpr char kSourceFile[] = "sdk/helpers/to_string";

const char* nonNull(const char* text)
{
    return text ? text : "";
}

std::string quoted(const char* text)
{
    return kit::utils::toString(nonNull(text));
}

std::string blanks(int count)
{
    return std::string(static_cast<size_t>(std::max(count, 0)), ' ');
}

// "scheme://user:password@host/..." -> "scheme://user:_hidden_@host/...".
std::string withoutUrlPassword(std::string url)
{
    const size_t schemeEnd = url.find("://");
    const size_t authorityBegin = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityBegin), url.size());
    const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authorityBegin || at >= authorityEnd)
        return url;
    const size_t colon = url.find(':', authorityBegin);
    if (colon == std::string::npos || colon > at)
        return url;
    url.replace(colon + 1, at - colon - 1, "_hidden_");
    return url;
}

} // namespace

std::string toString(ErrorCode errorCode)
{
    switch (errorCode)
    {
        case ErrorCode::noError: return "noError";
        case ErrorCode::unauthorized: return "unauthorized";
        case ErrorCode::notImplemented: return "notImplemented";
        case ErrorCode::networkError: return "networkError";
        case ErrorCode::otherError: return "otherError";
        case ErrorCode::needMoreData: return "needMoreData";
        case ErrorCode::inProgress: return "inProgress";
        case ErrorCode::internalError: return "internalError";
        case ErrorCode::invalidParams: return "invalidParams";
    }
    return "<unsupported Error>";
}

std::string toString(const IString* string)
{
    if (!string)
        return std::string();
    return nonNull(string->str());
}

std::string indent(int overallIndent, int level)
{
    return blanks(overallIndent) + blanks(4 * level);
}

std::string toString(const IStringMap* map, int overallIndent)
{
    if (!map)
        return std::string();
    const std::string i0 = indent(overallIndent, 0);
    std::string result;
    const int count = map->count();
    for (int i = 0; i < count; ++i)
        result += i0 + "[" + quoted(map->key(i)) + "]: " + quoted(map->value(i)) + "\n";
    return result;
}

std::string toJsonString(const IStringMap* map, int overallIndent)
{
    if (!map)
    {
        kit::debug::detail::assertionFailed(
            [](const char* text)
            {
                kit::debug::detail::Print(kit::debug::stream(), "\n")
                    << kit::debug::detail::printPrefix(kSourceFile) << text;
            },
            "map", "", kSourceFile, 45);
        return "[]\n";
    }

    const std::string i0 = indent(overallIndent, 0);
    const std::string i1 = indent(overallIndent, 1);
    std::string result = i0 + "[\n";
    const int count = map->count();
    for (int i = 0; i < count; ++i)
    {
        result += i1 + "{ \"name\": " + quoted(map->key(i)) + ", \"value\": "
            + quoted(map->value(i)) + " }" + (i < count - 1 ? "," : "") + "\n";
    }
    result += i0 + "]";
    return result;
}

std::string toJsonString(const IDeviceInfo* deviceInfo, int overallIndent)
{
    if (!deviceInfo)
        return "null";

    const std::string i0 = indent(overallIndent, 0);
    const std::string i1 = indent(overallIndent, 1);
    std::string result = i0 + "{\n";
    result += i1 + "\"id\": " + quoted(deviceInfo->id()) + ",\n";
    result += i1 + "\"vendor\": " + quoted(deviceInfo->vendor()) + ",\n";
    result += i1 + "\"model\": " + quoted(deviceInfo->model()) + ",\n";
    result += i1 + "\"firmware\": " + quoted(deviceInfo->firmware()) + ",\n";
    result += i1 + "\"name\": " + quoted(deviceInfo->name()) + ",\n";
    result += i1 + "\"url\": "
        + kit::utils::toString(withoutUrlPassword(nonNull(deviceInfo->url()))) + ",\n";
    result += i1 + "\"login\": " + quoted(deviceInfo->login()) + ",\n";
    result += i1 + "\"channelNumber\": " + kit::utils::toString(deviceInfo->channelNumber()) + ",\n";
    result += i1 + "\"_password\": \"_hidden_\",\n"; //< The password is never read.
    result += i1 + "\"sharedId\": " + quoted(deviceInfo->sharedId()) + ",\n";
    result += i1 + "\"logicalId\": " + quoted(deviceInfo->logicalId()) + "\n";
    result += i0 + "}";
    return result;
}

} // namespace lumo::sdk
