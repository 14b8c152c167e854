// The API client's pieces that need no etcd: configuration records, the
// instance filter, the central configuration's sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/settings.h"
#include "platform/auth_client.h"
#include "platform/client.h"
#include "platform/config.h"
#include "platform/config_source.h"
#include "platform/etcd_client.h"
#include "platform/registry.h"
#include "support/service_process.h"

namespace udpdrv::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Meta = std::map<std::string, std::string>;

// Unwraps without checking, so the literals must be valid JSON.
json::Json parsed(std::string_view text) { return json::parse(text).value(); }

TEST(PlatformConfig, DecodesTheSectionWithoutRegardToCaseAndMasksTheKeyPair) {
  Config c;
  // Key names are matched in any case, and text is accepted where a number or a boolean is needed:
  // "30" becomes 30 and "true" becomes true.
  auto r = decodeConfig(parsed(R"({"GATEWAY":"gw","etcdconfig":"/x.json","metadata":{"region":"a"},
      "services":{"core":{"Metadata":{"zone":"1"}}},"type":"project","projectid":"p1",
      "ak":"the-ak","sk":"the-sk","timeout":"30","limit":8,"debug":"true"})"),
                        c);
  ASSERT_TRUE(r) << r.error().message();
  // The description is safe to compare as a whole because maps print in key order; the key pair
  // appears as a fixed mask, whatever its length.
  EXPECT_EQ(describeConfig(c),
            "{Gateway:gw EtcdConfig:/x.json Metadata:map[region:a] "
            "Services:map[core:{Metadata:map[zone:1]}] Type:project ProjectId:p1 AK:****** "
            "SK:****** Timeout:30 Limit:8 Debug:true}");

  Config bad;
  auto failed = decodeConfig(parsed(R"({"timeout":"soon"})"), bad);
  ASSERT_FALSE(failed);
  // The error gives the setting's full path with its section, although the input holds just
  // "timeout".
  EXPECT_THAT(failed.error().message(), HasSubstr("grpcClient.timeout"));
}

// A setting counts as empty field by field: Timeout keeps its 5 against the section's "30", while
// the unset Limit takes "7" as a number. Metadata is kept whole and not merged entry by entry.
TEST(PlatformConfig, ApiSectionFillsOnlyEmptySettings) {
  Config c;
  c.ProjectId = "mine";
  c.EtcdConfig = "/mine.json";
  c.Metadata = {{"region", "a"}};
  c.Timeout = 5;
  auto r = fillFromApiSection(c, parsed(R"({"projectid":"theirs","etcdconfig":"/theirs.json",
      "type":"tenant","ak":"k","sk":"s","timeout":"30","limit":"7","debug":true,
      "metadata":{"region":"b"},"services":{"spm":{"metadata":{"zone":"2"}}}})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(c.ProjectId, "mine");
  EXPECT_EQ(c.EtcdConfig, "/mine.json");
  EXPECT_EQ(c.Metadata, (Meta{{"region", "a"}}));
  EXPECT_EQ(c.Timeout, 5u);
  EXPECT_EQ(c.Type, "tenant");
  EXPECT_EQ(c.AK, "k");
  EXPECT_EQ(c.SK, "s");
  EXPECT_EQ(c.Limit, 7);
  EXPECT_TRUE(c.Debug);
  // spm has a filter of its own from the section; core has none and falls back to the general
  // Metadata.
  EXPECT_EQ(filterFor(c, "spm"), (Meta{{"zone", "2"}}));
  EXPECT_EQ(filterFor(c, "core"), (Meta{{"region", "a"}}));
}

