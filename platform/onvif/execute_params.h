#pragma once

#include <optional>
#include <string>

#include <platform/onvif/timeouts.h>

namespace lumo::onvif::session_detail {

/// How one request is executed.
struct ExecuteParams
{
    /// A SOAP fault answer counts as success (for probing calls whose fault is the expected
    /// answer). The plugin's calls leave it false.
    bool acceptFault = false;
    /// UTF-8 URL to send to instead of the service's own URL.
    std::optional<std::string> endpoint;
    /// Time limits of this request (each attempt of it) instead of the context's: a request that
    /// asks the device to wait (a held pull) needs more than one answered at once.
    std::optional<Timeouts> timeouts;
};

} // namespace lumo::onvif::session_detail

namespace lumo::onvif {
using session_detail::ExecuteParams;
} // namespace lumo::onvif
