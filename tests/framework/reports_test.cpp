// Warnings, recoveries and log lines for the platform: payloads, topics,
// time forms, and the application object's forwarding.
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_mq.h"
#include "framework/app.h"
#include "framework/data_reporter.h"
#include "framework/reports.h"
#include "link/link_client.h"

namespace udpdrv {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The local zone for the life of the object (POSIX rule, no tz database).
class LocalZone {
 public:
  // POSIX counts the offset westwards, so "CST-8" means eight hours ahead of UTC. The old value is
  // copied before setenv, which may invalidate the pointer from getenv.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; not every local time function is required to do so by
    // itself.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed after restoring too, or later tests could go on with this object's zone.
    tzset();
  }

 private:
  // Empty when TZ was not set, which the destructor must tell apart from a set value.
  std::optional<std::string> old_;
};

// Only the id is filled in, which is why the expected payloads show an empty name and null for the
// other members.
Tag tagOf(std::string id) {
  Tag t;
  t.ID = std::move(id);
  return t;
}

// 2024-05-01T00:30:00Z
const system_clock::time_point kMay1 = system_clock::from_time_t(1714523400);

TEST(ReportTimes, Rfc3339ShowsTheOffsetOrZ) {
  struct Case {
    ZonedTime time;
    const char* text;
  };
  // Fractions of a second are cut, not rounded: 999 ms past the half minute still shows :00. With
  // an offset of -03:30, 00:30 on May 1 becomes 21:00 on April 30. The last case is one second
  // before the epoch, where rounding towards zero would give the wrong second. A zero offset is
  // written as Z.
  const Case cases[] = {
      {ZonedTime::utc(kMay1 + 999ms), "2024-05-01T00:30:00Z"},
      {{kMay1, 8h}, "2024-05-01T08:30:00+08:00"},
      {{kMay1, -(3h + 30min)}, "2024-04-30T21:00:00-03:30"},
      {{system_clock::from_time_t(0) - 1s, 0s}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.time), c.text);

  LocalZone zone("CST-8");
  EXPECT_EQ(formatRFC3339(ZonedTime::local(kMay1)), "2024-05-01T08:30:00+08:00");
  EXPECT_EQ(formatLogTime(kMay1), "2024-05-01 08:30:00");
  // Takes over from the first zone while that one is still alive. The two are destroyed in reverse
  // order, so each puts back what it found.
  LocalZone utc("UTC0");
  EXPECT_EQ(formatRFC3339(ZonedTime::local(kMay1)), "2024-05-01T00:30:00Z");
}

TEST(ReportJson, WarnTagEmbedsTheTag) {
  WarnTag t{tagOf("t1"), int64_t{5}};
  // The tag's members stand at the same level as value, not in an object of their own, and value
  // comes last.
  EXPECT_EQ(
      *json::encode(t),
      R"({"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,"value":5})");
}

TEST(ReportJson, LogPayloadKeysSortedAndMessageEscaped) {
  LocalZone zone("CST-8");
  EXPECT_EQ(*encodeLogPayload("a<b> \"q\"", kMay1),
            R"({"message":"a\u003cb\u003e \"q\"","time":"2024-05-01 08:30:00"})");
}

class WarningTest : public ::testing::Test {
 protected:
  WarningTest() {
    config_.Project = "p1";
    config_.MQ.Timeout = 30s;
    // d1 is in one table and d2 in two, as needed for a clear and an ambiguous lookup. d0 is
    // listed under a table whose id is empty, so its lookup succeeds but yields no usable table.
    auto inst = decodeInstance(R"({"tables":[
        {"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},
        {"id":"t2","devices":[{"id":"d2"}]},
        {"id":"","devices":[{"id":"d0"}]}]})");
    caches_ = std::make_shared<const DeviceCaches>(buildDeviceCaches(*inst));
  }

  Config config_;
  std::shared_ptr<testing::FakeMQ> mq_ = std::make_shared<testing::FakeMQ>();
  std::shared_ptr<const DeviceCaches> caches_;
  // Built before the constructor body fills config_ and caches_, so the application must read both
  // when it is called. The lambda captures this for that reason; a copy of caches_ taken here
  // would be null.
  Application app_{config_, mq::Connection{mq_, nullptr}, /*startLink=*/nullptr,
                   [this] { return caches_; }};
};

TEST_F(WarningTest, WarningPayloadAndTopic) {
  Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  w.Level = "high";
  w.Ruleid = "r1";
  w.Fields = std::vector<WarnTag>{{tagOf("t1"), 5.5}};
  w.WarningType = std::vector<std::string>{"over"};
  w.Processed = "no";
  w.Time = ZonedTime{kMay1, 8h};
  w.Alert = true;
  w.Status = "open";
  w.Desc = "x&y";
  // The warning names no table, so t1 is looked up from d1. It ends up in the topic and in
  // table.id, while tableData.table stays empty.
  ASSERT_TRUE(app_.WriteWarning(Context(), w));

  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0].parts, ElementsAre("warningStorage", "p1", "t1", "d1"));
  EXPECT_TRUE(msgs[0].hasDeadline);
  EXPECT_EQ(msgs[0].payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
            R"("level":"high","ruleid":"r1","fields":[{"id":"t1","name":"","tagValue":null,)"
            R"("fixed":null,"mod":null,"range":null,"value":5.5}],"type":["over"],)"
            R"("processed":"no","time":"2024-05-01T08:30:00+08:00","alert":true,)"
            R"("status":"open","handle":false,"desc":"x\u0026y"})");
}

