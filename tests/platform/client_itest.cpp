// The API client against a real etcd and in-process platform servers (the
// dev-platform library), and against the dev-platform executable.
#include "platform/client.h"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/settings.h"
#include "platform_server.h"
#include "support/etcd_server.h"
#include "support/log_capture.h"
#include "support/service_process.h"

namespace udpdrv::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Meta = std::map<std::string, std::string>;
namespace dp = devplatform;

// The parse result is unwrapped without a look at its error, so pass literals that are valid JSON.
json::Json parsed(std::string_view text) { return json::parse(text).value(); }

// Runs a real etcd for the whole suite, while the settings, the etcd client and the platform
// servers belong to one test, since gtest builds a new fixture object for each. A test usually
// registers servers with platform(), builds a client over the same etcd with client(), and asks
// whoAnswered() which server the client reached. Register before the first call: the client finds
// its servers through the registry entries in etcd.
class PlatformClientTest : public ::testing::Test {
 protected:
  // A missing binary or a failed start does not fail here. etcdServer_ stays null and SetUp
  // reports it for each test, with startError_ as the reason if the start was tried.
  static void SetUpTestSuite() {
    auto bin = testing::EtcdServer::binary();
    if (!bin) return;
    auto s = testing::EtcdServer::start(*bin);
    if (s) {
      etcdServer_ = std::move(*s);
    } else {
      startError_ = s.error().message();
    }
  }
  // Ends etcd with the suite; the static pointer would otherwise hold it until the process exits.
  static void TearDownTestSuite() { etcdServer_.reset(); }

  // The binary check has to come first: without a binary etcdServer_ is null and startError_ is
  // empty, so the assertion after it would fail without giving a reason.
  void SetUp() override {
    UDPDRV_REQUIRE_BINARY(testing::EtcdServer::binary(), "etcd");
    ASSERT_TRUE(etcdServer_) << startError_;
    auto c = etcdServer_->client();
    ASSERT_TRUE(c) << c.error().message();
    etcd_ = *c;
    // Tests share the server: each starts from an empty key space.
    ASSERT_TRUE(etcd_->DeletePrefix(Context(), ""));
  }

  // A platform server registered under `services` with records of table
  // "who" naming it, so a test can tell which instance answered.
  dp::PlatformServer& platform(const std::string& id, Meta metadata = {},
                               std::vector<std::string> services = {"core", "spm"},
                               int64_t tokenTtl = 3600) {
    dp::PlatformServer::Options o;
    // One record that holds the server's own id; whoAnswered() reads it back.
    o.tables["who"] = {json::Json{{"id", id}}};
    // Only d1 has a "secret", so a query result shows whether the projection was applied:
    // {"name":1} must drop the field, {"":1} must keep it.
    o.tables["devices"] = {json::Json{{"id", "d1"}, {"name", "pump"}, {"secret", "x"}},
                           json::Json{{"id", "d2"}, {"name", "valve"}}};
    // The lifetime is added by the server when it issues a token; a negative one, such as -10,
    // gives tokens that are already expired on arrival.
    o.tokenTtl = tokenTtl;
    o.ak = "the-ak";
    o.sk = "the-sk";
    auto s = dp::PlatformServer::start(o);
    EXPECT_TRUE(s) << s.error().message();
    Registry registry(etcd_);
    // The same server and id are entered once per service name. Leaving "spm" out makes the token
    // service for tenant keys impossible to find.
    for (const auto& name : services) {
      auto r = registry.Register(Context(), (*s)->instance(name, id, metadata));
      EXPECT_TRUE(r) << r.error().message();
    }
    // The vector holds pointers, so the returned reference survives further calls of platform()
    // that make the vector grow. It dangles once servers_ is cleared.
    servers_.push_back(std::move(*s));
    return *servers_.back();
  }

  // The key pair equals the one platform() gives its servers. With type "project" the token comes
  // from the core service, so a server registered just as "core" can answer both the token request
  // and the query.
  static Config projectConfig() {
    Config c;
    c.Type = "project";
    c.ProjectId = "p1";
    c.AK = "the-ak";
    c.SK = "the-sk";
    return c;
  }

