#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sdk/helpers/lib_context.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/helpers/string.h>
#include <sdk/i_device_info.h>
#include <sdk/i_string.h>
#include <sdk/ptr.h>

namespace lumo::sdk {
namespace {

// One log for the registry reports and the probes' own constructors and destructors, so their
// order shows.
struct EventLog
{
    std::mutex mutex;
    std::vector<std::string> events;

    void add(std::string event)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    }

    /// Addresses are reused, so a test starts from an empty log.
    void clear()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }

    std::vector<std::string> eventsOf(const void* object)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const std::string tag = "@" + std::to_string(reinterpret_cast<uintptr_t>(object));
        std::vector<std::string> result;
        for (const auto& event: events)
        {
            if (event.ends_with(tag))
                result.push_back(event.substr(0, event.size() - tag.size()));
        }
        return result;
    }
};

EventLog& eventLog()
{
    static EventLog log;
    return log;
}

std::string tagged(const std::string& event, const void* object)
{
    return event + "@" + std::to_string(reinterpret_cast<uintptr_t>(object));
}

class RecordingRegistry final: public IRefCountableRegistry
{
public:
    void onRefCountableCreated(IRefCountable* object, int count) override
    {
        eventLog().add(tagged("created " + std::to_string(count), object));
    }

    void onRefCountableDestroyed(IRefCountable* object, int count) override
    {
        eventLog().add(tagged("destroyed " + std::to_string(count), object));
    }
};

// The process's context takes one registry for the whole program.
void installRegistry()
{
    static const bool installed =
        [] { libContext().setRefCountableRegistry(new RecordingRegistry()); return true; }();
    (void) installed;
}

class Probe final: public RefCountable<IString>
{
public:
    explicit Probe(std::atomic<int>* deletions = nullptr): m_deletions(deletions)
    {
        eventLog().add(tagged("constructor", static_cast<IRefCountable*>(this)));
    }

    ~Probe() override
    {
        eventLog().add(tagged("destructor", static_cast<IRefCountable*>(this)));
        if (m_deletions)
            ++*m_deletions;
    }

    const char* str() const override { return "probe"; }

private:
    std::atomic<int>* m_deletions;
};

int count(const IRefCountable* object)
{
    return object->refCountThreadUnsafe();
}

TEST(RefCountable, CountsFromOneAndDeletesItselfAtZero)
{
    installRegistry();
    std::atomic<int> deletions = 0;
    auto* const probe = new Probe(&deletions);
    EXPECT_EQ(count(probe), 1);
    EXPECT_EQ(probe->addRef(), 2);
    EXPECT_EQ(probe->releaseRef(), 1);
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(probe->releaseRef(), 0);
    EXPECT_EQ(deletions, 1);
}

TEST(RefCountable, RegistryHearsOfCreationBeforeAndDestructionAfterTheDerivedClass)
{
    installRegistry();
    eventLog().clear();
    auto* const probe = new Probe();
    const IRefCountable* const object = probe;
    probe->releaseRef();
    EXPECT_EQ(eventLog().eventsOf(object),
        (std::vector<std::string>{"created 1", "constructor", "destructor", "destroyed 0"}));
}

TEST(RefCountable, ConcurrentReferencesDeleteTheObjectExactlyOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 10000;
    for (int repeat = 0; repeat < 10; ++repeat)
    {
        std::atomic<int> deletions = 0;
        auto* const probe = new Probe(&deletions);
        for (int t = 1; t < kThreads; ++t)
            probe->addRef(); //< One reference per thread; the creator's is the first thread's.

        std::atomic<bool> go = false;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&]
                {
                    while (!go)
                        std::this_thread::yield();
                    for (int i = 0; i < kRounds; ++i)
                    {
                        probe->addRef();
                        probe->releaseRef();
                    }
                    probe->releaseRef(); //< The last of these deletes the object.
                });
        }
        go = true;
        for (auto& thread: threads)
            thread.join();
        ASSERT_EQ(deletions, 1);
    }
}

