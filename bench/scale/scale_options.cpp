/*
 * Defines the usage text and turns the command line into ScaleOptions. Only the fields named on
 * the command line are written; the struct's defaults, and anything the caller set before, stay as
 * they were. Flags take no value, every other option takes the next argument, and the first bad
 * one stops parsing with a message on stderr.
 */
#include "scale_options.h"

#include <charconv>
#include <iostream>
#include <string_view>

namespace lumo::bench {

const char* const ScaleOptions::kUsage =
    "Usage: bench_scale [options]\n"
    "Starts N simulated cameras in a helper process on 127.0.0.1, loads the plugin module as a\n"
    "server does, subscribes every camera to all its event types, drives one event per camera per\n"
    "interval and prints memory, descriptors and threads per camera, CPU per event, latency\n"
    "camera -> handler, the I/O threads' shares, bring-up and release times, and whether every\n"
    "object was released.\n"
    "  --cameras N          cameras (default 100)\n"
    "  --interval-ms N      event period per camera (default 1000)\n"
    "  --warm-up-s N        seconds between bring-up and measuring (default 5)\n"
    "  --duration-s N       seconds measured (default 20)\n"
    "  --server-threads N   threads that bring cameras up and release them (default 4)\n"
    "  --farm-cpus LIST     CPUs of the camera process, e.g. 2-7 (default: inherited)\n"
    "  --plugin PATH        plugin module (default: the one built with this program)\n"
    "  --by-name            give each camera by a name of its own (camera-<i>.scale.test),\n"
    "                       served by a DNS server of the camera process, and print its query\n"
    "                       rate; the plugin asks only that server (LUMO_DNS_SERVERS)\n"
    "  --smoke              exit 1 unless every camera delivered events and all was released\n"
    "Run under taskset -c 0,1 to measure on two cores; the camera process then needs --farm-cpus\n"
    "to stay off them.\n";

namespace {

// Accepts only a whole decimal int with nothing after it and at least minimum: "12" passes, while
// "12ms", "" and out-of-range text fail, leaving *out untouched.
bool number(std::string_view text, int minimum, int* out)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < minimum)
        return false;
    *out = value;
    return true;
}

} // namespace

bool ScaleOptions::parse(int argc, char** argv, ScaleOptions* options, bool* help)
{
    // programPath is what FarmProcess runs again for the camera process.
    if (argc > 0)
        options->programPath = argv[0];
    // A repeated option is parsed again, and the last value wins.
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        // Help ends parsing at once, so arguments after it are not checked.
        if (arg == "--help" || arg == "-h")
        {
            *help = true;
            return true;
        }
        if (arg == "--smoke")
        {
            options->smoke = true;
            continue;
        }
        if (arg == "--farm")
        {
            options->farm = true;
            continue;
        }
        if (arg == "--by-name")
        {
            options->byName = true;
            continue;
        }
        // An unknown flag at the very end is reported as needing a value; one earlier takes the
        // next argument as its value and is then reported as unknown.
        if (i + 1 >= argc)
        {
            std::cerr << "bench_scale: " << arg << " needs a value (or is unknown)\n";
            return false;
        }
        const std::string_view value = argv[++i];
        int n = 0;
        bool ok = true;
        // The comma expression assigns only after number succeeded and makes the whole expression
        // true. Warm-up may be 0 seconds, while every other number must be at least 1.
        if (arg == "--cameras")
            ok = number(value, 1, &n) && (options->cameras = n, true);
        else if (arg == "--interval-ms")
            ok = number(value, 1, &n) && (options->eventInterval = std::chrono::milliseconds(n), true);
        else if (arg == "--warm-up-s")
            ok = number(value, 0, &n) && (options->warmUp = std::chrono::seconds(n), true);
        else if (arg == "--duration-s")
            ok = number(value, 1, &n) && (options->duration = std::chrono::seconds(n), true);
        else if (arg == "--server-threads")
            ok = number(value, 1, &n) && (options->serverThreads = n, true);
        else if (arg == "--farm-cpus")
            options->farmCpus = value;
        else if (arg == "--plugin")
            options->pluginPath = value;
        else
        {
            // Unknown options are caught here, after their supposed value was already consumed.
            std::cerr << "bench_scale: unknown option " << arg << "\n";
            return false;
        }
        // ok stays true for --farm-cpus and --plugin, taken as text unchecked, so only a number
        // can fail here.
        if (!ok)
        {
            std::cerr << "bench_scale: bad value \"" << value << "\" for " << arg << "\n";
            return false;
        }
    }
    return true;
}

} // namespace lumo::bench
