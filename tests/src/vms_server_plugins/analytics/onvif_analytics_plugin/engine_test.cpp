#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <reflect/json/deserializer.h>
#include <reflect/json/serializer.h>
#include <sdk/analytics/i_device_agent.h>
#include <sdk/ptr.h>
#include <support/device_info_registry.h>
#include <support/fake_server_objects.h>
#include <support/qt_printers.h>
#include <support/recording_logger.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/integration.h>

#include "obtained_agent.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using test::AgentResult;
using test::errorText;
using test::obtainAgent;

using lumo::sdk::ErrorCode;
using lumo::test::FakeDeviceInfo;

// ------------------------------------------------------------------------------------------------
// Fixtures.

/// The process's registry of live device descriptions.
lumo::test::DeviceInfoRegistry& registry()
{
    return lumo::test::DeviceInfoRegistry::installed();
}

/// Runs the test in a fresh temporary working directory (where the engine looks for
/// plugins/onvif/manifest.json) and restores the previous one afterwards.
class ScopedWorkingDirectory
{
public:
    ScopedWorkingDirectory(): m_previous(QDir::currentPath())
    {
        EXPECT_TRUE(m_directory.isValid());
        EXPECT_TRUE(QDir::setCurrent(m_directory.path()));
    }

    ~ScopedWorkingDirectory() { QDir::setCurrent(m_previous); }