TEST(RefCountable, CountingFollowsTheDelegateChain)
{
    RefCounter first;
    RefCounter second;
    RefCounter third;
    EXPECT_EQ(first.counting(), &first);
    first.delegate = &second;
    second.delegate = &third;
    EXPECT_EQ(first.counting(), &third);
    EXPECT_EQ(second.counting(), &third);
}

TEST(RefCountable, TypedQueryAddsAReferenceOnlyOnMatch)
{
    const auto string = makePtr<String>("text");
    {
        const Ptr<IString> asString = string->queryInterface<IString>();
        ASSERT_EQ(asString.get(), string.get());
        EXPECT_EQ(count(string.get()), 2);
        const Ptr<const IRefCountable> asRoot = std::as_const(*string).queryInterface<IRefCountable>();
        EXPECT_EQ(count(string.get()), 3);
        const Ptr<IDeviceInfo> asDeviceInfo = string->queryInterface<IDeviceInfo>();
        EXPECT_EQ(asDeviceInfo, nullptr);
        EXPECT_EQ(count(string.get()), 3);
    }
    EXPECT_EQ(count(string.get()), 1);
    EXPECT_EQ(string->queryInterface(nullptr), nullptr) << "a null id matches nothing";
    EXPECT_EQ(count(string.get()), 1);
}

TEST(Ptr, AdoptsSharesCopiesAndMoves)
{
    auto* const raw = new Probe();
    Ptr<Probe> adopted(raw);
    EXPECT_EQ(count(raw), 1) << "adopting takes over the reference";
    {
        const Ptr<Probe> shared = shareToPtr(raw);
        EXPECT_EQ(count(raw), 2);
        const Ptr<Probe> copy = shared; // NOLINT(performance-unnecessary-copy-initialization)
        EXPECT_EQ(count(raw), 3);
        Ptr<Probe> moved = std::move(adopted);
        EXPECT_EQ(count(raw), 3) << "moving changes nothing";
        EXPECT_EQ(adopted, nullptr);
        adopted = std::move(moved);
    }
    EXPECT_EQ(count(raw), 1);

    Ptr<IString> base = adopted; //< Conversion to a base interface shares.
    EXPECT_EQ(count(raw), 2);
    Ptr<const IRefCountable> root = std::move(base);
    EXPECT_EQ(count(raw), 2);
    EXPECT_EQ(base, nullptr);
    root.reset();
    EXPECT_EQ(count(raw), 1);

    Probe* const released = adopted.releasePtr();
    EXPECT_EQ(adopted, nullptr);
    EXPECT_EQ(count(released), 1);
    EXPECT_EQ(toPtr(released)->str(), std::string("probe")); //< Adopted again and released.
}

TEST(Ptr, AssignmentTakesTheNewReferenceFirst)
{
    std::atomic<int> deletions = 0;
    Ptr<Probe> ptr = makePtr<Probe>(&deletions);
    Probe* const raw = ptr.get();

    Ptr<Probe>& self = ptr;
    ptr = self;
    EXPECT_EQ(deletions, 0) << "assigning the held object must not delete it";
    EXPECT_EQ(count(raw), 1);

    Ptr<Probe> other = ptr;
    ptr = other;
    EXPECT_EQ(count(raw), 2);

    ptr = nullptr;
    EXPECT_EQ(count(raw), 1);
    other = makePtr<Probe>(&deletions);
    EXPECT_EQ(deletions, 1) << "the old object lost its last reference";
}

TEST(Ptr, MakePtrReportsOneCreation)
{
    installRegistry();
    eventLog().clear();
    const auto ptr = makePtr<Probe>();
    const IRefCountable* const object = ptr.get();
    EXPECT_EQ(eventLog().eventsOf(object), (std::vector<std::string>{"created 1", "constructor"}));
    EXPECT_EQ(count(object), 1);
}

} // namespace
} // namespace lumo::sdk
