// Scripted replies: which `Reply` a request gets (per exchange, pushed, sticky) and what each kind
// does instead of the normal answer. A new fault mode: a `Reply::Kind`, its factory below and its
// case in `scriptedAnswer` (with a new `Outcome::Kind` in Connection::execute if it needs one).
#include "simulated_camera_impl.h"

#include "soap_writer.h"

namespace lumo::camera {

// Priority: a reply set for this exchange index is used once and then removed; next comes the
// oldest pushed reply for the operation, also used once; then the sticky reply, which stays. For
// example, pushReply(op, r, 2) plus setReply(op, s) gives r to the next two requests and s to
// every request after that. nullopt means the normal answer.
std::optional<Reply> SimulatedCamera::Impl::takeScriptedReply(Operation operation, std::size_t index)
{
    if (const auto it = m_exchangeReplies.find(index); it != m_exchangeReplies.end())
    {
        Reply reply = it->second;
        m_exchangeReplies.erase(it);
        return reply;
    }
    if (const auto it = m_pushed.find(operation); it != m_pushed.end() && !it->second.empty())
    {
        Reply reply = it->second.front();
        it->second.pop_front();
        return reply;
    }
    if (const auto it = m_sticky.find(operation); it != m_sticky.end())
        return it->second;
    return std::nullopt;
}

// Chunking is applied after the answer is built and only when it has bytes, so outcomes that write
// nothing (close, reset, stall or an empty held pull) are left as they are.
Outcome SimulatedCamera::Impl::scriptedOutcome(const Reply& reply, const HttpRequest& http,
    const SoapRequest& soap, RecordedRequest& record, const std::shared_ptr<Connection>& connection)
{
    Outcome outcome = scriptedAnswer(reply, http, soap, record, connection);
    if (reply.chunkBytes && !outcome.response.isEmpty())
        outcome.response = chunkedResponse(outcome.response, *reply.chunkBytes);
    return outcome;
}

Outcome SimulatedCamera::Impl::scriptedAnswer(const Reply& reply, const HttpRequest& http,
    const SoapRequest& soap, RecordedRequest& record, const std::shared_ptr<Connection>& connection)
{
    Outcome outcome;
    switch (reply.kind)
    {
        case Reply::Kind::SoapFault:
            outcome = faultAnswer({reply.faultCode, reply.faultSubcode, reply.httpStatus},
                reply.faultReason, soap, record, false);
            // The delay is added only when faultAnswer chose to write; any other outcome kind it
            // returns keeps no delay.
            if (outcome.kind == Outcome::Kind::Write)
                outcome.delay = reply.delay;
            return outcome;
        case Reply::Kind::HttpStatus:
            // No SOAP body is built here, so the status is recorded directly and the response
            // carries an empty body.
            record.httpStatus = reply.httpStatus;
            outcome.response = httpResponse(reply.httpStatus, {}, false);
            return outcome;
        case Reply::Kind::RawBody:
            return soapAnswer(200, record.operation, QString::fromUtf8(reply.raw), soap, record,
                false);
        case Reply::Kind::RawHttp:
            // -1 marks the record as having no known status because the bytes are sent verbatim.
            // closeAfter ends the connection after them, so no later exchange follows the raw
            // bytes.
            record.httpStatus = -1;
            outcome.response = reply.raw;
            outcome.closeAfter = true;
            return outcome;
        case Reply::Kind::Delay:
            // The request is processed normally, with its state changes, and only the write is
            // postponed.
            outcome = normalOutcome(http, soap, record, connection);
            if (outcome.kind == Outcome::Kind::Write)
                outcome.delay = reply.delay;
            return outcome;
        case Reply::Kind::CloseMidResponse:
        case Reply::Kind::Trickle:
        {
            // The normal answer is built first so the request still has its usual effects before
            // its delivery is cut or slowed.
            outcome = normalOutcome(http, soap, record, connection);
            if (outcome.kind == Outcome::Kind::Hold)
            {
                // Only a whole answer can be cut or dribbled; the held pull is let go at once.
                m_held.pop_back();
            }
            // A held pull leaves no bytes, so an empty PullMessages answer with the close flag set
            // stands in for it; the cut or trickle then has a whole response to work on.
            if (outcome.response.isEmpty())
            {
                outcome.response = httpResponse(200,
                    SoapWriter::envelope(SoapWriter::responseAction(record.operation),
                        soap.messageId, SoapWriter::pullMessages(clockNow(), clockNow(), {}),
                        m_namespaces),
                    true);
            }
            if (reply.kind == Reply::Kind::Trickle)
            {
                outcome.kind = Outcome::Kind::Trickle;
                outcome.delay = reply.delay;
                // A step of zero is raised to one byte so the trickle always makes progress.
                outcome.stepBytes = std::max<std::size_t>(reply.stepBytes, 1);
                return outcome;
            }
            // Status 0 records that no complete answer reached the client.
            record.httpStatus = 0;
            outcome.kind = Outcome::Kind::WritePartAndClose;
            outcome.cutAfter = reply.cutAfter;
            return outcome;
        }
        case Reply::Kind::CloseBeforeResponse:
            // The connection is closed without any answer.
            outcome.kind = Outcome::Kind::Close;
            return outcome;
        case Reply::Kind::Reset:
            outcome.kind = Outcome::Kind::Reset;
            return outcome;
        // The stall length travels in the delay field.
        case Reply::Kind::Stall:
            outcome.kind = Outcome::Kind::Stall;
            outcome.delay = reply.delay;
            return outcome;
    }
    return outcome;
}

// Returns a copy with the chunk size set, at least one byte, so it can be combined with any kind;
// scriptedOutcome applies it.
SimulatedCamera::Reply SimulatedCamera::Reply::inChunks(std::size_t bytes) const
{
    Reply reply = *this;
    reply.chunkBytes = std::max<std::size_t>(bytes, 1);
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::soapFault(
    QString code, QString subcode, QString reason, int httpStatus)
{
    // The HTTP status passed here is used by faultAnswer together with the code and subcode.
    Reply reply;
    reply.kind = Kind::SoapFault;
    reply.faultCode = std::move(code);
    reply.faultSubcode = std::move(subcode);
    reply.faultReason = std::move(reason);
    reply.httpStatus = httpStatus;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::httpError(int httpStatus)
{
    Reply reply;
    reply.kind = Kind::HttpStatus;
    reply.httpStatus = httpStatus;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::rawBody(QByteArray bodyContent)
{
    Reply reply;
    reply.kind = Kind::RawBody;
    reply.raw = std::move(bodyContent);
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::rawHttp(QByteArray wholeResponse)
{
    Reply reply;
    reply.kind = Kind::RawHttp;
    reply.raw = std::move(wholeResponse);
    return reply;
}

// Applies to the normal answer: see the Delay case in scriptedAnswer.
SimulatedCamera::Reply SimulatedCamera::Reply::delayed(std::chrono::milliseconds delay)
{
    Reply reply;
    reply.kind = Kind::Delay;
    reply.delay = delay;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::closeBeforeResponse()
{
    Reply reply;
    reply.kind = Kind::CloseBeforeResponse;
    return reply;
}

// afterBytes is kept as given, nullopt included, and is passed on in the outcome's cutAfter.
SimulatedCamera::Reply SimulatedCamera::Reply::closeMidResponse(std::optional<std::size_t> afterBytes)
{
    Reply reply;
    reply.kind = Kind::CloseMidResponse;
    reply.cutAfter = afterBytes;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::reset()
{
    Reply reply;
    reply.kind = Kind::Reset;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::stall(std::chrono::milliseconds duration)
{
    Reply reply;
    reply.kind = Kind::Stall;
    reply.delay = duration;
    return reply;
}

// The interval is stored in the delay field; a step of zero is accepted here and raised to one
// when used.
SimulatedCamera::Reply SimulatedCamera::Reply::trickle(
    std::chrono::milliseconds interval, std::size_t stepBytes)
{
    Reply reply;
    reply.kind = Kind::Trickle;
    reply.delay = interval;
    reply.stepBytes = stepBytes;
    return reply;
}

// Pushes `times` copies, each used by exactly one request; zero or a negative count pushes
// nothing.
void SimulatedCamera::pushReply(Operation operation, Reply reply, int times)
{
    std::lock_guard lock(d->mutex);
    for (int i = 0; i < times; ++i)
        d->m_pushed[operation].push_back(reply);
}

// nullopt removes the sticky reply; a value replaces any earlier one for the operation.
void SimulatedCamera::setReply(Operation operation, std::optional<Reply> reply)
{
    std::lock_guard lock(d->mutex);
    if (reply)
        d->m_sticky[operation] = std::move(*reply);
    else
        d->m_sticky.erase(operation);
}

// The index is matched against the request's record index; setting it again replaces the earlier
// reply, and it is used once.
void SimulatedCamera::setReplyForExchange(std::size_t index, Reply reply)
{
    std::lock_guard lock(d->mutex);
    d->m_exchangeReplies[index] = std::move(reply);
}

// All three reply sources are emptied; records and subscriptions are untouched.
void SimulatedCamera::clearReplies()
{
    std::lock_guard lock(d->mutex);
    d->m_pushed.clear();
    d->m_sticky.clear();
    d->m_exchangeReplies.clear();
}

} // namespace lumo::camera
