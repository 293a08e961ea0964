#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QtCore/QString>
#include <QtCore5Compat/QXmlDefaultHandler>

#include <platform/onvif/expected.h>

class QBuffer;

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * SAX handler that captures the text of a SubscriptionId element (any prefix or namespace).
 * Text that the reader delivers in several pieces (around entity and character references) is
 * joined; text after an element nested in the SubscriptionId element still belongs to it, text of
 * other elements does not.
 *
 * It also notes what echoing the fragment needs: the namespace of the SubscriptionId element and
 * of the outermost element, as far as the fragment itself declares them, and the outermost
 * element's own text.
 */
class SubscriptionIdHandler: public QXmlDefaultHandler
{
public:
    /// An element's namespace as declared inside the fragment; empty when the fragment does not
    /// declare its prefix (or, unprefixed, a default namespace): then it was declared further out.
    struct Name
    {
        std::optional<QString> namespaceUri;
        bool prefixed = false;
        QString localName;
    };

    bool startElement(const QString& namespaceUri, const QString& localName, const QString& qName,
        const QXmlAttributes& attributes) override;
    bool endElement(
        const QString& namespaceUri, const QString& localName, const QString& qName) override;
    bool characters(const QString& text) override;

    const std::optional<QString>& subscriptionId() const { return m_subscriptionId; }
    const std::optional<Name>& subscriptionIdName() const { return m_subscriptionIdName; }
    const std::optional<Name>& outermostName() const { return m_outermostName; }
    const QString& outermostText() const { return m_outermostText; }
    bool outermostHasChildElements() const { return m_outermostHasChildElements; }

private:
    Name resolve(const QString& qName) const;

    bool m_inSubscriptionId = false; ///< Character data is captured while true.
    bool m_subscriptionIdOpen = false; ///< Inside a SubscriptionId element, at any depth.
    std::optional<QString> m_subscriptionId;
    std::optional<Name> m_subscriptionIdName;

    /// Namespace declarations (prefix, empty for the default, and URI) of each open element.
    std::vector<std::vector<std::pair<QString, QString>>> m_scopes;
    std::optional<Name> m_outermostName;
    QString m_outermostText;
    bool m_outermostHasChildElements = false;
};

/// Reads the subscription id out of a CreatePullPointSubscription response's reference parameter.
class SubscriptionIdXmlParser
{
public:
    /// Bounds of the camera's XML before the reader, which recurses once per nesting level, gets it.
    static constexpr std::size_t kMaxDepth = 32;
    static constexpr std::size_t kMaxSize = 16 * 1024;

    /// What an echo of one reference parameter needs; see SubscriptionIdHandler::Name.
    struct Element
    {
        SubscriptionIdHandler::Name name;
        QString text;
    };

    /// The text of the SubscriptionId element in the XML the buffer holds; empty when the XML is
    /// not well formed, exceeds the bounds, or has no such element with text.
    static std::optional<QString> parse(QBuffer* buffer);

    /**
     * One reference parameter: its SubscriptionId element (at any depth) when it has one with
     * text, else the outermost element when it holds nothing but text. Nothing for XML that is not
     * well formed or holds neither. An error text (and nothing is read) for XML beyond the bounds.
     */
    static lumo::onvif::Expected<std::optional<Element>> parseReferenceParameter(
        std::string_view xml);

    /// Why the XML exceeds the bounds (nesting deeper than kMaxDepth, more than kMaxSize bytes, a
    /// document type declaration); nothing when it does not. Malformed XML is left to the reader.
    static std::optional<std::string> checkBounds(std::string_view xml);
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
