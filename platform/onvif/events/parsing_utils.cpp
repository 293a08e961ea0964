/*
 * Helpers for walking gSOAP DOM trees of ONVIF event messages: trimming, topic paths, UTF-8
 * checking, namespace-prefix removal and child lookup. Topic paths take a QString route
 * (parseEventTopic with removePrefixNamespace) or, for ASCII input, a byte-wise route in
 * parseEventTopicUtf8 that repeats the same steps, so both give the same path. Name matching looks
 * only at the local name after the last colon.
 */
#include "parsing_utils.h"

#include <cstdint>
#include <cstring>

#include <QtCore/QStringList>

namespace lumo::onvif::events {

namespace {

// Precondition: name is not null; findElement checks child->name before calling.
std::string_view localName(const char* name)
{
    const std::string_view text(name);
    const auto colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

bool isAscii(std::string_view text)
{
    for (const char c: text)
    {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

std::string_view trimmedAscii(std::string_view text)
{
    // The ASCII characters QString::trimmed() removes.
    const auto isAsciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return;
    // an all-blank text leaves an empty view.
    while (!text.empty() && isAsciiSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

QString parseEventTopic(const char* topicExpression)
{
    if (!topicExpression)
        return {};
    QStringList levels;
    const QString expression = QString::fromUtf8(topicExpression).trimmed();
    // SkipEmptyParts drops the empty levels of "//" or of a leading or trailing slash; a level of
    // blanks only is dropped after trimming.
    for (const QString& level: expression.split(QLatin1Char('/'), Qt::SkipEmptyParts))
    {
        const QString name = removePrefixNamespace(level.trimmed());
        if (!name.isEmpty())
            levels.append(name);
    }
    return levels.join(QLatin1Char('/'));
}

std::string parseEventTopicUtf8(const char* topicExpression)
{
    if (!topicExpression)
        return {};
    const std::string_view expression(topicExpression);
    if (!isAscii(expression))
        return parseEventTopic(topicExpression).toUtf8().toStdString();

    // The same steps as parseEventTopic(): each level trimmed, then its prefix removed; empty
    // levels dropped.
    std::string path;
    std::size_t start = 0;
    // The inclusive bound lets the last level, after the final slash or with no slash at all, be
    // read; start then passes the size and ends the loop. Example: " tns1:A / /b:C" gives the
    // levels "A", "" and "C", hence "A/C".
    while (start <= expression.size())
    {
        std::size_t end = expression.find('/', start);
        if (end == std::string_view::npos)
            end = expression.size();
        std::string_view level = trimmedAscii(expression.substr(start, end - start));
        if (const auto colon = level.rfind(':'); colon != std::string_view::npos)
            level.remove_prefix(colon + 1);
        if (!level.empty())
        {
            if (!path.empty())
                path += '/';
            path += level;
        }
        start = end + 1;
    }
    return path;
}

bool isValidUtf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p != end)
    {
        // ASCII runs, eight bytes at a time where the text is long enough.
        while (end - p >= 8)
        {
            // memcpy reads the eight bytes without an aligned load; a set top bit in any byte
            // stops the fast path, and the byte loop below resumes from the first byte of that
            // word.
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (word & 0x8080808080808080u)
                break;
            p += 8;
        }
        if (p == end)
            break;
        const unsigned char lead = *p;
        if (lead < 0x80)
        {
            ++p;
            continue;
        }
        // The second byte's range rules out overlong forms (E0, F0), surrogates (ED) and code
        // points above U+10FFFF (F4).
        std::ptrdiff_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        else
        {
            // Continuation bytes 80 to BF used as leads, the overlong leads C0 and C1, and F5 and
            // above end here.
            return false;
        }
        // Example: "caf\xE9" ends in lead E9, which needs three bytes where one is left, so it is
        // invalid; ED A0 80 fails because ED caps its second byte at 9F.
        if (end - p < length || p[1] < low || p[1] > high)
            return false;
        for (std::ptrdiff_t i = 2; i < length; ++i)
        {
            if (p[i] < 0x80 || p[i] > 0xBF)
                return false;
        }
        p += length;
    }
    return true;
}

QString removePrefixNamespace(const QString& name)
{
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? name : name.mid(colon + 1);
}

const soap_dom_element* findElement(
    const soap_dom_element& element, std::string_view name, std::string_view namespacePattern)
{
    const bool anyNamespace = namespacePattern == "*";
    for (const soap_dom_element* child = element.elts; child; child = child->next)
    {
        if (!child->name || localName(child->name) != name)
            continue;
        // An empty pattern matches only children with no namespace string; any other pattern must
        // equal the namespace exactly.
        if (anyNamespace || (child->nstr ? namespacePattern == child->nstr : namespacePattern.empty()))
            return child;
    }
    return nullptr;
}

} // namespace lumo::onvif::events
