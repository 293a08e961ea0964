#pragma once

#include <atomic>

#include <sdk/i_ref_countable_registry.h>

namespace lumo::test {

/// Counts the live device descriptions of this process through the library context's registry.
class DeviceInfoRegistry final: public lumo::sdk::IRefCountableRegistry
{
public:
    /// The process's registry, installed on first use (the context takes one registry per
    /// process and owns it): call it before the descriptions to be counted are made.
    static DeviceInfoRegistry& installed();

    int liveDeviceInfos() const { return m_liveDeviceInfos; }

    void onRefCountableCreated(lumo::sdk::IRefCountable* object, int count) override;
    void onRefCountableDestroyed(lumo::sdk::IRefCountable* object, int count) override;

private:
    DeviceInfoRegistry() = default;

    std::atomic<int> m_liveDeviceInfos{0};
};

} // namespace lumo::test
