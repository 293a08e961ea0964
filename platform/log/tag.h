#pragma once

#include <string>

#include <QtCore/QString>

namespace lumo::log {

/**
 * The name under which an object or a function logs, for example a device agent's
 * "onvif_analytics_plugin[10.0.0.5:80 channel 0]". A value type.
 */
class Tag
{
public:
    Tag() = default;
    Tag(const QString& text): m_text(text) {}
    Tag(const std::string& text): m_text(QString::fromStdString(text)) {}
    Tag(const char* text): m_text(QString::fromUtf8(text)) {}

    const QString& toString() const { return m_text; }

    bool operator==(const Tag& other) const = default;

private:
    QString m_text;
};

} // namespace lumo::log
