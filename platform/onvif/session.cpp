#include "session.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/context/protected_fixedsize_stack.hpp>

#include <QtCore/QDateTime>

#if defined(LUMO_SANITIZE)
    #include <sanitizer/asan_interface.h>
    #include <sanitizer/common_interface_defs.h>
#endif
#if defined(LUMO_TSAN)
    #include <sanitizer/tsan_interface.h>
#endif

#include <platform/log/log.h>
#include <platform/onvif/session_execute.h>
#include <platform/onvif/soap_fault.h>
#include <platform/onvif/transport.h>
#include <platform/onvif/ws_username_token.h>
#include <platform/utils/formatter.h>
#include <platform/utils/uuid.h>

namespace lumo::onvif {

using session_detail::FiberState;
using session_detail::FiberUnwind;

namespace {

const lumo::log::Tag kLogTag("lumo::onvif::Session");

void log(int level, const QString& text)
{
    if (lumo::log::maxLevel() < level)
        return;
    if (const auto logger = lumo::log::getLogger(kLogTag); logger && logger->isToBeLogged(level, kLogTag))
        logger->log(level, kLogTag, text);
}

QString displayUrl(std::string_view url)
{
    return lumo::toString(lumo::Url(std::string(url)));
}

/// The UTC date and time of a GetSystemDateAndTime answer, when it names a real one (years 1970
/// to 9999, so that a token's Created keeps its form).
std::optional<QDateTime> readDeviceTime(const _onvifDevice__GetSystemDateAndTimeResponse& response)
{
    const tt__SystemDateTime* system = response.SystemDateAndTime;
    const tt__DateTime* utc = system ? system->UTCDateTime : nullptr;
    if (!utc || !utc->Date || !utc->Time)
        return std::nullopt;
    const tt__Date& d = *utc->Date;
    const tt__Time& t = *utc->Time;
    if (!d.Year || !d.Month || !d.Day || !t.Hour || !t.Minute || !t.Second)
        return std::nullopt;
    if (*d.Year < 1970 || *d.Year > 9999)
        return std::nullopt;
    const QDate date(*d.Year, *d.Month, *d.Day);
    const QTime time(*t.Hour, *t.Minute, *t.Second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

/**
 * The text a URL is handed to the engine as, or nothing when it names no host to send to. No
 * user information: the engine would send it as HTTP Basic credentials. And no '@' at all, which
 * the engine would take for the end of user information wherever it stands.
 */
std::optional<std::string> endpointText(const lumo::Url& url)
{
    const lumo::Url endpoint = url.withoutUserInfo();
    const QString scheme = endpoint.scheme().toLower();
    if (!endpoint.isValid() || endpoint.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    {
        return std::nullopt;
    }
    std::string text = endpoint.toStdString();
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
        text.replace(at, 1, "%40");
    return text;
}

/// The path and query the request line names: the URL's own, '@' and all (a camera's address
/// is kept whole), where the engine's endpoint text has "%40".
std::string requestTarget(const lumo::Url& url)
{
    const QUrl endpoint = url.withoutUserInfo().toQUrl();
    QString target = endpoint.path(QUrl::FullyEncoded);
    if (target.isEmpty())
        target = QStringLiteral("/");
    if (endpoint.hasQuery())
        target += QLatin1Char('?') + endpoint.query(QUrl::FullyEncoded);
    return target.toStdString();
}

// Sanitizer bookkeeping of stack switches; without it ASan takes the fiber's frames for
// overflows of the thread's stack, and TSan keeps the thread's shadow stack across the switch
// and crashes. Called right before each switch, with TSan's context of the side switched to.
void startSwitch(void** fakeStack, const void* bottom, std::size_t size, void* tsanTarget)
{
#if defined(LUMO_SANITIZE)
    __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#else
    (void) fakeStack, (void) bottom, (void) size;
#endif
#if defined(LUMO_TSAN)
    // Synchronising: whatever the switching side did happens before what the other side does.
    __tsan_switch_to_fiber(tsanTarget, 0);
#else
    (void) tsanTarget;
#endif
}

void finishSwitch(void* fakeStack, const void** oldBottom, std::size_t* oldSize)
{
#if defined(LUMO_SANITIZE)
    __sanitizer_finish_switch_fiber(fakeStack, oldBottom, oldSize);
#else
    (void) fakeStack, (void) oldBottom, (void) oldSize;
#endif
}

// TSan's context of the thread or fiber running now (null without TSan).
void* currentTsanFiber()
{
#if defined(LUMO_TSAN)
    return __tsan_get_current_fiber();
#else
    return nullptr;
#endif
}

void* createTsanFiber()
{
#if defined(LUMO_TSAN)
    return __tsan_create_fiber(0);
#else
    return nullptr;
#endif
}

void destroyTsanFiber(void*& fiber)
{
#if defined(LUMO_TSAN)
    if (fiber)
        __tsan_destroy_fiber(fiber);
#endif
    fiber = nullptr;
}

/// Boost.Context's protected fixed-size stack (whole pages and an inaccessible guard page below),
/// kept between requests: a fiber that ends hands its stack back to the session's spare slot, and
/// the next fiber takes it from there, so a session maps one stack for its life instead of one per
/// request. Also tells the fiber state where the stack is. Both members run with the fiber
/// state's mutex held (creation in spawn, the end of a fiber inside a resumption), or when the
/// state is no longer shared (its destructor).
class FiberStack
{
public:
    FiberStack(std::size_t size, FiberState* state): m_stack(size), m_state(state) {}

    boost::context::stack_context allocate()
    {
        boost::context::stack_context stack;
        if (m_state->spareStack.sp)
        {
            stack = std::exchange(m_state->spareStack, boost::context::stack_context());
        }
        else
        {
            stack = m_stack.allocate();
            ++m_state->stacksMapped;
        }
        m_state->stackSize = stack.size;
        m_state->stackBottom = static_cast<char*>(stack.sp) - stack.size;
#if defined(LUMO_SANITIZE)
        // The pages held an earlier fiber whose frames were never popped normally.
        ASAN_UNPOISON_MEMORY_REGION(m_state->stackBottom, stack.size);
#endif
        return stack;
    }

    void deallocate(boost::context::stack_context& stack) noexcept
    {
#if defined(LUMO_SANITIZE)
        ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
        if (!m_state->spareStack.sp && m_state->session)
        {
            m_state->spareStack = stack;
            return;
        }
        m_stack.deallocate(stack);
    }

private:
    boost::context::protected_fixedsize_stack m_stack;
    FiberState* m_state;
};

bool contains(const char* text, std::string_view part)
{
    return text && std::string_view(text).find(part) != std::string_view::npos;
}

} // namespace

namespace session_detail {

FiberState::~FiberState()
{
    // A suspended fiber still held here is unwound first; its stack then comes back to the slot.
    fiber = {};
    releaseSpareStack();
}

void FiberState::releaseSpareStack() noexcept
{
    if (!spareStack.sp)
        return;
    boost::context::protected_fixedsize_stack(Session::kFiberStackSize).deallocate(spareStack);
    spareStack = {};
}

} // namespace session_detail

Session::Session(Context* context, lumo::network::aio::AbstractAioThread* aioThread):
    BasicPollable(aioThread),
    m_soap(session_detail::createSessionEngine()),
    m_context(context),
    m_headerPolicy(context->getHeaderPolicy()),
    m_transport(std::make_unique<session_detail::Transport>(*this)),
    m_fiber(std::make_shared<FiberState>())
{
    m_fiber->session = this;
    useSessionNamespaces();
    // Bounds on camera data: the DOM and the deserializers recurse per nesting level on the
    // fiber's stack, and every byte read is kept until the next request.
    // Every char* text of the bindings and the DOM is UTF-8 (camera texts, Qt's toUtf8): written
    // as is and read without being narrowed to Latin-1. The mode is set on the engine the
    // transport is installed on; re-initialising it (soap_init1 and the like) would drop the
    // transport's callbacks, the digest challenge hook among them.
    soap_set_mode(m_soap, SOAP_C_UTFSTRING);
    m_soap->maxlevel = kMaxXmlNesting;
    m_soap->recv_maxlength = kMaxMessageLength;
    m_soap->maxlength = static_cast<long>(kMaxMessageLength);
    m_transport->install(m_soap);
}

Session::~Session()
{
    abandonFiber();
    m_transport->closeConnection();
    {
        std::lock_guard lock(m_fiber->mutex);
        m_fiber->session = nullptr;
        m_fiber->releaseSpareStack();
    }
    m_collectors[0].destroyAll();
    m_collectors[1].destroyAll();
    m_soap->header = nullptr;
    session_detail::destroySessionEngine(m_soap);
}

void Session::useSessionNamespaces()
{
    soap_set_namespaces(m_soap, namespaces);
}

void Session::clearAllocatedMemory()
{
    m_collectors[0].destroyAll();
    m_collectors[1].destroyAll();
    m_soap->header = nullptr;
    m_lastRequestHeader = nullptr;
    soap_destroy(m_soap);
    soap_end(m_soap);
}

char* Session::createText(std::string_view text)
{
    auto* buffer = garbageCollector().create<std::string>(text);
    return buffer->data();
}

void Session::bindToAioThread(lumo::network::aio::AbstractAioThread* aioThread)
{
    BasicPollable::bindToAioThread(aioThread);
}

void Session::stopWhileInAioThread()
{
    BasicPollable::stopWhileInAioThread();
    abandonFiber();
    m_transport->closeConnection();
}

void Session::beginRequest()
{
    abandonFiber();
    // A header the client did not replace belongs to the previous request, which is freed now.
    if (m_soap->header == m_lastRequestHeader)
        m_soap->header = nullptr;
    SOAP_ENV__Header* const header = m_soap->header;
    m_collectors[1 - m_current].destroyAll();
    soap_destroy(m_soap);
    soap_end(m_soap);
    m_soap->header = header;
    m_lastRequestHeader = nullptr;
    m_sentMessageId = nullptr;
    m_requestCollector = &m_collectors[m_current];
    m_current = 1 - m_current;
}

void Session::spawn(lumo::MoveOnlyFunc<void()> body)
{
    // The fiber's socket operations complete on the aio thread: from now on a stop from elsewhere
    // waits for it. A session used only synchronously stops without it.
    noteWorkOnAioThread();
    // Between exchanges: what an earlier large answer left in the engine's buffer may go.
    session_detail::releaseIdleEnginePages(m_soap);

    const std::shared_ptr<FiberState> state = m_fiber;
    std::lock_guard lock(state->mutex);

    boost::context::fiber fiber(std::allocator_arg, FiberStack(kFiberStackSize, state.get()),
        [this, state = state.get(), body = std::move(body)](boost::context::fiber&& caller) mutable
        {
            finishSwitch(nullptr, &state->callerBottom, &state->callerSize);
            state->caller = std::move(caller);
            try
            {
                body();
            }
            catch (const FiberUnwind&)
            {
            }
            catch (...)
            {
                // The body reports its own exceptions; nothing may leave a fiber.
                logFiberException(std::current_exception());
            }
            body = nullptr;
            startSwitch(nullptr, state->callerBottom, state->callerSize, state->callerTsanFiber);
            return std::move(state->caller);
        });

    state->unwindRequested = false;
    destroyTsanFiber(state->tsanFiber);
    state->tsanFiber = createTsanFiber();
    state->fiber = std::move(fiber);
    resumeFiberLocked(*state);
}

std::size_t Session::fiberStacksMapped() const
{
    std::lock_guard lock(m_fiber->mutex);
    return m_fiber->stacksMapped;
}

void Session::resumeFiber()
{
    const std::shared_ptr<FiberState> state = m_fiber;
    std::lock_guard lock(state->mutex);
    resumeFiberLocked(*state);
}

void Session::resumeFiberLocked(FiberState& state)
{
    if (!state.fiber)
        return;
    m_inFiber = true;
    state.callerTsanFiber = currentTsanFiber();
    startSwitch(&state.callerFakeStack, state.stackBottom, state.stackSize, state.tsanFiber);
    state.fiber = std::move(state.fiber).resume();
    finishSwitch(state.callerFakeStack, nullptr, nullptr);
    if (!state.fiber)
        destroyTsanFiber(state.tsanFiber); //< The fiber has ended.
    m_inFiber = false;
}

void Session::suspendFiber()
{
    FiberState& state = *m_fiber;
    startSwitch(&state.fiberFakeStack, state.callerBottom, state.callerSize, state.callerTsanFiber);
    state.caller = std::move(state.caller).resume();
    finishSwitch(state.fiberFakeStack, &state.callerBottom, &state.callerSize);
    if (state.unwindRequested)
        throw FiberUnwind();
}

void Session::abandonFiber()
{
    const std::shared_ptr<FiberState> state = m_fiber;
    {
        std::lock_guard lock(state->mutex);
        if (!state->fiber)
            return;
        state->unwindRequested = true;
        resumeFiberLocked(*state);
        state->unwindRequested = false;
    }
    // The engine was left in the middle of an exchange.
    m_transport->closeConnection();
    m_soap->socket = SOAP_INVALID_SOCKET;
    m_soap->keep_alive = 0;
}

void Session::postResponse(lumo::MoveOnlyFunc<void()> completion)
{
    post(std::move(completion));
}

void Session::logFiberException(std::exception_ptr exception)
{
    QString text = QStringLiteral("unknown exception");
    try
    {
        std::rethrow_exception(exception);
    }
    catch (const std::exception& e)
    {
        text = QString::fromUtf8(e.what());
    }
    catch (...)
    {
    }
    log(2, lumo::Formatter("Request failed with an exception: %1").args(text).toQString());
}

bool Session::isServiceSupported(std::string_view service, std::string_view serviceNamespace)
{
    return serviceSupport(service, serviceNamespace).answer == ServiceSupport::Answer::offered;
}

Session::ServiceSupport Session::serviceSupport(
    std::string_view /*service*/, std::string_view serviceNamespace)
{
    if (!isInFiber() && m_syncNesting == 0)
        beginRequest();
    ++m_syncNesting;
    const bool supported = serviceUrl(serviceNamespace).has_value();
    --m_syncNesting;
    if (supported)
        return {ServiceSupport::Answer::offered, {}};
    // "Not offered" would be a wrong answer when this process could not even ask.
    if (const auto& failure = m_transport->failure(); failure && failure->localResources)
        throw std::runtime_error(failure->text);
    if (wasUnanswered())
        return {ServiceSupport::Answer::unreachable, describeFault(m_soap)};
    return {ServiceSupport::Answer::notOffered, {}};
}

bool Session::wasUnanswered() const
{
    // The transport's own failures, which it puts back over the engine's code (see
    // keepTransportFailure); an answer that came, however unusable, has another code.
    const auto& failure = m_transport->failure();
    const int error = m_soap->error;
    return failure && failure->soapError == error
        && (error == SOAP_TCP_ERROR || error == SOAP_EOF || error == SOAP_SSL_ERROR);
}

std::optional<std::string> Session::prepare(const ExecuteParams& params,
    SecurityHeaderPolicy::Value value, std::string_view /*service*/,
    std::string_view serviceNamespace, std::string_view /*operation*/,
    const Namespace* extraNamespaces)
{
    // The header is this request's also when it is not sent (and after the requests of a service
    // lookup): the next request must know it as one to drop, since its objects are freed then.
    struct HeaderOwner
    {
        Session* session;
        ~HeaderOwner() { session->m_lastRequestHeader = session->m_soap->header; }
    } headerOwner{this};

    m_transport->clearChallenge();
    std::optional<lumo::Url> target;
    if (params.endpoint && !params.endpoint->empty())
        target = lumo::Url(*params.endpoint);
    else if (serviceNamespace == kDeviceServiceNamespace)
        target = m_context->url().isValid() ? std::optional(m_context->url()) : std::nullopt;
    else if (const std::optional<std::string> found = serviceUrl(serviceNamespace))
        target = lumo::Url(*found);
    if (!target)
        return std::nullopt;
    const std::optional<std::string> url = endpointText(*target);
    if (!url)
    {
        const std::string text =
            "no host to send to in the URL " + lumo::toString(*target).toStdString();
        soap_set_sender_error(m_soap, soap_strdup(m_soap, text.c_str()), nullptr, SOAP_TCP_ERROR);
        return std::nullopt;
    }
    m_transport->setRequestTarget(requestTarget(*target));
    // Basic credentials are never sent: the engine would send these in the clear.
    m_soap->userid = nullptr;
    m_soap->passwd = nullptr;

    setUpSecurityHeader(value);
    // A request that expects a reply carries a MessageID, and a repetition of the request (another
    // header choice, digest) one of its own, so that it does not look like a replay.
    if (SOAP_ENV__Header* header = m_soap->header;
        header && (header->wsa5__MessageID || header->wsa5__ReplyTo))
    {
        if (!header->wsa5__MessageID || header->wsa5__MessageID == m_sentMessageId)
            header->wsa5__MessageID = soap_strdup(m_soap, newMessageId().c_str());
        m_sentMessageId = header->wsa5__MessageID;
    }
    if (extraNamespaces)
        soap_set_namespaces(m_soap, extraNamespaces);
    Timeouts timeouts = params.timeouts.value_or(m_context->timeouts());
    if (m_askingClock)
    {
        // Not the receive limit of a held pull: the time is answered at once or not at all.
        const std::chrono::milliseconds kClockRequestTimeLimit = Session::kClockRequestTimeLimit;
        timeouts.connect = std::min(timeouts.connect, kClockRequestTimeLimit);
        timeouts.receive = std::min(timeouts.receive, kClockRequestTimeLimit);
        timeouts.send = std::min(timeouts.send, kClockRequestTimeLimit);
    }
    m_transport->beginExchange(timeouts);
    return url;
}

void Session::setUpSecurityHeader(SecurityHeaderPolicy::Value value)
{
    const std::optional<Credentials> credentials = m_context->getCredentials();
    if (value != SecurityHeaderPolicy::withHeader || !credentials)
    {
        if (m_soap->header)
            m_soap->header->wsse__Security = nullptr;
        return;
    }

    if (!m_soap->header)
        m_soap->header = soap_new_SOAP_ENV__Header(m_soap);
    // A fresh nonce for every attempt: cameras refuse a nonce they have seen. Dated by the
    // device's clock as far as it is known: cameras refuse tokens far from their own time.
    const QDateTime created =
        QDateTime::currentDateTimeUtc().addSecs(m_context->clockOffset().count());
    const WsUsernameToken token =
        WsUsernameToken::make(credentials->password.toUtf8().toStdString(), created);
    auto* security = soap_new__wsse__Security(m_soap);
    auto* usernameToken = soap_new__wsse__UsernameToken(m_soap);
    usernameToken->Username = soap_strdup(m_soap, credentials->user.toUtf8().constData());
    usernameToken->Password = soap_new__wsse__Password(m_soap);
    usernameToken->Password->__item = soap_strdup(m_soap, token.passwordDigest.c_str());
    usernameToken->Password->Type =
        soap_strdup(m_soap, std::string(WsUsernameToken::kPasswordDigestType).c_str());
    usernameToken->Nonce = soap_new_wsse__EncodedString(m_soap);
    usernameToken->Nonce->__item = soap_strdup(m_soap, token.nonce.c_str());
    usernameToken->Nonce->EncodingType =
        soap_strdup(m_soap, std::string(WsUsernameToken::kBase64EncodingType).c_str());
    usernameToken->wsu__Created = soap_strdup(m_soap, token.created.c_str());
    security->UsernameToken = usernameToken;
    m_soap->header->wsse__Security = security;
}

std::optional<std::string> Session::serviceUrl(std::string_view serviceNamespace)
{
    if (const std::optional<lumo::Url> known = m_context->serviceUrl(serviceNamespace))
        return known->toStdString();
    std::optional<std::string> url = lookUpServiceUrl(serviceNamespace);
    if (url)
        m_context->setServiceUrl(serviceNamespace, lumo::Url(*url));
    return url;
}

std::optional<std::string> Session::lookUpServiceUrl(std::string_view serviceNamespace)
{
    const lumo::Url deviceUrl = m_context->url();
    if (!deviceUrl.isValid())
        return std::nullopt;

    // Addresses the device reports are often its own view (a private address behind NAT): only
    // their path is taken, the device URL's host and port stay.
    const auto onDevice =
        [&deviceUrl](const char* address) -> std::optional<std::string>
        {
            if (!address)
                return std::nullopt;
            lumo::Url url(address);
            if (!url.isValid() || url.host().isEmpty())
                return std::nullopt;
            url.setHost(deviceUrl.host());
            url.setPort(deviceUrl.port(-1));
            return url.withoutUserInfo().toStdString();
        };

    // These requests go out in the middle of another request's preparation: its header is kept
    // aside.
    SOAP_ENV__Header* const header = m_soap->header;
    m_soap->header = nullptr;
    std::optional<std::string> result;

    auto* services = requestCollector()->create<RequestOf<services::Device::GetServices>>();
    services->soap_default(m_soap);
    services->IncludeCapability = false;
    const auto* servicesResponse = execute(services);
    if (servicesResponse)
    {
        for (const onvifDevice__Service* service: servicesResponse->Service)
        {
            if (service && service->Namespace && serviceNamespace == service->Namespace)
            {
                result = onDevice(service->XAddr);
                break;
            }
        }
    }
    // Devices older than GetServices name the event service in their capabilities; but a device
    // that did not answer at all would not answer that either, and the caller must learn why.
    if (!result && serviceNamespace == kEventServiceNamespace && (servicesResponse || !wasUnanswered()))
    {
        auto* capabilities =
            requestCollector()->create<RequestOf<services::Device::GetCapabilities>>();
        capabilities->soap_default(m_soap);
        capabilities->Category.push_back(tt__CapabilityCategory__Events);
        if (const auto* response = execute(capabilities);
            response && response->Capabilities && response->Capabilities->Events)
        {
            result = onDevice(response->Capabilities->Events->XAddr);
        }
    }
    m_soap->header = header;
    return result;
}

bool Session::wasTokenRefused(SecurityHeaderPolicy::Value value) const
{
    return value == SecurityHeaderPolicy::withHeader && m_context->getCredentials()
        && wasNotAuthenticated(m_soap) && !requiresDigestAuth();
}

bool Session::learnClockOffset(const std::optional<Timeouts>& limits)
{
    // What the caller reads of the refused attempt when nothing changes here. Its fault lives in
    // the engine's memory until the next request starts; the time request gets one of its own.
    const int error = m_soap->error;
    const short version = m_soap->version; //< How the fault is read (SOAP 1.1 or 1.2).
    SOAP_ENV__Fault* const fault = m_soap->fault;
    const auto count = m_soap->count;
    char tag[sizeof(m_soap->tag)];
    std::memcpy(tag, m_soap->tag, sizeof(tag));
    SOAP_ENV__Header* const header = m_soap->header;
    const void* const lastRequestHeader = m_lastRequestHeader;

    // The question goes without the refused request's header (no token, no addressing).
    m_soap->header = nullptr;
    m_soap->fault = nullptr;
    // Cleared also when the fiber is unwound in the middle of the question.
    struct AskingClock
    {
        bool& flag;
        explicit AskingClock(bool& flag): flag(flag) { flag = true; }
        ~AskingClock() { flag = false; }
    } asking(m_askingClock);

    auto* request = requestCollector()->create<RequestOf<services::Device::GetSystemDateAndTime>>();
    request->soap_default(m_soap);
    const QDateTime sent = QDateTime::currentDateTimeUtc();
    ExecuteParams params;
    params.timeouts = limits;
    const auto* response = executeInternal(request, params, SecurityHeaderPolicy::withoutHeader);
    const QDateTime received = QDateTime::currentDateTimeUtc();
    const bool answered = response && m_soap->error == SOAP_OK;
    const QString failure = answered ? QString() : describeFault(m_soap);
    m_askingClock = false;

    const auto restore =
        [&]()
        {
            m_soap->header = header;
            m_lastRequestHeader = lastRequestHeader;
            m_soap->error = error;
            m_soap->version = version;
            m_soap->fault = fault;
            m_soap->count = count;
            std::memcpy(m_soap->tag, tag, sizeof(tag));
            // The refused attempt had no digest challenge; the time answer's is not its.
            m_transport->clearChallenge();
        };

    const QString device = lumo::toString(m_context->url());
    const std::optional<QDateTime> deviceTime =
        answered ? readDeviceTime(*response) : std::optional<QDateTime>();
    if (!deviceTime)
    {
        log(5, lumo::Formatter("Camera %1 gave no usable time: %2")
            .args(device, answered ? QStringLiteral("no valid UTC date and time") : failure)
            .toQString());
        restore();
        return false;
    }

    // The device reads whole seconds: its clock stands anywhere in the second it names, and ours
    // is taken halfway through the exchange.
    const qint64 ourMs = sent.toMSecsSinceEpoch() + sent.msecsTo(received) / 2;
    const qint64 deviceMs = deviceTime->toMSecsSinceEpoch() + 500;
    const auto difference =
        std::chrono::round<std::chrono::seconds>(std::chrono::milliseconds(deviceMs - ourMs));
    m_context->setMeasuredClockOffset(difference);
    const std::chrono::seconds used = m_context->clockOffset();
    const std::chrono::seconds offset =
        std::chrono::abs(difference) > kClockTolerance ? difference : std::chrono::seconds(0);
    if (std::chrono::abs(offset - used) <= kClockTolerance)
    {
        restore();
        return false;
    }

    m_context->setClockOffset(offset);
    if (offset.count() != 0)
    {
        log(4, lumo::Formatter("Camera %1: clock differs from ours by %2 s; "
            "WS-Security tokens use the camera's time")
            .args(device, QString::asprintf("%+lld", static_cast<long long>(offset.count())))
            .toQString());
    }
    else
    {
        log(4, lumo::Formatter("Camera %1: clock agrees with ours again (by %2 s); "
            "WS-Security tokens use our time")
            .args(device, QString::asprintf("%+lld", static_cast<long long>(difference.count())))
            .toQString());
    }
    m_soap->header = header;
    m_lastRequestHeader = lastRequestHeader;
    return true;
}

bool Session::isSuccess(int soapResult, const ExecuteParams& params) const
{
    return soapResult == SOAP_OK
        || (params.acceptFault && soapResult == m_soap->error && isReceivedFault(m_soap));
}

void Session::acceptEmptyResponse()
{
    // Cameras answer Renew and Unsubscribe with an empty Body (which the engine takes as it is), or
    // with an HTTP 200 or 202 without any content, which the engine reports as the HTTP status.
    // The engine reports that status too for a body that is no SOAP envelope or that holds another
    // element: only an answer whose body arrived whole and empty (judged by the transport from the
    // bytes, whatever the framing) is taken as empty.
    const int error = m_soap->error;
    if (error != 200 && error != 202 && error != SOAP_NO_DATA)
        return;
    if (m_transport->answerBodyEmpty())
        m_soap->error = SOAP_OK;
}

void Session::keepTransportFailure()
{
    m_transport->finishAnswer();
    if (const auto& failure = m_transport->failure())
    {
        soap_set_receiver_error(
            m_soap, soap_strdup(m_soap, failure->text.c_str()), nullptr, failure->soapError);
    }
}

bool Session::requiresDigestAuth() const
{
    return m_soap->error == 401 && m_transport->challenge().has_value();
}

std::optional<std::chrono::sys_seconds> Session::answerDate() const
{
    return m_transport->answerDate();
}

bool Session::initializeDigestAuth()
{
    const std::optional<Credentials> credentials = m_context->getCredentials();
    const auto& challenge = m_transport->challenge();
    if (!credentials || !challenge)
        return false;
    auto digest = HttpDigest::create(*challenge, credentials->user.toUtf8().toStdString(),
        credentials->password.toUtf8().toStdString());
    if (!digest)
        return false;
    m_transport->setDigest(std::move(digest));
    return true;
}

void Session::rethrowExceptionIfAny()
{
    if (m_exception)
        std::rethrow_exception(std::exchange(m_exception, nullptr));
}

void Session::logExecuteFault(std::string_view service, std::string_view operation, std::string_view url)
{
    log(5,
        lumo::Formatter("%1.%2 to %3 failed: %4")
            .args(std::string(service), std::string(operation), displayUrl(url), describeFault(m_soap))
            .toQString());
}

std::string newMessageId()
{
    return "urn:uuid:" + lumo::Uuid::createUuid().toSimpleStdString();
}

bool wasNotAuthenticated(const ::soap* engine)
{
    if (!engine)
        return false;
    if (engine->error == 401)
        return true;
    if (!isReceivedFault(engine))
        return false;
    // A marker counts anywhere in the reason text or in a subcode's local name
    // (wsse:InvalidSecurityToken).
    const char* reason = soap_fault_string(const_cast<::soap*>(engine));
    for (const std::string_view marker:
        {"NotAuthorized", "FailedAuthentication", "InvalidSecurity"})
    {
        if (contains(reason, marker))
            return true;
        for (std::size_t depth = 0;; ++depth)
        {
            const std::string_view subcode = faultSubcodeLocalName(engine, depth);
            if (subcode.empty())
                break;
            if (subcode.find(marker) != std::string_view::npos)
                return true;
        }
    }
    return false;
}

QString describeFault(const ::soap* engine)
{
    if (!engine || engine->error == SOAP_OK)
        return {};
    auto* mutableEngine = const_cast<::soap*>(engine);
    const int error = engine->error;
    if (error >= 200 && error < 300)
    {
        // The engine reports an answer that holds neither the response nor a fault by its HTTP
        // status; what it found instead is the element it stopped at.
        const QString element = QString::fromUtf8(engine->tag).simplified().left(100);
        if (!element.isEmpty())
            return lumo::Formatter("unexpected element %1 in the answer").args(element).toQString();
        return lumo::Formatter("no response in the answer (HTTP %1)").args(error).toQString();
    }
    if (error >= 100 && error < 600)
        return lumo::Formatter("HTTP error %1").args(error).toQString();
    if (error == SOAP_LEVEL)
    {
        return lumo::Formatter("answer nested too deeply (more than %1 levels)")
            .args(engine->maxlevel).toQString();
    }
    if (engine->recv_maxlength && engine->count > engine->recv_maxlength)
    {
        return lumo::Formatter("answer larger than %1 bytes")
            .args(static_cast<qulonglong>(engine->recv_maxlength)).toQString();
    }

    // The socket layer's own texts say what happened ("receive: Connection timed out"); the
    // engine's default text for the code would replace them.
    if (error == SOAP_TCP_ERROR || error == SOAP_EOF || error == SOAP_SSL_ERROR || error == SOAP_LENGTH
        || error == SOAP_HDR)
    {
        if (const char* text = *soap_faultstring(mutableEngine); text && *text)
            return QString::fromUtf8(text).simplified();
    }
    soap_set_fault(mutableEngine);
    const char* reason = soap_fault_string(mutableEngine);
    const char* subcode = soap_fault_subcode(mutableEngine);
    const QString reasonText = reason ? QString::fromUtf8(reason).simplified() : QString();
    QString text = (error == SOAP_FAULT || error == SOAP_CLI_FAULT || error == SOAP_SVR_FAULT)
        ? QStringLiteral("SOAP fault")
        : lumo::Formatter("SOAP error %1").args(error).toQString();
    if (subcode && *subcode)
        text += QStringLiteral(" (%1)").arg(QString::fromUtf8(subcode));
    if (!reasonText.isEmpty())
        text += QStringLiteral(": ") + reasonText;
    return text;
}

} // namespace lumo::onvif