TEST(InstanceFilter, AcceptsInstancesWhoseMetadataTheFilterHolds) {
  struct Case {
    const char* name;
    Meta filter;
    Meta metadata;
    bool eligible;
  };
  // The test runs from the instance's side: each of its entries must be in the filter with the
  // same value. So zone=1 disqualifies an instance when the filter names only the region, but a
  // filter with more entries than the instance accepts it. The two exceptions to a plain subset
  // check are a filter that is empty, which takes anything, and metadata that is empty, which a
  // non-empty filter refuses.
  const Case cases[] = {
      {"empty filter, no metadata", {}, {}, true},
      {"empty filter, any metadata", {}, {{"region", "b"}}, true},
      {"same single entry", {{"region", "a"}}, {{"region", "a"}}, true},
      {"an entry the filter lacks", {{"region", "a"}}, {{"region", "a"}, {"zone", "1"}}, false},
      {"no metadata", {{"region", "a"}}, {}, false},
      {"other value", {{"region", "a"}}, {{"region", "b"}}, false},
      {"subset of the filter", {{"region", "a"}, {"zone", "1"}}, {{"region", "a"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instanceEligible(c.filter, c.metadata), c.eligible) << c.name;
  }
}

TEST(Registry, EndpointsAndInstancesRoundTrip) {
  // The scheme and the query part are cut off, leaving host and port. Another scheme, or no host
  // at all, gives no address rather than an empty one.
  EXPECT_EQ(endpointAddress("grpc://10.0.0.1:9000?isSecure=false", "grpc"), "10.0.0.1:9000");
  EXPECT_EQ(endpointAddress("http://10.0.0.1:8000", "grpc"), std::nullopt);
  EXPECT_EQ(endpointAddress("grpc://", "grpc"), std::nullopt);

  ServiceInstance in{"i1", "core", "v1", {{"env", "dev"}}, {"grpc://h:1", "http://h:2"}};
  EXPECT_EQ(instanceKey("core", "i1"), "/microservices/core/i1");
  auto back = decodeInstance(encodeInstance(in));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Metadata, in.Metadata);
  EXPECT_EQ(back->Endpoints, in.Endpoints);
  // With a list of schemes only the matching endpoints are returned; without one, both are.
  EXPECT_EQ(Registry::GetServiceEndpoints({in}, {"grpc"}), std::vector<std::string>{"grpc://h:1"});
  EXPECT_EQ(Registry::GetServiceEndpoints({in}).size(), 2u);
}

TEST(ConfigSources, EnvironmentNamesWithDotsNestAndTheEnvironmentWins) {
  json::Json doc = parsed(R"({"custom":{"key":"doc","kept":1},"log":{"level":5}})");
  // The environment is merged second, so it wins where both have a value: "CUSTOM.KEY" becomes
  // custom.key and replaces "doc", while custom.kept stays. Values remain text, which is why level
  // turns from the number 5 into "3".
  mergeTree(doc, environmentTree({{"CUSTOM.KEY", "env"}, {"Log.Level", "3"}, {"PLAIN", "x"}}));
  EXPECT_EQ(doc, parsed(R"({"custom":{"key":"env","kept":1},"log":{"level":"3"},"plain":"x"})"));
}

// The end of a prefix range is the prefix with its last byte raised by one: "/" is 0x2F, so "/a/"
// ends at "/a0". A 0xFF byte cannot be raised, so it is dropped and the byte before it is raised,
// giving "b". An empty prefix gives a single zero byte, which etcd reads as no upper limit.
TEST(EtcdClient, PrefixRangeEnds) {
  EXPECT_EQ(etcd::prefixRangeEnd("/a/"), "/a0");
  EXPECT_EQ(etcd::prefixRangeEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(etcd::prefixRangeEnd(""), std::string(1, '\0'));
}

TEST(EtcdClient, SettingsDecodeAndPrintWithThePasswordMasked) {
  etcd::Config c;
  // Endpoints come as one comma-separated text and are split; durations, sizes and flags are also
  // given as text. Fields left out print as their zero values.
  auto r = etcd::decodeConfig(parsed(R"({"endpoints":"a:1,b:2","dialtimeout":"5s",
      "DialKeepAliveTime":"30s","maxCallSendMsgSize":"1024","username":"root",
      "password":"p4ss","permitWithoutStream":"true"})"),
                              c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(etcd::describeConfig(c),
            "{Endpoints:[a:1 b:2] AutoSyncInterval:0s DialTimeout:5s DialKeepAliveTime:30s "
            "DialKeepAliveTimeout:0s MaxCallSendMsgSize:1024 MaxCallRecvMsgSize:0 Username:root "
            "Password:****** RejectOldCluster:false PermitWithoutStream:true}");
}

TEST(EtcdClient, NoEndpointsIsAnError) {
  auto c = etcd::Client::New(etcd::Config{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "etcdclient: no available endpoints");
}

TEST(NewClient, UnreachableEtcdFailsLoadingTheConfiguration) {
  etcd::Config cfg;
  // A port that was just found free, so nothing is expected to listen on it.
  cfg.Endpoints = {fmt::format("127.0.0.1:{}", testing::freeTcpPort())};
  auto etcdClient = etcd::Client::New(cfg);
  // Creating the client succeeds even so; the failure appears at the first read, while the
  // configuration is loaded.
  ASSERT_TRUE(etcdClient) << etcdClient.error().message();
  Settings settings;
  auto c = NewClient(*etcdClient, Config{}, {.settings = &settings, .environment = Environment{}});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(),
              StartsWith("加载配置中心错误, rpc error: code = Unavailable desc = "));
  // The etcd error stays attached as the cause and is not just copied into the message.
  ASSERT_NE(c.error().cause(), nullptr);
}

TEST(Token, DecodesTheTokenRecord) {
  auto t = decodeToken(R"({"tokenType":"Bearer","expiresAt":1700000000,"accessToken":"abc"})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ExpiresAt, 1700000000);
  EXPECT_EQ(t->AccessToken, "abc");
  // An expiry that is not a number, or a document that is not an object, must fail to decode
  // instead of giving a token with default values.
  EXPECT_FALSE(decodeToken(R"({"expiresAt":"soon"})"));
  EXPECT_FALSE(decodeToken("[]"));
}

}  // namespace
}  // namespace udpdrv::platform
