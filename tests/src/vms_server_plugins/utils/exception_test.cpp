/*
 * Checks how Exception turns system error codes and SDK errors into an SDK Error. Errno values map
 * to networkError, unauthorized or otherError by their generic condition, whichever category
 * carries them, and an SDK error keeps its code except noError. It also checks the exception's
 * text and stored error_code, that it gives up the message reference of the SDK error it was built
 * from, and that it is caught as std::exception. The helpers read and release the message held by
 * each toSdkError result.
 */
#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include <sdk/helpers/error.h>
#include <sdk/i_string.h>
#include <vms_server_plugins/utils/exception.h>

namespace lumo::vms_server_plugins::utils {
namespace {

using lumo::sdk::ErrorCode;

// A missing message shows up as a visible marker, so the comparison fails instead of dereferencing
// null.
std::string messageOf(const lumo::sdk::Error& error)
{
    return error.errorMessage() ? error.errorMessage()->str() : "<null>";
}

// Drops the message reference held by each converted Error; without it every case would leave its
// string alive.
void release(const lumo::sdk::Error& error)
{
    if (error.errorMessage())
        error.errorMessage()->releaseRef();
}

TEST(Exception, SystemCodesMapByGenericCondition)
{
    struct Case
    {
        int value;
        ErrorCode expected;
    } const cases[] = {
        {ECONNABORTED, ErrorCode::networkError}, {ECONNREFUSED, ErrorCode::networkError},
        {ECONNRESET, ErrorCode::networkError}, {EHOSTUNREACH, ErrorCode::networkError},
        {ENETDOWN, ErrorCode::networkError}, {ENETRESET, ErrorCode::networkError},
        {ENETUNREACH, ErrorCode::networkError}, {ENOTCONN, ErrorCode::networkError},
        {ETIMEDOUT, ErrorCode::networkError}, {EPERM, ErrorCode::unauthorized},
        {EACCES, ErrorCode::unauthorized}, {ENOENT, ErrorCode::otherError},
        {EINVAL, ErrorCode::otherError}, {0, ErrorCode::otherError},
    };
    for (const auto& c: cases)
    {
        // Each errno is tried under both categories. Because the mapping goes by generic
        // condition, the system and generic codes for one value must agree.
        for (const std::error_category* category: {&std::system_category(), &std::generic_category()})
        {
            SCOPED_TRACE(testing::Message() << "errno " << c.value << ", " << category->name());
            const std::system_error systemError(c.value, *category);
            const Exception fromSystemError(systemError);
            const lumo::sdk::Error error = fromSystemError.toSdkError();
            EXPECT_EQ(error.errorCode(), c.expected);
            // Built from a system_error, the text is that error's what(); built from an
            // error_code, it is the code's message().
            EXPECT_EQ(messageOf(error), systemError.what());
            release(error);

            const Exception fromCode(std::error_code(c.value, *category));
            const lumo::sdk::Error codeError = fromCode.toSdkError();
            EXPECT_EQ(codeError.errorCode(), c.expected);
            EXPECT_EQ(messageOf(codeError), std::error_code(c.value, *category).message());
            EXPECT_EQ(fromCode.errorCode(), std::error_code(c.value, *category));
            release(codeError);
        }
    }
}

TEST(Exception, SdkErrorKeepsItsCodeExceptNoError)
{
    struct Case
    {
        ErrorCode code;
        ErrorCode expected;
    } const cases[] = {
        {ErrorCode::unauthorized, ErrorCode::unauthorized},
        {ErrorCode::networkError, ErrorCode::networkError},
        {ErrorCode::internalError, ErrorCode::internalError},
        {ErrorCode::noError, ErrorCode::otherError},
    };
    for (const auto& c: cases)
    {
        const lumo::sdk::Error original = lumo::sdk::error(c.code, "camera said no");
        const lumo::sdk::IString* message = original.errorMessage();
        ASSERT_NE(message, nullptr);
        message->addRef(); //< Kept alive here to see the exception give up its reference.

        const Exception exception(original);
        // A result of zero means the extra reference taken above was the last one, so the
        // exception has released its own.
        EXPECT_EQ(message->releaseRef(), 0) << "the exception must release the error's message";

        EXPECT_STREQ(exception.what(), "camera said no");
        // An exception built from an SDK error carries a zero system error_code.
        EXPECT_EQ(exception.errorCode(), std::error_code(0, std::system_category()));
        const lumo::sdk::Error converted = exception.toSdkError();
        // noError becomes otherError, so a thrown exception never converts to success.
        EXPECT_EQ(converted.errorCode(), c.expected);
        EXPECT_EQ(messageOf(converted), "camera said no");
        release(converted);
    }
}

TEST(Exception, ErrorWithoutMessageGivesEmptyText)
{
    // A null message pointer gives an empty what() rather than a null one, and the code is kept.
    const Exception exception(lumo::sdk::Error(ErrorCode::otherError, nullptr));
    EXPECT_STREQ(exception.what(), "");
    const lumo::sdk::Error converted = exception.toSdkError();
    EXPECT_EQ(converted.errorCode(), ErrorCode::otherError);
    release(converted);
}

TEST(Exception, CaughtAsStandardException)
{
    try
    {
        throw Exception(std::make_error_code(std::errc::timed_out));
    }
    catch (const std::exception& e)
    {
        EXPECT_EQ(std::string(e.what()), std::make_error_code(std::errc::timed_out).message());
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::utils
