/*
 * Checks the text returned by schemaDocument() in two ways. The Schema tests look at it as plain
 * text: its frame, its placeholders, and the default script embedded as one escaped string that
 * must decode back to defaultParseScript(). The SchemaUnderNode tests write it to a temporary
 * file, let node evaluate it and run its default handler, and read node's JSON report back into
 * out_. Their fixture repeats that run for each test, and they are skipped where node is not
 * installed.
 */
#include "driver/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.h"

namespace udpdrv {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The trailing space matters: the search matches this exact spacing, and the character right after
// the match must be the opening quote of the value.
constexpr std::string_view kScriptKey = R"("defaultScript": )";

// The JSON string literal that follows "defaultScript": , quotes included.
std::string scriptLiteral(const std::string& doc) {
  // The scan steps over two characters at a backslash, so an escaped quote does not end the
  // literal: in "a\"b" it passes the inner quote and stops at the last one. EXPECT is used with an
  // explicit return because gtest's ASSERT macros only work in functions returning void.
  size_t at = doc.find(kScriptKey);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return {};
  size_t begin = at + kScriptKey.size();
  EXPECT_EQ(doc[begin], '"');
  size_t end = begin + 1;
  while (end < doc.size() && doc[end] != '"') end += doc[end] == '\\' ? 2 : 1;
  // The +1 takes in the closing quote. For a literal that is never closed, substr clamps the
  // length to the end of the document.
  return doc.substr(begin, end + 1 - begin);
}

// The parentheses are needed for evaluation: a script text that starts with a bare brace is parsed
// by JavaScript as a block, not as an object literal.
TEST(Schema, IsAParenthesisedObjectLiteralWithPlaceholders) {
  const std::string& doc = schemaDocument();
  EXPECT_THAT(doc, StartsWith("({"));
  EXPECT_TRUE(doc.ends_with("})"));
  EXPECT_THAT(doc, HasSubstr(R"("version": "__version__")"));
  EXPECT_THAT(doc, HasSubstr(R"("sdkVersion": "__sdk_version__")"));
  // Compares addresses, not contents: both calls must return a reference to the same string
  // object.
  EXPECT_EQ(&schemaDocument(), &doc);  // built once
}

TEST(Schema, EmbedsTheDefaultScriptAsOneJsonString) {
  std::string literal = scriptLiteral(schemaDocument());
  std::string script;
  ASSERT_TRUE(json::decodeText(literal, script)) << literal;
  // The round trip is the real check: undoing the JSON escapes must give back the script byte for
  // byte, including its leading line break and its final one.
  EXPECT_EQ(script, defaultParseScript());
  EXPECT_THAT(script, StartsWith("\n/**"));
  EXPECT_TRUE(script.ends_with("}\n"));
  EXPECT_THAT(script, HasSubstr("function handler(client, data) {"));
  // One line of the document: breaks and tabs of the script are escaped.
  EXPECT_EQ(literal.find_first_of("\n\t"), std::string::npos);
  // The raw string holds two characters, a backslash and an n, so this looks for the escape
  // sequence and not for a line break.
  EXPECT_THAT(literal, HasSubstr(R"(\n)"));
  EXPECT_THAT(literal, HasSubstr(R"(\t)"));
}

// ---- evaluated as the platform evaluates it --------------------------------

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own writable buffer.
  // If it fails, path_ stays empty, and SetUp below checks for that before it writes files.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "schema_test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program. The empty check covers a directory that was never made.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The shell's "command -v" exits with 0 only if it finds node; its output is discarded so that it
// does not mix with the test log.
bool haveNode() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Evaluates the document with node, runs its default handler once and
// reports the document (as JSON), its member orders and the handler's result.
constexpr std::string_view kHarness = R"js(
const fs = require('fs');
const doc = (0, eval)(fs.readFileSync(process.argv[2], 'utf8'));
const script = doc.driver.properties.settings.properties.parseHandler.defaultScript;
const handler = new Function(script + '\nreturn typeof handler === "function" ? handler : null;')();
const sent = [];
const client = {
  remoteAddr: '127.0.0.1:6000', ip: '127.0.0.1', port: 6000,
  getDevice() { return undefined; }, getDeviceWithTableId() { return undefined; },
  send(b) { sent.push(b); }, sendTo(h, p, b) { sent.push(b); },
};
const result = handler ? handler(client, Buffer.from([0x01, 0x02, 0x03, 0x04])) : null;
const keys = (o) => Object.keys(o);
process.stdout.write(JSON.stringify({
  doc,
  order: {
    top: keys(doc),
    driverSettings: keys(doc.driver.properties.settings.properties),
    driverItems: keys(doc.driver.properties.tags.items.properties),
    modelItems: keys(doc.model.properties.tags.items.properties),
    deviceItems: keys(doc.device.properties.tags.items.properties),
  },
  hasHandler: handler !== null,
  result,
  sent: sent.length,
}));
)js";

