#include "deserializer.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <locale.h>

#include <string>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

#include <rapidjson/reader.h>

#include <utils/json/flags.h>

namespace lumo::reflect::json_detail {

namespace {

constexpr int kMaxNestingLevels = 1024;

/// Passes every event to the document and refuses to open a 1025th nested object or array, so a
/// deeply nested text fails as a parse error instead of exhausting the recursive parser's stack.
template<typename Stream>
class NestingLimitedHandler
{
public:
    NestingLimitedHandler(rapidjson::Document* document, const Stream* stream):
        m_document(document), m_stream(stream)
    {
    }

    bool Null() { return m_document->Null(); }
    bool Bool(bool b) { return m_document->Bool(b); }
    bool Int(int i) { return m_document->Int(i); }
    bool Uint(unsigned u) { return m_document->Uint(u); }
    bool Int64(int64_t i) { return m_document->Int64(i); }
    bool Uint64(uint64_t u) { return m_document->Uint64(u); }
    bool Double(double d) { return m_document->Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return m_document->RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return m_document->String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return m_document->Key(s, n, copy); }

    bool StartObject() { return enter() && m_document->StartObject(); }
    bool EndObject(rapidjson::SizeType n) { ++m_budget; return m_document->EndObject(n); }
    bool StartArray() { return enter() && m_document->StartArray(); }
    bool EndArray(rapidjson::SizeType n) { ++m_budget; return m_document->EndArray(n); }

    /// Offset of the bracket that exceeded the limit, if one did.
    std::optional<size_t> limitOffset() const { return m_limitOffset; }

private:
    bool enter()
    {
        if (m_budget == 0)
        {
            // The parser has already taken the bracket.
            m_limitOffset = m_stream->Tell() - 1;
            return false;
        }
        --m_budget;
        return true;
    }

private:
    rapidjson::Document* m_document;
    const Stream* m_stream;
    int m_budget = kMaxNestingLevels;
    std::optional<size_t> m_limitOffset;
};

locale_t cLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

/// std::stod, with its exceptions and their "stod" text, but independent of the process locale.
double stringToDouble(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(text, &end, cLocale());
    if (end == text)
        throw std::invalid_argument("stod");
    if (errno == ERANGE)
        throw std::out_of_range("stod");
    return value;
}

std::string_view untilNul(const rapidjson::Value& value)
{
    const char* text = value.GetString();
    return std::string_view(text, strnlen(text, value.GetStringLength()));
}

/// UTF-8 to QString; ASCII, the common case for ids and names, is widened directly.
QString toQString(std::string_view text)
{
    if (text.empty())
        return QString();
    unsigned char ored = 0;
    for (const char c: text)
        ored |= static_cast<unsigned char>(c);
    if (ored >= 0x80)
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QString result(static_cast<qsizetype>(text.size()), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(result.data());
    for (const char c: text)
        *out++ = static_cast<char16_t>(c);
    return result;
}

/// A number that is exactly a 32-bit integer.
bool toInt32(const rapidjson::Value& value, int32_t* result)
{
    if (value.IsInt())
    {
        *result = value.GetInt();
        return true;
    }
    if (value.IsDouble())
    {
        const double number = value.GetDouble();
        if (number >= -2147483648.0 && number <= 2147483647.0 && std::trunc(number) == number)
        {
            *result = static_cast<int32_t>(number);
            return true;
        }
    }
    return false;
}

} // namespace

rapidjson::ParseResult parseDocument(std::string_view text, rapidjson::Document* document)
{
    // A NUL-terminated copy lets the parser run on a plain pointer stream, much faster than a
    // bounds-checked memory stream; a NUL byte ends the text either way.
    const std::string terminated(text);
    rapidjson::StringStream stream(terminated.c_str());
    // Each byte of a UTF-8 byte-order mark is skipped on its own, as rapidjson's UTF-8 input
    // streams do; Tell() still counts from the first byte.
    for (const unsigned char markByte: {0xEFu, 0xBBu, 0xBFu})
    {
        if (static_cast<unsigned char>(stream.Peek()) == markByte)
            stream.Take();
    }

    rapidjson::ParseResult parseResult;
    std::optional<size_t> limitOffset;
    const auto generator =
        [&](rapidjson::Document& handler)
        {
            NestingLimitedHandler<rapidjson::StringStream> limited(&handler, &stream);
            rapidjson::Reader reader;
            parseResult = reader.Parse<rapidjson::kParseDefaultFlags>(stream, limited);
            limitOffset = limited.limitOffset();
            return !parseResult.IsError();
        };
    document->Populate(generator);
    if (limitOffset)
        parseResult.Set(rapidjson::kParseErrorTermination, *limitOffset);
    return parseResult;
}

const rapidjson::Value* findMember(const rapidjson::Value& object, std::string_view key, size_t* firstCandidate)
{
    const auto begin = object.MemberBegin();
    const size_t count = object.MemberCount();
    for (size_t i = *firstCandidate; i < count; ++i)
    {
        const auto& name = begin[static_cast<rapidjson::SizeType>(i)].name;
        // Keys of one record mostly differ in their first byte: test it before the call.
        const char* text = name.GetString();
        if (name.GetStringLength() == key.size()
            && (key.empty() || (text[0] == key[0] && std::memcmp(text, key.data(), key.size()) == 0)))
        {
            if (i == *firstCandidate)
                ++*firstCandidate;
            return &begin[static_cast<rapidjson::SizeType>(i)].value;
        }
    }
    return nullptr;
}

bool fail(DeserializationResult* result, const char* errorText, const rapidjson::Value& value)
{
    result->succeeded = false;
    result->errorText = errorText;
    result->badFragment = json::getStringRepresentation(value);
    return false;
}

bool deserializeValue(const DeserializationContext& context, QString* target, DeserializationResult* result)
{
    if (!context.value.IsString())
    {
        target->clear();
        return fail(result, "String value is expected", context.value);
    }
    const std::string_view text = untilNul(context.value);
    *target = toQString(text);
    return true;
}

bool deserializeValue(const DeserializationContext& context, double* target, DeserializationResult* result)
{
    const rapidjson::Value& value = context.value;
    if (value.IsDouble())
    {
        *target = value.GetDouble();
        return true;
    }
    if (value.IsInt64())
    {
        const int64_t integer = value.GetInt64();
        const double number = static_cast<double>(integer);
        // 2^63 itself is out of the int64 range: the cast back would be undefined.
        constexpr double kTwoToThe63 = 9223372036854775808.0;
        if (number >= kTwoToThe63 || static_cast<int64_t>(number) != integer)
            return fail(result, "Too big integer", value);
        *target = number;
        return true;
    }
    if (value.IsString())
    {
        // Throws on purpose: a number text that does not convert ends the whole read.
        *target = stringToDouble(value.GetString());
        return true;
    }
    result->succeeded = false;
    return false;
}

bool deserializeValue(const DeserializationContext& context, QJsonObject* target, DeserializationResult* result)
{
    *target = QJsonObject();
    if (!context.value.IsObject())
        return fail(result, "Can't parse a QJson object", context.value);

    std::string text = json::getStringRepresentation(context.value);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())), &error);
    if (document.isNull())
    {
        result->succeeded = false;
        result->errorText = error.errorString().toStdString();
        result->badFragment = std::move(text);
        return false;
    }
    *target = document.object();
    return true;
}

