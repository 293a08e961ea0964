#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include <platform/onvif/soap/soapH.h>
#include <platform/utils/scoped_garbage_collector.h>

namespace lumo::test {

/// Reads XML texts into generated SOAP objects with an engine of its own, as the session's engine
/// reads a response body. The objects and the DOM they hold live until the document is destroyed.
class SoapDocument
{
public:
    SoapDocument();
    ~SoapDocument();
    SoapDocument(const SoapDocument&) = delete;
    SoapDocument& operator=(const SoapDocument&) = delete;

    /// The object read from `xml` (its root element is matched by any name), or null when the
    /// engine refuses the text; `error()` then tells why.
    template<typename T>
    T* read(std::string_view xml)
    {
        T* object = m_collector.create<T>();
        object->soap_default(m_soap);
        std::istringstream stream{std::string(xml)};
        m_soap->is = &stream;
        const bool ok = soap_begin_recv(m_soap) == SOAP_OK
            && object->soap_get(m_soap, nullptr, nullptr) != nullptr
            && soap_end_recv(m_soap) == SOAP_OK;
        m_soap->is = nullptr;
        return ok ? object : nullptr;
    }

    /// One element of `xml` as DOM.
    soap_dom_element* readElement(std::string_view xml);

    std::string error() const;
    soap* engine() const { return m_soap; }

private:
    soap* m_soap = nullptr;
    lumo::utils::ScopedGarbageCollector m_collector;
};

} // namespace lumo::test
