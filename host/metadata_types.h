#pragma once

#include <string>
#include <vector>

#include <host/ref_countable_object.h>
#include <host/string_list.h>
#include <sdk/analytics/i_metadata_types.h>
#include <sdk/ptr.h>

namespace lumo::host {

/**
 * The metadata types the server needs from one device agent. An empty list is given to the plugin
 * as a null list, as the interface describes ("no event types are named").
 *
 * @par Thread Safety
 * Immutable after construction: safe to read from any thread.
 */
class MetadataTypes final: public RefCountableObject<lumo::sdk::analytics::IMetadataTypes>
{
public:
    MetadataTypes(std::vector<std::string> eventTypeIds, std::vector<std::string> objectTypeIds);

    /// With a reference for the caller; null when the list is empty.
    const lumo::sdk::IStringList* eventTypeIds() const override;

    /// With a reference for the caller; null when the list is empty.
    const lumo::sdk::IStringList* objectTypeIds() const override;

private:
    ~MetadataTypes() override;

private:
    const lumo::sdk::Ptr<StringList> m_eventTypeIds; //< Null when empty.
    const lumo::sdk::Ptr<StringList> m_objectTypeIds; //< Null when empty.
};

} // namespace lumo::host
