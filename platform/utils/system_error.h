#pragma once

namespace lumo {

/**
 * The calling thread's last operating-system error code (errno on Linux).
 * Thread safety: every call works on the calling thread's own value.
 */
class SystemError
{
public:
    using ErrorCode = int;

    static ErrorCode getLastOSErrorCode();
    static void setLastErrorCode(ErrorCode errorCode);
};

} // namespace lumo
