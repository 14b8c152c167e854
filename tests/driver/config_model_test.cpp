/*
 * Checks the road from configuration text to the devices a driver works with. Decoding turns JSON
 * into an instance holding tables, each with tags, commands, settings and devices, and must keep
 * values as given or fail with an error naming the offending key. Merging then rewrites the
 * devices of one table so that they carry the table's id and project, a usable custom id and the
 * combined tag list. The merge cases feed both steps from JSON, so they depend on decoding working
 * first. The trimming cases cover the white space rule that custom ids follow during the merge.
 */
#include "driver/config_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace udpdrv::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Used by the merge cases to write a table as JSON. It returns a value, so it can't use ASSERT
// macros: a failed decode is recorded as a test failure and whatever was filled in so far is still
// returned.
Model decodeTable(std::string_view text) {
  Model m;
  auto r = json::decodeText(text, m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return m;
}

TEST(DecodeDriverInstance, ReadsEveryRecordWithLooseKeys) {
  // Keys in other letter cases, unknown keys and missing keys side by side.
  constexpr std::string_view text = R"({
    "ID": "inst-1", "name": "udp", "DRIVERTYPE": "udp-server", "unknown": {"x": [1, 2]},
    "device": {"Settings": {"allowmultitables": true, "writeTimeout": 250,
                            "parseHandler": "function handler(c, d) {}"}},
    "tables": [{
      "id": "t1", "project": "p1",
      "device": {
        "tags": [{"id": "temp", "name": "温度", "fixed": 2, "range": {"method": "valid", "minValue": -40}}],
        "commands": [{"id": "c1", "name": "reset", "params": {"a": 1, "b": [true]},
                      "ops": [{"index": 3, "offset": 7, "area": "hr", "dataType": "int16",
                               "single": true, "param": "p", "value": {"k": "v"}}]}],
        "settings": {"fields": "name, serial"}
      },
      "devices": [
        {"id": "d1", "project": "p9", "modelId": "m9",
         "device": {"tags": [{"id": "hum"}], "settings": {"customID": " c-1 "}}},
        {"id": "d2"}
      ]
    }]
  })";
  auto got = decodeDriverInstance(text);
  // Stops here on failure because the dereference below needs a decoded instance.
  ASSERT_TRUE(got) << got.error().message();
  const DriverInstance& inst = *got;
  EXPECT_EQ(inst.ID, "inst-1");
  EXPECT_EQ(inst.Name, "udp");
  EXPECT_EQ(inst.DriverType, "udp-server");
  EXPECT_TRUE(inst.Config.Settings.AllowMultiTables);
  EXPECT_EQ(inst.Config.Settings.WriteTimeout, 250);
  // The JSON key and the member differ in name here: the text under "parseHandler" lands in
  // ParseScript.
  EXPECT_EQ(inst.Config.Settings.ParseScript, "function handler(c, d) {}");
  ASSERT_EQ(inst.Models.size(), 1u);

  const Model& t = inst.Models[0];
  EXPECT_EQ(t.Id, "t1");
  EXPECT_EQ(t.ProjectId, "p1");
  ASSERT_EQ(t.Config.Tags.size(), 1u);
  EXPECT_EQ(t.Config.Tags[0].Name, "温度");
  EXPECT_EQ(t.Config.Tags[0].Fixed, 2);
  // The range is optional, so its presence is asserted before it is followed.
  ASSERT_TRUE(t.Config.Tags[0].Range);
  EXPECT_EQ(t.Config.Tags[0].Range->MinValue, -40.0);
  EXPECT_EQ(t.Config.Settings.Fields, "name, serial");

  ASSERT_EQ(t.Config.Commands.size(), 1u);
  const Command& c = t.Config.Commands[0];
  EXPECT_EQ(c.Id, "c1");
  // Parameters stay JSON values of whatever shape they had, so a number and a nested list can sit
  // side by side and be compared as trees.
  EXPECT_EQ(c.Params.at("a"), json::Json(1));
  EXPECT_EQ(c.Params.at("b"), json::Json::parse("[true]"));
  ASSERT_EQ(c.Ops.size(), 1u);
  EXPECT_EQ(c.Ops[0].Index, 3);
  EXPECT_EQ(c.Ops[0].Offset, 7);
  EXPECT_EQ(c.Ops[0].DataType, "int16");
  EXPECT_TRUE(c.Ops[0].Single);
  EXPECT_EQ(c.Ops[0].Value, json::Json::parse(R"({"k":"v"})"));

  ASSERT_EQ(t.Devices.size(), 2u);
  const Device& d1 = t.Devices[0];
  // Decoding keeps the device's own project and model id, p9 and m9. Replacing them with the
  // table's p1 and t1 is left to mergeConfig.
  EXPECT_EQ(d1.ProjectId, "p9");
  EXPECT_EQ(d1.ModelId, "m9");
  EXPECT_EQ(d1.Config.Settings.CustomId, " c-1 ");  // kept as given until merged
  ASSERT_EQ(d1.Config.Tags.size(), 1u);
  EXPECT_EQ(d1.Config.Tags[0].ID, "hum");
  // Missing keys leave the defaults.
  Device bare;
  // Setting the id alone and comparing the whole struct catches a change to any compared field,
  // not just to those listed in a test.
  bare.Id = "d2";
  EXPECT_EQ(t.Devices[1], bare);
}

