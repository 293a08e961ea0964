// URL texts from outside (the server's device description, a camera's subscription address):
// parsing and every text form made for lines and errors. Property: no such form shows a password,
// neither as it was parsed nor as one set afterwards.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <platform/utils/url.h>

#include "fuzz_support.h"

namespace {

const QString kBaseUrl = QStringLiteral("http://user@192.0.2.1:8080/onvif/device_service");

/// The text forms meant for log lines and error texts.
QStringList displayForms(const lumo::Url& url)
{
    QString debug;
    QDebug(&debug).nospace().noquote() << url;
    std::ostringstream printed;
    PrintTo(url, &printed);
    return {lumo::toString(url), url.toDisplayString(), debug,
        QString::fromStdString(printed.str())};
}

void checkNoneShows(const QStringList& forms, const QString& password, const QString& context)
{
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(password));
    for (const QString& form: forms)
    {
        const bool shown = form.contains(password, Qt::CaseInsensitive)
            || form.contains(encoded, Qt::CaseInsensitive);
        if (shown && !context.contains(password, Qt::CaseInsensitive))
            std::fprintf(stderr, "Form: %s\n", qUtf8Printable(form));
        FuzzEnvironment::check(!shown || context.contains(password, Qt::CaseInsensitive),
            "no display form shows the password");
    }
}

void checkNoneRereadsTo(const QStringList& forms, const QString& password)
{
    if (password.isEmpty())
        return;
    for (const QString& form: forms)
    {
        FuzzEnvironment::check(lumo::Url(form).password() != password,
            "the password cannot be read back out of a display form");
    }
}

void checkHidesPassword(const lumo::Url& url, const QString& text)
{
    const QStringList forms = displayForms(url);
    checkNoneRereadsTo(forms, url.password());

    // A password set on the URL (which may also turn an invalid URL valid).
    lumo::Url withMarker = url;
    withMarker.setPassword(QStringLiteral("Pw9Marker"));
    checkNoneShows(displayForms(withMarker), QStringLiteral("Pw9Marker"), text);

    // Forms of a valid URL do not change with its password.
    lumo::Url withoutPassword = url;
    withoutPassword.setPassword(QString());
    if (url.isValid() && withoutPassword.isValid())
    {
        const QStringList formsWithoutPassword = displayForms(withoutPassword);
        if (forms != formsWithoutPassword)
        {
            std::fprintf(stderr, "With the password:    %s\nWithout the password: %s\n",
                qUtf8Printable(forms.join(QLatin1String(" | "))),
                qUtf8Printable(formsWithoutPassword.join(QLatin1String(" | "))));
        }
        FuzzEnvironment::check(forms == formsWithoutPassword,
            "the display forms of a valid URL do not depend on its password");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const QString qText = QString::fromStdString(text);

    // The text as given: the forms of the parsed URL, and the cleaned text that may not parse.
    const lumo::Url url(text);
    FuzzEnvironment::use(static_cast<std::size_t>(url.isValid()) + url.toStdString().size());
    checkHidesPassword(url, qText);
    if (!url.password().isEmpty())
    {
        FuzzEnvironment::check(lumo::Url(lumo::urlTextWithoutPassword(qText)).password().isEmpty(),
            "a cleaned URL text holds no password");
    }

    // The text as the password of an ordinary URL (any character may be one).
    lumo::Url withPassword(kBaseUrl);
    withPassword.setPassword(qText);
    checkNoneRereadsTo(displayForms(withPassword), withPassword.password());
    if (qText.size() >= 3)
        checkNoneShows(displayForms(withPassword), qText, kBaseUrl);
    if (!withPassword.password().isEmpty())
    {
        FuzzEnvironment::check(
            lumo::Url(lumo::urlTextWithoutPassword(withPassword.toString())).password().isEmpty(),
            "a cleaned URL text holds no password");
    }
    return 0;
}
