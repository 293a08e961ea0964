#include <stdsoap2.h>

// The engine's namespace table. soapcpp2 writes one per binding, but those list the binding
// prefixes (which share the service namespaces) before the type prefixes, and the engine maps an
// incoming namespace to the first prefix bound to it; so the table is kept here, type prefixes
// first, binding prefixes left out (document/literal messages never use them).
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/",
        nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/",
        nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance",
        nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"wsa5", "http://www.w3.org/2005/08/addressing", "http://schemas.xmlsoap.org/ws/2004/08/addressing",
        nullptr},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
        nullptr, nullptr},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
        nullptr, nullptr},
    {"onvifEvents", "http://www.onvif.org/ver10/events/wsdl", nullptr, nullptr},
    {"onvifDevice", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr},
    {"tt", "http://www.onvif.org/ver10/schema", nullptr, nullptr},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2", nullptr, nullptr},
    {"wstop", "http://docs.oasis-open.org/wsn/t-1", nullptr, nullptr},
    {"chan", "http://schemas.microsoft.com/ws/2005/02/duplex", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

extern "C" const int lumoOnvifLinkSupport;
[[gnu::used]] static const int* const kLinkSupport = &lumoOnvifLinkSupport;
