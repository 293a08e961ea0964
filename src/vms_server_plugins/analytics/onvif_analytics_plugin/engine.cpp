/*
 * Implements the engine. The constructor reads the manifest file and decodes it. isCompatible()
 * and doObtainDeviceAgent() first make a corrected copy of the server's device description with
 * fixDeviceInfo(), then pass it to DeviceAgent. fixDeviceInfo() copies every text field, refusing
 * a null one, and then lets vendorSpecificUpdate() adjust the URL. isCompatible(),
 * doObtainDeviceAgent() and getManifest() catch every exception and turn it into false or an SDK
 * error result.
 */
#include "engine.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include <QtCore/QString>

#include <platform/utils/to_string.h>
#include <platform/utils/url.h>
#include <reflect/json/deserializer.h>
#include <reflect/json/serializer.h>
#include <sdk/helpers/error.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>
#include <vms_server_plugins/utils/analytics/manifest_file_helper.h>
#include <vms_server_plugins/utils/exception.h>
#include <vms_server_plugins/utils/log_utils.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace {

constexpr char kManifestDirectory[] = "onvif";
constexpr char kManifestName[] = "manifest";
constexpr char kDeviceServicePath[] = "/onvif/device_service";

constexpr char kUnknownException[] = "Unknown exception occurred";

// What the standard library says when a string is built from a null pointer.
constexpr char kNullTextMessage[] = "basic_string: construction from null is not valid";

// Turns a null text into a std::logic_error that the callers' handlers catch, instead of building
// a std::string from a null pointer, which the language leaves undefined.
std::string copyText(const char* text)
{
    if (!text)
        throw std::logic_error(kNullTextMessage);
    return std::string(text);
}

} // namespace

Engine::Engine(lumo::sdk::analytics::Integration* integration):
    lumo::sdk::analytics::Engine(/*verboseOutput*/ false, integration->instanceId()),
    m_integration(integration)
{
    const QByteArray text = lumo::vms_server_plugins::utils::analytics::readManifestFile(
        kManifestDirectory, kManifestName);

    // Decoding goes into a local record and is moved in only on success, so a partly filled record
    // never replaces the default m_manifest.
    EngineManifest decoded;
    const auto result = lumo::reflect::json::deserialize(
        std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
        &decoded,
        lumo::reflect::json::DeserializationFlag::skipInvalidValues);
    if (result.succeeded)
        m_manifest = std::move(decoded);
    else
        LUMO_LOG(3, logTag(), "Failed to deserialize manifest: %1", result.toString());
}

Engine::~Engine() = default;

lumo::log::Tag Engine::logTag() const
{
    // The tag is the class name followed by the engine's address in hex, so the logs of two
    // engines can be told apart.
    return lumo::log::Tag(QString("%1(0x%2%3)").arg(
        lumo::detail::toString(typeid(Engine)),
        QString::number(reinterpret_cast<quintptr>(this), 16),
        QString()));
}

bool Engine::isCompatible(const lumo::sdk::IDeviceInfo* deviceInfo) const
{
    // Nothing may reach the server as an exception: whatever fails is no camera served.
    try
    {
        lumo::sdk::Ptr<lumo::sdk::DeviceInfo> fixed;
        // A failure to copy the description (no description, a null text) only means the camera is
        // not served and is logged at level 5. Failures of the test itself reach the outer
        // handlers and are logged at level 3.
        try
        {
            fixed = fixDeviceInfo(deviceInfo);
        }
        catch (const std::exception& e)
        {
            LUMO_LOG(5, logTag(), "Not compatible: %1", e.what());
            return false;
        }
        // `fixed` keeps the copy alive until the test has returned.
        return DeviceAgent::isCompatible(fixed.get());
    }
    catch (const std::exception& e)
    {
        // No descriptor, thread or memory for the test: the server must learn why.
        LUMO_LOG(3, logTag(), "Compatibility test failed: %1", e.what());
    }
    catch (...)
    {
        LUMO_LOG(3, logTag(), "Compatibility test failed: %1", kUnknownException);
    }
    return false;
}