    /// Writes plugins/onvif/manifest.json under the working directory.
    void writeManifest(const QByteArray& content) const
    {
        ASSERT_TRUE(QDir(m_directory.path()).mkpath("plugins/onvif"));
        QFile file(m_directory.filePath("plugins/onvif/manifest.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

private:
    const QString m_previous;
    QTemporaryDir m_directory;
};

class OnvifEngineTest: public ::testing::Test
{
protected:
    void SetUp() override { registry(); }

    /// A new engine of the plugin's integration, released by the fixture.
    Engine& makeEngine()
    {
        m_engines.push_back(lumo::sdk::Ptr<Engine>(new Engine(m_integration.get())));
        return *m_engines.back();
    }

    /// The engine's tag, as its lines carry it.
    static QString engineTag(const Engine& engine)
    {
        return QString("lumo::vms_server_plugins::analytics::onvif_analytics_plugin::Engine(0x%1)")
            .arg(QString::number(reinterpret_cast<quintptr>(&engine), 16));
    }

    static QJsonObject manifestJson(Engine& engine)
    {
        lumo::sdk::Result<const lumo::sdk::IString*> result;
        engine.getManifest(&result);
        EXPECT_TRUE(result.isOk());
        if (!result.value())
            return {};
        const QByteArray text = QByteArray(result.value()->str());
        result.value()->releaseRef();
        const QJsonDocument json = QJsonDocument::fromJson(text);
        EXPECT_TRUE(json.isObject()) << text.toStdString();
        return json.object();
    }

    /// Lines of level 3 about the manifest.
    int manifestFailureLines() const
    {
        int count = 0;
        for (const auto& line: m_log->lines())
        {
            if (line.message.startsWith("Failed to deserialize manifest: "))
                ++count;
        }
        return count;
    }

    lumo::test::ScopedRecordingLogger m_log{6};
    ScopedWorkingDirectory m_workingDirectory; //< No external manifest unless a test writes one.
    lumo::sdk::Ptr<Integration> m_integration = lumo::sdk::makePtr<Integration>();
    std::vector<lumo::sdk::Ptr<Engine>> m_engines;
};

lumo::sdk::Ptr<FakeDeviceInfo> makeDescription(std::string vendor, std::string url)
{
    auto info = lumo::sdk::makePtr<FakeDeviceInfo>();
    info->m_id = "device-1";
    info->m_vendor = std::move(vendor);
    info->m_model = "model";
    info->m_firmware = "1.2.3";
    info->m_name = "Front door";
    info->m_url = std::move(url);
    info->m_login = "admin";
    info->m_password = "secret";
    info->m_sharedId = "shared";
    info->m_logicalId = "7";
    info->m_channelNumber = 3;
    return info;
}

/// doObtainDeviceAgent as the server calls it; releases what the result carries.
AgentResult obtainDeviceAgent(Engine& engine, const lumo::sdk::IDeviceInfo* info)
{
    AgentResult out = obtainAgent(engine, info);
    out.agent.reset();
    return out;
}

// ------------------------------------------------------------------------------------------------
// Engine manifest.

TEST_F(OnvifEngineTest, BuiltInManifestDisablesTheProfileChangeEvent)
{
    Engine& engine = makeEngine();
    EXPECT_EQ(manifestFailureLines(), 0);

    const QJsonObject manifest = manifestJson(engine);
    EXPECT_EQ(manifest.value("capabilities").toString(), "deviceDependent");
    const QJsonArray disabled = manifest.value("disabledTypes").toArray();
    ASSERT_EQ(disabled.size(), 1);
    const QJsonObject entry = disabled.at(0).toObject();
    EXPECT_EQ(entry.value("eventTypeId").toString(), "lumo.onvif.Media.ProfileChanged");
    EXPECT_FALSE(entry.contains("comment")) << "keys that name no member are dropped";

    // Every member is written, the lists also when empty.
    for (const char* key: {"capabilities", "streamTypeFilter", "preferredStream", "eventTypes",
        "objectTypes", "groups", "objectActions", "deviceAgentSettingsModel", "typeLibrary",
        "disabledTypes"})
    {
        EXPECT_TRUE(manifest.contains(key)) << key;
    }
}

TEST_F(OnvifEngineTest, ExternalManifestReplacesTheBuiltInOneWhenItDecodes)
{
    m_workingDirectory.writeManifest(
        R"({"disabledTypes": [{"eventTypeId": "lumo.onvif.A"}, {"eventTypeId": "lumo.onvif.B"}],
            "unknownKey": 1})");
    Engine& engine = makeEngine();
    EXPECT_EQ(manifestFailureLines(), 0);

    ASSERT_EQ(engine.manifest().disabledTypes.size(), 2);
    EXPECT_EQ(engine.manifest().disabledTypes[0].eventTypeId, "lumo.onvif.A");
    EXPECT_EQ(engine.manifest().disabledTypes[1].eventTypeId, "lumo.onvif.B");
    EXPECT_EQ(engine.manifest().capabilities.toInt(), 0)
        << "the built-in manifest is replaced as a whole";

    const QJsonObject manifest = manifestJson(engine);
    EXPECT_EQ(manifest.value("disabledTypes").toArray().size(), 2);
    EXPECT_FALSE(manifest.contains("unknownKey"));
}

TEST_F(OnvifEngineTest, ExternalManifestWithAnInvalidMemberKeepsTheRest)
{
    // A number where a list is expected, and a list element that is no record: both skipped.
    m_workingDirectory.writeManifest(
        R"({"capabilities": "deviceDependent", "eventTypes": 5,
            "disabledTypes": [7, {"eventTypeId": "lumo.onvif.Kept"}]})");
    Engine& engine = makeEngine();
    EXPECT_EQ(manifestFailureLines(), 0);

    EXPECT_NE(engine.manifest().capabilities.toInt(), 0);
    EXPECT_TRUE(engine.manifest().eventTypes.isEmpty());
    ASSERT_EQ(engine.manifest().disabledTypes.size(), 1);
    EXPECT_EQ(engine.manifest().disabledTypes[0].eventTypeId, "lumo.onvif.Kept");
}

TEST_F(OnvifEngineTest, UndecodableExternalManifestLeavesTheDefaultManifest)
{
    struct Case
    {
        const char* what;
        QByteArray text;
    };
    const std::vector<Case> cases = {
        {"top level is an array", R"([{"disabledTypes": [{"eventTypeId": "lumo.onvif.A"}]}])"},
        {"not JSON", "{\"disabledTypes\": ["},
        // An empty file wins over the resource, and an empty text is what the engine gets when
        // neither source exists.
        {"empty text", ""},
        {"floating-point member as a non-number text",
            R"({"disabledTypes": [{"eventTypeId": "lumo.onvif.A"}], "eventTypes": [{"id": "x",
                "name": "X", "attributes": [{"name": "a", "minValue": "abc"}]}]})"},
    };

    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        m_workingDirectory.writeManifest(testCase.text);
        Engine& engine = makeEngine();

        EngineManifest ignored;
        const auto expected = lumo::reflect::json::deserialize(
            std::string_view(testCase.text.constData(), testCase.text.size()), &ignored,
            lumo::reflect::json::DeserializationFlag::skipInvalidValues);
        ASSERT_FALSE(expected.succeeded);

        const auto lines = m_log->lines();
        int found = 0;
        for (const auto& line: lines)
        {
            if (!line.message.startsWith("Failed to deserialize manifest: "))
                continue;
            ++found;
            EXPECT_EQ(line.level, 3);
            EXPECT_EQ(line.tag, engineTag(engine));
            EXPECT_EQ(line.message,
                "Failed to deserialize manifest: " + QString::fromStdString(expected.toString()));
        }
        EXPECT_EQ(found, 1);

        EXPECT_EQ(engine.manifest(), EngineManifest());
        const QJsonObject manifest = manifestJson(engine);
        EXPECT_EQ(manifest.value("disabledTypes"), QJsonValue(QJsonArray()));
        EXPECT_EQ(QJsonDocument(manifest).toJson(),
            QJsonDocument::fromJson(QByteArray::fromStdString(
                lumo::reflect::json::serialize(EngineManifest())))
                .toJson());
    }
}

