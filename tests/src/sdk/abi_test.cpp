// The library's objects seen as the server sees them: through mirror declarations written from
// the slot tables, so a slot out of order or a wrong id text fails here even though the library's
// own headers agree with themselves.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sdk/analytics/helpers/event_metadata.h>
#include <sdk/analytics/helpers/event_metadata_packet.h>
#include <sdk/analytics/i_consuming_device_agent.h>
#include <sdk/analytics/i_engine.h>
#include <sdk/analytics/i_integration.h>
#include <sdk/helpers/device_info.h>
#include <sdk/helpers/integration_diagnostic_event.h>
#include <sdk/helpers/lib_context.h>
#include <sdk/helpers/string.h>

#include "src/loader/mirror_checks.h"

namespace lumo::sdk {
namespace {

using namespace lumo::sdk::analytics;

// Views a library object through a mirror declaration using mirror::opaqueCast. It hands back a
// mutable pointer from a const IRefCountable pointer, so the tests can call mirror slots that are
// not const.
template<class MirrorType>
MirrorType* asMirror(const IRefCountable* object)
{
    return mirror::opaqueCast<MirrorType>(object);
}

// Result and plain structs cross the boundary through out-parameters, so each library layout must
// match its mirror's size. Otherwise a write would overrun, or fall short of, the server's buffer.
// Field order is checked by the values read back below.
static_assert(sizeof(Error) == sizeof(mirror::Error));
static_assert(sizeof(Result<const IString*>) == sizeof(mirror::Result<mirror::IString*>));
static_assert(sizeof(Result<void>) == sizeof(mirror::VoidResult));
static_assert(sizeof(Result<IAction::Result>) == sizeof(mirror::Result<mirror::ActionResult>));
static_assert(sizeof(Uuid) == sizeof(mirror::Uuid));
static_assert(sizeof(Rect) == sizeof(mirror::Rect));

// Reads the text through the mirror's str slot and checks the id table against kString's list,
// alongside a list of other interfaces' ids.
TEST(SdkAbi, StringSlotsAndIds)
{
    const auto string = makePtr<String>("text");
    auto* const m = asMirror<mirror::IString>(string.get());
    EXPECT_STREQ(m->str(), "text");
    mirror::expectIdTable(m, mirror::idList(mirror::ids::kString),
        {"lumo::sdk::IDeviceInfo", "lumo::sdk::IStringMap"});
}

TEST(SdkAbi, DeviceInfoSlotsAndIds)
{
    // Every setter gets a distinct text equal to its own name, so if two slots were swapped, the
    // failing getter shows which text it read instead.
    const auto info = makePtr<DeviceInfo>();
    info->setId("id");
    info->setVendor("vendor");
    info->setModel("model");
    info->setFirmware("firmware");
    info->setName("name");
    info->setUrl("url");
    info->setLogin("login");
    info->setPassword("password");
    info->setSharedId("sharedId");
    info->setLogicalId("logicalId");
    // A nonzero channel number makes the value distinguishable from a zero-initialised field.
    info->setChannelNumber(7);

    auto* const m = asMirror<mirror::IDeviceInfo>(info.get());
    EXPECT_STREQ(m->id(), "id");
    EXPECT_STREQ(m->vendor(), "vendor");
    EXPECT_STREQ(m->model(), "model");
    EXPECT_STREQ(m->firmware(), "firmware");
    EXPECT_STREQ(m->name(), "name");
    EXPECT_STREQ(m->url(), "url");
    EXPECT_STREQ(m->login(), "login");
    EXPECT_STREQ(m->password(), "password");
    EXPECT_STREQ(m->sharedId(), "sharedId");
    EXPECT_STREQ(m->logicalId(), "logicalId");
    EXPECT_EQ(m->channelNumber(), 7);
    mirror::expectIdTable(m, mirror::idList(mirror::ids::kDeviceInfo), {"lumo::sdk::IString"});
}

TEST(SdkAbi, EventMetadataSlotsAndIds)
{
    const auto event = makePtr<EventMetadata>();
    event->setTypeId("type");
    // 0.25 is exact in binary, so the float can be compared with EXPECT_EQ.
    event->setConfidence(0.25F);
    event->setCaption("caption");
    event->setDescription("description");
    event->setIsActive(true);
    Uuid trackId;
    // Fills the track id with the bytes 1, 2, ... in order. Reading byte 0 as 1 and byte 15 as 16
    // checks that all 16 bytes are copied in order.
    for (size_t i = 0; i < trackId.bytes.size(); ++i)
        trackId.bytes[i] = static_cast<uint8_t>(i + 1);
    event->setTrackId(trackId);
    event->setKey("key");
    // The distinct values 1 to 4 make any swap of the x, y, width and height fields show.
    event->setBoundingBox(Rect(1, 2, 3, 4));
    event->addAttribute(makePtr<Attribute>("name", "value"));

    auto* const m = asMirror<mirror::IEventMetadata>(event.get());
    EXPECT_STREQ(m->typeId(), "type");
    EXPECT_EQ(m->confidence(), 0.25F);
    EXPECT_EQ(m->attributeCount(), 1);
    // getAttribute hands the caller a new reference. The count of 2 is the event's reference plus
    // the caller's, which the caller must release, as the next lines do.
    const mirror::IRefCountable* const attribute = m->getAttribute(0);
    ASSERT_NE(attribute, nullptr);
    EXPECT_EQ(mirror::refCount(attribute), 2) << "one reference for the caller";
    attribute->releaseRef();
    // Index 1 is past the single attribute added, so the slot must return null.
    EXPECT_EQ(m->getAttribute(1), nullptr);
    EXPECT_STREQ(m->caption(), "caption");
    EXPECT_STREQ(m->description(), "description");
    EXPECT_TRUE(m->isActive());
    mirror::Uuid readTrackId{};
    m->getTrackId(&readTrackId);
    EXPECT_EQ(readTrackId.bytes[0], 1);
    EXPECT_EQ(readTrackId.bytes[15], 16);
    EXPECT_STREQ(m->key(), "key");
    mirror::Rect box{};
    m->getBoundingBox(&box);
    EXPECT_EQ(box.x, 1);
    EXPECT_EQ(box.y, 2);
    EXPECT_EQ(box.width, 3);
    EXPECT_EQ(box.height, 4);

    mirror::expectIdTable(m, mirror::idList(mirror::ids::kEventMetadata),
        {"lumo::sdk::analytics::IEventMetadataPacket", "lumo::sdk::analytics::IObjectMetadata"});
}

TEST(SdkAbi, EventMetadataPacketSlotsAndIds)
{
    const auto packet = makePtr<EventMetadataPacket>();
    // This timestamp does not fit in 32 bits, so a slot or field narrowed to 32 bits would read
    // back a different value.
    packet->setTimestampUs(1'000'000'000'001);
    packet->setDurationUs(5);
    packet->setFlags(static_cast<IDataPacket::Flags>(3));
    const auto event = makePtr<EventMetadata>();
    event->setTypeId("type");
    packet->addItem(event);

    auto* const m = asMirror<mirror::IEventMetadataPacket>(packet.get());
    EXPECT_EQ(m->timestampUs(), 1'000'000'000'001);
    EXPECT_EQ(m->durationUs(), 5);
    EXPECT_EQ(m->count(), 1);
    const mirror::IEventMetadata* const item = m->getAt(0);
    // The addresses are compared as void pointers because the mirror and library pointer types are
    // unrelated. The item read back must be the very object that was added.
    ASSERT_EQ(static_cast<const void*>(item), static_cast<const void*>(event.get()));
    EXPECT_STREQ(item->typeId(), "type");
    // getAt also returns a reference that the caller owns, so it is released here.
    item->releaseRef();
    EXPECT_EQ(m->flags(), 3u);

    mirror::expectIdTable(m, mirror::idList(mirror::ids::kEventMetadataPacket),
        {"lumo::sdk::analytics::IEventMetadata", "lumo::sdk::analytics::IObjectMetadataPacket1",
            "lumo::sdk::analytics::ICustomMetadataPacket"});
}

TEST(SdkAbi, IntegrationDiagnosticEventSlotsAndIds)
{
    const auto event = makePtr<IntegrationDiagnosticEvent>(
        IIntegrationDiagnosticEvent::Level::error, "caption", "description");
    auto* const m = asMirror<mirror::IIntegrationDiagnosticEvent>(event.get());
    // Level::error is expected to read as 2 through the mirror.
    EXPECT_EQ(m->level(), 2);
    EXPECT_STREQ(m->caption(), "caption");
    EXPECT_STREQ(m->description(), "description");
    mirror::expectIdTable(m, mirror::idList(mirror::ids::kIntegrationDiagnosticEvent),
        {"lumo::sdk::IString"});
}

TEST(SdkAbi, LibContextSlots)
{
    // Stands in for a registry, writing into a bool the test owns when it is destroyed. This lets
    // the test see that the context deleted it.
    class Registry final: public IRefCountableRegistry
    {
    public:
        explicit Registry(bool* deleted): m_deleted(deleted) {}
        ~Registry() override { *m_deleted = true; }
        void onRefCountableCreated(IRefCountable*, int) override {}
        void onRefCountableDestroyed(IRefCountable*, int) override {}

    private:
        bool* m_deleted;
    };

    bool deleted = false;
    // Created with plain new because ownership ends at the delete through the mirror below, not
    // through a smart pointer.
    auto* const context = new LibContext();
    // The cast to ILibContext first gives the address of the interface subobject that the mirror
    // describes.
    auto* const m = mirror::opaqueCast<mirror::ILibContext>(static_cast<ILibContext*>(context));
    m->setName("named");
    EXPECT_EQ(context->name(), "named");
    auto* const registry = new Registry(&deleted);
    m->setRefCountableRegistry(mirror::opaqueCast<mirror::IRefCountableRegistry>(
        static_cast<IRefCountableRegistry*>(registry)));
    EXPECT_EQ(context->refCountableRegistry(), registry);
    // Deleting through the mirror runs the destructor slot. The flag then shows that the context
    // destroyed the registry handed to it.
    delete m; //< Slot [1]: the context deletes the registry it owns.
    EXPECT_TRUE(deleted);
}

// Implementations that record which operation ran, to check the interfaces' slot order.
class Recorder
{
public:
    // Mutable so that the const overrides can record their name too.
    mutable std::string lastCall;
};

class StubIntegration final: public RefCountable<analytics::IIntegration>, public Recorder
{
public:
    void setUtilityProvider(IUtilityProvider*) override { lastCall = "setUtilityProvider"; }
    void getManifest(Result<const IString*>* out) const override
    {
        lastCall = "getManifest";
        *out = Result<const IString*>(new String("manifest"));
    }
    void doCreateEngine(Result<IEngine*>*) override { lastCall = "doCreateEngine"; }
};

class StubEngine final: public RefCountable<IEngine>, public Recorder
{
public:
    void setEngineInfo(const IEngineInfo*) override { lastCall = "setEngineInfo"; }
    void doSetSettings(Result<const ISettingsResponse*>*, const IStringMap*) override
    {
        lastCall = "doSetSettings";
    }
    void getIntegrationSideSettings(Result<const ISettingsResponse*>*) const override
    {
        lastCall = "getIntegrationSideSettings";
    }
    void getManifest(Result<const IString*>*) const override { lastCall = "getManifest"; }
    bool isCompatible(const IDeviceInfo*) const override
    {
        lastCall = "isCompatible";
        return true;
    }
    void doObtainDeviceAgent(Result<IDeviceAgent*>*, const IDeviceInfo*) override
    {
        lastCall = "doObtainDeviceAgent";
    }
    void doExecuteAction(Result<IAction::Result>*, const IAction*) override
    {
        lastCall = "doExecuteAction";
    }
    void setHandler(IHandler*) override { lastCall = "setHandler"; }
    void doGetSettingsOnActiveSettingChange(
        Result<const IActiveSettingChangedResponse*>*, const IActiveSettingChangedAction*) override
    {
        lastCall = "doGetSettingsOnActiveSettingChange";
    }
};

class StubDeviceAgent final: public RefCountable<IConsumingDeviceAgent>, public Recorder
{
public:
    void doSetSettings(Result<const ISettingsResponse*>*, const IStringMap*) override
    {
        lastCall = "doSetSettings";
    }
    void getIntegrationSideSettings(Result<const ISettingsResponse*>*) const override
    {
        lastCall = "getIntegrationSideSettings";
    }
    void getManifest(Result<const IString*>*) const override { lastCall = "getManifest"; }
    void setHandler(IHandler*) override { lastCall = "setHandler"; }
    void doSetNeededMetadataTypes(Result<void>*, const IMetadataTypes*) override
    {
        lastCall = "doSetNeededMetadataTypes";
    }
    void doPushDataPacket(Result<void>*, IDataPacket*) override { lastCall = "doPushDataPacket"; }
    void finalize() override { lastCall = "finalize"; }
    void doGetSettingsOnActiveSettingChange(
        Result<const IActiveSettingChangedResponse*>*, const IActiveSettingChangedAction*) override
    {
        lastCall = "doGetSettingsOnActiveSettingChange";
    }
};

TEST(SdkAbi, IntegrationInterfaceSlotsAndIds)
{
    const auto integration = makePtr<StubIntegration>();
    // Casting to the interface first and then to IRefCountable yields the IIntegration subobject
    // address, which is the pointer the server is handed.
    auto* const m = asMirror<mirror::IIntegration>(
        static_cast<const IRefCountable*>(static_cast<analytics::IIntegration*>(integration.get())));

    m->setUtilityProvider(nullptr);
    EXPECT_EQ(integration->lastCall, "setUtilityProvider");
    // The error code starts at -1, so reading 0 afterwards proves the library wrote the error
    // field rather than leaving a zero in place.
    mirror::Result<mirror::IString*> manifest{{-1, nullptr}, nullptr};
    m->getManifest(&manifest);
    EXPECT_EQ(integration->lastCall, "getManifest");
    EXPECT_EQ(manifest.error.errorCode, 0);
    EXPECT_EQ(manifest.error.errorMessage, nullptr);
    ASSERT_NE(manifest.value, nullptr);
    EXPECT_STREQ(manifest.value->str(), "manifest");
    EXPECT_EQ(manifest.value->releaseRef(), 0);
    // The stub's doCreateEngine only records its name and leaves this result untouched.
    mirror::Result<mirror::IRefCountable*> engine{};
    m->doCreateEngine(&engine);
    EXPECT_EQ(integration->lastCall, "doCreateEngine");

    mirror::expectIdTable(m, mirror::idList(mirror::ids::kIntegration),
        {"lumo::sdk::analytics::IEngine", "lumo::sdk::analytics::IIntegration1"});
}

TEST(SdkAbi, EngineInterfaceSlotsAndIds)
{
    const auto engine = makePtr<StubEngine>();
    auto* const m = asMirror<mirror::IEngine>(
        static_cast<const IRefCountable*>(static_cast<IEngine*>(engine.get())));
    mirror::Result<mirror::IRefCountable*> out{};
    mirror::Result<mirror::IString*> manifest{};
    mirror::Result<mirror::ActionResult> action{};

    // Calls are listed in the mirror's slot order. Each slot must land on the override of the same
    // name; a slot reaching another override records the wrong name.
    const std::vector<std::pair<std::function<void()>, std::string>> calls = {
        {[&] { m->setEngineInfo(nullptr); }, "setEngineInfo"},
        {[&] { m->doSetSettings(&out, nullptr); }, "doSetSettings"},
        {[&] { m->getIntegrationSideSettings(&out); }, "getIntegrationSideSettings"},
        {[&] { m->getManifest(&manifest); }, "getManifest"},
        {[&] { EXPECT_TRUE(m->isCompatible(nullptr)); }, "isCompatible"},
        {[&] { m->doObtainDeviceAgent(&out, nullptr); }, "doObtainDeviceAgent"},
        {[&] { m->doExecuteAction(&action, nullptr); }, "doExecuteAction"},
        {[&] { m->setHandler(nullptr); }, "setHandler"},
        {[&] { m->doGetSettingsOnActiveSettingChange(&out, nullptr); },
            "doGetSettingsOnActiveSettingChange"},
    };
    for (const auto& [call, name]: calls)
    {
        // Clearing first keeps a slot that ran no override from passing on the previous call's
        // name.
        engine->lastCall.clear();
        call();
        EXPECT_EQ(engine->lastCall, name);
    }

    mirror::expectIdTable(m, mirror::idList(mirror::ids::kEngine),
        {"lumo::sdk::analytics::IDeviceAgent", "lumo::sdk::analytics::IEngine0",
            "lumo::sdk::analytics::IIntegration"});
}

TEST(SdkAbi, ConsumingDeviceAgentInterfaceSlotsAndIds)
{
    const auto agent = makePtr<StubDeviceAgent>();
    auto* const m = asMirror<mirror::IConsumingDeviceAgent>(
        static_cast<const IRefCountable*>(static_cast<IConsumingDeviceAgent*>(agent.get())));
    mirror::Result<mirror::IRefCountable*> out{};
    mirror::Result<mirror::IString*> manifest{};
    mirror::VoidResult result{};

    const std::vector<std::pair<std::function<void()>, std::string>> calls = {
        {[&] { m->doSetSettings(&out, nullptr); }, "doSetSettings"},
        {[&] { m->getIntegrationSideSettings(&out); }, "getIntegrationSideSettings"},
        {[&] { m->getManifest(&manifest); }, "getManifest"},
        {[&] { m->setHandler(nullptr); }, "setHandler"},
        {[&] { m->doSetNeededMetadataTypes(&result, nullptr); }, "doSetNeededMetadataTypes"},
        {[&] { m->doPushDataPacket(&result, nullptr); }, "doPushDataPacket"},
        {[&] { m->finalize(); }, "finalize"},
        {[&] { m->doGetSettingsOnActiveSettingChange(&out, nullptr); },
            "doGetSettingsOnActiveSettingChange"},
    };
    for (const auto& [call, name]: calls)
    {
        agent->lastCall.clear();
        call();
        EXPECT_EQ(agent->lastCall, name);
    }

    mirror::expectIdTable(m, mirror::idList(mirror::ids::kConsumingDeviceAgent),
        {"lumo::sdk::analytics::IEngine", "lumo::sdk::analytics::IConsumingDeviceAgent0"});
}

} // namespace
} // namespace lumo::sdk