// A publish time-out of zero or less bounds nothing (a deadline already
// past would fail every publish).
TEST_F(WarningTest, TimeOutsOfZeroOrLessBoundNothing) {
  struct Case {
    std::chrono::nanoseconds timeout;
    bool bounded;
  } cases[] = {{30s, true}, {0s, false}, {-1s, false}};
  for (const auto& c : cases) {
    // Changed on the live configuration; the next write must follow it without a new application
    // object.
    config_.MQ.Timeout = c.timeout;
    Warn w;
    w.ID = "w1";
    w.TableDataId = "d1";
    ASSERT_TRUE(app_.WriteWarning(Context(), w));
    EXPECT_EQ(mq_->messages().back().hasDeadline, c.bounded) << c.timeout.count();
  }
}

TEST_F(WarningTest, WarningTableIsResolvedLikeAPoints) {
  // A fixed zone makes the +08:00 in the pattern below hold on any machine.
  LocalZone zone("CST-8");
  Warn w;
  w.TableDataId = "d1";
  const auto before = system_clock::now();
  ASSERT_TRUE(app_.WriteWarning(Context(), w));
  // d2 is in two tables, so it needs a table given; the topic uses the one named here.
  w.TableId = "t2";
  w.TableDataId = "d2";
  ASSERT_TRUE(app_.WriteWarning(Context(), w));

  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_THAT(msgs[0].parts, ElementsAre("warningStorage", "p1", "t1", "d1"));
  EXPECT_THAT(msgs[1].parts, ElementsAre("warningStorage", "p1", "t2", "d2"));
  auto body = json::parse(msgs[0].payload);
  // Lists that were never set are published as null, not as empty lists.
  EXPECT_EQ((*body)["fields"], nullptr);
  EXPECT_EQ((*body)["type"], nullptr);
  // Unset time: now, in local time with its offset.
  const std::string time = (*body)["time"];
  EXPECT_THAT(time,
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+08:00)"));
  // Both texts have the same width and the same offset, so comparing them as strings compares them
  // as times. Both are cut to whole seconds, so a write within the same second still passes.
  EXPECT_GE(time, formatRFC3339(ZonedTime::local(before)));
}

TEST_F(WarningTest, WarningRefusals) {
  struct Case {
    std::string table, device;
    const char* error;
  };
  // The lookup comes before the device check: with both ids empty the error is about the table,
  // and the device id is named only when a table was given.
  const Case cases[] = {
      {"", "d2", "传入表id为空且在配置中找到多个表id"},
      {"", "d9", "传入表id为空且未在配置中找到"},
      {"", "", "传入表id为空且未在配置中找到"},
      {"t1", "", "设备id为空"},
      {"", "d0", "表id为空"},  // listed by a table without id
  };
  for (const auto& c : cases) {
    Warn w;
    w.TableId = c.table;
    w.TableDataId = c.device;
    auto r = app_.WriteWarning(Context(), w);
    ASSERT_FALSE(r) << c.device;
    EXPECT_EQ(r.error().message(), c.error);
  }
  Warn bad;
  bad.TableId = "t1";
  bad.TableDataId = "d1";
  // NaN has no JSON form, so encoding fails and nothing reaches the queue.
  bad.Fields = std::vector<WarnTag>{{tagOf("t"), std::nan("")}};
  auto r = app_.WriteWarning(Context(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  EXPECT_TRUE(mq_->messages().empty());

  // With the fields cleared the warning can be encoded, so the publish is reached and the queue's
  // own error comes back unchanged.
  mq_->failWith(Error("broker gone"));
  bad.Fields.reset();
  EXPECT_EQ(app_.WriteWarning(Context(), bad).error().message(), "broker gone");
}

TEST_F(WarningTest, RecoveryPayloadTopicAndChecks) {
  WarnRecovery rec;
  rec.ID = {"w1", "w2"};
  rec.Data.Time = ZonedTime::utc(kMay1);
  rec.Data.Fields = std::vector<WarnTag>{{tagOf("t1"), std::string("ok")}};
  // Neither t9 nor d9 is configured: a recovery takes the table and device as given and looks
  // nothing up.
  ASSERT_TRUE(app_.WriteWarningRecovery(Context(), "t9", "d9", rec));
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0].parts, ElementsAre("warningUpdate", "p1", "t9", "d9"));
  EXPECT_TRUE(msgs[0].hasDeadline);
  EXPECT_EQ(msgs[0].payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-05-01T00:30:00Z",)"
            R"("recoveryFields":[{"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,)"
            R"("range":null,"value":"ok"}]}})");

  struct Case {
    std::string table, device;
    std::vector<std::string> ids;
    const char* error;
  };
  // Each case fills in one more argument than the last, which shows the order of the checks:
  // table, device, then the warning ids. The first case lacks all three and reports only the
  // table.
  const Case cases[] = {
      {"", "", {}, "表id为空"},
      {"t1", "", {}, "设备id为空"},
      {"t1", "d1", {}, "报警id为空"},
  };
  for (const auto& c : cases) {
    WarnRecovery r;
    r.ID = c.ids;
    EXPECT_EQ(app_.WriteWarningRecovery(Context(), c.table, c.device, r).error().message(),
              c.error);
  }
  // Still only the message from the successful call, so none of the refused ones was published.
  EXPECT_EQ(mq_->messages().size(), 1u);
}

