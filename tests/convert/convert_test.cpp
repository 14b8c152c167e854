/*
 * Runs literal readings through Value, which turns a raw number into a tag's value, and through
 * Range, which decides what becomes of a value given its limits or conditions and the previously
 * saved one. Small builders fill the settings, so a table row names just the fields that matter to
 * it, and a loop compares outcomes. Inputs are decimal text parsed by D, because a double literal
 * could lose digits before the tested code saw them.
 */
#include "convert/convert.h"

#include <cmath>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

namespace udpdrv::convert {

// GoogleTest finds this by argument-dependent lookup to print a RangeResult in a failed
// comparison. It stays outside the unnamed namespace below, which that lookup does not search. An
// empty optional prints as none, distinct from 0.
void PrintTo(const RangeResult& r, std::ostream* os) {
  auto opt = [](const std::optional<double>& v) {
    return v ? fmt::format("{}", *v) : std::string("none");
  };
  *os << "{new " << opt(r.newValue) << ", raw " << opt(r.rawValue) << ", type \"" << r.invalidType
      << "\", save " << r.isSave << "}";
}

namespace {

using std::nullopt;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The check is a non-fatal EXPECT because ASSERT macros need a void function. On bad text the test
// fails but runs on with a default Decimal.
Decimal D(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

// A nullopt leaves that bound unset. With all four bounds Value rescales; with the raw pair alone
// it clamps the reading to them.
TagValue span(std::optional<double> minRaw, std::optional<double> maxRaw,
              std::optional<double> minValue, std::optional<double> maxValue) {
  TagValue tv;
  tv.MinRaw = minRaw;
  tv.MaxRaw = maxRaw;
  tv.MinValue = minValue;
  tv.MaxValue = maxValue;
  return tv;
}

Tag tag(std::optional<TagValue> tv, std::optional<int32_t> fixed = nullopt,
        std::optional<double> mod = nullopt) {
  Tag t;
  t.ID = "t1";
  t.TagValue = tv;
  t.Fixed = fixed;
  t.Mod = mod;
  return t;
}

// Value rescales or clamps, then applies Fixed, then Mod. Rescaling is (raw - MinRaw) / (MaxRaw -
// MinRaw) * (MaxValue - MinValue) + MinValue: 12 in 4 to 20 with values 0 to 0.1 gives 8 / 16 *
// 0.1 = 0.05. The quotient is rounded to 16 places before the multiplication, so 1 in 0 to 3
// becomes 0.3333333333333333 * 3 = 0.9999999999999999.
TEST(ValueTest, ScalesClampsRoundsAndMultiplies) {
  struct Case {
    const char* name;
    Tag tag;
    const char* raw;
    const char* want;
  };
  const TagValue tenth = span(0, 100, 0, 10);
  // Equal raw bounds would divide by zero, so those rows clamp and both 50 and 5 become 10.
  // Rounding precedes Mod: 12.34 becomes 12.3 and then 123, where the reverse order would give
  // 123.4. Fixed 2 on 1.005 gives 1.01 only in decimal, as the nearest double lies just below
  // 1.005.
  const Case cases[] = {
      {"no settings", tag(nullopt), "12.345", "12.345"},
      {"scaled", tag(tenth), "50", "5"},
      {"extrapolated above", tag(tenth), "150", "15"},
      {"extrapolated below", tag(tenth), "-50", "-5"},
      {"clamped to maxRaw without value span", tag(span(0, 100, nullopt, nullopt)), "150", "100"},
      {"clamped to minRaw without value span", tag(span(0, 100, nullopt, nullopt)), "-5", "0"},
      {"inside raw span unchanged", tag(span(0, 100, nullopt, 10)), "50", "50"},
      {"only maxRaw", tag(span(nullopt, 100, nullopt, nullopt)), "-1000", "-1000"},
      {"quotient rounded to 16 places", tag(span(0, 3, 0, 3)), "1", "0.9999999999999999"},
      {"quotient then Fixed", tag(span(0, 3, 0, 3), 2), "1", "1"},
      {"offset span", tag(span(4, 20, 0, 0.1)), "12", "0.05"},
      {"minRaw equal to maxRaw clamps high", tag(span(10, 10, 0, 100)), "50", "10"},
      {"minRaw equal to maxRaw clamps low", tag(span(10, 10, 0, 100)), "5", "10"},
      {"Fixed 2 on 1.005", tag(nullopt, 2), "1.005", "1.01"},
      {"Fixed -1 on 125", tag(nullopt, -1), "125", "130"},
      {"Fixed -1 on -125", tag(nullopt, -1), "-125", "-130"},
      {"Fixed then Mod", tag(nullopt, 1, 10), "12.34", "123"},
      {"Mod exact", tag(nullopt, nullopt, 0.1), "3", "0.3"},
      {"non-finite Mod skipped", tag(nullopt, nullopt, kNaN), "3", "3"},
      {"non-finite bound leaves the span unset", tag(span(0, kNaN, 0, 10)), "150", "150"},
      {"uint64 max passes exactly", tag(nullopt), "18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.tag, D(c.raw)).toString(), c.want) << c.name;
  }
}

TEST(ValueTest, ScaledFloatFromThreeThirdsIsNotOne) {
  Decimal v = Value(tag(span(0, 3, 0, 3)), D("1"));
  EXPECT_EQ(v.toDouble(), 0.9999999999999999);
  // Doubles just below 1 are about 1.1e-16 apart, so this decimal has a double of its own and does
  // not collapse into 1.0.
  EXPECT_NE(v.toDouble(), 1.0);
}

// ---- Range ------------------------------------------------------------------

RangeCondition cond(std::string mode, std::string condition, std::optional<double> min,
                    std::optional<double> max, std::optional<double> value = nullopt,
                    bool deflt = false, std::string invalidType = "") {
  // "range" needs both min and max, "greater" and "less" need value; without them the condition
  // never holds. DefaultCondition marks the condition that supplies the replacement when Active is
  // "boundary".
  RangeCondition c;
  c.Mode = std::move(mode);
  c.Condition = std::move(condition);
  c.MinValue = min;
  c.MaxValue = max;
  c.Value = value;
  c.DefaultCondition = deflt;
  c.InvalidType = std::move(invalidType);
  return c;
}

// Sets both bounds and no Method, which puts Range in limit mode. The type is written
// udpdrv::Range because the plain name inside this namespace means the function Range.
udpdrv::Range limit(double min, double max, std::string active,
                    std::optional<double> fixed = nullopt) {
  udpdrv::Range r;
  r.MinValue = min;
  r.MaxValue = max;
  r.Active = std::move(active);
  r.FixedValue = fixed;
  return r;
}

// Leaves both bounds unset, since a finite pair would make Range ignore Method. An empty conds
// still assigns Conditions, so the row for absent conditions builds its object by hand.
udpdrv::Range method(std::string m, std::vector<RangeCondition> conds, std::string active,
                     std::string invalidAction = "", std::optional<double> fixed = nullopt) {
  udpdrv::Range r;
  r.Method = std::move(m);
  r.Conditions = std::move(conds);
  r.Active = std::move(active);
  r.InvalidAction = std::move(invalidAction);
  r.FixedValue = fixed;
  return r;
}

RangeResult kept(double v, bool save) { return {v, nullopt, "", save}; }
// For rows decided by Method "valid" or "invalid", where isSave is true even when the value is
// dropped.
RangeResult result(std::optional<double> v, std::optional<double> raw, std::string type = "") {
  return {v, raw, std::move(type), true};
}

// Two finite bounds select limit mode and Method is ignored; otherwise "valid" or "invalid"
// applies, and other text, even "Valid", lets the value through. "valid" rejects when no condition
// holds, "invalid" when one does, and Active then picks the replacement. InvalidAction "save" also
// returns the rejected reading: 120 against 0 to 100 with "discard" gives no new value and raw
// 120.
TEST(RangeTest, Rules) {
  struct Case {
    const char* name;
    std::optional<udpdrv::Range> range;
    // A rate needs a saved value other than 0, a delta needs one at all, so absent and "0" are
    // separate cases.
    std::optional<const char*> preVal;
    const char* raw;
    RangeResult want;
  };
  // Not a default condition, so under "boundary" it can reject a value without offering a
  // replacement.
  const auto number0to100 = cond("number", "range", 0, 100);
  // The bounds are percentages of the saved value. From 200, a reading of 230 is up 15 percent and
  // becomes 200 * 1.10 = 220; 150 is down 25 percent and becomes 180.
  const auto rateDefault = cond("rate", "range", -10, 10, nullopt, true);
  // Limits the difference from the saved value: from 10, a reading of 12 stays, while 30 differs
  // by 20 and becomes 10 + 5 = 15.
  const auto deltaLess5 = cond("delta", "less", nullopt, nullopt, 5, true);
  const auto greater90 = cond("number", "greater", nullopt, nullopt, 90, false, "high");
  // With "latest" and no saved value, limit mode yields nothing while a Method keeps the reading;
  // with "fixed" and no FixedValue it is the other way round. "invalid" reports the type of the
  // first match, but "boundary" uses the last default: 5 fails "greater" 10 and "less" -10 and
  // becomes -10. Limits compare in decimal, so 0.10000000000000001 exceeds 0.1 though both have
  // the same nearest double.
  const Case cases[] = {
      {"no range", nullopt, nullopt, "0.1", kept(0.1, false)},
      {"no range, nearest float", nullopt, nullopt, "0.9999999999999999",
       kept(0.9999999999999999, false)},

      // Limit mode.
      {"limit: upper bound kept", limit(0, 100, "boundary"), nullopt, "100", kept(100, false)},
      {"limit: lower bound kept", limit(0, 100, "boundary"), nullopt, "0", kept(0, false)},
      {"limit: boundary above", limit(0, 100, "boundary"), nullopt, "120", kept(100, false)},
      {"limit: boundary below", limit(0, 100, "boundary"), nullopt, "-5", kept(0, false)},
      {"limit: fixed unset keeps value", limit(0, 100, "fixed"), nullopt, "120", kept(120, false)},
      {"limit: fixed", limit(0, 100, "fixed", 7), nullopt, "120", kept(7, false)},
      {"limit: non-finite fixed keeps value", limit(0, 100, "fixed", kNaN), nullopt, "120",
       kept(120, false)},
      {"limit: latest", limit(0, 100, "latest"), "42.5", "120", kept(42.5, false)},
      {"limit: latest without saved value",
       limit(0, 100, "latest"),
       nullopt,
       "120",
       {nullopt, nullopt, "", false}},
      {"limit: discard", limit(0, 100, "discard"), "42", "120", {nullopt, nullopt, "", false}},
      {"limit: other active keeps value", limit(0, 100, "Boundary"), nullopt, "120",
       kept(120, false)},
      {"limit: exact decimal bound", limit(0, 0.1, "discard"), nullopt, "0.1", kept(0.1, false)},
      {"limit: just above a decimal bound",
       limit(0, 0.1, "discard"),
       nullopt,
       "0.10000000000000001",
       {nullopt, nullopt, "", false}},
      {"limit mode ignores method",
       [] {
         auto r = limit(0, 100, "discard");
         r.Method = "valid";
         // This condition alone would reject 50, which is not above 1000; the value passes because
         // the two bounds decide.
         r.Conditions = std::vector{cond("number", "greater", nullopt, nullopt, 1000)};
         return r;
       }(),
       nullopt, "50", kept(50, false)},
      {"one bound only and no method",
       [] {
         // One bound does not select limit mode, and with no Method either, -5 passes despite
         // "discard".
         udpdrv::Range r;
         r.MinValue = 0;
         r.Active = "discard";
         return r;
       }(),
       nullopt, "-5", kept(-5, false)},
      {"non-finite bound is not limit mode", limit(0, kNaN, "discard"), nullopt, "120",
       kept(120, false)},
      {"other method", method("Valid", {number0to100}, "discard"), nullopt, "120",
       kept(120, false)},

      // Method "valid".
      {"valid: inside", method("valid", {number0to100}, "discard", "save"), nullopt, "50",
       result(50, nullopt)},
      {"valid: discard and save", method("valid", {number0to100}, "discard", "save"), nullopt,
       "120", result(nullopt, 120)},
      {"valid: discard without save", method("valid", {number0to100}, "discard"), nullopt, "120",
       result(nullopt, nullopt)},
      {"valid: no conditions", method("valid", {}, "discard"), nullopt, "120",
       result(120, nullopt)},
      {"valid: absent conditions",
       [] {
         udpdrv::Range r;
         r.Method = "valid";
         r.Active = "discard";
         return r;
       }(),
       nullopt, "120", result(120, nullopt)},
      {"valid: fixed", method("valid", {number0to100}, "fixed", "", 1), nullopt, "120",
       result(1, nullopt)},
      {"valid: fixed unset", method("valid", {number0to100}, "fixed"), nullopt, "120",
       result(nullopt, nullopt)},
      {"valid: latest", method("valid", {number0to100}, "latest"), "42", "120",
       result(42, nullopt)},
      {"valid: latest without saved value", method("valid", {number0to100}, "latest"), nullopt,
       "120", result(120, nullopt)},
      {"valid: other active", method("valid", {number0to100}, "fixedValue"), nullopt, "120",
       result(nullopt, nullopt)},
      {"valid: second condition holds",
       method("valid", {cond("number", "less", nullopt, nullopt, 0), number0to100}, "discard"),
       nullopt, "50", result(50, nullopt)},
      {"valid: unknown condition never holds",
       method("valid", {cond("number", "between", 0, 100)}, "discard"), nullopt, "50",
       result(nullopt, nullopt)},
      {"valid: unknown mode is skipped",
       method("valid", {cond("value", "range", 0, 100)}, "discard"), nullopt, "50",
       result(nullopt, nullopt)},
      {"valid: range without both bounds never holds",
       method("valid", {cond("number", "range", 0, nullopt)}, "discard"), nullopt, "50",
       result(nullopt, nullopt)},
      {"valid: greater without value never holds",
       method("valid", {cond("number", "greater", nullopt, nullopt)}, "discard"), nullopt, "50",
       result(nullopt, nullopt)},
      {"valid: delta without saved value is skipped",
       method("valid", {cond("delta", "range", -5, 5)}, "discard"), nullopt, "0",
       result(nullopt, nullopt)},
      {"valid: rate with saved value zero is skipped",
       method("valid", {cond("rate", "range", -1000, 1000)}, "discard", "save"), "0", "1",
       result(nullopt, 1)},

      // "boundary" under method "valid".
      {"boundary: no default condition", method("valid", {number0to100}, "boundary"), nullopt,
       "120", result(nullopt, nullopt)},
      {"boundary: number range above",
       method("valid", {cond("number", "range", 0, 100, nullopt, true)}, "boundary"), nullopt,
       "120", result(100, nullopt)},
      {"boundary: number range below",
       method("valid", {cond("number", "range", 0, 100, nullopt, true)}, "boundary"), nullopt, "-5",
       result(0, nullopt)},
      {"boundary: number range without both bounds",
       method("valid", {cond("number", "range", 0, nullopt, nullopt, true)}, "boundary"), nullopt,
       "-5", result(nullopt, nullopt)},
      {"boundary: number greater",
       method("valid", {cond("number", "greater", nullopt, nullopt, 10, true)}, "boundary"),
       nullopt, "5", result(10, nullopt)},
      {"boundary: last default wins",
       method("valid",
              {cond("number", "greater", nullopt, nullopt, 10, true),
               cond("number", "less", nullopt, nullopt, -10, true)},
              "boundary"),
       nullopt, "5", result(-10, nullopt)},
      {"boundary: rate above", method("valid", {rateDefault}, "boundary"), "200", "230",
       result(220, nullopt)},
      {"boundary: rate below", method("valid", {rateDefault}, "boundary"), "200", "150",
       result(180, nullopt)},
      {"boundary: rate inside kept", method("valid", {rateDefault}, "boundary"), "200", "205",
       result(205, nullopt)},
      {"boundary: rate greater",
       method("valid", {cond("rate", "greater", nullopt, nullopt, 10, true)}, "boundary"), "200",
       "210", result(220, nullopt)},
      {"boundary: rate with saved value zero keeps value",
       method("valid", {rateDefault}, "boundary"), "0", "5", result(5, nullopt)},
      {"boundary: rate without saved value keeps value", method("valid", {rateDefault}, "boundary"),
       nullopt, "5", result(5, nullopt)},
      {"boundary: delta less kept", method("valid", {deltaLess5}, "boundary"), "10", "12",
       result(12, nullopt)},
      {"boundary: delta less replaced", method("valid", {deltaLess5}, "boundary"), "10", "30",
       result(15, nullopt)},
      {"boundary: delta range above",
       method("valid", {cond("delta", "range", -5, 5, nullopt, true)}, "boundary"), "10", "30",
       result(15, nullopt)},
      {"boundary: delta range below",
       method("valid", {cond("delta", "range", -5, 5, nullopt, true)}, "boundary"), "10", "-10",
       result(5, nullopt)},
      {"boundary: delta without saved value keeps value",
       method("valid", {deltaLess5, number0to100}, "boundary"), nullopt, "120",
       result(120, nullopt)},
      {"boundary: default with unknown condition",
       method("valid", {cond("number", "between", 0, 100, nullopt, true)}, "boundary"), nullopt,
       "120", result(nullopt, nullopt)},
      {"boundary: default with unknown mode",
       method("valid", {cond("value", "range", 0, 100, nullopt, true)}, "boundary"), "1", "120",
       result(nullopt, nullopt)},
      {"boundary: exact decimal sum, not 0.30000000000000004",
       method("valid", {cond("delta", "less", nullopt, nullopt, 0.2, true)}, "boundary"), "0.1",
       "5", result(0.3, nullopt)},

      // Method "invalid".
      {"invalid: rejected, latest without saved value", method("invalid", {greater90}, "latest"),
       nullopt, "95", result(95, nullopt, "high")},
      {"invalid: rejected and saved", method("invalid", {greater90}, "latest", "save"), nullopt,
       "95", result(95, 95, "high")},
      {"invalid: accepted", method("invalid", {greater90}, "latest", "save"), nullopt, "80",
       result(80, nullopt)},
      {"invalid: latest", method("invalid", {greater90}, "latest"), "42", "95",
       result(42, nullopt, "high")},
      {"invalid: fixed", method("invalid", {greater90}, "fixed", "", 0), nullopt, "95",
       result(0, nullopt, "high")},
      {"invalid: fixed unset", method("invalid", {greater90}, "fixed"), nullopt, "95",
       result(nullopt, nullopt, "high")},
      {"invalid: boundary", method("invalid", {greater90}, "boundary"), nullopt, "95",
       result(nullopt, nullopt, "high")},
      {"invalid: discard and save", method("invalid", {greater90}, "discard", "save"), nullopt,
       "95", result(nullopt, 95, "high")},
      {"invalid: first matching condition decides",
       method("invalid",
              {cond("number", "greater", nullopt, nullopt, 50, false, "first"), greater90},
              "discard"),
       nullopt, "95", result(nullopt, nullopt, "first")},
      {"invalid: no conditions", method("invalid", {}, "discard"), nullopt, "95",
       result(95, nullopt)},
  };
  for (const auto& c : cases) {
    std::optional<Decimal> preVal;
    if (c.preVal) preVal = D(*c.preVal);
    // The doubles are compared exactly, so adding 0.2 to a saved 0.1 must happen in decimal;
    // binary addition would give 0.30000000000000004.
    EXPECT_EQ(Range(c.range, preVal, D(c.raw)), c.want) << c.name;
  }
}

// FixedValue would replace an out-of-range reading, but an empty reading leaves nothing to judge.
TEST(RangeTest, WithoutValueNothingIsPublished) {
  EXPECT_EQ(Range(limit(0, 100, "fixed", 1), nullopt, std::optional<Decimal>()), RangeResult{});
}

TEST(RangeTest, ConditionMethodsDirectly) {
  auto valid = method("valid", {cond("number", "range", 0, 100)}, "discard", "save");
  EXPECT_EQ(conditions(valid, nullopt, D("120")), (ConditionsResult{nullopt, 120, true}));
  // The last argument is FixedValue. The expected 90 comes from it and not from the threshold,
  // because "boundary" under "invalid" yields no value.
  auto invalid = method("invalid", {cond("number", "greater", nullopt, nullopt, 90, false, "hi")},
                        "fixed", "save", 90);
  EXPECT_EQ(invalidConditions(invalid, nullopt, D("95")),
            (InvalidConditionsResult{90, 95, "hi", true}));
}

}  // namespace
}  // namespace udpdrv::convert
