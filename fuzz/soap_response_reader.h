#pragma once

#include <cstddef>
#include <cstdint>

#include <platform/onvif/context.h>
#include <platform/onvif/session.h>

/**
 * A session whose engine reads its next answer from a buffer instead of a socket, so that a fuzz
 * program drives the bindings' deserializers (and the transport's HTTP header hook) with the
 * engine set up exactly as for a camera: the same mode, namespace table and limits.
 */
class SoapResponseReader
{
public:
    SoapResponseReader();
    ~SoapResponseReader();

    SoapResponseReader(const SoapResponseReader&) = delete;
    SoapResponseReader& operator=(const SoapResponseReader&) = delete;

    /// Frees what the previous answer left and makes `data` the next one. The bytes are either a
    /// whole HTTP response or, as gSOAP also accepts, the SOAP envelope alone.
    ::soap* feed(const std::uint8_t* data, std::size_t size);

private:
    static std::size_t receive(::soap* engine, char* buffer, std::size_t length);

    lumo::onvif::Context m_context;
    lumo::onvif::Session m_session;
    const std::uint8_t* m_data = nullptr;
    std::size_t m_left = 0;
};
