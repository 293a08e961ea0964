#pragma once

#include <utility>

#include <sdk/error_code.h>
#include <sdk/i_string.h>

namespace lumo::sdk {

/// An error code plus an optional message. Neither Error nor Result releases anything: the message
/// belongs to whoever finally receives the error (the server, for errors returned through an
/// out-parameter). The layout (32-bit code, then the message pointer) is shared with the server.
class Error
{
public:
    Error(ErrorCode errorCode, const IString* errorMessage):
        m_errorCode(errorCode), m_errorMessage(errorMessage)
    {
    }

    /// OK exactly when the code is noError and there is no message.
    bool isOk() const { return m_errorCode == ErrorCode::noError && m_errorMessage == nullptr; }

    ErrorCode errorCode() const { return m_errorCode; }
    const IString* errorMessage() const { return m_errorMessage; }

private:
    ErrorCode m_errorCode;
    const IString* m_errorMessage;
};

/// An Error plus the operation's value (null or default on failure). The value pointer of a
/// success carries the one reference it was created with. Layout: the Error, then the value.
template<typename Value>
class Result
{
public:
    Result(): m_error(ErrorCode::noError, nullptr), m_value{} {}
    Result(Value value): m_error(ErrorCode::noError, nullptr), m_value(std::move(value)) {}
    Result(Error error): m_error(std::move(error)), m_value{} {}

    bool isOk() const { return m_error.isOk(); }
    const Error& error() const { return m_error; }
    const Value& value() const { return m_value; }

private:
    Error m_error;
    Value m_value;
};

/// The result of an operation without a value: the Error alone.
template<>
class Result<void>
{
public:
    Result(): m_error(ErrorCode::noError, nullptr) {}
    Result(Error error): m_error(std::move(error)) {}

    bool isOk() const { return m_error.isOk(); }
    const Error& error() const { return m_error; }

private:
    Error m_error;
};

} // namespace lumo::sdk
