#pragma once

#include <string>
#include <vector>

#include <host/ref_countable_object.h>
#include <sdk/i_string_list.h>

namespace lumo::host {

/**
 * The server's list of texts (here: the event or object type ids of a needed-types set).
 *
 * @par Thread Safety
 * Immutable after construction: safe to read from any thread.
 */
class StringList final: public RefCountableObject<lumo::sdk::IStringList>
{
public:
    explicit StringList(std::vector<std::string> items);

    int count() const override;

    /// Null outside 0..count()-1.
    const char* at(int i) const override;

private:
    ~StringList() override;

private:
    const std::vector<std::string> m_items;
};

} // namespace lumo::host
