/*
 * Turns one SOAP request body into a SoapRequest in a single forward pass of a namespace-aware
 * QXmlStreamReader. A stack of open element names tracks depth. The root counts only when it is
 * named Envelope, and its Header and Body children count only in the envelope's own namespace. The
 * inHeader and inBody flags send each deeper element to the header branch or the body branch.
 * Wanted leaf texts are read whole with readElementText, which also consumes their end tags, so
 * those branches pop the stack themselves to keep it in step with the document.
 */
#include "soap_request.h"

#include <QtCore/QList>
#include <QtCore/QXmlStreamReader>

namespace lumo::camera {

namespace {

// Action, To, MessageID, ReplyTo and the IsReferenceParameter attribute are matched against this
// URI exactly; SubscriptionId is matched by local name alone.
const QString kWsaNamespace = QStringLiteral("http://www.w3.org/2005/08/addressing");
// Only the Security header is checked against this URI; the UsernameToken fields under it are
// matched by local names.
const QString kWsseNamespace = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd");

// Entries on the open-element stack are later compared by local name only.
struct Name
{
    QString ns;
    QString local;
};

} // namespace

SoapRequest SoapRequest::parse(const QByteArray& body)
{
    SoapRequest r;
    QXmlStreamReader xml(body);
    QList<Name> path; // open elements, outermost first
    bool inHeader = false;
    bool inBody = false;

    // True when the open element at that depth (0 = root) has the given local name, in any
    // namespace; e.g. under(2, "Security") checks the header entry directly inside Header.
    const auto under = [&path](int depth, const QString& local) {
        return path.size() > depth && path[depth].local == local;
    };

    while (!xml.atEnd())
    {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement)
        {
            const Name name{xml.namespaceUri().toString(), xml.name().toString()};
            // Depth before the push: 0 root, 1 Header or Body, 2 header entry or Body's operation
            // element, and so on.
            const int depth = int(path.size());
            path.append(name);

            if (depth == 0)
            {
                // Any root is pushed, but only one named Envelope, in any namespace, is accepted,
                // and its namespace then decides which Header and Body count.
                if (name.local == QLatin1String("Envelope"))
                {
                    r.hasEnvelope = true;
                    r.envelopeNamespace = name.ns;
                }
                continue;
            }
            // With a root that is not Envelope, every deeper element is skipped, so all header and
            // body fields stay empty.
            if (!r.hasEnvelope)
                continue;

            if (depth == 1)
            {
                // Each depth-1 start resets both flags, so a Header or Body in another namespace
                // leaves both false and its contents are skipped.
                inHeader = name.local == QLatin1String("Header") && name.ns == r.envelopeNamespace;
                inBody = name.local == QLatin1String("Body") && name.ns == r.envelopeNamespace;
                r.hasBody = r.hasBody || inBody;
                continue;
            }

            if (inBody)
            {
                // Only the first element directly in Body becomes the operation element; later
                // siblings are not recorded.
                if (depth == 2 && r.bodyElementName.isEmpty())
                {
                    r.bodyElementNamespace = name.ns;
                    r.bodyElementName = name.local;
                }
                else if (depth == 3 && !r.bodyFields.contains(name.local)
                    && path[2].local == r.bodyElementName)
                {
                    // Children of any Body child whose local name matches the operation element
                    // are read, keeping the first text per local name; readElementText consumed
                    // the end tag, so the stack is popped here.
                    r.bodyFields.insert(name.local,
                        xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed());
                    path.removeLast();
                }
                continue;
            }

            if (!inHeader)
                continue;

            if (depth == 2)
            {
                // A repeated Action, To or MessageID overwrites the earlier text; texts are
                // trimmed, e.g. " urn:x " becomes "urn:x".
                if (name.ns == kWsaNamespace && name.local == QLatin1String("Action"))
                {
                    r.hasAction = true;
                    r.action = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                    path.removeLast();
                }
                else if (name.ns == kWsaNamespace && name.local == QLatin1String("To"))
                {
                    r.hasTo = true;
                    r.to = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                    path.removeLast();
                }
                else if (name.ns == kWsaNamespace && name.local == QLatin1String("MessageID"))
                {
                    r.hasMessageId = true;
                    r.messageId =
                        xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                    path.removeLast();
                }
                else if (name.ns == kWsaNamespace && name.local == QLatin1String("ReplyTo"))
                {
                    // ReplyTo stays open on the stack so its Address child is caught at depth 3.
                    r.hasReplyTo = true;
                }
                else if (name.local == QLatin1String("SubscriptionId") && !r.hasSubscriptionId)
                {
                    // Kept exactly as sent: the strict check compares it with the id unchanged.
                    r.hasSubscriptionId = true;
                    // The attribute is read before readElementText moves the reader past the
                    // element; only the trimmed values true and 1 count, so " true " is accepted
                    // and "TRUE" is not.
                    r.subscriptionIdNamespace = name.ns;
                    const QStringView marker =
                        xml.attributes().value(kWsaNamespace, QStringLiteral("IsReferenceParameter"));
                    r.subscriptionIdIsReferenceParameter = marker.trimmed() == QLatin1String("true")
                        || marker.trimmed() == QLatin1String("1");
                    r.subscriptionId =
                        xml.readElementText(QXmlStreamReader::IncludeChildElements);
                    path.removeLast();
                }
                else if (name.ns == kWsseNamespace && name.local == QLatin1String("Security"))
                {
                    // Security stays open so the UsernameToken fields below it, at depth 4, can be
                    // matched.
                    r.hasSecurity = true;
                }
                continue;
            }

            if (depth == 3 && under(2, QStringLiteral("ReplyTo"))
                && name.local == QLatin1String("Address"))
            {
                r.replyToAddress =
                    xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                path.removeLast();
                continue;
            }

            // Envelope, Header, Security, UsernameToken, field: the field sits at depth 4.
            // Attributes are copied first because readElementText advances the reader.
            if (depth == 4 && under(2, QStringLiteral("Security"))
                && under(3, QStringLiteral("UsernameToken")))
            {
                const auto attributes = xml.attributes();
                if (name.local == QLatin1String("Username"))
                {
                    r.username =
                        xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                }
                else if (name.local == QLatin1String("Password"))
                {
                    r.hasPassword = true;
                    r.passwordType = attributes.value(QLatin1String("Type")).toString();
                    // The password text is kept untrimmed, unlike the other fields.
                    r.password = xml.readElementText(QXmlStreamReader::IncludeChildElements);
                }
                else if (name.local == QLatin1String("Nonce"))
                {
                    r.hasNonce = true;
                    r.nonceEncoding = attributes.value(QLatin1String("EncodingType")).toString();
                    r.nonce = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                }
                else if (name.local == QLatin1String("Created"))
                {
                    r.hasCreated = true;
                    r.created =
                        xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                }
                else
                {
                    // Any other UsernameToken child stays open and is popped by its own
                    // EndElement.
                    continue;
                }
                path.removeLast();
            }
        }
        else if (token == QXmlStreamReader::EndElement)
        {
            if (!path.isEmpty())
                path.removeLast();
            // A size of 1 means a depth-1 element just closed, so nothing is header or body
            // content until the next depth-1 start.
            if (path.size() == 1)
                inHeader = inBody = false;
        }
    }

    if (xml.hasError())
    {
        r.wellFormed = false;
        // Fields read before the error stay set; a truncated body is flagged apart from other
        // errors.
        r.prematureEnd = xml.error() == QXmlStreamReader::PrematureEndOfDocumentError;
        r.error = xml.errorString();
    }
    else
    {
        r.wellFormed = true;
    }
    return r;
}

} // namespace lumo::camera
