#pragma once

#include <cstddef>
#include <mutex>

#include <boost/context/fiber.hpp>

namespace lumo::onvif {

class Session;

namespace session_detail {

/// Thrown at a suspension point of an abandoned fiber, so that its frames unwind.
struct FiberUnwind
{
};

/**
 * The request fiber of a session, shared with the completion handlers of its socket operations
 * (which may still be queued on the aio thread after the session is gone: they find `session`
 * null then).
 */
struct FiberState
{
    /// Held by the thread that runs the fiber, from resumption until the fiber suspends or ends,
    /// so that a completion on the aio thread cannot resume a fiber that has not yet suspended.
    std::mutex mutex;
    Session* session = nullptr; //< Null once the session is destroyed.
    boost::context::fiber fiber; //< The suspended fiber; empty while it runs or when none.
    boost::context::fiber caller; //< Inside the fiber: the context to switch back to.
    bool unwindRequested = false;

    // Stack bounds for the sanitizer's fiber-switch annotations.
    const void* stackBottom = nullptr;
    std::size_t stackSize = 0;
    const void* callerBottom = nullptr;
    std::size_t callerSize = 0;
    void* callerFakeStack = nullptr;
    void* fiberFakeStack = nullptr;
    // ThreadSanitizer's contexts of the fiber and of the side that last resumed it.
    void* tsanFiber = nullptr;
    void* callerTsanFiber = nullptr;
};

} // namespace session_detail
} // namespace lumo::onvif
