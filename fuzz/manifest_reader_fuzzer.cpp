// A manifest text (the engine reads one from a file that anyone with access to the server's
// folder may write): the JSON reader into the plugin's engine manifest (what the engine reads),
// with the engine's flags and without. Whatever it reads must write back to a text that rereads
// to itself. Numbers only nearly: the reader converts them without rapidjson's full-precision
// mode, so the shortest text of a double may read back an ulp or so off. (Device agent manifests
// are only written by the plugin, never read.)

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <reflect/json/deserializer.h>
#include <reflect/json/serializer.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine_manifest.h>

#include "fuzz_support.h"

namespace json = lumo::reflect::json;

namespace {

/// Equal JSON, numbers within a few ulps (or both tiny, where the reader's inexact conversion of
/// subnormal numbers may even give zero).
bool nearlyEqual(const QJsonValue& a, const QJsonValue& b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type())
    {
        case QJsonValue::Double:
        {
            const double x = a.toDouble();
            const double y = b.toDouble();
            return x == y || std::fabs(x - y) <= 1e-14 * std::fmax(std::fabs(x), std::fabs(y))
                || (std::fabs(x) < 1e-300 && std::fabs(y) < 1e-300);
        }
        case QJsonValue::Array:
        {
            const QJsonArray x = a.toArray();
            const QJsonArray y = b.toArray();
            if (x.size() != y.size())
                return false;
            for (qsizetype i = 0; i < x.size(); ++i)
            {
                if (!nearlyEqual(x[i], y[i]))
                    return false;
            }
            return true;
        }
        case QJsonValue::Object:
        {
            const QJsonObject x = a.toObject();
            const QJsonObject y = b.toObject();
            if (x.keys() != y.keys())
                return false;
            for (auto it = x.begin(); it != x.end(); ++it)
            {
                if (!nearlyEqual(it.value(), y.value(it.key())))
                    return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

bool nearlyEqualTexts(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    const auto x = QJsonDocument::fromJson(QByteArray::fromStdString(a));
    const auto y = QJsonDocument::fromJson(QByteArray::fromStdString(b));
    return !x.isNull() && !y.isNull() && nearlyEqual(x.object(), y.object());
}

template<typename Manifest>
void readWriteReread(std::string_view text, json::DeserializationFlags flags)
{
    Manifest manifest;
    if (!json::deserialize(text, &manifest, flags).succeeded)
        return;
    const std::string written = json::serialize(manifest);

    Manifest reread;
    const auto result = json::deserialize(std::string_view(written), &reread, flags);
    if (!result.succeeded)
        std::fprintf(stderr, "Written text: %s\nReread: %s\n", written.c_str(), result.toString().c_str());
    FuzzEnvironment::check(result.succeeded, "a written manifest reads back");
    const std::string rewritten = json::serialize(reread);
    const bool same = nearlyEqualTexts(written, rewritten);
    if (!same)
        std::fprintf(stderr, "Written: %s\nRewritten: %s\n", written.c_str(), rewritten.c_str());
    FuzzEnvironment::check(same, "a written manifest rereads to the same text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    if (size == 0)
        return 0;

    // The first byte picks the flags (its lowest bit: skipInvalidValues, as the engine reads).
    const std::uint8_t selector = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const json::DeserializationFlags flags = (selector & 1)
        ? json::DeserializationFlags(json::DeserializationFlag::skipInvalidValues)
        : json::DeserializationFlags();
    readWriteReread<lumo::vms_server_plugins::analytics::onvif_analytics_plugin::EngineManifest>(
        text, flags);
    return 0;
}
