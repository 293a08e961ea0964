#include "lib_context.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <platform/kit/debug.h>
#include <platform/kit/utils.h>

namespace lumo::sdk {

namespace {

constexpr char kSourceFile[] = "sdk/helpers/lib_context";
constexpr char kSdkVersion[] = "6.1.2 R1";

void printLine(const char* text)
{
    kit::debug::detail::Print(kit::debug::stream(), "\n") << "[lumo::sdk::LibContext] " << text;
}

void assertionFailed(const char* condition, const std::string& message, int line)
{
    kit::debug::detail::assertionFailed(&printLine, condition, message, kSourceFile, line);
}

// The process's context lives in static storage and is never destroyed: static objects that were
// constructed before it (and so are destroyed after its teardown) may still read it.
alignas(LibContext) constinit unsigned char s_storage[sizeof(LibContext)] = {};
constinit LibContext* s_context = nullptr;

struct ProcessContext
{
    ProcessContext() { s_context = new (s_storage) LibContext(); }
    ~ProcessContext() { s_context->releaseAtExit(); }
};

} // namespace

LibContext::LibContext() = default;

LibContext::~LibContext()
{
    delete m_refCountableRegistry.exchange(nullptr);
}

void LibContext::setName(const char* name)
{
    const std::lock_guard<std::mutex> lock(m_mutex);

    // A null name never equals a set name; it must not reach std::string's constructor.
    const bool allowed = m_name == kDefaultName || (name && m_name == name);
    if (!allowed)
    {
        assertionFailed(
            "m_name == kDefaultName || m_name == std::string(name)",
            kit::utils::format(
                "Attempt to change LibContext name from %s to %s.",
                kit::utils::toString(m_name).c_str(),
                kit::utils::toString(name).c_str()),
            __LINE__);
        return;
    }

    if (!name)
    {
        assertionFailed("name", "", __LINE__);
        m_name = kIncorrectName;
        return;
    }
    if (name[0] == '\0')
    {
        assertionFailed("name[0] != '\\0'", "", __LINE__);
        m_name = kIncorrectName;
        return;
    }
    m_name = name;
}

void LibContext::setRefCountableRegistry(IRefCountableRegistry* refCountableRegistry)
{
    const std::lock_guard<std::mutex> lock(m_mutex);

    if (m_refCountableRegistry.load(std::memory_order_acquire))
    {
        assertionFailed(
            "!m_refCountableRegistry", "LibContext refCountableRegistry has already been set.",
            __LINE__);
        return;
    }
    m_refCountableRegistry.store(refCountableRegistry, std::memory_order_release);
}

std::string LibContext::name() const
{
    if (m_releasedAtExit.load(std::memory_order_acquire))
        return m_nameAtExit;
    return m_name;
}

IRefCountableRegistry* LibContext::refCountableRegistry() const
{
    return m_refCountableRegistry.load(std::memory_order_acquire);
}

void LibContext::releaseAtExit()
{
    const std::lock_guard<std::mutex> lock(m_mutex);

    if (m_releasedAtExit.load(std::memory_order_acquire))
        return;
    delete m_refCountableRegistry.exchange(nullptr, std::memory_order_acq_rel);

    const size_t size = std::min(m_name.size(), sizeof(m_nameAtExit) - 1);
    std::memcpy(m_nameAtExit, m_name.data(), size);
    m_nameAtExit[size] = '\0';
    m_releasedAtExit.store(true, std::memory_order_release);
    std::string().swap(m_name);
}

LibContext& libContext()
{
    static ProcessContext processContext;
    return *s_context;
}

const char* sdkVersion()
{
    return kSdkVersion;
}

std::map<std::string, std::string>& unitTestOptions()
{
    static std::map<std::string, std::string> options;
    return options;
}

namespace detail {

void reportRefCountableCreated(IRefCountable* object, int count)
{
    if (IRefCountableRegistry* const registry = libContext().refCountableRegistry())
        registry->onRefCountableCreated(object, count);
}

void reportRefCountableDestroyed(IRefCountable* object, int count)
{
    if (IRefCountableRegistry* const registry = libContext().refCountableRegistry())
        registry->onRefCountableDestroyed(object, count);
}

} // namespace detail

} // namespace lumo::sdk

extern "C" {

lumo::sdk::ILibContext* lumoLibContext()
{
    return &lumo::sdk::libContext();
}

const char* lumoSdkVersion()
{
    return lumo::sdk::sdkVersion();
}

void lumoSetUnitTestOptions(const lumo::sdk::IStringMap* options)
{
    if (!options)
        return;

    auto& map = lumo::sdk::unitTestOptions();
    map.clear();
    // count() is asked again before every step, as the server's map may report it lazily.
    for (int i = 0; i < options->count(); ++i)
    {
        const char* const key = options->key(i);
        const char* const value = options->value(i);
        map.emplace(key ? key : "", value ? value : "");
    }
}

} // extern "C"
