/*
 * Lets a gSOAP session read its answers from a fuzz input instead of a socket. The constructor
 * points the engine's user field at the reader and installs receive as its read callback. feed
 * resets the engine and sets the buffer, and receive then hands out those bytes in order until
 * none remain.
 */
#include "soap_response_reader.h"

#include <algorithm>
#include <cstring>

#include <platform/onvif/soap/soapH.h>

namespace {

lumo::onvif::Context::Params contextParams()
{
    lumo::onvif::Context::Params params;
    params.url = lumo::Url("http://127.0.0.1:1/onvif/device_service");
    return params;
}

} // namespace

SoapResponseReader::SoapResponseReader():
    m_context(contextParams()),
    m_session(&m_context)
{
    ::soap* engine = m_session.engine();
    // receive is static, so it finds this reader again through engine->user.
    engine->user = this;
    engine->frecv = &SoapResponseReader::receive;
}

SoapResponseReader::~SoapResponseReader() = default;

::soap* SoapResponseReader::feed(const std::uint8_t* data, std::size_t size)
{
    // Response objects from the previous run must not be used after this call.
    m_session.clearAllocatedMemory();
    ::soap* engine = m_session.engine();
    // The proxies install soapcpp2's own table; the session's goes first, as before each request.
    soap_set_namespaces(engine, namespaces);
    soap_begin(engine);
    engine->keep_alive = 0;
    m_data = data;
    m_left = size;
    return engine;
}

std::size_t SoapResponseReader::receive(::soap* engine, char* buffer, std::size_t length)
{
    auto* self = static_cast<SoapResponseReader*>(engine->user);
    // At most length bytes are handed out, and 0 once the buffer is used up. For example, 10 bytes
    // read in chunks of 4 give 4, 4, 2, then 0.
    const std::size_t n = std::min(length, self->m_left);
    if (n > 0)
        std::memcpy(buffer, self->m_data, n);
    self->m_data += n;
    self->m_left -= n;
    return n;
}
