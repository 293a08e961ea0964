#pragma once

#include <string_view>

namespace lumo::network::http {

/** Whether the HTTP client handles the scheme: "http" or "https", ASCII case ignored. */
bool isUrlScheme(std::string_view scheme);

} // namespace lumo::network::http
