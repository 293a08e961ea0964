#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringView>

namespace lumo::vms_server_plugins::utils::analytics {

/**
 * Turns an identifier of camel-case words, digits, dots and underscores into separate capitalised
 * words: "RuleEngine.CellMotionDetector.Motion" gives "Rule Engine: Cell Motion Detector - Motion".
 * Only the part after the last '/' and then after the last ':' is named.
 * A generator serves one generate() call; it views the caller's text, which must outlive it.
 */
class ReadableNameGenerator
{
public:
    explicit ReadableNameGenerator(QStringView id);
    ~ReadableNameGenerator();

    QString generate();

private:
    void process(QStringView token);
    void push(QStringView token);
    void append(QChar ch);

private:
    QStringView m_view;
    QList<QString> m_tokens;
    bool m_afterSeparator = false; //< Set by '.' or '_'; cleared by every pushed word.
};

} // namespace lumo::vms_server_plugins::utils::analytics
