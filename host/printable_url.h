#pragma once

#include <string>

namespace lumo::host {

/**
 * A URL text for the host's output, its password replaced by "***". The text need not be a valid
 * URL: the user information runs from the start of the authority (after "scheme://" or "//", or
 * from the start of a text without one) to the last '@' before the first '/', '?' or '#', so a
 * password with '@' in it is hidden whole and an '@' in a path, query or fragment is left alone.
 * Where what the authority so cut leaves for host and port cannot be one (an unencoded '/', '?'
 * or '#' in the password: "http://u:pa/ss@h/x", "http://u:p@ss:wo/rd@h/x"; a port not all digits,
 * an empty host, a character no host name has) and a later '@' follows, the user information runs
 * to the last '@' of the text.
 */
std::string printableUrl(const std::string& url);

} // namespace lumo::host
