// Loads the built plugin library as the server does and drives it only through mirror
// declarations written from the SDK's slot tables, so a slot-order, id or export mistake fails.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirror_checks.h"

// Objects the library calls back, declared under the names the library gives them: UBSan's vptr
// check in the library compares class names, as a server built from the same interfaces would
// match them.
namespace lumo::sdk {

class IRefCountableRegistry
{
public:
    virtual ~IRefCountableRegistry() = default; //< [0], [1]
    virtual void onRefCountableCreated(mirror::IRefCountable* object, int count) = 0; //< [2]
    virtual void onRefCountableDestroyed(mirror::IRefCountable* object, int count) = 0; //< [3]
};

class IStringMap: public mirror::IRefCountable
{
public:
    virtual int count() const = 0; //< [5]
    virtual const char* key(int i) const = 0; //< [6]
    virtual const char* value(int i) const = 0; //< [7]
};

} // namespace lumo::sdk

namespace {

#if defined(LUMO_PLUGIN_HAS_ENTRY_POINT)
constexpr bool kHasEntryPoint = true;
#else
constexpr bool kHasEntryPoint = false;
#endif

using LibContextFunc = mirror::ILibContext* (*)();
using SdkVersionFunc = const char* (*)();
using SetUnitTestOptionsFunc = void (*)(const lumo::sdk::IStringMap*);
using CreatePluginFunc = mirror::IRefCountable* (*)();

std::string hex(const void* address)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", address);
    return text;
}

// Writes straight to fd 2, so the markers keep their order among the library's stderr lines.
void writeMarker(const std::string& text)
{
    const std::string line = text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

class Registry final: public lumo::sdk::IRefCountableRegistry
{
public:
    explicit Registry(bool* deleted): m_deleted(deleted) {}
    ~Registry() override { *m_deleted = true; }

    void onRefCountableCreated(mirror::IRefCountable* object, int count) override
    {
        writeMarker("registry: created " + hex(object) + " " + std::to_string(count));
    }

    void onRefCountableDestroyed(mirror::IRefCountable* object, int count) override
    {
        writeMarker("registry: destroyed " + hex(object) + " " + std::to_string(count));
    }

private:
    bool* m_deleted;
};

class StringMap final: public lumo::sdk::IStringMap
{
public:
    explicit StringMap(std::vector<std::pair<const char*, const char*>> items):
        m_items(std::move(items))
    {
    }

    IRefCountable* queryInterface(const char*) override { return nullptr; }
    int addRef() const override { return ++m_count; }
    int releaseRef() const override { return --m_count; } //< Lives on the test's stack.
    int count() const override { return static_cast<int>(m_items.size()); }
    const char* key(int i) const override { return m_items[static_cast<size_t>(i)].first; }
    const char* value(int i) const override { return m_items[static_cast<size_t>(i)].second; }

private:
    std::vector<std::pair<const char*, const char*>> m_items;
    mutable int m_count = 1;
};

/// Everything written to stderr (fd 2) between construction and text().
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(m_file), STDERR_FILENO);
    }

    ~StderrCapture() { stop(); }

    std::string text()
    {
        stop();
        std::rewind(m_file);
        std::string result;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), m_file)) > 0;)
            result.append(buffer, n);
        return result;
    }

    std::vector<std::string> lines()
    {
        std::vector<std::string> result;
        std::istringstream stream(text());
        for (std::string line; std::getline(stream, line);)
            result.push_back(line);
        return result;
    }

private:
    void stop()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

private:
    FILE* m_file = nullptr;
    int m_saved = -1;
};

