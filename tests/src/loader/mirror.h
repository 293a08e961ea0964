/*
 * Declares, apart from the library's own headers, plain structs and abstract classes whose virtual
 * functions sit in the slot order noted beside each, plus tables of the id texts each kind of
 * object should answer. Every other interface but the registry and the context derives from
 * IRefCountable, so its own functions start at slot 5, after the two destructor slots and the
 * three reference functions. Calls whose outcome carries an error write a Result or VoidResult
 * through a pointer rather than returning it. mirror_checks.h casts library objects to these types
 * and walks the id tables, checking each answer and the reference count after it.
 */
#pragma once

// Declarations of the SDK's binary interface written from its slot tables, independent of the
// library's own headers: calling an object through them exercises the slot order and the id texts
// the server relies on. Ids are passed as plain C texts (an id is the address of its first char).
//
// Calls through these types on the library's objects are deliberate type puns that the server
// makes too; files using them are built without UBSan's vptr check.

#include <cstdint>

namespace mirror {

// Sixteen raw bytes with alignment 1, filled by IEventMetadata::getTrackId through its out
// pointer.
struct Uuid
{
    uint8_t bytes[16];
};

// Four floats in x, y, width, height order; getBoundingBox writes one through a pointer, so this
// order must match the library's layout.
struct Rect
{
    float x, y, width, height;
};

// The root of each chain. The virtual destructor fills slots 0 and 1, because the Itanium C++ ABI
// gives it a complete and a deleting entry, so queryInterface is the first slot a caller can use.
class IRefCountable
{
public:
    virtual ~IRefCountable() = default; //< [0], [1]
    // Must compare the text behind id, not its address, since the checks pass separate copies. For
    // an answered id it returns this same object with one reference added; otherwise it returns
    // null and leaves the count alone.
    virtual IRefCountable* queryInterface(const char* id) = 0; //< [2]
    virtual int addRef() const = 0; //< [3]
    // The return value is read as the count after the drop: refCount in mirror_checks.h adds one
    // reference and returns what this gives back.
    virtual int releaseRef() const = 0; //< [4]
};

// errorCode comes first, then the message object pointer; this order fixes where the library
// writes each member.
struct Error
{
    int32_t errorCode;
    IRefCountable* errorMessage;
};

// error precedes value, so every Result<T> begins with the same Error layout as VoidResult, and
// only the trailing member changes with T.
template<typename Value>
struct Result
{
    Error error;
    Value value;
};

struct VoidResult
{
    Error error;
};

// Its one function takes slot 5, right after IRefCountable's five.
class IString: public IRefCountable
{
public:
    virtual const char* str() const = 0; //< [5]
};

// Slots 5 to 7; key and value are fetched separately with the same index i.
class IStringMap: public IRefCountable
{
public:
    virtual int count() const = 0; //< [5]
    virtual const char* key(int i) const = 0; //< [6]
    virtual const char* value(int i) const = 0; //< [7]
};

class IStringList: public IRefCountable
{
public:
    virtual int count() const = 0; //< [5]
    virtual const char* at(int i) const = 0; //< [6]
};

// Ten text getters and channelNumber fill slots 5 to 15. Swapping any two of them would read the
// wrong field through the pun.
class IDeviceInfo: public IRefCountable
{
public:
    virtual const char* id() const = 0; //< [5]
    virtual const char* vendor() const = 0; //< [6]
    virtual const char* model() const = 0; //< [7]
    virtual const char* firmware() const = 0; //< [8]
    virtual const char* name() const = 0; //< [9]
    virtual const char* url() const = 0; //< [10]
    virtual const char* login() const = 0; //< [11]
    virtual const char* password() const = 0; //< [12]
    virtual const char* sharedId() const = 0; //< [13]
    virtual const char* logicalId() const = 0; //< [14]
    virtual int channelNumber() const = 0; //< [15]
};

class IIntegrationDiagnosticEvent: public IRefCountable
{
public:
    virtual int32_t level() const = 0; //< [5]
    virtual const char* caption() const = 0; //< [6]
    virtual const char* description() const = 0; //< [7]
};

// Mixes returned values with two out-pointer getters, getTrackId and getBoundingBox. getAttribute
// sits in slot 7, before attributeCount in slot 8.
class IEventMetadata: public IRefCountable
{
public:
    virtual const char* typeId() const = 0; //< [5]
    virtual float confidence() const = 0; //< [6]
    virtual const IRefCountable* getAttribute(int index) const = 0; //< [7]
    virtual int attributeCount() const = 0; //< [8]
    virtual const char* caption() const = 0; //< [9]
    virtual const char* description() const = 0; //< [10]
    virtual bool isActive() const = 0; //< [11]
    virtual void getTrackId(Uuid* outValue) const = 0; //< [12]
    virtual const char* key() const = 0; //< [13]
    virtual void getBoundingBox(Rect* outValue) const = 0; //< [14]
};

// count and getAt give the contained event metadata by index; flags follows them in slot 9.
class IEventMetadataPacket: public IRefCountable
{
public:
    virtual int64_t timestampUs() const = 0; //< [5]
    virtual int64_t durationUs() const = 0; //< [6]
    virtual int count() const = 0; //< [7]
    virtual const IEventMetadata* getAt(int index) const = 0; //< [8]
    virtual uint32_t flags() const = 0; //< [9]
};

// Not derived from IRefCountable, so its first function sits at slot 2, right after the destructor
// pair.
class IRefCountableRegistry
{
public:
    virtual ~IRefCountableRegistry() = default; //< [0], [1]
    virtual void onRefCountableCreated(IRefCountable* object, int count) = 0; //< [2]
    virtual void onRefCountableDestroyed(IRefCountable* object, int count) = 0; //< [3]
};

// Like the registry, it has no queryInterface or reference functions, so setName takes slot 2.
class ILibContext
{
public:
    virtual ~ILibContext() = default; //< [0], [1]
    virtual void setName(const char* name) = 0; //< [2]
    virtual void setRefCountableRegistry(IRefCountableRegistry* registry) = 0; //< [3]
};

// getManifest and doCreateEngine hand back their object through the Result written at outResult,
// not through a return value.
class IIntegration: public IRefCountable
{
public:
    virtual void setUtilityProvider(IRefCountable* utilityProvider) = 0; //< [5]
    virtual void getManifest(Result<IString*>* outResult) const = 0; //< [6]
    virtual void doCreateEngine(Result<IRefCountable*>* outResult) = 0; //< [7]
};

// The value member of the Result<ActionResult> filled by IEngine::doExecuteAction; both members
// are object pointers.
struct ActionResult
{
    IString* actionUrl;
    IString* messageToUser;
};

// Slots 5 to 13. Settings go in as an IStringMap, and the call's answer comes back through a
// Result.
class IEngine: public IRefCountable
{
public:
    virtual void setEngineInfo(const IRefCountable* engineInfo) = 0; //< [5]
    virtual void doSetSettings(Result<IRefCountable*>* outResult, const IStringMap* settings) = 0; //< [6]
    virtual void getIntegrationSideSettings(Result<IRefCountable*>* outResult) const = 0; //< [7]
    virtual void getManifest(Result<IString*>* outResult) const = 0; //< [8]
    virtual bool isCompatible(const IDeviceInfo* deviceInfo) const = 0; //< [9]
    virtual void doObtainDeviceAgent(
        Result<IRefCountable*>* outResult, const IDeviceInfo* deviceInfo) = 0; //< [10]
    virtual void doExecuteAction(
        Result<ActionResult>* outResult, const IRefCountable* action) = 0; //< [11]
    virtual void setHandler(IRefCountable* handler) = 0; //< [12]
    virtual void doGetSettingsOnActiveSettingChange(
        Result<IRefCountable*>* outResult, const IRefCountable* action) = 0; //< [13]
};

// Has the same first four functions as IEngine, but in slots 5 to 8 rather than 6, 7, 8 and 12.
// Neither mirror can therefore stand in for the other.
class IConsumingDeviceAgent: public IRefCountable
{
public:
    virtual void doSetSettings(Result<IRefCountable*>* outResult, const IStringMap* settings) = 0; //< [5]
    virtual void getIntegrationSideSettings(Result<IRefCountable*>* outResult) const = 0; //< [6]
    virtual void getManifest(Result<IString*>* outResult) const = 0; //< [7]
    virtual void setHandler(IRefCountable* handler) = 0; //< [8]
    virtual void doSetNeededMetadataTypes(
        VoidResult* outResult, const IRefCountable* neededMetadataTypes) = 0; //< [9]
    virtual void doPushDataPacket(VoidResult* outResult, IRefCountable* dataPacket) = 0; //< [10]
    virtual void finalize() = 0; //< [11]
    virtual void doGetSettingsOnActiveSettingChange(
        Result<IRefCountable*>* outResult, const IRefCountable* action) = 0; //< [12]
};

/// Ids of each object's chain, in comparison order (every chain ends with the root's id).
namespace ids {

// The root id, which ends every table below; the checks also refuse its all-lower-case spelling.
inline constexpr const char* kRefCountable = "lumo::sdk::IRefCountable";

// Newest id first. expectIdTable raises the version number of the first entry to build an id that
// must be refused. Here the first entry has no number, so the refused id is the same text with 1
// appended.
inline constexpr const char* kIntegration[] = {
    "lumo::sdk::analytics::IIntegration", "lumo::sdk::analytics::IPlugin",
    "lumo::sdk::IIntegration", "lumo::sdk::IPlugin", kRefCountable};
// "...IEngine1" comes first, so the checks expect "...IEngine2" to be refused.
inline constexpr const char* kEngine[] = {
    "lumo::sdk::analytics::IEngine1", "lumo::sdk::analytics::IEngine", kRefCountable};
inline constexpr const char* kConsumingDeviceAgent[] = {
    "lumo::sdk::analytics::IConsumingDeviceAgent2", "lumo::sdk::analytics::IConsumingDeviceAgent1",
    "lumo::sdk::analytics::IConsumingDeviceAgent", "lumo::sdk::analytics::IDeviceAgent",
    kRefCountable};
// Six ids, ending with the generic metadata id and the root. An event metadata object must answer
// every one of them.
inline constexpr const char* kEventMetadata[] = {
    "lumo::sdk::analytics::IEventMetadata3", "lumo::sdk::analytics::IEventMetadata2",
    "lumo::sdk::analytics::IEventMetadata1", "lumo::sdk::analytics::IEventMetadata",
    "lumo::sdk::analytics::IMetadata", kRefCountable};
// "...IEventMetadataPacket1" comes first, so "...IEventMetadataPacket2" is the higher version the
// checks expect to be refused.
inline constexpr const char* kEventMetadataPacket[] = {
    "lumo::sdk::analytics::IEventMetadataPacket1", "lumo::sdk::analytics::IEventMetadataPacket",
    "lumo::sdk::analytics::ICompoundMetadataPacket", "lumo::sdk::analytics::IMetadataPacket",
    "lumo::sdk::analytics::IDataPacket", kRefCountable};
// Two-entry chains: the interface's own id, then the root.
inline constexpr const char* kDeviceInfo[] = {"lumo::sdk::IDeviceInfo", kRefCountable};
inline constexpr const char* kString[] = {"lumo::sdk::IString", kRefCountable};
// Two family ids before the root; both must give back the same object.
inline constexpr const char* kIntegrationDiagnosticEvent[] = {
    "lumo::sdk::IIntegrationDiagnosticEvent", "lumo::sdk::IPluginDiagnosticEvent", kRefCountable};

} // namespace ids

} // namespace mirror
