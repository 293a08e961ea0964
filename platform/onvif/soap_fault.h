#pragma once

#include <cstddef>
#include <string_view>

struct soap;

/**
 * Reading the SOAP fault a device answered with.
 *
 * The engine files a received fault under an error code that depends on how the answer spelled
 * the fault's code, not only on the code itself: only a code written with the prefix its own
 * namespace table uses for the envelope ("SOAP-ENV:Sender", "SOAP-ENV:Receiver", ...) is told
 * apart (SOAP_CLI_FAULT, SOAP_SVR_FAULT, SOAP_MUSTUNDERSTAND, SOAP_VERSIONMISMATCH); the same code
 * under any other prefix bound to the envelope namespace ("env:", "s:", "soap:", a default
 * namespace) is SOAP_FAULT. So a fault is recognised by all of these codes and read by its
 * subcodes, never by the code the engine chose.
 *
 * A subcode is the QName text the engine keeps: "prefix:local" for a namespace of its table,
 * "\"uri\":local" for any other one (an empty uri for an unbound prefix or none). Under SOAP 1.1
 * the engine's subcode is the faultcode. The texts live in the engine's memory until its next
 * request starts.
 */
namespace lumo::onvif {

/// Whether the engine's last exchange ended with a SOAP fault the device sent, whatever its code
/// and prefix; false for transport failures and for HTTP errors without a readable fault.
bool isReceivedFault(const ::soap* engine);

/// The local name of a received fault's subcode at `depth` (0: the outermost, 1: the one nested
/// in it, ...); empty when there is none.
std::string_view faultSubcodeLocalName(const ::soap* engine, std::size_t depth = 0);

/// The namespace of that subcode where the engine tells it (empty when the prefix was unbound or
/// the QName had none).
std::string_view faultSubcodeNamespace(const ::soap* engine, std::size_t depth = 0);

/// Whether a received fault carries a subcode of that local name, at any depth.
bool faultSubcodeIs(const ::soap* engine, std::string_view localName);

} // namespace lumo::onvif
