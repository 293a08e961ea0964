/*
 * Fills a buffer from the kernel with getrandom(2), calling it until every byte is written.
 */
#include "secure_random.h"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

namespace lumo::onvif {

void secureRandomBytes(void* buffer, std::size_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0)
    {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0)
        {
            // A signal interrupted the call before any bytes came, so the same request is simply
            // repeated.
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

} // namespace lumo::onvif
