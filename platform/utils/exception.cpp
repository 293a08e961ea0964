/*
 * Stores the message plus a UTF-8 copy made at construction, so what() needs no allocation.
 */
#include "exception.h"

#include <utility>

namespace lumo::utils {

Exception::Exception(QString message):
    m_message(std::move(message)),
    m_what(m_message.toStdString())
{
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    return m_what.c_str();
}

QString Exception::message() const
{
    return m_message;
}

} // namespace lumo::utils
