/*
 * Describes each ONVIF operation a session runs as a tag type, so that generic code can reach an
 * operation's generated classes from the tag alone. The LUMO_ONVIF_OPERATION macro gives each tag
 * its service name and namespace, its operation name, whether an empty answer counts as success,
 * and a pointer to the proxy member that performs it. The traits in function_detail read that
 * pointer's type back: member_traits matches the member's signature and exposes its proxy, request
 * and response classes, which RequestOf and ResponseOf hand on to callers. Adding an operation is
 * one macro line inside the struct of its service.
 */
#pragma once

#include <string_view>
#include <type_traits>

#include <platform/onvif/bound_request.h>
#include <platform/onvif/soap/soapDeviceBindingProxy.h>
#include <platform/onvif/soap/soapEventBindingProxy.h>
#include <platform/onvif/soap/soapPullPointSubscriptionBindingProxy.h>
#include <platform/onvif/soap/soapSubscriptionManagerBindingProxy.h>

/**
 * The operations a session executes. Each is a tag type whose `kFunctionPtr` names the proxy
 * member that performs it; `function_detail::request<Operation>::type` and
 * `function_detail::response<Operation>::type` are its generated request and response classes.
 */
namespace lumo::onvif {

inline constexpr std::string_view kEventServiceNamespace = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr std::string_view kDeviceServiceNamespace = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kBaseNotificationNamespace = "http://docs.oasis-open.org/wsn/bw-2";
inline constexpr std::string_view kAnonymousAddress = "http://www.w3.org/2005/08/addressing/anonymous";

namespace function_detail {

// Left undefined for every other member type, so an operation whose kFunctionPtr has another
// signature fails to compile here.
template<typename MemberPointer>
struct member_traits;

// Matches a proxy member taking two C strings, a request pointer and a response reference, and
// returning an int result.
template<typename Proxy, typename Request, typename Response>
struct member_traits<int (Proxy::*)(const char*, const char*, Request*, Response&)>
{
    using proxy = Proxy;
    using request = Request;
    using response = Response;
};

// remove_cv_t strips the const that a constexpr kFunctionPtr carries, without which no
// specialization of member_traits would match.
template<typename Operation>
struct request
{
    using type = typename member_traits<std::remove_cv_t<decltype(Operation::kFunctionPtr)>>::request;
};

template<typename Operation>
struct response
{
    using type = typename member_traits<std::remove_cv_t<decltype(Operation::kFunctionPtr)>>::response;
};

template<typename Operation>
struct proxy
{
    using type = typename member_traits<std::remove_cv_t<decltype(Operation::kFunctionPtr)>>::proxy;
};

} // namespace function_detail

/// The request class of an operation, bound to it.
template<typename Operation>
using RequestOf = BoundRequest<typename function_detail::request<Operation>::type, Operation>;

/// The response class of an operation.
template<typename Operation>
using ResponseOf = typename function_detail::response<Operation>::type;

namespace services {

// The static_cast picks one overload of PROXY::NAME by its exact signature; taking its address
// uncast would be ambiguous when the proxy has several members of that name.
#define LUMO_ONVIF_OPERATION(SERVICE, NAMESPACE, PROXY, NAME, REQUEST, RESPONSE, EMPTY_RESPONSE_OK) \
    struct NAME \
    { \
        static constexpr std::string_view kServiceName = SERVICE; \
        static constexpr std::string_view kServiceNamespace = NAMESPACE; \
        static constexpr std::string_view kOperationName = #NAME; \
        /* An answer without a response element is success (the element has no content). */ \
        static constexpr bool kEmptyResponseIsSuccess = EMPTY_RESPONSE_OK; \
        static constexpr auto kFunctionPtr = \
            static_cast<int (PROXY::*)(const char*, const char*, REQUEST*, RESPONSE&)>( \
                &PROXY::NAME); \
    }

// Operations are nested in one struct per service, so a tag reads as
// services::Event::GetEventProperties.
struct Event
{
    LUMO_ONVIF_OPERATION("Event", kEventServiceNamespace, EventBindingProxy, GetEventProperties,
        _onvifEvents__GetEventProperties, _onvifEvents__GetEventPropertiesResponse, false);
    LUMO_ONVIF_OPERATION("Event", kEventServiceNamespace, EventBindingProxy, CreatePullPointSubscription,
        _onvifEvents__CreatePullPointSubscription,
        _onvifEvents__CreatePullPointSubscriptionResponse, false);
};

struct PullPointSubscription
{
    LUMO_ONVIF_OPERATION("PullPointSubscription", kEventServiceNamespace,
        PullPointSubscriptionBindingProxy, PullMessages,
        _onvifEvents__PullMessages, _onvifEvents__PullMessagesResponse, false);
};

struct SubscriptionManager
{
    // Renew and Unsubscribe accept an answer without a response element, which cameras send for
    // these two operations.
    LUMO_ONVIF_OPERATION("SubscriptionManager", kEventServiceNamespace,
        SubscriptionManagerBindingProxy, Renew,
        _wsnt__Renew, _wsnt__RenewResponse, true);
    LUMO_ONVIF_OPERATION("SubscriptionManager", kEventServiceNamespace,
        SubscriptionManagerBindingProxy, Unsubscribe,
        _wsnt__Unsubscribe, _wsnt__UnsubscribeResponse, true);
};

struct Device
{
    LUMO_ONVIF_OPERATION("Device", kDeviceServiceNamespace, DeviceBindingProxy, GetServices,
        _onvifDevice__GetServices, _onvifDevice__GetServicesResponse, false);
    LUMO_ONVIF_OPERATION("Device", kDeviceServiceNamespace, DeviceBindingProxy, GetCapabilities,
        _onvifDevice__GetCapabilities, _onvifDevice__GetCapabilitiesResponse, false);
    LUMO_ONVIF_OPERATION("Device", kDeviceServiceNamespace, DeviceBindingProxy, GetSystemDateAndTime,
        _onvifDevice__GetSystemDateAndTime, _onvifDevice__GetSystemDateAndTimeResponse, false);
};

#undef LUMO_ONVIF_OPERATION

} // namespace services
} // namespace lumo::onvif
