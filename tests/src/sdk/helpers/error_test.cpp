/*
 * Checks the error() helper, the names of the error codes and the Result type. error() always
 * attaches an owned message, even an empty one. A noError code and an empty message are each
 * reported as a failed assertion, code first when both occur. A Result is ok only with noError and
 * no message, and its sizes are fixed by static_assert.
 */
#include <string>

#include <gtest/gtest.h>

#include <sdk/helpers/error.h>
#include <sdk/helpers/to_string.h>
#include <sdk/result.h>

#include "kit_capture.h"

namespace lumo::sdk {
namespace {

using test::KitCapture;

// Expected reports: the helper's name, the source, the failed condition and its explanation.
const std::string kCodeReport = "lumo::sdk::error(): ASSERTION FAILED: sdk/helpers/error:16 "
    "(errorCode != ErrorCode::noError) Error code must differ from `ErrorCode::noError`";
const std::string kMessageReport = "lumo::sdk::error(): ASSERTION FAILED: sdk/helpers/error:17 "
    "(!errorMessage.empty()) Error message must not be empty";

TEST(SdkError, MakesAnOwnedMessageAndReportsMisuse)
{
    const struct
    {
        ErrorCode code;
        const char* message;
        std::string expectedOutput;
    } cases[] = {
        {ErrorCode::otherError, "failed", ""},
        {ErrorCode::noError, "x", kCodeReport + "\n"},
        {ErrorCode::otherError, "", kMessageReport + "\n"},
        {ErrorCode::noError, "", kCodeReport + "\n" + kMessageReport + "\n"},
    };
    for (const auto& c: cases)
    {
        // Names the case in any failure, for example noError "x".
        SCOPED_TRACE(toString(c.code) + " \"" + c.message + "\"");
        // A new capture for each case keeps each case's output apart.
        KitCapture capture;
        const Error error = sdk::error(c.code, c.message);
        EXPECT_EQ(capture.text(), c.expectedOutput);
        EXPECT_EQ(error.errorCode(), c.code);
        ASSERT_NE(error.errorMessage(), nullptr) << "an empty message is an object, not null";
        EXPECT_STREQ(error.errorMessage()->str(), c.message);
        EXPECT_FALSE(error.isOk()) << "a message makes it a failure even with noError";
        EXPECT_FALSE(Result<int>(error).isOk());
        // releaseRef returning 0 shows that the message had exactly one reference, which the
        // receiver gives back here.
        EXPECT_EQ(error.errorMessage()->releaseRef(), 0) << "the receiver owns the single reference";
    }
}

TEST(SdkError, CodeNames)
{
    // Values with no named code, such as -2, 1 and -101, give "<unsupported Error>".
    const struct { int value; const char* text; } cases[] = {
        {0, "noError"}, {-1, "unauthorized"}, {-21, "notImplemented"}, {-22, "networkError"},
        {-100, "otherError"}, {-102, "needMoreData"}, {-103, "inProgress"},
        {-1000, "internalError"}, {-1001, "invalidParams"},
        {-2, "<unsupported Error>"}, {1, "<unsupported Error>"}, {-101, "<unsupported Error>"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(toString(static_cast<ErrorCode>(c.value)), c.text) << c.value;
}

TEST(SdkResult, ValueOrError)
{
    const Result<const char*> fromValue("v");
    EXPECT_TRUE(fromValue.isOk());
    EXPECT_EQ(fromValue.error().errorCode(), ErrorCode::noError);
    EXPECT_EQ(fromValue.error().errorMessage(), nullptr);
    EXPECT_STREQ(fromValue.value(), "v");

    // A failure code alone, with a null message, makes the result a failure.
    const Result<const char*> fromError(Error(ErrorCode::networkError, nullptr));
    EXPECT_FALSE(fromError.isOk()) << "a failure code without a message";
    EXPECT_EQ(fromError.value(), nullptr);

    EXPECT_TRUE(Result<void>().isOk());
    EXPECT_FALSE(Result<void>(Error(ErrorCode::invalidParams, nullptr)).isOk());

    // The layout the server reads from the out-parameter.
    static_assert(sizeof(Error) == 16);
    // A pointer value brings the size from Error's 16 bytes to 24, and Result<void> is no larger
    // than Error.
    static_assert(sizeof(Result<const IString*>) == 24);
    static_assert(sizeof(Result<void>) == sizeof(Error));
}

} // namespace
} // namespace lumo::sdk
