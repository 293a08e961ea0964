#pragma once

#include <string>

#include <sdk/i_integration.h>
#include <sdk/i_lib_context.h>

namespace lumo::host {

/**
 * A plugin library loaded with dlopen, and its exported entry functions: the library context, the
 * SDK version text and the plugin entry point. Nothing else of the library is visible to the host.
 *
 * Destroying the last object of a library unloads it for real, as a server may: the library's
 * process-wide objects (its context, its I/O threads, its name-lookup threads) end then, and a
 * library loaded again starts afresh, unless another handle of the process still holds the
 * library (or it is pinned): then it stays mapped, context and all. Objects of one file share the
 * loaded library.
 *
 * @par Thread Safety
 * Distinct objects: Safe. Shared objects: Safe for the const members after construction.
 */
class PluginLibrary final
{
public:
    using LibContextFunction = lumo::sdk::ILibContext* (*)();
    using SdkVersionFunction = const char* (*)();
    using CreatePluginFunction = lumo::sdk::IIntegration* (*)();

    /// @throws HostError when the file cannot be loaded or an entry function is missing.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const std::string& path() const { return m_path; }

    /// The library's name for its context: the file name without "lib" and the extension.
    std::string name() const;

    lumo::sdk::ILibContext* libContext() const;
    std::string sdkVersion() const;

    /// A new integration; its single reference belongs to the caller. Null when the plugin fails.
    lumo::sdk::IIntegration* createPlugin() const;

private:
    void* resolve(const char* symbol) const;

private:
    const std::string m_path;
    void* m_handle = nullptr;
    LibContextFunction m_libContext = nullptr;
    SdkVersionFunction m_sdkVersion = nullptr;
    CreatePluginFunction m_createPlugin = nullptr;
};

} // namespace lumo::host
