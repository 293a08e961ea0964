#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace lumo::bench {

/// Latencies recorded from many threads without locks: 50 µs buckets up to 2 s, then 10 ms
/// buckets up to 2 min (later ones count in the last bucket). Allocated whole at construction,
/// so recording allocates nothing.
class LatencyHistogram
{
public:
    LatencyHistogram();

    void record(std::int64_t microseconds);
    void clear();

    std::uint64_t count() const;
    /// The latency below which `fraction` (0..1) of the recorded ones lie, microseconds (the
    /// upper edge of that bucket); 0 when nothing was recorded.
    std::int64_t percentile(double fraction) const;
    std::int64_t maximum() const { return m_maximum.load(std::memory_order_relaxed); }

private:
    static constexpr std::int64_t kFineStepUs = 50;
    static constexpr std::int64_t kFineLimitUs = 2'000'000;
    static constexpr std::int64_t kCoarseStepUs = 10'000;
    static constexpr std::int64_t kCoarseLimitUs = 120'000'000;
    static constexpr std::size_t kFineBuckets = kFineLimitUs / kFineStepUs;
    static constexpr std::size_t kBuckets =
        kFineBuckets + (kCoarseLimitUs - kFineLimitUs) / kCoarseStepUs + 1;

    static std::size_t bucketOf(std::int64_t microseconds);
    static std::int64_t upperEdgeOf(std::size_t bucket);

    std::unique_ptr<std::atomic<std::uint64_t>[]> m_buckets;
    std::atomic<std::int64_t> m_maximum{0};
};

} // namespace lumo::bench
