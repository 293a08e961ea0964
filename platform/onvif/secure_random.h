#pragma once

#include <cstddef>

namespace lumo::onvif {

/// Fills `buffer` with `size` bytes from the kernel's random source (getrandom(2)); throws
/// std::system_error when there are none.
///
/// Nonces are made on the shared aio threads, where OpenSSL would create per-thread state (its
/// random generators, its error queue) that nobody frees when such a thread ends.
void secureRandomBytes(void* buffer, std::size_t size);

} // namespace lumo::onvif
