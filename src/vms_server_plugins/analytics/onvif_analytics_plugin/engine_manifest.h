#pragma once

#include <QtCore/QList>

#include <reflect/instrument.h>
#include <vms/api/analytics/engine_manifest.h>
#include <vms/api/analytics/manifest_items.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/// The plugin's engine manifest: the API record plus the event types that no device agent
/// offers. Only `eventTypeId` of a disabled entry counts, compared exactly (case-sensitively).
struct EngineManifest: lumo::vms::api::analytics::EngineManifest
{
    QList<lumo::vms::api::analytics::TypeSupportInfo> disabledTypes;

    bool operator==(const EngineManifest&) const = default;
};

/// The base record's keys first, then "disabledTypes".
template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(EngineManifest*, Visitor&& visitor)
{
    return lumoReflectVisitAllFields(static_cast<lumo::vms::api::analytics::EngineManifest*>(nullptr),
        [&visitor](const auto&... baseFields) -> decltype(auto)
        {
            return visitor(baseFields..., LUMO_REFLECT_FIELD(EngineManifest, disabledTypes));
        });
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
