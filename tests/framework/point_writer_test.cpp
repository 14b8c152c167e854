// Point writing against a message queue that keeps what it is given.
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_mq.h"
#include "framework/data_reporter.h"
#include "link/link_client.h"
#include "support/log_capture.h"

namespace udpdrv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Device caches as a start configuration with these tables builds them.
std::shared_ptr<const DeviceCaches> cachesOf(std::string_view instance) {
  auto decoded = decodeInstance(instance);
  EXPECT_TRUE(decoded) << decoded.error().message();
  return std::make_shared<const DeviceCaches>(buildDeviceCaches(*decoded));
}

// d1 sits in t1 alone, so a point without a table resolves to t1. d2 sits in both tables and can't
// be resolved without naming one, and an id missing here, such as d9, resolves to nothing.
constexpr std::string_view kTables = R"({"tables":[
  {"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},
  {"id":"t2","devices":[{"id":"d2"}]}]})";

// The tag comes by value and its ID is overwritten, so a test can set up scaling or a range once
// and pass the same tag for several fields with different ids.
Field field(std::string tagId, FieldValue value, Tag tag = {}) {
  tag.ID = std::move(tagId);
  return Field{std::move(tag), std::move(value)};
}

// The defaults leave the table empty, which makes the reporter look d1 up and find t1. The time
// must stay non-zero, as zero is replaced by the current time, and publishedFields compares this
// exact number.
Point point(std::vector<Field> fields, std::string id = "d1", std::string table = "") {
  Point p;
  p.Table = std::move(table);
  p.ID = std::move(id);
  p.Fields = std::move(fields);
  p.UnixTime = 1700000000000;
  return p;
}

// Which numbers matter depends on the test word: "range" is used with min and max, "greater" with
// value alone, so callers pass {} for the bounds they don't need. invalidType is the text
// published under the __invalid__type key.
RangeCondition condition(std::string mode, std::string test, std::optional<double> min,
                         std::optional<double> max, std::optional<double> value = {},
                         std::string invalidType = "") {
  RangeCondition c;
  c.Mode = std::move(mode);
  c.Condition = std::move(test);
  c.MinValue = min;
  c.MaxValue = max;
  c.Value = value;
  c.InvalidType = std::move(invalidType);
  return c;
}

Tag withRange(Range r) {
  Tag t;
  t.Range = std::move(r);
  return t;
}

// Under "valid" a value that meets the condition is accepted and any other is rejected. active
// decides what a rejected value turns into ("discard" drops it, "latest" puts the saved value in
// its place), and "save" as invalidAction publishes the rejected value beside it under the
// __invalid key.
Range validRange(RangeCondition c, std::string active, std::string invalidAction) {
  Range r;
  r.Method = "valid";
  r.Conditions = std::vector<RangeCondition>{std::move(c)};
  r.Active = std::move(active);
  r.InvalidAction = std::move(invalidAction);
  return r;
}

// Runs a DataReporter against a recording queue. The constructor body fills config_ after
// reporter_ has been built, and the tests still see "p1" in the topic, so the reporter reads the
// configuration at the time of each call. config_ therefore has to be declared before reporter_
// and outlive it.
class PointWriterTest : public ::testing::Test {
 protected:
  PointWriterTest() {
    config_.Project = "p1";
    config_.MQ.Timeout = 30s;
  }

  // The "fields" object of the only message published, as published.
  std::string publishedFields() {
    // Problems come back as text rather than as an assertion, since gtest's fatal assertions can't
    // be used in a function that returns a value. The caller's EXPECT_EQ then prints what went
    // wrong.
    auto msgs = mq_->messages();
    if (msgs.size() != 1) return "published " + std::to_string(msgs.size()) + " messages";
    // The head and tail are fixed text, so this helper suits only points for d1 with no CID, no
    // field types and the time set by point().
    const std::string head = R"({"id":"d1","cid":"","source":"device","fields":)";
    const std::string tail = R"(,"time":1700000000000,"fieldTypes":null})";
    const std::string& body = msgs[0].payload;
    if (!body.starts_with(head) || !body.ends_with(tail)) return "unexpected message " + body;
    return body.substr(head.size(), body.size() - head.size() - tail.size());
  }

