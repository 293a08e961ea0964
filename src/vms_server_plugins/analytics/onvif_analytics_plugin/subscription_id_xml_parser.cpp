/*
 * Extracts a subscription id, or an echoable reference parameter, from a fragment of camera XML.
 * Each entry point first runs checkBounds, a textual scan that refuses oversized input, input
 * nested too deeply, or input with a document type declaration, before the recursive Qt SAX reader
 * sees it. The reader then drives SubscriptionIdHandler, which keeps a stack of namespace
 * declarations per open element, the outermost element's name and text, and the SubscriptionId
 * text. parse returns only the id; parseReferenceParameter prefers the SubscriptionId element and
 * otherwise falls back to a text-only outermost element.
 */
#include "subscription_id_xml_parser.h"

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore5Compat/QXmlInputSource>
#include <QtCore5Compat/QXmlSimpleReader>

#include <platform/utils/formatter.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace {

constexpr QLatin1String kSubscriptionId("SubscriptionId");
constexpr QLatin1String kXmlns("xmlns");

// Namespace processing is off (a fragment cut out of a response may use a prefix declared on an
// element outside it), so the local name is taken from the qualified name.
QStringView localPart(const QString& qName)
{
    // The last colon splits the name: "a:b:c" gives local name "c" and prefix "a:b".
    const qsizetype colon = qName.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? QStringView(qName) : QStringView(qName).mid(colon + 1);
}

QStringView prefixPart(const QString& qName)
{
    const qsizetype colon = qName.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? QStringView() : QStringView(qName).left(colon);
}

/// Runs the reader over `source` with `handler`; false when the XML is not well formed.
bool read(QXmlInputSource* source, SubscriptionIdHandler* handler)
{
    QXmlSimpleReader reader;
    // With namespaces off and prefixes on, xmlns attributes arrive among the ordinary attributes,
    // where startElement collects them as declarations.
    reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespaces"), false);
    reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespace-prefixes"), true);
    reader.setContentHandler(handler);
    return reader.parse(source);
}

} // namespace

SubscriptionIdHandler::Name SubscriptionIdHandler::resolve(const QString& qName) const
{
    Name name;
    const QStringView prefix = prefixPart(qName);
    name.prefixed = !prefix.isEmpty();
    name.localName = localPart(qName).toString();
    // Scopes are searched innermost first, including the element's own declarations, which are
    // pushed before resolve runs; an inner redeclaration therefore shadows an outer one. An
    // unprefixed name matches the default declaration, whose prefix is empty.
    for (auto scope = m_scopes.rbegin(); scope != m_scopes.rend() && !name.namespaceUri; ++scope)
    {
        for (const auto& [declaredPrefix, uri]: *scope)
        {
            if (declaredPrefix == prefix)
            {
                name.namespaceUri = uri;
                break;
            }
        }
    }
    return name;
}

bool SubscriptionIdHandler::startElement(
    const QString& /*namespaceUri*/, const QString& /*localName*/, const QString& qName,
    const QXmlAttributes& attributes)
{
    std::vector<std::pair<QString, QString>> declarations;
    // `xmlns="u"` declares the default namespace, and `xmlns:wsa="u"` gives the pair ("wsa", "u").
    for (int i = 0; i < attributes.count(); ++i)
    {
        const QString attribute = attributes.qName(i);
        if (attribute == kXmlns)
            declarations.emplace_back(QString(), attributes.value(i));
        else if (prefixPart(attribute) == kXmlns)
            declarations.emplace_back(localPart(attribute).toString(), attributes.value(i));
    }
    m_scopes.push_back(std::move(declarations));

    // A stack size of 1 marks the outermost element; any deeper start means it has child elements.
    if (m_scopes.size() == 1)
        m_outermostName = resolve(qName);
    else
        m_outermostHasChildElements = true;

    // Capture is switched off on every element start, so an element nested in SubscriptionId does
    // not contribute its text.
    m_inSubscriptionId = localPart(qName) == kSubscriptionId;
    if (m_inSubscriptionId)
    {
        m_subscriptionIdOpen = true;
        // A later SubscriptionId replaces the earlier one's text and name, so the last one
        // decides, even when it has no text.
        m_subscriptionId.reset();
        m_subscriptionIdName = resolve(qName);
    }
    return true;
}

bool SubscriptionIdHandler::endElement(
    const QString& /*namespaceUri*/, const QString& /*localName*/, const QString& qName)
{
    if (!m_scopes.empty())
        m_scopes.pop_back();
    if (localPart(qName) == kSubscriptionId)
        m_subscriptionIdOpen = false;
    // Capture resumes after a nested child closes: `<SubscriptionId>a<x>b</x>c</SubscriptionId>`
    // yields "ac".
    m_inSubscriptionId = m_subscriptionIdOpen;
    return true;
}

