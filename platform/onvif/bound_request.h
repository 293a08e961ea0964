#pragma once

namespace lumo::onvif {

/// A generated request class tied to its operation tag (lumo::onvif::services), so that only a
/// request of the right class can be executed as that operation. Adds no data.
/// Create it through the session's garbage collector and initialise it with
/// `request->soap_default(session.soap())` before filling it (Session::createRequest does both).
template<typename Request, typename Operation>
class BoundRequest: public Request
{
public:
    using RequestType = Request;
    using OperationType = Operation;
};

} // namespace lumo::onvif
