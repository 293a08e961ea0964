#pragma once

#include <string>

#include <QtCore/QUuid>

namespace lumo {

/**
 * A UUID (over QUuid).
 * Thread safety: a value type; createUuid() is safe from any thread.
 */
class Uuid
{
public:
    Uuid() = default;
    explicit Uuid(const QUuid& uuid): m_uuid(uuid) {}

    /** A new random (version 4) UUID. */
    static Uuid createUuid();
    /** The UUID of a text in any of QUuid's accepted forms; the null UUID when it is none. */
    static Uuid fromString(const QString& text);

    bool isNull() const { return m_uuid.isNull(); }

    /** Lower-case hex digits with hyphens, without braces: "01234567-89ab-cdef-0123-456789abcdef". */
    std::string toSimpleStdString() const;
    /** The same text as a QString. */
    QString toSimpleString() const;

    const QUuid& toQUuid() const { return m_uuid; }

    bool operator==(const Uuid& other) const = default;

private:
    QUuid m_uuid;
};

} // namespace lumo
