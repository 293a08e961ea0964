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

bool isAsciiAlphaNumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// Letters, digits, '-', '.', '_', percent-encoded bytes and bytes beyond ASCII (international
/// names): a host name. Other characters ('!', '$', '*', ' ', ...) name no host but are common in
/// passwords.
bool canBeHostName(std::string_view host)
{
    if (host.empty())
        return false;
    for (std::size_t i = 0; i < host.size(); ++i)
    {
        const char c = host[i];
        if (c == '%')
        {
            if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1]))
                || !std::isxdigit(static_cast<unsigned char>(host[i + 2])))
            {
                return false;
            }
            i += 2;
        }
        else if (!isAsciiAlphaNumeric(c) && c != '-' && c != '.' && c != '_'
            && static_cast<unsigned char>(c) < 0x80)
        {
            return false;
        }
    }
    return true;
}

/// Between '[' and ']': an IPv6 address, with a zone id, or a future address form.
bool canBeAddressLiteral(std::string_view address)
{
    return !address.empty()
        && std::all_of(address.begin(), address.end(),
            [](char c)
            {
                return isAsciiAlphaNumeric(c) || c == ':' || c == '.' || c == '%' || c == '-'
                    || c == '_' || c == '~';
            });
}

/// Whether an authority without user information can be a host with an optional port.
bool canBeHostAndPort(std::string_view authority)
{
    std::size_t hostEnd = 0;
    if (!authority.empty() && authority[0] == '[')
    {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !canBeAddressLiteral(authority.substr(1, close - 1)))
            return false;
        hostEnd = close + 1;
    }
    else
    {
        hostEnd = std::min(authority.find(':'), authority.size());
        if (!canBeHostName(authority.substr(0, hostEnd)))
            return false;
    }
    if (hostEnd == authority.size())
        return true;
    if (authority[hostEnd] != ':')
        return false;
    const std::string_view port = authority.substr(hostEnd + 1);
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Where the user information ends: its '@', or npos when the URL has none.
std::size_t userInfoEnd(const std::string& url, std::size_t start)
{
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = std::string_view(url).substr(start, end - start);
    const std::size_t lastAt = url.rfind('@');
    const bool isAtAfterAuthority = lastAt != std::string::npos && lastAt > end;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        return isAtAfterAuthority && !canBeHostAndPort(authority.substr(at + 1)) ? lastAt : start + at;
    // No authority at all ("file:///a:b@c", a bare path) holds no user information.
    if (authority.empty() || canBeHostAndPort(authority) || !isAtAfterAuthority)
        return std::string::npos;
    return lastAt;
}

} // namespace

std::string printableUrl(const std::string& url)
{
    const std::size_t start = authorityStart(url);
    const std::size_t at = userInfoEnd(url, start);
    if (at == std::string::npos)
        return url;
    const std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + ":***" + url.substr(at);
}

} // namespace lumo::host