TEST_F(WarningTest, LogLinesGoToTheirLevelTopicWithoutDeadline) {
  app_.LogDebug("t1", "d1", "m-debug");
  app_.LogInfo("t1", "d1", "m-info");
  app_.LogWarn("t1", "d1", "m-warn");
  // The fake queue records a message even when it fails the publish, so the error line is still
  // counted below.
  mq_->failWith(Error("broker gone"));  // dropped silently
  app_.LogError("", "d1", "m-error");

  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 4u);
  const char* levels[] = {"debug", "info", "warn", "error"};
  for (size_t i = 0; i < 4; ++i) {
    // The last line was given an empty table, which goes into the topic as it is: log lines are
    // neither refused for it nor resolved through d1.
    EXPECT_THAT(msgs[i].parts, ElementsAre("logs", "p1", levels[i], i == 3 ? "" : "t1", "d1"));
    // The fixture sets a publish time-out of 30 s, which applies to warnings but not to log lines.
    EXPECT_FALSE(msgs[i].hasDeadline);
    EXPECT_THAT(
        msgs[i].payload,
        MatchesRegex(std::string(R"(\{"message":"m-)") + levels[i] +
                     R"(","time":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"\})"));
  }
}

// A message of any kind goes out as that JSON value; one with no JSON form
// is dropped and nothing is reported.
TEST_F(WarningTest, LogMessagesKeepTheirJsonKind) {
  struct Case {
    json::Json message;
    const char* encoded;  // the "message" member, or null when nothing is published
  } cases[] = {
      {"a<b", R"("a\u003cb")"},
      {42, "42"},
      {2.5, "2.5"},
      {json::Json::parse(R"({"z":1,"a":[true,null]})"), R"({"a":[true,null],"z":1})"},
      {json::Json(), "null"},
      {std::nan(""), nullptr},
      {json::Json::array({1, std::numeric_limits<double>::infinity()}), nullptr},
  };
  for (const auto& c : cases) {
    // The queue is shared by all the cases, so each one is judged by how much the count grows.
    const size_t before = mq_->messages().size();
    app_.LogInfo("t1", "d1", c.message);
    auto msgs = mq_->messages();
    // A number that isn't finite drops the whole line, even when it is only one element of an
    // array. A null message is different: it has a JSON form and is published as null.
    if (c.encoded == nullptr) {
      EXPECT_EQ(msgs.size(), before) << c.message.dump();
      continue;
    }
    ASSERT_EQ(msgs.size(), before + 1) << c.message.dump();
    // Everything up to the time is compared exactly and the time only by pattern, since it is the
    // moment of the call. Object keys come out sorted, so z and a swap places.
    const std::string head = std::string(R"({"message":)") + c.encoded + R"(,"time":")";
    EXPECT_EQ(msgs.back().payload.substr(0, head.size()), head);
    EXPECT_THAT(msgs.back().payload.substr(head.size()),
                MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"\})"));
  }
}

TEST(ApplicationForwarding, LinkCallsBeforeStartFailAndCleanUpRunsOnce) {
  Config config;
  int cleanups = 0;
  {
    // The inner scope ends the application's life before the count is checked, since the
    // connection's clean-up is expected by the time the object is gone.
    Application app(config,
                    mq::Connection{std::make_shared<testing::FakeMQ>(), [&] { ++cleanups; }},
                    /*startLink=*/nullptr);
    // Set after construction, so GetProjectId has to read the live configuration.
    config.Project = "p7";
    EXPECT_EQ(app.GetProjectId(), "p7");
    EXPECT_EQ(app.WriteEvent(Context(), Event{}).error().message(), "驱动管理连接未启动");
    EXPECT_EQ(app.RunLog(Context(), Log{}).error().message(), "驱动管理连接未启动");
    EXPECT_EQ(app.FindDevice(Context(), "t", "d").error().message(), "驱动管理连接未启动");
    EXPECT_EQ(app.UpdateTableData(Context(), "t", "d", json::Json::object()).error().message(),
              "驱动管理连接未启动");
    // Without a link there are no caches to resolve a table from.
    Point p;
    // No table is given, so a lookup is needed. Without caches it ends in the same error as an
    // unknown device.
    p.ID = "d1";
    p.Fields = std::vector<Field>{{tagOf("a"), 1}};
    EXPECT_EQ(app.WritePoints(Context(), p).error().message(), "传入表id为空且未在配置中找到");
  }
  EXPECT_EQ(cleanups, 1);
}

}  // namespace
}  // namespace udpdrv
