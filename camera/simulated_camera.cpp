// The public camera object and its life (start, stop, port, refusing connections). The rest of
// the camera is split by subject; simulated_camera_impl.h lists which file holds what.
#include "simulated_camera.h"

#include <exception>

#include "simulated_camera_impl.h"

namespace lumo::camera {

// The Impl is created here and never reset, so every member can use d without a null check.
SimulatedCamera::SimulatedCamera(): d(std::make_unique<Impl>())
{
}

// Defaulted here rather than in the header so that std::unique_ptr<Impl> is destroyed where Impl
// is a complete type.
SimulatedCamera::~SimulatedCamera() = default;

void SimulatedCamera::start(std::uint16_t port)
{
    d->start(port);
}

void SimulatedCamera::stop()
{
    d->stop();
}

bool SimulatedCamera::isRunning() const
{
    std::lock_guard lock(d->mutex);
    return d->m_running;
}

std::uint16_t SimulatedCamera::port() const
{
    std::lock_guard lock(d->mutex);
    return d->m_port;
}

void SimulatedCamera::setListenAddress(std::string address)
{
    std::lock_guard lock(d->mutex);
    d->m_listenAddress = std::move(address);
}

QString SimulatedCamera::baseUrl() const
{
    std::lock_guard lock(d->mutex);
    const QString host = QString::fromStdString(d->m_listenAddress);
    return QStringLiteral("http://%1:%2")
        .arg(host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host)
        .arg(d->m_port);
}

QString SimulatedCamera::deviceServiceUrl() const
{
    return baseUrl() + QStringLiteral("/onvif/device_service");
}

QString SimulatedCamera::eventServiceUrl() const
{
    return baseUrl() + QStringLiteral("/onvif/event_service");
}

void SimulatedCamera::setRefuseConnections(bool refuse)
{
    std::exception_ptr error;
    d->runOnServingThread([this, refuse, &error]() {
        std::uint16_t port = 0;
        {
            std::lock_guard lock(d->mutex);
            // Asking for the state already in force returns early, so the acceptor is not closed
            // or reopened twice.
            if (d->m_refusing == refuse)
                return;
            d->m_refusing = refuse;
            // The port is copied under the lock so the acceptor can be reopened on it after the
            // mutex is released.
            port = d->m_port;
        }
        if (refuse)
        {
            boost::system::error_code ec;
            // The error_code overload keeps a failed close from throwing.
            d->m_acceptor->close(ec);
            return;
        }
        try
        {
            d->openAcceptor(port);
            d->accept();
        }
        catch (...)
        {
            // The failure is stored and rethrown on the calling thread once runOnServingThread
            // returns.
            error = std::current_exception();
        }
    });
    if (error)
        std::rethrow_exception(error);
}

} // namespace lumo::camera
