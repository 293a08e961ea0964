// The camera writes every fault, its own and scripted ones, with the envelope prefix, code and
// HTTP status its fault spelling asks for, and keeps each fault's own where the spelling does not.

#include <QtCore/QStringList>
#include <QtCore/QXmlStreamReader>

#include <gtest/gtest.h>

#include <support/qt_printers.h>

#include "camera_fixture.h"

namespace lumo::camera::test {
namespace {

using Spelling = SimulatedCamera::FaultSpelling;
using Reply = SimulatedCamera::Reply;

// The namespace that the envelope and the Fault must resolve to, whatever prefix the spelling
// picks; readFault compares element and declaration URIs against it.
const QString kEnvelopeNamespace = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");

// Builds a name as it is written in XML. An empty prefix leaves the local name bare, as for a
// default namespace, so ("s", "Envelope") gives "s:Envelope" and ("", "Envelope") gives
// "Envelope".
QString qualified(const QString& prefix, const QString& localName)
{
    return prefix.isEmpty() ? localName : prefix + QLatin1Char(':') + localName;
}

/// What an answer's XML says of its fault.
struct WrittenFault
{
    QString error; ///< The XML reader's, empty for a well-formed answer.
    QString envelopeName; ///< Qualified name of the root element.
    // The URI that the root element resolves to, whatever prefix it carries.
    QString envelopeNamespace;
    QStringList envelopePrefixes; ///< Prefixes the root binds to the envelope namespace ("" default).
    // Stays false when no Fault element appears at all.
    bool faultInEnvelopeNamespace = false;
    QString code; ///< The Code's Value as written.
    // The Subcode's Value, trimmed; empty when no Subcode is written.
    QString subcode;
};

// Walks the start elements once and takes the first as the envelope. Later Fault, Subcode and
// Value elements are matched by local name, so no prefix can hide them. A Value read before any
// Subcode fills code, and one read after it fills subcode.
WrittenFault readFault(const QByteArray& xml)
{
    WrittenFault fault;
    QXmlStreamReader reader(xml);
    bool inSubcode = false;
    while (!reader.atEnd())
    {
        // Text, end tags and the XML declaration carry nothing the checks need.
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = reader.name();
        // An empty envelopeName means that no start element has been seen yet, so this one is the
        // root.
        if (fault.envelopeName.isEmpty())
        {
            fault.envelopeName = reader.qualifiedName().toString();
            fault.envelopeNamespace = reader.namespaceUri().toString();
            // Every declaration on the root that binds the envelope namespace is kept, so binding
            // it twice or under another prefix shows up in the test. A default declaration yields
            // an empty prefix.
            for (const auto& declaration: reader.namespaceDeclarations())
            {
                if (declaration.namespaceUri() == kEnvelopeNamespace)
                    fault.envelopePrefixes.append(declaration.prefix().toString());
            }
        }
        else if (name == QLatin1String("Fault"))
        {
            fault.faultInEnvelopeNamespace = reader.namespaceUri() == kEnvelopeNamespace;
        }
        else if (name == QLatin1String("Subcode"))
        {
            // Subcode comes before its own Value, so the flag sends every later Value to subcode.
            inSubcode = true;
        }
        else if (name == QLatin1String("Value"))
        {
            (inSubcode ? fault.subcode : fault.code) = reader.readElementText().trimmed();
        }
    }
    // A parse error ends the loop through atEnd and is kept as text, so a malformed answer fails
    // the test's first assertion with its body printed.
    if (reader.hasError())
        fault.error = reader.errorString();
    return fault;
}

// Fixture that makes the camera answer with one fault from each source in kSources and hands back
// the raw HTTP result.
class CameraFaultSpelling: public CameraTest
{
protected:
    /// One fault of each source the camera has.
    struct Source
    {
        // Label used in traces and matched by provoke to choose how the fault is caused.
        const char* what;
        QString code; ///< Its own code's local name; empty: one that is not in the envelope namespace.
        int status; ///< Its own status.
        // The subcode that must come back unchanged under every spelling.
        QString subcode;
    };

    // The first four are faults the camera raises itself and the last two are scripted. The last
    // one's code, "tt:Busy", is outside the envelope namespace, so its empty code tells the test
    // to expect it as written.
    static inline const Source kSources[] = {
        {"NotAuthorized", "Sender", 400, "ter:NotAuthorized"},
        {"ResourceUnknownFault", "Sender", 400, "wsrf-rw:ResourceUnknownFault"},
        {"MaxPullPoints", "Receiver", 500, "ter:MaxPullPoints"},
        {"strict check", "VersionMismatch", 400, ""},
        {"scripted", "Receiver", 500, "ter:Busy"},
        {"scripted, a code of its own", "", 503, "ter:Busy"},
    };

