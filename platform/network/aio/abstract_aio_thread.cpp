/*
 * Tracks the current aio thread for each OS thread in a thread_local pointer, which stays null
 * until an implementation sets it.
 */
#include "abstract_aio_thread.h"

namespace lumo::network::aio {

namespace {

thread_local AbstractAioThread* t_current = nullptr;

} // namespace

AbstractAioThread* AbstractAioThread::current()
{
    return t_current;
}

void AbstractAioThread::setCurrent(AbstractAioThread* thread)
{
    t_current = thread;
}

} // namespace lumo::network::aio
