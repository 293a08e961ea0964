/*
 * Checks the ONVIF analytics integration object and its built-in manifest resource in this
 * program, and, when a module path is defined at build time, the same plugin loaded as a shared
 * library. The in-process tests create an Integration through the SDK's makePtr and check its
 * manifest text, the interface ids it answers and that every engine request yields a new engine.
 * The library test first unregisters this program's copy of the manifest resource, so that only
 * the loaded library can provide it. It then counts the plugin's objects through a registry handed
 * to the library's context and checks that all of them are gone before unloading. Finally it
 * registers the program's copy again for whatever runs after it.
 */
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QResource>
#include <gtest/gtest.h>

#include <platform/build_info/build_info.h>
#include <sdk/analytics/i_integration.h>
#include <sdk/helpers/error.h>
#include <sdk/i_lib_context.h>
#include <sdk/i_ref_countable_registry.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/integration.h>

// Generated with the built-in resource data.
int qInitResources_onvif_analytics_plugin();
// Qt's generated registration functions for this program's copy of the plugin's resources; each
// returns 1 when it has done its work, which the library test relies on.
int qCleanupResources_onvif_analytics_plugin();

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using lumo::sdk::ErrorCode;
using lumo::sdk::IRefCountable;
using lumo::sdk::IString;
using lumo::sdk::Ptr;
using lumo::sdk::Result;

// The leading ":/" makes this a Qt resource path, readable through QFile only while some loaded
// code has the resource registered.
constexpr char kManifestResource[] = ":/onvif/manifest.json";

std::string expectedManifest()
{
    const std::string version = "1.0.0." + std::to_string(lumo::build_info::buildNumber()) + " ("
        + lumo::build_info::revision().toStdString() + ")";
    return "{\n"
        "        \"name\": \"ONVIF analytics plugin\",\n"
        "        \"description\": \"Enables support for ONVIF Profile M analytics on compatible devices\",\n"
        "        \"vendor\": \"Built-in\",\n"
        "        \"version\": \"" + version + "\",\n"
        "        \"id\": \"lumo.onvifAnalytics\"\n"
        "    }";
}

// Reads the manifest through the SDK's out-parameter call and releases the returned string. A
// releaseRef result of 0 proves the caller was given the string's only reference. A null value
// returns "<null>", so the comparison fails readably instead of dereferencing null.
std::string manifestOf(lumo::sdk::IIntegration* integration)
{
    Result<const IString*> result;
    integration->getManifest(&result);
    EXPECT_TRUE(result.isOk());
    if (!result.value())
        return "<null>";
    std::string text = result.value()->str();
    EXPECT_EQ(result.value()->releaseRef(), 0) << "the caller held the only reference";
    return text;
}

// Returns an empty array when the resource is not registered; the library test relies on this to
// tell whether any loaded code provides the file.
QByteArray readResource()
{
    QFile file(kManifestResource);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

TEST(OnvifIntegration, ManifestIsTheFixedTextWithThisBuildsVersion)
{
    const auto integration = lumo::sdk::makePtr<Integration>();
    const std::string manifest = manifestOf(integration.get());
    EXPECT_EQ(manifest, expectedManifest());
    EXPECT_EQ(manifestOf(integration.get()), manifest) << "every call gives the same text";

    const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(manifest));
    ASSERT_TRUE(json.isObject()) << "the revision text must keep the manifest valid JSON";
    // Five keys: name, description, vendor, version and id, as expectedManifest writes them.
    EXPECT_EQ(json.object().keys().size(), 5);
    EXPECT_EQ(json.object().value("id").toString(), "lumo.onvifAnalytics");
}

