/*
 * Checks the aio Timer on its AioThread: a handler fires once, on that thread; a new start
 * replaces a pending one; cancelSync drops a pending handler, waits for a running one, and returns
 * at once from the timer's own thread or when nothing was started. Destroying a timer drops its
 * pending handler, and a timer made without a thread gets one from the pool.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <platform/network/aio/aio_thread.h>
#include <platform/network/aio/timer.h>
#include <platform/utils/assert.h>

namespace lumo::network::aio {
namespace {

using namespace std::chrono_literals;

class TimerTest: public ::testing::Test
{
protected:
    // Returns once the thread has run a function posted now; tests call it after sleeping past a
    // deadline, so that a late handler would have shown in m_fired.
    void waitForIdle()
    {
        std::promise<void> done;
        m_thread.post([&done]() { done.set_value(); });
        done.get_future().wait();
    }

    AioThread m_thread;
    // Declared after m_thread, so it is destroyed before its thread.
    Timer m_timer{&m_thread};
    // Atomic because handlers bump it on the aio thread while the test reads it.
    std::atomic<int> m_fired{0};
};

TEST_F(TimerTest, FiresOnceOnItsThread)
{
    std::promise<bool> onThread;
    m_timer.start(10ms, [&]() { ++m_fired; onThread.set_value(m_thread.isInSelfThread()); });
    EXPECT_TRUE(onThread.get_future().get());
    // A repeat within 30 ms of the first run would be counted.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(m_fired, 1);
}

TEST_F(TimerTest, CancelWhilePendingNeverRuns)
{
    m_timer.start(30ms, [&]() { ++m_fired; });
    m_timer.cancelSync();
    // 80 ms is well past the 30 ms deadline.
    std::this_thread::sleep_for(80ms);
    waitForIdle();
    EXPECT_EQ(m_fired, 0);
}

TEST_F(TimerTest, CancelWhileRunningWaitsForHandler)
{
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    m_timer.start(1ms,
        [&]()
        {
            entered.set_value();
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
    entered.get_future().wait();
    // The handler is already inside, so cancelSync must block through its 50 ms sleep for finished
    // to be true.
    m_timer.cancelSync();
    EXPECT_TRUE(finished);
}

TEST_F(TimerTest, CancelFromOwnHandlerAndRestart)
{
    std::promise<void> done;
    m_timer.start(1ms,
        [&]()
        {
            ++m_fired;
            m_timer.cancelSync(); //< Returns at once on the timer's own thread.
            m_timer.start(1ms, [&]() { ++m_fired; done.set_value(); });
        });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // One run from each start: a restart from inside the handler takes effect.
    EXPECT_EQ(m_fired, 2);
}

TEST_F(TimerTest, RestartAfterCancelAndRestartReplacesPending)
{
    // Each handler adds its own amount, so a final 1 shows only the last start ran: the 20 ms or
    // 30 ms one would add 100 or 1000.
    m_timer.start(20ms, [&]() { m_fired += 100; });
    m_timer.cancelSync();
    std::promise<void> done;
    m_timer.start(30ms, [&]() { m_fired += 1000; });
    m_timer.start(5ms, [&]() { ++m_fired; done.set_value(); }); //< Drops the 30 ms one.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(60ms);
    waitForIdle();
    EXPECT_EQ(m_fired, 1);
}

TEST_F(TimerTest, DestroyWithPendingHandler)
{
    const int assertsBefore = assertFailureCount();
    {
        Timer timer(&m_thread);
        timer.start(10ms, [&]() { ++m_fired; });
    }
    std::this_thread::sleep_for(40ms);
    waitForIdle();
    EXPECT_EQ(m_fired, 0);
    // Dropping a pending handler at destruction trips no assert.
    EXPECT_EQ(assertFailureCount(), assertsBefore);
}

// A timer that never started has nothing on its thread: cancelling and destroying it wait for
// nothing, also while the thread is held (as by a handler that waits for the caller).
TEST_F(TimerTest, NeverStartedIsCancelledAndDestroyedWhileItsThreadIsHeld)
{
    std::promise<void> release;
    std::atomic<bool> held{true};
    std::promise<void> entered;
    m_thread.post(
        [&, released = release.get_future()]()
        {
            entered.set_value();
            released.wait_for(5s); //< Bounded, so that a stop that waits fails rather than hangs.
            held = false;
        });
    entered.get_future().wait();

    auto timer = std::make_unique<Timer>(&m_thread);
    timer->cancelSync();
    EXPECT_TRUE(held) << "cancelSync waited for the thread";
    timer.reset();
    EXPECT_TRUE(held) << "the destructor waited for the thread";
    release.set_value();
    waitForIdle();
}

TEST(Timer, WithoutThreadGetsOneFromThePool)
{
    Timer timer;
    ASSERT_NE(timer.getAioThread(), nullptr);
    std::promise<bool> onThread;
    timer.start(1ms, [&]() { onThread.set_value(timer.isInSelfAioThread()); });
    EXPECT_TRUE(onThread.get_future().get());
}

TEST(Timer, RepeatedStartStopFromAnotherThread)
{
    AioThread thread;
    Timer timer(&thread);
    std::atomic<int> fired{0};
    for (int i = 0; i < 200; ++i)
    {
        // Delays cycle 0, 1, 2 ms and every other round waits 200 µs, so cancelSync lands before,
        // during and after firing.
        timer.start(std::chrono::milliseconds(i % 3), [&]() { ++fired; });
        if (i % 2 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        timer.cancelSync();
        // Any later change would be a run that began after cancelSync returned.
        const int after = fired;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        EXPECT_EQ(fired, after) << "a handler ran after cancelSync returned";
    }
}

} // namespace
} // namespace lumo::network::aio
