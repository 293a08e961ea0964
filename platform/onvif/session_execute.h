/*
 * The templates run a request in layers: executeAsync starts a new request and runs execute on a
 * fiber, posting the result to the aio thread; execute uses the operation's remembered
 * security-header policy, or finds one through executeAndRememberPolicy, and repeats once after a
 * digest challenge; executeAttempt adds one repetition after a clock correction; executeInternal
 * sends a single attempt through the operation's proxy. Attempts return the response object even
 * on failure, and only the outer layers turn failure into null.
 */
#pragma once

// The request-execution templates of lumo::onvif::Session; include this where they are called.

#include <cstring>
#include <exception>
#include <utility>

#include <platform/onvif/fiber_state.h>
#include <platform/onvif/services.h>
#include <platform/onvif/session.h>

namespace lumo::onvif {

template<typename Operation>
BoundRequest<typename function_detail::request<Operation>::type, Operation>* Session::createRequest()
{
    auto* request = garbageCollector().create<RequestOf<Operation>>();
    request->soap_default(m_soap);
    return request;
}

template<typename Request, typename Operation>
void Session::executeAsync(BoundRequest<Request, Operation>* request, Handler<Operation> handler)
{
    executeAsync(request, ExecuteParams{}, std::move(handler));
}

template<typename Request, typename Operation>
void Session::executeAsync(BoundRequest<Request, Operation>* request, const ExecuteParams& params,
    Handler<Operation> handler)
{
    using Response = ResponseOf<Operation>;
    // Done before spawning, so a suspended earlier request is abandoned and older objects freed;
    // this request's objects were created since the previous start and are kept.
    beginRequest();
    spawn(
        [this, request, params, handler = std::move(handler)]() mutable
        {
            Response* response = nullptr;
            try
            {
                // Inside the fiber isInFiber() is true, so execute does not begin the request a
                // second time.
                response = execute(request, params);
            }
            catch (const session_detail::FiberUnwind&)
            {
                // Must propagate so the fiber unwinds; catching it here would post a handler for
                // an abandoned request.
                throw; //< Abandoned: no completion.
            }
            catch (...)
            {
                logFiberException(std::current_exception());
                response = nullptr;
            }
            // Posted, not called, so the handler never runs inside executeAsync.
            postResponse([handler = std::move(handler), response]() { handler(response); });
        });
}

template<typename Request, typename Operation>
typename function_detail::response<Operation>::type* Session::execute(
    BoundRequest<Request, Operation>* request, const ExecuteParams& params)
{
    using Response = ResponseOf<Operation>;
    const bool inFiber = isInFiber();
    // Only the outermost execute outside the fiber begins a request; a nested one must not free
    // the objects its caller still uses.
    if (!inFiber && m_syncNesting == 0)
        beginRequest();
    // Counts nesting only outside the fiber (null pointer inside it), and undoes the count on
    // every return path.
    struct NestingGuard
    {
        int* nesting;
        ~NestingGuard() { if (nesting) --*nesting; }
    } guard{inFiber ? nullptr : &++m_syncNesting};

    const SecurityHeaderPolicy::Value value = m_headerPolicy.get(Operation::kOperationName);
    // No policy is known for this operation yet: the trial path decides it.
    if (value == SecurityHeaderPolicy::undetermined)
        return executeAndRememberPolicy(request, params);

    bool clockChecked = false;
    Response* response = executeAttempt(request, params, value, &clockChecked);
    // One digest repetition, and only with a challenge and credentials; clockChecked is shared so
    // this execute asks for the time at most once.
    if (response && requiresDigestAuth() && initializeDigestAuth())
        response = executeAttempt(request, params, value, &clockChecked);
    // Failed attempts still return a response object, so success is judged here.
    return response && isSuccess(m_soap->error, params) ? response : nullptr;
}

template<typename Request, typename Operation>
typename function_detail::response<Operation>::type* Session::executeAndRememberPolicy(
    BoundRequest<Request, Operation>* request, const ExecuteParams& params)
{
    using Response = ResponseOf<Operation>;
    // A header is only tried when there are credentials to put in it.
    SecurityHeaderPolicy::Value value = m_context->getCredentials()
        ? SecurityHeaderPolicy::withHeader
        : SecurityHeaderPolicy::withoutHeader;
    // A token refused for its date is not a reason to drop the header: the device's clock is
    // asked first.
    bool clockChecked = false;
    Response* response = executeAttempt(request, params, value, &clockChecked);
    if (!response)
        return nullptr;

    // A header that is refused without a digest challenge: try once without it. (Without
    // credentials the first attempt went without a header already.)
    if (wasNotAuthenticated(m_soap) && !requiresDigestAuth()
        && value != SecurityHeaderPolicy::withoutHeader)
    {
        value = SecurityHeaderPolicy::withoutHeader;
        // Called directly: an attempt without a header carries no token, so no clock check
        // applies.
        response = executeInternal(request, params, value);
        if (!response)
            return nullptr;
    }

    if (requiresDigestAuth() && initializeDigestAuth())
    {
        response = executeAttempt(request, params, value, &clockChecked);
        if (!response)
            return nullptr;
    }

    if (!isSuccess(m_soap->error, params))
        return nullptr;

    // Remembered only after success; the session's copy is refreshed from the context.
    m_context->setHeaderPolicyValue(value, Operation::kOperationName);
    m_headerPolicy = m_context->getHeaderPolicy();
    return response;
}

template<typename Request, typename Operation>
typename function_detail::response<Operation>::type* Session::executeAttempt(
    BoundRequest<Request, Operation>* request, const ExecuteParams& params,
    SecurityHeaderPolicy::Value value, bool* clockChecked)
{
    using Response = ResponseOf<Operation>;
    Response* response = executeInternal(request, params, value);
    // Null means nothing was sent, so there is nothing to check.
    if (response && !*clockChecked && wasTokenRefused(value))
    {
        *clockChecked = true;
        // The attempt is repeated only when the offset moved by more than kClockTolerance.
        if (learnClockOffset(params.timeouts))
            response = executeInternal(request, params, value);
    }
    return response;
}

template<typename Request, typename Operation>
typename function_detail::response<Operation>::type* Session::executeInternal(
    BoundRequest<Request, Operation>* request, const ExecuteParams& params,
    SecurityHeaderPolicy::Value value)
{
    using Response = ResponseOf<Operation>;
    using Proxy = typename function_detail::proxy<Operation>::type;

    const std::optional<std::string> url = prepare(params, value, Operation::kServiceName,
        Operation::kServiceNamespace, Operation::kOperationName, nullptr);
    if (!url)
        return nullptr;

    // Created in the collector of the request in progress, not the one handed out for the next
    // request.
    Response* response = requestCollector()->template create<Response>();
    {
        Proxy proxy(m_soap);
        useSessionNamespaces(); //< The proxy installs soapcpp2's table; ours goes first.
        // Reading the answer replaces the engine's header with the answer's; a repetition of the
        // request needs its own again.
        SOAP_ENV__Header* const requestHeader = m_soap->header;
        (proxy.*Operation::kFunctionPtr)(url->c_str(), nullptr, request, *response);
        m_soap->header = requestHeader;
        // Exceptions kept by transport callbacks are thrown first; then a socket failure overrides
        // the engine's code before success is judged.
        rethrowExceptionIfAny();
        keepTransportFailure();
        if constexpr (Operation::kEmptyResponseIsSuccess)
            acceptEmptyResponse();
        if (!isSuccess(m_soap->error, params))
            logExecuteFault(Operation::kServiceName, Operation::kOperationName, *url);
    }
    return response;
}

} // namespace lumo::onvif
