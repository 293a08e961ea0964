/*
 * Implements a device agent base that sits between the server and a subclass. The server's calls
 * arrive in the do/get/set methods, and data packets are routed to the push hooks by the interface
 * they support. Metadata packets the subclass produces are delivered to the stored handler,
 * whether they come from pullMetadataPackets() after each data packet or from pushMetadataPacket()
 * at any time. Every delivery, whether metadata, diagnostic event or manifest, runs with m_mutex
 * held, so deliveries of one agent are serialized. Settings merged by doSetSettings() are read
 * back through settingValue() and currentSettings(), and the lines printed here start with the
 * device prefix built in the constructor.
 */
#include "consuming_device_agent.h"

#include <platform/kit/debug.h>
#include <platform/kit/utils.h>
#include <sdk/analytics/i_compound_metadata_packet.h>
#include <sdk/analytics/i_event_metadata_packet.h>
#include <sdk/analytics/i_metadata.h>
#include <sdk/analytics/i_object_metadata_packet.h>
#include <sdk/analytics/i_object_track_best_shot_packet.h>
#include <sdk/analytics/i_object_track_title_packet.h>
#include <sdk/helpers/error.h>
#include <sdk/helpers/integration_diagnostic_event.h>
#include <sdk/helpers/lib_context.h>
#include <sdk/helpers/string.h>
#include <sdk/helpers/to_string.h>

namespace lumo::sdk::analytics {

namespace {

// Source name given with each assertion report printed by printAssertionFailed().
constexpr char kSourceFile[] = "sdk/analytics/helpers/consuming_device_agent";

// Called once, from the constructor. For example, library name lib, instance id 2 and device id 7
// give "[lib_2_device_7] ". An empty instance id drops "_2", and a null deviceInfo drops the whole
// "_7" part including its underscore.
std::string makePrintPrefix(const std::string& integrationInstanceId, const IDeviceInfo* deviceInfo)
{
    std::string prefix = "[" + libContext().name();
    if (!integrationInstanceId.empty())
        prefix += "_" + integrationInstanceId;
    prefix += "_device";
    if (deviceInfo)
    {
        // A null id from the server reads as the empty text.
        const char* const id = deviceInfo->id();
        prefix += "_" + std::string(id ? id : "");
    }
    return prefix + "] ";
}

// -1 marks a packet pushed alone, which gets no index. Index 3 of a pulled list gives " #3", so a
// caption reads "Object metadata packet #3".
std::string packetIndexName(int packetIndex)
{
    return packetIndex == -1 ? std::string() : " #" + std::to_string(packetIndex);
}

} // namespace

ConsumingDeviceAgent::ConsumingDeviceAgent(
    const IDeviceInfo* deviceInfo,
    bool verboseOutput,
    const std::string& integrationInstanceId)
    :
    m_logUtils(verboseOutput, makePrintPrefix(integrationInstanceId, deviceInfo))
{
    // The report goes through printAssertionFailed(), which relies on m_logUtils already being
    // built by the initializer list.
    if (!deviceInfo)
        printAssertionFailed("deviceInfo", __LINE__);
    LUMO_KIT_PRINT() << m_logUtils.printPrefix << "Created " << static_cast<const void*>(this);
}

ConsumingDeviceAgent::~ConsumingDeviceAgent()
{
    LUMO_KIT_PRINT() << m_logUtils.printPrefix << "Destroyed " << static_cast<const void*>(this);
}

void ConsumingDeviceAgent::doSetSettings(
    Result<const ISettingsResponse*>* outResult, const IStringMap* settings)
{
    // On conversion failure settingsReceived() is not called, so the subclass is only told about
    // settings that converted.
    if (!m_logUtils.convertAndOutputStringMap(&m_settings, settings, "Received settings", 0))
    {
        *outResult = error(ErrorCode::invalidParams, "Settings are invalid");
        return;
    }
    *outResult = settingsReceived();
}

void ConsumingDeviceAgent::getIntegrationSideSettings(
    Result<const ISettingsResponse*>* /*outResult*/) const
{
}

// manifestString() is called anew on each request, so its result may change between calls;
// pushManifest() sends such a change without waiting for a request.
void ConsumingDeviceAgent::getManifest(Result<const IString*>* outResult) const
{
    *outResult = Result<const IString*>(new String(manifestString()));
}

void ConsumingDeviceAgent::setHandler(IDeviceAgent::IHandler* handler)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Assigned under the mutex, so a delivery already holding the lock finishes with the handler
    // it started with; every read of m_handler in this file also takes this lock.
    m_handler = shareToPtr(handler);
}

