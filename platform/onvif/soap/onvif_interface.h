// gSOAP interface header (input of soapcpp2, not compiled as C++) for the ONVIF calls of the
// plugin: the event service (GetEventProperties, CreatePullPointSubscription), the pull point
// (PullMessages), the subscription manager (Renew, Unsubscribe) and the device service calls that
// tell whether and where the event service is offered (GetServices, GetCapabilities) and what time
// the device's clock says (GetSystemDateAndTime).
//
// Only what the plugin reads or writes is declared; every other element a camera sends is skipped
// by the engine. Members a camera may leave out are optional ("0"), and times and other values the
// plugin does not interpret are kept as text, so odd cameras do not fail deserialization.
// Topic sets and message contents stay generic XML (the SOAP DOM).
//
// Generated at build time into the build tree; see platform/onvif/CMakeLists.txt.

#import "wsa5.h"
#import "dom.h"

/// xsd:duration in milliseconds; written as "PT<seconds>S" (serializer in soap/duration.cpp).
extern typedef long long xsd__duration;

//gsoap onvifEvents schema namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap onvifEvents schema elementForm: qualified
//gsoap onvifEvents schema attributeForm: unqualified

//gsoap onvifDevice schema namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap onvifDevice schema elementForm: qualified
//gsoap onvifDevice schema attributeForm: unqualified

//gsoap tt schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt schema elementForm: qualified
//gsoap tt schema attributeForm: unqualified

//gsoap wsnt schema namespace: http://docs.oasis-open.org/wsn/b-2
//gsoap wsnt schema elementForm: qualified
//gsoap wsnt schema attributeForm: unqualified

//gsoap wstop schema namespace: http://docs.oasis-open.org/wsn/t-1
//gsoap wstop schema elementForm: qualified
//gsoap wstop schema attributeForm: unqualified

//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema elementForm: qualified
//gsoap wsse schema attributeForm: unqualified

//gsoap wsu schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd
//gsoap wsu schema elementForm: qualified
//gsoap wsu schema attributeForm: qualified

// Service bindings. Each binding needs a prefix of its own (one proxy per prefix); the operations
// are document/literal, so these prefixes never appear in a message.
//gsoap onvifEventBinding service name: EventBinding
//gsoap onvifEventBinding service namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap onvifEventBinding service method-action: GetEventProperties http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesRequest
//gsoap onvifEventBinding service method-action: CreatePullPointSubscription http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest

//gsoap onvifPullPointBinding service name: PullPointSubscriptionBinding
//gsoap onvifPullPointBinding service namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap onvifPullPointBinding service method-action: PullMessages http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest

//gsoap onvifSubscriptionManagerBinding service name: SubscriptionManagerBinding
//gsoap onvifSubscriptionManagerBinding service namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap onvifSubscriptionManagerBinding service method-action: Renew http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest
//gsoap onvifSubscriptionManagerBinding service method-action: Unsubscribe http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest

//gsoap onvifDeviceBinding service name: DeviceBinding
//gsoap onvifDeviceBinding service namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap onvifDeviceBinding service method-action: GetServices http://www.onvif.org/ver10/device/wsdl/GetServices
//gsoap onvifDeviceBinding service method-action: GetCapabilities http://www.onvif.org/ver10/device/wsdl/GetCapabilities
//gsoap onvifDeviceBinding service method-action: GetSystemDateAndTime http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime

// ------------------------------------------------------------------------------------------------
// SOAP header: WS-Addressing (from wsa5.h), WS-Security, and the subscription id.

/// WS-Security password; `Type` names PasswordDigest or PasswordText.
struct _wsse__Password
{
    char* __item;
    @char* Type 0;
};

/// WS-Security encoded value (the nonce); `EncodingType` names Base64Binary.
struct wsse__EncodedString
{
    char* __item;
    @char* EncodingType 0;
};

struct _wsse__UsernameToken
{
    char* Username 0;
    struct _wsse__Password* Password 0;
    struct wsse__EncodedString* Nonce 0;
    char* wsu__Created 0;
};

struct _wsse__Security
{
    struct _wsse__UsernameToken* UsernameToken 0;
};

mutable struct SOAP_ENV__Header
{
    mustUnderstand struct _wsse__Security* wsse__Security 0;
    /// Written as a plain element and renamed into the camera vendor's namespace while the bytes
    /// are sent (the send hook keeps the byte count); see SubscriptionTagHandler.
    char* SubscriptionId 0;
};

// ------------------------------------------------------------------------------------------------
// WS-Topics and WS-BaseNotification.

/// The topic tree: every root topic is one DOM element, in document order.
class wstop__TopicSetType
{
public:
    std::vector<xsd__anyType> __any;
};

/// A topic expression: its text, e.g. "tns1:RuleEngine/CellMotionDetector/Motion".
class wsnt__TopicExpressionType
{
public:
    char* __item;
    @char* Dialect 0;
};

/// The content of wsnt:Message: the tt:Message element, kept as DOM.
class _wsnt__NotificationMessageHolderType_Message
{
public:
    xsd__anyType __any;
};

class wsnt__NotificationMessageHolderType
{
public:
    wsa5__EndpointReferenceType* SubscriptionReference 0;
    wsnt__TopicExpressionType* Topic 0;
    wsa5__EndpointReferenceType* ProducerReference 0;
    _wsnt__NotificationMessageHolderType_Message Message 0;
};

class _wsnt__Renew
{
public:
    /// Absolute time or duration text ("PT60S").
    char* TerminationTime 0;
};

