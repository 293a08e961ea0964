#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <camera/simulated_camera.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test {

/// The n-th of a series of line crossings, each at its own time, so that each makes a packet.
inline lumo::camera::SimulatedCamera::Notification lineCrossing(int objectId)
{
    using lumo::camera::SimulatedCamera;
    SimulatedCamera::Notification notification;
    notification.topic = "tnsvendor:Analytics/LineCrossing";
    notification.utcTime = SimulatedCamera::Notification::utcTimeText(
        QDateTime::fromString("2024-05-01T10:00:00Z", Qt::ISODate).addSecs(objectId));
    notification.data = {{"ObjectId", QString::number(objectId)}};
    return notification;
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test
