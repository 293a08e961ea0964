#pragma once

#include <functional>
#include <string>

#include <sdk/analytics/i_engine.h>
#include <sdk/analytics/i_integration.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/i_string.h>
#include <sdk/i_utility_provider.h>
#include <sdk/ptr.h>
#include <sdk/result.h>

namespace lumo::sdk::analytics {

/// Base class of an analytics integration, the first object the server obtains from the library.
///
/// It keeps the server's utility provider, hands out the manifest text and turns engine creation
/// into an SDK result. A subclass supplies the two hooks doObtainEngine() and manifestString();
/// the base calls them from getManifest() and doCreateEngine() and reports hook errors on the
/// debug output. Creation and destruction always print a life-cycle line.
///
/// @par Thread Safety
/// The base takes no lock: the server calls the operations from its own threads and does not
/// call setUtilityProvider() while another call uses the provider. Reference counting is
/// lock-free.
class Integration: public RefCountable<IIntegration>
{
public:
    /// For subclasses that override doObtainEngine() and manifestString().
    Integration();

    /// A class built this way needs no hooks: getManifest() returns `integrationManifest` (when not
    /// empty) and doCreateEngine() calls `createEngine`.
    [[deprecated("Override doObtainEngine() and manifestString() instead.")]]
    Integration(
        std::string integrationManifest,
        std::function<IEngine*(Integration*)> createEngine);

    ~Integration() override;

    /// [5] Keeps a reference to the provider (the same one again changes nothing; null drops it).
    void setUtilityProvider(IUtilityProvider* utilityProvider) override;

    /// [6] The manifest text given to the deprecated constructor, or else manifestString(), as a
    /// new string whose single reference belongs to the caller.
    void getManifest(Result<const IString*>* outResult) const override;

    /// [7] The engine of the deprecated factory, or else the result of doObtainEngine(), unchanged.
    /// An engine in a success result carries one reference, which passes to the caller; every
    /// error is also printed.
    void doCreateEngine(Result<IEngine*>* outResult) override;

    /// [8] Part of the print prefixes of the engines and device agents; empty by default.
    virtual std::string instanceId() const;

protected:
    /// [9] Creates an engine. The default reports a failed assertion and returns internalError.
    virtual Result<IEngine*> doObtainEngine();

    /// [10] The integration manifest JSON. The default reports a failed assertion and returns an
    /// empty text.
    virtual std::string manifestString() const;

    void logLifeCycleEvent(const std::string& event) const;
    void logError(const std::string& message) const;

private:
    std::string m_integrationManifest; //< Set only by the deprecated constructor.
    /// Set only by the deprecated constructor.
    std::function<IEngine*(Integration*)> m_createEngine;
    Ptr<IUtilityProvider> m_utilityProvider; //< Kept for the server; not used otherwise.
};

} // namespace lumo::sdk::analytics
