#pragma once

#include <stdexcept>
#include <string>

namespace lumo::host {

/// A step of driving the plugin failed; what() says which step and why, for the user.
class HostError final: public std::runtime_error
{
public:
    explicit HostError(const std::string& message): std::runtime_error(message) {}
};

} // namespace lumo::host