bool deserializeEnumValue(
    const DeserializationContext& context, EnumItemTableView table, int32_t* target, DeserializationResult* result)
{
    *target = 0;
    const rapidjson::Value& value = context.value;
    if (value.IsString())
    {
        // All bytes, an escaped NUL included: such a text names no item and is no number.
        const std::string_view text(value.GetString(), value.GetStringLength());
        if (enumeration_detail::fromString(table, text, target))
            return true;
        result->succeeded = false;
        return false;
    }
    if (value.IsNumber())
    {
        int32_t number = 0;
        if (toInt32(value, &number) && enumeration_detail::isItemValue(table, number))
        {
            *target = number;
            return true;
        }
        result->succeeded = false;
        return false;
    }
    return fail(result, "Either a number or a string is expected for an enum value", value);
}

bool deserializeFlagsValue(
    const DeserializationContext& context,
    EnumItemTableView table,
    const std::type_info& enumType,
    int32_t* target,
    DeserializationResult* result)
{
    *target = 0;
    if (!context.value.IsString())
        return fail(result, "String value is expected", context.value);
    if (!utils::json::detail::flagsFromString(table, enumType, untilNul(context.value), target))
    {
        *target = 0;
        return fail(result, "Can't parse the string (custom parser failed)", context.value);
    }
    return true;
}

} // namespace lumo::reflect::json_detail

namespace lumo::reflect::json::detail {

DeserializationResult exceptionResult(const json_detail::DeserializationContext& context, const char* what)
{
    return DeserializationResult(
        false,
        std::string("Exception during json deserialization: ") + what,
        getStringRepresentation(context.value));
}

} // namespace lumo::reflect::json::detail
