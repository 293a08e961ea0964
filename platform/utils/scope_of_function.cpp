#include "scope_of_function.h"

#include <platform/utils/to_string.h>

namespace lumo {

std::string scopeOfFunction(const std::type_info& markerType, const char* functionName)
{
    const std::string function = functionName ? functionName : "";
    const std::string typeName = detail::toString(markerType).toStdString();

    // A type local to the function demangles as "ns::function(parameters)::Marker": keep "ns::function".
    const std::size_t parameters = typeName.find('(');
    if (parameters != std::string::npos)
    {
        const std::string scope = typeName.substr(0, parameters);
        if (function.empty() || scope.ends_with(function))
            return scope;
    }

    // Otherwise the marker is in the function's namespace: "ns::Marker" gives "ns::function".
    std::size_t templateDepth = 0;
    std::size_t lastSeparator = std::string::npos;
    for (std::size_t i = 0; i + 1 < typeName.size(); ++i)
    {
        if (typeName[i] == '<')
            ++templateDepth;
        else if (typeName[i] == '>' && templateDepth > 0)
            --templateDepth;
        else if (templateDepth == 0 && typeName[i] == ':' && typeName[i + 1] == ':')
            lastSeparator = i;
    }
    if (lastSeparator == std::string::npos)
        return function;
    return typeName.substr(0, lastSeparator) + "::" + function;
}

} // namespace lumo
