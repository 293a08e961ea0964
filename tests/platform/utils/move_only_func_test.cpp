/*
 * Tests MoveOnlyFunc, a callable wrapper that accepts callables std::function cannot hold because
 * they cannot be copied. Moving between wrappers is silent. Copying is reported as an assertion
 * failure; the copy still happens when the callable allows it and leaves the target empty when it
 * does not. An empty wrapper compares equal to nullptr and throws std::bad_function_call when
 * called.
 */
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <support/qt_printers.h>

#include <platform/utils/move_only_func.h>

#include <support/recording_logger.h>

namespace lumo {
namespace {

TEST(MoveOnlyFunc, HoldsMoveOnlyCallables)
{
    auto value = std::make_unique<int>(41);
    // The lambda owns a unique_ptr and so is move-only, which std::function would reject.
    MoveOnlyFunc<int(int)> func = [value = std::move(value)](int delta) { return *value + delta; };
    ASSERT_TRUE(func);
    EXPECT_EQ(func(1), 42);

    MoveOnlyFunc<int(int)> moved = std::move(func);
    EXPECT_EQ(moved(2), 43);

    MoveOnlyFunc<void()> empty;
    EXPECT_FALSE(empty);
    EXPECT_TRUE(empty == nullptr);
    EXPECT_THROW(empty(), std::bad_function_call);

    int counter = 0;
    MoveOnlyFunc<void()> mutating = [counter]() mutable { ++counter; };
    mutating();
    // Assigning nullptr empties the wrapper.
    mutating = nullptr;
    EXPECT_FALSE(mutating);
    (void) counter;
}

TEST(MoveOnlyFunc, CopyReportsThenCopies)
{
    test::ScopedRecordingLogger log;
    int calls = 0;
    const MoveOnlyFunc<void()> original = [&calls]() { ++calls; };

    // Both wrappers call lambdas that capture calls by reference, so one call through each makes
    // calls 2.
    const MoveOnlyFunc<void()> copy = original; // NOLINT: the copy is what is tested.
    copy();
    original();
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(log->lines().size(), 1u);
    // The copy is reported as a failed assertion with an empty message, so the logged line ends in
    // "(false) ".
    EXPECT_TRUE(log->lines()[0].message.endsWith("(false) "));

    // A move-only callable cannot be copied: the copy is reported too and stays empty.
    MoveOnlyFunc<int()> moveOnly = [p = std::make_unique<int>(7)]() { return *p; };
    MoveOnlyFunc<int()> broken;
    // The move-only lambda cannot be copied. The attempt is logged, broken stays empty, and
    // moveOnly still works.
    broken = moveOnly;
    EXPECT_EQ(log->lines().size(), 2u);
    EXPECT_THROW(broken(), std::bad_function_call);
    EXPECT_EQ(moveOnly(), 7);
}

// Moves of a wrapper, even one nested inside another wrapper's lambda, must log nothing.
TEST(MoveOnlyFunc, MovingNeverReports)
{
    test::ScopedRecordingLogger log;
    MoveOnlyFunc<void()> inner = [p = std::make_unique<int>(1)]() {};
    MoveOnlyFunc<void()> outer = [inner = std::move(inner)]() { inner(); };
    MoveOnlyFunc<void()> target;
    target = std::move(outer);
    MoveOnlyFunc<void()> last(std::move(target));
    last();
    EXPECT_TRUE(log->lines().empty());
}

} // namespace
} // namespace lumo
