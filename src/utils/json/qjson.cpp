/*
 * Writes Qt JSON values into the reflection layer's JSON composer by walking them recursively.
 * Objects and arrays are opened, each member or element is written by a recursive call, and then
 * they are closed with their element count. Keys and strings go through a UTF-8 copy, and numbers
 * keep their integer form when Qt holds them as integers.
 */
#include "qjson.h"

#include <QtCore/QJsonArray>
#include <QtCore/QMetaType>
#include <QtCore/QVariant>

#include <platform/utils/assert.h>
#include <reflect/json/serialization_context.h>

namespace lumo::utils::json {

namespace {

void writeUtf8(reflect::json::detail::JsonComposer& composer, const QString& text, bool isKey)
{
    const QByteArray utf8 = text.toUtf8();
    // utf8 must outlive the view, which only points into its buffer.
    const std::string_view view(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    if (isKey)
        composer.writeAttributeName(view);
    else
        composer.writeString(view);
}

void writeNumber(reflect::json::detail::JsonComposer& composer, const QJsonValue& value)
{
    // Qt keeps integers of the int64 range as integers; taking them through a double would lose
    // digits above 2^53.
    const int typeId = value.toVariant().metaType().id();
    // Only the Int and LongLong type ids take the integer path; every other number is written
    // through writeFloat.
    if (typeId == QMetaType::LongLong || typeId == QMetaType::Int)
    {
        const int64_t integer = value.toInteger();
        composer.writeInt(integer);
        return;
    }
    const double number = value.toDouble();
    composer.writeFloat(number);
}

} // namespace

void serialize(reflect::json::detail::SerializationContext* context, const QJsonObject& object)
{
    auto& composer = context->composer;
    composer.startObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
    {
        // The key is written as an attribute name before its value, whose own type decides how the
        // value is written.
        writeUtf8(composer, it.key(), /*isKey*/ true);
        serialize(context, it.value());
    }
    // The composer is given the number of members written, which equals object.size() because
    // every member is written.
    composer.endObject(static_cast<int32_t>(object.size()));
}

void serialize(reflect::json::detail::SerializationContext* context, const QJsonValue& value)
{
    auto& composer = context->composer;
    switch (value.type())
    {
        case QJsonValue::Array:
        {
            const QJsonArray array = value.toArray();
            composer.startArray();
            for (const QJsonValue& element: array)
                serialize(context, element);
            composer.endArray(static_cast<int32_t>(array.size()));
            return;
        }
        case QJsonValue::Object:
            serialize(context, value.toObject());
            return;
        case QJsonValue::String:
            writeUtf8(composer, value.toString(), /*isKey*/ false);
            return;
        case QJsonValue::Bool:
            composer.writeBool(value.toBool());
            return;
        case QJsonValue::Double:
            writeNumber(composer, value);
            return;
        case QJsonValue::Null:
            composer.writeNull();
            return;
        // Undefined falls out of the switch to the assertion below instead of returning.
        case QJsonValue::Undefined:
            break;
    }
    LUMO_ASSERT(false, "Undefined QJsonValue");
    // A key or an array slot without a value would make the whole text invalid.
    composer.writeNull();
}

} // namespace lumo::utils::json