// Holds node's report for one test. A skip or a failed ASSERT in SetUp keeps the test body from
// running, so the bodies can rely on out_ being filled.
class SchemaUnderNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveNode()) GTEST_SKIP() << "node is not installed";
    ASSERT_FALSE(dir_.path().empty());
    auto docPath = dir_.path() / "schema.js";
    auto harnessPath = dir_.path() / "harness.js";
    // Both streams are temporaries, so each file is flushed and closed at the end of its
    // statement, before node opens it.
    std::ofstream(docPath) << schemaDocument();
    std::ofstream(harnessPath) << kHarness;
    // In node, argv[0] is the program and argv[1] the harness, so the schema path arrives as the
    // argv[2] that the harness reads.
    std::string cmd = "node '" + harnessPath.string() + "' '" + docPath.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // An uncaught exception in the harness, such as a syntax error in the document, makes node
    // exit with a nonzero status and fails here. The pipe carries only stdout.
    ASSERT_EQ(pclose(p), 0) << out;
    auto parsed = json::parse(out);
    ASSERT_TRUE(parsed) << parsed.error().message();
    out_ = std::move(*parsed);
  }

  TempDir dir_;
  Json out_;
};

// Order is checked through the arrays that Object.keys produced in node, because comparing parsed
// Json objects ignores the order of their members. The device form lists name before id, unlike
// the other two.
TEST_F(SchemaUnderNode, MembersInTheirOrder) {
  const Json& order = out_["order"];
  auto list = [](const Json& j) { return j.get<std::vector<std::string>>(); };
  EXPECT_THAT(list(order["top"]),
              ElementsAre("title", "key", "version", "sdkVersion", "driver", "model", "device"));
  EXPECT_THAT(list(order["driverSettings"]),
              ElementsAre("allowMultiTables", "writeTimeout", "parseHandler", "network"));
  EXPECT_THAT(list(order["driverItems"]), ElementsAre("id", "name", "unit"));
  EXPECT_THAT(list(order["modelItems"]), ElementsAre("id", "name", "unit"));
  EXPECT_THAT(list(order["deviceItems"]), ElementsAre("name", "id", "unit"));
}

