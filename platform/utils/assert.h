#pragma once

#include <QtCore/QString>

#include <platform/utils/formatter.h>

namespace lumo {

/**
 * Reports a failed assertion: the text goes to the log (level 1 when critical, else 2, tag "lumo::assert")
 * and is counted. Never stops the program.
 * @return Always false, so an assertion expression takes the value false.
 * Thread safety: safe from any thread.
 */
bool assertFailure(bool isCritical, const QString& text);

/** Number of assertion failures reported in this process so far (critical ones included). */
int assertFailureCount();

/**
 * Builds "ASSERTION FAILED: <file>:<line> (<condition>) <message>" (the message part empty when there is
 * none) and reports it through assertFailure(bool, const QString&). Returns false.
 */
template<typename Message>
bool assertFailure(
    bool isCritical, const char* file, int line, const char* condition, const Message& message)
{
    return assertFailure(
        isCritical,
        Formatter("ASSERTION FAILED: %1:%2 (%3) %4")
            .args(file, line, condition, Formatter(message))
            .toQString());
}

namespace detail {

inline Formatter assertMessage() { return Formatter(); }

template<typename... Args>
Formatter assertMessage(const Args&... args) { return ::lumo::format(args...); }

} // namespace detail

} // namespace lumo

/**
 * Assertion expressions: true when the condition holds; otherwise the failure is reported (with the
 * optional message, a template and its arguments as for lumo::format) and the expression is false.
 * Execution always goes on, so guard work with them: `if (!LUMO_ASSERT(ptr)) return;`.
 */
#define LUMO_ASSERT(condition, ...) \
    (static_cast<bool>(condition) \
        ? true \
        : ::lumo::assertFailure(/*isCritical*/ false, __FILE__, __LINE__, #condition, \
            ::lumo::detail::assertMessage(__VA_ARGS__)))

/** As LUMO_ASSERT, reported as critical. */
#define LUMO_ASSERT_CRITICAL(condition, ...) \
    (static_cast<bool>(condition) \
        ? true \
        : ::lumo::assertFailure(/*isCritical*/ true, __FILE__, __LINE__, #condition, \
            ::lumo::detail::assertMessage(__VA_ARGS__)))

/**
 * As LUMO_ASSERT for costly checks: the condition is evaluated only when the heavyAssertions setting is
 * on (lumo::utils::ini()); otherwise the expression is true.
 */
#define LUMO_ASSERT_HEAVY(condition, ...) \
    (!::lumo::detail::heavyAssertionsEnabled() || LUMO_ASSERT(condition __VA_OPT__(,) __VA_ARGS__))

namespace lumo::detail {

bool heavyAssertionsEnabled();

} // namespace lumo::detail