    // Builds a GetEventProperties request to the event service, then branches on source.what. Any
    // setting changed to force a fault is put back before returning, so the next source and
    // spelling start from the defaults. Any label not matched earlier falls through to a scripted
    // reply.
    HttpResult provoke(const Source& source)
    {
        const QString what = QLatin1String(source.what);
        Envelope e;
        e.action = kGetEventPropertiesAction;
        e.to = camera.eventServiceUrl();
        e.replyTo = false;
        e.body = QStringLiteral("<GetEventProperties xmlns=\"%1\"/>").arg(QLatin1String(kEventNs));
        if (what == "NotAuthorized")
        {
            // Requiring a username token on this operation for one request makes the camera refuse
            // it with NotAuthorized.
            camera.setAuthMode(Operation::GetEventProperties, SimulatedCamera::AuthMode::WsUsernameToken);
            const auto r = post("/onvif/event_service", e);
            camera.setAuthMode(Operation::GetEventProperties, SimulatedCamera::AuthMode::None);
            return r;
        }
        if (what == "ResourceUnknownFault")
        {
            // Pulling from a subscription number that nothing created gives ResourceUnknownFault.
            // PT0S keeps the pull from being held.
            const QString address = camera.baseUrl() + QStringLiteral("/onvif/subscription/77");
            return post(pathOf(address), pull(address, QStringLiteral("PT0S")));
        }
        if (what == "MaxPullPoints")
        {
            // A limit of zero refuses every creation with MaxPullPoints. nullopt then lifts the
            // limit again.
            camera.setMaxSubscriptions(0);
            const auto r = post("/onvif/device_service", createPullPoint());
            camera.setMaxSubscriptions(std::nullopt);
            return r;
        }
        if (what == "strict check")
        {
            // A SOAP 1.1 envelope trips the camera's envelope check, which answers VersionMismatch
            // with no subcode.
            e.soapNamespace = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
            return post("/onvif/event_service", e);
        }
        // env:Receiver is in the envelope namespace and may be respelled. tt:Busy with status 503
        // is not, and keeps its code and, unless the spelling sets a status, its 503.
        camera.pushReply(Operation::GetEventProperties,
            what == "scripted" ? Reply::soapFault(QStringLiteral("env:Receiver"), source.subcode, "No")
                               : Reply::soapFault(QStringLiteral("tt:Busy"), source.subcode, "No", 503));
        return post("/onvif/event_service", e);
    }
};

TEST_F(CameraFaultSpelling, EveryFaultIsWrittenAsTheSpellingSays)
{
    // 6 prefixes × 3 code choices × 3 statuses give 54 spellings. The empty prefix stands for the
    // default namespace, and an empty status keeps each source's own.
    std::vector<Spelling> spellings;
    for (const QString prefix: {"env", "SOAP-ENV", "s", "x12", "tt", ""})
    {
        for (const auto code: {Spelling::Code::Own, Spelling::Code::Sender, Spelling::Code::Receiver})
        {
            for (const std::optional<int> status: {std::optional<int>(), std::optional(400), std::optional(500)})
                spellings.push_back({prefix, code, status});
        }
    }
    for (const auto& spelling: spellings)
    {
        // Each spelling is set once and then all six sources are run under it.
        camera.setFaultSpelling(spelling);
        for (const auto& source: kSources)
        {
            SCOPED_TRACE(QStringLiteral("prefix \"%1\", code %2, status %3: %4")
                .arg(spelling.prefix).arg(int(spelling.code)).arg(spelling.httpStatus.value_or(0))
                .arg(QLatin1String(source.what)).toStdString());
            const auto r = provoke(source);
            // A spelling's status overrides every source's. Without one, MaxPullPoints keeps 500
            // and the scripted tt:Busy fault keeps 503.
            EXPECT_EQ(r.status, spelling.httpStatus.value_or(source.status));
            const WrittenFault fault = readFault(r.body);
            // ASSERT stops this source at once, because every later check would read fields of an
            // unparsed answer.
            ASSERT_EQ(fault.error, QString()) << r.body.toStdString();
            EXPECT_EQ(fault.envelopeName, qualified(spelling.prefix, QStringLiteral("Envelope")));
            EXPECT_EQ(fault.envelopeNamespace, kEnvelopeNamespace);
            EXPECT_EQ(fault.envelopePrefixes, QStringList{spelling.prefix}) << "bound once, by that prefix";
            EXPECT_TRUE(fault.faultInEnvelopeNamespace);
            EXPECT_EQ(fault.subcode, source.subcode);

            // Own keeps the source's code. Sender or Receiver replaces only Sender and Receiver
            // codes, so VersionMismatch survives every spelling. With Receiver and prefix "s",
            // NotAuthorized's Sender is expected as "s:Receiver".
            QString code = source.code;
            if (spelling.code != Spelling::Code::Own && (code == "Sender" || code == "Receiver"))
                code = spelling.code == Spelling::Code::Sender ? "Sender" : "Receiver";
            // A code outside the envelope namespace has no envelope prefix to change and must stay
            // "tt:Busy".
            EXPECT_EQ(fault.code, code.isEmpty() ? QStringLiteral("tt:Busy")
                                                 : qualified(spelling.prefix, code));
        }
    }
    // Back to the camera's own spelling, byte for byte.
    camera.setFaultSpelling({});
    // After {} the first source must come back in the camera's own form, checked as raw text: env
    // prefix, env:Sender and status 400.
    const auto r = provoke(kSources[0]);
    EXPECT_TRUE(r.body.contains("<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""))
        << r.body.toStdString();
    EXPECT_TRUE(r.body.contains("<env:Value>env:Sender</env:Value>")) << r.body.toStdString();
    EXPECT_EQ(r.status, 400);
}

} // namespace
} // namespace lumo::camera::test
