/*
 * Keeps a fixed vector of strings and hands out each one's C text by index, with null for any
 * index outside the list.
 */
#include <host/string_list.h>

#include <utility>

namespace lumo::host {

StringList::StringList(std::vector<std::string> items): m_items(std::move(items))
{
}

StringList::~StringList() = default;

int StringList::count() const
{
    return static_cast<int>(m_items.size());
}

const char* StringList::at(int i) const
{
    if (i < 0 || i >= count())
        return nullptr;
    return m_items[static_cast<std::size_t>(i)].c_str();
}

} // namespace lumo::host
