#pragma once

#include <string>
#include <vector>

#include <sdk/analytics/i_event_metadata.h>
#include <sdk/analytics/rect.h>
#include <sdk/helpers/attribute.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/ptr.h>
#include <sdk/uuid.h>

namespace lumo::sdk::analytics {

/// One event, as the plugin reports it to the server. Filled by one thread before it is handed on
/// and only read afterwards; no locking. The texts returned by the virtual readers stay valid until
/// the field changes or the object dies.
class EventMetadata final: public RefCountable<IEventMetadata>
{
public:
    /// Empty texts, confidence 1.0, inactive, no attributes, null track id, bounding box of -1 in
    /// all four values.
    EventMetadata() = default;

    const char* typeId() const override;
    float confidence() const override;
    const IAttribute* getAttribute(int index) const override;
    int attributeCount() const override;
    const char* caption() const override;
    const char* description() const override;
    bool isActive() const override;
    void getTrackId(Uuid* outValue) const override;
    const char* key() const override;
    void getBoundingBox(Rect* outValue) const override;

    void setTypeId(std::string typeId);
    void setConfidence(float confidence);
    void setCaption(const std::string& caption);
    void setDescription(const std::string& description);
    void setIsActive(bool isActive);
    void setTrackId(Uuid trackId);
    void setKey(std::string key);
    void setBoundingBox(const Rect& boundingBox);

    /// Appends the attribute, taking over the given reference; null reports a failed assertion.
    void addAttribute(Ptr<Attribute> attribute);

    /// addAttribute with a copy of each element, in order; null elements are reported and skipped.
    void addAttributes(const std::vector<Ptr<Attribute>>& attributes);

private:
    std::string m_typeId;
    float m_confidence = 1.0F;
    std::string m_caption;
    std::string m_description;
    bool m_isActive = false;
    std::vector<Ptr<Attribute>> m_attributes; //< One reference each.
    Uuid m_trackId;
    std::string m_key;
    Rect m_boundingBox{-1.0F, -1.0F, -1.0F, -1.0F};
};

} // namespace lumo::sdk::analytics
