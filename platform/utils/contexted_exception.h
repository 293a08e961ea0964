#pragma once

#include <type_traits>

#include <QtCore/QString>

#include <platform/utils/exception.h>
#include <platform/utils/formatter.h>

namespace lumo::utils {

/**
 * An exception carrying a message, built from a QString or from a template and arguments as for
 * lumo::format ("Bad value %1", value).
 */
class ContextedException: public Exception
{
public:
    explicit ContextedException(const QString& message);

    template<typename First, typename... Args>
        requires(!std::is_base_of_v<Exception, std::remove_cvref_t<First>>
            && !std::is_same_v<std::remove_cvref_t<First>, QString>)
    explicit ContextedException(const First& first, const Args&... args):
        ContextedException(::lumo::format(first, args...).toQString())
    {
    }

    ~ContextedException() override;
};

} // namespace lumo::utils
