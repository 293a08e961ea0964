#pragma once

#include <optional>

#include <QtCore/QString>
#include <QtCore5Compat/QXmlDefaultHandler>

class QBuffer;

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * SAX handler that captures the text of a SubscriptionId element (any prefix or namespace).
 * Text that the reader delivers in several pieces (around entity and character references) is
 * joined; text after an element nested in the SubscriptionId element still belongs to it, text of
 * other elements does not.
 */
class SubscriptionIdHandler: public QXmlDefaultHandler
{
public:
    bool startElement(const QString& namespaceUri, const QString& localName, const QString& qName,
        const QXmlAttributes& attributes) override;
    bool endElement(
        const QString& namespaceUri, const QString& localName, const QString& qName) override;
    bool characters(const QString& text) override;

    const std::optional<QString>& subscriptionId() const { return m_subscriptionId; }

private:
    bool m_inSubscriptionId = false; ///< Character data is captured while true.
    bool m_subscriptionIdOpen = false; ///< Inside a SubscriptionId element, at any depth.
    std::optional<QString> m_subscriptionId;
};

/// Reads the subscription id out of a CreatePullPointSubscription response's reference parameter.
class SubscriptionIdXmlParser
{
public:
    /// The text of the SubscriptionId element in the XML the buffer holds; empty when the XML is
    /// not well formed or has no such element with text.
    static std::optional<QString> parse(QBuffer* buffer);
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
