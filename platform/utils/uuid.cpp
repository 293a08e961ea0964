/*
 * Thin wrappers over QUuid; both text forms use QUuid::WithoutBraces, so they differ from QUuid's
 * default braced text.
 */
#include "uuid.h"

namespace lumo {

Uuid Uuid::createUuid()
{
    return Uuid(QUuid::createUuid());
}

Uuid Uuid::fromString(const QString& text)
{
    return Uuid(QUuid::fromString(text));
}

std::string Uuid::toSimpleStdString() const
{
    return m_uuid.toString(QUuid::WithoutBraces).toStdString();
}

QString Uuid::toSimpleString() const
{
    return m_uuid.toString(QUuid::WithoutBraces);
}

} // namespace lumo