// An absent index must stay distinguishable from index 0, hence the optional. A missing value
// likewise reads as JSON null.
TEST(DecodeDriverInstance, OpWithoutIndexLeavesItAbsent) {
  Op op;
  ASSERT_TRUE(json::decodeText(R"({"offset": 1})", op));
  EXPECT_FALSE(op.Index.has_value());
  EXPECT_TRUE(op.Value.is_null());
}

TEST(DecodeDriverInstance, WrongTypeAnywhereFailsTheWholeDocument) {
  struct Case {
    const char* name;
    const char* text;
    const char* mentions;  // part of the error text
  };
  // Errors name the enclosing type and the key, not the path from the top of the document. No
  // conversion is attempted: "5000" is not taken as a number, nor 1.5 cut to 1. In the last case
  // the text ends after 7 characters, which gives offset 7.
  const Case cases[] = {
      {"text for an integer", R"({"device": {"settings": {"writeTimeout": "5000"}}})",
       "InstanceSettings.writeTimeout"},
      {"fraction for an integer", R"({"device": {"settings": {"writeTimeout": 1.5}}})",
       "InstanceSettings.writeTimeout"},
      {"number for a text", R"({"id": 7})", "DriverInstance.id"},
      {"text for a boolean", R"({"device": {"settings": {"allowMultiTables": "true"}}})",
       "InstanceSettings.allowMultiTables"},
      {"object for the table list", R"({"tables": {"id": "t1"}})", "DriverInstance.tables"},
      {"number for the custom id",
       R"({"tables": [{"devices": [{"id": "d", "device": {"settings": {"customID": 12}}}]}]})",
       "DeviceSettings.customID"},
      {"text for a tag's decimal places",
       R"({"tables": [{"device": {"tags": [{"id": "a", "fixed": "2"}]}}]})", "Tag.fixed"},
      {"fraction for an op offset",
       R"({"tables": [{"device": {"commands": [{"ops": [{"offset": 0.5}]}]}}]})", "Op.offset"},
      {"list for the fields setting",
       R"({"tables": [{"device": {"settings": {"fields": ["a"]}}}]})", "Settings.fields"},
      {"document not an object", R"([])", "DriverInstance"},
      {"not JSON at all", R"({"id": )", "unexpected end of JSON input at offset 7"},
  };
  for (const Case& c : cases) {
    // The trace puts the case name into failure output, since the assertions below are shared by
    // all cases.
    SCOPED_TRACE(c.name);
    auto got = decodeDriverInstance(c.text);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.mentions));
  }
}

// Trimming goes by UTF-8 characters, not bytes. A lone \xa0 byte is not the no-break space, which
// is \xc2\xa0 in UTF-8, so it stays and also shields the space before it. In the last case the
// leading space goes, but the two bytes left of a cut-off ideographic space remain.
TEST(TrimSpace, StripsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n\v\fabc \t\r\n", "abc"},
      {"a b", "a b"},
      {"   ", ""},
      {"\u3000设备1\u3000", "设备1"},      // ideographic space
      {"\u00a0x\u2003\u0085", "x"},        // no-break, em space, next line
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xff x \xa0", "\xff x \xa0"},      // invalid UTF-8 at the ends stays
      {" x\xe3\x80", "x\xe3\x80"},         // truncated sequence stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << "input: " << c.in;
  }
}

struct MergedDevice {
  std::string customId;
  std::vector<std::string> tagNames;  // names tell same-id tags apart
};

// One table in JSON and what its devices must look like after merging. The entries of want stand
// in the order of the table's devices, one for each.
struct MergeCase {
  const char* name;
  const char* table;
  std::vector<MergedDevice> want;
};

