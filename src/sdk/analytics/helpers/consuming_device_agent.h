#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sdk/analytics/i_compressed_video_packet.h>
#include <sdk/analytics/i_consuming_device_agent.h>
#include <sdk/analytics/i_custom_metadata_packet.h>
#include <sdk/analytics/i_metadata_packet.h>
#include <sdk/analytics/i_uncompressed_video_frame.h>
#include <sdk/helpers/log_utils.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/i_device_info.h>
#include <sdk/i_integration_diagnostic_event.h>
#include <sdk/ptr.h>
#include <sdk/result.h>

namespace lumo::sdk::analytics {

/// Base class of a device agent, the per-device object through which metadata packets flow to
/// the server.
///
/// It keeps the server's handler and delivers metadata packets to it, hands the data packets the
/// server pushes to the push hooks and collects what pullMetadataPackets() produces, records
/// settings and hands out the manifest. Lines carry the device prefix
/// "[<library name>[_<instance id>]_device[_<device id>]] ". A subclass must supply
/// manifestString(); the other hooks have defaults.
///
/// @par Thread Safety
/// One mutex guards the handler and every delivery to it (metadata packets, diagnostic events,
/// manifests) and is held while the handler runs, so deliveries of one agent never overlap and
/// arrive in the order they took the mutex. The handler must not call setHandler(),
/// pushMetadataPacket() or doPushDataPacket() of the same agent. A subclass may push metadata
/// packets from any thread; they are dropped, with an INTERNAL ERROR line, until a handler is set.
/// Settings, the print prefix and the output flag are not locked: the server's doSetSettings()
/// writes the settings, and a subclass reads them only within settingsReceived() or on the same
/// thread.
class ConsumingDeviceAgent: public RefCountable<IConsumingDeviceAgent>
{
public:
    ~ConsumingDeviceAgent() override;

    /// [5] Merges the settings into the ones received before, then calls settingsReceived().
    void doSetSettings(
        Result<const ISettingsResponse*>* outResult, const IStringMap* settings) override;

    /// [6] Leaves the out-parameter as the caller made it.
    void getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const override;

    /// [7] manifestString() as a new string whose single reference belongs to the caller.
    void getManifest(Result<const IString*>* outResult) const override;

    /// [8] Keeps a reference to the handler, under the mutex.
    void setHandler(IDeviceAgent::IHandler* handler) override;

    /// [9] Does nothing; the out-parameter stays as the caller made it.
    void doSetNeededMetadataTypes(
        Result<void>* outResult, const IMetadataTypes* neededMetadataTypes) override;

    /// [10] Hands the packet to the push hook of its kind, then delivers what
    /// pullMetadataPackets() produces. Every failure is printed and returned.
    void doPushDataPacket(Result<void>* outResult, IDataPacket* dataPacket) override;

    /// [11] Prints a line with verbose output; nothing else.
    void finalize() override;

    /// [12] Leaves the out-parameter as the caller made it.
    void doGetSettingsOnActiveSettingChange(
        Result<const IActiveSettingChangedResponse*>* outResult,
        const IActiveSettingChangedAction* activeSettingChangedAction) override;

protected:
    /// A null `deviceInfo` reports a failed assertion; the agent is built all the same. Only the
    /// device info's id is used (for the print prefix).
    ConsumingDeviceAgent(
        const IDeviceInfo* deviceInfo,
        bool verboseOutput,
        const std::string& integrationInstanceId);

    /// [13] The device agent manifest JSON; asked for on every getManifest() call.
    virtual std::string manifestString() const = 0;

    /// [14] Default: ignores the frame and succeeds. False fails doPushDataPacket().
    virtual bool pushCompressedVideoFrame(Ptr<const ICompressedVideoPacket> videoFrame);

    /// [15] Default: ignores the frame and succeeds. False fails doPushDataPacket().
    virtual bool pushUncompressedVideoFrame(Ptr<const IUncompressedVideoFrame> videoFrame);

    /// [16] Default: ignores the packet and succeeds. False fails doPushDataPacket().
    virtual bool pushCustomMetadataPacket(Ptr<const ICustomMetadataPacket> customMetadataPacket);

    /// [17] Called after each accepted data packet; appends the metadata packets to deliver.
    /// Default: adds nothing and succeeds. On false nothing it added is delivered.
    virtual bool pullMetadataPackets(std::vector<Ptr<IMetadataPacket>>* metadataPackets);

    /// [18] Called after new settings have been merged. Default: success with a null response.
    virtual Result<const ISettingsResponse*> settingsReceived();

    /// Delivers one metadata packet to the handler, under the mutex. Any thread.
    void pushMetadataPacket(Ptr<IMetadataPacket> metadataPacket);

    /// Sends a diagnostic event to the handler; dropped, with an INTERNAL ERROR line, without one.
    void pushIntegrationDiagnosticEvent(
        IIntegrationDiagnosticEvent::Level level,
        std::string caption,
        std::string description) const;

    /// Sends a new manifest text to the handler; silently dropped without one.
    void pushManifest(const std::string& manifest);

    /// The value received for the setting; an empty text, with an ERROR line, when there is none.
    std::string settingValue(const std::string& name) const;

    std::map<std::string, std::string> currentSettings() const;

private:
    void processMetadataPackets(const std::vector<Ptr<IMetadataPacket>>& metadataPackets);

    /// Precondition: m_mutex is held. `packetIndex` is the index in a pulled list, -1 for a packet
    /// pushed alone.
    void processMetadataPacket(Ptr<IMetadataPacket> metadataPacket, int packetIndex);

    void logMetadataPacketIfNeeded(
        Ptr<const IMetadataPacket> metadataPacket, int packetIndex) const;

    void printAssertionFailed(const char* condition, int line) const;

private:
    LogUtils m_logUtils;
    mutable std::mutex m_mutex; //< Guards m_handler and every delivery to it.
    Ptr<IDeviceAgent::IHandler> m_handler;
    std::map<std::string, std::string> m_settings;
};

} // namespace lumo::sdk::analytics