TEST(OnvifIntegration, AnswersTheIntegrationIds)
{
    const auto integration = lumo::sdk::makePtr<Integration>();
    const std::vector<const char*> answered = {
        "lumo::sdk::analytics::IIntegration",
        "lumo::sdk::analytics::IPlugin",
        "lumo::sdk::IIntegration",
        "lumo::sdk::IPlugin",
        "lumo::sdk::IRefCountable",
    };
    // Near misses of the answered ids: another interface, an appended digit, a dropped letter, a
    // trailing space and the empty text. Any of them being accepted would mean prefix or loose
    // matching.
    const std::vector<const char*> refused = {
        "lumo::sdk::analytics::IEngine",
        "lumo::sdk::analytics::IIntegration1",
        "lumo::sdk::analytics::IIntegratio",
        "lumo::sdk::IIntegration ",
        "",
    };
    for (const bool expected: {true, false})
    {
        for (const char* id: expected ? answered : refused)
        {
            // A copy at another address: only the text may match.
            const std::vector<char> text(id, id + std::strlen(id) + 1);
            IRefCountable* const answer = integration->queryInterface(
                IRefCountable::InterfaceId::fromText(text.data()));
            EXPECT_EQ(answer != nullptr, expected) << id;
            // The Ptr holds one reference. An accepted query adds exactly one more, giving 2; a
            // refused one adds none, leaving 1.
            EXPECT_EQ(integration->refCountThreadUnsafe(), expected ? 2 : 1) << id;
            if (answer)
            {
                // Every accepted id yields the integration object itself, seen through its
                // IRefCountable base.
                EXPECT_EQ(answer, static_cast<IRefCountable*>(integration.get())) << id;
                // Drops the reference the query added, bringing the count back to 1 before the
                // next id is tried.
                answer->releaseRef();
            }
        }
    }
}

TEST(OnvifIntegration, EachEngineRequestCreatesANewEngine)
{
    const auto integration = lumo::sdk::makePtr<Integration>();
    Result<lumo::sdk::analytics::IEngine*> first;
    Result<lumo::sdk::analytics::IEngine*> second;
    integration->doCreateEngine(&first);
    integration->doCreateEngine(&second);
    ASSERT_TRUE(first.isOk() && second.isOk());
    ASSERT_TRUE(first.value() && second.value());
    // Each call must make a new engine. With a cached engine the two pointers would be equal and
    // the releaseRef checks below would not reach 0.
    EXPECT_NE(first.value(), second.value());
    EXPECT_EQ(first.value()->releaseRef(), 0) << "the caller held the only reference";
    EXPECT_EQ(second.value()->releaseRef(), 0);
}

TEST(OnvifIntegration, BuiltInEngineManifestIsAResource)
{
    const QResource resource(kManifestResource);
    ASSERT_TRUE(resource.isValid());
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);

    const QByteArray text = readResource();
    ASSERT_FALSE(text.isEmpty());
    EXPECT_TRUE(text.endsWith("}\n"));
    // The resource file must keep two spaces of indentation per level and end with a closing brace
    // and a newline.
    EXPECT_TRUE(text.startsWith("{\n  \"")) << "two spaces of indentation per level";

    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(text, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonObject manifest = json.object();
    // QJsonObject::keys returns keys in sorted order, so these lists hold the exact key set in
    // alphabetical order.
    EXPECT_EQ(manifest.keys(), (QStringList{"capabilities", "disabledTypes"}));
    EXPECT_EQ(manifest.value("capabilities").toString(), "deviceDependent");
    const QJsonArray disabled = manifest.value("disabledTypes").toArray();
    ASSERT_EQ(disabled.size(), 1);
    const QJsonObject entry = disabled.at(0).toObject();
    EXPECT_EQ(entry.keys(), (QStringList{"comment", "eventTypeId"}));
    EXPECT_EQ(entry.value("eventTypeId").toString(), "lumo.onvif.Media.ProfileChanged");
    EXPECT_FALSE(entry.value("comment").toString().isEmpty());
}

#if defined(LUMO_PLUGIN_MODULE_PATH)

