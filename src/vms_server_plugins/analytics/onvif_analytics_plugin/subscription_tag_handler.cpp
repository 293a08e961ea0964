#include "subscription_tag_handler.h"

#include <platform/utils/assert.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace {

void overwrite(std::string* data, std::size_t position, std::string_view text)
{
    if (position >= data->size())
        return;
    const std::size_t count = std::min(text.size(), data->size() - position);
    data->replace(position, count, text.substr(0, count));
}

} // namespace

std::string SubscriptionTagHandler::surroundWithExtraSpace(const QString& id)
{
    std::string result(prefixLength(), kPaddingChar);
    result += id.toUtf8().toStdString();
    result.append(suffixLength(), kPaddingChar);
    return result;
}

std::size_t SubscriptionTagHandler::findOpeningTagPosition(std::string_view data)
{
    const std::size_t position = data.find(kOpeningTag);
    if (position == std::string_view::npos)
        return kNotFound;
    const std::size_t end = position + kNamespacedOpeningTag.size();
    if (!LUMO_ASSERT(end < data.length()))
        return kNotFound;
    return position;
}

std::size_t SubscriptionTagHandler::findClosingTagPosition(std::string_view data)
{
    const std::size_t pos = data.find(kClosingTag);
    if (pos == std::string_view::npos)
        return kNotFound;
    if (!LUMO_ASSERT(pos >= suffixLength()))
        return kNotFound;
    const std::size_t end = pos + kClosingTag.size();
    if (!LUMO_ASSERT(end <= data.length()))
        return kNotFound;
    return pos - suffixLength();
}

void SubscriptionTagHandler::replaceOpeningTag(std::string* data, std::size_t position)
{
    overwrite(data, position, kNamespacedOpeningTag);
}

void SubscriptionTagHandler::replaceClosingTag(std::string* data, std::size_t position)
{
    overwrite(data, position, kNamespacedClosingTag);
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
