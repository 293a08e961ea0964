#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace lumo::onvif {

/**
 * The time an HTTP Date field names, read strictly as the IMF-fixdate of RFC 7231
 * ("Sun, 06 Nov 1994 08:49:37 GMT"; white space around it is no part of it): the day name must
 * be the date's, the date a real one, GMT spelt so. Nothing for any other text, the obsolete
 * forms included: a camera's unreadable date tells nothing of its clock. A leap second (60) is
 * read as the first second of the next minute.
 */
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

} // namespace lumo::onvif
