/*
 * Owns a gSOAP engine for reading test XML. The destructor frees the collector's objects before
 * the engine's data and the engine itself.
 */
#include "soap_document.h"

#include <sstream>

namespace lumo::test {

SoapDocument::SoapDocument(): m_soap(soap_new())
{
    soap_set_namespaces(m_soap, namespaces);
}

SoapDocument::~SoapDocument()
{
    m_collector.destroyAll();
    soap_destroy(m_soap);
    soap_end(m_soap);
    soap_free(m_soap);
}

soap_dom_element* SoapDocument::readElement(std::string_view xml)
{
    auto* element = soap_new_xsd__anyType(m_soap);
    std::istringstream stream{std::string(xml)};
    // Cleared once the read is done, so the engine keeps no pointer to this local stream.
    m_soap->is = &stream;
    const int result = soap_read_xsd__anyType(m_soap, element);
    m_soap->is = nullptr;
    return result == SOAP_OK ? element : nullptr;
}

std::string SoapDocument::error() const
{
    std::ostringstream text;
    soap_stream_fault(m_soap, text);
    return text.str();
}

} // namespace lumo::test