TEST_F(OnvifEngineTest, FloatingPointTextEndsTheReadWithTheExceptionText)
{
    m_workingDirectory.writeManifest(R"({"eventTypes": [{"id": "x", "name": "X",
        "attributes": [{"name": "a", "maxValue": "high"}]}]})");
    makeEngine();
    ASSERT_EQ(manifestFailureLines(), 1);
    EXPECT_TRUE(m_log->contains("Exception during json deserialization: stod"))
        << m_log->messages().join("\n").toStdString();
}

TEST_F(OnvifEngineTest, ManifestIsReadOnceWhenTheEngineIsBuilt)
{
    Engine& builtIn = makeEngine();
    m_workingDirectory.writeManifest(R"({"disabledTypes": []})");
    EXPECT_EQ(manifestJson(builtIn).value("disabledTypes").toArray().size(), 1)
        << "an engine keeps the manifest it was built with";
    EXPECT_TRUE(makeEngine().manifest().disabledTypes.isEmpty())
        << "a later engine reads the file now present";
}

// ------------------------------------------------------------------------------------------------
// Device description copies.

TEST_F(OnvifEngineTest, CopyTakesEveryFieldOfTheDescription)
{
    Engine& engine = makeEngine();
    const auto info = makeDescription("Vendor", "http://192.0.2.1/onvif/device_service");
    const lumo::sdk::Ptr<lumo::sdk::DeviceInfo> copy = engine.fixDeviceInfo(info.get());
    ASSERT_TRUE(copy);
    EXPECT_NE(static_cast<const lumo::sdk::IDeviceInfo*>(copy.get()), info.get());
    EXPECT_STREQ(copy->id(), "device-1");
    EXPECT_STREQ(copy->vendor(), "Vendor");
    EXPECT_STREQ(copy->model(), "model");
    EXPECT_STREQ(copy->firmware(), "1.2.3");
    EXPECT_STREQ(copy->name(), "Front door");
    EXPECT_STREQ(copy->url(), "http://192.0.2.1/onvif/device_service");
    EXPECT_STREQ(copy->login(), "admin");
    EXPECT_STREQ(copy->password(), "secret");
    EXPECT_STREQ(copy->sharedId(), "shared");
    EXPECT_STREQ(copy->logicalId(), "7");
    EXPECT_EQ(copy->channelNumber(), 3);
    EXPECT_EQ(copy->refCountThreadUnsafe(), 1) << "the caller holds the only reference";
}

