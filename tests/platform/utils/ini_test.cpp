// The DNS server list of the settings: what it takes, how it is kept, and that the environment
// sets it.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <support/qt_printers.h>

#include <platform/utils/ini.h>

namespace lumo::utils::test {
namespace {

TEST(IniDnsServers, ListsOfAddressesWithOptionalPorts)
{
    struct Case
    {
        const char* value;
        bool accepted;
        const char* kept = ""; //< What an accepted value becomes.
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"127.0.0.1:5353", true, "127.0.0.1:5353"},
        {" 127.0.0.1:5353 , 10.0.0.53 ", true, "127.0.0.1:5353,10.0.0.53"},
        {"::1", true, "::1"},
        {"[::1]", true, "::1"}, //< Brackets only before a port.
        {"[::1]:5353,127.0.0.1", true, "[::1]:5353,127.0.0.1"},
        {"", true, ""}, //< The system's again.
        {"  ", true, ""},
        {"dns.example", false}, //< A name would need a lookup itself.
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:+53", false},
        {"127.0.0.1:", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[127.0.0.1]:53", false},
        {"127.0.0.1,,10.0.0.53", false},
        {"127.0.0.256", false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.value);
        Ini ini;
        ini.dnsServers = "10.9.8.7";
        EXPECT_EQ(ini.set("dnsServers", c.value), c.accepted);
        EXPECT_EQ(ini.dnsServers, c.accepted ? QString(c.kept) : QString("10.9.8.7"));
    }
}

void readFromTheEnvironment()
{
    ::setenv("LUMO_DNS_SERVERS", " 127.0.0.1:5353, [::1]:53", 1);
    ::setenv("LUMO_INI_FILE", "/nonexistent/lumo_utils.ini", 1);
    const bool kept = ini().dnsServers == "127.0.0.1:5353,[::1]:53";
    std::fprintf(stderr, kept ? "read\n" : "not read\n");
    std::exit(kept ? 0 : 1);
}

TEST(IniDnsServers, ReadFromTheEnvironment)
{
    // In a child: the settings are read once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readFromTheEnvironment(), ::testing::ExitedWithCode(0), "read");
}

} // namespace
} // namespace lumo::utils::test
