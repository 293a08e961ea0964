#pragma once

#include <string>

namespace lumo::host {

/**
 * A URL text for the host's output, its password replaced by "***". The text need not be a valid
 * URL: the user information is taken to run from the start of the authority (after "scheme://",
 * or from the start of a text without one) to the last '@', so a password with '@', '/' or "://"
 * in it is hidden whole. That hides too much of a URL with a ':' and a '@' in its path, never too
 * little of one with a password.
 */
std::string printableUrl(const std::string& url);

} // namespace lumo::host