TEST_F(OnvifEngineTest, VendorCorrectionSetsTheDeviceServicePath)
{
    const std::string url = "http://user:pass@192.0.2.1:8080/some/other/path?profile=1#frag";
    const std::string corrected = "http://user:pass@192.0.2.1:8080/onvif/device_service?profile=1#frag";
    struct Case
    {
        std::string vendor;
        std::string url;
        std::string expectedUrl;
    };
    const std::vector<Case> cases = {
        {"AXIS", url, corrected},
        {"Axis Communications AB", url, corrected},
        {"aXiS network cameras", url, corrected},
        {"axisvendor", url, corrected},
        {"axis", "http://192.0.2.1/onvif/device_service", "http://192.0.2.1/onvif/device_service"},
        {"AXIS", "http://192.0.2.1", "http://192.0.2.1/onvif/device_service"},
        // Not a URL: nothing to correct, and the text stays for the failure that names it.
        {"AXIS", "http://192.0.2.1:99999/x", "http://192.0.2.1:99999/x"},
        {"Not axis", url, url},
        {" axis", url, url},
        {"ax is", url, url},
        {"axi", url, url},
        {"", url, url},
    };

    Engine& engine = makeEngine();
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.vendor + " " + testCase.url);
        const auto info = makeDescription(testCase.vendor, testCase.url);
        const lumo::sdk::Ptr<lumo::sdk::DeviceInfo> copy = engine.fixDeviceInfo(info.get());
        EXPECT_EQ(copy->url(), testCase.expectedUrl);
        EXPECT_STREQ(copy->vendor(), testCase.vendor.c_str()) << "only the url changes";
        EXPECT_STREQ(info->url(), testCase.url.c_str()) << "the server's description stays";
    }
}

TEST_F(OnvifEngineTest, CopyLivesOnlyAsLongAsItsHolder)
{
    Engine& engine = makeEngine();
    const auto info = makeDescription("AXIS", "http://192.0.2.1/other");
    const int before = registry().liveDeviceInfos();
    {
        const lumo::sdk::Ptr<lumo::sdk::DeviceInfo> copy = engine.fixDeviceInfo(info.get());
        EXPECT_EQ(registry().liveDeviceInfos(), before + 1);
        EXPECT_STREQ(copy->url(), "http://192.0.2.1/onvif/device_service");
    }
    EXPECT_EQ(registry().liveDeviceInfos(), before) << "the engine holds no reference of its own";
}

// A server re-checks its cameras for as long as it runs: whatever the answer, the engine must
// keep nothing of a call once it has returned.
TEST_F(OnvifEngineTest, RepeatedCallsLeaveNoDescriptionBehind)
{
    struct Case
    {
        const char* what;
        std::string vendor;
        std::string url;
        bool nullLogin;
    };
    // Each fails before any network request, so the rounds take no time.
    const std::vector<Case> cases = {
        {"unsupported scheme", "Vendor", "ftp://192.0.2.1/onvif/device_service", false},
        {"corrected, then unsupported scheme", "AXIS", "rtsp://192.0.2.1:554/media", false},
        {"wrong path", "Vendor", "http://192.0.2.1/other", false},
        {"invalid URL", "Vendor", "http://192.0.2.1:99999/onvif/device_service", false},
        {"null text", "Vendor", "http://192.0.2.1/onvif/device_service", /*nullLogin*/ true},
    };
    constexpr int kCompatibilityTests = 10000;
    constexpr int kAgentRequests = 1000;

    Engine& engine = makeEngine();
    std::vector<lumo::sdk::Ptr<FakeDeviceInfo>> infos;
    for (const Case& testCase: cases)
    {
        infos.push_back(makeDescription(testCase.vendor, testCase.url));
        if (testCase.nullLogin)
            infos.back()->m_login = std::nullopt;
    }
    // The agent's constructor fails in the client (invalid URL) after the SDK base took the
    // description's id.
    const auto invalid = makeDescription("Vendor", "http://[::1");
    const int before = registry().liveDeviceInfos();

    for (int i = 0; i < kCompatibilityTests; ++i)
    {
        const std::size_t index = static_cast<std::size_t>(i) % cases.size();
        ASSERT_FALSE(engine.isCompatible(infos[index].get())) << cases[index].what;
    }
    EXPECT_EQ(registry().liveDeviceInfos(), before)
        << "after " << kCompatibilityTests << " compatibility tests";

    for (int i = 0; i < kAgentRequests; ++i)
        ASSERT_EQ(obtainDeviceAgent(engine, invalid.get()).code, ErrorCode::internalError);
    EXPECT_EQ(registry().liveDeviceInfos(), before)
        << "after " << kAgentRequests << " device agent requests";
}