class _wsnt__RenewResponse
{
public:
    char* TerminationTime 0;
    char* CurrentTime 0;
};

class _wsnt__Unsubscribe
{
public:
};

class _wsnt__UnsubscribeResponse
{
public:
};

// ------------------------------------------------------------------------------------------------
// ONVIF event service.

class _onvifEvents__GetEventProperties
{
public:
};

class _onvifEvents__GetEventPropertiesResponse
{
public:
    std::vector<char*> TopicNamespaceLocation 0;
    bool wsnt__FixedTopicSet 0 = false;
    wstop__TopicSetType* wstop__TopicSet 0;
    std::vector<char*> wsnt__TopicExpressionDialect 0;
    std::vector<char*> MessageContentFilterDialect 0;
    std::vector<char*> ProducerPropertiesFilterDialect 0;
    std::vector<char*> MessageContentSchemaLocation 0;
};

class _onvifEvents__CreatePullPointSubscription
{
public:
    /// Absolute time or duration text ("PT600S").
    char* InitialTerminationTime 0;
};

class _onvifEvents__CreatePullPointSubscriptionResponse
{
public:
    wsa5__EndpointReferenceType SubscriptionReference 0;
    char* wsnt__CurrentTime 0;
    char* wsnt__TerminationTime 0;
};

class _onvifEvents__PullMessages
{
public:
    /// Milliseconds; written as an xsd:duration ("PT60S").
    xsd__duration Timeout 1;
    int MessageLimit 1;
};

class _onvifEvents__PullMessagesResponse
{
public:
    char* CurrentTime 0;
    char* TerminationTime 0;
    std::vector<wsnt__NotificationMessageHolderType*> wsnt__NotificationMessage 0;
};

// ------------------------------------------------------------------------------------------------
// ONVIF device service: where the event service is.

class onvifDevice__Service
{
public:
    char* Namespace 0;
    char* XAddr 0;
};

class _onvifDevice__GetServices
{
public:
    bool IncludeCapability 1 = false;
};

class _onvifDevice__GetServicesResponse
{
public:
    std::vector<onvifDevice__Service*> Service 0;
};

enum tt__CapabilityCategory
{
    tt__CapabilityCategory__All,
    tt__CapabilityCategory__Analytics,
    tt__CapabilityCategory__Device,
    tt__CapabilityCategory__Events,
    tt__CapabilityCategory__Imaging,
    tt__CapabilityCategory__Media,
    tt__CapabilityCategory__PTZ,
};

class tt__EventCapabilities
{
public:
    char* XAddr 0;
};

class tt__Capabilities
{
public:
    tt__EventCapabilities* Events 0;
};

class _onvifDevice__GetCapabilities
{
public:
    std::vector<enum tt__CapabilityCategory> Category 0;
};

class _onvifDevice__GetCapabilitiesResponse
{
public:
    tt__Capabilities* Capabilities 0;
};

/// Parts of a date and a time as the device writes them; each may be missing or out of range (the
/// reader of the answer checks them).
class tt__Time
{
public:
    int* Hour 0;
    int* Minute 0;
    int* Second 0;
};

class tt__Date
{
public:
    int* Year 0;
    int* Month 0;
    int* Day 0;
};

class tt__DateTime
{
public:
    tt__Time* Time 0;
    tt__Date* Date 0;
};

/// Only the UTC reading is declared: a local time needs the device's zone rules to mean anything.
class tt__SystemDateTime
{
public:
    tt__DateTime* UTCDateTime 0;
};

class _onvifDevice__GetSystemDateAndTime
{
public:
};

class _onvifDevice__GetSystemDateAndTimeResponse
{
public:
    tt__SystemDateTime* SystemDateAndTime 0;
};

// ------------------------------------------------------------------------------------------------
// Operations.

int __onvifEventBinding__GetEventProperties(
    _onvifEvents__GetEventProperties* onvifEvents__GetEventProperties,
    _onvifEvents__GetEventPropertiesResponse& onvifEvents__GetEventPropertiesResponse);

int __onvifEventBinding__CreatePullPointSubscription(
    _onvifEvents__CreatePullPointSubscription* onvifEvents__CreatePullPointSubscription,
    _onvifEvents__CreatePullPointSubscriptionResponse& onvifEvents__CreatePullPointSubscriptionResponse);

int __onvifPullPointBinding__PullMessages(
    _onvifEvents__PullMessages* onvifEvents__PullMessages,
    _onvifEvents__PullMessagesResponse& onvifEvents__PullMessagesResponse);

int __onvifSubscriptionManagerBinding__Renew(
    _wsnt__Renew* wsnt__Renew,
    _wsnt__RenewResponse& wsnt__RenewResponse);

int __onvifSubscriptionManagerBinding__Unsubscribe(
    _wsnt__Unsubscribe* wsnt__Unsubscribe,
    _wsnt__UnsubscribeResponse& wsnt__UnsubscribeResponse);

int __onvifDeviceBinding__GetServices(
    _onvifDevice__GetServices* onvifDevice__GetServices,
    _onvifDevice__GetServicesResponse& onvifDevice__GetServicesResponse);

int __onvifDeviceBinding__GetCapabilities(
    _onvifDevice__GetCapabilities* onvifDevice__GetCapabilities,
    _onvifDevice__GetCapabilitiesResponse& onvifDevice__GetCapabilitiesResponse);

int __onvifDeviceBinding__GetSystemDateAndTime(
    _onvifDevice__GetSystemDateAndTime* onvifDevice__GetSystemDateAndTime,
    _onvifDevice__GetSystemDateAndTimeResponse& onvifDevice__GetSystemDateAndTimeResponse);
