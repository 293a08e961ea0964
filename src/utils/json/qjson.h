#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace lumo::reflect::json::detail { struct SerializationContext; }

namespace lumo::utils::json {

/// Writes the object's members in the object's own (sorted) key order.
void serialize(reflect::json::detail::SerializationContext* context, const QJsonObject& object);

/// Writes any Qt JSON value. A number held as an integer is written exactly as that integer; an
/// Undefined value is reported as a failed assertion and written as null, so the text stays
/// well-formed.
void serialize(reflect::json::detail::SerializationContext* context, const QJsonValue& value);

} // namespace lumo::utils::json
