#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <sdk/i_ref_countable_registry.h>

namespace lumo::host {

/**
 * The server's registry of the plugin library's live SDK objects. The library context takes
 * ownership of the registry object and deletes it at its own end (process exit or library unload),
 * so the counts live in a shared state that the host keeps as well and can read at any time, and
 * that tells whether the registry object still exists.
 *
 * @par Thread Safety
 * Reports arrive from any thread of the plugin; every member is thread-safe.
 */
class RefCountableRegistry final: public lumo::sdk::IRefCountableRegistry
{
public:
    struct Counts
    {
        long long created = 0;
        long long destroyed = 0;
        long long alive = 0; ///< Objects reported created and not yet reported destroyed.
        /// Reports that do not fit: an object reported created twice or with a count other than 1,
        /// or reported destroyed without having been reported created.
        long long anomalies = 0;
    };

    /// The counts of one library context, shared by the registry object and the host.
    class State
    {
    public:
        Counts counts() const;

        /// False once the registry object is deleted: its context ended with the library's unload
        /// for real (unmapped) or with the process.
        bool registryExists() const { return m_registryExists.load(std::memory_order_acquire); }

    private:
        friend class RefCountableRegistry;

        std::atomic<bool> m_registryExists{true};

        mutable std::mutex m_mutex;
        Counts m_counts; //< Guarded by m_mutex.
        std::unordered_set<const void*> m_alive; //< Guarded by m_mutex.
    };

    RefCountableRegistry();
    ~RefCountableRegistry() override;

    void onRefCountableCreated(lumo::sdk::IRefCountable* object, int count) override;
    void onRefCountableDestroyed(lumo::sdk::IRefCountable* object, int count) override;

    std::shared_ptr<const State> state() const { return m_state; }

private:
    const std::shared_ptr<State> m_state;
};

} // namespace lumo::host
