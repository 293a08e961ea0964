#include "uuid_helper.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace lumo::sdk {

namespace {

bool isSeparator(char c)
{
    switch (c)
    {
        case '\t': case '\n': case '\r': case ' ': case '-': case '{': case '}':
            return true;
        default:
            return false;
    }
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

UuidHelper::RandomGenerator64Bit::RandomGenerator64Bit():
    m_engine(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())
        ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this))),
    m_distribution(0, UINT64_MAX)
{
}

std::pair<uint64_t, uint64_t> UuidHelper::RandomGenerator64Bit::value128()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t a = m_distribution(m_engine);
    const uint64_t b = m_distribution(m_engine);
    return {a, b};
}

std::string UuidHelper::toStdString(const Uuid& uuid, FormatOptions options)
{
    const char* const digits = (options & uppercase) ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string result;
    result.reserve(38);
    if (options & braces)
        result += '{';
    for (size_t i = 0; i < uuid.bytes.size(); ++i)
    {
        if ((options & hyphens) && (i == 4 || i == 6 || i == 8 || i == 10))
            result += '-';
        result += digits[uuid.bytes[i] >> 4];
        result += digits[uuid.bytes[i] & 0x0F];
    }
    if (options & braces)
        result += '}';
    return result;
}

Uuid UuidHelper::fromStdString(const std::string& text)
{
    if (static_cast<int32_t>(text.size()) < 32)
        return Uuid();

    Uuid uuid;
    size_t byteCount = 0;
    char pair[3] = {};
    int pairSize = 0;
    for (const char c: text)
    {
        if (isSeparator(c))
            continue;
        if (byteCount == uuid.bytes.size())
            return Uuid();
        // strtol alone would take "+f", " f" or "-f" as a number; only digit pairs are accepted.
        if (!isHexDigit(c))
            return Uuid();
        pair[pairSize++] = c;
        if (pairSize < 2)
            continue;

        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(pair, &end, 16);
        if (end != pair + 2 || errno != 0 || value < 0 || value > 255)
            return Uuid();
        uuid.bytes[byteCount++] = static_cast<uint8_t>(value);
        pairSize = 0;
    }
    if (byteCount != uuid.bytes.size() || pairSize != 0)
        return Uuid();
    return uuid;
}

Uuid UuidHelper::randomUuid()
{
    static RandomGenerator64Bit generator;
    const auto [a, b] = generator.value128();

    Uuid uuid;
    for (int i = 0; i < 8; ++i)
    {
        uuid.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(a >> (8 * i));
        uuid.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(b >> (8 * i));
    }
    uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

} // namespace lumo::sdk