bool SubscriptionIdHandler::characters(const QString& text)
{
    // Only text lying directly in the outermost element is kept here; text of its children is not.
    if (m_scopes.size() == 1)
        m_outermostText += text;
    if (m_inSubscriptionId)
        m_subscriptionId = m_subscriptionId.value_or(QString()) + text;
    return true;
}

std::optional<std::string> SubscriptionIdXmlParser::checkBounds(std::string_view xml)
{
    // The size is checked first, so the scan below never reads more than kMaxSize = 16384 bytes.
    if (xml.size() > kMaxSize)
    {
        return Formatter("%1 bytes of XML, more than %2")
            .args(static_cast<qulonglong>(xml.size()), static_cast<qulonglong>(kMaxSize))
            .toStdString();
    }

    // A scan of the markup, enough to bound what the reader would nest: comments, character data
    // sections and processing instructions hold no elements, and a '>' inside a quoted attribute
    // value ends no tag. Whatever is malformed the reader itself refuses, before it nests deeper.
    std::size_t depth = 0;
    std::size_t position = 0;
    const auto skipPast =
        [&](std::size_t from, std::string_view end)
        {
            const std::size_t found = xml.find(end, from);
            // An unterminated comment, section or instruction moves the position to the end, which
            // ends the scan without an error.
            return found == std::string_view::npos ? xml.size() : found + end.size();
        };
    while ((position = xml.find('<', position)) != std::string_view::npos)
    {
        const std::string_view rest = xml.substr(position);
        if (rest.starts_with("<!--"))
        {
            // Searching from after "<!--" keeps "<!-->" from counting as a closed comment.
            position = skipPast(position + 4, "-->");
        }
        else if (rest.starts_with("<![CDATA["))
        {
            position = skipPast(position + 9, "]]>");
        }
        else if (rest.starts_with("<!"))
        {
            // No reference parameter has one; it could declare entities that expand without end.
            return "a document type declaration";
        }
        else if (rest.starts_with("<?"))
        {
            position = skipPast(position + 2, "?>");
        }
        else if (rest.starts_with("</"))
        {
            if (depth == 0)
                return std::nullopt; //< Not well formed: the reader stops here.
            --depth;
            position = skipPast(position + 2, ">");
        }
        else
        {
            // Quotes are tracked so that `<a b=">">` ends at its second '>'.
            char quote = 0;
            std::size_t end = position + 1;
            for (; end < xml.size(); ++end)
            {
                const char c = xml[end];
                if (quote)
                {
                    if (c == quote)
                        quote = 0;
                }
                else if (c == '"' || c == '\'')
                {
                    quote = c;
                }
                else if (c == '>')
                {
                    break;
                }
            }
            if (end == xml.size())
                return std::nullopt; //< An unterminated tag: the reader stops here.
            // A tag ending in "/>" does not nest. The 33rd open tag still unclosed makes depth 33,
            // which exceeds 32 and fails.
            if (xml[end - 1] != '/' && ++depth > kMaxDepth)
                return Formatter("XML nested deeper than %1 levels").args(kMaxDepth).toStdString();
            position = end + 1;
        }
    }
    return std::nullopt;
}

std::optional<QString> SubscriptionIdXmlParser::parse(QBuffer* buffer)
{
    const QByteArray& data = buffer->data();
    // Scanning starts at the buffer's current position, clamped to the data size, because the
    // reader reads from there.
    const qint64 start = std::min<qint64>(buffer->pos(), data.size());
    // Here the bounds error reduces to nothing, and its text is dropped.
    if (checkBounds(std::string_view(data.constData() + start, data.size() - start)))
        return std::nullopt;

    SubscriptionIdHandler handler;
    QXmlInputSource source(buffer);
    if (!read(&source, &handler))
        return std::nullopt;
    return handler.subscriptionId();
}

lumo::onvif::Expected<std::optional<SubscriptionIdXmlParser::Element>>
    SubscriptionIdXmlParser::parseReferenceParameter(std::string_view xml)
{
    using Result = std::optional<Element>;
    if (auto error = checkBounds(xml))
        return lumo::onvif::Unexpected{std::move(*error)};

    // The copy gives QBuffer the QByteArray it needs; both live only for this call.
    QByteArray data(xml.data(), static_cast<qsizetype>(xml.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    SubscriptionIdHandler handler;
    QXmlInputSource source(&buffer);
    if (!read(&source, &handler))
        return Result();

    // The name is set as soon as the element starts, but the id only once text arrives, so an
    // empty SubscriptionId falls through to the outermost element.
    if (handler.subscriptionId() && handler.subscriptionIdName())
        return Result(Element{*handler.subscriptionIdName(), *handler.subscriptionId()});
    // `<p:Ref xmlns:p="u">42</p:Ref>` gives a prefixed name Ref in namespace "u" with text "42";
    // an outermost element with a child element gives nothing.
    if (handler.outermostName() && !handler.outermostHasChildElements())
        return Result(Element{*handler.outermostName(), handler.outermostText()});
    return Result();
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