  testing::LogCapture log_{5};
  Config config_;
  // A test that puts a new queue here also builds its own DataReporter on it, because
  // publishedFields reads from mq_ and expects it to hold exactly one message.
  std::shared_ptr<testing::FakeMQ> mq_ = std::make_shared<testing::FakeMQ>();
  std::shared_ptr<const DeviceCaches> caches_ = cachesOf(kTables);
  // The caches are handed over as a callable that reads caches_ when it is called, not as a
  // pointer fixed at construction.
  DataReporter reporter_{config_, mq_, [this] { return caches_; }};
};

TEST_F(PointWriterTest, PublishesScaledNumberAndBytesOnTheDeviceTopic) {
  // Maps raw 0..100 onto 0..10, so 125 becomes 125 / 100 * 10 = 12.5. The result lies above
  // MaxValue and is still published, so scaling alone doesn't clamp. The bytes field carries the
  // same tag and is left unscaled.
  Tag scaled;
  scaled.TagValue.emplace();
  scaled.TagValue->MinValue = 0;
  scaled.TagValue->MaxValue = 10;
  scaled.TagValue->MinRaw = 0;
  scaled.TagValue->MaxRaw = 100;
  // Set after the reporter was built; the log record checked below must still carry it.
  config_.GroupID.store("g1");
  ASSERT_TRUE(reporter_.WritePoints(Context(), point({field("t1", int32_t{125}, scaled),
                                                      field("t2", Bytes{0x0A, 0xFF}, scaled)})));

  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0].parts, ElementsAre("data", "p1", "t1", "d1"));
  EXPECT_TRUE(msgs[0].hasDeadline);
  const std::string expected =
      R"({"id":"d1","cid":"","source":"device","fields":{"t1":12.5,"t2":"hex__0aff"},)"
      R"("time":1700000000000,"fieldTypes":null})";
  EXPECT_EQ(msgs[0].payload, expected);

  // Written before publishing, with table and group as log fields.
  auto debug = log_.recordsWithMessage("保存数据成功");
  // The lookup matches on part of a message: only the ending is given here, while the full text
  // also holds the table, the device and the whole payload.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0]["msg"], "存数据点: 设备表=t1,设备=d1,数据=" + expected + ". 保存数据成功");
  EXPECT_EQ(debug[0]["table"], "t1");
  EXPECT_EQ(debug[0]["group"], "g1");
}

TEST_F(PointWriterTest, CidAndFieldTypesAreCopied) {
  Point p = point({field("a", 1.5)});
  p.CID = "c<1>";
  // The types are published as given, without a check against the values: a is 1.5 yet typed
  // "string". The map orders its keys, so a comes before b in the payload whatever order they were
  // listed in.
  p.FieldTypes = std::map<std::string, std::string>{{"b", "float"}, {"a", "string"}};
  ASSERT_TRUE(reporter_.WritePoints(Context(), p));
  EXPECT_EQ(mq_->messages().at(0).payload,
            R"({"id":"d1","cid":"c\u003c1\u003e","source":"device","fields":{"a":1.5},)"
            R"("time":1700000000000,"fieldTypes":{"a":"string","b":"float"}})");
}

