/*
 * Splits an identifier into words and joins them with single spaces. The constructor keeps only
 * the last non-empty segment after '/' and then after ':'. generate scans that view and cuts
 * tokens before digits, uppercase letters and a 'v' that precedes a digit, and at '.' and '_',
 * which it drops. process decides whether a one-character token starts a new word or extends the
 * last one, push stores a word with its first letter capitalised, and append extends the last
 * word. m_afterSeparator carries a separator's effect into the next process call.
 */
#include "readable_name_generator.h"

#include <QtCore/QStringList>

#include <platform/utils/assert.h>

namespace lumo::vms_server_plugins::utils::analytics {

namespace {

bool isDigit(QChar ch)
{
    // ASCII is checked by range; other characters by Unicode category.
    if (ch.unicode() < 0x80)
        return ch >= '0' && ch <= '9';
    return ch.category() == QChar::Number_DecimalDigit;
}

bool isUpper(QChar ch)
{
    if (ch.unicode() < 0x80)
        return ch >= 'A' && ch <= 'Z';
    return ch.category() == QChar::Letter_Uppercase;
}

QStringView lastNonEmptyPart(QStringView text, QChar separator)
{
    const auto parts = text.split(separator, Qt::SkipEmptyParts);
    // Empty parts are skipped, so "a/b/" yields "b", and text made only of separators yields an
    // empty view.
    return parts.isEmpty() ? QStringView() : parts.last();
}

} // namespace

ReadableNameGenerator::ReadableNameGenerator(QStringView id)
{
    if (id.isEmpty())
        return;
    // "tns1:RuleEngine/Cell:Motion" keeps "Cell:Motion" after the '/' split and then "Motion".
    m_view = lastNonEmptyPart(lastNonEmptyPart(id, '/'), ':');
}

ReadableNameGenerator::~ReadableNameGenerator() = default;

QString ReadableNameGenerator::generate()
{
    const QStringView v = m_view;
    const qsizetype n = v.size();
    qsizetype start = 0;
    bool firstDot = true;

    for (qsizetype i = 0; i < n; ++i)
    {
        const QStringView token = v.mid(start, i - start);
        // The character at a token's start belongs to that token and is never examined as a cut
        // point.
        if (token.isEmpty())
            continue;

        const QChar c = v[i];
        if (isDigit(c) || isUpper(c))
        {
            // The cut character starts the next token, so "CellMotion" becomes "Cell" and
            // "Motion".
            process(token);
            start = i;
        }
        else if (c == '.')
        {
            process(token);
            if (firstDot)
            {
                // The first dot appends ':' to the last word, and later dots append " -". Joining
                // then gives "Engine: Cell", and "Detector -" followed by "Motion" gives "Detector
                // - Motion".
                append(':');
            }
            else
            {
                append(' ');
                append('-');
            }
            firstDot = false;
            // Makes the next one-character token a new word instead of a merge, then start skips
            // past the dropped separator.
            m_afterSeparator = true;
            start = i + 1;
        }
        else if (c == '_')
        {
            process(token);
            m_afterSeparator = true;
            start = i + 1;
        }
        else if (c == 'v' && i + 1 < n && isDigit(v[i + 1]))
        {
            // For "Rulev2", 'v' is cut off, pushed as "V", then "2" merges into it, giving "Rule
            // V2".
            process(token);
            start = i;
        }
    }
    process(v.mid(start));

    return QStringList(m_tokens).join(' ');
}

void ReadableNameGenerator::process(QStringView token)
{
    if (token.isEmpty())
        return;

    if (!m_afterSeparator && token.size() == 1 && !m_tokens.isEmpty())
    {
        const QChar ch = token[0];
        const QChar last = m_tokens.last().back();
        if (!isDigit(ch) && !isUpper(ch))
        {
            push(token);
            return;
        }
        // "AB" comes out as one word: "A" is pushed, then "B" joins it because both are uppercase.
        const bool merge = (isDigit(ch) && (last == 'v' || last == 'V'))
            || (isDigit(ch) && isDigit(last))
            || (isUpper(ch) && isUpper(last));
        if (merge)
            append(ch);
        else
            push(token);
        return;
    }

    push(token);
}

void ReadableNameGenerator::push(QStringView token)
{
    if (!LUMO_ASSERT(token.size() > 0))
    {
        // The flag is cleared even when nothing is stored.
        m_afterSeparator = false;
        return;
    }
    QString word = token.toString();
    // Only the first character is uppercased; the rest keep their case.
    word[0] = word[0].toUpper();
    m_tokens.push_back(word);
    m_afterSeparator = false;
}

void ReadableNameGenerator::append(QChar ch)
{
    // With no word yet, the character is dropped.
    if (!LUMO_ASSERT(!m_tokens.isEmpty()))
        return;
    m_tokens.last().append(ch);
}

} // namespace lumo::vms_server_plugins::utils::analytics