  // Hands over settings_, where a test can read the merged configuration, and an explicit
  // environment that is empty unless the test fills it. A null clock is passed on when the test
  // does not control time. The release function that NewClient also returns is not handed out; a
  // test that needs it calls NewClient itself.
  Result<std::shared_ptr<Client>> client(Config cfg, Clock now = nullptr, Environment env = {}) {
    auto built = NewClient(etcd_, std::move(cfg),
                           {.settings = &settings_, .environment = std::move(env), .now = now});
    if (!built) return fail(built.error());
    return built->client;
  }

  // Folds success and failure into one string, the server's id or "error: " plus the error text,
  // so tests can compare or collect outcomes directly. A successful answer must hold at least one
  // record, which the "who" table ensures.
  static std::string whoAnswered(Client& c) {
    std::vector<json::Json> records;
    auto r = c.QueryTableDataByTableId(Context(), "p1", "who", json::Json::object(), records);
    if (!r) return "error: " + r.error().text();
    return records.at(0).at("id").get<std::string>();
  }

  static inline std::unique_ptr<testing::EtcdServer> etcdServer_;
  static inline std::string startError_;
  std::shared_ptr<etcd::Client> etcd_;
  Settings settings_;
  // Table-driven tests clear this between cases, together with the etcd keys, so that no server or
  // entry of an earlier case can answer a later one.
  std::vector<std::unique_ptr<dp::PlatformServer>> servers_;
};

TEST_F(PlatformClientTest, TheCentralDocumentIsMergedIntoTheProcessConfiguration) {
  settings_.setFileTree(parsed(R"({"custom":{"key":"file","file":"kept"}})"));
  ASSERT_TRUE(etcd_->Put(Context(), "/velkor/config/pro.json",
                         R"({"Custom":{"key":"doc","fromDoc":"yes"},"mq":{"type":"kafka"}})"));
  // This key lies outside the default document path, so its content must not show up in the
  // settings.
  ASSERT_TRUE(etcd_->Put(Context(), "/other/config.json", R"({"custom":{"other":"no"}})"));

  auto c = client(Config{}, nullptr, {{"CUSTOM.ENV", "env"}, {"MQ.TYPE", "rabbit"}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(settings_.get("custom.key"), json::Json("doc"));
  // Keys are matched in lower case: the document's "Custom" joins the file's "custom", and
  // "fromDoc" is read as "fromdoc".
  EXPECT_EQ(settings_.get("custom.fromdoc"), json::Json("yes"));
  EXPECT_EQ(settings_.get("custom.file"), json::Json("kept"));
  EXPECT_EQ(settings_.get("custom.env"), json::Json("env"));
  EXPECT_EQ(settings_.get("mq.type"), json::Json("rabbit"));
  EXPECT_EQ(settings_.get("custom.other"), std::nullopt);
  // An empty Config comes back with its defaults filled in, the document path and a timeout of
  // 120.
  EXPECT_EQ((*c)->config().EtcdConfig, "/velkor/config/pro.json");
  EXPECT_EQ((*c)->config().Timeout, 120u);
}

TEST_F(PlatformClientTest, DocumentsAreReadByPrefixAndDecodedByExtension) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    std::string error;  // empty: loads, and custom.key reads "b"
  };
  // In the first case both keys start with /cfg/app, and "/cfg/app.json" sorts before
  // "/cfg/app.json.d/zz.json", so the later "b" replaces "a". In the last one the format is the
  // text after the final dot, "yaml", and the error names the whole key.
  const Case cases[] = {
      {"every key with the prefix, in key order",
       {{"/cfg/app.json", R"({"custom":{"key":"a"}})"},
        {"/cfg/app.json.d/zz.json", R"({"custom":{"key":"b"}})"}},
       ""},
      {"a document that is not JSON", {{"/cfg/app.json", "{oops"}}, "加载配置中心错误, "},
      {"an extension without a decoder",
       {{"/cfg/app.yaml", "custom: {key: b}"}},
       "加载配置中心错误, unsupported key: /cfg/app.yaml format: yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(etcd_->DeletePrefix(Context(), ""));
    for (const auto& [k, v] : c.keys) ASSERT_TRUE(etcd_->Put(Context(), k, v));
    // A new Settings for each case, instead of settings_, so a value loaded by an earlier case
    // cannot satisfy this one's check.
    Settings settings;
    Config cfg;
    // Has no extension on purpose: it is a prefix, and the decoder is chosen from each key found
    // under it.
    cfg.EtcdConfig = "/cfg/app";
    auto built = NewClient(etcd_, cfg, {.settings = &settings, .environment = Environment{}});
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().message();
      EXPECT_EQ(settings.get("custom.key"), json::Json("b"));
    } else {
      ASSERT_FALSE(built);
      // Compares just the start, because the JSON case continues with the parser's own message.
      EXPECT_THAT(built.error().message(), StartsWith(c.error));
    }
  }
}

