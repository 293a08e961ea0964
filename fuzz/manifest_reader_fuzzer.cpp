// A manifest text (the engine reads one from a file that anyone with access to the server's
// folder may write): the JSON reader into the plugin's engine manifest (what the engine reads), with the engine's flags and
// without. Whatever it reads must write back to a text that rereads to itself. (Device agent
// manifests are only written by the plugin, never read.)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <reflect/json/deserializer.h>
#include <reflect/json/serializer.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine_manifest.h>

#include "fuzz_support.h"

namespace json = lumo::reflect::json;

namespace {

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
    if (rewritten != written)
        std::fprintf(stderr, "Written: %s\nRewritten: %s\n", written.c_str(), rewritten.c_str());
    FuzzEnvironment::check(rewritten == written, "a written manifest rereads to the same text");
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
