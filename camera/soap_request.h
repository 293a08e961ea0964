#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

namespace lumo::camera {

/// What the camera reads out of one SOAP request body: the envelope's shape, the WS-Addressing,
/// WS-Security and SubscriptionId headers, and the texts of the Body element's direct children.
/// Read with a namespace-aware stream reader, independent of any SOAP binding.
class SoapRequest final
{
public:
    /// Never fails: a body that is not well-formed XML gives `wellFormed` false and `error`; what
    /// was read before the error is kept.
    static SoapRequest parse(const QByteArray& body);

    bool wellFormed = false;
    bool prematureEnd = false; ///< The XML stopped before its root element was closed.
    QString error;

    QString envelopeNamespace; ///< Namespace of the root element when it is named Envelope.
    bool hasEnvelope = false;
    bool hasBody = false;
    QString bodyElementNamespace; ///< First child of Body; empty when Body is empty.
    QString bodyElementName;

    bool hasAction = false;
    QString action;
    bool hasTo = false;
    QString to;
    bool hasMessageId = false;
    QString messageId;
    bool hasReplyTo = false;
    QString replyToAddress;

    bool hasSubscriptionId = false;
    QString subscriptionIdNamespace;
    QString subscriptionId;
    /// The SubscriptionId element carries wsa:IsReferenceParameter="true" (or "1").
    bool subscriptionIdIsReferenceParameter = false;

    bool hasSecurity = false;
    QString username;
    bool hasPassword = false;
    QString password;
    QString passwordType; ///< The Type attribute as sent; empty when absent.
    bool hasNonce = false;
    QString nonce;
    QString nonceEncoding;
    bool hasCreated = false;
    QString created;

    /// Text of each direct child of the Body element by local name (first occurrence).
    QHash<QString, QString> bodyFields;
};

} // namespace lumo::camera
