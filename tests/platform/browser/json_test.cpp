/*
 * Checks the JSON reader and writer used for the browser protocol. Each case is parsed and then
 * written back in compact form, and lookups on a parsed reply fall back to null or empty values.
 * Malformed or very deeply nested text must be refused, and copies of a value must keep separate
 * contents.
 */
#include "platform/browser/json.h"

#include <gtest/gtest.h>

namespace {

TEST(Json, ReadsAndWritesTheProtocolsShapes) {
  struct Case {
    const char* name;
    const char* text;
    const char* written; // what serialize() gives back
  } cases[] = {
      {"nested object", R"( {"id": 7, "result": {"frameTree": {"frame": {"id": "F1"}}}} )",
       R"({"id":7,"result":{"frameTree":{"frame":{"id":"F1"}}}})"},
      {"array and literals", R"([true, false, null, -1.5e2, 0])", R"([true,false,null,-150,0])"},
      {"escapes", R"("a\"b\\c\/d\n\t\u0041")", R"("a\"b\\c/d\n\tA")"},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"lone surrogate", R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
      {"control byte written escaped", R"("\u0001")", R"("\u0001")"},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
  };
  // Every case must both parse and serialize back to its compact form. Whitespace is dropped,
  // -1.5e2 comes back as -150, an escaped slash is written plain, and the x after a lone surrogate
  // survives.
  for (const Case& c : cases) {
    auto value = JsonValue::parse(c.text);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(value->serialize(), c.written) << c.name;
  }
  auto reply = JsonValue::parse(R"({"id": 3, "result": {"data": "JVBE", "n": 4294967295}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"].asInt(), 3);
  EXPECT_EQ((*reply)["result"]["data"].asString(), "JVBE");
  // The value is above the 32-bit range, so this expectation needs asInt to carry it unchanged.
  EXPECT_EQ((*reply)["result"]["n"].asInt(), 4294967295LL);
  // A missing key gives a null value, and indexing into that null gives null again rather than
  // failing.
  EXPECT_TRUE((*reply)["result"]["missing"]["deeper"].isNull());
  EXPECT_EQ((*reply)["id"].asString(), "") << "a number read as text";
}

TEST(Json, RefusesMalformedText) {
  const char* bad[] = {
      "",          "{",           "[1,]",         R"({"a" 1})",   R"({"a":1,})", "\"open",
      "\"\x01\"",  R"("\x")",      R"("\u12")",    "01x",          "1.",          "-",
      "tru",       "{} {}",       "[1] x",
  };
  // These cover truncated input, trailing commas, a raw control byte inside a string, a bad or
  // short escape, a leading zero followed by junk, a bare minus, a partial literal and text left
  // over after a complete value.
  for (const char* text : bad) EXPECT_FALSE(JsonValue::parse(text)) << text;
  // Hostile nesting ends in a refusal, not in a stack overflow.
  std::string deep(100000, '[');
  // The text has no closing bracket at all, so the point is that parse returns rather than
  // recursing 100000 levels.
  EXPECT_FALSE(JsonValue::parse(deep));
}

TEST(Json, CopiesDoNotShareWrites) {
  JsonValue first;
  first.set("a", 1);
  // The copy is written right after it is made, and the original must still read 1, so the two
  // values cannot share storage.
  JsonValue second = first;
  second.set("a", 2);
  EXPECT_EQ(first["a"].asInt(), 1);
  EXPECT_EQ(second["a"].asInt(), 2);
}

} // namespace
