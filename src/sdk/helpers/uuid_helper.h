#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include <sdk/uuid.h>

namespace lumo::sdk {

/// Text forms and random version-4 values of lumo::sdk::Uuid.
class UuidHelper
{
public:
    /// Bit set of the text form.
    enum FormatOptions: int
    {
        none = 0,
        uppercase = 1, //< Hexadecimal digits in upper case.
        hyphens = 2, //< A hyphen between the 4-2-2-2-6 byte groups.
        braces = 4, //< The text inside "{" and "}".
        all = 0xFF,
    };

    /// Per-process random source of randomUuid().
    class RandomGenerator64Bit
    {
    public:
        /// Seeded with the system clock's count XOR the generator's own address.
        RandomGenerator64Bit();

        /// Two numbers drawn under the mutex, the first one first.
        std::pair<uint64_t, uint64_t> value128();

    private:
        std::mt19937_64 m_engine;
        std::uniform_int_distribution<uint64_t> m_distribution;
        std::mutex m_mutex; //< Guards m_engine and m_distribution.
    };

    /// Two hexadecimal digits per byte, byte 0 first, in groups of 4, 2, 2, 2 and 6 bytes.
    static std::string toStdString(const Uuid& uuid, FormatOptions options = all);

    /// Reads 16 hexadecimal digit pairs, skipping tab, newline, carriage return, blank, "-", "{"
    /// and "}" anywhere. Anything else (a text shorter than 32 characters, another character, a
    /// pair that is not two hexadecimal digits, fewer or more than 16 bytes) gives the null UUID.
    static Uuid fromStdString(const std::string& text);

    /// A random version-4 UUID (RFC 4122 variant). Any thread.
    static Uuid randomUuid();
};

inline UuidHelper::FormatOptions operator|(UuidHelper::FormatOptions a, UuidHelper::FormatOptions b)
{
    return static_cast<UuidHelper::FormatOptions>(static_cast<int>(a) | static_cast<int>(b));
}

} // namespace lumo::sdk
