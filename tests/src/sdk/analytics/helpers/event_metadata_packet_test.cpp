/*
 * Checks that the packet of event metadata starts empty and holds one reference for each added
 * item, so a repeated item is counted once per addition. It also checks that getAt hands the
 * caller a new reference. The items are released both on clear and on destruction, while clear
 * leaves the timestamp, duration and flags alone. Counts are read through count, so each expected
 * count includes the reference of the test's own Ptr.
 */
#include <gtest/gtest.h>

#include <sdk/analytics/helpers/event_metadata.h>
#include <sdk/analytics/helpers/event_metadata_packet.h>
#include <sdk/ptr.h>

#include "src/sdk/helpers/kit_capture.h"

namespace lumo::sdk::analytics {
namespace {

// Reads the reference count without synchronisation; every test here stays on one thread, and the
// Ptr that made the object holds one of the counted references.
int count(const IRefCountable* object)
{
    return object->refCountThreadUnsafe();
}

TEST(EventMetadataPacket, Defaults)
{
    const auto packet = makePtr<EventMetadataPacket>();
    EXPECT_EQ(packet->flags(), IDataPacket::Flags::none);
    EXPECT_EQ(packet->timestampUs(), 0);
    EXPECT_EQ(packet->durationUs(), 0);
    EXPECT_EQ(packet->count(), 0);
    // An index past the end of an empty packet gives null rather than failing.
    EXPECT_EQ(packet->getAt(0), nullptr);
}

TEST(EventMetadataPacket, HoldsOneReferencePerItemAndReleasesThemOnClear)
{
    const auto packet = makePtr<EventMetadataPacket>();
    packet->setTimestampUs(1'700'000'000'000'000);
    packet->setDurationUs(10);
    packet->setFlags(static_cast<IDataPacket::Flags>(1));

    const auto first = makePtr<EventMetadata>();
    const auto second = makePtr<EventMetadata>();
    packet->addItem(first);
    packet->addItem(second);
    packet->addItem(first); //< The same event twice: two references.
    EXPECT_EQ(packet->count(), 3);
    // first: the test's Ptr plus two additions gives 3; second: the Ptr plus one addition gives 2.
    EXPECT_EQ(count(first.get()), 3);
    EXPECT_EQ(count(second.get()), 2);

    const IEventMetadata* const item = packet->getAt(1);
    ASSERT_EQ(item, second.get());
    EXPECT_EQ(count(second.get()), 3) << "one reference for the caller";
    // Gives back the reference getAt added, so second is at 2 again before clear.
    item->releaseRef();
    // A negative index and an index equal to count() both fall outside 0..2 and give null.
    EXPECT_EQ(packet->getAt(-1), nullptr);
    EXPECT_EQ(packet->getAt(3), nullptr);

    packet->clear();
    EXPECT_EQ(packet->count(), 0);
    // clear dropped all three of the packet's references, leaving only the test's Ptr on each
    // event.
    EXPECT_EQ(count(first.get()), 1);
    EXPECT_EQ(count(second.get()), 1);
    EXPECT_EQ(packet->timestampUs(), 1'700'000'000'000'000) << "clear keeps the packet's own fields";
    EXPECT_EQ(packet->durationUs(), 10);
    EXPECT_EQ(packet->flags(), static_cast<IDataPacket::Flags>(1));
}

TEST(EventMetadataPacket, NullItemIsReportedAndNotAdded)
{
    const auto packet = makePtr<EventMetadataPacket>();
    // Captures the debug output so the assertion report can be compared as text.
    test::KitCapture capture;
    packet->addItem(nullptr);
    // The expected report names the helper's source and the failed condition, which is the null
    // eventMetadata argument.
    EXPECT_EQ(capture.text(), "[event_metadata_packet] ASSERTION FAILED: "
        "sdk/analytics/helpers/event_metadata_packet:54 (eventMetadata)\n");
    EXPECT_EQ(packet->count(), 0);
}

TEST(EventMetadataPacket, ReleasesItsItemsWhenDestroyed)
{
    const auto event = makePtr<EventMetadata>();
    {
        auto packet = makePtr<EventMetadataPacket>();
        packet->addItem(event);
        const Ptr<IMetadataPacket> asMetadataPacket = packet; //< Travels under its base interface.
        // asMetadataPacket still holds the packet, so the event keeps the packet's reference plus
        // the test's: 2.
        packet.reset();
        EXPECT_EQ(count(event.get()), 2);
    }
    // Leaving the scope drops the last reference to the packet, and its destruction releases the
    // event.
    EXPECT_EQ(count(event.get()), 1);
}

} // namespace
} // namespace lumo::sdk::analytics
