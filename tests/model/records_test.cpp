/*
 * Checks how Point and Tag are written to JSON by encode and read back by decodeText. Optional
 * members carry the main rule: unset ones are written as null, and absent or null keys leave them
 * unset. Reading ignores letter case and unknown keys but refuses values of the wrong type.
 */
#include "model/records.h"

#include <gtest/gtest.h>

namespace udpdrv {
namespace {

using json::decodeText;
using json::encode;

TEST(RecordsJson, UnsetListsAndMapsAreNull) {
  Point p;
  p.ID = "d1";
  EXPECT_EQ(*encode(p),
            R"({"table":"","id":"d1","cid":"","fields":null,"time":0,"fieldTypes":null})");
  // Set but empty members are written as [] and {}, distinct from null.
  p.Fields.emplace();
  p.FieldTypes.emplace();
  EXPECT_EQ(*encode(p), R"({"table":"","id":"d1","cid":"","fields":[],"time":0,"fieldTypes":{}})");
}

TEST(RecordsJson, KeysMatchWithoutCaseExactWins) {
  Tag t;
  ASSERT_TRUE(decodeText(R"({"ID":"t1","NAME":"n","Fixed":2,"unknown":{"x":1}})", t));
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Name, "n");
  EXPECT_EQ(t.Fixed, 2);

  Tag exact;
  // Both keys match the same member, and the exact spelling supplies its value.
  ASSERT_TRUE(decodeText(R"({"ID":"upper","id":"exact"})", exact));
  EXPECT_EQ(exact.ID, "exact");
}

TEST(RecordsJson, AbsentSettingsStayAbsent) {
  Tag t;
  ASSERT_TRUE(decodeText(R"({"id":"t1","range":null})", t));
  EXPECT_FALSE(t.TagValue.has_value());
  EXPECT_FALSE(t.Fixed.has_value());
  EXPECT_FALSE(t.Mod.has_value());
  EXPECT_FALSE(t.Range.has_value());

  Point p;
  ASSERT_TRUE(decodeText(R"({"id":"d","fields":[{"tag":{"id":"a"},"value":7}]})", p));
  EXPECT_FALSE(p.FieldTypes.has_value());
  ASSERT_TRUE(p.Fields.has_value());
  // The integer 7 is held as a double; std::get would throw for another alternative.
  EXPECT_EQ(std::get<double>((*p.Fields)[0].Value), 7.0);
}

TEST(RecordsJson, WrongTypesFail) {
  const char* bad[] = {
      R"({"id":1})",                     // number into text
      R"({"fixed":1.5})",                // fraction into integer
      R"({"fixed":3000000000})",         // out of int32 range
      R"({"mod":"2"})",                  // text into float
      R"({"range":{"conditions":{}}})",  // object into list
      R"({"range":{"conditions":[{"defaultCondition":"yes"}]}})",
      R"([])",         // list into record
      R"({"id":"x")",  // not JSON
  };
  for (const char* text : bad) {
    // A fresh Tag per text keeps one failed decode from affecting the next.
    Tag t;
    EXPECT_FALSE(decodeText(text, t).has_value()) << text;
  }
}

}  // namespace
}  // namespace udpdrv
