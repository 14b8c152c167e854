/*
 * Checks conversion of a FieldValue, which can hold text, numbers, a bool, bytes or JSON, into the
 * type that a text name asks for. One large table drives GetValueByType and covers both outcomes:
 * a value, compared by alternative and content, or an error, compared by its full message. Text is
 * read by strict syntax rules and the parser messages carry the wording of Go's strconv. Smaller
 * tests cover what the table does not: NaN results, the error's cause and the ways to name a type.
 */
#include "convert/numberx.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace udpdrv::numberx {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Used as an input only, as NaN compares unequal to itself and could not match an expected value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected outcome: a value, or an error text.
struct Want {
  // Decides the branch in the table loop; error is read only while this is empty.
  std::optional<FieldValue> value;
  std::string error;
};
// The argument's C++ type is part of the expectation: ok(1.0) and ok(int64_t{1}) hold different
// alternatives.
Want ok(FieldValue v) { return {std::move(v), ""}; }
Want err(std::string text) { return {std::nullopt, std::move(text)}; }

// quoted must bring its own quotes and escapes, as the case with a quote, a line feed and the byte
// 0xff shows; nothing is escaped here.
std::string parseFloatError(std::string_view quoted, std::string_view what = "invalid syntax") {
  return fmt::format("strconv.ParseFloat: parsing {}: {}", quoted, what);
}

