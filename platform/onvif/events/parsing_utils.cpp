#include "parsing_utils.h"

#include <QtCore/QStringList>

namespace lumo::onvif::events {

namespace {

std::string_view localName(const char* name)
{
    const std::string_view text(name);
    const auto colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

} // namespace

QString parseEventTopic(const char* topicExpression)
{
    if (!topicExpression)
        return {};
    QStringList levels;
    const QString expression = QString::fromUtf8(topicExpression).trimmed();
    for (const QString& level: expression.split(QLatin1Char('/'), Qt::SkipEmptyParts))
    {
        const QString name = removePrefixNamespace(level.trimmed());
        if (!name.isEmpty())
            levels.append(name);
    }
    return levels.join(QLatin1Char('/'));
}

QString removePrefixNamespace(const QString& name)
{
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? name : name.mid(colon + 1);
}

const soap_dom_element* findElement(
    const soap_dom_element& element, std::string_view name, std::string_view namespacePattern)
{
    const bool anyNamespace = namespacePattern == "*";
    for (const soap_dom_element* child = element.elts; child; child = child->next)
    {
        if (!child->name || localName(child->name) != name)
            continue;
        if (anyNamespace || (child->nstr ? namespacePattern == child->nstr : namespacePattern.empty()))
            return child;
    }
    return nullptr;
}

} // namespace lumo::onvif::events