size_t countContaining(const std::vector<std::string>& lines, const std::string& part)
{
    size_t count = 0;
    for (const auto& line: lines)
        count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

/// Index of the first line containing `part`, or -1.
int indexOf(const std::vector<std::string>& lines, const std::string& part)
{
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (lines[i].find(part) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

std::set<std::string> loadedObjects()
{
    std::set<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data)
        {
            if (info->dlpi_name && info->dlpi_name[0] != '\0')
                static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
            return 0;
        },
        &names);
    return names;
}

/// Keeps the libraries the plugin depends on (Qt and the like) loaded for the whole process, as
/// they are in the server, which uses them itself; only the plugin library comes and goes.
void pinDependencies()
{
    static const bool pinned = []
    {
        const std::set<std::string> before = loadedObjects();
        void* const handle = ::dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        char* const pluginPath = ::realpath(LUMO_PLUGIN_PATH, nullptr);
        for (const std::string& name: loadedObjects())
        {
            char* const path = ::realpath(name.c_str(), nullptr);
            const bool isPlugin = path && pluginPath && std::string(path) == pluginPath;
            std::free(path);
            if (!before.contains(name) && !isPlugin)
                ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        std::free(pluginPath);
        ::dlclose(handle);
        return true;
    }();
    ASSERT_TRUE(pinned) << ::dlerror();
}

/// The plugin library, loaded for one test and unloaded after it, so every test meets a fresh
/// library context.
class Loader: public ::testing::Test
{
protected:
    void SetUp() override
    {
        pinDependencies();
        ASSERT_EQ(::dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "the library must not be loaded yet";
        m_handle = ::dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << ::dlerror();
        libContext = symbol<LibContextFunc>("lumoLibContext");
        sdkVersion = symbol<SdkVersionFunc>("lumoSdkVersion");
        setUnitTestOptions = symbol<SetUnitTestOptionsFunc>("lumoSetUnitTestOptions");
        ASSERT_TRUE(libContext && sdkVersion && setUnitTestOptions);
        createPlugin = symbol<CreatePluginFunc>("createLumoPlugin");
    }

    void TearDown() override { unload(); }

    /// Unloads the library and checks that it is really gone.
    void unload()
    {
        if (!m_handle)
            return;
        ASSERT_EQ(::dlclose(m_handle), 0) << ::dlerror();
        m_handle = nullptr;
        void* const stillLoaded = ::dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(stillLoaded, nullptr) << "dlclose did not unload the library";
        if (stillLoaded)
            ::dlclose(stillLoaded);
    }

    template<typename Func>
    Func symbol(const char* name)
    {
        return reinterpret_cast<Func>(::dlsym(m_handle, name));
    }

    mirror::ILibContext* context() { return mirror::opaqueCast<mirror::ILibContext>(libContext()); }

protected:
    LibContextFunc libContext = nullptr;
    SdkVersionFunc sdkVersion = nullptr;
    SetUnitTestOptionsFunc setUnitTestOptions = nullptr;
    CreatePluginFunc createPlugin = nullptr;

private:
    void* m_handle = nullptr;
};

TEST(LoaderExports, AreExactlyTheEntryFunctions)
{
    std::set<std::string> expected = {"lumoLibContext", "lumoSdkVersion", "lumoSetUnitTestOptions"};
    if (kHasEntryPoint)
        expected.insert("createLumoPlugin");

    FILE* const nm = ::popen("nm -D --defined-only '" LUMO_PLUGIN_PATH "'", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    std::set<std::string> functions;
    char line[1024];
    while (std::fgets(line, sizeof(line), nm))
    {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) //< An absolute symbol has no address column.
            name = type, type = address;
        exported.insert(name);
        if (type == "T")
            functions.insert(name);
    }
    ASSERT_EQ(::pclose(nm), 0) << "nm failed";
    EXPECT_EQ(exported, expected);
    EXPECT_EQ(functions, expected) << "every export is a function in the text section";
}

TEST_F(Loader, SdkVersionIsOneConstantText)
{
    const char* const first = sdkVersion();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "6.1.2 R1");
    EXPECT_EQ(sdkVersion(), first) << "the same address on every call";
}

TEST_F(Loader, LibContextIsNamedOnceAndRefusesAnotherName)
{
    EXPECT_EQ(libContext(), libContext());

    StderrCapture capture;
    context()->setName("a");
    context()->setName("a");
    writeMarker("marker: renaming");
    context()->setName("b");
    context()->setName(nullptr); //< A null name never equals a set name; it must not crash.
    const auto lines = capture.lines();

    const int marker = indexOf(lines, "marker: renaming");
    ASSERT_EQ(marker, 0) << "repeating the name reports nothing:\n" << ::testing::PrintToString(lines);
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    for (const auto& line: {lines[1], lines[2]})
    {
        EXPECT_EQ(line.rfind("[lumo::sdk::LibContext] ", 0), 0u) << line;
        EXPECT_NE(line.find("(m_name == kDefaultName || m_name == std::string(name))"),
            std::string::npos) << line;
    }
    EXPECT_NE(lines[1].find("Attempt to change LibContext name from \"a\" to \"b\"."),
        std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Attempt to change LibContext name from \"a\" to "), std::string::npos)
        << lines[2];
}

TEST_F(Loader, NullOrEmptyFirstNameGivesTheIncorrectName)
{
    // Each row needs a fresh context: the first call fixes the name.
    const struct { const char* name; const char* condition; } cases[] = {
        {nullptr, "(name)"},
        {"", "(name[0] != '\\0')"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.condition);
        unload();
        SetUp();

        StderrCapture capture;
        context()->setName(c.name);
        context()->setName("incorrectly_named_lib_context"); //< The same name: accepted silently.
        context()->setName("x");
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind("[lumo::sdk::LibContext] ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.condition), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(
            "Attempt to change LibContext name from \"incorrectly_named_lib_context\" to \"x\"."),
            std::string::npos) << lines[1];
    }
}

