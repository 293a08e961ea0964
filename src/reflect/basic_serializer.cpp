#include "basic_serializer.h"

namespace lumo::reflect::serializer_detail {

void writeString(json::detail::SerializationContext* context, const QString& text)
{
    // Ids and names are mostly ASCII: narrow them into the reused buffer instead of allocating.
    const qsizetype size = text.size();
    const char16_t* utf16 = reinterpret_cast<const char16_t*>(text.constData());
    std::string& buffer = context->scratch;
    buffer.resize(static_cast<size_t>(size));
    char16_t ored = 0;
    for (qsizetype i = 0; i < size; ++i)
    {
        ored |= utf16[i];
        buffer[static_cast<size_t>(i)] = static_cast<char>(utf16[i]);
    }
    if (ored < 0x80)
    {
        context->composer.writeString(buffer);
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    context->composer.writeString(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

} // namespace lumo::reflect::serializer_detail
