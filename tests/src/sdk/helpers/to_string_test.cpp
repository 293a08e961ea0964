#include <string>

#include <gtest/gtest.h>

#include <sdk/helpers/device_info.h>
#include <sdk/helpers/string.h>
#include <sdk/helpers/to_string.h>
#include <sdk/ptr.h>

#include "kit_capture.h"
#include "test_string_map.h"

namespace lumo::sdk {
namespace {

using test::KitCapture;
using test::TestStringMap;

TEST(SdkString, NullAndEmptyTexts)
{
    const auto fromNull = makePtr<String>(static_cast<const char*>(nullptr));
    EXPECT_STREQ(fromNull->str(), "");
    EXPECT_EQ(fromNull->size(), 0);
    EXPECT_TRUE(fromNull->empty());

    const auto string = makePtr<String>(std::string("text\0more", 9));
    EXPECT_EQ(string->size(), 9);
    string->setString(static_cast<const char*>(nullptr));
    EXPECT_TRUE(string->empty());
    string->setString(std::string("again"));
    EXPECT_STREQ(string->str(), "again");

    EXPECT_EQ(toString(static_cast<const IString*>(nullptr)), "");
    EXPECT_EQ(toString(string.get()), "again");
}

TEST(SdkToString, Indent)
{
    EXPECT_EQ(indent(0, 0), "");
    EXPECT_EQ(indent(2, 0), "  ");
    EXPECT_EQ(indent(2, 2), std::string(10, ' '));
    EXPECT_EQ(indent(-5, 1), "    ") << "a negative indent counts as none";
}

TEST(SdkToString, StringMapLines)
{
    const auto map = makePtr<TestStringMap>(std::vector<TestStringMap::Item>{{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(toString(map.get(), 2), "  [\"a\"]: \"1\"\n  [\"b\"]: \"2\"\n");
    EXPECT_EQ(toString(map.get(), -1), "[\"a\"]: \"1\"\n[\"b\"]: \"2\"\n");
    EXPECT_EQ(toString(static_cast<const IStringMap*>(nullptr), 2), "");
    EXPECT_EQ(toString(makePtr<TestStringMap>().get(), 2), "");
    EXPECT_EQ(toString(makePtr<TestStringMap>(std::vector<TestStringMap::Item>{}, -3).get(), 2), "");

    const auto nulls = makePtr<TestStringMap>(std::vector<TestStringMap::Item>{{nullptr, nullptr}});
    EXPECT_EQ(toString(nulls.get(), 0), "[\"\"]: \"\"\n");
}

TEST(SdkToString, StringMapJson)
{
    const auto map = makePtr<TestStringMap>(
        std::vector<TestStringMap::Item>{{"a", "1"}, {"b", "say \"2\""}});
    EXPECT_EQ(toJsonString(map.get(), 0),
        "[\n"
        "    { \"name\": \"a\", \"value\": \"1\" },\n"
        "    { \"name\": \"b\", \"value\": \"say \\\"2\\\"\" }\n"
        "]");
    EXPECT_EQ(toJsonString(makePtr<TestStringMap>().get(), 3), "   [\n   ]");
    EXPECT_EQ(toJsonString(makePtr<TestStringMap>(std::vector<TestStringMap::Item>{}, -1).get(), 0),
        "[\n]");

    KitCapture capture;
    EXPECT_EQ(toJsonString(static_cast<const IStringMap*>(nullptr), 4), "[]\n");
    EXPECT_EQ(capture.text(), "[to_string] ASSERTION FAILED: sdk/helpers/to_string:45 (map)\n");
}

std::string deviceJson(const std::string& url, int indent = 0)
{
    const std::string i0(static_cast<size_t>(std::max(indent, 0)), ' ');
    const std::string i1 = i0 + "    ";
    return i0 + "{\n"
        + i1 + "\"id\": \"id-1\",\n"
        + i1 + "\"vendor\": \"Vendor\",\n"
        + i1 + "\"model\": \"Model\",\n"
        + i1 + "\"firmware\": \"1.0\",\n"
        + i1 + "\"name\": \"Door\",\n"
        + i1 + "\"url\": \"" + url + "\",\n"
        + i1 + "\"login\": \"admin\",\n"
        + i1 + "\"channelNumber\": 3,\n"
        + i1 + "\"_password\": \"_hidden_\",\n"
        + i1 + "\"sharedId\": \"shared\",\n"
        + i1 + "\"logicalId\": \"logical\"\n"
        + i0 + "}";
}

TEST(SdkToString, DeviceInfoJsonNeverShowsThePassword)
{
    const auto info = makePtr<DeviceInfo>();
    info->setId("id-1");
    info->setVendor("Vendor");
    info->setModel("Model");
    info->setFirmware("1.0");
    info->setName("Door");
    info->setLogin("admin");
    info->setPassword("s3cret");
    info->setSharedId("shared");
    info->setLogicalId("logical");
    info->setChannelNumber(3);

    const struct { const char* url; const char* shown; } cases[] = {
        {"http://10.0.0.1/onvif/device_service", "http://10.0.0.1/onvif/device_service"},
        {"http://admin:s3cret@10.0.0.1:8080/onvif/device_service",
            "http://admin:_hidden_@10.0.0.1:8080/onvif/device_service"},
        {"http://admin:p@ss:w@10.0.0.1/x?a=b@c", "http://admin:_hidden_@10.0.0.1/x?a=b@c"},
        {"https://:s3cret@host", "https://:_hidden_@host"},
        {"http://admin@10.0.0.1/", "http://admin@10.0.0.1/"}, //< A user without a password.
        {"admin:s3cret@10.0.0.1", "admin:_hidden_@10.0.0.1"},
        {"http://10.0.0.1/path@with:colon", "http://10.0.0.1/path@with:colon"},
        {"", ""},
    };
    for (const auto& c: cases)
    {
        info->setUrl(c.url);
        const std::string text = toJsonString(info.get(), 0);
        EXPECT_EQ(text, deviceJson(c.shown)) << c.url;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << c.url;
    }
    info->setUrl("http://h/");
    EXPECT_EQ(toJsonString(info.get(), 2), deviceJson("http://h/", 2));
    EXPECT_EQ(toJsonString(info.get(), -2), deviceJson("http://h/", 0));
}

TEST(SdkToString, NewDeviceInfoAndNullTexts)
{
    const std::string expected =
        "{\n"
        "    \"id\": \"\",\n"
        "    \"vendor\": \"\",\n"
        "    \"model\": \"\",\n"
        "    \"firmware\": \"\",\n"
        "    \"name\": \"\",\n"
        "    \"url\": \"\",\n"
        "    \"login\": \"\",\n"
        "    \"channelNumber\": 0,\n"
        "    \"_password\": \"_hidden_\",\n"
        "    \"sharedId\": \"\",\n"
        "    \"logicalId\": \"\"\n"
        "}";
    EXPECT_EQ(toJsonString(makePtr<DeviceInfo>().get(), 0), expected);

    // A server's device info may answer null texts.
    class NullDeviceInfo final: public RefCountable<IDeviceInfo>
    {
    public:
        const char* id() const override { return nullptr; }
        const char* vendor() const override { return nullptr; }
        const char* model() const override { return nullptr; }
        const char* firmware() const override { return nullptr; }
        const char* name() const override { return nullptr; }
        const char* url() const override { return nullptr; }
        const char* login() const override { return nullptr; }
        const char* password() const override { return "never read"; }
        const char* sharedId() const override { return nullptr; }
        const char* logicalId() const override { return nullptr; }
        int channelNumber() const override { return 0; }
    };
    EXPECT_EQ(toJsonString(makePtr<NullDeviceInfo>().get(), 0), expected);
    EXPECT_EQ(toJsonString(static_cast<const IDeviceInfo*>(nullptr), 0), "null");
}

} // namespace
} // namespace lumo::sdk
