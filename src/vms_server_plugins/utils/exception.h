#pragma once

#include <system_error>
#include <variant>

#include <platform/utils/contexted_exception.h>
#include <sdk/error_code.h>
#include <sdk/result.h>

namespace lumo::vms_server_plugins::utils {

/**
 * The plugin's exception: a message with either an SDK error code or a system error code. Thrown while
 * a device agent is built; the engine turns it into an SDK error with toSdkError().
 */
class Exception: public lumo::utils::ContextedException
{
public:
    /** Takes the error's message text and releases the error's message object (null: empty text). */
    explicit Exception(lumo::sdk::Error error);
    /** The message is what() of the system error, decoded as local 8-bit text. */
    explicit Exception(const std::system_error& systemError);
    /** The message is the code's message(), decoded as local 8-bit text. */
    explicit Exception(std::error_code errorCode);

    ~Exception() override;

    /** The system error code; a zero code (system category) when the exception holds an SDK code. */
    std::error_code errorCode() const;

    /**
     * A new SDK error with this exception's text; never noError: an SDK code keeps its value except
     * noError, which becomes otherError; a system code maps by its generic condition (connection
     * aborted, refused or reset, host unreachable, network down, reset or unreachable, not connected,
     * timed out: networkError; operation not permitted, permission denied: unauthorized; anything else
     * and zero: otherError). The caller owns the returned error's message.
     */
    lumo::sdk::Error toSdkError() const;

private:
    std::variant<std::error_code, lumo::sdk::ErrorCode> m_error;
};

} // namespace lumo::vms_server_plugins::utils