void Engine::doObtainDeviceAgent(
    lumo::sdk::Result<lumo::sdk::analytics::IDeviceAgent*>* outResult,
    const lumo::sdk::IDeviceInfo* deviceInfo)
{
    using lumo::vms_server_plugins::utils::Exception;
    // Handlers run from the most specific to the least. The plugin's Exception and system errors
    // are mapped through Exception; any other failure becomes internalError with its message.
    try
    {
        // The agent copies what it needs while it is built: the copy goes with this call.
        const lumo::sdk::Ptr<lumo::sdk::DeviceInfo> fixed = fixDeviceInfo(deviceInfo);
        // The instance id is asked of the integration on each call, not kept by the engine.
        const std::string instanceId = m_integration->instanceId();
        // If the constructor throws, nothing is stored in outResult until a handler writes the
        // error. On success the raw pointer is released into outResult.
        auto agent = std::make_unique<DeviceAgent>(
            fixed.get(), m_manifest, instanceId, /*verboseOutput*/ false);
        *outResult = agent.release();
    }
    catch (const Exception& e)
    {
        *outResult = e.toSdkError();
    }
    catch (const std::system_error& e)
    {
        *outResult = Exception(e).toSdkError();
    }
    catch (const std::exception& e)
    {
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::internalError, e.what());
    }
    catch (...)
    {
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::internalError, kUnknownException);
    }
}

void Engine::getManifest(lumo::sdk::Result<const lumo::sdk::IString*>* outResult) const
{
    try
    {
        // Whatever the base call throws becomes an internalError result instead of leaving the
        // method.
        lumo::sdk::analytics::Engine::getManifest(outResult);
    }
    catch (const std::exception& e)
    {
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::internalError, e.what());
    }
    catch (...)
    {
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::internalError, kUnknownException);
    }
}

std::string Engine::manifestString() const
{
    // Serialises the whole record, disabledTypes included, as the reflection visitor lists its
    // fields.
    return lumo::reflect::json::serialize(m_manifest);
}

lumo::sdk::Ptr<lumo::sdk::DeviceInfo> Engine::fixDeviceInfo(
    const lumo::sdk::IDeviceInfo* deviceInfo) const
{
    // Checked before any copy is made.
    if (!deviceInfo)
        throw std::invalid_argument("No device info");

    // Every text is copied into the new description, so the result holds no pointer into the
    // server's object.
    auto copy = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
    copy->setId(copyText(deviceInfo->id()));
    copy->setVendor(copyText(deviceInfo->vendor()));
    copy->setModel(copyText(deviceInfo->model()));
    copy->setFirmware(copyText(deviceInfo->firmware()));
    copy->setName(copyText(deviceInfo->name()));
    copy->setUrl(copyText(deviceInfo->url()));
    copy->setLogin(copyText(deviceInfo->login()));
    copy->setPassword(copyText(deviceInfo->password()));
    copy->setSharedId(copyText(deviceInfo->sharedId()));
    copy->setLogicalId(copyText(deviceInfo->logicalId()));
    copy->setChannelNumber(deviceInfo->channelNumber());

    // Runs last, on the finished copy, so the vendor rules see the copied vendor and URL.
    vendorSpecificUpdate(copy.get());
    return copy;
}

void Engine::vendorSpecificUpdate(lumo::sdk::DeviceInfo* deviceInfo) const
{
    // The vendor test is a case-insensitive prefix test: "AXIS Communications" and "axis" both
    // match.
    const QString vendor = QString::fromUtf8(deviceInfo->vendor()).toLower();
    if (!vendor.startsWith(QStringLiteral("axis")))
        return;

    lumo::Url url(deviceInfo->url());
    // An invalid URL has no text form to store back: it stays as the server gave it, so that
    // the failure that follows names it.
    if (!url.isValid())
        return;
    // Only the path is set, to the standard device-service path, and the result is stored back as
    // text.
    url.setPath(kDeviceServicePath);
    deviceInfo->setUrl(url.toStdString());
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
