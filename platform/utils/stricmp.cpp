/*
 * Orders two texts as a case-insensitive byte comparison: only A-Z fold to lower case, and other
 * bytes compare by their unsigned value, so a byte 0xC3 sorts after 'z'.
 */
#include "stricmp.h"

#include <algorithm>

namespace lumo::utils {

namespace {

unsigned char foldAscii(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

int stricmp(std::string_view left, std::string_view right)
{
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i)
    {
        const unsigned char l = foldAscii(left[i]);
        const unsigned char r = foldAscii(right[i]);
        if (l != r)
            return l < r ? -1 : 1;
    }
    // When the common part is equal, the shorter text sorts first: "ab" before "abc".
    if (left.size() == right.size())
        return 0;
    return left.size() < right.size() ? -1 : 1;
}

} // namespace lumo::utils