TEST_F(PlatformClientTest, AppApiFillsTheSettingsLeftEmpty) {
  auto& server = platform("p");
  ASSERT_TRUE(etcd_->Put(Context(), "/velkor/config/pro.json",
                         R"({"App":{"API":{"type":"project","projectId":"theirs","ak":"the-ak",
                             "sk":"the-sk","timeout":30}}})"));
  Config cfg;
  // Set before loading, so the document's "theirs" must not replace it.
  cfg.ProjectId = "mine";
  auto c = client(cfg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->config().Type, "project");
  EXPECT_EQ((*c)->config().ProjectId, "mine");
  // The document's 30 beats the default of 120, so the default must not count as a value already
  // set when the section is applied.
  EXPECT_EQ((*c)->config().Timeout, 30u);

  auto token = (*c)->GetToken();
  ASSERT_TRUE(token) << token.error().text();
  auto calls = server.tokenCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/core.AppService/GetToken");
  EXPECT_EQ(calls[0].ak, "the-ak");
  // The token request carries the merged project id, not the one in the document.
  EXPECT_EQ(calls[0].headers["x-request-project"], "mine");
}

TEST_F(PlatformClientTest, DiscoveryKeepsTheInstancesTheFilterAccepts) {
  struct Instance {
    std::string id;
    Meta metadata;
  };
  struct Case {
    const char* name;
    Meta metadata;
    std::map<std::string, ServiceConfig> services;
    std::vector<Instance> instances;
    std::set<std::string> answering;  // empty: no instance is eligible
  };
  // An instance is accepted when the filter contains each of its metadata entries. With region=a,
  // "more" is refused because the filter has no zone, and "none" is refused because a non-empty
  // filter does not take empty metadata. With region=a and zone=1, "part" is accepted although it
  // lacks the zone. A service's own filter replaces the general one instead of being combined with
  // it; an empty one counts as not set.
  const Case cases[] = {
      {"no filter: every instance", {}, {}, {{"a", {}}, {"b", {{"region", "b"}}}}, {"a", "b"}},
      {"region=a",
       {{"region", "a"}},
       {},
       {{"exact", {{"region", "a"}}}, {"more", {{"region", "a"}, {"zone", "1"}}}, {"none", {}}},
       {"exact"}},
      {"instances with part of the filter",
       {{"region", "a"}, {"zone", "1"}},
       {},
       {{"part", {{"region", "a"}}},
        {"all", {{"region", "a"}, {"zone", "1"}}},
        {"other", {{"region", "b"}}}},
       {"part", "all"}},
      {"the service's own filter wins",
       {{"region", "b"}},
       {{"core", ServiceConfig{{{"region", "a"}}}}},
       {{"a", {{"region", "a"}}}, {"b", {{"region", "b"}}}},
       {"a"}},
      {"an empty service filter falls back",
       {{"region", "b"}},
       {{"core", ServiceConfig{}}},
       {{"a", {{"region", "a"}}}, {"b", {{"region", "b"}}}},
       {"b"}},
      {"nothing eligible", {{"region", "c"}}, {}, {{"a", {{"region", "a"}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries and servers go together: an entry left behind would send the client to the address
    // of a server that has ended.
    ASSERT_TRUE(etcd_->DeletePrefix(Context(), ""));
    servers_.clear();
    std::map<std::string, dp::PlatformServer*> byId;
    // Registering under "core" alone is enough, since project keys also get their token there.
    for (const auto& in : c.instances) byId[in.id] = &platform(in.id, in.metadata, {"core"});
    Config cfg = projectConfig();
    cfg.Metadata = c.metadata;
    cfg.Services = c.services;
    auto client = this->client(cfg);
    ASSERT_TRUE(client) << client.error().message();

    std::set<std::string> answering;
    // Two calls per instance, so four for two instances. The comparison below needs each eligible
    // instance to answer at least once, so the test depends on the client spreading its calls
    // evenly enough.
    for (size_t i = 0; i < 2 * c.instances.size(); ++i) answering.insert(whoAnswered(**client));
    if (c.answering.empty()) {
      // The set has collapsed to one entry, so the repeated calls failed with the same text.
      ASSERT_EQ(answering.size(), 1u);
      EXPECT_THAT(*answering.begin(),
                  StartsWith("error: 获取客户端错误,grpc.Dial error: no instance of service core"));
    } else {
      EXPECT_EQ(answering, c.answering);
    }
    // A refused instance must not receive the token request either, as that call would send it the
    // key pair.
    for (const auto& [id, server] : byId) {
      if (!c.answering.contains(id)) {
        EXPECT_TRUE(server->queryCalls().empty()) << id;
        EXPECT_TRUE(server->tokenCalls().empty()) << id;
      }
    }
  }
}

TEST_F(PlatformClientTest, DiscoveryLogsTheFilterAndEveryNodeAtDebugLevel) {
  auto& server = platform("a", {{"region", "a"}}, {"core"});
  Config cfg = projectConfig();
  cfg.Metadata = {{"region", "a"}};
  auto c = client(cfg);
  ASSERT_TRUE(c) << c.error().message();
  // Capture starts after the client is built and before its first call. The records expected below
  // must therefore come from that call, which is when the instances are looked up and the
  // connection is made.
  testing::LogCapture logs(5);
  EXPECT_EQ(whoAnswered(**c), "a");
  EXPECT_EQ(logs.recordsWithMessage("client context: ").size(), 1u);
  EXPECT_THAT(logs.linesContaining("metadata map[region:a]"), Not(::testing::IsEmpty()));
  EXPECT_EQ(logs.recordsWithMessage(fmt::format("client metadata nodes, Scheme: grpc, Metadata: "
                                                "map[region:a], Address: {}",
                                                server.address()))
                .size(),
            1u);
  auto cc = logs.recordsWithMessage("core grpc client cc, {Gateway:");
  // The token request and the query both go to core, yet the connection is created once; a second
  // record would mean it was not shared.
  ASSERT_EQ(cc.size(), 1u);
  EXPECT_THAT(cc[0]["msg"].get<std::string>(), HasSubstr("AK:****** SK:******"));
  EXPECT_EQ(logs.recordsWithMessage("grpc create conn,serviceName: core config: {").size(), 1u);
  // Checks each captured line, since the secret key could leak through a record other than the
  // configuration one.
  for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr("the-sk")));
}

TEST_F(PlatformClientTest, ATokenIsReusedUntilTheSecondItExpires) {
  auto& server = platform("p");
  // Drives the client's idea of time only; the server is not given this clock. It is declared
  // before the client because the lambda refers to it.
  std::atomic<int64_t> now{systemSeconds()};
  auto c = client(projectConfig(), [&] { return now.load(); });
  ASSERT_TRUE(c) << c.error().message();

  for (int i = 0; i < 3; ++i) ASSERT_EQ(whoAnswered(**c), "p");
  auto issued = server.issuedTokens();
  ASSERT_EQ(issued.size(), 1u);

  // One second before the expiry the token still counts as valid.
  now = issued[0].expiresAt - 1;
  ASSERT_EQ(whoAnswered(**c), "p");
  EXPECT_EQ(server.issuedTokens().size(), 1u);

  // At exactly expiresAt it no longer does: the token is usable while now is less than expiresAt.
  now = issued[0].expiresAt;
  ASSERT_EQ(whoAnswered(**c), "p");
  issued = server.issuedTokens();
  ASSERT_EQ(issued.size(), 2u);

  auto queries = server.queryCalls();
  // Three calls at the start, one just before the expiry and one at it. The first four carry the
  // first token, the fifth the second.
  ASSERT_EQ(queries.size(), 5u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(queries[i].headers["authorization"], issued[0].accessToken);
  EXPECT_EQ(queries[4].headers["authorization"], issued[1].accessToken);
}

TEST_F(PlatformClientTest, AnExpiredTokenIsRequestedAgainBeforeEveryCall) {
  // With a lifetime of -10 seconds each token is expired when issued. The client must still use it
  // for the call that requested it, rather than refuse it or keep asking, and must not reuse it
  // for the next one.
  auto& server = platform("p", {}, {"core", "spm"}, -10);
  auto c = client(projectConfig());
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(whoAnswered(**c), "p");
  auto issued = server.issuedTokens();
  auto queries = server.queryCalls();
  ASSERT_EQ(issued.size(), 3u);
  ASSERT_EQ(queries.size(), 3u);
  // Matching by position shows that each query went out with the token requested just before it.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(queries[i].headers["authorization"], issued[i].accessToken);
  }
}

// Eight threads start with no token cached. The client has to let one of them request it while the
// others wait and then share the result; without that the server could see up to eight token
// calls.
TEST_F(PlatformClientTest, ConcurrentCallsWaitForOneTokenRequest) {
  auto& server = platform("p");
  auto c = client(projectConfig());
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The worker counts successes and leaves the checking to the main thread, after the joins.
      if (whoAnswered(**c) == "p") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(server.tokenCalls().size(), 1u);
}

TEST_F(PlatformClientTest, TheKindOfKeyChoosesTheTokenService) {
  struct Case {
    std::string type;
    std::string projectId;
    std::string method;
    // An absent value means the header must not be sent; an empty string means it must be sent
    // with an empty value.
    std::optional<std::string> projectHeader;
  };
  // The first case sets a project id although the type is "tenant": the type decides, and the id
  // must not reach the token request.
  const Case cases[] = {
      {"tenant", "p1", "/spm.UserService/GetToken", std::nullopt},
      {"project", "p1", "/core.AppService/GetToken", "p1"},
      {"project", "", "/core.AppService/GetToken", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.projectId);
    ASSERT_TRUE(etcd_->DeletePrefix(Context(), ""));
    servers_.clear();
    auto& server = platform("p");
    Config cfg = projectConfig();
    cfg.Type = c.type;
    cfg.ProjectId = c.projectId;
    auto client = this->client(cfg);
    ASSERT_TRUE(client) << client.error().message();
    auto token = (*client)->GetToken();
    ASSERT_TRUE(token) << token.error().text();
    auto calls = server.tokenCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    EXPECT_EQ(calls[0].ak, "the-ak");
    EXPECT_EQ(calls[0].sk, "the-sk");
    // The token request is what obtains the credential, so it has to go out without one.
    EXPECT_FALSE(calls[0].headers.contains("authorization"));
    auto header = calls[0].headers.find("x-request-project");
    if (c.projectHeader) {
      ASSERT_NE(header, calls[0].headers.end());
      EXPECT_EQ(header->second, *c.projectHeader);
    } else {
      EXPECT_EQ(header, calls[0].headers.end());
    }
  }
}

TEST_F(PlatformClientTest, TokenFailuresFailTheCall) {
  struct Case {
    const char* name;
    std::string type;
    std::string ak;
    std::vector<std::string> services;
    std::string error;
  };
  // A failure to get a token surfaces as an Unauthenticated error of the query itself. In the last
  // case core is registered, so the query has a server to go to, but a tenant key needs spm for
  // its token and the lookup of that service fails.
  const Case cases[] = {
      {"no type",
       "",
       "the-ak",
       {"core", "spm"},
       "请求错误, rpc error: code = Unauthenticated desc = 未知ak、sk类型"},
      {"unknown type",
       "user",
       "the-ak",
       {"core", "spm"},
       "请求错误, rpc error: code = Unauthenticated desc = 未知ak、sk类型"},
      {"refused key pair",
       "project",
       "wrong",
       {"core", "spm"},
       "请求错误, rpc error: code = Unauthenticated desc = 响应token不成功, ak或sk错误 the key "
       "pair is not the one this server accepts"},
      {"token service not registered",
       "tenant",
       "the-ak",
       {"core"},
       "请求错误, rpc error: code = Unauthenticated desc = 获取token客户端错误,grpc.Dial error: "
       "no instance of service spm matches the filter map[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(etcd_->DeletePrefix(Context(), ""));
    servers_.clear();
    auto& server = platform("p", {}, c.services);
    Config cfg = projectConfig();
    cfg.Type = c.type;
    cfg.AK = c.ak;
    auto client = this->client(cfg);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(whoAnswered(**client), "error: " + c.error);
    // The query must not be sent when there is no token for it.
    EXPECT_TRUE(server.queryCalls().empty());
  }
}

TEST_F(PlatformClientTest, QueriesCarryTheProjectAndTheBareToken) {
  auto& server = platform("p");
  auto c = client(projectConfig());
  ASSERT_TRUE(c) << c.error().message();
  const json::Json query = parsed(R"({"project":{"name":1}})");
  // An empty project is sent as "default", not as the "p1" of the configuration; a given one is
  // sent unchanged.
  for (std::string project : {"", "p7"}) {
    std::vector<json::Json> records;
    auto r = (*c)->QueryTableDataByTableId(Context(), project, "devices", query, records);
    ASSERT_TRUE(r) << r.error().text();
    // The projection names only "name": "id" comes back regardless, and d1's "secret" is left out.
    EXPECT_EQ(records, parsed(R"([{"id":"d1","name":"pump"},{"id":"d2","name":"valve"}])"));
  }
  auto calls = server.queryCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].headers["x-request-project"], "default");
  EXPECT_EQ(calls[1].headers["x-request-project"], "p7");
  EXPECT_EQ(calls[0].table, "devices");
  EXPECT_EQ(calls[0].query, R"({"project":{"name":1}})");
  // The header is the access token alone, with no scheme word such as "Bearer" before it.
  EXPECT_EQ(calls[0].headers["authorization"], server.issuedTokens().at(0).accessToken);
}

TEST_F(PlatformClientTest, QueryFailures) {
  platform("p");
  auto c = client(projectConfig());
  ASSERT_TRUE(c) << c.error().message();

  json::Json records;
  auto empty = (*c)->QueryTableDataByTableId(Context(), "p1", "", json::Json::object(), records);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "记录id为空");

  // This overload returns the records instead of filling an argument. Message holds the short text
  // for the missing table, while text() gives the detailed cause.
  auto missing = (*c)->QueryTableDataByTableId(Context(), "p1", "nope", json::Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "数据表不存在");
  EXPECT_EQ(missing.error().text(), "响应不成功, table nope is not in the data");

  // The answer is an array of records, which cannot be decoded into a map, so the call fails after
  // the server has replied successfully.
  std::map<std::string, json::Json> wrongShape;
  auto shape =
      (*c)->QueryTableDataByTableId(Context(), "p1", "devices", json::Json::object(), wrongShape);
  ASSERT_FALSE(shape);
  EXPECT_THAT(shape.error().text(), StartsWith("解析请求结果错误, "));

  // JSON has no notation for NaN, so encoding the query must fail instead of sending a changed
  // value.
  auto unencodable = (*c)->QueryTableDataByTableId(
      Context(), "p1", "devices", json::Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(unencodable);
  EXPECT_THAT(unencodable.error().text(), StartsWith("序列化查询参数为空, "));
}

TEST_F(PlatformClientTest, TheTableDataSourceGivesRecordsAndErrorTexts) {
  platform("p");
  auto c = client(projectConfig());
  ASSERT_TRUE(c) << c.error().message();
  auto source = NewTableDataSource(*c);
  // The empty name in the projection selects whole records, so "secret" is present here.
  auto records = source->QueryTableDataByTableId(Context().withTimeout(60s), "p1", "devices",
                                                 parsed(R"({"project":{"":1}})"));
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], parsed(R"({"id":"d1","name":"pump","secret":"x"})"));

  auto missing = source->QueryTableDataByTableId(Context(), "p1", "nope", json::Json::object());
  ASSERT_FALSE(missing);
  // The data source passes on the error's detailed text(), not its short Message.
  EXPECT_EQ(missing.error().message(), "响应不成功, table nope is not in the data");
}

