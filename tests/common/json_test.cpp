#include "common/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>


namespace udpdrv::json {
namespace {

std::string num(double v) {
  std::string s;
  EXPECT_TRUE(appendDouble(s, v));
  return s;
}

TEST(JsonWriter, FloatForms) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e300, "1.2345e+300"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123.0, "123"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.out) << c.out;

  std::string s;
  EXPECT_TRUE(appendFloat(s, 0.1f));
  EXPECT_EQ(s, "0.1");  // shortest for the 32-bit float, not 0.10000000149011612
}

TEST(JsonWriter, IntegersAreExact) {
  Writer w;
  w.beginArray()
      .integer(std::numeric_limits<int64_t>::min())
      .unsignedInteger(std::numeric_limits<uint64_t>::max())
      .endArray();
  EXPECT_EQ(w.text(), "[-9223372036854775808,18446744073709551615]");
}

// A reset writer starts a new text: nothing of the last one, its nesting or
// its error is left.
TEST(JsonWriter, ResetStartsANewText) {
  Writer w;
  w.beginObject().key("long").string("a text longer than the next one").key("nested");
  w.beginArray().number(std::nan(""));
  ASSERT_TRUE(w.failed());
  w.reset();
  EXPECT_FALSE(w.failed());
  w.beginArray().integer(1).endArray();
  EXPECT_EQ(w.text(), "[1]");
  w.reset();
  w.beginObject().field("k", 2).endObject();
  EXPECT_EQ(std::move(w).result().value(), R"({"k":2})");
}

TEST(JsonWriter, NonFiniteFloatsFail) {
  EXPECT_EQ(encode(std::vector<double>{1, std::nan("")}).error().message(),
            "json: unsupported value: NaN");
  EXPECT_EQ(encode(-std::numeric_limits<double>::infinity()).error().message(),
            "json: unsupported value: -Inf");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"ok \xFF end", R"("ok \ufffd end")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xE4\xB8", R"("\ufffd\ufffd")"},            // truncated sequence
      {"中文 ✓ 😀", "\"中文 ✓ 😀\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string s;
    appendString(s, c.in);
    EXPECT_EQ(s, c.out);
  }
  std::string logForm;
  appendString(logForm, "a<b>&\xE2\x80\xA8", false);
  EXPECT_EQ(logForm, R"("a<b>&\u2028")");  // log records leave HTML characters alone
}

TEST(JsonWriter, MapsSortBytewise) {
  std::unordered_map<std::string, int> m{{"b", 2}, {"B", 1}, {"\xC3\xA9", 4}, {"a", 3}};
  EXPECT_EQ(*encode(m), R"({"B":1,"a":3,"b":2,"é":4})");
  std::optional<std::vector<int>> never;
  EXPECT_EQ(*encode(never), "null");
}

TEST(JsonWriter, DynamicValuesKeepTheirKind) {
  auto tree = parse(R"({"z":[1,-2,1.5,18446744073709551615,"x<"],"a":{"k":null,"b":true}})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(*encode(*tree),
            R"({"a":{"b":true,"k":null},"z":[1,-2,1.5,18446744073709551615,"x\u003c"]})");
}

}  // namespace
}  // namespace udpdrv::json
