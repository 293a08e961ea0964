/*
 * Counts latencies into one fixed array of atomic buckets plus a running maximum. record adds to a
 * single bucket and raises the maximum with a compare-exchange loop, so concurrent recorders take
 * no lock. count and percentile sum the buckets with relaxed loads, so while recording goes on
 * they may see some buckets before and some after a concurrent record.
 */
#include "latency_histogram.h"

#include <algorithm>

namespace lumo::bench {

LatencyHistogram::LatencyHistogram(): m_buckets(new std::atomic<std::uint64_t>[kBuckets])
{
    clear();
}

std::size_t LatencyHistogram::bucketOf(std::int64_t microseconds)
{
    // Negative latencies, from clocks that disagree, go into the first bucket.
    microseconds = std::max<std::int64_t>(microseconds, 0);
    // Example: 1234 µs is fine bucket 24; 2'015'000 µs is 40000 + 15000/10000 = 40001; 120 s or
    // more land in the last bucket, 51800.
    if (microseconds < kFineLimitUs)
        return std::size_t(microseconds / kFineStepUs);
    const std::size_t coarse = std::size_t((microseconds - kFineLimitUs) / kCoarseStepUs);
    return std::min(kFineBuckets + coarse, kBuckets - 1);
}

// Bucket 24 gives 1250 µs and 40001 gives 2'020'000 µs; the last bucket reports 120'010'000 µs
// even for larger values.
std::int64_t LatencyHistogram::upperEdgeOf(std::size_t bucket)
{
    if (bucket < kFineBuckets)
        return std::int64_t(bucket + 1) * kFineStepUs;
    return kFineLimitUs + std::int64_t(bucket - kFineBuckets + 1) * kCoarseStepUs;
}

void LatencyHistogram::record(std::int64_t microseconds)
{
    m_buckets[bucketOf(microseconds)].fetch_add(1, std::memory_order_relaxed);
    std::int64_t seen = m_maximum.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the stored maximum is at least this
    // value and never lowers a larger one from another thread.
    while (microseconds > seen
        && !m_maximum.compare_exchange_weak(seen, microseconds, std::memory_order_relaxed))
    {
    }
}

void LatencyHistogram::clear()
{
    for (std::size_t i = 0; i < kBuckets; ++i)
        m_buckets[i].store(0, std::memory_order_relaxed);
    m_maximum.store(0, std::memory_order_relaxed);
}

std::uint64_t LatencyHistogram::count() const
{
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kBuckets; ++i)
        total += m_buckets[i].load(std::memory_order_relaxed);
    return total;
}

std::int64_t LatencyHistogram::percentile(double fraction) const
{
    const std::uint64_t total = count();
    if (total == 0)
        return 0;
    // Rank is 1-based: of 100 samples, p50 is rank floor(0.5·99) + 1 = 50 and p99 is 99, answered
    // by the upper edge of the first bucket whose running count reaches it.
    const auto rank = std::uint64_t(std::clamp(fraction, 0.0, 1.0) * double(total - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i)
    {
        seen += m_buckets[i].load(std::memory_order_relaxed);
        if (seen >= rank)
            return upperEdgeOf(i);
    }
    // Reached only if the buckets shrink between the total and the scan, as under a concurrent
    // clear.
    return upperEdgeOf(kBuckets - 1);
}

} // namespace lumo::bench
