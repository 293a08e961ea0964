#include <host/plugin_host.h>

#include <map>
#include <mutex>
#include <utility>

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>

#include <openssl/crypto.h>

#include <host/host_error.h>
#include <sdk/error_code.h>
#include <sdk/result.h>

namespace lumo::host {

using namespace lumo::sdk;
using namespace lumo::sdk::analytics;

namespace {

const char* errorCodeName(ErrorCode code)
{
    switch (code)
    {
        case ErrorCode::noError: return "noError";
        case ErrorCode::unauthorized: return "unauthorized";
        case ErrorCode::notImplemented: return "notImplemented";
        case ErrorCode::networkError: return "networkError";
        case ErrorCode::otherError: return "otherError";
        case ErrorCode::needMoreData: return "needMoreData";
        case ErrorCode::inProgress: return "inProgress";
        case ErrorCode::internalError: return "internalError";
        case ErrorCode::invalidParams: return "invalidParams";
    }
    return "unknown error code";
}

/// "<code name> (<code>): <message>"; takes over (releases) the error's message, which belongs to
/// whoever receives the error.
std::string takeErrorText(const Error& error)
{
    const Ptr<const IString> message(error.errorMessage());
    std::string text = std::string(errorCodeName(error.errorCode())) + " ("
        + std::to_string(static_cast<int>(error.errorCode())) + ")";
    if (message && message->str())
        text += std::string(": ") + message->str();
    return text;
}

/// Adopts the manifest string of a getManifest() call; throws HostError on an error result.
template<typename Object>
std::string manifestOf(const Object& object, const char* whose)
{
    Result<const IString*> result;
    object->getManifest(&result);
    if (!result.isOk())
    {
        const Ptr<const IString> value(result.value());
        throw HostError(std::string("cannot get the ") + whose + " manifest: "
            + takeErrorText(result.error()));
    }
    const Ptr<const IString> manifest(result.value());
    if (!manifest || !manifest->str())
        throw HostError(std::string("the ") + whose + " manifest is null");
    return manifest->str();
}

/// The registry state of every library context this process has handed a registry to, and how
/// many hosts use it. A context accepts one registry in its life and deletes it when its library is
/// unmapped. A library that its last host unloads may stay mapped (another handle holds it, or it
/// is pinned): its context lives on with that registry, and the next host to load it takes the same
/// one. An entry goes once its registry is gone: a library mapped again has a new context, perhaps
/// at the same address, which gets a new registry.
struct RegistryStates
{
    struct Entry
    {
        std::shared_ptr<const RefCountableRegistry::State> state;
        int hosts = 0;
    };

    std::mutex mutex;
    std::map<ILibContext*, Entry> entries; //< Guarded by mutex.

    static RegistryStates& instance()
    {
        static RegistryStates states;
        return states;
    }

    std::shared_ptr<const RefCountableRegistry::State> acquire(ILibContext* context)
    {
        const std::lock_guard lock(mutex);
        forgetUnmapped(); //< Also a library that another handle held and has unmapped since.
        Entry& entry = entries[context];
        if (!entry.state)
        {
            auto* const registry = new RefCountableRegistry();
            entry.state = registry->state();
            context->setRefCountableRegistry(registry); //< Ownership passes to the context.
        }
        ++entry.hosts;
        return entry.state;
    }

    /// Forgets a host's use of the library's context and unloads the library; under the lock, so
    /// that a host loading the same library meanwhile finds either the old context or a new one.
    void releaseAndUnload(std::unique_ptr<PluginLibrary>* library)
    {
        const std::lock_guard lock(mutex);
        if (const auto entry = entries.find((*library)->libContext()); entry != entries.end())
            --entry->second.hosts;
        library->reset(); //< Should this unmap the library, its context deletes the registry.
        forgetUnmapped();
    }

