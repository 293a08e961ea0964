/*
 * Tests the JSON composer and the rapidjson helpers. The composer takes one call per value or
 * bracket and builds compact JSON text, and take() hands that text out. The helpers turn a parse
 * error into readable text and print a parsed document back in compact form.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <platform/reflect/json_composer.h>
#include <platform/reflect/rapidjson_utils.h>

namespace lumo::reflect::json::test {
namespace {

TEST(JsonComposer, ComposesCallsIntoCompactJson)
{
    detail::JsonComposer composer;
    composer.startObject();
    composer.writeAttributeName("s");
    composer.writeString(std::string_view("a\"b\0c", 5));
    composer.writeAttributeName("n");
    composer.startArray();
    composer.writeInt(std::numeric_limits<int64_t>::min());
    composer.writeFloat(0.1);
    // A whole-valued float keeps its ".0" in the expected text, so it still reads as a float
    // rather than as the int 2.
    composer.writeFloat(2.0);
    composer.writeBool(false);
    composer.writeNull();
    // The end calls take the number of items written: 5 array elements here, then 2 object
    // members.
    composer.endArray(5);
    composer.endObject(2);
    EXPECT_EQ(composer.take(), R"({"s":"a\"b\u0000c","n":[-9223372036854775808,0.1,2.0,false,null]})");
}

// JSON has no literal for NaN or the infinities, so they are written as quoted strings.
TEST(JsonComposer, NonFiniteNumbersBecomeStrings)
{
    detail::JsonComposer composer;
    composer.startArray();
    composer.writeFloat(std::nan(""));
    composer.writeFloat(std::numeric_limits<double>::infinity());
    composer.writeFloat(-std::numeric_limits<double>::infinity());
    composer.endArray(3);
    EXPECT_EQ(composer.take(), R"(["NaN","Infinity","-Infinity"])");
}

// After take() the composer starts from nothing, so the second document does not carry the first
// one's text.
TEST(JsonComposer, TakeLeavesTheComposerEmpty)
{
    detail::JsonComposer composer;
    composer.startObject();
    composer.endObject(0);
    EXPECT_EQ(composer.take(), "{}");
    composer.startArray();
    composer.endArray(0);
    EXPECT_EQ(composer.take(), "[]");
}

TEST(RapidjsonUtils, ParseErrorNamesCodeAndOffset)
{
    const std::string text = parseErrorToString(rapidjson::ParseResult(rapidjson::kParseErrorTermination, 42));
    EXPECT_NE(text.find("offset 42"), std::string::npos) << text;
    // The code is the numeric value of the rapidjson error enum, which this test expects to be 16
    // for kParseErrorTermination.
    EXPECT_NE(text.find("code 16"), std::string::npos) << text;
}

TEST(RapidjsonUtils, StringRepresentationIsCompactJson)
{
    rapidjson::Document document;
    document.Parse(R"( { "a" : [ 1 , "x\n" , null ] } )");
    ASSERT_FALSE(document.HasParseError());
    // Whitespace outside strings is dropped, and the newline inside the string is written back as
    // the escape \n.
    EXPECT_EQ(getStringRepresentation(document), R"({"a":[1,"x\n",null]})");
}

} // namespace
} // namespace lumo::reflect::json::test
