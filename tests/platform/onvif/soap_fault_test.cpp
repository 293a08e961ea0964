// A device's SOAP fault is read by its subcodes under every code and envelope prefix the engine
// files it by, and nothing that is no fault the device sent is read as one.

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/onvif/context.h>
#include <platform/onvif/session.h>
#include <platform/onvif/soap/soapEventBindingProxy.h>
#include <platform/onvif/soap/soapH.h>
#include <platform/onvif/soap_fault.h>

namespace lumo::onvif {
namespace {

// Namespace URIs that the built faults declare for the envelope and the `wsrf-rw` and `ter`
// prefixes, and that the tests compare against `faultSubcodeNamespace`.
const std::string kEnvelopeNamespace = "http://www.w3.org/2003/05/soap-envelope";
const std::string kResourceNamespace = "http://docs.oasis-open.org/wsrf/rw-2";
const std::string kErrorNamespace = "http://www.onvif.org/ver10/error";

/// A session's engine that reads its next answer from a text: the answer to a GetEventProperties,
/// read by the bindings as a request's answer is, with the session's namespace table and limits.
class AnswerReader
{
public:
    // `m_context` is declared before `m_session`, so it is built first and `&m_context` points to
    // a live object. Setting `user` lets the static `receive` find this reader, and replacing
    // `frecv` makes the engine read `m_answer` instead of a socket.
    AnswerReader(): m_context(params()), m_session(&m_context)
    {
        m_session.engine()->user = this;
        m_session.engine()->frecv = &AnswerReader::receive;
    }

    /// The engine as the answer (a whole HTTP response) leaves it.
    const ::soap* read(std::string answer)
    {
        m_session.clearAllocatedMemory();
        ::soap* engine = m_session.engine();
        // Resetting the cursor makes `receive` serve the new answer from its first byte, whatever
        // the previous answer left unread.
        m_answer = std::move(answer);
        m_read = 0;
        EventBindingProxy proxy(engine);
        // The namespace table is set and `soap_begin` is called before each read, so every answer
        // is parsed from the same starting state.
        soap_set_namespaces(engine, namespaces);
        soap_begin(engine);
        // Each answer ends with "Connection: close", so the engine does not keep the connection
        // for a further message.
        engine->keep_alive = 0;
        _onvifEvents__GetEventPropertiesResponse response;
        response.soap_default(engine);
        // This parses the HTTP head and the envelope through `frecv`, as for a real
        // GetEventProperties answer. A fault, or a failure to parse, is left in `engine->error`
        // and the engine's fault fields, which the tests then inspect through the returned engine.
        proxy.recv_GetEventProperties(response);
        return engine;
    }

    ::soap* engine() { return m_session.engine(); }

private:
    static Context::Params params()
    {
        Context::Params params;
        params.url = lumo::Url("http://127.0.0.1:1/onvif/device_service");
        return params;
    }

    // Copies at most `length` bytes from where the last call stopped and returns 0 once the answer
    // is used up, which ends the input. For example, a 300-byte answer read with 256-byte buffers
    // gives 256, then 44, then 0.
    static std::size_t receive(::soap* engine, char* buffer, std::size_t length)
    {
        auto* self = static_cast<AnswerReader*>(engine->user);
        const std::size_t n = std::min(length, self->m_answer.size() - self->m_read);
        std::memcpy(buffer, self->m_answer.data() + self->m_read, n);
        self->m_read += n;
        return n;
    }

