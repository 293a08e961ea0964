/*
 * Tells whether the HTTP client handles a scheme, comparing with utils::stricmp against both
 * names.
 */
#include "url_scheme.h"

#include <platform/utils/stricmp.h>

namespace lumo::network::http {

bool isUrlScheme(std::string_view scheme)
{
    return utils::stricmp(scheme, "http") == 0 || utils::stricmp(scheme, "https") == 0;
}

} // namespace lumo::network::http
