#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <camera/simulated_camera.h>

namespace lumo::camera {

/// The camera's own response texts: SOAP 1.2 envelopes with a WS-Addressing Action (and RelatesTo
/// when the request had a MessageID), and the bodies of every operation the camera serves.
class SoapWriter final
{
public:
    using Namespaces = QList<QPair<QString, QString>>; ///< Extra prefix/URI declarations.

    /// Namespace URIs of the operations and headers.
    static const QString kSoapEnvelope;
    static const QString kAddressing;
    static const QString kDeviceWsdl;
    static const QString kEventWsdl;
    static const QString kBaseNotification;

    /// `envelopePrefix` is bound to the SOAP 1.2 envelope namespace and names its elements
    /// (empty: the envelope namespace is the default one); no other declaration binds it.
    static QByteArray envelope(const QString& action, const QString& relatesTo,
        const QString& bodyContent, const Namespaces& extra,
        const QString& envelopePrefix = QStringLiteral("env"));

    /// `code` as written (a QName); the fault's elements go by `envelopePrefix` as above.
    static QString fault(const QString& code, const QString& subcode, const QString& reason,
        const QString& envelopePrefix = QStringLiteral("env"));
    /// "prefix:localName", or `localName` alone for an empty prefix.
    static QString qualified(const QString& prefix, const QString& localName);
    static QString faultAction();

    static QString getServices(const QString& deviceUrl, const QString& eventUrl, bool events);
    static QString getCapabilities(const QString& deviceUrl, const QString& eventUrl, bool events);
    static QString getSystemDateAndTime(const QDateTime& nowUtc);
    static QString getDeviceInformation();
    static QString getEventProperties(const QList<SimulatedCamera::Topic>& topics, bool fixed);
    /// `address` null = no Address element; `referenceParameters` empty = none; `now` invalid (in
    /// this and renew()) = no CurrentTime element.
    static QString createPullPointSubscription(const QString& address,
        const QString& referenceParameters, const QDateTime& now, const QDateTime& termination);
    static QString pullMessages(const QDateTime& now, const QDateTime& termination,
        const QList<SimulatedCamera::Notification>& messages);
    static QString renew(const QDateTime& now, const QDateTime& termination);
    static QString unsubscribe();

    /// Response action of an operation (its request action with "Request" replaced by "Response",
    /// or the device service's action + "Response").
    static QString responseAction(SimulatedCamera::Operation operation);
    /// The wsa:Action a request of the operation must carry.
    static QString requestAction(SimulatedCamera::Operation operation);

    static QString escape(const QString& text); ///< For element text and attribute values.
    static QString dateTime(const QDateTime& time); ///< xs:dateTime in UTC, seconds precision.
};

} // namespace lumo::camera
