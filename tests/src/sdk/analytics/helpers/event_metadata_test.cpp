/*
 * Checks the event metadata helper: its defaults and that each setter reads back. Null output
 * pointers raise an assertion report and are not written. Attributes are held by reference, and a
 * null attribute is reported and skipped, whether passed alone or inside a list. Counts are read
 * through count, which includes the reference of the test's own Ptr.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sdk/analytics/helpers/event_metadata.h>
#include <sdk/helpers/attribute.h>
#include <sdk/ptr.h>

#include "src/sdk/helpers/kit_capture.h"

namespace lumo::sdk::analytics {
namespace {

using test::KitCapture;

int count(const IRefCountable* object)
{
    return object->refCountThreadUnsafe();
}

TEST(EventMetadata, Defaults)
{
    const auto event = makePtr<EventMetadata>();
    EXPECT_STREQ(event->typeId(), "");
    EXPECT_EQ(event->confidence(), 1.0F);
    EXPECT_STREQ(event->caption(), "");
    EXPECT_STREQ(event->description(), "");
    EXPECT_FALSE(event->isActive());
    EXPECT_EQ(event->attributeCount(), 0);
    EXPECT_EQ(event->getAttribute(0), nullptr);
    Uuid trackId;
    // Fills the id with non-zero bytes first, so a null result proves that getTrackId wrote it.
    trackId.bytes.fill(0xFF);
    event->getTrackId(&trackId);
    EXPECT_TRUE(trackId.isNull());
    EXPECT_STREQ(event->key(), "");
    // Starting from all 5s means the read-back of all -1s shows the default was written, not left
    // unchanged.
    Rect box(5, 5, 5, 5);
    event->getBoundingBox(&box);
    EXPECT_EQ(box, Rect(-1, -1, -1, -1));
    EXPECT_EQ(count(event.get()), 1);
}

TEST(EventMetadata, FieldsReadBackAsSet)
{
    const auto event = makePtr<EventMetadata>();
    event->setTypeId("lumo.onvif.Motion");
    event->setConfidence(0.5F);
    event->setCaption("Motion");
    event->setDescription("d");
    event->setIsActive(true);
    Uuid trackId;
    // One set byte makes a non-null id, so the equality below tests a real copy.
    trackId.bytes[3] = 9;
    event->setTrackId(trackId);
    event->setKey("key");
    event->setBoundingBox(Rect(0.1F, 0.2F, 0.3F, 0.4F));

    EXPECT_STREQ(event->typeId(), "lumo.onvif.Motion");
    EXPECT_EQ(event->confidence(), 0.5F);
    EXPECT_STREQ(event->caption(), "Motion");
    EXPECT_STREQ(event->description(), "d");
    EXPECT_TRUE(event->isActive());
    Uuid readTrackId;
    event->getTrackId(&readTrackId);
    EXPECT_EQ(readTrackId, trackId);
    EXPECT_STREQ(event->key(), "key");
    Rect box;
    event->getBoundingBox(&box);
    EXPECT_EQ(box, Rect(0.1F, 0.2F, 0.3F, 0.4F));
}

TEST(EventMetadata, NullOutPointersAreReportedNotWritten)
{
    const auto event = makePtr<EventMetadata>();
    KitCapture capture;
    event->getTrackId(nullptr);
    event->getBoundingBox(nullptr);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    // The first report is pinned exactly; for the second, only its prefix and the failed condition
    // are checked.
    EXPECT_EQ(lines[0],
        "[event_metadata] ASSERTION FAILED: sdk/analytics/helpers/event_metadata:115 (outValue)");
    EXPECT_EQ(lines[1].rfind(
        "[event_metadata] ASSERTION FAILED: sdk/analytics/helpers/event_metadata:", 0), 0u);
    EXPECT_TRUE(lines[1].ends_with(" (outValue)")) << lines[1];
}

TEST(EventMetadata, AttributesAreHeldByReference)
{
    auto event = makePtr<EventMetadata>();
    const auto first = makePtr<Attribute>("color", "red");
    const auto second = makePtr<Attribute>("size", "big");

    event->addAttribute(first);
    EXPECT_EQ(count(first.get()), 2) << "the event keeps a reference of its own";

    KitCapture capture;
    // The null in the list and the separate null each give one report and add nothing, leaving
    // three attributes: first, second, first.
    event->addAttributes({second, nullptr, first});
    event->addAttribute(nullptr);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>(2,
        "[event_metadata] ASSERTION FAILED: sdk/analytics/helpers/event_metadata:96 (attribute)")));

    ASSERT_EQ(event->attributeCount(), 3);
    // first: Ptr plus two additions gives 3; second: Ptr plus one gives 2.
    EXPECT_EQ(count(first.get()), 3);
    EXPECT_EQ(count(second.get()), 2);
    const IAttribute* const attribute = event->getAttribute(1);
    ASSERT_EQ(attribute, second.get());
    EXPECT_EQ(count(second.get()), 3) << "one reference for the caller";
    // Gives back the reference getAttribute added for the caller.
    attribute->releaseRef();
    EXPECT_EQ(event->getAttribute(-1), nullptr);
    EXPECT_EQ(event->getAttribute(3), nullptr);
    EXPECT_EQ(count(second.get()), 2);

    // A raw pointer keeps the count readable after event.reset().
    const IRefCountable* const watched = first.get();
    {
        const auto firstCopy = first;
        event.reset();
        // first and firstCopy remain once the event's two references to first are gone: 2.
        EXPECT_EQ(count(watched), 2) << "the event released its two references";
    }
}

} // namespace
} // namespace lumo::sdk::analytics
