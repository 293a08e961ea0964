#include "printable_url.h"

#include <cctype>

namespace lumo::host {

namespace {

/// After "scheme://" when the text starts so, else 0.
std::size_t authorityStart(const std::string& url)
{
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

} // namespace

std::string printableUrl(const std::string& url)
{
    const std::size_t start = authorityStart(url);
    const std::size_t at = url.rfind('@');
    if (at == std::string::npos || at < start)
        return url;
    const std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + ":***" + url.substr(at);
}

} // namespace lumo::host