/// Counts the objects of the loaded plugin that are alive; outlives the registry object, which
/// the plugin's library context owns and deletes when the library is unloaded.
struct ObjectCounts
{
    // Atomic, so that increments reported from any thread the plugin creates or destroys objects
    // on are not lost.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

// Handed to the plugin's library context, which takes ownership of it and deletes it at unload. It
// only counts creations and destructions through the pointer it was given.
class CountingRegistry final: public lumo::sdk::IRefCountableRegistry
{
public:
    explicit CountingRegistry(ObjectCounts* counts): m_counts(counts) {}
    void onRefCountableCreated(IRefCountable*, int) override { ++m_counts->created; }
    void onRefCountableDestroyed(IRefCountable*, int) override { ++m_counts->destroyed; }

private:
    // Points at the test's local counts, which stay alive until after dlclose has deleted this
    // registry.
    ObjectCounts* m_counts;
};

TEST(OnvifPluginModule, EntryPointAndResourceOfTheLoadedLibrary)
{
    const QByteArray builtIn = readResource();
    ASSERT_FALSE(builtIn.isEmpty());

    // Take this program's own copy of the resource away, so only the plugin can provide it.
    EXPECT_EQ(qCleanupResources_onvif_analytics_plugin(), 1);
    EXPECT_FALSE(QFile::exists(kManifestResource));

    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here. RTLD_LOCAL
    // keeps the library's symbols out of this program's global namespace.
    void* const library = dlopen(LUMO_PLUGIN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // Loading the library alone registers the resource, before any of its functions is called, and
    // the registered text must equal the program's copy.
    EXPECT_EQ(readResource(), builtIn) << "registered when the library is loaded";

    using LibContextFunc = lumo::sdk::ILibContext* (*)();
    using CreatePluginFunc = lumo::sdk::IIntegration* (*)();
    const auto libContext = reinterpret_cast<LibContextFunc>(dlsym(library, "lumoLibContext"));
    const auto createPlugin = reinterpret_cast<CreatePluginFunc>(dlsym(library, "createLumoPlugin"));
    ASSERT_NE(libContext, nullptr);
    ASSERT_NE(createPlugin, nullptr);

    ObjectCounts counts;
    // Installed before any plugin object is created, so that every object the plugin makes is
    // counted.
    libContext()->setRefCountableRegistry(new CountingRegistry(&counts));

    // Two calls must give two separate objects, each starting with a single reference that belongs
    // to the caller.
    lumo::sdk::IIntegration* const first = createPlugin();
    lumo::sdk::IIntegration* const second = createPlugin();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->refCountThreadUnsafe(), 1);
    EXPECT_EQ(second->refCountThreadUnsafe(), 1);
    EXPECT_EQ(manifestOf(first), expectedManifest());

    {
        // The inner block ensures the analytics interface pointer, the engine and any error
        // message are all released before the integrations themselves are.
        const auto analytics = first->queryInterface<lumo::sdk::analytics::IIntegration>();
        ASSERT_TRUE(analytics);
        Result<lumo::sdk::analytics::IEngine*> engine;
        analytics->doCreateEngine(&engine);
        if (engine.error().errorMessage())
            engine.error().errorMessage()->releaseRef();
        if (engine.value())
            engine.value()->releaseRef();
    }

    // These releases drop the last references; each must report 0, so the plugin objects are
    // destroyed before the counts are compared.
    EXPECT_EQ(first->releaseRef(), 0);
    EXPECT_EQ(second->releaseRef(), 0);

    // A count above zero shows that the registry was actually used, so the equality below is not
    // trivially 0 equals 0.
    EXPECT_GT(counts.created, 0);
    EXPECT_EQ(counts.created.load(), counts.destroyed.load()) << "objects of the plugin left alive";

    // dlclose returns 0 on success. Unloading must also unregister the resource, so the path
    // disappears again.
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_FALSE(QFile::exists(kManifestResource)) << "unregistered when the library is unloaded";

    // Registers this program's copy again, so that later tests still find the manifest resource.
    EXPECT_EQ(qInitResources_onvif_analytics_plugin(), 1);
    EXPECT_EQ(readResource(), builtIn);
}

#endif // defined(LUMO_PLUGIN_MODULE_PATH)

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
