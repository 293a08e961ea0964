/*
 * Reads the subcodes of a fault a device sent and splits each one's QName text into a qualifier
 * and a local name. Every public function goes through subcodeText, which first checks that the
 * engine's error is a received fault and that the depth stays under kMaxSubcodeDepth. It then
 * returns the SOAP 1.1 faultcode at depth 0, or else follows the SOAP 1.2 Subcode chain. A
 * namespace comes either from a quoted uri or from the engine's prefix table.
 */
#include "soap_fault.h"

#include <utility>

#include <platform/onvif/soap/soapH.h>

namespace lumo::onvif {

namespace {

/// Nested subcodes read at most: real faults carry one or two, and a device's answer must not
/// make a walk of any length.
constexpr std::size_t kMaxSubcodeDepth = 8;

const char* subcodeText(const ::soap* engine, std::size_t depth)
{
    if (!isReceivedFault(engine) || !engine->fault || depth >= kMaxSubcodeDepth)
        return nullptr;
    const SOAP_ENV__Fault& fault = *engine->fault;
    // Any version but 2 has no nested subcodes, so only depth 0 exists.
    if (engine->version != 2)
        return depth == 0 ? fault.faultcode : nullptr;
    // Depth 0 is the first Subcode under Code, not Code's own value; each further depth follows
    // one more Subcode link.
    const SOAP_ENV__Code* code =
        fault.SOAP_ENV__Code ? fault.SOAP_ENV__Code->SOAP_ENV__Subcode : nullptr;
    for (std::size_t i = 0; code && i < depth; ++i)
        code = code->SOAP_ENV__Subcode;
    return code ? code->SOAP_ENV__Value : nullptr;
}

/// The text before and after the QName's last colon (a local name has none; a quoted uri may).
std::pair<std::string_view, std::string_view> split(const char* qname)
{
    const std::string_view text = qname ? std::string_view(qname) : std::string_view();
    // The last colon is used, so "\"urn:a:b\":Local" splits into "\"urn:a:b\"" and "Local"; a null
    // text gives two empty views.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return {{}, text};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

} // namespace

bool isReceivedFault(const ::soap* engine)
{
    if (!engine)
        return false;
    switch (engine->error)
    {
        case SOAP_FAULT:
        case SOAP_CLI_FAULT:
        case SOAP_SVR_FAULT:
        case SOAP_MUSTUNDERSTAND:
        case SOAP_VERSIONMISMATCH:
            return true;
        default:
            return false;
    }
}

std::string_view faultSubcodeLocalName(const ::soap* engine, std::size_t depth)
{
    return split(subcodeText(engine, depth)).second;
}

std::string_view faultSubcodeNamespace(const ::soap* engine, std::size_t depth)
{
    const std::string_view qualifier = split(subcodeText(engine, depth)).first;
    // A quoted qualifier is the uri itself; "\"\"" yields an empty namespace.
    if (qualifier.size() >= 2 && qualifier.front() == '"' && qualifier.back() == '"')
        return qualifier.substr(1, qualifier.size() - 2);
    if (qualifier.empty())
        return {};
    // The local table is used when the engine has one set; the walk stops at the entry with a null
    // id, the first matching prefix wins, and an unknown prefix yields empty.
    const Namespace* table =
        engine->local_namespaces ? engine->local_namespaces : engine->namespaces;
    for (const Namespace* entry = table; entry && entry->id; ++entry)
    {
        if (qualifier == entry->id)
            return entry->ns ? std::string_view(entry->ns) : std::string_view();
    }
    return {};
}

bool faultSubcodeIs(const ::soap* engine, std::string_view localName)
{
    for (std::size_t depth = 0; depth < kMaxSubcodeDepth; ++depth)
    {
        const char* text = subcodeText(engine, depth);
        // The walk ends at the first missing subcode.
        if (!text)
            return false;
        if (split(text).second == localName)
            return true;
    }
    return false;
}

} // namespace lumo::onvif
