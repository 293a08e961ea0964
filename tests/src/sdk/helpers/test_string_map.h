#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sdk/helpers/ref_countable.h>
#include <sdk/i_string_map.h>

namespace lumo::sdk::test {

/// A server-side string map whose items may hold null texts and whose count can be forced (a
/// negative count marks an invalid map).
class TestStringMap final: public RefCountable<IStringMap>
{
public:
    using Item = std::pair<const char*, const char*>;

    TestStringMap(std::vector<Item> items = {}, std::optional<int> forcedCount = std::nullopt):
        m_items(std::move(items)), m_forcedCount(forcedCount)
    {
    }

    int count() const override
    {
        return m_forcedCount ? *m_forcedCount : static_cast<int>(m_items.size());
    }

    const char* key(int i) const override { return m_items.at(static_cast<size_t>(i)).first; }
    const char* value(int i) const override { return m_items.at(static_cast<size_t>(i)).second; }

private:
    std::vector<Item> m_items;
    std::optional<int> m_forcedCount;
};

} // namespace lumo::sdk::test
