// The serving thread: the listener (127.0.0.1 unless told otherwise), the accept loop, and the stop that closes every
// connection and joins the thread.
#include "simulated_camera_impl.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "simulated_camera_connection.h"

namespace lumo::camera {

// A second start while running throws logic_error. The io_context gets a concurrency hint of 1,
// and the work guard keeps run() from returning while nothing is pending. If listening fails,
// everything built so far is torn down and the error is rethrown, so a later start can try again.
void SimulatedCamera::Impl::start(std::uint16_t port)
{
    {
        std::lock_guard lock(mutex);
        if (m_running)
            throw std::logic_error("the simulated camera is already running");
    }
    m_io = std::make_unique<asio::io_context>(1);
    m_work.emplace(m_io->get_executor());
    m_stopping = false;
    try
    {
        openAcceptor(port);
    }
    catch (...)
    {
        m_work.reset();
        m_acceptor.reset();
        m_io.reset();
        throw;
    }
    {
        std::lock_guard lock(mutex);
        // The port is read back from the bound socket, so a request for port 0 reports the port
        // that was actually assigned.
        m_port = m_acceptor->local_endpoint().port();
        m_running = true;
        // Per-run state is reset so a restarted camera numbers requests and subscriptions from the
        // beginning and holds no pulls from the last run.
        m_refusing = false;
        m_nextIndex = 0;
        m_records.clear();
        m_messageIds.clear();
        m_messageIdOrder.clear();
        m_subscriptions.clear();
        m_subscriptionCounter = 0;
        m_held.clear();
    }
    // The first accept is queued before the thread calls run(), so connections are taken from the
    // moment the thread starts.
    accept();
    m_thread = std::thread([io = m_io.get()]() { io->run(); });
}

// Each step runs only if the previous one succeeded, and the first error is thrown with the
// address and port in its text. m_acceptor is set only on success, so a failed start leaves it
// empty.
void SimulatedCamera::Impl::openAcceptor(std::uint16_t port)
{
    auto acceptor = std::make_unique<tcp::acceptor>(*m_io);
    std::string address;
    {
        std::lock_guard lock(mutex);
        address = m_listenAddress;
    }
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(address, ec), port);
    if (!ec)
        acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        throw std::system_error(ec.value(), std::system_category(),
            "simulated camera cannot listen on " + address + ":" + std::to_string(port));
    }
    m_acceptor = std::move(acceptor);
}

// Each completion queues the next accept, except when the operation was aborted because the
// acceptor was closed. Other errors still re-arm. A completion that arrives after stop began, or
// that belongs to an acceptor since replaced, is ignored.
void SimulatedCamera::Impl::accept()
{
    if (!m_acceptor)
        return;
    m_acceptor->async_accept([this, acceptor = m_acceptor.get()](
                                 boost::system::error_code ec, tcp::socket socket) {
        if (m_stopping || acceptor != m_acceptor.get())
            return;
        if (!ec)
        {
            boost::system::error_code ignored;
            // Disables Nagle batching so small SOAP writes go out at once; a failure to set it is
            // ignored.
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            // The set keeps the connection alive while it is open; connectionClosed removes it.
            m_connections.insert(connection);
            connection->start();
        }
        if (ec != asio::error::operation_aborted)
            accept();
    });
}

// m_running is cleared under the lock so a second stop returns early. The acceptor and connections
// are closed by a handler posted to the serving thread, where they are otherwise used, and
// dropping the work guard lets run() return once that handler finishes, so the join below ends.
void SimulatedCamera::Impl::stop()
{
    {
        std::lock_guard lock(mutex);
        if (!m_running)
            return;
        m_running = false;
    }
    asio::post(*m_io, [this]() {
        m_stopping = true;
        boost::system::error_code ec;
        if (m_acceptor)
            m_acceptor->close(ec);
        // Iterates over a copy so the set can change while connections close.
        const auto connections = m_connections;
        for (const auto& connection: connections)
            connection->close();
        m_connections.clear();
        m_work.reset();
    });
    if (m_thread.joinable())
        m_thread.join();
    // After the join no handler can run, so the rest is torn down on the calling thread.
    m_acceptor.reset();
    m_connections.clear();
    m_io.reset();
    std::lock_guard lock(mutex);
    m_held.clear();
    // Wakes every waiter so its predicate sees the cleared held pulls.
    changed.notify_all();
}

void SimulatedCamera::Impl::connectionClosed(const std::shared_ptr<Connection>& connection)
{
    {
        std::lock_guard lock(mutex);
        for (auto it = m_held.begin(); it != m_held.end();)
        {
            // Every held pull on this connection is dropped, so no answer is later written to it.
            if (it->connection.lock() == connection)
                it = m_held.erase(it);
            else
                ++it;
        }
    }
    // Deferred: the connection may be closing from inside one of its own handlers.
    asio::post(*m_io, [this, connection]() { m_connections.erase(connection); });
}

} // namespace lumo::camera
