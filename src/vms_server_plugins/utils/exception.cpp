/*
 * Wraps either an SDK error or a system error code in the plugin's exception and turns it back
 * into an SDK error. The variant holds a system code at index 0 or an SDK code at index 1, chosen
 * by which constructor ran. takeMessage copies an SDK error's text and releases its message.
 * sdkCodeOf maps a system code to an SDK code through its generic condition.
 */
#include "exception.h"

#include <string>

#include <QtCore/QString>

#include <sdk/helpers/error.h>
#include <sdk/i_string.h>

namespace lumo::vms_server_plugins::utils {

namespace {

// Reads the message and gives up the error's reference to it.
std::string takeMessage(const lumo::sdk::Error& error)
{
    const lumo::sdk::IString* message = error.errorMessage();
    if (!message)
        return {};
    // The text is copied before releaseRef, since the object may be gone after it; a null string
    // gives empty text.
    std::string text = message->str() ? message->str() : "";
    message->releaseRef();
    return text;
}

lumo::sdk::ErrorCode sdkCodeOf(const std::error_code& code)
{
    using lumo::sdk::ErrorCode;
    struct Mapping
    {
        std::errc condition;
        ErrorCode sdkCode;
    };
    static constexpr Mapping kMappings[] = {
        {std::errc::connection_aborted, ErrorCode::networkError},
        {std::errc::connection_refused, ErrorCode::networkError},
        {std::errc::connection_reset, ErrorCode::networkError},
        {std::errc::host_unreachable, ErrorCode::networkError},
        {std::errc::network_down, ErrorCode::networkError},
        {std::errc::network_reset, ErrorCode::networkError},
        {std::errc::network_unreachable, ErrorCode::networkError},
        {std::errc::not_connected, ErrorCode::networkError},
        {std::errc::timed_out, ErrorCode::networkError},
        {std::errc::operation_not_permitted, ErrorCode::unauthorized},
        {std::errc::permission_denied, ErrorCode::unauthorized},
    };

    // Any zero code, success in any category, becomes otherError before the table is consulted.
    if (code.value() == 0)
        return ErrorCode::otherError;
    for (const Mapping& mapping: kMappings)
    {
        // Comparing with std::errc compares error conditions, so a code of any category whose
        // condition is, say, connection_refused maps to networkError.
        if (code == mapping.condition)
            return mapping.sdkCode;
    }
    return ErrorCode::otherError;
}

} // namespace

Exception::Exception(lumo::sdk::Error error):
    ContextedException(takeMessage(error).c_str()),
    m_error(std::in_place_index<1>, error.errorCode())
{
}

Exception::Exception(const std::system_error& systemError):
    ContextedException(QString::fromLocal8Bit(systemError.what())),
    m_error(std::in_place_index<0>, systemError.code())
{
}

Exception::Exception(std::error_code errorCode):
    ContextedException(QString::fromLocal8Bit(errorCode.message().c_str())),
    m_error(std::in_place_index<0>, errorCode)
{
}

Exception::~Exception() = default;

std::error_code Exception::errorCode() const
{
    // An exception holding an SDK code reports a zero system-category code.
    if (m_error.index() == 1)
        return std::error_code(0, std::system_category());
    return std::get<0>(m_error);
}

lumo::sdk::Error Exception::toSdkError() const
{
    using lumo::sdk::ErrorCode;
    ErrorCode code = ErrorCode::otherError;
    if (m_error.index() == 1)
    {
        code = std::get<1>(m_error);
        // noError would read as success to the SDK, so it is raised to otherError.
        if (code == ErrorCode::noError)
            code = ErrorCode::otherError;
    }
    else
    {
        code = sdkCodeOf(std::get<0>(m_error));
    }
    return lumo::sdk::error(code, what());
}

} // namespace lumo::vms_server_plugins::utils
