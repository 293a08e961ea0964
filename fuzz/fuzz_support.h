#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <platform/log/log.h>

/**
 * What every fuzz program sets up once: no log lines (the code under test logs what a camera got
 * wrong, which is the normal case here and would only slow the run down). Also the sink that keeps
 * results from being optimised away and the check of a property that must hold for every input.
 */
class FuzzEnvironment
{
public:
    FuzzEnvironment() { lumo::log::setMainLogger(nullptr); }

    static void use(std::size_t value)
    {
        static volatile std::size_t sink = 0;
        sink = sink + value;
    }

    /// Aborts (libFuzzer then keeps the input as a crash) when a property does not hold.
    static void check(bool condition, const char* property)
    {
        if (condition)
            return;
        std::fprintf(stderr, "Property violated: %s\n", property);
        std::abort();
    }
};