TEST_F(SchemaUnderNode, FormsTheDriverReads) {
  const Json& doc = out_["doc"];
  // The members the platform builds the driver's forms from, and the keys
  // under which it sends back what the driver reads.
  const std::pair<const char*, Json> want[] = {
      {"/title", "UDP-server"},
      {"/key", "udp-server-driver"},
      {"/version", "__version__"},
      {"/sdkVersion", "__sdk_version__"},
      {"/driver/properties/settings/title", "实例配置"},
      {"/driver/properties/settings/type", "object"},
      {"/driver/properties/settings/required", Json::array({"parseHandler"})},
      {"/driver/properties/settings/properties/allowMultiTables/type", "boolean"},
      {"/driver/properties/settings/properties/allowMultiTables/title",
       "允许同一设备存在于多个表中"},
      {"/driver/properties/settings/properties/writeTimeout/type", "number"},
      {"/driver/properties/settings/properties/writeTimeout/title", "发送超时(ms)"},
      {"/driver/properties/settings/properties/parseHandler/type", "string"},
      {"/driver/properties/settings/properties/parseHandler/title", "数据处理脚本"},
      {"/driver/properties/settings/properties/parseHandler/fieldType", "deviceScriptEdit"},
      {"/driver/properties/settings/properties/parseHandler/description",
       "处理由接收到的数据包. 函数名必须为 'handler'"},
      {"/driver/properties/settings/properties/network/type", "object"},
      {"/driver/properties/settings/properties/network/title", "通讯监控参数"},
      {"/driver/properties/settings/properties/network/properties/timeout/title",
       "通讯超时时间(s)"},
      {"/driver/properties/settings/properties/network/properties/timeout/type", "number"},
      {"/driver/properties/tags/title", "数据点"},
      {"/driver/properties/tags/type", "array"},
      {"/driver/properties/tags/items/required", Json::array({"id", "name"})},
      {"/driver/properties/tags/items/properties/unit/title", "单位"},
      {"/model/properties/settings/title", "模型配置"},
      {"/model/properties/settings/required", Json::array({"parseHandler"})},
      {"/model/properties/settings/properties/fields/type", "string"},
      {"/model/properties/settings/properties/fields/title", "属性列表"},
      {"/device/properties/settings/title", "设备配置"},
      {"/device/properties/settings/properties/customID/type", "string"},
      {"/device/properties/settings/properties/customID/title", "设备标识"},
  };
  // A missing member ends the test at the ASSERT, since at() would throw for it; a wrong value is
  // only recorded and the loop goes on. SCOPED_TRACE adds the pointer to either message.
  for (const auto& [pointer, value] : want) {
    SCOPED_TRACE(pointer);
    Json::json_pointer ptr(pointer);
    ASSERT_TRUE(doc.contains(ptr));
    EXPECT_EQ(doc.at(ptr), value);
  }
  for (const char* described : {"/driver/properties/settings/properties/allowMultiTables",
                                "/driver/properties/settings/properties/writeTimeout",
                                "/model/properties/settings/properties/fields"}) {
    SCOPED_TRACE(described);
    // The default "" makes an absent description fail just like an empty one. The wording itself
    // is left open.
    EXPECT_TRUE(doc.at(Json::json_pointer(described)).value("description", "") != "");
  }
  EXPECT_EQ(doc.at("/model/properties/settings/properties/network"_json_pointer),
            doc.at("/driver/properties/settings/properties/network"_json_pointer));
  EXPECT_EQ(doc.at("/model/properties/tags"_json_pointer),
            doc.at("/driver/properties/tags"_json_pointer));
  EXPECT_EQ(doc.at("/device/properties/tags"_json_pointer),
            doc.at("/driver/properties/tags"_json_pointer));  // same members, other order
  // Here the script has passed through node's string parsing and JSON.stringify as well, so this
  // also shows that JavaScript reads the escapes as decodeText does.
  EXPECT_EQ(
      doc.at("/driver/properties/settings/properties/parseHandler/defaultScript"_json_pointer),
      std::string(defaultParseScript()));
}

TEST_F(SchemaUnderNode, DefaultHandlerReturnsOneResult) {
  // Without a handler the harness reports a null result, so this check comes first and names the
  // cause.
  ASSERT_TRUE(out_["hasHandler"].get<bool>());
  const Json& result = out_["result"];
  ASSERT_TRUE(result.is_array());
  ASSERT_EQ(result.size(), 1u);
  const Json& r = result[0];
  EXPECT_EQ(r["id"], "deviceId");
  EXPECT_EQ(r["table"], "tableId");
  // JSON.stringify writes a whole number without a decimal point, so it parses as an integer; a
  // fractional time would fail here.
  EXPECT_TRUE(r["time"].is_number_integer()) << r["time"];
  EXPECT_GT(r["time"].get<int64_t>(), 0);
  EXPECT_EQ(r["values"], Json::parse(R"({"tagId1": 123, "tagId2": "abc"})"));
  // The harness counts calls of both send and sendTo, so 0 means the default handler sends no
  // reply to the client.
  EXPECT_EQ(out_["sent"], 0);
}

}  // namespace
}  // namespace udpdrv