TEST_F(Loader, RegistryIsKeptOnceAndDeletedWhenTheLibraryUnloads)
{
    bool firstDeleted = false;
    bool secondDeleted = false;
    auto* const first = new Registry(&firstDeleted);
    auto* const second = new Registry(&secondDeleted);
    const auto asRegistry = [](Registry* r)
    {
        return mirror::opaqueCast<mirror::IRefCountableRegistry>(
            static_cast<lumo::sdk::IRefCountableRegistry*>(r));
    };

    StderrCapture capture;
    context()->setRefCountableRegistry(asRegistry(first));
    context()->setRefCountableRegistry(asRegistry(second));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("[lumo::sdk::LibContext] ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("(!m_refCountableRegistry)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("LibContext refCountableRegistry has already been set."),
        std::string::npos) << lines[0];

    unload();
    EXPECT_TRUE(firstDeleted) << "unloading deletes the registry the context owns";
    EXPECT_FALSE(secondDeleted) << "a refused registry is neither kept nor deleted";
    delete second;
}

TEST_F(Loader, UnitTestOptionsAcceptNullMapsAndNullTexts)
{
    setUnitTestOptions(nullptr);
    StringMap withNulls({{"k", "1"}, {nullptr, "2"}, {"m", nullptr}, {"k", "3"}});
    setUnitTestOptions(&withNulls);
    StringMap empty({});
    setUnitTestOptions(&empty);
    SUCCEED() << "the library kept running";
}

TEST_F(Loader, IntegrationAnswersItsIdsAndIsReportedAroundItsLifetime)
{
    if (!createPlugin)
        GTEST_SKIP() << "the library has no plugin entry point yet";

    bool registryDeleted = false;
    context()->setName("loader");
    context()->setRefCountableRegistry(mirror::opaqueCast<mirror::IRefCountableRegistry>(
        static_cast<lumo::sdk::IRefCountableRegistry*>(new Registry(&registryDeleted))));

    StderrCapture capture;
    mirror::IRefCountable* const object = createPlugin();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(mirror::refCount(object), 1);
    mirror::IRefCountable* const other = createPlugin();
    EXPECT_NE(other, object) << "every call creates a separate object";
    EXPECT_EQ(other->releaseRef(), 0);

    mirror::expectIdTable(object, mirror::idList(mirror::ids::kIntegration),
        {"lumo::sdk::analytics::IEngine", "lumo::sdk::analytics::IEngine1",
            "lumo::sdk::analytics::IDeviceAgent", "lumo::sdk::analytics::IIntegration1"});

    auto* const integration = mirror::opaqueCast<mirror::IIntegration>(object);
    mirror::Result<mirror::IString*> manifest{{-1, nullptr}, nullptr};
    integration->getManifest(&manifest);
    EXPECT_EQ(manifest.error.errorCode, 0);
    EXPECT_EQ(manifest.error.errorMessage, nullptr);
    ASSERT_NE(manifest.value, nullptr);
    mirror::expectIdTable(manifest.value, mirror::idList(mirror::ids::kString),
        {"lumo::sdk::IIntegration", "lumo::sdk::IDeviceInfo"});
    EXPECT_EQ(mirror::refCount(manifest.value), 1) << "the manifest's reference is the caller's";
    const std::string manifestAddress = hex(manifest.value);
    EXPECT_EQ(manifest.value->releaseRef(), 0);

    EXPECT_EQ(object->releaseRef(), 0);
    const auto lines = capture.lines();
    const std::string address = hex(object);

    const int created = indexOf(lines, "registry: created " + address + " 1");
    const int createdLine = indexOf(lines, "Created IIntegration @");
    const int destroyedLine = indexOf(lines, "Destroyed IIntegration @");
    const int destroyed = indexOf(lines, "registry: destroyed " + address + " 0");
    ASSERT_GE(created, 0) << ::testing::PrintToString(lines);
    ASSERT_GE(createdLine, 0) << ::testing::PrintToString(lines);
    ASSERT_GE(destroyedLine, 0) << ::testing::PrintToString(lines);
    ASSERT_GE(destroyed, 0) << ::testing::PrintToString(lines);
    EXPECT_LT(created, createdLine) << "reported before the derived constructor runs";
    EXPECT_LT(destroyedLine, destroyed) << "reported after the derived destructor ran";
    EXPECT_NE(lines[static_cast<size_t>(createdLine)].find(" of loader"), std::string::npos)
        << "life-cycle lines carry the library name";
    EXPECT_EQ(countContaining(lines, "registry: created " + address + " "), 1u);
    EXPECT_EQ(countContaining(lines, "registry: destroyed " + address + " "), 1u);
    EXPECT_EQ(countContaining(lines, "registry: created " + manifestAddress + " 1"), 1u);
    EXPECT_EQ(countContaining(lines, "registry: destroyed " + manifestAddress + " 0"), 1u);

    unload();
    EXPECT_TRUE(registryDeleted);
}

} // namespace
