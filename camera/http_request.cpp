// Parsing of request heads and chunked bodies, and the writing of HTTP answers.
#include "http_request.h"

#include <algorithm>

namespace lumo::camera {

namespace {

// Gives the reason phrases for the listed statuses; any other code gets the generic text "Status",
// so the status line keeps its three parts.
const char* statusText(int status)
{
    switch (status)
    {
        case 100: return "Continue";
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

} // namespace

QByteArray httpResponse(int status, const QByteArray& body, bool close,
    const QList<QPair<QByteArray, QByteArray>>& extraHeaders)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) + "\r\n";
    out += "Server: lumo-simulated-camera\r\n";
    // Content-Length is always written, 0 for an empty body, while the SOAP Content-Type appears
    // only with a body.
    if (!body.isEmpty())
        out += "Content-Type: application/soap+xml; charset=utf-8\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // Extra headers go after Content-Length and before Connection, in the order given.
    for (const auto& [name, value]: extraHeaders)
        out += name + ": " + value + "\r\n";
    out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "\r\n";
    out += body;
    return out;
}

QByteArray chunkedResponse(const QByteArray& response, std::size_t chunkBytes)
{
    const qsizetype headEnd = response.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return response;
    QByteArray out;
    // The head is split on '\n' and the '\r' chopped, so each kept line gets exactly one CRLF
    // back. Every Content-Length line is dropped, whatever its case.
    for (QByteArray line: response.left(headEnd).split('\n'))
    {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.toLower().startsWith("content-length:"))
            out += line + "\r\n";
    }
    out += "Transfer-Encoding: chunked\r\n\r\n";
    const QByteArray body = response.mid(headEnd + 4);
    // A chunkBytes of 0 is raised to 1 so the loop advances. Example: a 10-byte body with
    // chunkBytes 4 becomes chunks of 4, 4 and 2 bytes with hex lengths, then the last chunk.
    const auto step = qsizetype(std::max<std::size_t>(chunkBytes, 1));
    for (qsizetype at = 0; at < body.size(); at += step)
    {
        const QByteArray chunk = body.mid(at, step);
        out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    // An empty body yields only the last chunk, "0" and the empty line.
    return out + "0\r\n\r\n";
}

std::optional<HttpRequest> parseHead(const std::string& data, std::size_t headEnd)
{
    HttpRequest r;
    // fromRawData wraps the first headEnd bytes of data without copying them, so head is used only
    // within this call while data is alive.
    const QByteArray head = QByteArray::fromRawData(data.data(), qsizetype(headEnd));
    const auto lines = head.split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    const auto requestLine = lines[0].trimmed().split(' ');
    // The request line must split into exactly three parts on single spaces, with an HTTP/1.x
    // version; "GET  / HTTP/1.1" with two spaces gives four parts and is refused.
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return std::nullopt;
    r.method = requestLine[0];
    r.target = requestLine[1];
    r.version = requestLine[2];
    for (qsizetype i = 1; i < lines.size(); ++i)
    {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const auto colon = line.indexOf(':');
        // A header line without a colon, or starting with one, makes the whole head invalid rather
        // than being skipped.
        if (colon <= 0)
            return std::nullopt;
        r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return r;
}

/// A chunked body starting at `from`: the decoded body and the end offset, or nullopt while
/// incomplete; `malformed` is set when it can never complete.
std::optional<std::pair<QByteArray, std::size_t>> parseChunked(
    const std::string& data, std::size_t from, bool* malformed)
{
    QByteArray body;
    std::size_t pos = from;
    for (;;)
    {
        const auto lineEnd = data.find("\r\n", pos);
        if (lineEnd == std::string::npos)
            return std::nullopt;
        bool ok = false;
        const QByteArray sizeText =
            QByteArray(data.data() + pos, qsizetype(lineEnd - pos)).split(';')[0].trimmed();
        const qulonglong size = sizeText.toULongLong(&ok, 16);
        if (!ok || size > kMaxBodyBytes)
        {
            *malformed = true;
            return std::nullopt;
        }
        pos = lineEnd + 2;
        if (size == 0)
        {
            // Trailers end with an empty line.
            const auto end = data.find("\r\n\r\n", lineEnd);
            // With no trailers the empty line follows the last chunk directly; otherwise the body
            // ends at the first blank line after the trailers.
            if (data.compare(pos, 2, "\r\n") == 0)
                return std::make_pair(body, pos + 2);
            if (end == std::string::npos)
                return std::nullopt;
            return std::make_pair(body, end + 4);
        }
        // Waits until the chunk data and the two bytes after it are all buffered. Example:
        // "5\r\nhello\r\n0\r\n\r\n" from 0 gives body "hello" and end offset 15.
        if (data.size() < pos + size + 2)
            return std::nullopt;
        body.append(data.data() + pos, qsizetype(size));
        pos += size + 2;
    }
}

} // namespace lumo::camera
