// One HTTP/1.1 request as the simulated camera reads it off a connection, and the helpers that
// parse a request head or a chunked body and write an answer. Limits on what a client may send
// (head and body size) live here too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>

namespace lumo::camera {

inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

struct HttpRequest
{
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value]: headers)
        {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }

    bool hasHeader(const QByteArray& name) const
    {
        for (const auto& header: headers)
        {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }

    bool keepAlive() const
    {
        const QByteArray connection = header("Connection").toLower();
        if (version == "HTTP/1.0")
            return connection.contains("keep-alive");
        return !connection.contains("close");
    }

    QByteArray path() const
    {
        const auto query = target.indexOf('?');
        return query < 0 ? target : target.left(query);
    }
};

/// A whole HTTP response with the camera's usual headers (and a SOAP Content-Type when `body` is
/// not empty).
QByteArray httpResponse(int status, const QByteArray& body, bool close,
    const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {});

/// `response` (a whole HTTP response) with Transfer-Encoding: chunked instead of its Content-Length:
/// the bytes after its head in chunks of `chunkBytes`, then the last chunk.
QByteArray chunkedResponse(const QByteArray& response, std::size_t chunkBytes);

/// Splits the request head from `data`; nullopt when the head is malformed.
std::optional<HttpRequest> parseHead(const std::string& data, std::size_t headEnd);

/// A chunked body starting at `from`: the decoded body and the end offset, or nullopt while
/// incomplete; `malformed` is set when it can never complete.
std::optional<std::pair<QByteArray, std::size_t>> parseChunked(
    const std::string& data, std::size_t from, bool* malformed);

} // namespace lumo::camera
