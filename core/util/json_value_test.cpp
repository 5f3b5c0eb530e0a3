/*
 * Checks the JSON conversions against tables of inputs and expected results, with the edges of
 * each number range and the texts that must be refused. Most tests loop over a local array of
 * cases and print the input when one fails, so a new rule usually needs just one more row. The
 * length estimate is tested from both sides, against the size of the real text. The tests share no
 * state and can run in any order.
 */
#include "core/util/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestov {
namespace {

// The spelling picks the stored kind, and so the branch under test: "5" is parsed as unsigned,
// "-42" as signed and "5.0" as a float. Malformed text throws.
Json J(const char* text) { return Json::parse(text); }

TEST(ValueAsString, WritesEachKindAsTheBrowserWould) {
  struct Case {
    Json value;
    std::string expected;
  } cases[] = {
      {Json(), ""},                                   // null is empty, not "null"
      {J("5"), "5"},                                  // unsigned integer
      {J("-42"), "-42"},                              // negative integer
      {J("5.0"), "5"},                                // a whole float has no fraction
      {J("2.5"), "2.5"},
      {J("-0.5"), "-0.5"},
      {J("-0.0"), "0"},                               // negative zero
      {J("1e-7"), "0.0000001"},                       // never an exponent
      {J("1e21"), "1000000000000000000000"},
      {J("0.30000000000000004"), "0.30000000000000004"},
      {J("true"), "true"},
      {J("false"), "false"},
      {J("\"  text \""), "  text "},                  // strings unchanged
      {J("[1, null, \"a\"]"), "1,,a"},                // null items are empty pieces
      {J("[[1, 2], 3]"), "1,2,3"},                    // nested arrays flatten
      {J("[]"), ""},
      {J("{}"), "[object Object]"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(uint64_t{9223372036854775807ULL}), "9223372036854775807"},
      // 2^63 and above go through the float form.
      {Json(uint64_t{9223372036854775808ULL}), "9223372036854776000"},
      {Json(std::nan("")), "NaN"},
  };
  // The integer rows on both sides of 2^63 pin the switch from exact digits to the rounded float
  // form.
  for (const Case& c : cases) {
    EXPECT_EQ(value_as_string(c.value), c.expected) << c.value.dump();
  }
}

// The member given as text lands where the object holds it, wherever that
// is, and every other member is written as json_text writes it.
TEST(JsonTextWithMember, WritesTheGivenTextInItsPlace) {
  const std::string value = R"({"items":[1,"ك"],"stats":null})";
  // The keys stand first, in the middle and last, to cover the commas around the replaced member;
  // the middle one also holds a quote that must be escaped.
  for (const char* key : {"first", "mid\"dle", "الأخير"}) {
    Json obj = Json::object();
    obj["first"] = 1;
    obj["mid\"dle"] = "نص \"مقتبس\"";
    obj["الأخير"] = Json::array({true, nullptr});
    Json whole = obj;
    // Assigning to an existing key keeps its place in the order, so `whole` is the expected result
    // built the ordinary way.
    whole[key] = Json::parse(value);
    // Null takes the place of the old value, so the text under test can come only from the third
    // argument.
    obj[key] = nullptr;
    EXPECT_EQ(json_text_with_member(obj, key, json_text(Json::parse(value))), json_text(whole)) << key;
  }
  // A key the object does not hold adds nothing.
  EXPECT_EQ(json_text_with_member(Json::object(), "x", "1"), "{}");
}

TEST(ValueAsStringList, GivesTheItemsOfAnArrayOnly) {
  // A nested array becomes one item, "2,3", and is not spread over the list.
  EXPECT_EQ(value_as_string_list(J("[1, null, \"x\", [2, 3]]")),
            (std::vector<std::string>{"1", "", "x", "2,3"}));
  // A string is not split at its commas; it is no array, so the list is empty.
  EXPECT_TRUE(value_as_string_list(J("\"a,b\"")).empty());
  EXPECT_TRUE(value_as_string_list(Json()).empty());
}

TEST(ValueAsUpperTrimmed, TrimsUnicodeSpaceAndUpperCases) {
  EXPECT_EQ(value_as_upper_trimmed(J("\"  abc-1 \"")), "ABC-1");
  EXPECT_EQ(value_as_upper_trimmed(J("12")), "12");
  EXPECT_EQ(value_as_upper_trimmed(Json("\u00a0stra\u00dfe\u3000")), "STRASSE");  // full mapping
  // Arabic letters have no upper case, so only the spaces around them go.
  EXPECT_EQ(value_as_upper_trimmed(Json(" \u0634\u0631\u0627\u0628 ")), "\u0634\u0631\u0627\u0628");
}

TEST(ValueAsF64, IsAlwaysFinite) {
  struct Case {
    Json value;
    double expected;
  } cases[] = {
      {Json(), 0},
      {J("false"), 0},
      {J("true"), 1},
      {J("7"), 7},
      {J("-3.25"), -3.25},
      {J("\"12.5\""), 12.5},
      {J("\"  7 \""), 7},
      {J("\"\""), 0},
      {J("\"abc\""), 0},
      {J("\"0x1A\""), 26},
      {J("\"0x-10\""), -16},       // the sign may follow the prefix
      {J("\"-0x10\""), 0},         // but not precede it: no number, so 0
      {J("\"1e400\""), 0},         // overflow to infinity, then 0
      {J("\"1,5\""), 0},           // no thousands or decimal comma
      {J("\"Infinity\""), 0},
      {J("[\"3\"]"), 3},           // an array of one item reads as the item
      {J("[1, 2]"), 0},
      {J("[]"), 0},
      {J("{}"), 0},
  };
  // Zero stands both for real zeros and for everything unreadable, so these rows cannot tell the
  // two apart; the NaN rows of TextToF64 do.
  for (const Case& c : cases) {
    EXPECT_EQ(value_as_f64(c.value), c.expected) << c.value.dump();
  }
}

TEST(TextToF64, ReadsOnlyPlainDecimalAndHexNumbers) {
  // Unlike value_as_f64, text_to_f64 hands infinities on, so overflow is expected to keep its sign
  // here.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double expected;  // NaN means "no number"
  } cases[] = {
      {"", 0},
      {" \t ", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"12.", 12},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"2.5e+1", 25},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0},
      {"0.000000000000000000000000000000001e-300", 0},
      {"1e-310", 1e-310},          // a subnormal is kept
      {"0x", NAN},
      {"0xff", 255},
      {"0XFF", 255},
      {"0x+7fffffffffffffff", 9223372036854775807.0},
      {"0x-8000000000000000", -9223372036854775808.0},
      {"0x8000000000000000", NAN},  // beyond the signed range
      {"0x1g", NAN},
      {"0x 1", NAN},
      {".", NAN},
      {"+", NAN},
      {"1e", NAN},
      {"1e+", NAN},
      {"1.2.3", NAN},
      {"1 000", NAN},
      {"1,5", NAN},
      {"++1", NAN},
      {"abc", NAN},
      {"inf", NAN},
      {"-Infinity", NAN},
      {"banana", NAN},
      {"info", NAN},
      {"\u0664\u0662", NAN},       // Arabic-Indic digits
  };
  for (const Case& c : cases) {
    const double got = text_to_f64(c.text);
    // NaN is not equal to itself, so an expected NaN needs its own check instead of EXPECT_EQ.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << '"' << c.text << "\" gave " << got;
    } else {
      // Exact comparison is meant, as the expected literals are rounded to doubles too:
      // 9223372036854775807.0 is really 2^63, the same value the hex reader gives for
      // 0x+7fffffffffffffff.
      EXPECT_EQ(got, c.expected) << '"' << c.text << '"';
    }
  }
  // -0.0 equals 0.0, so only the sign bit shows that an underflowing negative number keeps its
  // sign.
  EXPECT_TRUE(std::signbit(text_to_f64("-1e-400")));
}