// Without a known type, text stays as it is and numbers and bools become double: int32_t 7 gives
// 7.0. 0.1f widens to a double slightly above 0.1 under "float", yet prints as 0.1 under "string".
TEST(NumberxTest, GetValueByType) {
  struct Case {
    // Matched with its letter case: "Float" is no known type, so "1.5" stays text.
    std::string_view type;
    FieldValue in;
    Want want;
  };
  const Bytes bytes{1, 2};
  // A JSON array is refused, while a JSON number or string is converted as the value it holds:
  // JSON 3 gives 3.0.
  const json::Json list = json::Json::array({1, 2});
  // Booleans come out as int64_t 0 or 1; a nonzero number and NaN give 1, so "2.5" is 1. Hex
  // floats need a p exponent: 0x1.8p1 is 1.5 * 2 = 3, while 0x1.8 is an error. Text too small for
  // a double, such as 1e-400, becomes 0, but 1e400 is out of range. Floats convert to integer by
  // dropping the fraction, 2.9 to 2 and -2.9 to -2, yet the text "1.5" is refused. -2^63 fits
  // int64_t and 2^63 does not.
  const Case cases[] = {
      // "boolean"
      {"boolean", std::string("2.5"), ok(int64_t{1})},
      {"boolean", std::string("0"), ok(int64_t{0})},
      {"boolean", std::string("-0.0"), ok(int64_t{0})},
      {"boolean", std::string("true"), ok(int64_t{1})},
      {"boolean", std::string("false"), ok(int64_t{0})},
      {"boolean", std::string("NaN"), ok(int64_t{1})},
      {"boolean", std::string("abc"),
       err("转换值 abc 解析浮点到 boolean 错误," + parseFloatError("\"abc\""))},
      {"boolean", std::string("True"),
       err("转换值 True 解析浮点到 boolean 错误," + parseFloatError("\"True\""))},
      {"boolean", std::string("1e400"),
       err("转换值 1e400 解析浮点到 boolean 错误," +
           parseFloatError("\"1e400\"", "value out of range"))},
      {"boolean", kNaN, ok(int64_t{1})},
      {"boolean", -0.0, ok(int64_t{0})},
      {"boolean", uint8_t{0}, ok(int64_t{0})},
      {"boolean", int16_t{-3}, ok(int64_t{1})},
      {"boolean", true, ok(int64_t{1})},
      {"boolean", bytes, err("不能转布尔类型,数据类型未知或错误")},

      // "float"
      {"float", std::string("1.5"), ok(1.5)},
      {"float", std::string("-1e3"), ok(-1000.0)},
      {"float", std::string(".5"), ok(0.5)},
      {"float", std::string("5."), ok(5.0)},
      {"float", std::string("+1E-2"), ok(0.01)},
      {"float", std::string("0x1.8p1"), ok(3.0)},
      {"float", std::string("0X_1P-2"), ok(0.25)},
      {"float", std::string("1_000.5"), ok(1000.5)},
      {"float", std::string("Inf"), ok(kInf)},
      {"float", std::string("+inf"), ok(kInf)},
      {"float", std::string("-Infinity"), ok(-kInf)},
      {"float", std::string("1e-400"), ok(0.0)},
      {"float", std::string("4.9e-324"), ok(5e-324)},
      {"float", std::string("abc"), err("转换值 abc 到 float 错误," + parseFloatError("\"abc\""))},
      {"float", std::string(""), err("转换值  到 float 错误," + parseFloatError("\"\""))},
      {"float", std::string(" 1"), err("转换值  1 到 float 错误," + parseFloatError("\" 1\""))},
      {"float", std::string("1e"), err("转换值 1e 到 float 错误," + parseFloatError("\"1e\""))},
      {"float", std::string("0x1.8"),
       err("转换值 0x1.8 到 float 错误," + parseFloatError("\"0x1.8\""))},
      {"float", std::string("1__0"),
       err("转换值 1__0 到 float 错误," + parseFloatError("\"1__0\""))},
      {"float", std::string("_1"), err("转换值 _1 到 float 错误," + parseFloatError("\"_1\""))},
      {"float", std::string("1_"), err("转换值 1_ 到 float 错误," + parseFloatError("\"1_\""))},
      {"float", std::string("+nan"),
       err("转换值 +nan 到 float 错误," + parseFloatError("\"+nan\""))},
      {"float", std::string("infin"),
       err("转换值 infin 到 float 错误," + parseFloatError("\"infin\""))},
      {"float", std::string("-1e400"),
       err("转换值 -1e400 到 float 错误," + parseFloatError("\"-1e400\"", "value out of range"))},
      {"float", std::string("a\"b\n\xff中"),
       err("转换值 a\"b\n\xff中 到 float 错误," + parseFloatError(R"("a\"b\n\xff中")"))},
      {"float", UINT64_MAX, ok(18446744073709551616.0)},
      {"float", int64_t{9007199254740993}, ok(9007199254740992.0)},
      {"float", 0.1f, ok(static_cast<double>(0.1f))},
      {"float", false, ok(0.0)},
      {"float", std::monostate{}, err("不能转浮点数,数据类型未知或错误")},

      // "integer"
      {"integer", std::string("42"), ok(int64_t{42})},
      {"integer", std::string("+7"), ok(int64_t{7})},
      {"integer", std::string("-9223372036854775808"), ok(INT64_MIN)},
      {"integer", std::string("9223372036854775808"),
       err("转换值 9223372036854775808 到 integer 错误,strconv.ParseInt: parsing "
           "\"9223372036854775808\": value out of range")},
      {"integer", std::string("1.5"),
       err("转换值 1.5 到 integer 错误,strconv.ParseInt: parsing \"1.5\": invalid syntax")},
      {"integer", std::string("x"),
       err("转换值 x 到 integer 错误,strconv.ParseInt: parsing \"x\": invalid syntax")},
      {"integer", std::string("-"),
       err("转换值 - 到 integer 错误,strconv.ParseInt: parsing \"-\": invalid syntax")},
      {"integer", std::string("1_000"),
       err("转换值 1_000 到 integer 错误,strconv.ParseInt: parsing \"1_000\": invalid syntax")},
      {"integer", 2.9, ok(int64_t{2})},
      {"integer", -2.9f, ok(int64_t{-2})},
      {"integer", -9223372036854775808.0, ok(INT64_MIN)},
      {"integer", 9223372036854775808.0,
       err("转换值 9.223372036854776e+18 到 integer 错误,value out of range")},
      {"integer", kNaN, err("转换值 NaN 到 integer 错误,value out of range")},
      {"integer", -kInf, err("转换值 -Inf 到 integer 错误,value out of range")},
      {"integer", uint64_t{INT64_MAX}, ok(int64_t{INT64_MAX})},
      {"integer", UINT64_MAX,
       err("转换值 18446744073709551615 到 integer 错误,value out of range")},
      {"integer", true, ok(int64_t{1})},
      {"integer", bytes, err("不能转整型,数据类型未知或错误")},

      // "string"
      {"string", 0.1, ok(std::string("0.1"))},
      {"string", 0.1f, ok(std::string("0.1"))},
      {"string", 1e21, ok(std::string("1000000000000000000000"))},
      {"string", 1.5e-7, ok(std::string("0.00000015"))},
      {"string", -kInf, ok(std::string("-Inf"))},
      {"string", kNaN, ok(std::string("NaN"))},
      {"string", int8_t{-5}, ok(std::string("-5"))},
      {"string", UINT64_MAX, ok(std::string("18446744073709551615"))},
      {"string", false, ok(std::string("0"))},
      {"string", std::string("text"), ok(std::string("text"))},
      {"string", list, err("不能转字符串,数据类型未知或错误")},

      // Any other type, the empty one included.
      {"", std::string("text"), ok(std::string("text"))},
      {"", true, ok(1.0)},
      {"", int32_t{7}, ok(7.0)},
      {"", 0.5f, ok(0.5)},
      {"Float", std::string("1.5"), ok(std::string("1.5"))},
      {"", bytes,
       err("数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, "
           "float32, float64, string, bool")},
      {"", std::monostate{},
       err("数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, "
           "float32, float64, string, bool")},
      {"", list,
       err("数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, "
           "float32, float64, string, bool")},

      // A JSON scalar stands for its value.
      {"", json::Json(3), ok(3.0)},
      {"integer", json::Json("12"), ok(int64_t{12})},
      {"string", json::Json(nullptr), err("不能转字符串,数据类型未知或错误")},
  };
  for (const auto& c : cases) {
    auto got = GetValueByType(FieldType(c.type), c.in);
    // The index counts rows from 0 over the whole table. c must be a reference, as a copy would
    // not point into cases.
    std::string label = fmt::format("type \"{}\", case {}", c.type, &c - cases);
    if (!c.want.value) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.want.error) << label;
      continue;
    }
    // ASSERT stops before got is dereferenced. Its streamed text is evaluated on failure only, so
    // error() is not called on a result that holds a value.
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    // Reports a wrong alternative apart from wrong content, for instance double 1 where int64_t 1
    // is expected.
    EXPECT_EQ(got->index(), c.want.value->index()) << label;
    EXPECT_EQ(*got, *c.want.value) << label;
  }
}

