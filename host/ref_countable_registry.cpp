#include <host/ref_countable_registry.h>

namespace lumo::host {

RefCountableRegistry::Counts RefCountableRegistry::State::counts() const
{
    const std::lock_guard lock(m_mutex);
    return m_counts;
}

RefCountableRegistry::RefCountableRegistry(): m_state(std::make_shared<State>())
{
}

RefCountableRegistry::~RefCountableRegistry()
{
    m_state->m_registryExists.store(false, std::memory_order_release);
}

void RefCountableRegistry::onRefCountableCreated(lumo::sdk::IRefCountable* object, int count)
{
    const std::lock_guard lock(m_state->m_mutex);
    Counts& counts = m_state->m_counts;
    ++counts.created;
    if (!m_state->m_alive.insert(object).second || count != 1)
        ++counts.anomalies;
    counts.alive = static_cast<long long>(m_state->m_alive.size());
}

void RefCountableRegistry::onRefCountableDestroyed(lumo::sdk::IRefCountable* object, int /*count*/)
{
    // The count is 0 for an object released to death and higher for one whose construction
    // threw (a device agent that could not read its camera): both are proper ends.
    const std::lock_guard lock(m_state->m_mutex);
    Counts& counts = m_state->m_counts;
    ++counts.destroyed;
    if (m_state->m_alive.erase(object) == 0)
        ++counts.anomalies;
    counts.alive = static_cast<long long>(m_state->m_alive.size());
}

} // namespace lumo::host