void ConsumingDeviceAgent::doSetNeededMetadataTypes(
    Result<void>* /*outResult*/, const IMetadataTypes* /*neededMetadataTypes*/)
{
}

void ConsumingDeviceAgent::doPushDataPacket(Result<void>* outResult, IDataPacket* dataPacket)
{
    const std::string& p = m_logUtils.printPrefix;
    const bool verbose = m_logUtils.verboseOutput;

    if (verbose)
        LUMO_KIT_PRINT() << p << "doPushDataPacket" << "() BEGIN";

    // Failures are printed whether or not output is verbose; "END " appears only in verbose mode,
    // where it closes the BEGIN line. The lambda returns void, which lets each check end with
    // return fail(...).
    const auto fail =
        [&](ErrorCode errorCode, const std::string& message)
        {
            LUMO_KIT_PRINT() << p << "doPushDataPacket" << "() " << (verbose ? "END " : "")
                << "-> " << toString(errorCode) << ": " << message;
            *outResult = error(errorCode, message);
        };

    if (!dataPacket)
        return fail(ErrorCode::invalidParams, "dataPacket is null; discarding it.");

    // Checked before dispatch, so no hook sees a negative timestamp; 0 passes.
    if (const int64_t timestampUs = dataPacket->timestampUs(); timestampUs < 0)
    {
        return fail(ErrorCode::invalidParams,
            "dataPacket has invalid timestamp " + std::to_string(timestampUs)
                + "; discarding the packet.");
    }

    // Interfaces are tried in this order and the first match wins, so a packet that is both a
    // compressed frame and a custom metadata packet reaches only pushCompressedVideoFrame().
    if (const auto videoFrame = dataPacket->queryInterface<ICompressedVideoPacket>())
    {
        if (!pushCompressedVideoFrame(videoFrame))
            return fail(ErrorCode::otherError, "pushCompressedVideoFrame() failed.");
    }
    else if (const auto uncompressedFrame = dataPacket->queryInterface<IUncompressedVideoFrame>())
    {
        if (!pushUncompressedVideoFrame(uncompressedFrame))
            return fail(ErrorCode::otherError, "pushUncompressedVideoFrame() failed.");
    }
    else if (const auto customPacket = dataPacket->queryInterface<ICustomMetadataPacket>())
    {
        if (!pushCustomMetadataPacket(customPacket))
            return fail(ErrorCode::otherError, "pushCustomMetadataPacket() failed.");
    }
    else
    {
        return fail(ErrorCode::invalidParams, "Unsupported frame supplied; ignored.");
    }

    // The handler is checked only after the hook has consumed the packet. Without a handler the
    // hook still runs, but the pull step is skipped and the call fails with internalError.
    bool hasHandler = false;
    {
        // setHandler() may run at the same time on another server thread.
        const std::lock_guard<std::mutex> lock(m_mutex);
        // This is only a snapshot: the handler may change before delivery, so
        // processMetadataPacket() checks it again under the lock.
        hasHandler = static_cast<bool>(m_handler);
    }
    if (!hasHandler)
        return fail(ErrorCode::internalError, "setHandler() was not called.");

    std::vector<Ptr<IMetadataPacket>> metadataPackets;
    // On false nothing is delivered, not even packets already appended to the vector.
    if (!pullMetadataPackets(&metadataPackets))
        return fail(ErrorCode::otherError, "pullMetadataPackets() failed.");

    processMetadataPackets(metadataPackets);
    if (verbose)
        LUMO_KIT_PRINT() << p << "doPushDataPacket" << "() END";
}

void ConsumingDeviceAgent::finalize()
{
    if (m_logUtils.verboseOutput)
        LUMO_KIT_PRINT() << m_logUtils.printPrefix << "finalize" << "()";
}

void ConsumingDeviceAgent::doGetSettingsOnActiveSettingChange(
    Result<const IActiveSettingChangedResponse*>* /*outResult*/,
    const IActiveSettingChangedAction* /*activeSettingChangedAction*/)
{
}

