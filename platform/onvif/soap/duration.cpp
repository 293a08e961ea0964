// Serializer of xsd__duration (milliseconds), declared "extern" in onvif_interface.h. Cameras
// parse durations with varying care, so they are written in the plainest form: "PT60S",
// "PT0.500S".

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <platform/onvif/soap/soapH.h>

// A value the engine resets before reading starts at zero milliseconds.
SOAP_FMAC3 void SOAP_FMAC4 soap_default_xsd__duration(struct soap*, LONG64* value)
{
    *value = 0;
}

SOAP_FMAC3 const char* SOAP_FMAC4 soap_xsd__duration2s(struct soap* soap, LONG64 value)
{
    const char* sign = value < 0 ? "-" : "";
    // The magnitude is taken in unsigned arithmetic, so even the most negative LONG64 negates
    // without signed overflow; -1500 gives magnitude 1500, seconds 1 and milliseconds 500, written
    // "-PT1.500S".
    const unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const unsigned long long seconds = magnitude / 1000;
    const unsigned int milliseconds = static_cast<unsigned int>(magnitude % 1000);
    // A whole number of seconds drops the fraction: 60000 is written "PT60S", not "PT60.000S".
    if (milliseconds)
        std::snprintf(soap->tmpbuf, sizeof(soap->tmpbuf), "%sPT%llu.%03uS", sign, seconds, milliseconds);
    else
        std::snprintf(soap->tmpbuf, sizeof(soap->tmpbuf), "%sPT%lluS", sign, seconds);
    // The text lives in the engine's tmpbuf, so the next use of that buffer overwrites it.
    return soap->tmpbuf;
}

SOAP_FMAC3 int SOAP_FMAC4 soap_out_xsd__duration(
    struct soap* soap, const char* tag, int id, const LONG64* value, const char* type)
{
    // On failure the engine's error is returned; the end tag is written only when both the start
    // and the text succeeded.
    if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, value, SOAP_TYPE_xsd__duration), type)
        || soap_string_out(soap, soap_xsd__duration2s(soap, *value), 0))
    {
        return soap->error;
    }
    return soap_element_end_out(soap, tag);
}

/// [-]P[nD][T[nH][nM][n[.f]S]] (years and months, which have no fixed length, are refused).
SOAP_FMAC3 int SOAP_FMAC4 soap_s2xsd__duration(struct soap* soap, const char* text, LONG64* value)
{
    *value = 0;
    // A null text leaves the value at zero and returns the engine's current error unchanged.
    if (!text)
        return soap->error;
    // Seconds are summed as long double and turned into milliseconds at the end, rounded half away
    // from zero: "P1DT2H30M" gives 86400 + 7200 + 1800 = 95400 s, so 95400000.
    long double total = 0;
    bool negative = false;
    if (*text == '-')
    {
        negative = true;
        ++text;
    }
    if (*text != 'P')
        return soap->error = SOAP_TYPE;
    ++text;
    // After 'T', 'M' means minutes; before it, 'M' would be months and is refused, as is every
    // designator the switch does not name (Y, W).
    bool inTime = false;
    while (*text)
    {
        if (*text == 'T')
        {
            inTime = true;
            ++text;
            continue;
        }
        char* end = nullptr;
        const long double number = std::strtold(text, &end);
        // Refused: no number at this point, or a number with no designator after it ("PT5").
        if (end == text || !*end)
            return soap->error = SOAP_TYPE;
        switch (*end)
        {
            case 'D': total += number * 86400; break;
            case 'H': total += number * 3600; break;
            case 'M':
                if (!inTime)
                    return soap->error = SOAP_TYPE;
                total += number * 60;
                break;
            case 'S': total += number; break;
            default: return soap->error = SOAP_TYPE;
        }
        text = end + 1;
    }
    *value = static_cast<LONG64>((negative ? -total : total) * 1000 + (negative ? -0.5L : 0.5L));
    return soap->error;
}

SOAP_FMAC3 LONG64* SOAP_FMAC4 soap_in_xsd__duration(
    struct soap* soap, const char* tag, LONG64* value, const char* type)
{
    (void) type;
    if (soap_element_begin_in(soap, tag, 0, nullptr))
        return nullptr;
    // The engine may allocate the value here when none was given; a null result skips parsing.
    value = static_cast<LONG64*>(soap_id_enter(soap, soap->id, value, SOAP_TYPE_xsd__duration,
        sizeof(LONG64), nullptr, nullptr, nullptr, nullptr));
    if (value && soap_s2xsd__duration(soap, soap_value(soap), value))
        return nullptr;
    // The end tag is read only when the element had content.
    if (soap->body && soap_element_end_in(soap, tag))
        return nullptr;
    return value;
}