// The table cannot hold these results: NaN would fail its equality check.
TEST(NumberxTest, FloatTextNaN) {
  for (const char* text : {"nan", "NaN", "NAN"}) {
    auto d = GetFloat(std::string(text));
    ASSERT_TRUE(d) << text;
    EXPECT_TRUE(std::isnan(*d)) << text;
  }
}

TEST(NumberxTest, ParserErrorIsKeptAsCause) {
  auto d = GetFloat(std::string("abc"));
  ASSERT_FALSE(d);
  // The full message has a conversion prefix, as in the table; is() still matches the parser's own
  // error underneath.
  EXPECT_TRUE(d.error().is("strconv.ParseFloat: parsing \"abc\": invalid syntax"));
}

// A std::string, a literal and {} all convert to the type argument; {} behaves like an empty name
// and leaves text alone.
TEST(NumberxTest, TypeNamedByAnyText) {
  const std::string name = "integer";
  EXPECT_EQ(GetValueByType(name, std::string("5")), FieldValue(int64_t{5}));
  EXPECT_EQ(GetValueByType("integer", std::string("5")), FieldValue(int64_t{5}));
  EXPECT_EQ(GetValueByType({}, std::string("5")), FieldValue(std::string("5")));
}

// Unknown names share one text, so text() cannot give back the name it was built from.
TEST(NumberxTest, FieldTypeText) {
  struct Case {
    std::string_view name, text;
  };
  const Case cases[] = {{"string", "string"}, {"boolean", "boolean"}, {"integer", "integer"},
                        {"float", "float"},   {"Float", "UNKNOWN"},   {"", "UNKNOWN"},
                        {"int", "UNKNOWN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FieldType(c.name).text(), c.text) << c.name;
    // Formatting with fmt has to agree with text().
    EXPECT_EQ(fmt::format("{}", FieldType(c.name)), c.text) << c.name;
  }
}

}  // namespace
}  // namespace udpdrv::numberx