    Context m_context;
    Session m_session;
    std::string m_answer;
    std::size_t m_read = 0;
};

// The reason phrase is "Status" for every code, and Content-Length is the body's byte count, so a
// cut body is still framed exactly and only its XML is incomplete.
std::string http(int status, const std::string& body,
    const std::string& type = "application/soap+xml; charset=utf-8")
{
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + type
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"
        + body;
}

/// A SOAP 1.2 fault: `prefix` bound to the envelope namespace (empty: the default namespace),
/// `code` and each of `subcodes` (outermost first) written as QNames as they are given.
std::string fault(const std::string& prefix, const std::string& code,
    const std::vector<std::string>& subcodes, const std::string& reason = "Refused",
    const std::string& declarations = {})
{
    // With an empty prefix, names stay unqualified ("Envelope") and resolve through the default
    // namespace. Otherwise they are qualified, for example "env:Envelope".
    const auto name = [&prefix](const char* localName)
    { return prefix.empty() ? std::string(localName) : prefix + ":" + localName; };
    const auto open = [&name](const char* localName) { return "<" + name(localName) + ">"; };
    const auto close = [&name](const char* localName) { return "</" + name(localName) + ">"; };
    // The envelope namespace is bound to `prefix`, or as the default when the prefix is empty.
    // `ter` and `wsrf-rw` are always bound, and `declarations` is appended as given, so each of
    // its entries must begin with a space.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + name("Envelope")
        + (prefix.empty() ? " xmlns" : " xmlns:" + prefix) + "=\"" + kEnvelopeNamespace + "\""
        + " xmlns:ter=\"" + kErrorNamespace + "\" xmlns:wsrf-rw=\"" + kResourceNamespace + "\""
        + declarations + ">" + open("Body") + open("Fault") + open("Code") + open("Value") + code
        + close("Value");
    // Each subcode opens inside the previous one, so {"a", "b"} gives Subcode(Value a,
    // Subcode(Value b)). The loop after it only closes as many Subcode elements as were opened.
    for (const auto& subcode: subcodes)
        text += open("Subcode") + open("Value") + subcode + close("Value");
    for (std::size_t i = 0; i < subcodes.size(); ++i)
        text += close("Subcode");
    text += close("Code") + open("Reason") + "<" + name("Text") + " xml:lang=\"en\">" + reason
        + close("Text") + close("Reason") + close("Fault") + close("Body") + close("Envelope");
    return text;
}

// A SOAP 1.1 fault has an unqualified faultcode and faultstring. `ter` and `wsse` are bound so
// that a faultcode such as "ter:NotAuthorized" resolves to a namespace.
std::string soap11Fault(const std::string& prefix, const std::string& code, const std::string& reason)
{
    return "<?xml version=\"1.0\"?><" + prefix + ":Envelope xmlns:" + prefix
        + "=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ter=\"" + kErrorNamespace
        + "\" xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\"><"
        + prefix + ":Body><" + prefix + ":Fault><faultcode>" + code + "</faultcode><faultstring>"
        + reason + "</faultstring></" + prefix + ":Fault></" + prefix + ":Body></" + prefix
        + ":Envelope>";
}

TEST(SoapFault, SubcodeIsReadUnderEveryCodePrefixAndStatus)
{
    AnswerReader reader;
    std::set<int> errors; //< The engine's codes for the faults read.
    // The 6 prefixes × 5 codes × 3 statuses give 90 combinations, with two reads each. The code is
    // spelled with the envelope's own prefix, or bare when the prefix is empty, so it always
    // resolves to the envelope namespace.
    for (const std::string prefix: {"SOAP-ENV", "env", "s", "soap", "x12", ""})
    {
        for (const std::string code:
            {"Sender", "Receiver", "MustUnderstand", "VersionMismatch", "DataEncodingUnknown"})
        {
            for (const int status: {400, 500, 200})
            {
                const std::string spelled = prefix.empty() ? code : prefix + ":" + code;
                SCOPED_TRACE(spelled + ", HTTP " + std::to_string(status));

                const ::soap* engine =
                    reader.read(http(status, fault(prefix, spelled, {"wsrf-rw:ResourceUnknownFault"})));
                // The error values are collected across all combinations so the final check can
                // confirm that every kind of received fault was met.
                errors.insert(engine->error);
                EXPECT_TRUE(isReceivedFault(engine)) << engine->error;
                EXPECT_TRUE(faultSubcodeIs(engine, "ResourceUnknownFault"));
                EXPECT_EQ(faultSubcodeLocalName(engine), "ResourceUnknownFault");
                EXPECT_EQ(faultSubcodeNamespace(engine), kResourceNamespace);
                // One reader serves every read, so the negative checks here and at the second read
                // confirm that each read's subcode replaces the previous one.
                EXPECT_FALSE(faultSubcodeIs(engine, "NotAuthorized"));
                EXPECT_FALSE(wasNotAuthenticated(engine));

                engine = reader.read(http(status, fault(prefix, spelled, {"ter:NotAuthorized"})));
                EXPECT_TRUE(faultSubcodeIs(engine, "NotAuthorized"));
                EXPECT_EQ(faultSubcodeNamespace(engine), kErrorNamespace);
                EXPECT_TRUE(wasNotAuthenticated(engine));
                EXPECT_FALSE(faultSubcodeIs(engine, "ResourceUnknownFault"));
            }
        }
    }
    // Every code the engine files a received fault by was met (SOAP-ENV:Receiver is a server
    // fault, env:Receiver a fault of no kind, ...).
    EXPECT_EQ(errors, (std::set<int>{SOAP_FAULT, SOAP_CLI_FAULT, SOAP_SVR_FAULT, SOAP_MUSTUNDERSTAND,
        SOAP_VERSIONMISMATCH}));
}

TEST(SoapFault, SubcodeQNamesAndNesting)
{
    const std::string tt = " xmlns:tt=\"http://www.onvif.org/ver10/schema\"";
    const std::string vendor = " xmlns:v=\"urn:vendor:faults:1\"";
    const struct
    {
        const char* what;
        std::string answer;
        // Entry i is the subcode at nesting depth i, outermost first. An empty namespace means the
        // prefix was absent or unbound.
        std::vector<std::string> localNames; //< By depth.
        std::vector<std::string> namespaces; //< By depth.
        bool resourceUnknown;
        bool notAuthenticated;
    } cases[] = {
        {"a prefix the engine's table has", fault("env", "env:Sender", {"tt:NotAuthorized"}, "x", tt),
            {"NotAuthorized"}, {"http://www.onvif.org/ver10/schema"}, false, true},
        {"a namespace with colons", fault("env", "env:Receiver", {"v:ResourceUnknownFault"}, "x", vendor),
            {"ResourceUnknownFault"}, {"urn:vendor:faults:1"}, true, false},
        {"an unbound prefix", fault("env", "env:Sender", {"zz:ResourceUnknownFault"}),
            {"ResourceUnknownFault"}, {""}, true, false},
        {"no prefix", fault("s", "s:Sender", {"NotAuthorized"}), {"NotAuthorized"}, {""}, false, true},
        {"padded", fault("SOAP-ENV", "SOAP-ENV:Receiver", {"\n  wsrf-rw:ResourceUnknownFault \n"}),
            {"ResourceUnknownFault"}, {kResourceNamespace}, true, false},
        {"nested", fault("SOAP-ENV", "SOAP-ENV:Sender", {"ter:InvalidArgVal", "ter:NotAuthorized"}),
            {"InvalidArgVal", "NotAuthorized"}, {kErrorNamespace, kErrorNamespace}, false, true},
        {"a longer name", fault("env", "env:Sender", {"wsrf-rw:ResourceUnknownFaults"}),
            {"ResourceUnknownFaults"}, {kResourceNamespace}, false, false},
        {"a name ending in it", fault("env", "env:Sender", {"wsrf-rw:NoResourceUnknownFault"}),
            {"NoResourceUnknownFault"}, {kResourceNamespace}, false, false},
        {"the name as the code only", fault("env", "wsrf-rw:ResourceUnknownFault", {}), {}, {},
            false, false},
        {"a security token fault", fault("env", "env:Sender", {"wsse:InvalidSecurityToken"}, "x",
            " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""),
            {"InvalidSecurityToken"}, {"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"},
            false, true},
        {"the marker in the reason only", fault("SOAP-ENV", "SOAP-ENV:Receiver", {}, "NotAuthorized user"),
            {}, {}, false, true},
        {"SOAP 1.1, faultcode", soap11Fault("SOAP-ENV", "ter:NotAuthorized", "x"), {"NotAuthorized"},
            {kErrorNamespace}, false, true},
        {"SOAP 1.1, another prefix", soap11Fault("s", "wsse:FailedAuthentication", "x"),
            {"FailedAuthentication"},
            {"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"}, false,
            true},
    };
    AnswerReader reader;
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        // Every case is sent with HTTP 500, so only the envelope's content differs between them.
        const ::soap* engine = reader.read(http(500, c.answer));
        // ASSERT stops the case here, so the depth checks never run on an engine that holds no
        // fault.
        ASSERT_TRUE(isReceivedFault(engine)) << engine->error;
        // The depth runs one past the deepest subcode, which must read as an empty name and
        // namespace. In the "nested" case, depths 0 and 1 are named and depth 2 is empty.
        for (std::size_t depth = 0; depth <= c.localNames.size(); ++depth)
        {
            const std::string expected = depth < c.localNames.size() ? c.localNames[depth] : "";
            EXPECT_EQ(faultSubcodeLocalName(engine, depth), expected) << depth;
            const std::string expectedNamespace = depth < c.namespaces.size() ? c.namespaces[depth] : "";
            EXPECT_EQ(faultSubcodeNamespace(engine, depth), expectedNamespace) << depth;
        }
        EXPECT_EQ(faultSubcodeIs(engine, "ResourceUnknownFault"), c.resourceUnknown);
        EXPECT_EQ(wasNotAuthenticated(engine), c.notAuthenticated);
    }
}

TEST(SoapFault, WhatIsNoReceivedFaultIsNeverReadAsOne)
{
    const std::string notAuthorized = fault("SOAP-ENV", "SOAP-ENV:Receiver", {"ter:NotAuthorized"});
    const struct
    {
        const char* what;
        std::string answer;
    } cases[] = {
        {"HTTP 500 without a body", http(500, "")},
        {"HTTP 500 with a page", http(500, "<html><body>NotAuthorized</body></html>", "text/html")},
        {"HTTP 500 with another element", http(500,
            "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"" + kEnvelopeNamespace
            + "\"><env:Body><NotAuthorized/></env:Body></env:Envelope>")},
        {"HTTP 400 with a cut fault", http(400, notAuthorized.substr(0, notAuthorized.size() - 60))},
        {"HTTP 500 with a cut fault", http(500, notAuthorized.substr(0, notAuthorized.size() - 60))},
        {"HTTP 403 without a body", http(403, "")},
    };
    AnswerReader reader;
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        const ::soap* engine = reader.read(c.answer);
        EXPECT_FALSE(isReceivedFault(engine)) << engine->error;
        EXPECT_EQ(faultSubcodeLocalName(engine), "");
        EXPECT_FALSE(faultSubcodeIs(engine, "NotAuthorized"));
        EXPECT_FALSE(wasNotAuthenticated(engine));
    }
    // A null engine reads as no fault instead of being dereferenced.
    EXPECT_FALSE(isReceivedFault(nullptr));
    EXPECT_FALSE(faultSubcodeIs(nullptr, "NotAuthorized"));

    // A transport failure after the fault was read (the session keeps it so) leaves the fault's
    // subcode in the engine; it is no longer the answer.
    ::soap* engine = reader.engine();
    // The fault is read first, so its subcode is stored in the engine before the transport error
    // replaces `error`.
    reader.read(http(500, notAuthorized));
    ASSERT_TRUE(faultSubcodeIs(engine, "NotAuthorized"));
    soap_set_receiver_error(engine, "receive: Connection reset by peer", nullptr, SOAP_TCP_ERROR);
    // The subcode is still stored after the error is replaced. The checks that follow show that
    // the accessors go by the engine's error code, not by whether a subcode is present.
    ASSERT_NE(soap_fault_subcode(engine), nullptr);
    EXPECT_FALSE(isReceivedFault(engine));
    EXPECT_FALSE(faultSubcodeIs(engine, "NotAuthorized"));
    EXPECT_FALSE(wasNotAuthenticated(engine));
}

} // namespace
} // namespace lumo::onvif
