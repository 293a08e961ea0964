#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <QtNetwork/QAuthenticator>
#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <platform/network/aio/aio_thread.h>
#include <platform/onvif/session.h>
#include <platform/onvif/session_execute.h>

namespace lumo::onvif::test {

using namespace std::chrono_literals;
using Camera = lumo::camera::SimulatedCamera;
using Operation = Camera::Operation;

/// The result of one asynchronous request: the handler's calls, counted, and the thread it ran on.
template<typename Response>
struct AsyncResult
{
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    Response* response = nullptr;
    bool onAioThread = false;

    bool waitForCall(std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return calls > 0; });
    }

    int callCount()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
};

/// A simulated camera, an aio thread and a session on a context for the camera, as the ONVIF
/// client builds them; plus request makers that fill requests the way the client does.
class SessionTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        camera.setMaxPullHold(2s);
        camera.setPullMode(Camera::PullMode::Immediate);
        camera.start();
        makeSession();
    }

    void TearDown() override
    {
        if (session)
            session->pleaseStopSync();
        session.reset();
        camera.stop();
    }

    void makeSession(SecurityHeaderPolicy policy = {}, QString user = "admin", QString password = "admin",
        Timeouts timeouts = Timeouts(10s, 10s, 10s, 1s))
    {
        if (session)
            session->pleaseStopSync();
        session.reset();
        Context::Params params;
        params.url = lumo::Url(camera.deviceServiceUrl());
        QAuthenticator authenticator;
        authenticator.setUser(user);
        authenticator.setPassword(password);
        params.authenticator = authenticator;
        params.timeouts = timeouts;
        params.securityHeaderPolicy = std::move(policy);
        context = std::make_unique<Context>(std::move(params));
        session = std::make_unique<Session>(context.get(), &aioThread);
    }

    /// A header as the ONVIF client makes it: To, optional SubscriptionId and MessageID, ReplyTo
    /// anonymous, Action; every text owned by the collector.
    SOAP_ENV__Header* makeHeader(const std::string& to, const std::string& action,
        const std::string& subscriptionId = {}, const std::string& messageId = {})
    {
        auto& collector = session->garbageCollector();
        auto* header = collector.create<SOAP_ENV__Header>();
        soap_default_SOAP_ENV__Header(session->engine(), header);
        header->wsa5__To = session->createText(to);
        header->wsa5__Action = session->createText(action);
        if (!subscriptionId.empty())
            header->SubscriptionId = session->createText(subscriptionId);
        if (!messageId.empty())
            header->wsa5__MessageID = session->createText(messageId);
        auto* replyTo = collector.create<wsa5__EndpointReferenceType>();
        soap_default_wsa5__EndpointReferenceType(session->engine(), replyTo);
        replyTo->Address = session->createText(std::string(kAnonymousAddress));
        header->wsa5__ReplyTo = replyTo;
        session->engine()->header = header;
        return header;
    }

    RequestOf<services::Event::CreatePullPointSubscription>* makeCreatePullPoint()
    {
        auto* request = session->createRequest<services::Event::CreatePullPointSubscription>();
        request->InitialTerminationTime = session->createText("PT600S");
        makeHeader(camera.deviceServiceUrl().toStdString(),
            std::string(kEventServiceNamespace) + "/EventPortType/CreatePullPointSubscriptionRequest");
        return request;
    }

    RequestOf<services::PullPointSubscription::PullMessages>* makePull(
        const std::string& address, const std::string& subscriptionId = {}, bool withMessageId = true)
    {
        auto* request = session->createRequest<services::PullPointSubscription::PullMessages>();
        request->Timeout = 1000;
        request->MessageLimit = 1024;
        makeHeader(address,
            std::string(kEventServiceNamespace) + "/PullPointSubscription/PullMessagesRequest",
            subscriptionId,
            withMessageId ? "urn:uuid:" + std::to_string(++m_messageCounter) + "-test" : std::string());
        return request;
    }

    RequestOf<services::SubscriptionManager::Renew>* makeRenew(const std::string& address)
    {
        auto* request = session->createRequest<services::SubscriptionManager::Renew>();
        request->TerminationTime = session->createText("PT60S");
        makeHeader(address,
            std::string(kBaseNotificationNamespace) + "/SubscriptionManager/RenewRequest");
        return request;
    }

    template<typename Operation, typename Request>
    std::shared_ptr<AsyncResult<ResponseOf<Operation>>> start(
        BoundRequest<Request, Operation>* request, const ExecuteParams& params = {})
    {
        auto result = std::make_shared<AsyncResult<ResponseOf<Operation>>>();
        session->executeAsync(request, params,
            [result, thread = &aioThread](ResponseOf<Operation>* response)
            {
                std::lock_guard lock(result->mutex);
                ++result->calls;
                result->response = response;
                result->onAioThread = thread->isInSelfThread();
                result->changed.notify_all();
            });
        return result;
    }

    /// Runs the request asynchronously and waits for its handler.
    template<typename Operation, typename Request>
    ResponseOf<Operation>* run(BoundRequest<Request, Operation>* request, const ExecuteParams& params = {})
    {
        const auto result = start(request, params);
        if (!result->waitForCall(30s))
        {
            ADD_FAILURE() << "no completion";
            session->pleaseStopSync(); //< Nothing may touch the session while its request runs.
            return nullptr;
        }
        EXPECT_EQ(result->callCount(), 1);
        EXPECT_TRUE(result->onAioThread);
        return result->response;
    }

    /// Subscribes and returns the subscription address.
    std::string subscribe()
    {
        const auto* response = run(makeCreatePullPoint());
        EXPECT_TRUE(response) << describeFault(session->engine()).toStdString();
        return response && response->SubscriptionReference.Address
            ? std::string(response->SubscriptionReference.Address)
            : std::string();
    }

    static ExecuteParams to(const std::string& endpoint)
    {
        ExecuteParams params;
        params.endpoint = endpoint;
        return params;
    }

    QList<Camera::RecordedRequest> requests(Operation operation) { return camera.requests(operation); }

    Camera camera;
    lumo::network::aio::AioThread aioThread;
    std::unique_ptr<Context> context;
    std::unique_ptr<Session> session;

private:
    int m_messageCounter = 0;
};

} // namespace lumo::onvif::test
