/*
 * Picks the Data item of a leaf topic that carries its state, by trying three rules on each item's
 * lower-cased name in turn. The name is returned as the camera spelled it.
 */
#include "stateful_events.h"

#include <array>
#include <functional>
#include <string_view>

#include <platform/utils/stricmp.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace {

// Each rule takes the item name lower-cased (ASCII letters only).

bool startsWithIs(const std::string& name)
{
    // A name that is exactly "is" also qualifies.
    return name.size() >= 2 && name.starts_with("is");
}

bool containsStatefulWord(const std::string& name)
{
    // This is a substring match, so "inactive" and "estate" qualify as well.
    return name.find("state") != std::string::npos || name.find("active") != std::string::npos;
}

auto equalsToTopicName(const Topic& topic)
{
    // The lambda keeps a reference to `topic`, so it must not outlive the topic passed in.
    return [&topic](const std::string& name) { return lumo::utils::stricmp(name, topic.name) == 0; };
}

std::string toAsciiLower(const std::string& text)
{
    std::string result = text;
    for (char& c: result)
    {
        // Only ASCII letters change; bytes of multi-byte UTF-8 characters pass through as written.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

} // namespace

const std::string& StatefulEvents::findSupportedDataKey(const Topic& topic)
{
    // A function-local static gives the not-found result a lifetime beyond the call, because a
    // reference is returned.
    static const std::string kNotFound;

    if (!topic.messageDescription || topic.messageDescription->data.empty())
        return kNotFound;

    using Rule = std::function<bool(const std::string&)>;
    const std::array<Rule, 3> rules = {startsWithIs, containsStatefulWord, equalsToTopicName(topic)};

    for (const SimpleItemDescription& item: topic.messageDescription->data)
    {
        const std::string lowerName = toAsciiLower(item.name);
        for (const Rule& rule: rules)
        {
            if (rule(lowerName))
                return item.name;
        }
    }
    return kNotFound;
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
