/*
 * Tests command-line parsing of the host options, plus PluginHost checks that need no camera. The
 * parse helper prepends a program name and supplies a fixed default plugin path and an environment
 * lookup backed by a map. It returns either options or the parser's error text. Cases cover
 * defaults and given values, credentials from the environment, usage errors, --help, the event
 * type ids a manifest offers, and host calls made out of order.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <host/host_error.h>
#include <host/host_options.h>
#include <host/plugin_host.h>

namespace lumo::host::test {
namespace {

const std::string kDefaultPlugin = "/opt/plugins/libonvif_analytics_plugin.so";

// Holds either parsed options or, when they are empty, the error text the parser wrote.
struct Parsed
{
    std::optional<HostOptions> options;
    std::string error;
};

// Takes args by value, so the inserted program name never touches the caller's list. The lookup
// returns nullopt for a variable absent from the map, so an unset variable differs from one set to
// an empty string.
Parsed parse(std::vector<const char*> args, std::map<std::string, std::string> environment = {})
{
    args.insert(args.begin(), "lumo_host");
    Parsed parsed;
    parsed.options = HostOptions::parse(static_cast<int>(args.size()), args.data(), kDefaultPlugin,
        [&](const char* name) -> std::optional<std::string>
        {
            const auto it = environment.find(name);
            if (it == environment.end())
                return std::nullopt;
            return it->second;
        },
        &parsed.error);
    return parsed;
}

TEST(HostOptions, DefaultsAndValues)
{
    const Parsed defaults = parse({"--url", "http://127.0.0.1:8080/onvif/device_service"});
    ASSERT_TRUE(defaults.options) << defaults.error;
    EXPECT_EQ(defaults.options->pluginPath, kDefaultPlugin);
    EXPECT_EQ(defaults.options->url, "http://127.0.0.1:8080/onvif/device_service");
    EXPECT_EQ(defaults.options->seconds, HostOptions::kDefaultSeconds);
    EXPECT_TRUE(defaults.options->eventTypeIds.empty());
    EXPECT_TRUE(defaults.options->login.empty());
    EXPECT_TRUE(defaults.options->password.empty());

    // Uses the --url=VALUE form. Empty items in the comma list are dropped, so a.b,,c.d, gives two
    // ids, and 0 seconds is accepted.
    const Parsed given = parse({"--url=http://h/onvif/device_service", "--plugin", "./p.so",
        "--seconds", "0", "--event-types", "a.b,,c.d,", "--login", "admin"});
    ASSERT_TRUE(given.options) << given.error;
    EXPECT_EQ(given.options->pluginPath, "./p.so");
    EXPECT_EQ(given.options->url, "http://h/onvif/device_service");
    EXPECT_EQ(given.options->seconds, 0);
    EXPECT_EQ(given.options->eventTypeIds, (std::vector<std::string>{"a.b", "c.d"}));
    EXPECT_EQ(given.options->login, "admin");
}

TEST(HostOptions, CredentialsComeFromTheEnvironmentUnlessGiven)
{
    // Environment credentials fill login and password only when the command line leaves them out.
    const std::map<std::string, std::string> environment{
        {HostOptions::kLoginVariable, "envuser"}, {HostOptions::kPasswordVariable, "envpass"}};

    const Parsed fromEnvironment = parse({"--url", "http://h/onvif/device_service"}, environment);
    ASSERT_TRUE(fromEnvironment.options);
    EXPECT_EQ(fromEnvironment.options->login, "envuser");
    EXPECT_EQ(fromEnvironment.options->password, "envpass");

    const Parsed fromCommandLine = parse(
        {"--url", "http://h/onvif/device_service", "--login", "u", "--password", "p"}, environment);
    ASSERT_TRUE(fromCommandLine.options);
    EXPECT_EQ(fromCommandLine.options->login, "u");
    EXPECT_EQ(fromCommandLine.options->password, "p");
}

TEST(HostOptions, UsageErrorsNameTheProblemAndNeverThePassword)
{
    // Each row pairs arguments with the exact error expected. Several rows carry the password
    // hunter2, and no error may contain it, even when the misspelled --pasword=hunter2 is rejected
    // by its name.
    const struct
    {
        std::vector<const char*> args;
        std::string error;
    } cases[] = {
        {{}, "--url is required"},
        {{"--password", "hunter2"}, "--url is required"},
        {{"--url"}, "--url needs a value"},
        {{"--url", "u", "--seconds", "-1"}, "bad --seconds \"-1\": expected a whole number from 0 to 86400"},
        {{"--url", "u", "--seconds", "5s"}, "bad --seconds \"5s\": expected a whole number from 0 to 86400"},
        {{"--url", "u", "--event-types", ","}, "--event-types names no event type id"},
        {{"--url", "u", "--verbose"}, "unknown option \"--verbose\""},
        {{"--url", "u", "--password=hunter2", "--pasword=hunter2"}, "unknown option \"--pasword\""},
        {{"--url", "u", "--plugin", ""}, "no plugin: give --plugin PATH"},
    };
    for (const auto& c: cases)
    {
        const Parsed parsed = parse(c.args);
        std::string line;
        // Joins the arguments into one line that labels any failure.
        for (const char* arg: c.args)
            line += std::string(arg) + " ";
        EXPECT_FALSE(parsed.options) << line;
        EXPECT_EQ(parsed.error, c.error) << line;
        EXPECT_EQ(parsed.error.find("hunter2"), std::string::npos) << line;
    }
}

TEST(HostOptions, HelpWinsOverMissingOptions)
{
    // --help yields options even though --url is missing.
    const Parsed parsed = parse({"--seconds", "3", "--help"});
    ASSERT_TRUE(parsed.options);
    EXPECT_TRUE(parsed.options->help);
    // The usage text names the default plugin path it is given.
    EXPECT_NE(HostOptions::usage(kDefaultPlugin).find(kDefaultPlugin), std::string::npos);
}

TEST(PluginHost, OfferedEventTypeIdsFollowTheManifestOrder)
{
    // Only entries with an eventTypeId are kept, in manifest order, so the objectTypeId entry is
    // skipped. An object without supportedTypes offers none.
    EXPECT_EQ(PluginHost::offeredEventTypeIds(
        R"({"supportedTypes": [{"eventTypeId": "b"}, {"objectTypeId": "o"}, {"eventTypeId": "a"}]})"),
        (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(PluginHost::offeredEventTypeIds("{}").empty());
    // A document that is not an object, or that is cut short, throws HostError.
    EXPECT_THROW(PluginHost::offeredEventTypeIds("[1]"), HostError);
    EXPECT_THROW(PluginHost::offeredEventTypeIds("{\"supportedTypes\": "), HostError);
}

TEST(PluginHost, RefusesStepsOutOfOrderAndMissingLibraries)
{
    PluginHost host;
    // Creating an engine or setting needed types before any plugin is loaded throws HostError.
    EXPECT_THROW(host.createEngine(), HostError);
    EXPECT_THROW(host.setNeededEventTypes({"a"}), HostError);
    try
    {
        host.loadPlugin("/nonexistent/libnothing.so");
        ADD_FAILURE() << "loaded a missing library";
    }
    catch (const HostError& e)
    {
        // The message names the path that failed to load.
        EXPECT_NE(std::string(e.what()).find("cannot load plugin /nonexistent/libnothing.so"),
            std::string::npos) << e.what();
    }
    // release() after only failed steps reports no problems.
    EXPECT_TRUE(host.release().empty());
}

} // namespace
} // namespace lumo::host::test
