/*
 * Builds the camera's SOAP 1.2 responses as plain strings. Each operation method returns only a
 * Body fragment using prefixes such as tds, tev, tt, wsnt and wsa5. envelope() wraps a fragment:
 * it declares those prefixes from a fixed table plus any extra pairs, and it adds the Action
 * header and, when given, RelatesTo. Text and attribute values pass through escape(), while
 * element names, raw XML fields and reference parameters are inserted as given. requestAction()
 * and responseAction() map an Operation to its wsa:Action URIs.
 */
#include "soap_writer.h"

#include <utility>

namespace lumo::camera {

using Operation = SimulatedCamera::Operation;

// Bound only to envelopePrefix in envelope(); the standard table does not declare it.
const QString SoapWriter::kSoapEnvelope = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
const QString SoapWriter::kAddressing = QStringLiteral("http://www.w3.org/2005/08/addressing");
// Base of the device actions and the Namespace of the device entry in getServices().
const QString SoapWriter::kDeviceWsdl = QStringLiteral("http://www.onvif.org/ver10/device/wsdl");
const QString SoapWriter::kEventWsdl = QStringLiteral("http://www.onvif.org/ver10/events/wsdl");
const QString SoapWriter::kBaseNotification = QStringLiteral("http://docs.oasis-open.org/wsn/b-2");

namespace {

/// Declared on every envelope, after the envelope's own prefix.
const std::pair<const char*, const char*> kStandardNamespaces[] = {
    {"wsa5", "http://www.w3.org/2005/08/addressing"},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"},
    {"xs", "http://www.w3.org/2001/XMLSchema"},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
    {"tt", "http://www.onvif.org/ver10/schema"},
    {"tds", "http://www.onvif.org/ver10/device/wsdl"},
    {"tev", "http://www.onvif.org/ver10/events/wsdl"},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2"},
    {"wstop", "http://docs.oasis-open.org/wsn/t-1"},
    {"tns1", "http://www.onvif.org/ver10/topics"},
    {"ter", "http://www.onvif.org/ver10/error"},
    {"wsrf-rw", "http://docs.oasis-open.org/wsrf/rw-2"},
};

// The Renew and Unsubscribe actions are built on this URI, not on kBaseNotification.
const QString kBaseNotificationWsdl = QStringLiteral("http://docs.oasis-open.org/wsn/bw-2");

// The text is escaped and the name is not, so the name must already be a valid, possibly prefixed,
// element name.
QString element(const QString& name, const QString& text)
{
    return QStringLiteral("<%1>%2</%1>").arg(name, SoapWriter::escape(text));
}

// An empty list writes nothing, not even the wrapper. Each item is an empty element,
// ElementItemDescription or SimpleItemDescription by elementItem.
void writeItemDescriptions(QString& out, const QString& name,
    const QList<SimulatedCamera::ItemDescription>& items)
{
    if (items.isEmpty())
        return;
    out += QStringLiteral("<tt:%1>").arg(name);
    for (const auto& item: items)
    {
        out += QStringLiteral("<tt:%1 Name=\"%2\" Type=\"%3\"/>")
            .arg(item.elementItem ? QStringLiteral("ElementItemDescription")
                                  : QStringLiteral("SimpleItemDescription"),
                SoapWriter::escape(item.name), SoapWriter::escape(item.type));
    }
    out += QStringLiteral("</tt:%1>").arg(name);
}

// topic.name is written as the element name unchanged. A topic with a message description is a
// leaf and its children are not written; one without it recurses into each child in order.
void writeTopic(QString& out, const SimulatedCamera::Topic& topic)
{
    out += QStringLiteral("<%1 wstop:topic=\"true\">").arg(topic.name);
    if (const auto& d = topic.messageDescription)
    {
        // isPropertyText, written as given, wins over the flag; with no text, true gives
        // IsProperty="true" and false drops the attribute rather than writing "false".
        const QString isProperty = !d->isPropertyText.isEmpty()
            ? d->isPropertyText
            : (d->isProperty ? QStringLiteral("true") : QString());
        out += isProperty.isEmpty()
            ? QStringLiteral("<tt:MessageDescription>")
            : QStringLiteral("<tt:MessageDescription IsProperty=\"%1\">")
                  .arg(SoapWriter::escape(isProperty));
        writeItemDescriptions(out, QStringLiteral("Source"), d->source);
        writeItemDescriptions(out, QStringLiteral("Key"), d->key);
        writeItemDescriptions(out, QStringLiteral("Data"), d->data);
        out += QStringLiteral("</tt:MessageDescription>");
    }
    else
    {
        for (const auto& child: topic.children)
            writeTopic(out, child);
    }
    out += QStringLiteral("</%1>").arg(topic.name);
}

// Same empty-list rule: a Message without Key items has no tt:Key element.
void writeItems(QString& out, const QString& name, const QList<SimulatedCamera::SimpleItem>& items)
{
    if (items.isEmpty())
        return;
    out += QStringLiteral("<tt:%1>").arg(name);
    for (const auto& item: items)
    {
        out += QStringLiteral("<tt:SimpleItem Name=\"%1\" Value=\"%2\"/>")
            .arg(SoapWriter::escape(item.name), SoapWriter::escape(item.value));
    }
    out += QStringLiteral("</tt:%1>").arg(name);
}

void writeNotification(QString& out, const SimulatedCamera::Notification& n)
{
    // rawXml replaces the whole NotificationMessage unescaped, so it must be well-formed and use
    // only prefixes that envelope() declares.
    if (!n.rawXml.isEmpty())
    {
        out += n.rawXml;
        return;
    }
    out += QStringLiteral("<wsnt:NotificationMessage>");
    if (!n.omitTopic)
    {
        out += QStringLiteral("<wsnt:Topic Dialect=\"%1\">%2</wsnt:Topic>")
            .arg(SoapWriter::escape(n.topicDialect), SoapWriter::escape(n.topic));
    }
    out += QStringLiteral("<wsnt:Message>");
    // rawMessageXml replaces only tt:Message; the wsnt wrappers are still written around it.
    if (!n.rawMessageXml.isEmpty())
    {
        out += n.rawMessageXml;
    }
    else
    {
        out += QStringLiteral("<tt:Message");
        // Each attribute appears only for non-empty text, so an empty utcTime gives a Message with
        // no UtcTime.
        if (!n.utcTime.isEmpty())
            out += QStringLiteral(" UtcTime=\"%1\"").arg(SoapWriter::escape(n.utcTime));
        if (!n.propertyOperation.isEmpty())
        {
            out += QStringLiteral(" PropertyOperation=\"%1\"")
                .arg(SoapWriter::escape(n.propertyOperation));
        }
        out += QStringLiteral(">");
        writeItems(out, QStringLiteral("Source"), n.source);
        writeItems(out, QStringLiteral("Key"), n.key);
        writeItems(out, QStringLiteral("Data"), n.data);
        out += QStringLiteral("</tt:Message>");
    }
    out += QStringLiteral("</wsnt:Message></wsnt:NotificationMessage>");
}

} // namespace

// All five XML predefined entities are replaced, so the result fits element text and quoted
// attribute values alike, e.g. a<b becomes a&lt;b; every other character is copied unchanged.
QString SoapWriter::escape(const QString& text)
{
    QString out;
    // A lower bound: each escaped character adds up to five more.
    out.reserve(text.size());
    for (const QChar c: text)
    {
        switch (c.unicode())
        {
            case '&': out += QLatin1String("&amp;"); break;
            case '<': out += QLatin1String("&lt;"); break;
            case '>': out += QLatin1String("&gt;"); break;
            case '"': out += QLatin1String("&quot;"); break;
            case '\'': out += QLatin1String("&apos;"); break;
            default: out += c;
        }
    }
    return out;
}

QString SoapWriter::dateTime(const QDateTime& time)
{
    // Converted to UTC before formatting, whatever zone the input carries; milliseconds are not in
    // the format and are dropped.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

QString SoapWriter::qualified(const QString& prefix, const QString& localName)
{
    return prefix.isEmpty() ? localName : prefix + QLatin1Char(':') + localName;
}

// Assembles the whole document: the XML declaration, the Envelope start tag with its namespace
// declarations, and a Header holding wsa5:Action and an optional wsa5:RelatesTo. bodyContent
// follows unescaped inside Body. The result is encoded as UTF-8 to match the declaration.
QByteArray SoapWriter::envelope(const QString& action, const QString& relatesTo,
    const QString& bodyContent, const Namespaces& extra, const QString& envelopePrefix)
{
    const auto name = [&envelopePrefix](const char* localName)
    { return qualified(envelopePrefix, QLatin1String(localName)); };
    const auto declaration = [](const QString& prefix, const QString& uri)
    {
        // An empty prefix becomes a default declaration, so with envelopePrefix empty the
        // Envelope, Header and Body are unprefixed yet still in the SOAP 1.2 namespace.
        return prefix.isEmpty() ? QStringLiteral(" xmlns=\"%1\"").arg(escape(uri))
                                : QStringLiteral(" xmlns:%1=\"%2\"").arg(prefix, escape(uri));
    };
    QString out = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") + name("Envelope")
        + declaration(envelopePrefix, kSoapEnvelope);
    // A prefix is declared once: the envelope's own wins over any other binding of it.
    for (const auto& [prefix, uri]: kStandardNamespaces)
    {
        if (envelopePrefix != QLatin1String(prefix))
            out += declaration(QLatin1String(prefix), QLatin1String(uri));
    }
    // Extra pairs follow the standard ones in list order. One whose prefix equals envelopePrefix
    // is skipped, including an empty prefix when the envelope uses the default namespace.
    for (const auto& [prefix, uri]: extra)
    {
        if (envelopePrefix != prefix)
            out += declaration(prefix, uri);
    }
    out += QStringLiteral("><%1>").arg(name("Header"));
    // Action is written even when empty, giving an empty wsa5:Action element; RelatesTo appears
    // only when non-empty.
    out += element(QStringLiteral("wsa5:Action"), action);
    if (!relatesTo.isEmpty())
        out += element(QStringLiteral("wsa5:RelatesTo"), relatesTo);
    out += QStringLiteral("</%1><%2>").arg(name("Header"), name("Body"));
    out += bodyContent;
    out += QStringLiteral("</%1></%2>\n").arg(name("Body"), name("Envelope"));
    return out.toUtf8();
}

// Builds a SOAP 1.2 Fault as a Body fragment for envelope(), and envelopePrefix must match the one
// used there so the fault elements resolve. code and subcode go through escape(), so a QName like
// env:Sender comes out unchanged. An empty subcode omits the Subcode element.
QString SoapWriter::fault(const QString& code, const QString& subcode, const QString& reason,
    const QString& envelopePrefix)
{
    const auto name = [&envelopePrefix](const char* localName)
    { return qualified(envelopePrefix, QLatin1String(localName)); };
    QString out = QStringLiteral("<%1><%2>").arg(name("Fault"), name("Code"));
    out += element(name("Value"), code);
    if (!subcode.isEmpty())
    {
        out += QStringLiteral("<%1>").arg(name("Subcode")) + element(name("Value"), subcode)
            + QStringLiteral("</%1>").arg(name("Subcode"));
    }
    out += QStringLiteral("</%1><%2><%3 xml:lang=\"en\">")
            .arg(name("Code"), name("Reason"), name("Text"))
        + escape(reason)
        + QStringLiteral("</%1></%2></%3>").arg(name("Text"), name("Reason"), name("Fault"));
    return out;
}

QString SoapWriter::faultAction()
{
    return QStringLiteral("http://www.w3.org/2005/08/addressing/soap/fault");
}

// Lists the device service and, only when events is true, the event service; each entry gets its
// namespace, the given address and a fixed version 2.60.
QString SoapWriter::getServices(const QString& deviceUrl, const QString& eventUrl, bool events)
{
    const auto service = [](const QString& ns, const QString& url) {
        return QStringLiteral("<tds:Service>") + element(QStringLiteral("tds:Namespace"), ns)
            + element(QStringLiteral("tds:XAddr"), url)
            + QStringLiteral("<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor>"
                             "</tds:Version></tds:Service>");
    };
    QString out = QStringLiteral("<tds:GetServicesResponse>") + service(kDeviceWsdl, deviceUrl);
    if (events)
        out += service(kEventWsdl, eventUrl);
    return out + QStringLiteral("</tds:GetServicesResponse>");
}

// The Events part appears only when events is true; it advertises pull-point support and no
// subscription-policy or pausable-manager support.
QString SoapWriter::getCapabilities(const QString& deviceUrl, const QString& eventUrl, bool events)
{
    QString out = QStringLiteral("<tds:GetCapabilitiesResponse><tds:Capabilities>");
    out += QStringLiteral("<tt:Device>") + element(QStringLiteral("tt:XAddr"), deviceUrl)
        + QStringLiteral("</tt:Device>");
    if (events)
    {
        out += QStringLiteral("<tt:Events>") + element(QStringLiteral("tt:XAddr"), eventUrl)
            + QStringLiteral("<tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport>"
                             "<tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
                             "<tt:WSPausableSubscriptionManagerInterfaceSupport>false"
                             "</tt:WSPausableSubscriptionManagerInterfaceSupport></tt:Events>");
    }
    return out + QStringLiteral("</tds:Capabilities></tds:GetCapabilitiesResponse>");
}

QString SoapWriter::getSystemDateAndTime(const QDateTime& nowUtc)
{
    // Converted to UTC again, so a local time passed in is still reported in UTC. Numbers are not
    // zero-padded, e.g. 09:05:07 gives Hour 9, Minute 5, Second 7.
    const QDateTime t = nowUtc.toUTC();
    return QStringLiteral(
        "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
        "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
        "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone><tt:UTCDateTime>"
        "<tt:Time><tt:Hour>%1</tt:Hour><tt:Minute>%2</tt:Minute><tt:Second>%3</tt:Second></tt:Time>"
        "<tt:Date><tt:Year>%4</tt:Year><tt:Month>%5</tt:Month><tt:Day>%6</tt:Day></tt:Date>"
        "</tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>")
        .arg(t.time().hour()).arg(t.time().minute()).arg(t.time().second())
        .arg(t.date().year()).arg(t.date().month()).arg(t.date().day());
}

QString SoapWriter::getDeviceInformation()
{
    return QStringLiteral(
        "<tds:GetDeviceInformationResponse><tds:Manufacturer>Lumo</tds:Manufacturer>"
        "<tds:Model>Simulated Camera</tds:Model><tds:FirmwareVersion>1.0</tds:FirmwareVersion>"
        "<tds:SerialNumber>SIM0001</tds:SerialNumber><tds:HardwareId>1</tds:HardwareId>"
        "</tds:GetDeviceInformationResponse>");
}

QString SoapWriter::getEventProperties(const QList<SimulatedCamera::Topic>& topics, bool fixed)
{
    QString out = QStringLiteral(
        "<tev:GetEventPropertiesResponse>"
        "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
        "</tev:TopicNamespaceLocation>");
    // fixed becomes the text true or false; each top-level topic is then written with its subtree.
    out += element(QStringLiteral("wsnt:FixedTopicSet"),
        fixed ? QStringLiteral("true") : QStringLiteral("false"));
    out += QStringLiteral("<wstop:TopicSet>");
    for (const auto& topic: topics)
        writeTopic(out, topic);
    // The same dialects and schema locations are listed whatever the topics are.
    out += QStringLiteral(
        "</wstop:TopicSet>"
        "<wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
        "</wsnt:TopicExpressionDialect>"
        "<wsnt:TopicExpressionDialect>http://docs.oasis-open.org/wsnt/t-1/TopicExpression/ConcreteSet"
        "</wsnt:TopicExpressionDialect>"
        "<tev:MessageContentFilterDialect>http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"
        "</tev:MessageContentFilterDialect>"
        "<tev:MessageContentSchemaLocation>http://www.onvif.org/onvif/ver10/schema/onvif.xsd"
        "</tev:MessageContentSchemaLocation>"
        "</tev:GetEventPropertiesResponse>");
    return out;
}

QString SoapWriter::createPullPointSubscription(const QString& address,
    const QString& referenceParameters, const QDateTime& now, const QDateTime& termination)
{
    QString out =
        QStringLiteral("<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference>");
    // Only a null address omits Address; an empty, non-null string writes an empty Address
    // element.
    if (!address.isNull())
        out += element(QStringLiteral("wsa5:Address"), address);
    // Raw markup, appended unescaped inside ReferenceParameters.
    if (!referenceParameters.isEmpty())
    {
        out += QStringLiteral("<wsa5:ReferenceParameters>") + referenceParameters
            + QStringLiteral("</wsa5:ReferenceParameters>");
    }
    out += QStringLiteral("</tev:SubscriptionReference>");
    // CurrentTime comes after SubscriptionReference and before TerminationTime, which is always
    // written.
    if (now.isValid())
        out += element(QStringLiteral("wsnt:CurrentTime"), dateTime(now));
    out += element(QStringLiteral("wsnt:TerminationTime"), dateTime(termination));
    return out + QStringLiteral("</tev:CreatePullPointSubscriptionResponse>");
}

QString SoapWriter::pullMessages(const QDateTime& now, const QDateTime& termination,
    const QList<SimulatedCamera::Notification>& messages)
{
    QString out = QStringLiteral("<tev:PullMessagesResponse>");
    out += element(QStringLiteral("tev:CurrentTime"), dateTime(now));
    out += element(QStringLiteral("tev:TerminationTime"), dateTime(termination));
    // With no messages, the response holds only the two times; notifications follow in list order.
    for (const auto& message: messages)
        writeNotification(out, message);
    return out + QStringLiteral("</tev:PullMessagesResponse>");
}

QString SoapWriter::renew(const QDateTime& now, const QDateTime& termination)
{
    QString out = QStringLiteral("<wsnt:RenewResponse>")
        + element(QStringLiteral("wsnt:TerminationTime"), dateTime(termination));
    // Here TerminationTime comes first and the optional CurrentTime after it.
    if (now.isValid())
        out += element(QStringLiteral("wsnt:CurrentTime"), dateTime(now));
    return out + QStringLiteral("</wsnt:RenewResponse>");
}

QString SoapWriter::unsubscribe()
{
    return QStringLiteral("<wsnt:UnsubscribeResponse/>");
}

QString SoapWriter::requestAction(Operation operation)
{
    // Device actions are the WSDL URI plus the bare operation name, e.g. /GetServices. Event and
    // notification actions end in Request.
    switch (operation)
    {
        case Operation::GetServices:
            return kDeviceWsdl + QStringLiteral("/GetServices");
        case Operation::GetCapabilities:
            return kDeviceWsdl + QStringLiteral("/GetCapabilities");
        case Operation::GetSystemDateAndTime:
            return kDeviceWsdl + QStringLiteral("/GetSystemDateAndTime");
        case Operation::GetDeviceInformation:
            return kDeviceWsdl + QStringLiteral("/GetDeviceInformation");
        case Operation::GetEventProperties:
            return kEventWsdl + QStringLiteral("/EventPortType/GetEventPropertiesRequest");
        case Operation::CreatePullPointSubscription:
            return kEventWsdl + QStringLiteral("/EventPortType/CreatePullPointSubscriptionRequest");
        case Operation::PullMessages:
            return kEventWsdl + QStringLiteral("/PullPointSubscription/PullMessagesRequest");
        case Operation::Renew:
            return kBaseNotificationWsdl + QStringLiteral("/SubscriptionManager/RenewRequest");
        case Operation::Unsubscribe:
            return kBaseNotificationWsdl + QStringLiteral("/SubscriptionManager/UnsubscribeRequest");
        case Operation::Unknown:
            break;
    }
    // Only Unknown leaves the switch, giving an empty string.
    return {};
}

QString SoapWriter::responseAction(Operation operation)
{
    QString action = requestAction(operation);
    // chop(7) removes exactly "Request": .../PullMessagesRequest becomes .../PullMessagesResponse,
    // while .../GetServices has no suffix and becomes .../GetServicesResponse.
    if (action.endsWith(QLatin1String("Request")))
        action.chop(7);
    // An empty action, which only Unknown produces, maps to the fault action.
    return action.isEmpty() ? faultAction() : action + QStringLiteral("Response");
}

} // namespace lumo::camera
