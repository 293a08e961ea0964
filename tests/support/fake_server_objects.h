#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sdk/analytics/i_device_agent.h>
#include <sdk/analytics/i_metadata_types.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/i_device_info.h>
#include <sdk/i_string_list.h>

namespace lumo::test {

/// The server's list of texts; an empty optional is a null entry.
class FakeStringList final: public lumo::sdk::RefCountable<lumo::sdk::IStringList>
{
public:
    explicit FakeStringList(std::vector<std::optional<std::string>> items);

    int count() const override;
    const char* at(int i) const override;

private:
    std::vector<std::optional<std::string>> m_items;
};

/// The server's needed metadata types; an empty optional answers a null list.
class FakeMetadataTypes final: public lumo::sdk::RefCountable<lumo::sdk::analytics::IMetadataTypes>
{
public:
    explicit FakeMetadataTypes(
        std::optional<std::vector<std::optional<std::string>>> eventTypeIds,
        std::optional<std::vector<std::optional<std::string>>> objectTypeIds = std::nullopt);

    /// Event type ids only (no null entries), no object type list.
    static lumo::sdk::Ptr<FakeMetadataTypes> events(const std::vector<std::string>& eventTypeIds);

    const lumo::sdk::IStringList* eventTypeIds() const override;
    const lumo::sdk::IStringList* objectTypeIds() const override;

private:
    lumo::sdk::Ptr<FakeStringList> m_eventTypeIds;
    lumo::sdk::Ptr<FakeStringList> m_objectTypeIds;
};

/// A device description as the server hands it over: every text may be null.
class FakeDeviceInfo final: public lumo::sdk::RefCountable<lumo::sdk::IDeviceInfo>
{
public:
    /// Every text empty (not null), channel number 0.
    FakeDeviceInfo() = default;

    const char* id() const override { return text(m_id); }
    const char* vendor() const override { return text(m_vendor); }
    const char* model() const override { return text(m_model); }
    const char* firmware() const override { return text(m_firmware); }
    const char* name() const override { return text(m_name); }
    const char* url() const override { return text(m_url); }
    const char* login() const override { return text(m_login); }
    const char* password() const override { return text(m_password); }
    const char* sharedId() const override { return text(m_sharedId); }
    const char* logicalId() const override { return text(m_logicalId); }
    int channelNumber() const override { return m_channelNumber; }

    std::optional<std::string> m_id{""};
    std::optional<std::string> m_vendor{""};
    std::optional<std::string> m_model{""};
    std::optional<std::string> m_firmware{""};
    std::optional<std::string> m_name{""};
    std::optional<std::string> m_url{""};
    std::optional<std::string> m_login{""};
    std::optional<std::string> m_password{""};
    std::optional<std::string> m_sharedId{""};
    std::optional<std::string> m_logicalId{""};
    int m_channelNumber = 0;

private:
    static const char* text(const std::optional<std::string>& value)
    {
        return value ? value->c_str() : nullptr;
    }
};

/// One event of a delivered packet, copied out of the SDK object.
struct DeliveredEvent
{
    std::string typeId;
    std::string caption;
    bool isActive = false;
    std::string key;
};

/// One metadata packet the handler received, copied out of the SDK object.
struct DeliveredPacket
{
    int64_t timestampUs = 0;
    bool isEventPacket = false;
    std::vector<DeliveredEvent> events;
    std::thread::id thread;
};

/// The server's device agent handler: copies every packet it receives. Thread-safe.
class RecordingDeviceAgentHandler final:
    public lumo::sdk::RefCountable<lumo::sdk::analytics::IDeviceAgent::IHandler>
{
public:
    void onMetadataPacket(lumo::sdk::analytics::IMetadataPacket* metadataPacket) override;
    void onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent* event) override;
    void onManifest(const lumo::sdk::IString* manifest) override;

    std::vector<DeliveredPacket> packets() const;
    std::size_t packetCount() const;
    /// Waits until at least `count` packets have arrived; false on timeout.
    bool waitForPackets(std::size_t count, std::chrono::milliseconds timeout) const;
    int diagnosticEventCount() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<DeliveredPacket> m_packets;
    int m_diagnosticEvents = 0;
};

} // namespace lumo::test
