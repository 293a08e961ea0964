#pragma once

// Checks over the mirror declarations, shared by the loader test and the SDK's binary-interface
// unit test.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirror.h"

namespace mirror {

/// Views an object of the library as a mirror type. The empty asm hides where the pointer came
/// from, so the compiler cannot reason about the object's type across the pun (it would otherwise
/// find no implementation of the mirror's pure virtual functions and drop the call).
template<class MirrorType, class T>
MirrorType* opaqueCast(T* object)
{
    void* pointer = const_cast<void*>(static_cast<const void*>(object));
    asm volatile("" : "+r"(pointer));
    return static_cast<MirrorType*>(pointer);
}

/// The current count, by adding and dropping a reference.
inline int refCount(const IRefCountable* object)
{
    object->addRef();
    return object->releaseRef();
}

/// A copy in a buffer of its own, so only a comparison of the texts can match it.
inline std::unique_ptr<char[]> separateCopy(const std::string& text)
{
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

/// The newest id with its version number raised by one ("...IEngine1" -> "...IEngine2"; an id
/// without a number gets 1).
inline std::string higherVersion(const std::string& id)
{
    size_t digits = id.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(id[digits - 1])))
        --digits;
    const int version = digits == id.size() ? 0 : std::stoi(id.substr(digits));
    return id.substr(0, digits) + std::to_string(version + 1);
}

/// Every id of `answered` gives the object itself with one reference added; every id derived from
/// them that is not itself answered (a higher version, a prefix, a trailing or leading blank), and
/// each of `otherFamilies`, gives null and leaves the count alone.
inline void expectIdTable(
    IRefCountable* object,
    const std::vector<std::string>& answered,
    std::initializer_list<const char*> otherFamilies)
{
    ASSERT_NE(object, nullptr);
    const int count = refCount(object);

    for (const std::string& id: answered)
    {
        const auto copy = separateCopy(id);
        IRefCountable* const result = object->queryInterface(copy.get());
        EXPECT_EQ(result, object) << "id: " << id;
        if (!result)
            continue;
        EXPECT_EQ(refCount(object), count + 1) << "id: " << id;
        result->releaseRef();
    }

    std::vector<std::string> refused(otherFamilies.begin(), otherFamilies.end());
    refused.push_back(higherVersion(answered.front()));
    for (const std::string& id: answered)
    {
        refused.push_back(id + " ");
        refused.push_back(" " + id);
        refused.push_back(id.substr(0, id.size() - 1));
    }
    refused.push_back("");
    refused.push_back("lumo::sdk::irefcountable");
    for (const std::string& id: refused)
    {
        if (std::find(answered.begin(), answered.end(), id) != answered.end())
            continue;
        const auto copy = separateCopy(id);
        EXPECT_EQ(object->queryInterface(copy.get()), nullptr) << "id: \"" << id << "\"";
        EXPECT_EQ(refCount(object), count) << "id: \"" << id << "\"";
    }
}

template<size_t N>
std::vector<std::string> idList(const char* const (&ids)[N])
{
    return std::vector<std::string>(ids, ids + N);
}

} // namespace mirror
