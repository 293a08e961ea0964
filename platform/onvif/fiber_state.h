#pragma once

#include <cstddef>
#include <mutex>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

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

    /// The stack of the last fiber that ended, kept for the next request of the session (mapping
    /// and unmapping a fresh stack per request costs more than the request itself). Guarded by
    /// `mutex`; unmapped by the session's destructor, or by this object's when it goes last.
    boost::context::stack_context spareStack;
    std::size_t stacksMapped = 0; //< Stacks mapped for this session's fibers so far.

    FiberState() = default;
    FiberState(const FiberState&) = delete;
    FiberState& operator=(const FiberState&) = delete;
    ~FiberState();

    /// Unmaps the spare stack, if any.
    void releaseSpareStack() noexcept;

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
