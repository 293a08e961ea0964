#pragma once

#include <ostream>

#include <QtCore/QByteArray>
#include <QtCore/QString>

// GoogleTest prints Qt texts as text instead of as bytes. Found by ADL, so include this header in a
// test to get readable failure messages.
QT_BEGIN_NAMESPACE

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

QT_END_NAMESPACE