TEST_F(PointWriterTest, RefusedPointsPublishNothing) {
  struct Case {
    const char* name;
    Point point;
    const char* error;
  };
  Point noFields = point({});
  // point({}) gives a list with no entries, whereas reset() leaves no list at all. Both must end
  // in the same error.
  noFields.Fields.reset();
  // The table is settled before the device id is checked, so a point with neither reports the
  // missing table, and the empty device id shows up only when a table is given. In the last case
  // 120 lies outside 0..100 and is discarded without being saved beside; with no field left, the
  // point is refused just like one that had only blank or absent values.
  const Case cases[] = {
      {"device in two tables", point({field("a", 1)}, "d2"), "传入表id为空且在配置中找到多个表id"},
      {"unknown device", point({field("a", 1)}, "d9"), "传入表id为空且未在配置中找到"},
      {"empty table and id", point({field("a", 1)}, ""), "传入表id为空且未在配置中找到"},
      {"table given, empty id", point({field("a", 1)}, "", "t1"), "设备id为空"},
      {"no fields", noFields, "采集数据有空值"},
      {"empty fields", point({}), "采集数据有空值"},
      {"absent value", point({field("a", std::monostate{})}), "数据点为空值"},
      {"blank tag id", point({field("  ", 1)}), "数据点为空值"},
      {"NaN", point({field("a", std::nan(""))}), "数据点为空值"},
      {"list value", point({field("a", json::Json::array({1}))}), "数据点为空值"},
      {"discarded",
       point({field("a", 120,
                    withRange(validRange(condition("number", "range", 0, 100), "discard", "")))}),
       "数据点为空值"},
  };
  for (const auto& c : cases) {
    auto r = reporter_.WritePoints(Context(), c.point);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // One check after the loop covers all the cases, as they share the fixture's queue.
  EXPECT_TRUE(mq_->messages().empty());
  // An absent value is logged as a warning but a blank tag id as an error, although the caller
  // gets the same message for both. at(0) throws if no such record was captured, which fails the
  // test.
  EXPECT_EQ(log_.recordsWithMessage("存数据点: 设备表=t1,设备=d1. 设备数据点值为空").at(0)["level"],
            "WARN");
  EXPECT_EQ(
      log_.recordsWithMessage("存数据点: 设备表=t1,设备=d1. 设备数据点标识为空").at(0)["level"],
      "ERROR");
}

TEST_F(PointWriterTest, GivenTableIsUsedWithoutLookingItUp) {
  // d2 alone would be ambiguous; naming t2 settles it.
  ASSERT_TRUE(reporter_.WritePoints(Context(), point({field("a", 1)}, "d2", "t2")));
  // Neither "elsewhere" nor d7 is in the configured tables, and the point still goes out under
  // exactly those names.
  ASSERT_TRUE(reporter_.WritePoints(Context(), point({field("a", 1)}, "d7", "elsewhere")));
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_THAT(msgs[0].parts, ElementsAre("data", "p1", "t2", "d2"));
  EXPECT_THAT(msgs[1].parts, ElementsAre("data", "p1", "elsewhere", "d7"));
}

TEST_F(PointWriterTest, ValueKinds) {
  struct Case {
    FieldValue value;
    const char* published;  // the "fields" object
  };
  // Numbers pass through double and are written with the fewest digits that identify them. The
  // largest uint64_t, 18446744073709551615, rounds to 2^64 and prints as 18446744073709552000,
  // while 0.1f prints as 0.1 and not as its longer double expansion. 1e20 is still written out in
  // full; 1e21 and 1e-7 take an exponent. A bool becomes 1, empty bytes keep their hex__ prefix,
  // and JSON numbers and strings are published like plain ones.
  const Case cases[] = {
      {int8_t{-5}, R"({"v":-5})"},
      {std::numeric_limits<uint64_t>::max(), R"({"v":18446744073709552000})"},
      {std::numeric_limits<int64_t>::min(), R"({"v":-9223372036854776000})"},
      {0.1f, R"({"v":0.1})"},
      {3e10f, R"({"v":30000000000})"},
      {123.456, R"({"v":123.456})"},
      {1e20, R"({"v":100000000000000000000})"},
      {-1e21, R"({"v":-1e+21})"},
      {0.1, R"({"v":0.1})"},
      {1e-7, R"({"v":1e-7})"},
      {true, R"({"v":1})"},
      {std::string("a b"), R"({"v":"a b"})"},
      {Bytes{}, R"({"v":"hex__"})"},
      {json::Json(2.5), R"({"v":2.5})"},
      {json::Json("x"), R"({"v":"x"})"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty queue, since publishedFields accepts exactly one message.
    mq_ = std::make_shared<testing::FakeMQ>();
    DataReporter reporter(config_, mq_, [this] { return caches_; });
    ASSERT_TRUE(reporter.WritePoints(Context(), point({field("v", c.value)})))
        << formatFieldValue(c.value);
    EXPECT_EQ(publishedFields(), c.published) << formatFieldValue(c.value);
  }
}

TEST_F(PointWriterTest, OnlyNumbersAreConverted) {
  // Scaling that would change any number it was applied to.
  Tag tag;
  // 200 * 10 = 2000 passes the "greater than 1000" test below, while the raw 200 would be
  // discarded, so the range is judged on the scaled number. The bool stays 1: with Mod applied it
  // would be 10, and with the range applied it would be gone.
  tag.Mod = 10;
  tag.Range = validRange(condition("number", "greater", {}, {}, 1000), "discard", "");
  ASSERT_TRUE(reporter_.WritePoints(
      Context(), point({field("n", 200, tag), field("s", std::string("200"), tag),
                        field("b", true, tag), field("h", Bytes{1}, tag)})));
  EXPECT_EQ(publishedFields(), R"({"b":1,"h":"hex__01","n":2000,"s":"200"})");
  // Cache keys are table, device and tag id joined by double underscores. The text "200" looks
  // like a number but leaves no entry.
  EXPECT_FALSE(reporter_.cacheValue().load("t1__d1__s"));
}

TEST_F(PointWriterTest, BadFieldsAreLoggedAndLeftOut) {
  // Of these seven fields two survive. The tag id made only of spaces is dropped, but " a " is
  // kept with its spaces, so ids are tested for blankness and not trimmed. The point still
  // succeeds because at least one field is left.
  ASSERT_TRUE(reporter_.WritePoints(
      Context(), point({field("nan", std::nanf("")), field("inf", HUGE_VAL),
                        field("ninf", -HUGE_VAL), field("blank", 1.0), field("  ", 2),
                        field(" a ", 3), field("map", json::Json::object())})));
  EXPECT_EQ(publishedFields(), R"({" a ":3,"blank":1})");
  for (const char* v : {"NaN", "+Inf", "-Inf"}) {
    EXPECT_EQ(log_.linesContaining(std::string(",值=") + v + ". 设备数据点值不合法").size(), 1u)
        << v;
  }
  // A JSON object has no field form, so it fails in type conversion and is logged with a detail,
  // apart from the non-finite numbers above.
  auto typeFailure =
      log_.recordsWithMessage("存数据点: 设备表=t1,设备=d1,数据点=map. 设备数据点转类型失败");
  ASSERT_EQ(typeFailure.size(), 1u);
  EXPECT_THAT(typeFailure[0]["detail"].get<std::string>(), HasSubstr("数据类型非int"));
}

TEST_F(PointWriterTest, TimeZeroMeansNow) {
  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Only zero stands for "not set". A negative time and 1 ms after the epoch are both published
  // unchanged.
  for (int64_t t : {int64_t{0}, int64_t{-5}, int64_t{1}}) {
    mq_ = std::make_shared<testing::FakeMQ>();
    DataReporter reporter(config_, mq_, [this] { return caches_; });
    Point p = point({field("a", 1)});
    p.UnixTime = t;
    // The clock is read on both sides of the call, so the time filled in must fall between the two
    // readings, ends included.
    const int64_t before = ms();
    ASSERT_TRUE(reporter.WritePoints(Context(), p));
    const int64_t after = ms();
    const int64_t published = json::parse(mq_->messages().at(0).payload)->at("time").get<int64_t>();
    if (t == 0) {
      EXPECT_GE(published, before);
      EXPECT_LE(published, after);
    } else {
      EXPECT_EQ(published, t);
    }
  }
}

TEST_F(PointWriterTest, RejectedValueUnderDiscardAndSave) {
  // 120 is outside 0..100, so v itself is dropped and 120 is published as v__invalid. The
  // condition has no type text, so no v__invalid__type key appears.
  Tag valid = withRange(validRange(condition("number", "range", 0, 100), "discard", "save"));
  Range rejectHigh =
      validRange(condition("number", "greater", {}, {}, 90, "high"), "discard", "save");
  // Turns the condition round: under "invalid" a match is a rejection. 95 is greater than 90, so
  // it is rejected and its type "high" is published with it.
  rejectHigh.Method = "invalid";
  Tag invalid = withRange(rejectHigh);
  ASSERT_TRUE(
      reporter_.WritePoints(Context(), point({field("v", 120, valid), field("i", 95, invalid)})));
  EXPECT_EQ(publishedFields(), R"({"i__invalid":95,"i__invalid__type":"high","v__invalid":120})");
  // Nothing was kept, so nothing was saved.
  EXPECT_FALSE(reporter_.cacheValue().load("t1__d1__v"));
  EXPECT_FALSE(reporter_.cacheValue().load("t1__d1__i"));
}

TEST_F(PointWriterTest, SameTagTwiceLaterEntriesWinAndTheCacheRunsInOrder) {
  // Valid while it moves by at most 10; otherwise the last value, with the
  // rejected one beside it.
  Tag tag = withRange(validRange(condition("delta", "range", -10, 10), "latest", "save"));
  // No saved value yet: the first is rejected but kept as it is (and saved);
  // the second is within 10 of the first, so it is valid only because the
  // first was saved in between.
  ASSERT_TRUE(reporter_.WritePoints(Context(), point({field("t", 50, tag), field("t", 55, tag)})));
  // The later valid 55 overwrites t, but t__invalid stays from the first entry, because a valid
  // value doesn't remove what an earlier entry of the same tag left.
  EXPECT_EQ(publishedFields(), R"({"t":55,"t__invalid":50})");
  EXPECT_EQ(reporter_.cacheValue().load("t1__d1__t"), 55.0);

  // Saved values survive between calls; a jump gives the saved value.
  mq_->failWith(Error("broker gone"));
  // 100 - 55 = 45 is more than the allowed 10, so the saved 55 is published as t and 100 as
  // t__invalid. The fake queue records the message even while it is set to fail, which lets the
  // payload be checked below.
  auto r = reporter_.WritePoints(Context(), point({field("t", 100, tag)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "broker gone");
  EXPECT_THAT(mq_->messages().back().payload, HasSubstr(R"("fields":{"t":55,"t__invalid":100})"));
  // A failed publish keeps the cache update of the call.
  EXPECT_EQ(reporter_.cacheValue().load("t1__d1__t"), 55.0);
}

// A thread reuses the memory of its last point's values, text and topic:
// nothing of one point shows in the next one's message.
TEST_F(PointWriterTest, NothingOfOnePointShowsInTheNext) {
  ASSERT_TRUE(reporter_.WritePoints(
      Context(), point({field("a", 1), field("b", Bytes{0xAB}),
                        field("c", std::string("a text too long to live inside its string"))},
                       "d1", "t1")));
  // The device, table and topic change, a and b vanish, and c turns from a long text into a
  // number, so any leftover would show in the exact comparison below.
  ASSERT_TRUE(reporter_.WritePoints(Context(), point({field("c", 2)}, "d2", "t2")));
  // Back to the first topic with other bytes under b; a and c of the first point must not return.
  ASSERT_TRUE(reporter_.WritePoints(Context(), point({field("b", Bytes{0x01})}, "d1", "t1")));
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"a":1,"b":"hex__ab",)"
            R"("c":"a text too long to live inside its string"},"time":1700000000000,)"
            R"("fieldTypes":null})");
  EXPECT_THAT(msgs[1].parts, ElementsAre("data", "p1", "t2", "d2"));
  EXPECT_EQ(msgs[1].payload, R"({"id":"d2","cid":"","source":"device","fields":{"c":2},)"
                             R"("time":1700000000000,"fieldTypes":null})");
  EXPECT_THAT(msgs[2].parts, ElementsAre("data", "p1", "t1", "d1"));
  EXPECT_EQ(msgs[2].payload, R"({"id":"d1","cid":"","source":"device","fields":{"b":"hex__01"},)"
                             R"("time":1700000000000,"fieldTypes":null})");
}

TEST_F(PointWriterTest, LimitModeAndNoRangeNeverSave) {
  // With neither Method nor Conditions set, the range works as plain bounds: "boundary" pulls 120
  // back to 100. The published value differs from the one given, yet nothing is saved for either
  // field.
  Range bounds;
  bounds.MinValue = 0;
  bounds.MaxValue = 100;
  bounds.Active = "boundary";
  Tag limit = withRange(bounds);
  ASSERT_TRUE(reporter_.WritePoints(Context(), point({field("l", 120, limit), field("n", 7)})));
  EXPECT_EQ(publishedFields(), R"({"l":100,"n":7})");
  EXPECT_FALSE(reporter_.cacheValue().load("t1__d1__l"));
  EXPECT_FALSE(reporter_.cacheValue().load("t1__d1__n"));
}

TEST_F(PointWriterTest, ConcurrentWritersShareTheCache) {
  // Every number the writers send is greater than -1, so each is accepted and saved, and none is
  // replaced by an older saved one.
  Tag tag = withRange(validRange(condition("number", "greater", {}, {}, -1), "latest", ""));
  auto writer = [&](int base) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(reporter_.WritePoints(Context(), point({field("t", base + i, tag)})));
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1000);
  a.join();
  b.join();
  EXPECT_EQ(mq_->messages().size(), 400u);
  auto last = reporter_.cacheValue().load("t1__d1__t");
  ASSERT_TRUE(last);
  // Each writer counts upwards, so the last save of all must be the final value of one of them: 0
  // + 199 or 1000 + 199. Which one depends on scheduling.
  EXPECT_TRUE(*last == 199 || *last == 1199);
}

}  // namespace
}  // namespace udpdrv
