/*
 * Both calls go straight to errno, which C++ keeps per thread.
 */
#include "system_error.h"

#include <cerrno>

namespace lumo {

SystemError::ErrorCode SystemError::getLastOSErrorCode()
{
    return errno;
}

void SystemError::setLastErrorCode(ErrorCode errorCode)
{
    errno = errorCode;
}

} // namespace lumo
