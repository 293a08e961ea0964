#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sdk/helpers/uuid_helper.h>

namespace lumo::sdk {
namespace {

Uuid sample()
{
    Uuid uuid;
    const uint8_t bytes[16] = {
        0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::copy(std::begin(bytes), std::end(bytes), uuid.bytes.begin());
    return uuid;
}

TEST(UuidHelper, TextForms)
{
    using O = UuidHelper::FormatOptions;
    const struct { O options; const char* text; } cases[] = {
        {O::all, "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
        {O::none, "0123456789abcdef0123456789abcdef"},
        {O::uppercase, "0123456789ABCDEF0123456789ABCDEF"},
        {O::hyphens, "01234567-89ab-cdef-0123-456789abcdef"},
        {O::braces, "{0123456789abcdef0123456789abcdef}"},
        {O::hyphens | O::braces, "{01234567-89ab-cdef-0123-456789abcdef}"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(UuidHelper::toStdString(sample(), c.options), c.text) << c.options;
    EXPECT_EQ(UuidHelper::toStdString(Uuid(), O::all), "{00000000-0000-0000-0000-000000000000}");
}

TEST(UuidHelper, ReadsHexadecimalPairsWithSeparatorsAnywhere)
{
    const char* const accepted[] = {
        "{01234567-89ab-cdef-0123-456789abcdef}",
        "0123456789ABCDEF0123456789abcdef",
        "01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef",
        "0123456789abcdef\n0123456789abcdef\r\n",
        "0-1-2-3-4-5-6-7-8-9-a-b-c-d-e-f-0123456789abcdef", //< Separators inside pairs.
        "\t{0123456789abcdef}{0123456789abcdef}",
    };
    for (const char* text: accepted)
        EXPECT_EQ(UuidHelper::fromStdString(text), sample()) << text;
}

TEST(UuidHelper, AnythingElseIsTheNullUuid)
{
    const std::string digits = "0123456789abcdef0123456789abcdef";
    const std::string refused[] = {
        digits.substr(0, 31), //< Too short, even though all digits.
        digits + "0", //< 33 digits.
        digits + "01", //< 17 bytes.
        "0123456789abcdef0123456789abcdeg",
        "0123456789abcdef0123456789abcdex",
        "+f23456789abcdef0123456789abcdef01", //< A sign that strtol would accept.
        "-f23456789abcdef0123456789abcdef01",
        "\vf23456789abcdef0123456789abcdef01", //< Blanks that strtol would skip.
        "\ff23456789abcdef0123456789abcdef01",
        "0x23456789abcdef0123456789abcdef01",
        "0123456789abcdef0123456789abcde\xc3\xa9",
        std::string(40, '-'),
        "",
    };
    for (const std::string& text: refused)
        EXPECT_TRUE(UuidHelper::fromStdString(text).isNull()) << "\"" << text << "\"";
}

TEST(UuidHelper, RandomUuidsAreVersion4AndReadBack)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
    {
        const Uuid uuid = UuidHelper::randomUuid();
        const std::string text = UuidHelper::toStdString(uuid, UuidHelper::all);
        ASSERT_EQ(text.size(), 38u);
        EXPECT_EQ(text[15], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos) << text;
        EXPECT_EQ(UuidHelper::fromStdString(text), uuid) << text;
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

TEST(UuidHelper, RandomUuidsFromSeveralThreadsAreDistinct)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<Uuid>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&results, t]
            {
                for (int i = 0; i < kPerThread; ++i)
                    results[static_cast<size_t>(t)].push_back(UuidHelper::randomUuid());
            });
    }
    for (auto& thread: threads)
        thread.join();
    std::set<std::string> all;
    for (const auto& list: results)
    {
        for (const Uuid& uuid: list)
            all.insert(UuidHelper::toStdString(uuid, UuidHelper::none));
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(UuidHelper, GeneratorDrawsPairs)
{
    UuidHelper::RandomGenerator64Bit generator;
    const auto [a, b] = generator.value128();
    const auto [c, d] = generator.value128();
    EXPECT_FALSE(a == c && b == d);
}

} // namespace
} // namespace lumo::sdk
