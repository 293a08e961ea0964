// Serving one request: what is recorded, the order of decisions (scripted reply, authentication,
// strict fault, operation), and the SOAP operations of the device and event services with the
// topic set they describe. Subscription operations hand over to simulated_camera_subscriptions.cpp.
#include "simulated_camera_impl.h"

#include <QtCore/QHash>

#include "soap_writer.h"

namespace lumo::camera {

namespace {

const QString kVendorTopicNamespace = QStringLiteral("http://www.lumo.example/camera/topics");

// Looks up the operation in two steps. The body element's namespace picks one of three tables,
// then its local name is looked up in that table. A known name under another service's namespace,
// such as Renew under the event WSDL namespace, yields Unknown, and so does any namespace that is
// not listed.
Operation identify(const SoapRequest& soap)
{
    static const QHash<QString, Operation> device{
        {QStringLiteral("GetServices"), Operation::GetServices},
        {QStringLiteral("GetCapabilities"), Operation::GetCapabilities},
        {QStringLiteral("GetSystemDateAndTime"), Operation::GetSystemDateAndTime},
        {QStringLiteral("GetDeviceInformation"), Operation::GetDeviceInformation},
    };
    static const QHash<QString, Operation> events{
        {QStringLiteral("GetEventProperties"), Operation::GetEventProperties},
        {QStringLiteral("CreatePullPointSubscription"), Operation::CreatePullPointSubscription},
        {QStringLiteral("PullMessages"), Operation::PullMessages},
    };
    static const QHash<QString, Operation> notification{
        {QStringLiteral("Renew"), Operation::Renew},
        {QStringLiteral("Unsubscribe"), Operation::Unsubscribe},
    };
    const auto& ns = soap.bodyElementNamespace;
    const QHash<QString, Operation>* table = ns == SoapWriter::kDeviceWsdl ? &device
        : ns == SoapWriter::kEventWsdl                                     ? &events
        : ns == SoapWriter::kBaseNotification                              ? &notification
                                                                           : nullptr;
    return table ? table->value(soap.bodyElementName, Operation::Unknown) : Operation::Unknown;
}

} // namespace

// The whole request runs under `mutex`, so the public setters cannot change the camera between
// recording, checking, choosing a reply and changing subscription state. The connection's
// transport violations are stamped with this request's index before the record takes them.
Outcome SimulatedCamera::Impl::handle(HttpRequest http, QList<Violation> transportViolations,
    const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(mutex);
    RecordedRequest record;
    // The same index is what `takeScriptedReply` receives below, so replies scripted for a given
    // exchange match on it.
    record.index = m_nextIndex++;
    record.received = Clock::now();
    record.method = http.method;
    record.target = http.target;
    record.httpHeaders = http.headers;
    record.body = http.body;
    for (auto& violation: transportViolations)
    {
        violation.requestIndex = record.index;
        record.violations.append(violation);
    }

    const SoapRequest soap = SoapRequest::parse(http.body);
    // Only POST requests are identified. A GET carrying a valid SOAP body still records Unknown,
    // and `operationOutcome` answers that with 405.
    record.operation = http.method == "POST" ? identify(soap) : Operation::Unknown;
    if (!soap.bodyElementName.isEmpty())
    {
        // The element is recorded as "{namespace}name", for example "{ns}Renew". It is left empty
        // when the body had no element, and it feeds the ActionNotSupported reason.
        record.bodyElement =
            QStringLiteral("{%1}%2").arg(soap.bodyElementNamespace, soap.bodyElementName);
    }
    record.soapNamespace = soap.envelopeNamespace;
    record.hasAction = soap.hasAction;
    record.action = soap.action;
    record.hasTo = soap.hasTo;
    record.to = soap.to;
    record.hasMessageId = soap.hasMessageId;
    record.messageId = soap.messageId;
    record.hasReplyTo = soap.hasReplyTo;
    record.replyToAddress = soap.replyToAddress;
    record.hasSubscriptionId = soap.hasSubscriptionId;
    record.subscriptionIdNamespace = soap.subscriptionIdNamespace;
    record.subscriptionId = soap.subscriptionId;
    record.subscriptionIdIsReferenceParameter = soap.subscriptionIdIsReferenceParameter;
    record.initialTerminationTime = soap.bodyFields.value(QStringLiteral("InitialTerminationTime"));
    record.timeout = soap.bodyFields.value(QStringLiteral("Timeout"));
    record.messageLimit = soap.bodyFields.value(QStringLiteral("MessageLimit"));
    record.terminationTime = soap.bodyFields.value(QStringLiteral("TerminationTime"));

    // `recordAuth` and `checkRequest` only fill the record here. Refusing on their findings
    // happens in `normalOutcome`, which the scripted branch below does not call, yet their
    // findings are recorded either way.
    recordAuth(http, soap, record);

    checkRequest(http, soap, record);

    Outcome outcome;
    // A scripted reply found for this operation and index takes the place of the whole normal
    // decision.
    if (auto reply = takeScriptedReply(record.operation, record.index))
    {
        record.scripted = true;
        outcome = scriptedOutcome(*reply, http, soap, record, connection);
    }
    else
    {
        outcome = normalOutcome(http, soap, record, connection);
    }
    // The record is stored only after the outcome is decided, so threads woken through `changed`
    // find the status and subcode that the deciding steps wrote into it.
    m_records.push_back(std::move(record));
    changed.notify_all();
    return outcome;
}

// The response action comes from the operation, and the request's MessageId is passed along with
// it. `close` goes both into the HTTP response and into `closeAfter`, so the connection closes
// after writing exactly when the response announced it.
Outcome SimulatedCamera::Impl::soapAnswer(int status, Operation operation, const QString& body,
    const SoapRequest& soap, RecordedRequest& record, bool close) const
{
    record.httpStatus = status;
    Outcome outcome;
    outcome.response = httpResponse(status,
        SoapWriter::envelope(SoapWriter::responseAction(operation), soap.messageId, body,
            m_namespaces),
        close, dateHeader());
    outcome.closeAfter = close;
    return outcome;
}

// Worked example: with "env:Sender", a spelling whose code is Receiver and whose prefix is "s",
// the local name becomes "Receiver" and is qualified with "s". With Code::Own it stays "Sender". A
// code without "env:", such as "ter:X", is written unchanged.
Outcome SimulatedCamera::Impl::faultAnswer(const FaultSpec& fault, const QString& reason,
    const SoapRequest& soap, RecordedRequest& record, bool close) const
{
    using Code = FaultSpelling::Code;
    const FaultSpelling& spelling = m_faultSpelling;
    // Codes are given as "env:<code>" for the envelope namespace; any other QName is written as is.
    QString code = fault.code;
    if (code.startsWith(QLatin1String("env:")))
    {
        QString localName = code.mid(4);
        // Only Sender and Receiver are swapped. Any other "env:" local name keeps its name and
        // only takes the spelling's prefix.
        if (spelling.code != Code::Own
            && (localName == QLatin1String("Sender") || localName == QLatin1String("Receiver")))
        {
            localName = spelling.code == Code::Sender ? QStringLiteral("Sender")
                                                      : QStringLiteral("Receiver");
        }
        code = SoapWriter::qualified(spelling.prefix, localName);
    }
    // A status set in the spelling overrides every fault's own status. If it is set to 500, the
    // 400 ResourceUnknown fault goes out as 500, and that is also what gets recorded.
    const int status = spelling.httpStatus.value_or(fault.status);
    record.httpStatus = status;
    record.faultSubcode = fault.subcode;
    Outcome outcome;
    outcome.response = httpResponse(status,
        SoapWriter::envelope(SoapWriter::faultAction(), soap.messageId,
            SoapWriter::fault(code, fault.subcode, reason, spelling.prefix), m_namespaces,
            spelling.prefix),
        close, dateHeader());
    outcome.closeAfter = close;
    return outcome;
}

void SimulatedCamera::setFaultSpelling(FaultSpelling spelling)
{
    // Taken under the same mutex as `handle`, so a new spelling applies from the next request on
    // and never in the middle of one.
    std::lock_guard lock(d->mutex);
    d->m_faultSpelling = std::move(spelling);
}

// The order decides which answer wins. A request that both lacks authentication and breaks a
// strict check gets the authentication refusal, not the Sender fault.
Outcome SimulatedCamera::Impl::normalOutcome(const HttpRequest& http, const SoapRequest& soap,
    RecordedRequest& record, const std::shared_ptr<Connection>& connection)
{
    if (auto refusal = authRefusal(soap, record))
        return *refusal;
    if (auto fault = strictFault(soap, record))
        return *fault;
    return operationOutcome(http, soap, record, connection);
}

Outcome SimulatedCamera::Impl::operationOutcome(const HttpRequest& http, const SoapRequest& soap,
    RecordedRequest& record, const std::shared_ptr<Connection>& connection)
{
    const Operation operation = record.operation;
    const QDateTime now = clockNow();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(m_port);
    const QString deviceUrl = base + QStringLiteral("/onvif/device_service");
    const QString eventUrl = base + QStringLiteral("/onvif/event_service");
    const auto answer = [&](const QString& body) {
        return soapAnswer(200, operation, body, soap, record, false);
    };

    LiveSubscription* subscription = nullptr;
    // The subscription is looked up before the switch, so the Pull, Renew and Unsubscribe cases
    // can dereference it without a null check.
    if (isSubscriptionOperation(operation))
    {
        subscription = findSubscription(http, soap);
        // Expiry is noticed lazily. The first request after the termination time marks the
        // subscription inactive and is answered as if it never existed. A termination time equal
        // to `now` is still served.
        if (subscription && subscription->info.terminationTime < now)
        {
            subscription->info.active = false;
            subscription = nullptr;
        }
        if (!subscription)
        {
            return faultAnswer(
                {QStringLiteral("env:Sender"), QStringLiteral("wsrf-rw:ResourceUnknownFault"), 400},
                QStringLiteral("No such subscription"), soap, record, false);
        }
        record.subscriptionNumber = subscription->info.number;
    }

    switch (operation)
    {
        // A non-POST request gets a bare 405 with Allow: POST and no SOAP fault. A POST with an
        // unrecognised element gets a Receiver ActionNotSupported fault.
        case Operation::Unknown:
            if (http.method != "POST")
            {
                record.httpStatus = 405;
                Outcome outcome;
                outcome.response = httpResponse(405, {}, false, {{"Allow", "POST"}});
                return outcome;
            }
            return faultAnswer({QStringLiteral("env:Receiver"),
                                   QStringLiteral("ter:ActionNotSupported"), 400},
                QStringLiteral("Operation %1 is not supported").arg(record.bodyElement), soap,
                record, false);
        case Operation::GetServices:
            return answer(SoapWriter::getServices(deviceUrl, eventUrl, m_eventServiceOffered));
        case Operation::GetCapabilities:
            return answer(SoapWriter::getCapabilities(deviceUrl, eventUrl, m_eventServiceOffered));
        case Operation::GetSystemDateAndTime:
            return answer(SoapWriter::getSystemDateAndTime(now));
        case Operation::GetDeviceInformation:
            return answer(SoapWriter::getDeviceInformation());
        case Operation::GetEventProperties:
            // Whether the topic set is fixed is passed along with the topics themselves, so both
            // setters shape this one answer.
            return answer(SoapWriter::getEventProperties(m_topics, m_fixedTopicSet));
        case Operation::CreatePullPointSubscription:
            return subscribe(soap, record, now);
        case Operation::PullMessages:
            return pull(http, soap, record, *subscription, connection);
        case Operation::Renew:
            return renew(soap, record, *subscription, now);
        case Operation::Unsubscribe:
            return unsubscribe(soap, record, *subscription);
    }
    // Reached only for a value outside the enum's named cases, which gets a 200 with an empty
    // body.
    return answer({});
}

// The returned names are the element names that `identify` matches, so a recorded operation prints
// as the element that produced it.
QString SimulatedCamera::toString(Operation operation)
{
    switch (operation)
    {
        case Operation::Unknown: return QStringLiteral("Unknown");
        case Operation::GetServices: return QStringLiteral("GetServices");
        case Operation::GetCapabilities: return QStringLiteral("GetCapabilities");
        case Operation::GetSystemDateAndTime: return QStringLiteral("GetSystemDateAndTime");
        case Operation::GetDeviceInformation: return QStringLiteral("GetDeviceInformation");
        case Operation::GetEventProperties: return QStringLiteral("GetEventProperties");
        case Operation::CreatePullPointSubscription:
            return QStringLiteral("CreatePullPointSubscription");
        case Operation::PullMessages: return QStringLiteral("PullMessages");
        case Operation::Renew: return QStringLiteral("Renew");
        case Operation::Unsubscribe: return QStringLiteral("Unsubscribe");
    }
    return QStringLiteral("Unknown");
}

// A branch carries children but no message description; a leaf carries a description and no
// children.
SimulatedCamera::Topic SimulatedCamera::Topic::branch(QString name, QList<Topic> children)
{
    return Topic{std::move(name), std::move(children), std::nullopt};
}

SimulatedCamera::Topic SimulatedCamera::Topic::leaf(QString name, MessageDescription description)
{
    return Topic{std::move(name), {}, std::move(description)};
}

void SimulatedCamera::setEventServiceOffered(bool offered)
{
    std::lock_guard lock(d->mutex);
    d->m_eventServiceOffered = offered;
}

void SimulatedCamera::setTopics(QList<Topic> topics)
{
    std::lock_guard lock(d->mutex);
    d->m_topics = std::move(topics);
}

void SimulatedCamera::setFixedTopicSet(bool fixed)
{
    std::lock_guard lock(d->mutex);
    d->m_fixedTopicSet = fixed;
}

// An existing prefix is rebound in place and keeps its position; a new prefix is appended.
// Rebinding "tnsvendor" moves the vendor topics of `standardTopics` to another URI in every
// envelope written afterwards.
void SimulatedCamera::addNamespace(QString prefix, QString uri)
{
    std::lock_guard lock(d->mutex);
    for (auto& entry: d->m_namespaces)
    {
        if (entry.first == prefix)
        {
            entry.second = std::move(uri);
            return;
        }
    }
    d->m_namespaces.append({std::move(prefix), std::move(uri)});
}

QString SimulatedCamera::vendorTopicNamespace()
{
    return kVendorTopicNamespace;
}

// Four root topics are returned. Motion, MotionAlarm and DigitalInput are properties; LineCrossing
// is not. Each root name carries a prefix, tns1 or tnsvendor, that the envelopes must bind.
QList<SimulatedCamera::Topic> SimulatedCamera::standardTopics()
{
    // The video source and rule items are shared by the Motion and LineCrossing descriptions.
    const ItemDescription videoSource{
        QStringLiteral("VideoSourceConfigurationToken"), QStringLiteral("tt:ReferenceToken")};
    const ItemDescription rule{QStringLiteral("Rule"), QStringLiteral("xs:string")};

    MessageDescription motion;
    motion.isProperty = true;
    motion.source = {videoSource,
        {QStringLiteral("VideoAnalyticsConfigurationToken"), QStringLiteral("tt:ReferenceToken")},
        rule};
    motion.data = {{QStringLiteral("IsMotion"), QStringLiteral("xs:boolean")}};

    MessageDescription alarm;
    alarm.isProperty = true;
    alarm.source = {{QStringLiteral("Source"), QStringLiteral("tt:ReferenceToken")}};
    alarm.data = {{QStringLiteral("State"), QStringLiteral("xs:boolean")}};

    MessageDescription input;
    input.isProperty = true;
    input.source = {{QStringLiteral("InputToken"), QStringLiteral("tt:ReferenceToken")}};
    // DigitalInput's InputToken is both its source item and its key.
    input.key = {{QStringLiteral("InputToken"), QStringLiteral("tt:ReferenceToken")}};
    input.data = {{QStringLiteral("LogicalState"), QStringLiteral("xs:boolean")}};

    MessageDescription line;
    line.source = {videoSource, rule};
    line.data = {{QStringLiteral("ObjectId"), QStringLiteral("xs:integer")}};

    return {
        Topic::branch(QStringLiteral("tns1:RuleEngine"),
            {Topic::branch(QStringLiteral("CellMotionDetector"),
                {Topic::leaf(QStringLiteral("Motion"), motion)})}),
        Topic::branch(QStringLiteral("tns1:VideoSource"),
            {Topic::leaf(QStringLiteral("MotionAlarm"), alarm)}),
        Topic::branch(QStringLiteral("tns1:Device"),
            {Topic::branch(QStringLiteral("Trigger"),
                {Topic::leaf(QStringLiteral("DigitalInput"), input)})}),
        Topic::branch(QStringLiteral("tnsvendor:Analytics"),
            {Topic::leaf(QStringLiteral("LineCrossing"), line)}),
    };
}

} // namespace lumo::camera
