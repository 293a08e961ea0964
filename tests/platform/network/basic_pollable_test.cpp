#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/network/aio/aio_thread.h>
#include <platform/network/aio/aio_thread_pool.h>
#include <platform/network/aio/basic_pollable.h>
#include <platform/network/aio/timer.h>
#include <platform/network/http/url_scheme.h>
#include <platform/utils/assert.h>

#include <support/recording_logger.h>

namespace lumo::network::aio {
namespace {

using namespace std::chrono_literals;

// Blocks the aio thread until released, so that functions pile up behind it.
class Gate
{
public:
    explicit Gate(AbstractAioThread* thread)
    {
        std::promise<void> entered;
        std::future<void> isEntered = entered.get_future();
        thread->post(
            [entered = std::make_shared<std::promise<void>>(std::move(entered)),
                released = m_release.get_future().share()]()
            {
                entered->set_value();
                released.wait();
            });
        isEntered.wait();
    }
    ~Gate() { open(); }

    void open()
    {
        if (!m_opened.exchange(true))
            m_release.set_value();
    }

private:
    std::promise<void> m_release;
    std::atomic<bool> m_opened{false};
};

class CountingPollable: public BasicPollable
{
public:
    using BasicPollable::BasicPollable;
    std::atomic<int> stops{0};
    std::atomic<bool> stoppedOnOwnThread{true};

protected:
    void stopWhileInAioThread() override
    {
        BasicPollable::stopWhileInAioThread();
        if (!isInSelfAioThread())
            stoppedOnOwnThread = false;
        ++stops;
    }
};

void waitForIdle(AbstractAioThread* thread)
{
    std::promise<void> done;
    thread->post([&done]() { done.set_value(); });
    done.get_future().wait();
}

TEST(BasicPollable, PostRunsInOrderOnItsThread)
{
    const int assertsBefore = assertFailureCount();
    AioThread thread;
    CountingPollable pollable(&thread);
    EXPECT_EQ(pollable.getAioThread(), &thread);

    std::vector<int> order;
    std::atomic<bool> allOnThread{true};
    for (int i = 0; i < 100; ++i)
    {
        pollable.post(
            [&, i]()
            {
                if (!thread.isInSelfThread() || AbstractAioThread::current() != &thread)
                    allOnThread = false;
                order.push_back(i);
            });
    }
    waitForIdle(&thread);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnThread);
    EXPECT_EQ(assertFailureCount(), assertsBefore); //< Handlers are moved, never copied.
}

TEST(BasicPollable, PostNeverRunsInlineDispatchDoesOnItsThread)
{
    AioThread thread;
    CountingPollable pollable(&thread);
    std::vector<int> steps;
    std::promise<void> done;
    pollable.post(
        [&]()
        {
            pollable.post([&steps]() { steps.push_back(3); });
            pollable.dispatch([&steps]() { steps.push_back(1); });
            steps.push_back(2);
            pollable.post([&]() { done.set_value(); });
        });
    done.get_future().wait();
    EXPECT_EQ(steps, std::vector<int>({1, 2, 3}));

    // From another thread dispatch posts.
    std::promise<std::thread::id> where;
    pollable.dispatch([&]() { where.set_value(std::this_thread::get_id()); });
    EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

TEST(BasicPollable, NoHandlerRunsAfterPleaseStopSync)
{
    AioThread thread;
    CountingPollable pollable(&thread);
    std::atomic<int> ran{0};
    {
        Gate gate(&thread);
        for (int i = 0; i < 10; ++i)
            pollable.post([&ran]() { ++ran; });
        std::thread opener([&gate]() { std::this_thread::sleep_for(20ms); gate.open(); });
        pollable.pleaseStopSync(); //< Waits behind the gate, then drops the ten.
        opener.join();
    }
    waitForIdle(&thread);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(pollable.stops, 1);
    EXPECT_TRUE(pollable.stoppedOnOwnThread);

    // Usable again after the stop.
    std::promise<void> again;
    pollable.post([&]() { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(BasicPollable, PleaseStopSyncWaitsForRunningHandler)
{
    AioThread thread;
    CountingPollable pollable(&thread);
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    pollable.post(
        [&]()
        {
            entered.set_value();
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
    entered.get_future().wait();
    pollable.pleaseStopSync();
    EXPECT_TRUE(finished);
}

TEST(BasicPollable, StopFromOwnThreadIsInline)
{
    AioThread thread;
    CountingPollable pollable(&thread);
    std::atomic<int> ran{0};
    std::promise<int> stopsSeen;
    pollable.post(
        [&]()
        {
            pollable.post([&ran]() { ++ran; });
            pollable.pleaseStopSync(); //< Must not deadlock.
            stopsSeen.set_value(pollable.stops);
        });
    ASSERT_EQ(stopsSeen.get_future().wait_for(5s), std::future_status::ready);
    waitForIdle(&thread);
    EXPECT_EQ(ran, 0);
}

// Nothing of a pollable ever went to its thread (it was used synchronously only, or not at all):
// its stop runs on the caller's thread and waits for nothing, also while that thread is held (by a
// handler that may wait for this very caller). Once anything went there, the stop runs there.
TEST(BasicPollable, StopWaitsForTheThreadOnlyOnceSomethingWentThere)
{
    struct Case
    {
        const char* what;
        std::function<void(CountingPollable&)> use;
        bool waits;
    };
    const Case cases[] = {
        {"never used", [](CountingPollable&) {}, false},
        {"posted to", [](CountingPollable& pollable) { pollable.post([]() {}); }, true},
        {"dispatched to", [](CountingPollable& pollable) { pollable.dispatch([]() {}); }, true},
        {"stopped asynchronously",
            [](CountingPollable& pollable) { pollable.pleaseStop([]() {}); }, true},
    };

    AioThread thread;
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        CountingPollable pollable(&thread);
        c.use(pollable);
        waitForIdle(&thread);
        const int stopsBefore = pollable.stops;

        std::atomic<bool> opened{false};
        std::promise<void> stopReturned;
        {
            Gate gate(&thread);
            // A stop that must wait gets the thread after a moment; one that must not is given
            // far longer to return while the thread is still held.
            std::thread opener(
                [&, returned = stopReturned.get_future(), waits = c.waits]()
                {
                    returned.wait_for(waits ? 20ms : 5s);
                    opened = true;
                    gate.open();
                });
            pollable.pleaseStopSync();
            const bool returnedWhileHeld = !opened;
            stopReturned.set_value();
            opener.join();
            EXPECT_EQ(returnedWhileHeld, !c.waits);
        }
        waitForIdle(&thread);
        EXPECT_EQ(pollable.stops, stopsBefore + 1);
        EXPECT_EQ(pollable.stoppedOnOwnThread, c.waits) << "where the stop ran";
    }
}

/// Its state is touched by its handlers and its stop, unguarded (the guarantee under test is that
/// they never run at once); `overlaps` counts the times one found the other inside.
class UnguardedPollable: public BasicPollable
{
public:
    using BasicPollable::BasicPollable;

    void touch()
    {
        if (m_inside.exchange(true))
            ++overlaps;
        ++touches;
        std::this_thread::yield();
        m_inside = false;
    }

    int touches = 0; //< Plain, so that ThreadSanitizer sees a handler and a stop that overlap.
    std::atomic<int> overlaps{0};

protected:
    void stopWhileInAioThread() override
    {
        BasicPollable::stopWhileInAioThread();
        touch();
    }

private:
    std::atomic<bool> m_inside{false};
};

// A stop of an object that never had anything on its thread runs inline, on the caller's thread;
// another thread may hand the object its first work at that very moment. Exactly one of them goes
// first: the stop runs inline before the work reaches the thread, or it runs on the thread after
// the work was handed over; never both at once (ThreadSanitizer reports the overlap as a race).
TEST(BasicPollable, InlineStopAndAFirstWorkFromAnotherThreadNeverOverlap)
{
    constexpr int kRounds = 2000;
    struct Case
    {
        const char* what;
        std::function<void(UnguardedPollable*, Timer*)> firstWork;
    };
    const Case cases[] = {
        {"a first post", [](UnguardedPollable* pollable, Timer*)
            { pollable->post([pollable]() { pollable->touch(); }); }},
        {"a first timer start", [](UnguardedPollable*, Timer* timer)
            { timer->start(std::chrono::hours(1), []() {}); }},
    };

    AioThread thread;
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        std::atomic<int> round{0};
        std::atomic<int> done{0};
        std::atomic<UnguardedPollable*> pollable{nullptr};
        std::atomic<Timer*> timer{nullptr};
        std::thread racer(
            [&]()
            {
                for (int i = 1; i <= kRounds; ++i)
                {
                    while (round.load() < i)
                        std::this_thread::yield();
                    c.firstWork(pollable.load(), timer.load());
                    done.store(i);
                }
            });

        int overlaps = 0;
        for (int i = 1; i <= kRounds; ++i)
        {
            UnguardedPollable ownPollable(&thread);
            Timer ownTimer(&thread);
            pollable = &ownPollable;
            timer = &ownTimer;
            round.store(i); //< The racer hands over its work while this thread stops.
            ownPollable.pleaseStopSync();
            ownTimer.cancelSync();
            while (done.load() < i)
                std::this_thread::yield();
            ownPollable.pleaseStopSync(); //< The work, if it was posted after the stop, is done.
            ownTimer.cancelSync();
            overlaps += ownPollable.overlaps;
        }
        racer.join();
        EXPECT_EQ(overlaps, 0);
    }
}

TEST(BasicPollable, PleaseStopCallsHandlerOnceOnItsThread)
{
    AioThread thread;
    CountingPollable pollable(&thread);
    std::atomic<int> ran{0};
    std::promise<bool> onThread;
    {
        Gate gate(&thread);
        pollable.post([&ran]() { ++ran; });
        pollable.pleaseStop([&]() { onThread.set_value(thread.isInSelfThread()); });
    }
    EXPECT_TRUE(onThread.get_future().get());
    waitForIdle(&thread);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(pollable.stops, 1);
}

TEST(BasicPollable, DestroyedWithQueuedFunctions)
{
    AioThread thread;
    std::atomic<int> ran{0};
    {
        Gate gate(&thread);
        auto pollable = std::make_unique<CountingPollable>(&thread);
        pollable->post([&ran]() { ++ran; });
        pollable.reset(); //< The queued function holds no pointer to the object.
    }
    waitForIdle(&thread);
    EXPECT_EQ(ran, 0);
}

TEST(BasicPollable, BindToAnotherThread)
{
    AioThread first;
    AioThread second;
    CountingPollable pollable(&first);
    pollable.bindToAioThread(&second);
    std::promise<bool> onSecond;
    pollable.post([&]() { onSecond.set_value(second.isInSelfThread()); });
    EXPECT_TRUE(onSecond.get_future().get());
}

TEST(AioThreadPool, RoundRobinForObjectsWithoutThread)
{
    AioThreadPool pool(3);
    ASSERT_EQ(pool.threadCount(), 3u);
    std::vector<AbstractAioThread*> assigned;
    for (int i = 0; i < 6; ++i)
        assigned.push_back(pool.getNextThread());
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(assigned[i], assigned[i + 3]);
        EXPECT_NE(assigned[i], assigned[(i + 1) % 3]);
    }

    AioThreadPool& global = AioThreadPool::instance();
    EXPECT_GE(global.threadCount(), 1u);
    const CountingPollable a;
    const CountingPollable b;
    EXPECT_NE(a.getAioThread(), nullptr);
    if (global.threadCount() > 1)
    {
        EXPECT_NE(a.getAioThread(), b.getAioThread());
    }
}

// Objects without a thread go to the least loaded one: a short-lived object made before each
// long-lived one (the compatibility test's client before a camera's agent) leaves no thread idle,
// where round-robin turns would put every long-lived object on every other thread.
TEST(AioThreadPool, LeastLoadedThreadSpreadsLongLivedObjects)
{
    AioThreadPool pool(4);
    std::vector<std::unique_ptr<CountingPollable>> kept;
    for (int i = 0; i < 8; ++i)
    {
        {
            const CountingPollable shortLived(pool.leastLoadedThread());
        }
        kept.push_back(std::make_unique<CountingPollable>(pool.leastLoadedThread()));
    }
    for (std::size_t i = 0; i < pool.threadCount(); ++i)
        EXPECT_EQ(pool.thread(i)->boundPollableCount(), 2u) << "thread " << i;

    // Counts follow the objects: moved to another thread, destroyed.
    AbstractAioThread* const from = kept.front()->getAioThread();
    AbstractAioThread* const to = kept.back()->getAioThread() == from
        ? kept[1]->getAioThread()
        : kept.back()->getAioThread();
    ASSERT_NE(from, to);
    kept.front()->bindToAioThread(to);
    EXPECT_EQ(from->boundPollableCount(), 1u);
    EXPECT_EQ(to->boundPollableCount(), 3u);
    EXPECT_EQ(pool.leastLoadedThread(), from);
    kept.clear();
    for (std::size_t i = 0; i < pool.threadCount(); ++i)
        EXPECT_EQ(pool.thread(i)->boundPollableCount(), 0u) << "thread " << i;
}

TEST(AioThread, ExceptionInHandlerIsReportedAndThreadGoesOn)
{
    test::ScopedRecordingLogger log;
    AioThread thread;
    const int assertsBefore = assertFailureCount();
    thread.post([]() { throw std::runtime_error("boom"); });
    std::promise<void> after;
    thread.post([&after]() { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(assertFailureCount(), assertsBefore + 1);
    EXPECT_EQ(log->count("Exception in an aio handler: boom"), 1);
}

TEST(HttpUrlScheme, HttpAndHttpsOnly)
{
    struct Case
    {
        const char* scheme;
        bool expected;
    } const cases[] = {
        {"http", true}, {"HTTPS", true}, {"Http", true}, {"rtsp", false}, {"", false},
        {"https ", false}, {"ftp", false}, {"httpx", false},
    };
    for (const auto& c: cases)
        EXPECT_EQ(http::isUrlScheme(c.scheme), c.expected) << c.scheme;
}

} // namespace
} // namespace lumo::network::aio
