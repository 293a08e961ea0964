/*
 * Loads a plugin shared object with dlopen, resolves its three exported entry functions in the
 * constructor and then only forwards calls to them; the handle stays open until destruction, and a
 * failed load or missing symbol throws HostError without leaking the handle.
 */
#include <host/plugin_library.h>

#include <dlfcn.h>

#include <host/host_error.h>

namespace lumo::host {

PluginLibrary::PluginLibrary(const std::string& path): m_path(path)
{
    if (m_path.empty())
        throw HostError("cannot load plugin: no path given");
    // A path without a slash would make dlopen search the library path instead of loading the file.
    const std::string target = m_path.find('/') == std::string::npos ? "./" + m_path : m_path;
    // Clears any earlier error so the text read after a failed dlopen belongs to this call.
    dlerror();
    m_handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle)
    {
        const char* const error = dlerror();
        throw HostError("cannot load plugin " + m_path + ": " + (error ? error : "unknown error"));
    }
    try
    {
        m_libContext = reinterpret_cast<LibContextFunction>(resolve("lumoLibContext"));
        m_sdkVersion = reinterpret_cast<SdkVersionFunction>(resolve("lumoSdkVersion"));
        m_createPlugin = reinterpret_cast<CreatePluginFunction>(resolve("createLumoPlugin"));
    }
    catch (...)
    {
        // A throwing constructor runs no destructor, so the handle must be closed here before
        // rethrowing.
        dlclose(m_handle);
        throw;
    }
}

PluginLibrary::~PluginLibrary()
{
    // The last handle unloads the library: its statics end (waiting for its threads) and its code
    // is unmapped.
    dlclose(m_handle);
}

void* PluginLibrary::resolve(const char* symbol) const
{
    dlerror();
    void* const address = dlsym(m_handle, symbol);
    if (!address)
    {
        const char* const error = dlerror();
        throw HostError("plugin " + m_path + " does not export " + symbol
            + (error ? std::string(": ") + error : std::string()));
    }
    return address;
}

std::string PluginLibrary::name() const
{
    // With no slash, npos + 1 wraps to 0 and the whole path is kept; "/opt/libcam.so.1" becomes
    // "libcam.so.1", then "cam.so.1", then "cam".
    std::string name = m_path.substr(m_path.find_last_of('/') + 1);
    if (name.rfind("lib", 0) == 0)
        name.erase(0, 3);
    const std::size_t dot = name.find('.');
    // The dot > 0 test keeps a name such as ".x" from being cut to nothing.
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

lumo::sdk::ILibContext* PluginLibrary::libContext() const
{
    return m_libContext();
}

std::string PluginLibrary::sdkVersion() const
{
    const char* const version = m_sdkVersion();
    return version ? version : "";
}

lumo::sdk::IIntegration* PluginLibrary::createPlugin() const
{
    return m_createPlugin();
}

} // namespace lumo::host
