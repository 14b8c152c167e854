/*
 * Exercises the registry that finds devices by custom id, custom ids by device id, and fetched
 * records by custom id. Tables are registered first, and records are then filed against the
 * devices already known in their table, so the order of the two calls matters. Lookups come in two
 * forms: one for a single table, giving a pointer that is null when nothing is found, and one
 * across tables, giving an optional list. The tests also cover unmerged input, pointers staying
 * valid as tables are added, and the map made from a record.
 */
#include "driver/device_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace udpdrv {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A merged table from configuration text, the way the driver object
// registers it.
model::Model merged(std::string_view text) {
  model::Model m;
  auto r = json::decodeText(text, m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // Merging fills in the table id and custom id of each device. The lookups and the "table/device"
  // names below depend on both.
  return model::mergeConfig(std::move(m));
}

// "table/device" of each reference, to compare lists at a glance.
std::vector<std::string> names(const std::vector<const model::Device*>& devices) {
  std::vector<std::string> out;
  // ModelId holds the table's id after merging. A device that was not merged would show with
  // nothing before the slash.
  for (const model::Device* d : devices) out.push_back(d->ModelId + "/" + d->Id);
  return out;
}

std::vector<std::string> names(const std::vector<const DeviceInfo*>& infos) {
  std::vector<std::string> out;
  for (const DeviceInfo* i : infos) out.push_back(i->TableId + "/" + i->DeviceId);
  return out;
}

DeviceRecord record(std::string_view text) {
  DeviceRecord r;
  EXPECT_TRUE(json::decodeText(text, r));
  return r;
}

// t1: d1 and d2 share custom id "shared", d3 has none (so its id).
// t2: d1 again under custom id "other", and d4 under "shared".
class DeviceMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { fill(mgr); }
  // Static and taking the registry as a parameter, so that a test can fill further registries with
  // the same devices.
  static void fill(DeviceMgr& m) {
    // The padded " shared " is trimmed by the merge, which is what brings d2 under the same key as
    // d1.
    m.AddDevices(merged(R"({"id": "t1", "project": "p", "devices": [
        {"id": "d1", "device": {"settings": {"customID": "shared"}}},
        {"id": "d2", "device": {"settings": {"customID": " shared "}}},
        {"id": "d3"}]})"));
    m.AddDevices(merged(R"({"id": "t2", "project": "p", "devices": [
        {"id": "d1", "device": {"settings": {"customID": "other"}}},
        {"id": "d4", "device": {"settings": {"customID": "shared"}}}]})"));
  }
  DeviceMgr mgr;
};

TEST_F(DeviceMgrTest, SharedCustomIdInOneTableGivesAllItsDevicesInOrder) {
  auto* got = mgr.GetDeviceWithTable("t1", "shared");
  ASSERT_NE(got, nullptr);
  // Within one table the list follows the order of configuration, so the order is checked here.
  EXPECT_THAT(names(*got), ElementsAre("t1/d1", "t1/d2"));
}

TEST_F(DeviceMgrTest, GetDeviceGathersEveryTable) {
  auto got = mgr.GetDevice("shared");
  ASSERT_TRUE(got);
  // The comparison leaves the order open, so no order across tables is promised by this test.
  EXPECT_THAT(names(*got), UnorderedElementsAre("t1/d1", "t1/d2", "t2/d4"));
}

TEST_F(DeviceMgrTest, DeviceInTwoTablesIsFoundByEachCustomIdInItsTableOnly) {
  auto ids = mgr.GetCustomId("d1");
  ASSERT_TRUE(ids);
  // The mapping from device to custom id is kept per table: d1 is "shared" in t1 and "other" in
  // t2, and neither replaces the other.
  EXPECT_THAT(*ids, UnorderedElementsAre(BaseDeviceInfo{"t1", "d1", "shared"},
                                         BaseDeviceInfo{"t2", "d1", "other"}));
  auto other = mgr.GetDevice("other");
  ASSERT_TRUE(other);
  EXPECT_THAT(names(*other), ElementsAre("t2/d1"));
  ASSERT_NE(mgr.GetCustomIdWithTable("t2", "d1"), nullptr);
  EXPECT_EQ(*mgr.GetCustomIdWithTable("t2", "d1"), "other");
}

