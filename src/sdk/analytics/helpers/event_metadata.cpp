/*
 * Holds one event's metadata as plain members that the setters fill and the getters hand back.
 * Texts are returned as pointers into the stored strings, and attributes are handed out with an
 * added reference. Out-parameter getters report a null pointer instead of writing through it.
 * Failed checks are printed by a local reporter, since this object has no print prefix of its own.
 */
#include "event_metadata.h"

#include <platform/kit/debug.h>

namespace lumo::sdk::analytics {

namespace {

constexpr char kSourceFile[] = "sdk/analytics/helpers/event_metadata";

// Prints after the source-file prefix only, because no agent or engine prefix is available here.
void assertionFailed(const char* condition, int line)
{
    kit::debug::detail::assertionFailed(
        [](const char* text)
        {
            kit::debug::detail::Print(kit::debug::stream(), "\n")
                << kit::debug::detail::printPrefix(kSourceFile) << text;
        },
        condition, "", kSourceFile, line);
}

} // namespace

// The pointer stays valid until setTypeId() replaces the text; the same holds for the caption,
// description and key getters.
const char* EventMetadata::typeId() const { return m_typeId.c_str(); }
float EventMetadata::confidence() const { return m_confidence; }

const IAttribute* EventMetadata::getAttribute(int index) const
{
    // The valid range is 0 to attributeCount()-1. With two attributes, index -1 or index 2 gives
    // null.
    if (index < 0 || index >= attributeCount())
        return nullptr;
    Attribute* const attribute = m_attributes[static_cast<size_t>(index)].get();
    // The caller receives its own reference and must release it, while the vector keeps its
    // original one.
    attribute->addRef();
    return attribute;
}

int EventMetadata::attributeCount() const { return static_cast<int>(m_attributes.size()); }
const char* EventMetadata::caption() const { return m_caption.c_str(); }
const char* EventMetadata::description() const { return m_description.c_str(); }
bool EventMetadata::isActive() const { return m_isActive; }

void EventMetadata::getTrackId(Uuid* outValue) const
{
    if (!outValue)
    {
        assertionFailed("outValue", 115);
        return;
    }
    *outValue = m_trackId;
}

const char* EventMetadata::key() const { return m_key.c_str(); }

void EventMetadata::getBoundingBox(Rect* outValue) const
{
    // The server may pass null like for getTrackId; it is reported the same way, not dereferenced.
    if (!outValue)
    {
        assertionFailed("outValue", __LINE__);
        return;
    }
    *outValue = m_boundingBox;
}

void EventMetadata::setTypeId(std::string typeId) { m_typeId = std::move(typeId); }
void EventMetadata::setConfidence(float confidence) { m_confidence = confidence; }
void EventMetadata::setCaption(const std::string& caption) { m_caption = caption; }
void EventMetadata::setDescription(const std::string& description) { m_description = description; }
void EventMetadata::setIsActive(bool isActive) { m_isActive = isActive; }
void EventMetadata::setTrackId(Uuid trackId) { m_trackId = trackId; }
void EventMetadata::setKey(std::string key) { m_key = std::move(key); }
void EventMetadata::setBoundingBox(const Rect& boundingBox) { m_boundingBox = boundingBox; }

void EventMetadata::addAttribute(Ptr<Attribute> attribute)
{
    // Nulls are reported and skipped, so every stored attribute is non-null and getAttribute() can
    // call addRef() without a check.
    if (!attribute)
    {
        assertionFailed("attribute", 96);
        return;
    }
    m_attributes.push_back(std::move(attribute));
}

void EventMetadata::addAttributes(const std::vector<Ptr<Attribute>>& attributes)
{
    // Each attribute goes through addAttribute(), so nulls in the list are skipped one by one
    // while the rest are kept in order.
    for (const Ptr<Attribute>& attribute: attributes)
        addAttribute(attribute);
}

} // namespace lumo::sdk::analytics
