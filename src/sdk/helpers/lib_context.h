#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <sdk/export.h>
#include <sdk/i_lib_context.h>
#include <sdk/i_ref_countable_registry.h>
#include <sdk/i_string_map.h>

namespace lumo::sdk {

/// The library's process-wide context: its name (used in every SDK print prefix) and the server's
/// registry of SDK objects.
///
/// @par Thread Safety
/// The setters lock the context's mutex. The readers take no lock: the server names the context
/// and sets its registry right after loading the library, before it creates any SDK object.
class LibContext: public ILibContext
{
public:
    static constexpr char kDefaultName[] = "unnamed_lib_context";
    static constexpr char kIncorrectName[] = "incorrectly_named_lib_context";

    LibContext();

    /// Deletes the registry it owns (slot [1]), then frees the name.
    ~LibContext() override;

    LibContext(const LibContext&) = delete;
    LibContext& operator=(const LibContext&) = delete;

    /// [2] Allowed while the name is still kDefaultName, or when `name` equals the current name;
    /// otherwise a failed assertion is reported and the name stays. A null or empty name given
    /// while allowed reports a failed assertion and sets kIncorrectName.
    void setName(const char* name) override;

    /// [3] Takes ownership of the first registry (null leaves the context without one); a second
    /// call reports a failed assertion and neither keeps nor deletes the new registry.
    void setRefCountableRegistry(IRefCountableRegistry* refCountableRegistry) override;

    /// The library name. After releaseAtExit() the name it had then (up to 255 bytes).
    std::string name() const;

    /// The registry, or null.
    IRefCountableRegistry* refCountableRegistry() const;

    /// Deletes the registry and frees the name while the object itself stays usable: objects that
    /// are destroyed later in static teardown still read a valid name and no registry.
    void releaseAtExit();

private:
    std::string m_name{kDefaultName};
    std::atomic<IRefCountableRegistry*> m_refCountableRegistry{nullptr}; //< Owned.
    mutable std::mutex m_mutex; //< Guards m_name and m_refCountableRegistry in the setters.

    std::atomic<bool> m_releasedAtExit{false};
    char m_nameAtExit[256] = {}; //< Written once, before m_releasedAtExit is set.
};

/// The process-wide context: created on the first call (thread-safe); its registry is deleted and
/// its name freed at process exit (or library unload), after which it still answers.
LibContext& libContext();

/// "6.1.2 R1", in static storage.
const char* sdkVersion();

/// The test-option map set by lumoSetUnitTestOptions; nothing in the library reads it.
std::map<std::string, std::string>& unitTestOptions();

} // namespace lumo::sdk

/// The SDK entry functions the server calls after loading the library.
extern "C" {

LUMO_EXPORT lumo::sdk::ILibContext* lumoLibContext();

LUMO_EXPORT const char* lumoSdkVersion();

/// Replaces the test-option map with the items of `options` (the first of duplicate keys wins);
/// null changes nothing. A null key or value is taken as the empty text.
LUMO_EXPORT void lumoSetUnitTestOptions(const lumo::sdk::IStringMap* options);

} // extern "C"
