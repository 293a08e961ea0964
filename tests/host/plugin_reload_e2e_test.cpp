// A server may unload a plugin whose library stays mapped (another handle of the process holds it,
// or the library pinned itself) and load it again: the library's context lives on, with the
// registry the first host gave it, and every later host counts the library's objects with that
// registry. Once the library is unmapped for real, a new load gets a new context and a new
// registry. Under AddressSanitizer the program's end checks that no registry was left over.

#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <host/plugin_host.h>
#include <sdk/i_integration.h>

namespace lumo::host::test {
namespace {

constexpr int kCycles = 200;
/// Every so many cycles a plugin object the host does not know of stays alive over its release.
constexpr int kLeftAliveEvery = 10;
constexpr char kSecondRegistryText[] = "LibContext refCountableRegistry has already been set";

bool isMapped()
{
    void* const handle = ::dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        ::dlclose(handle);
    return handle != nullptr;
}

bool contains(const std::vector<std::string>& problems, const std::string& text)
{
    for (const std::string& problem: problems)
    {
        if (problem == text)
            return true;
    }
    return false;
}

/// One host's whole life: load, engine, release, unload. With `extraIntegration` an integration
/// made past the host stays alive over the host's release, which must report it.
void hostCycle(int cycle, lumo::sdk::IIntegration* (*extraIntegration)())
{
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    PluginHost host;
    host.loadPlugin(LUMO_PLUGIN_PATH);
    host.createEngine();
    lumo::sdk::IIntegration* const extra = extraIntegration ? extraIntegration() : nullptr;
    const std::vector<std::string> problems = host.release();
    const RefCountableRegistry::Counts counts = host.registryCounts();
    if (extra)
        extra->releaseRef();

    EXPECT_GT(counts.created, 0) << "the host's registry counts nothing";
    EXPECT_EQ(counts.anomalies, 0);
    if (extra)
    {
        EXPECT_EQ(counts.alive, 1);
        EXPECT_TRUE(contains(problems, "1 plugin object(s) still alive"))
            << problems.size() << " problem(s)";
    }
    else
    {
        EXPECT_EQ(counts.alive, 0);
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
}

TEST(PluginReloadE2eTest, ALibraryThatStayedMappedIsCountedByTheRegistryItWasGiven)
{
    ASSERT_FALSE(isMapped());
    void* const held = ::dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(held, nullptr) << ::dlerror();
    const auto createPlugin =
        reinterpret_cast<lumo::sdk::IIntegration* (*)()>(::dlsym(held, "createLumoPlugin"));
    ASSERT_NE(createPlugin, nullptr);

    // The library's assertion lines go to the standard error stream.
    ::testing::internal::CaptureStderr();
    for (int cycle = 0; cycle < kCycles && !::testing::Test::HasFailure(); ++cycle)
        hostCycle(cycle, cycle % kLeftAliveEvery == kLeftAliveEvery - 1 ? createPlugin : nullptr);
    const bool stayedMapped = isMapped();

    // Unmapped for real, the library loads afresh with a new context and a new registry.
    ::dlclose(held);
    const bool unmapped = !isMapped();
    if (!::testing::Test::HasFailure())
        hostCycle(kCycles, nullptr);
    const std::string output = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(stayedMapped);
    EXPECT_TRUE(unmapped);
    EXPECT_FALSE(isMapped());
    EXPECT_EQ(output.find(kSecondRegistryText), std::string::npos) << output.substr(0, 2000);
}

} // namespace
} // namespace lumo::host::test