bool ConsumingDeviceAgent::pushCompressedVideoFrame(
    Ptr<const ICompressedVideoPacket> /*videoFrame*/)
{
    return true;
}

bool ConsumingDeviceAgent::pushUncompressedVideoFrame(
    Ptr<const IUncompressedVideoFrame> /*videoFrame*/)
{
    return true;
}

bool ConsumingDeviceAgent::pushCustomMetadataPacket(
    Ptr<const ICustomMetadataPacket> /*customMetadataPacket*/)
{
    return true;
}

bool ConsumingDeviceAgent::pullMetadataPackets(
    std::vector<Ptr<IMetadataPacket>>* /*metadataPackets*/)
{
    return true;
}

Result<const ISettingsResponse*> ConsumingDeviceAgent::settingsReceived()
{
    return Result<const ISettingsResponse*>(nullptr);
}

void ConsumingDeviceAgent::pushMetadataPacket(Ptr<IMetadataPacket> metadataPacket)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The lock taken above meets processMetadataPacket()'s precondition, and -1 keeps " #n" out of
    // this packet's log lines.
    processMetadataPacket(std::move(metadataPacket), /*packetIndex*/ -1);
}

void ConsumingDeviceAgent::pushIntegrationDiagnosticEvent(
    IIntegrationDiagnosticEvent::Level level,
    std::string caption,
    std::string description) const
{
    // m_mutex is mutable so this const method can take it like the other delivery methods.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handler)
    {
        LUMO_KIT_PRINT() << m_logUtils.printPrefix << "pushIntegrationDiagnosticEvent"
            << "(): INTERNAL ERROR: "
            << "setHandler() was not called; ignoring Integration Diagnostic Event.";
        return;
    }

    // The event is held by a Ptr, which drops this method's reference on return, after
    // onDiagnosticEvent() has come back.
    const auto event = makePtr<IntegrationDiagnosticEvent>(
        level, std::move(caption), std::move(description));
    if (m_logUtils.verboseOutput)
    {
        LUMO_KIT_PRINT() << m_logUtils.printPrefix << "Producing Integration Diagnostic Event:"
            << "\n" << event->toString();
    }
    m_handler->onDiagnosticEvent(event.get());
}

void ConsumingDeviceAgent::pushManifest(const std::string& manifest)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handler)
        return;
    const auto manifestString = makePtr<String>(manifest);
    m_handler->onManifest(manifestString.get());
}

std::string ConsumingDeviceAgent::settingValue(const std::string& name) const
{
    // A setting present with an empty value also returns an empty text but prints no ERROR line,
    // so only the log tells the two cases apart.
    if (const auto it = m_settings.find(name); it != m_settings.end())
        return it->second;
    LUMO_KIT_PRINT() << m_logUtils.printPrefix << "ERROR: Requested setting "
        << kit::utils::toString(name) << " is missing; implying empty string.";
    return std::string();
}

std::map<std::string, std::string> ConsumingDeviceAgent::currentSettings() const
{
    // Returns a copy of the map, not a view of it.
    return m_settings;
}

void ConsumingDeviceAgent::processMetadataPackets(
    const std::vector<Ptr<IMetadataPacket>>& metadataPackets)
{
    // Printed before the lock is taken. An empty batch prints nothing, and the loop below then
    // does nothing.
    if (!metadataPackets.empty() && m_logUtils.verboseOutput)
    {
        LUMO_KIT_PRINT() << m_logUtils.printPrefix << "processMetadataPackets" << "(): Producing "
            << metadataPackets.size() << " metadata packet(s).";
    }

    // One lock covers the whole batch, so a packet pushed through pushMetadataPacket() cannot land
    // between packets of the same batch. Packets go out in pull order with indexes 0, 1, 2 and so
    // on.
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < static_cast<int>(metadataPackets.size()); ++i)
        processMetadataPacket(metadataPackets[i], i);
}

