// The pieces of the manager protocol that need no connection: identity
// headers, result payloads, status errors, and what a start configuration
// puts into the device caches.
#include <cmath>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "framework/reports.h"
#include "link/grpc_metadata.h"
#include "link/grpc_result.h"
#include "link/link_client.h"

namespace udpdrv {
namespace {

// Two lowercase digits per byte, with no separator. gRPC text metadata is limited to printable
// ASCII, which the hex form meets for any identity.
TEST(GrpcMetadata, HexEncodesEveryByte) {
  EXPECT_EQ(hexEncode("abc"), "616263");
  EXPECT_EQ(hexEncode(""), "");
  // The length is given because a plain literal would end at the zero byte. The case covers a kept
  // leading zero and a byte above 0x7f, which must not be sign-extended.
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  // Two Chinese characters, three UTF-8 bytes each.
  EXPECT_EQ(hexEncode("驱动"), "e9a9b1e58aa8");
}

TEST(GrpcResultJson, KeysInOrderAlwaysPresent) {
  struct Case {
    GrpcResult result;
    std::string json;
  };
  // The object goes in with "b" first and comes out with "a" first, since Json objects sort their
  // keys. Encoding NaN fails, so a result that started as 200 is sent as 400 with the encoder's
  // message and a null result.
  const Case cases[] = {
      {okResult(), R"({"code":200,"error":"","result":null})"},
      {okResult("say \"hi\"\nnow"), R"({"code":200,"error":"","result":"say \"hi\"\nnow"})"},
      {okResult(json::Json::parse(R"({"b":1,"a":[true,1.5]})")),
       R"({"code":200,"error":"","result":{"a":[true,1.5],"b":1}})"},
      {errorResult("设备不存在"), R"({"code":400,"error":"设备不存在","result":null})"},
      // A value JSON cannot carry still gets an answer.
      {okResult(json::Json(std::nan(""))),
       R"({"code":400,"error":"json: unsupported value: NaN","result":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeGrpcResult(c.result), c.json);
}

// The status code is written in camel case, so DEADLINE_EXCEEDED becomes DeadlineExceeded. The
// link puts this text into its logs and call errors.
TEST(GrpcStatus, ReadsAsGrpcClientsPrintIt) {
  EXPECT_EQ(
      statusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")).message(),
      "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(
      statusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")).message(),
      "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
}

// The records keep a fixed key order, table before id before eventId, while the free-form data
// inside is sorted by key.
TEST(ReportsJson, UnaryPayloads) {
  // The time needs more than 32 bits and must appear as a plain integer, without an exponent.
  EXPECT_EQ(*json::encode(Event{"t1", "d1", "e1", 1700000000000, json::Json{{"v", 1}}}),
            R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":{"v":1}})");
  EXPECT_EQ(*json::encode(Log{"sn1", "ok", 5, "done"}),
            R"({"serialNo":"sn1","status":"ok","time":5,"desc":"done"})");
  EXPECT_EQ(*json::encode(TableData{"t1", "r1", json::Json{{"b", 2}, {"a", "<"}}}),
            R"({"table":"t1","id":"r1","data":{"a":"\u003c","b":2}})");
}

// Builds the caches directly from decoded text, without a link. For d1 in A and then B, the second
// table overwrites the first in cacheConfig, giving B, and is added to the set in cacheConfigNum,
// giving A and B. A device repeated within one table leaves a single set entry.
TEST(DeviceCaches, FilledInConfigurationOrder) {
  struct Case {
    const char* name;
    const char* config;
    std::map<std::string, std::string> table;             // cacheConfig
    std::map<std::string, std::set<std::string>> tables;  // cacheConfigNum
  };
  const Case cases[] = {
      {"listed in A then B",
       R"({"tables":[{"id":"A","devices":[{"id":"d1"}]},
                                           {"id":"B","devices":[{"id":"d1"},{"id":"d2"}]}]})",
       {{"d1", "B"}, {"d2", "B"}},
       {{"d1", {"A", "B"}}, {"d2", {"B"}}}},
      {"listed twice in A",
       R"({"tables":[{"id":"A","devices":[{"id":"d1"},{"id":"d1"}]}]})",
       {{"d1", "A"}},
       {{"d1", {"A"}}}},
      {"keys in any case, unknown keys ignored",
       R"({"Tables":[{"ID":"A","Devices":[{"Id":"d1","name":"x"}],"model":{}}],"settings":1})",
       {{"d1", "A"}},
       {{"d1", {"A"}}}},
      {"no tables", R"({"id":"i1"})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = decodeInstance(c.config);
    ASSERT_TRUE(inst) << inst.error().message();
    DeviceCaches caches = buildDeviceCaches(*inst);
    // Copied into ordered maps so that they compare with the expected values whatever order the
    // caches iterate in.
    const std::map<std::string, std::string> table(caches.cacheConfig.begin(),
                                                   caches.cacheConfig.end());
    const std::map<std::string, std::set<std::string>> tables(caches.cacheConfigNum.begin(),
                                                              caches.cacheConfigNum.end());
    EXPECT_EQ(table, c.table);
    EXPECT_EQ(tables, c.tables);
  }
}

// Debug has three states. The link leaves the log level alone when it is unset, so null must not
// be read as false.
TEST(DeviceCaches, DebugNullCountsAsAbsent) {
  EXPECT_EQ(decodeInstance(R"({"debug":null})")->Debug, std::nullopt);
  EXPECT_EQ(decodeInstance(R"({})")->Debug, std::nullopt);
  EXPECT_EQ(decodeInstance(R"({"debug":false,"groupId":"g1"})")->Debug, false);
  EXPECT_EQ(decodeInstance(R"({"groupId":"g1"})")->GroupId, "g1");
}

// Offsets count from zero: the extra brace follows eleven characters and is reported at 11, while
// a text that ends early reports its length. Type errors name the field, or only Instance when the
// top level itself is wrong.
TEST(DeviceCaches, BadConfigurationsFailWithTheDecodersText) {
  struct Case {
    const char* config;
    const char* error;
  } cases[] = {
      {"{", "unexpected end of JSON input at offset 1"},
      {"start", "invalid character 's' looking for beginning of value at offset 0"},
      {R"({"id":"i1"}})", "invalid character '}' after top-level value at offset 11"},
      {R"({"tables":{}})",
       "json: cannot unmarshal object into field Instance.tables: json: "
       "cannot unmarshal object into a list"},
      {R"({"debug":"yes"})",
       "json: cannot unmarshal string into field Instance.debug: json: "
       "cannot unmarshal string into bool"},
      {"[]", "json: cannot unmarshal array into Instance"},
  };
  for (const auto& c : cases) {
    auto inst = decodeInstance(c.config);
    // Stops here on an unexpected success, because there would be no error to read below.
    ASSERT_FALSE(inst) << c.config;
    EXPECT_EQ(inst.error().message(), c.error) << c.config;
  }
}

}  // namespace
}  // namespace udpdrv