    /// Drops the entries of contexts that no host uses and whose registry is gone with its library.
    void forgetUnmapped()
    {
        std::erase_if(entries,
            [](const auto& item)
            {
                return item.second.hosts == 0 && !item.second.state->registryExists();
            });
    }
};

/// Releases the reference `ptr` holds and returns the count the object reported (0 when the object
/// is gone).
template<typename T>
int releaseAndCount(Ptr<T>* ptr)
{
    T* const object = ptr->releasePtr();
    return object ? object->releaseRef() : 0;
}

} // namespace

PluginHost::PluginHost(PrintFunction print, DeviceAgentHandler::PacketCallback onPacket):
    m_print(std::move(print)), m_onPacket(std::move(onPacket))
{
}

PluginHost::~PluginHost()
{
    try
    {
        release();
    }
    catch (...)
    {
        // A destructor reports nothing: callers that care call release() themselves. The plugin's
        // objects still held are leaked, not released: their code goes with the library below.
        (void) m_agent.releasePtr();
        (void) m_engine.releasePtr();
        (void) m_integration.releasePtr();
    }
    if (m_library)
        RegistryStates::instance().releaseAndUnload(&m_library);
}

void PluginHost::requireStep(bool condition, const char* what) const
{
    if (!condition)
        throw HostError(std::string("out of order: ") + what);
}

void PluginHost::loadPlugin(const std::string& path)
{
    requireStep(!m_library, "the plugin is already loaded");

    // As a server does before it loads plugins. OpenSSL frees the random state of a thread when
    // the thread ends, unless its own exit handler has already run; the plugin's I/O threads draw
    // random bytes and end when the library is unloaded or at exit, so OpenSSL's handler must be
    // registered before the plugin's, to run after them. (Without any option OpenSSL returns
    // before registering.)
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    auto library = std::make_unique<PluginLibrary>(path);

    ILibContext* const context = library->libContext();
    if (!context)
        throw HostError("plugin " + path + ": lumoLibContext() returned null");
    context->setName(library->name().c_str());
    std::shared_ptr<const RefCountableRegistry::State> registryState =
        RegistryStates::instance().acquire(context);
    const RefCountableRegistry::Counts baseline = registryState->counts();
    try
    {
        lumo::sdk::IIntegration* const plugin = library->createPlugin();
        if (!plugin)
            throw HostError("plugin " + path + ": createLumoPlugin() returned null");
        const Ptr<lumo::sdk::IIntegration> integration(plugin);
        m_integration = integration->queryInterface<lumo::sdk::analytics::IIntegration>();
        if (!m_integration)
            throw HostError("plugin " + path + ": the integration is not an analytics integration");
    }
    catch (...)
    {
        m_integration.reset();
        RegistryStates::instance().releaseAndUnload(&library);
        throw;
    }
    m_registryBaseline = baseline;
    m_registryState = std::move(registryState);
    m_library = std::move(library);
}

std::string PluginHost::sdkVersion() const
{
    requireStep(m_library != nullptr, "the plugin is not loaded");
    return m_library->sdkVersion();
}

std::string PluginHost::integrationManifest() const
{
    requireStep(m_integration != nullptr, "the plugin is not loaded");
    return manifestOf(m_integration, "integration");
}

void PluginHost::createEngine()
{
    requireStep(m_integration != nullptr, "the plugin is not loaded");
    requireStep(!m_engine, "the engine already exists");
    Result<IEngine*> result;
    m_integration->doCreateEngine(&result);
    Ptr<IEngine> engine(result.value());
    if (!result.isOk())
        throw HostError("cannot create the engine: " + takeErrorText(result.error()));
    if (!engine)
        throw HostError("cannot create the engine: the integration returned null");

    m_engineHandler = makePtr<EngineHandler>(m_print);
    m_handedOver.emplace_back(m_engineHandler);
    engine->setHandler(m_engineHandler.get());
    m_engine = std::move(engine);
}

std::string PluginHost::engineManifest() const
{
    requireStep(m_engine != nullptr, "the engine does not exist");
    return manifestOf(m_engine, "engine");
}

bool PluginHost::isCompatible(const DeviceInfo::Fields& device)
{
    requireStep(m_engine != nullptr, "the engine does not exist");
    const auto deviceInfo = makePtr<DeviceInfo>(device);
    m_handedOver.emplace_back(deviceInfo);
    return m_engine->isCompatible(deviceInfo.get());
}

void PluginHost::obtainDeviceAgent(const DeviceInfo::Fields& device)
{
    requireStep(m_engine != nullptr, "the engine does not exist");
    requireStep(!m_agent, "the device agent already exists");
    const auto deviceInfo = makePtr<DeviceInfo>(device);
    m_handedOver.emplace_back(deviceInfo);

    Result<IDeviceAgent*> result;
    m_engine->doObtainDeviceAgent(&result, deviceInfo.get());
    Ptr<IDeviceAgent> agent(result.value());
    if (!result.isOk())
        throw HostError("cannot obtain the device agent: " + takeErrorText(result.error()));
    if (!agent)
        throw HostError("cannot obtain the device agent: the engine returned null");

    m_agentHandler = makePtr<DeviceAgentHandler>(m_onPacket, m_print);
    m_handedOver.emplace_back(m_agentHandler);
    agent->setHandler(m_agentHandler.get());
    m_agent = std::move(agent);
}

std::string PluginHost::deviceAgentManifest() const
{
    requireStep(m_agent != nullptr, "the device agent does not exist");
    return manifestOf(m_agent, "device agent");
}

void PluginHost::setNeededEventTypes(std::vector<std::string> eventTypeIds)
{
    requireStep(m_agent != nullptr, "the device agent does not exist");
    auto types = makePtr<MetadataTypes>(std::move(eventTypeIds), std::vector<std::string>{});
    m_handedOver.emplace_back(types);
    Result<void> result;
    m_agent->doSetNeededMetadataTypes(&result, types.get());
    m_neededTypes = std::move(types);
    if (!result.isOk())
        throw HostError("cannot set the needed metadata types: " + takeErrorText(result.error()));
}

std::vector<std::string> PluginHost::release()
{
    std::vector<std::string> problems;
    if (m_agent)
    {
        try
        {
            setNeededEventTypes({});
        }
        catch (const std::exception& e)
        {
            problems.push_back(e.what());
        }
        if (const int count = releaseAndCount(&m_agent); count != 0)
            problems.push_back("the device agent is still referenced " + std::to_string(count)
                + " time(s) after the host released it");
    }
    if (m_engine)
    {
        if (const int count = releaseAndCount(&m_engine); count != 0)
            problems.push_back("the engine is still referenced " + std::to_string(count)
                + " time(s) after the host released it");
    }
    if (m_integration)
    {
        if (const int count = releaseAndCount(&m_integration); count != 0)
            problems.push_back("the integration is still referenced " + std::to_string(count)
                + " time(s) after the host released it");
    }
    if (m_registryState)
    {
        const auto counts = registryCounts();
        if (counts.alive != 0)
            problems.push_back(std::to_string(counts.alive) + " plugin object(s) still alive");
        if (counts.anomalies != 0)
            problems.push_back(std::to_string(counts.anomalies) + " unexpected registry report(s)");
    }
    if (const int held = hostReferencesHeldByPlugin(); held != 0)
        problems.push_back("the plugin still holds " + std::to_string(held)
            + " reference(s) to host objects");
    return problems;
}

RefCountableRegistry::Counts PluginHost::registryCounts() const
{
    if (!m_registryState)
        return {};
    RefCountableRegistry::Counts counts = m_registryState->counts();
    counts.created -= m_registryBaseline.created;
    counts.destroyed -= m_registryBaseline.destroyed;
    counts.anomalies -= m_registryBaseline.anomalies;
    return counts;
}

int PluginHost::hostReferencesHeldByPlugin() const
{
    const auto heldByMember =
        [this](const IRefCountable* object)
        {
            return int(object == static_cast<const IRefCountable*>(m_engineHandler.get()))
                + int(object == static_cast<const IRefCountable*>(m_agentHandler.get()))
                + int(object == static_cast<const IRefCountable*>(m_neededTypes.get()));
        };
    int held = 0;
    for (const auto& object: m_handedOver)
        held += object->refCountThreadUnsafe() - 1 - heldByMember(object.get());
    return held;
}

std::vector<std::string> PluginHost::offeredEventTypeIds(const std::string& deviceAgentManifest)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromStdString(deviceAgentManifest), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
    {
        throw HostError("the device agent manifest is not a JSON object: "
            + (error.error != QJsonParseError::NoError
                ? error.errorString().toStdString() + " at offset " + std::to_string(error.offset)
                : std::string("top level is not an object")));
    }
    std::vector<std::string> ids;
    for (const QJsonValue& entry: document.object().value(QStringLiteral("supportedTypes")).toArray())
    {
        const QString id = entry.toObject().value(QStringLiteral("eventTypeId")).toString();
        if (!id.isEmpty())
            ids.push_back(id.toStdString());
    }
    return ids;
}

} // namespace lumo::host
