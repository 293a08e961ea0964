/*
 * Tests DeserializationResult, which holds a success flag, error details and a list of nested
 * field names. It converts to bool by its success flag. addField appends to the top-level list,
 * and toString folds every member into one line of text.
 */
#include <gtest/gtest.h>

#include <platform/reflect/serialization_utils.h>

namespace lumo::reflect::test {
namespace {

TEST(DeserializationResult, ConstructorsAndTruth)
{
    EXPECT_TRUE(DeserializationResult(true));
    const DeserializationResult failure(false, "text", "[1]", "field");
    EXPECT_FALSE(failure);
    EXPECT_EQ(failure.errorText, "text");
    EXPECT_EQ(failure.badFragment, "[1]");
    EXPECT_EQ(failure.failedField, "field");
    // The three-argument form leaves failedField unset, and an unset failedField tests false.
    EXPECT_FALSE(DeserializationResult(false, "t", "f").failedField);
}

TEST(DeserializationResult, FieldsOfOneLevel)
{
    DeserializationResult result(true);
    result.addField("outer", {{"inner", {}}});
    // Adding the same name again appends a second entry, so the size is 2.
    result.addField("outer"); //< no check for duplicates
    EXPECT_EQ(result.nestedFields.size(), 2u);
    EXPECT_TRUE(result.hasField("outer"));
    // hasField compares whole names on the top-level list only, so a prefix, a longer name or a
    // nested name all miss.
    EXPECT_FALSE(result.hasField("inner")); //< nested levels are not searched
    EXPECT_FALSE(result.hasField("oute"));
    EXPECT_FALSE(result.hasField("outerx"));
}

TEST(DeserializationResult, TextFormNamesEveryMember)
{
    DeserializationResult failure(false, "String value is expected", "5", "id");
    failure.addField("a", {{"b", {}}});
    const std::string text = failure.toString();
    // Nested fields are printed as name[child], so "a" holding "b" appears as a[b].
    for (const char* part: {"failed", "String value is expected", "\"id\"", "5", "a[b]"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    EXPECT_EQ(DeserializationResult(true).toString(), "succeeded");
}

} // namespace
} // namespace lumo::reflect::test
