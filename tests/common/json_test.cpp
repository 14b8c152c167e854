#include "common/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// A text that is not JSON is refused in the platform decoder's words, with
// the offset of the byte at fault.
TEST(JsonReader, RefusalsNameTheFaultAndItsOffset) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"", "unexpected end of JSON input at offset 0"},
      {"  \n", "unexpected end of JSON input at offset 3"},
      {R"({"id":"i1")", "unexpected end of JSON input at offset 10"},
      {R"({"id":"i1"} x)", "invalid character 'x' after top-level value at offset 12"},
      {"{}}", "invalid character '}' after top-level value at offset 2"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {R"({id:1})", "invalid character 'i' looking for beginning of object key string at offset 1"},
      {R"({"a",1})", "invalid character ',' after object key at offset 4"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
      {R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e') at offset 4"},
      {"nul", "unexpected end of JSON input at offset 3"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "unexpected end of JSON input at offset 3"},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal at offset 4"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal at offset 2)"},
      {R"("\x")", "invalid character 'x' in string escape code at offset 2"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape at offset 5)"},
      {"'a'", R"(invalid character '\'' looking for beginning of value at offset 0)"},
      {std::string("\x01", 1),
       R"(invalid character '\x01' looking for beginning of value at offset 0)"},
      {"\xC3\xA9", R"(invalid character 'Ã' looking for beginning of value at offset 0)"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value at offset 0)"},
      {std::string(kMaxDepth + 1, '['), "invalid character '[' exceeded max depth at offset 256"},
      // Found once the text is known to be JSON.
      {"[1e400]", "json: number 1e400 overflows float64"},
      {"[1e400, x]", "invalid character 'x' looking for beginning of value at offset 8"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  std::map<std::string, std::string> out;
  EXPECT_EQ(decodeText("[", out).error().message(), "unexpected end of JSON input at offset 1");
}

// What the platform reads, we read: bytes that are not UTF-8 and unpaired
// surrogate escapes in strings become U+FFFD; deep but allowed nesting is fine.
TEST(JsonReader, ReadsWhatThePlatformReads) {
  struct Case {
    std::string text;
    std::string value;
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE4\xB8\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\ude00 \\ud800 \ud800")", "\xF0\x9F\x98\x80 \\ud800 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->get<std::string>(), c.value) << c.text;
  }
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deep));
}

// The tree holds what the text says, in place: elements in order, members
// under their keys, the last of a key given twice.
TEST(JsonReader, TheTreeHoldsEveryValueWhereTheTextPutsIt) {
  auto tree =
      parse(R"({"a":1,"b":[true,null,{"c":"x","d":[[],{}]},-1.5,18446744073709551615],"a":2})");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->dump(),
            R"({"a":2,"b":[true,null,{"c":"x","d":[[],{}]},-1.5,18446744073709551615]})");
  EXPECT_EQ((*tree)["b"][4].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse(R"("x")")->get<std::string>(), "x");
}

// `depth` arrays or objects, each holding the next: "[[1]]", {"k":{"k":1}}.
std::string nested(size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// The tree's depth, counted without recursing.
size_t depthOf(const Json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
  }
  return deepest;
}

// Nesting up to the limit is read; one level more is refused at the bracket
// too many, however the levels are made and whatever comes before them.
TEST(JsonReader, NestingPastTheLimitIsRefusedAtTheBracketTooMany) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read, kMaxDepth deep
  } cases[] = {
      {"arrays at the limit", nested(kMaxDepth, "[", "]"), ""},
      {"arrays past it", nested(kMaxDepth + 1, "[", "]"),
       "invalid character '[' exceeded max depth at offset 256"},
      {"objects at the limit", nested(kMaxDepth, R"({"k":)", "}"), ""},
      {"objects past it", nested(kMaxDepth + 1, R"({"k":)", "}"),
       "invalid character '{' exceeded max depth at offset 1280"},
      {"both at the limit", nested(kMaxDepth / 2, R"([{"k":)", "}]"), ""},
      {"both past it", "[" + nested(kMaxDepth / 2, R"({"k":[)", "]}"),
       "invalid character '[' exceeded max depth at offset 768"},
      {"empty innermost array past it",
       std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
       "invalid character '[' exceeded max depth at offset 256"},
      {"after a sibling that was fine",
       "[" + nested(kMaxDepth - 1, "[", "]") + "," + nested(kMaxDepth, "[", "]") + "]",
       "invalid character '[' exceeded max depth at offset 768"},
      {"the process-killing depth", nested(300'000, "[", "]"),
       "invalid character '[' exceeded max depth at offset 256"},
      // Text that takes the U+FFFD path still has its nesting counted.
      {"after invalid UTF-8", "[\"\xFF\"," + nested(kMaxDepth, "[", "]") + "]",
       "invalid character '[' exceeded max depth at offset 260"},
      // The first fault in the text is the one named.
      {"a syntax error before the depth", "[x" + nested(kMaxDepth + 1, "[", "]"),
       "invalid character 'x' looking for beginning of value at offset 1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(depthOf(*r), kMaxDepth) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace udpdrv::json