TEST_F(PlatformClientTest, AnInstanceThatMovedIsFollowed) {
  platform("p");
  auto c = client(projectConfig());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(whoAnswered(**c), "p");

  servers_.clear();  // the instance goes away, and comes back elsewhere under the same id
  // Registers the new server under its own id, "p2"; the next lines move its core entry to "p".
  // Its "who" record still says "p2", which is how the last check tells it from the old one.
  platform("p2");
  Registry registry(etcd_);
  // Removing core/p2 first leaves core/p as the one core entry, now with the new address. The spm
  // entries are left alone, since a project key does not use them.
  ASSERT_TRUE(registry.Deregister(Context(), servers_.back()->instance("core", "p2", {})));
  ASSERT_TRUE(registry.Register(Context(), servers_.back()->instance("core", "p", {})));

  // The call that finds the old address gone fails; the next one reads the
  // registry again.
  EXPECT_THAT(whoAnswered(**c),
              StartsWith("error: 请求错误, rpc error: code = Unavailable desc = "));
  EXPECT_EQ(whoAnswered(**c), "p2");
}

TEST_F(PlatformClientTest, ReleaseClosesTheConnections) {
  platform("p");
  // Calls NewClient directly because the test needs the release function, which client() does not
  // hand out.
  auto built =
      NewClient(etcd_, projectConfig(), {.settings = &settings_, .environment = Environment{}});
  ASSERT_TRUE(built) << built.error().message();
  // A call before the release makes sure there is an open connection to close.
  ASSERT_EQ(whoAnswered(*built->client), "p");
  built->release();
  // The client object outlives the release, but its calls must fail instead of opening a new
  // connection.
  EXPECT_EQ(whoAnswered(*built->client),
            "error: 获取客户端错误,grpc: the client connection is closing");
}