TEST_F(OnvifEngineTest, DescriptionWithANullTextIsNotCopied)
{
    const std::vector<std::pair<const char*, std::optional<std::string> FakeDeviceInfo::*>> fields = {
        {"id", &FakeDeviceInfo::m_id},
        {"vendor", &FakeDeviceInfo::m_vendor},
        {"model", &FakeDeviceInfo::m_model},
        {"firmware", &FakeDeviceInfo::m_firmware},
        {"name", &FakeDeviceInfo::m_name},
        {"url", &FakeDeviceInfo::m_url},
        {"login", &FakeDeviceInfo::m_login},
        {"password", &FakeDeviceInfo::m_password},
        {"sharedId", &FakeDeviceInfo::m_sharedId},
        {"logicalId", &FakeDeviceInfo::m_logicalId},
    };

    Engine& engine = makeEngine();
    for (const auto& [name, field]: fields)
    {
        SCOPED_TRACE(name);
        const auto info = makeDescription("AXIS", "http://127.0.0.1:1/onvif/device_service");
        (*info).*field = std::nullopt;
        const int before = registry().liveDeviceInfos();

        try
        {
            engine.fixDeviceInfo(info.get());
            ADD_FAILURE() << "no exception";
        }
        catch (const std::logic_error& e)
        {
            EXPECT_STREQ(e.what(), "basic_string: construction from null is not valid");
        }
        EXPECT_EQ(registry().liveDeviceInfos(), before);

        const AgentResult result = obtainDeviceAgent(engine, info.get());
        EXPECT_FALSE(result.hasAgent);
        EXPECT_EQ(result.code, ErrorCode::internalError);
        EXPECT_EQ(result.message, "basic_string: construction from null is not valid");
        EXPECT_EQ(registry().liveDeviceInfos(), before);

        EXPECT_FALSE(engine.isCompatible(info.get())) << "answered, not thrown";
        EXPECT_EQ(registry().liveDeviceInfos(), before);
    }
}

// ------------------------------------------------------------------------------------------------
// Device agent creation and compatibility without a camera.

TEST_F(OnvifEngineTest, InvalidUrlGivesInternalErrorWithTheClientsText)
{
    Engine& engine = makeEngine();
    const AgentResult result =
        obtainDeviceAgent(engine, makeDescription("Vendor", "http://127.0.0.1:99999/x").get());
    EXPECT_FALSE(result.hasAgent);
    EXPECT_EQ(result.code, ErrorCode::internalError);
    EXPECT_EQ(result.message, "Invalid URL: http://127.0.0.1:99999/x");

    const AgentResult axis =
        obtainDeviceAgent(engine, makeDescription("AXIS", "http://127.0.0.1:99999/x").get());
    EXPECT_EQ(axis.code, ErrorCode::internalError);
    EXPECT_EQ(axis.message, "Invalid URL: http://127.0.0.1:99999/x");
}

TEST_F(OnvifEngineTest, CompatibilityTestSeesTheCorrectedCopy)
{
    Engine& engine = makeEngine();
    // A scheme the HTTP client does not handle stops the test before any network request, and
    // its line shows the URL the test saw.
    const auto axis = makeDescription("AXIS", "rtsp://user:pw@192.0.2.1:554/media?x=1");
    EXPECT_FALSE(engine.isCompatible(axis.get()));
    EXPECT_TRUE(m_log->contains(
        "Not compatible: unsupported URL scheme rtsp://user@192.0.2.1:554/onvif/device_service?x=1"))
        << m_log->messages().join("\n").toStdString();

    const auto other = makeDescription("Other", "rtsp://user:pw@192.0.2.1:554/media?x=1");
    EXPECT_FALSE(engine.isCompatible(other.get()));
    EXPECT_TRUE(m_log->contains("Not compatible: expected URL path /onvif/device_service, got "
        "rtsp://user@192.0.2.1:554/media?x=1"));
    EXPECT_FALSE(m_log->messages().join("\n").contains("pw")) << "no password in any line";
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