void ConsumingDeviceAgent::processMetadataPacket(
    Ptr<IMetadataPacket> metadataPacket, int packetIndex)
{
    const std::string& p = m_logUtils.printPrefix;

    // Checked again under the lock because doPushDataPacket() checked outside it; for
    // pushMetadataPacket() this is the only check.
    if (!m_handler)
    {
        LUMO_KIT_PRINT() << p << "processMetadataPacket" << "(): "
            << "INTERNAL ERROR: setHandler() was not called; ignoring the packet";
        return;
    }

    // A null packet is skipped without counting as a failure, and it is only mentioned in verbose
    // mode.
    if (!metadataPacket)
    {
        if (m_logUtils.verboseOutput)
        {
            LUMO_KIT_PRINT() << p << "processMetadataPacket" << "(): WARNING: Null metadata packet"
                << packetIndexName(packetIndex) << " found; discarded.";
        }
        return;
    }

    // Logged before the timestamp check, so in verbose mode a packet's summary comes before any
    // assertion report about it.
    logMetadataPacketIfNeeded(metadataPacket, packetIndex);

    // Reported only: the server decides what to make of such a packet.
    if (metadataPacket->timestampUs() < 0)
        printAssertionFailed("metadataPacket->timestampUs() >= 0", __LINE__);

    m_handler->onMetadataPacket(metadataPacket.get());
}

void ConsumingDeviceAgent::logMetadataPacketIfNeeded(
    Ptr<const IMetadataPacket> metadataPacket, int packetIndex) const
{
    if (!m_logUtils.verboseOutput)
        return;

    if (!metadataPacket)
    {
        printAssertionFailed("metadataPacket", __LINE__);
        return;
    }

    const std::string linePrefix = m_logUtils.printPrefix + "logMetadataPacketIfNeeded" + "(): ";

    std::string kind;
    // The kind only labels log lines. A packet of an unknown kind is still delivered by
    // processMetadataPacket().
    if (metadataPacket->queryInterface<IObjectMetadataPacket>())
        kind = "Object";
    else if (metadataPacket->queryInterface<IEventMetadataPacket>())
        kind = "Event";
    else if (metadataPacket->queryInterface<IObjectTrackBestShotPacket>())
        kind = "Best Shot";
    else if (metadataPacket->queryInterface<IObjectTrackTitlePacket>())
        kind = "Title";
    else
    {
        LUMO_KIT_PRINT() << linePrefix << "WARNING: Metadata packet" << packetIndexName(packetIndex)
            << " has unknown type.";
        kind = "Unknown";
    }

    const std::string caption = kind + " metadata packet" + packetIndexName(packetIndex);

    // A non-compound packet prints at most the unknown-type warning; the summary and the timestamp
    // warning below apply only to compound packets.
    const auto compoundPacket = metadataPacket->queryInterface<ICompoundMetadataPacket>();
    if (!compoundPacket)
        return;

    const int count = compoundPacket->count();
    if (count == 0)
    {
        LUMO_KIT_PRINT() << linePrefix << "WARNING: " << caption << " is empty.";
        return;
    }

    std::string items = "item(s)";
    // A single item is named by its type. One item with type id t gives "contains 1 item of type
    // t", while a count of 3 gives "contains 3 item(s)".
    if (count == 1)
    {
        // The Ptr takes over the reference returned by getAt() and releases it at the end of the
        // block.
        const Ptr<const IMetadata> item(compoundPacket->getAt(0));
        // A missing item or a null type id from the packet reads as the empty text.
        const char* const typeId = item ? item->typeId() : nullptr;
        items = "item of type " + std::string(typeId ? typeId : "");
    }
    LUMO_KIT_PRINT() << linePrefix << caption << " contains " << count << " " << items << ".";

    // Reached only for non-empty compound packets. A timestamp of 0 is warned about but, unlike a
    // negative one, not reported as a failed assertion.
    if (metadataPacket->timestampUs() == 0)
        LUMO_KIT_PRINT() << linePrefix << "WARNING: " << caption << " has timestamp 0.";
}

void ConsumingDeviceAgent::printAssertionFailed(const char* condition, int line) const
{
    // Reports through the kit assertion helper with this file's source name and the caller's line,
    // and prints each text after the device prefix.
    kit::debug::detail::assertionFailed(
        [this](const char* text) { LUMO_KIT_PRINT() << m_logUtils.printPrefix << text; },
        condition, /*message*/ "", kSourceFile, line);
}

} // namespace lumo::sdk::analytics