TEST_F(DeviceMgrTest, DeviceIdServesWhenNoCustomIdIsConfigured) {
  auto got = mgr.GetDevice("d3");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // The reference is the merged device, carrying its table.
  EXPECT_EQ((*got)[0]->ModelId, "t1");
  EXPECT_EQ((*got)[0]->Config.Settings.CustomId, "d3");
}

TEST_F(DeviceMgrTest, LookupsOfUnknownKeysFindNothing) {
  EXPECT_FALSE(mgr.GetDevice("nope"));
  // An empty key is not special. It finds nothing here because merged devices have their id as a
  // fallback; an unmerged device with an empty custom id can be found by it.
  EXPECT_FALSE(mgr.GetDevice(""));
  EXPECT_EQ(mgr.GetDeviceWithTable("t9", "shared"), nullptr);
  // The table limits the search: d3 exists, but in t1.
  EXPECT_EQ(mgr.GetDeviceWithTable("t2", "d3"), nullptr);
  EXPECT_FALSE(mgr.GetCustomId("shared"));  // a custom id is not a device id
  EXPECT_EQ(mgr.GetCustomIdWithTable("t2", "d3"), nullptr);
  EXPECT_EQ(mgr.GetCustomIdWithTable("t1", "nope"), nullptr);
  EXPECT_FALSE(mgr.GetDeviceInfo("nope"));
  EXPECT_EQ(mgr.GetDeviceInfoWithTableId("t1", "nope"), nullptr);
}

TEST_F(DeviceMgrTest, ConfiguredDeviceWithoutRecordsHasNoDeviceInfo) {
  // Shows that the device itself is configured, so the empty results below are due to the missing
  // record.
  ASSERT_TRUE(mgr.GetDevice("shared"));
  EXPECT_FALSE(mgr.GetDeviceInfo("shared"));
  EXPECT_EQ(mgr.GetDeviceInfoWithTableId("t1", "shared"), nullptr);
}

TEST_F(DeviceMgrTest, RecordsAreFiledUnderTheDevicesCustomIdPerTable) {
  // Records are passed in by device id and looked up by custom id. The returned list holds the ids
  // that were skipped, so an empty one means that all were filed.
  ASSERT_TRUE(mgr.AddDeviceInfos("t1", {{"d1", record(R"({"name": "one"})")},
                                        {"d2", record(R"({"name": "two"})")},
                                        {"d3", {}}})
                  .empty());
  ASSERT_TRUE(mgr.AddDeviceInfos("t2", {{"d1", record(R"({"name": "one in t2"})")},
                                        {"d4", record(R"({"name": "four"})")}})
                  .empty());

  auto shared = mgr.GetDeviceInfo("shared");
  ASSERT_TRUE(shared);
  EXPECT_THAT(names(*shared), UnorderedElementsAre("t1/d1", "t1/d2", "t2/d4"));

  auto* inT1 = mgr.GetDeviceInfoWithTableId("t1", "shared");
  ASSERT_NE(inT1, nullptr);
  ASSERT_EQ(inT1->size(), 2u);
  EXPECT_EQ((*inT1)[0], (DeviceInfo{"t1", "d1", "shared", record(R"({"name": "one"})")}));

  auto* other = mgr.GetDeviceInfoWithTableId("t2", "other");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->size(), 1u);
  // The record of d1 in t2 is found under "other" and is separate from the one it has in t1.
  EXPECT_EQ((*other)[0].Data.at("name"), "one in t2");

  // An empty record still makes the device findable.
  auto d3 = mgr.GetDeviceInfo("d3");
  ASSERT_TRUE(d3);
  EXPECT_TRUE((*d3)[0]->Data.empty());
}

