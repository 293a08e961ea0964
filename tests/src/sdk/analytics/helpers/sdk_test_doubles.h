#pragma once

// Stand-ins for the server's side of the SDK interfaces, and a capture of the SDK debug output,
// shared by the tests of the SDK base classes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <platform/kit/debug.h>
#include <sdk/analytics/i_compressed_video_packet.h>
#include <sdk/analytics/i_custom_metadata_packet.h>
#include <sdk/analytics/i_uncompressed_video_frame.h>
#include <sdk/helpers/lib_context.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/i_ref_countable_registry.h>
#include <sdk/i_string.h>
#include <sdk/i_string_map.h>
#include <sdk/result.h>

namespace lumo::sdk::test {

/// Collects every line the SDK layer prints while it exists (the kit writes each line whole).
class KitOutput
{
public:
    KitOutput(): m_previous(kit::debug::setStream(&m_stream)) {}
    ~KitOutput() { kit::debug::setStream(m_previous); }

    KitOutput(const KitOutput&) = delete;
    KitOutput& operator=(const KitOutput&) = delete;

    /// The lines printed so far, without their "\n".
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream text(m_stream.str());
        for (std::string line; std::getline(text, line);)
            result.push_back(line);
        return result;
    }

    std::string text() const { return m_stream.str(); }

    void clear() { m_stream.str(std::string()); }

private:
    std::ostringstream m_stream;
    std::ostream* m_previous;
};

/// Counts the SDK objects alive in this process, as the server's registry would.
class LiveObjectRegistry final: public IRefCountableRegistry
{
public:
    void onRefCountableCreated(IRefCountable*, int) override { ++m_alive; }
    void onRefCountableDestroyed(IRefCountable*, int) override { --m_alive; }

    /// The process's registry, handed to the library context on first use.
    static LiveObjectRegistry& instance()
    {
        static LiveObjectRegistry* const registry =
            []()
            {
                auto* const created = new LiveObjectRegistry();
                libContext().setRefCountableRegistry(created);
                return created;
            }();
        return *registry;
    }

    int alive() const { return m_alive; }

private:
    std::atomic<int> m_alive{0};
};

/// Fails the test when it leaves an SDK object alive that it created.
class LeakCheckedTest: public ::testing::Test
{
protected:
    void SetUp() override { m_aliveBefore = LiveObjectRegistry::instance().alive(); }
    void TearDown() override
    {
        EXPECT_EQ(LiveObjectRegistry::instance().alive(), m_aliveBefore)
            << "SDK objects left alive by the test";
    }

private:
    int m_aliveBefore = 0;
};

/// The message text of an error, releasing the message as its final receiver does.
inline std::string takeErrorMessage(const Error& error)
{
    const IString* const message = error.errorMessage();
    if (!message)
        return "<null>";
    std::string text = message->str();
    message->releaseRef();
    return text;
}

/// The server's string map; a count of its own (for example -1) may replace the items' count.
class StringMap final: public RefCountable<IStringMap>
{
public:
    using Item = std::pair<const char*, const char*>;

    explicit StringMap(std::vector<Item> items, std::optional<int> count = std::nullopt):
        m_items(std::move(items)), m_count(count)
    {
    }

    int count() const override { return m_count.value_or(static_cast<int>(m_items.size())); }
    const char* key(int i) const override { return m_items.at(static_cast<size_t>(i)).first; }
    const char* value(int i) const override { return m_items.at(static_cast<size_t>(i)).second; }

private:
    std::vector<Item> m_items;
    std::optional<int> m_count;
};

/// A data packet of the interface I, as the server pushes it.
template<class I>
class DataPacket final: public RefCountable<I>
{
public:
    explicit DataPacket(int64_t timestampUs): m_timestampUs(timestampUs) {}
    int64_t timestampUs() const override { return m_timestampUs; }

private:
    int64_t m_timestampUs;
};

using CompressedVideoPacket = DataPacket<analytics::ICompressedVideoPacket>;
using UncompressedVideoFrame = DataPacket<analytics::IUncompressedVideoFrame>;
using CustomMetadataPacket = DataPacket<analytics::ICustomMetadataPacket>;
using UnknownDataPacket = DataPacket<analytics::IDataPacket>;

} // namespace lumo::sdk::test