// Keeps the order of the list, so comparing the result checks the order of tags as well as which
// ones survived.
std::vector<std::string> tagNames(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const Tag& t : tags) out.push_back(t.Name);
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MergeCase. It makes failure output show the case name instead of a dump of the struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeConfigTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeConfigTest, GivesEveryDeviceItsTagsIdsAndTable) {
  const MergeCase& c = GetParam();
  // Held as const so that the input is still there, unaltered, to compare the result against.
  const Model in = decodeTable(c.table);
  const Model out = mergeConfig(in);

  // The table itself is unchanged; only its devices are rewritten.
  EXPECT_EQ(out.Id, in.Id);
  EXPECT_EQ(out.ProjectId, in.ProjectId);
  EXPECT_EQ(out.Config, in.Config);
  // The loop below indexes by position, so a wrong number of devices has to end the test first.
  ASSERT_EQ(out.Devices.size(), c.want.size());
  for (size_t i = 0; i < c.want.size(); ++i) {
    SCOPED_TRACE(i);
    const Device& d = out.Devices[i];
    EXPECT_EQ(d.Id, in.Devices[i].Id);
    EXPECT_EQ(d.ModelId, in.Id);
    EXPECT_EQ(d.ProjectId, in.ProjectId);
    // Tags are merged but commands are not: in TableProjectAndIdWin the device keeps its own dc
    // and does not gain the table's tc.
    EXPECT_EQ(d.Config.Commands, in.Devices[i].Config.Commands);
    // A custom id is trimmed, and if nothing is left the device id takes its place untrimmed: "
    // c-2 \n" becomes "c-2", "  \t " on d1 becomes "d1", and the device " d5 " keeps its spaces.
    EXPECT_EQ(d.Config.Settings.CustomId, c.want[i].customId);
    EXPECT_EQ(tagNames(d.Config.Tags), c.want[i].tagNames);
  }
}

// Device tags come first, followed by table tags whose id is not there yet: B', C plus table tags
// A, B gives B', C, A. Duplicates depend on the route. A device without tags takes the table's
// list whole, giving A, A', while one with tag C gets C, A, since A' repeats an id already added.
// The lambda at the end turns case names into test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeConfigTest,
    ::testing::Values(
        MergeCase{"DeviceDefinitionWinsAndComesFirst",
                  R"({"id": "t", "project": "p", "device": {"tags": [
                        {"id": "a", "name": "A"}, {"id": "b", "name": "B"}]},
                      "devices": [{"id": "d", "device": {"tags": [
                        {"id": "b", "name": "B'"}, {"id": "c", "name": "C"}]}}]})",
                  {{"d", {"B'", "C", "A"}}}},
        MergeCase{"DuplicateTableTags",
                  R"({"id": "t", "device": {"tags": [
                        {"id": "a", "name": "A"}, {"id": "a", "name": "A'"}]},
                      "devices": [{"id": "d1"},
                                  {"id": "d2", "device": {"tags": [{"id": "c", "name": "C"}]}}]})",
                  {{"d1", {"A", "A'"}}, {"d2", {"C", "A"}}}},
        MergeCase{"DuplicateDeviceTagsAreKept",
                  R"({"id": "t", "device": {"tags": [{"id": "a", "name": "A"}]},
                      "devices": [{"id": "d", "device": {"tags": [
                        {"id": "c", "name": "C1"}, {"id": "c", "name": "C2"}]}}]})",
                  {{"d", {"C1", "C2", "A"}}}},
        MergeCase{"BlankAndPaddedCustomIds",
                  R"({"id": "t", "device": {"tags": [{"id": "a", "name": "A"}]},
                      "devices": [
                        {"id": "d1", "device": {"settings": {"customID": "  \t "}}},
                        {"id": "d2", "device": {"settings": {"customID": "  c-2 \n"}}},
                        {"id": "d3", "device": {"settings": {"customID": "c 3"}}},
                        {"id": "d4"},
                        {"id": " d5 "}]})",
                  {{"d1", {"A"}}, {"c-2", {"A"}}, {"c 3", {"A"}}, {"d4", {"A"}}, {" d5 ", {"A"}}}},
        MergeCase{"TableProjectAndIdWin",
                  R"({"id": "t", "project": "p",
                      "device": {"tags": [{"id": "a", "name": "A"}],
                                 "commands": [{"id": "tc"}]},
                      "devices": [{"id": "d", "project": "other", "modelId": "elsewhere",
                                   "device": {"commands": [{"id": "dc"}]}}]})",
                  {{"d", {"A"}}}},
        // Without table tags devices keep their own tags but still get their
        // table, project and a usable custom id.
        MergeCase{"NoTableTags",
                  R"({"id": "t", "project": "p", "devices": [
                        {"id": "d1", "project": "x", "modelId": "y",
                         "device": {"tags": [{"id": "c", "name": "C"}],
                                    "settings": {"customID": " c1 "}}},
                        {"id": "d2"}]})",
                  {{"c1", {"C"}}, {"d2", {}}}},
        MergeCase{"NoDevices",
                  R"({"id": "t", "project": "p", "device": {"tags": [{"id": "a", "name": "A"}]}})",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace udpdrv::model