// The query returns the records of every device of the table: those of
// devices configured elsewhere are skipped wherever they sort, and never
// hide the records of configured ones.
TEST_F(DeviceMgrTest, RecordsOfUnconfiguredDevicesAreSkippedInAnyOrder) {
  // The ids are chosen by where they sort among d1 and d2: a0 before both, d1x between them, d~
  // and zz after. Each list is itself sorted, because skipped ids are compared in exact order.
  struct Case {
    std::vector<std::string> unconfigured;
  } cases[] = {{{"a0"}}, {{"d1x"}}, {{"zz"}}, {{"a0", "d1x", "d~", "zz"}}};
  for (const auto& c : cases) {
    // A new registry for each case keeps records of the previous case out of the count of two.
    DeviceMgr fresh;
    fill(fresh);
    std::map<std::string, DeviceRecord> records = {{"d1", record(R"({"n": 1})")},
                                                   {"d2", record(R"({"n": 2})")}};
    for (const auto& id : c.unconfigured) records[id] = record(R"({"n": 0})");
    auto skipped = fresh.AddDeviceInfos("t1", records);
    EXPECT_EQ(skipped, c.unconfigured);
    auto* shared = fresh.GetDeviceInfoWithTableId("t1", "shared");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->size(), 2u) << c.unconfigured.front();
  }
  // A device of another table is just as unknown here.
  EXPECT_EQ(mgr.AddDeviceInfos("t1", {{"d4", {}}}), std::vector<std::string>{"d4"});
  EXPECT_EQ(mgr.GetDeviceInfoWithTableId("t1", "other"), nullptr);
}

TEST(DeviceMgr, UnmergedDevicesAreStoredWithoutChecks) {
  // Two entries of one device in a table: the later custom id wins the
  // device's mapping, both stay listed by custom id; an empty custom id is
  // a key like any other.
  auto device = [](std::string id, std::string customId) {
    // Sets just the two ids. The table id stays empty because mergeConfig, which would fill it in,
    // is bypassed on purpose.
    model::Device d;
    d.Id = std::move(id);
    d.Config.Settings.CustomId = std::move(customId);
    return d;
  };
  model::Model table;
  table.Id = "t";
  table.Devices = {device("d", "a"), device("d", "b"), device("e", "")};
  DeviceMgr mgr;
  mgr.AddDevices(table);
  ASSERT_NE(mgr.GetCustomIdWithTable("t", "d"), nullptr);
  // Entries are taken in order, so b replaces a as the custom id of d, while the lists under a and
  // b both remain.
  EXPECT_EQ(*mgr.GetCustomIdWithTable("t", "d"), "b");
  EXPECT_NE(mgr.GetDeviceWithTable("t", "a"), nullptr);
  EXPECT_NE(mgr.GetDeviceWithTable("t", "b"), nullptr);
  auto* blank = mgr.GetDeviceWithTable("t", "");
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ((*blank)[0]->Id, "e");
}

TEST(DeviceMgr, DeviceReferencesOutliveLaterTables) {
  DeviceMgr mgr;
  mgr.AddDevices(merged(R"({"id": "t0", "devices": [{"id": "d"}]})"));
  // The address is kept to see whether adding 99 more tables moves the stored device. Lookups hand
  // out plain pointers, so a move would leave earlier results dangling.
  const model::Device* first = (*mgr.GetDeviceWithTable("t0", "d"))[0];
  for (int i = 1; i < 100; ++i) {
    // Doubled braces are literal braces for fmt; the single pair takes the table number.
    mgr.AddDevices(merged(fmt::format(R"({{"id": "t{}", "devices": [{{"id": "d"}}]}})", i)));
  }
  EXPECT_EQ((*mgr.GetDeviceWithTable("t0", "d"))[0], first);
  EXPECT_EQ(first->ModelId, "t0");
  EXPECT_EQ(mgr.GetDevice("d")->size(), 100u);
}

TEST(DeviceInfo, ToMapLetsRecordFieldsWin) {
  struct Case {
    const char* name;
    const char* data;
    const char* want;
  };
  const Case cases[] = {
      {"empty record", "{}", R"({"id": "d", "tableId": "t", "customId": "c"})"},
      {"record fields added", R"({"name": "泵", "n": 1.5, "tags": [1, {"a": null}]})",
       R"({"id": "d", "tableId": "t", "customId": "c",
           "name": "泵", "n": 1.5, "tags": [1, {"a": null}]})"},
      {"record id wins", R"({"id": "other", "tableId": 7, "customId": null})",
       R"({"id": "other", "tableId": 7, "customId": null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceInfo info{"t", "d", "c", record(c.data)};
    // The three ids are defaults and any field of the record replaces its namesake, whatever its
    // type: tableId becomes the number 7 and customId becomes null in the last case.
    EXPECT_EQ(info.ToMap(), json::Json::parse(c.want));
  }
}

}  // namespace
}  // namespace udpdrv
