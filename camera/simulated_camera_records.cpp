// Request records: every request read since `start`, with what was answered and the violations
// found, and the waits on them.
#include "simulated_camera_impl.h"

#include <algorithm>

namespace lumo::camera {

// Searches from the newest record backwards and stops as soon as it passes a smaller index, so it
// relies on m_records being in ascending index order. With records 3, 4 and 5, asking for 4 visits
// 5 and then 4; asking for 6 stops at 5 straight away and returns nullptr. The pointer aims into
// m_records and lasts only while the container is unchanged.
SimulatedCamera::RecordedRequest* SimulatedCamera::Impl::record(std::size_t index)
{
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it)
    {
        if (it->index == index)
            return &*it;
        if (it->index < index)
            break;
    }
    return nullptr;
}

// Names compare case-insensitively and the first match wins, so a repeated header yields only its
// first value; an absent header yields an empty byte array.
QByteArray SimulatedCamera::RecordedRequest::httpHeader(const QByteArray& name) const
{
    for (const auto& [key, value]: httpHeaders)
    {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QList<SimulatedCamera::RecordedRequest> SimulatedCamera::requests() const
{
    std::lock_guard lock(d->mutex);
    // Copies every record while the lock is held, so the caller gets a snapshot that later
    // requests or clearRecords cannot change.
    return QList<RecordedRequest>(d->m_records.begin(), d->m_records.end());
}

QList<SimulatedCamera::RecordedRequest> SimulatedCamera::requests(Operation operation) const
{
    std::lock_guard lock(d->mutex);
    QList<RecordedRequest> result;
    for (const auto& r: d->m_records)
    {
        if (r.operation == operation)
            result.append(r);
    }
    return result;
}

std::size_t SimulatedCamera::requestCount() const
{
    std::lock_guard lock(d->mutex);
    return d->m_records.size();
}

std::size_t SimulatedCamera::requestCount(Operation operation) const
{
    std::lock_guard lock(d->mutex);
    return std::size_t(std::count_if(d->m_records.begin(), d->m_records.end(),
        [operation](const RecordedRequest& r) { return r.operation == operation; }));
}

// The predicate runs once before any waiting and again on each notify of `changed`, so a count
// that is already reached returns true at once. It returns false when the timeout passes with
// fewer matching records.
bool SimulatedCamera::waitForRequests(
    Operation operation, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, timeout, [this, operation, count]() {
        return std::size_t(std::count_if(d->m_records.begin(), d->m_records.end(),
                   [operation](const RecordedRequest& r) { return r.operation == operation; }))
            >= count;
    });
}

// Violations come out in record order, then in the order each record holds them.
QList<SimulatedCamera::Violation> SimulatedCamera::violations() const
{
    std::lock_guard lock(d->mutex);
    QList<Violation> result;
    for (const auto& r: d->m_records)
        result.append(r.violations);
    return result;
}

QString SimulatedCamera::violationsText() const
{
    std::lock_guard lock(d->mutex);
    QString text;
    for (const auto& r: d->m_records)
    {
        for (const auto& v: r.violations)
        {
            // Each line reads "#index operation check: detail", using the index stored in the
            // violation itself; with no violations the result is an empty string.
            text += QStringLiteral("#%1 %2 %3: %4\n")
                .arg(v.requestIndex)
                .arg(toString(r.operation), toString(v.check), v.detail);
        }
    }
    return text;
}

// Only the records go: m_nextIndex is reset by start, not here, so indexes keep counting upward
// after a clear.
void SimulatedCamera::clearRecords()
{
    std::lock_guard lock(d->mutex);
    d->m_records.clear();
}

} // namespace lumo::camera
