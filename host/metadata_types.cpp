/*
 * Holds the needed event and object type ids as shared StringList objects and hands each to the
 * plugin with an added reference, or as null for an empty list.
 */
#include <host/metadata_types.h>

#include <utility>

namespace lumo::host {

namespace {

lumo::sdk::Ptr<StringList> makeListOrNull(std::vector<std::string> items)
{
    // An empty list becomes null, which the interface reads as no types named.
    if (items.empty())
        return nullptr;
    return lumo::sdk::makePtr<StringList>(std::move(items));
}

const lumo::sdk::IStringList* shared(const lumo::sdk::Ptr<StringList>& list)
{
    if (!list)
        return nullptr;
    // The caller gets its own reference, which it must release, while the member keeps this
    // object's reference.
    list->addRef();
    return list.get();
}

} // namespace

MetadataTypes::MetadataTypes(
    std::vector<std::string> eventTypeIds, std::vector<std::string> objectTypeIds)
    :
    m_eventTypeIds(makeListOrNull(std::move(eventTypeIds))),
    m_objectTypeIds(makeListOrNull(std::move(objectTypeIds)))
{
}

MetadataTypes::~MetadataTypes() = default;

const lumo::sdk::IStringList* MetadataTypes::eventTypeIds() const
{
    return shared(m_eventTypeIds);
}

const lumo::sdk::IStringList* MetadataTypes::objectTypeIds() const
{
    return shared(m_objectTypeIds);
}

} // namespace lumo::host