TEST_F(PlatformClientTest, TheDevPlatformExecutableRegistersServesAndLogsMasked) {
  testing::TempDir dir("dev-platform");
  {
    // The inner scope closes the stream, so the data is written out before the process reads the
    // file.
    std::ofstream data(dir.path() / "tables.json");
    data << R"({"t1":[{"id":"d1","name":"pump"}]})";
  }
  // Picked in advance because both the process options and --listen need the same number.
  const int port = testing::freeTcpPort();
  testing::ServiceProcess::Options o;
  o.binary = DEV_PLATFORM_BINARY;
  o.workDir = dir.path() / "run";
  o.port = port;
  o.args = {"--etcd",     etcdServer_->endpoint(),
            "--listen",   fmt::format("127.0.0.1:{}", port),
            "--data",     (dir.path() / "tables.json").string(),
            "--ak",       "the-ak",
            "--sk",       "the-sk",
            "--id",       "dev1",
            "--metadata", "region=a"};
  auto proc = testing::ServiceProcess::start(o);
  ASSERT_TRUE(proc) << proc.error().message();
  // Listening comes before registering: wait for the entries.
  Registry registry(etcd_);
  // Exactly one entry for each service is expected, which holds because SetUp emptied the key
  // space.
  auto registered = [&] {
    auto core = registry.GetService(Context(), "core");
    auto spm = registry.GetService(Context(), "spm");
    return core && spm && core->size() == 1 && spm->size() == 1;
  };
  // Waits up to 500 times 10 ms, about five seconds plus the lookups, then fails with the
  // process's log.
  for (int i = 0; i < 500 && !registered(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(registered()) << (*proc)->log();

  Config cfg = projectConfig();
  // A tenant key takes its token from spm while the table query goes to core, so both
  // registrations are put to use.
  cfg.Type = "tenant";
  cfg.Metadata = {{"region", "a"}};
  auto c = client(cfg);
  ASSERT_TRUE(c) << c.error().message();
  std::vector<json::Json> records;
  auto r = (*c)->QueryTableDataByTableId(Context(), "", "t1", parsed(R"({"project":{"name":1}})"),
                                         records);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(records, parsed(R"([{"id":"d1","name":"pump"}])"));

  (*proc)->stop();
  // Read after the stop, so the checks for secrets also cover what is written while it shuts down.
  const std::string log = (*proc)->log();
  EXPECT_THAT(log, HasSubstr(R"("event":"token")"));
  EXPECT_THAT(log, HasSubstr(R"("event":"query")"));
  EXPECT_THAT(log, HasSubstr(R"("project":"default")"));
  EXPECT_THAT(log, Not(HasSubstr("the-ak")));
  EXPECT_THAT(log, Not(HasSubstr("the-sk")));
  EXPECT_THAT(log, Not(HasSubstr("dev-1-")));  // no token in clear
  auto core = registry.GetService(Context(), "core");
  ASSERT_TRUE(core) << core.error().message();
  EXPECT_TRUE(core->empty()) << "the entries are removed when it ends";
}

// Uses a server of its own instead of the fixture's: turning authentication on there would lock
// out the clients of the other tests.
TEST(PlatformClientAuthTest, TheEtcdClientLogsInWhenAUserIsSet) {
  auto bin = testing::EtcdServer::binary();
  UDPDRV_REQUIRE_BINARY(bin, "etcd");
  auto server = testing::EtcdServer::start(*bin);
  ASSERT_TRUE(server) << server.error().message();
  // A password of this test's own; nothing has a built-in one.
  const std::string password = fmt::format("pw-{}", ::getpid());
  ASSERT_TRUE((*server)->enableAuth(password));
  {
    // Authentication is already on, so the document has to be written as root.
    auto root = (*server)->client("root", password);
    ASSERT_TRUE(root) << root.error().message();
    ASSERT_TRUE((*root)->Put(Context(), "/velkor/config/pro.json", R"({"custom":{"key":"v"}})"));
  }

  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string error;  // empty: the document loads
  };
  // The client is created without error in each case; bad or missing credentials show up when the
  // configuration is loaded, with etcd's own message after the prefix.
  const Case cases[] = {
      {"root", "root", password, ""},
      {"wrong password", "root", password + "x",
       "加载配置中心错误, etcdserver: authentication failed, invalid user ID or password"},
      {"no user", "", "", "加载配置中心错误, etcdserver: user name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto etcdClient = (*server)->client(c.user, c.password);
    ASSERT_TRUE(etcdClient) << etcdClient.error().message();
    Settings settings;
    auto built =
        NewClient(*etcdClient, Config{}, {.settings = &settings, .environment = Environment{}});
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().message();
      EXPECT_EQ(settings.get("custom.key"), json::Json("v"));
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), c.error);
    }
  }

  // A restarted member no longer knows the token: the client logs in again.
  auto root = (*server)->client("root", password);
  ASSERT_TRUE(root) << root.error().message();
  // Makes the client log in and hold a token before the restart; otherwise there would be no
  // outdated token to recover from.
  ASSERT_TRUE((*root)->Get(Context(), "/velkor/config/pro.json"));
  ASSERT_TRUE((*server)->restart());
  Result<std::vector<etcd::KeyValue>> kvs;
  for (int i = 0; i < 500; ++i) {
    kvs = (*root)->Get(Context(), "/velkor/config/pro.json");
    // Retries just the Unavailable errors of a channel that is still reconnecting, for about ten
    // seconds at most (500 times 20 ms). Any other error, such as a refused token, ends the loop
    // and fails the assertion below.
    if (kvs || !kvs.error().message().starts_with("rpc error: code = Unavailable")) break;
    std::this_thread::sleep_for(20ms);  // until the channel has reconnected
  }
  ASSERT_TRUE(kvs) << kvs.error().message();
  EXPECT_EQ(kvs->size(), 1u);
}

}  // namespace
}  // namespace udpdrv::platform
