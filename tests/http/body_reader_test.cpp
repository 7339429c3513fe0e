// The one request-body reader: absent, null, "", number texts and partly
// numeric texts, read by the rules its header states.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/core/errors.h"
#include "app/http/body_reader.h"

using app::Json;
using app::ValidationError;
using app::http::BodyReader;

namespace {

// One body covering each kind the reader meets: null, empty and blank texts ("blank" holds
// U+3000), numbers as JSON and as text, partly numeric texts, 10^13, a boolean, a spaced "YES" and
// a nested object.
const Json BODY = Json::parse(R"({
  "null": null, "empty": "", "blank": " \u3000", "text": " 甲 ", "int": 12, "int_text": "-3", "float_int": 4.0,
  "fraction": 1.5, "decimal_text": "12.5", "spaced_number": " 7.25 ", "partly": "12abc", "hex": "0x10",
  "exponent": "1e5", "huge": 1e13, "bool": true, "yes": " YES ", "zero": 0, "object": {"a": 1}
})");

// A missing key and one set to null behave the same in every accessor.
TEST(BodyReader, AbsentAndNullAreNotGiven) {
  const BodyReader in(BODY);
  for (const char* key : {"missing", "null"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(in.has(key));
    EXPECT_EQ(in.text(key), std::nullopt);
    EXPECT_EQ(in.text_or(key, "默认"), "默认");
    // trimmed gives "" rather than nullopt for a value not given.
    EXPECT_EQ(in.trimmed(key), "");
    EXPECT_EQ(in.integer(key), std::nullopt);
    EXPECT_EQ(in.number(key), std::nullopt);
    EXPECT_EQ(in.number_or(key, 9.5), 9.5);
    EXPECT_FALSE(in.boolean(key));
    EXPECT_TRUE(in.raw(key).is_null());
  }
}

TEST(BodyReader, Texts) {
  const BodyReader in(BODY);
  EXPECT_EQ(in.text("empty"), "");  // given and empty
  EXPECT_TRUE(in.has("empty"));
  EXPECT_EQ(in.text_or("empty", "默认"), "");
  EXPECT_EQ(in.text("text"), " 甲 ");  // as sent
  EXPECT_EQ(in.trimmed("text"), "甲");
  EXPECT_EQ(in.trimmed("blank"), "");  // U+3000 is a blank
  // A non-string value is read as its JSON text.
  EXPECT_EQ(in.text("int"), "12");     // another value as its JSON text
  EXPECT_TRUE(app::http::is_blank(in.text("blank")));
  EXPECT_TRUE(app::http::is_blank(in.text("missing")));
  EXPECT_FALSE(app::http::is_blank(in.text("text")));
  // The first of two texts that is given and not empty.
  EXPECT_EQ(in.text_or_other("text", "empty"), " 甲 ");
  EXPECT_EQ(in.text_or_other("empty", "text"), " 甲 ");
  EXPECT_EQ(in.text_or_other("empty", "missing"), "");
  // Neither key is given, so the answer is nullopt rather than "".
  EXPECT_EQ(in.text_or_other("missing", "null"), std::nullopt);
}

// Only whole values are integers: 4.0 counts, 1.5 and "12.5" do not, and neither do booleans,
// objects or 10^13.
TEST(BodyReader, Integers) {
  const BodyReader in(BODY);
  const struct {
    const char* key;
    std::optional<int64_t> expected;
  } cases[] = {{"int", 12},          {"int_text", -3},        {"float_int", 4},         {"fraction", std::nullopt},
               {"empty", std::nullopt}, {"partly", std::nullopt}, {"decimal_text", std::nullopt},
               {"bool", std::nullopt},  {"huge", std::nullopt},   {"object", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(in.integer(c.key), c.expected) << c.key;
}

TEST(BodyReader, NumbersAreExactDecimalsOrRefused) {
  const BodyReader in(BODY);
  EXPECT_EQ(in.number("int"), 12.0);
  EXPECT_EQ(in.number("decimal_text"), 12.5);
  EXPECT_EQ(in.number("spaced_number"), 7.25);
  EXPECT_EQ(in.number("zero"), 0.0);
  // Hex, exponent, partly numeric, empty, boolean and object values all throw with the default
  // format message instead of answering nullopt.
  for (const char* key : {"empty", "partly", "hex", "exponent", "bool", "object"}) {
    try {
      (void)in.number(key);
      ADD_FAILURE() << key << " was read as a number";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "金额格式不正确") << key;
    }
  }
  // 10^13 is a well-formed number, so it fails with the range message instead.
  try {
    (void)in.number("huge");
    ADD_FAILURE() << "10^13 was read";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "金额超出允许范围");
  }
  // The pair given to number_or replaces the default messages: the first for format, the second
  // for range.
  try {
    (void)in.number_or("partly", 0, {"税率必须是数字", "税率超出允许范围"});
    ADD_FAILURE() << "12abc was read";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "税率必须是数字");
  }
}

TEST(BodyReader, BooleansAndBodiesThatAreNotObjects) {
  const BodyReader in(BODY);
  EXPECT_TRUE(in.boolean("bool"));
  // Text is trimmed and matched without regard to case; any non-zero number is true.
  EXPECT_TRUE(in.boolean("yes"));
  EXPECT_TRUE(in.boolean("int"));
  EXPECT_FALSE(in.boolean("zero"));
  // Any other text is false rather than an error.
  EXPECT_FALSE(in.boolean("text"));
  const Json array = Json::array({1, 2});
  // When the body is not an object, every key reads as not given, so number answers nullopt
  // instead of throwing.
  const BodyReader not_object(array);
  EXPECT_FALSE(not_object.has("0"));
  EXPECT_EQ(not_object.number("0"), std::nullopt);
}

}  // namespace
