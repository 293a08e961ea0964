#include "subscription_id_xml_parser.h"

#include <QtCore/QBuffer>
#include <QtCore5Compat/QXmlInputSource>
#include <QtCore5Compat/QXmlSimpleReader>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace {

constexpr QLatin1String kSubscriptionId("SubscriptionId");

// Namespace processing is off (a fragment cut out of a response may use a prefix declared on an
// element outside it), so the local name is taken from the qualified name.
QStringView localPart(const QString& qName)
{
    const qsizetype colon = qName.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? QStringView(qName) : QStringView(qName).mid(colon + 1);
}

} // namespace

bool SubscriptionIdHandler::startElement(
    const QString& /*namespaceUri*/, const QString& /*localName*/, const QString& qName,
    const QXmlAttributes& /*attributes*/)
{
    m_inSubscriptionId = localPart(qName) == kSubscriptionId;
    if (m_inSubscriptionId)
    {
        m_subscriptionIdOpen = true;
        m_subscriptionId.reset();
    }
    return true;
}

bool SubscriptionIdHandler::endElement(
    const QString& /*namespaceUri*/, const QString& /*localName*/, const QString& qName)
{
    if (localPart(qName) == kSubscriptionId)
        m_subscriptionIdOpen = false;
    m_inSubscriptionId = m_subscriptionIdOpen;
    return true;
}

bool SubscriptionIdHandler::characters(const QString& text)
{
    if (m_inSubscriptionId)
        m_subscriptionId = m_subscriptionId.value_or(QString()) + text;
    return true;
}

std::optional<QString> SubscriptionIdXmlParser::parse(QBuffer* buffer)
{
    QXmlSimpleReader reader;
    reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespaces"), false);
    reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespace-prefixes"), true);
    SubscriptionIdHandler handler;
    reader.setContentHandler(&handler);
    QXmlInputSource source(buffer);
    if (!reader.parse(&source))
        return std::nullopt;
    return handler.subscriptionId();
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
