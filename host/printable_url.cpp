#include "printable_url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace lumo::host {

namespace {

/// After "scheme://" or a leading "//", else 0.
std::size_t authorityStart(const std::string& url)
{
    if (url.compare(0, 2, "//") == 0)
        return 2;
    if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0])))
        return 0;
    std::size_t i = 1;
    while (i < url.size()
        && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-'
            || url[i] == '.'))
    {
        ++i;
    }
    return url.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

/// Whether an authority without '@' can be a host with an optional port.
bool canBeHostAndPort(std::string_view authority)
{
    std::size_t portStart = authority.find(':');
    if (!authority.empty() && authority[0] == '[')
    {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        portStart = close + 1;
    }
    if (portStart == std::string_view::npos || portStart == authority.size())
        return true;
    if (authority[portStart] != ':')
        return false;
    for (const char c: authority.substr(portStart + 1))
    {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

std::string printableUrl(const std::string& url)
{
    const std::size_t start = authorityStart(url);
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = std::string_view(url).substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        at += start;
    else if (!canBeHostAndPort(authority) && url.rfind('@') != std::string::npos && url.rfind('@') > end)
        at = url.rfind('@');
    if (at == std::string::npos)
        return url;
    const std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + ":***" + url.substr(at);
}

} // namespace lumo::host
