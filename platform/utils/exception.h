#pragma once

#include <exception>
#include <string>

#include <QtCore/QString>

namespace lumo::utils {

/**
 * Base of the libraries' exceptions: a message text, also given by what() as UTF-8.
 */
class Exception: public std::exception
{
public:
    ~Exception() override;

    /** The message as UTF-8. */
    const char* what() const noexcept override;

    /** The message. */
    virtual QString message() const;

protected:
    explicit Exception(QString message);

private:
    QString m_message;
    std::string m_what;
};

} // namespace lumo::utils
