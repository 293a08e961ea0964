#pragma once

#include <string>
#include <typeinfo>

namespace lumo {

/**
 * Log tag text of a free function: the namespaces of the function and its name, for example
 * "lumo::vms_server_plugins::utils::analytics::readManifestFile".
 * @param markerType Identity of a type declared inside the function (or in its namespace).
 * @param functionName The function's bare name (__func__).
 */
std::string scopeOfFunction(const std::type_info& markerType, const char* functionName);

} // namespace lumo