TEST(ValueParseInt, ReadsTheLeadingIntegerLikeParseInt) {
  struct Case {
    Json value;
    std::optional<int64_t> expected;
  } cases[] = {
      {J("\"12abc\""), 12},
      {J("\"  -7.9\""), -7},
      {J("\"+5\""), 5},
      {J("\"\u00a0 42\""), 42},                       // Unicode white space is skipped
      {J("\"abc\""), std::nullopt},
      {J("\"+\""), std::nullopt},
      {J("\"-\""), std::nullopt},
      {J("\"\""), std::nullopt},
      {J("\"+-3\""), std::nullopt},
      {J("3.9"), 3},
      {J("true"), std::nullopt},
      {J("[\"42\"]"), 42},
      {J("\"99999999999999999999\""), std::nullopt},  // does not fit 64 bits
      {J("\"-9223372036854775808\""), std::numeric_limits<int64_t>::min()},
      {J("\"0009\""), 9},
      {Json("\u0664\u0662"), std::nullopt},           // Arabic-Indic digits
      {Json(), std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals tells "no number" from a parsed 0, which a plain integer result could
    // not do.
    EXPECT_EQ(value_parse_int(c.value), c.expected) << c.value.dump();
  }
}

TEST(FirstTruthy, FollowsTheOrOperator) {
  struct Case {
    Json a;
    Json b;
    Json expected;
  } cases[] = {
      {J("0"), J("5"), J("5")},
      {J("-0.0"), J("5"), J("5")},
      {Json(std::nan("")), J("5"), J("5")},
      {J("\"0\""), J("5"), J("\"0\"")},
      {J("\"false\""), J("5"), J("\"false\"")},
      {J("\"\""), J("\"x\""), J("\"x\"")},
      {J("false"), J("\"x\""), J("\"x\"")},
      {J("[]"), J("\"x\""), J("[]")},
      {J("{}"), J("\"x\""), J("{}")},
      {J("0.5"), J("1"), J("0.5")},
      {Json(), Json(), Json()},
  };
  // The texts "0" and "false" and the empty array and object count as true, so `a` comes back
  // unchanged in those rows.
  for (const Case& c : cases) {
    EXPECT_EQ(first_truthy(c.a, c.b), c.expected) << c.a.dump() << " || " << c.b.dump();
  }
}

TEST(FieldAccess, MissingKeysAndNonObjectsDefault) {
  // "c" and "d" are strings, so the saturation checks below also pass through the text reader;
  // 1e30 is finite but far outside int64.
  const Json row = J(R"({"a": 2.9, "b": -2.9, "c": "1e30", "d": "-1e30", "s": 5, "n": null})");
  EXPECT_EQ(field_as_i64(row, "a"), 2);
  EXPECT_EQ(field_as_i64(row, "b"), -2);
  EXPECT_EQ(field_as_i64(row, "c"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(field_as_i64(row, "d"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(field_as_i64(row, "missing"), 0);
  EXPECT_EQ(field_as_f64(row, "missing"), 0);
  EXPECT_EQ(field_as_string(row, "s"), "5");
  // A stored null and a missing key both read as the empty text.
  EXPECT_EQ(field_as_string(row, "n"), "");
  EXPECT_EQ(field_as_string(row, "missing"), "");
  EXPECT_TRUE(field_or_null(J("[1]"), "a").is_null());
  // The string equals the key, yet a value that is no object has no members.
  EXPECT_TRUE(field_or_null(J("\"a\""), "a").is_null());
  EXPECT_EQ(field_or_null(row, "s"), J("5"));
}

TEST(F64ToI64Saturating, TruncatesAndSaturates) {
  EXPECT_EQ(f64_to_i64_saturating(std::nan("")), 0);
  // Rounding down would give -1; truncation gives 0.
  EXPECT_EQ(f64_to_i64_saturating(-0.99), 0);
  // The largest int64 has no exact double, so 2^63 is the first double past the range.
  EXPECT_EQ(f64_to_i64_saturating(9223372036854775808.0), std::numeric_limits<int64_t>::max());
  // This one lies just inside the range and must come through unchanged.
  EXPECT_EQ(f64_to_i64_saturating(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(f64_to_i64_saturating(-std::numeric_limits<double>::infinity()),
            std::numeric_limits<int64_t>::min());
}

TEST(NumberToText, WholeValuesGetOneDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* expected;
  } cases[] = {
      {3, "3.0"},
      {-3, "-3.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {1e21, "1000000000000000000000.0"},
      {3.25, "3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // Negative zero keeps its sign here, while value_as_string writes it as "0". NaN and the
  // infinities are not whole by the test used, so their spelling is that of format_number.
  for (const Case& c : cases) {
    EXPECT_EQ(number_to_text(c.x), c.expected) << c.x;
  }
}

TEST(CellAsF64, NaNMarksACellWithoutANumber) {
  EXPECT_EQ(cell_as_f64(J("\" 12 \"")), 12);
  EXPECT_EQ(cell_as_f64(J("7")), 7);
  EXPECT_EQ(cell_as_f64(J("-7")), -7);
  // An infinity is kept, so a caller that needs a finite number must check for it.
  EXPECT_EQ(cell_as_f64(J("\"1e400\"")), std::numeric_limits<double>::infinity());
  // value_as_f64 would read true and [1] as 1 and the others as 0; for a cell they all mean that
  // no number is there.
  for (const char* no_number : {"\"\"", "\"  \"", "null", "true", "\"abc\"", "[1]", "{}"}) {
    EXPECT_TRUE(std::isnan(cell_as_f64(J(no_number)))) << no_number;
  }
}

TEST(RowPredicates, CodeIsEmptyAndMobileScanMessage) {
  EXPECT_TRUE(code_is_empty(J(R"({"code": ""})")));
  EXPECT_TRUE(code_is_empty(J(R"({"code": null})")));
  EXPECT_TRUE(code_is_empty(J(R"({"name": "x"})")));
  EXPECT_TRUE(code_is_empty(J("[1]")));
  // Zero reads as "0", which is not empty, although it counts as false in value_is_truthy.
  EXPECT_FALSE(code_is_empty(J(R"({"code": 0})")));
  // The text is not trimmed, so a single space counts as a code.
  EXPECT_FALSE(code_is_empty(J(R"({"code": " "})")));

  EXPECT_TRUE(is_mobile_scan_message(J(R"({"type": "mobile_scan"})")));
  EXPECT_FALSE(is_mobile_scan_message(J(R"({"type": "Mobile_scan"})")));
  // value_as_string would turn this array into the same text, so the type must be checked to be a
  // string first.
  EXPECT_FALSE(is_mobile_scan_message(J(R"({"type": ["mobile_scan"]})")));
  EXPECT_FALSE(is_mobile_scan_message(J(R"({})")));
  EXPECT_FALSE(is_mobile_scan_message(J(R"("mobile_scan")")));
}

}  // namespace
}  // namespace kestov

namespace kestov {
namespace {

TEST(JsonTextWithin, NeverTakesALongerTextForAShorterOne) {
  // `slack`: what it may count over the text: a number up to its longest
  // text (24), each member or item one comma.
  struct Case {
    Json value;
    std::size_t slack;
  } cases[] = {
      {J("{}"), 0},
      {J("[]"), 0},
      {J(R"({"success":true,"message":"تم الجرد"})"), 2},  // Arabic counts its bytes
      {J(R"({"a":[1,2.5,-3,null,false],"b":{"c":"d"}})"), 3 * 24 + 8},
      {J(R"([[[]],{"k":""}])"), 4},
      {J(R"({"items":[{"id":18446744073709551615,"qty":-1.2345678901234567e-300}]})"), 2 * 24 + 4},  // the longest numbers
      {J(R"("plain text")"), 0},
  };
  // In the second row three numbers count 72 bytes for the 6 written, three commas are surplus and
  // null counts one too many: 70 over, within the 80 allowed.
  for (const auto& [v, slack] : cases) {
    const std::size_t text = v.dump().size();
    // One byte less than the real text must be refused, which shows that the estimate does not
    // fall short for these values.
    EXPECT_FALSE(json_text_within(v, text - 1)) << v.dump();
    EXPECT_TRUE(json_text_within(v, text + slack)) << v.dump();
  }
}

TEST(JsonTextWithin, ALargeValueIsNotWithinASmallBound) {
  Json lines = Json::array();
  // The two inner pairs make an object, so each line is an item with an "id" and a "batch_number".
  for (int i = 0; i < 20000; ++i) lines.push_back({{"id", i}, {"batch_number", "LOT" + std::to_string(i)}});
  const Json details = {{"success", true}, {"store_details", {{"items", lines}}}};
  // An item counts at least 55 bytes (1 comma, 2 braces, 30 for the id, 22 for the batch number),
  // so 16 KiB is used up after about 300 of the 20000.
  EXPECT_FALSE(json_text_within(details, 16 * 1024));
  // The shortest item is 31 bytes with its comma and counts 55, less than twice its size, so four
  // times the real text leaves ample room.
  EXPECT_TRUE(json_text_within(details, 4 * details.dump().size()));
}

}  // namespace
}  // namespace kestov
