// Conversion of a reported number into what the platform stores: `Value`
// scales, clamps, rounds and multiplies a raw reading; `Range` checks the
// result against the data point's range rule and says what to publish.
//
// Everything is computed on exact decimals; only the results handed to
// publishing are 64-bit floats. A setting that is absent is skipped; a float
// setting that is not finite (never the case for settings read from JSON)
// counts as absent. All functions are pure and safe to call from any
// number of threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "convert/decimal.h"
#include "model/records.h"

namespace udpdrv::convert {

// Linear scaling (extrapolating outside the raw span), or clamping to the
// raw bounds when scaling is not fully configured; then rounding to
// `Fixed` places and multiplying by `Mod`.
Decimal Value(const Tag& tag, const Decimal& raw);

struct RangeResult {
  std::optional<double> newValue;  // what to publish; none drops the value
  std::optional<double> rawValue;  // the rejected value, published beside it
  std::string invalidType;         // classification of the rejected value
  bool isSave = false;             // newValue becomes the data point's saved value
  bool operator==(const RangeResult&) const = default;
};

// `preVal` is the data point's saved value, `raw` the output of `Value`.
RangeResult Range(const std::optional<udpdrv::Range>& range, const std::optional<Decimal>& preVal,
                  const Decimal& raw);
// Without a value: nothing to publish.
RangeResult Range(const std::optional<udpdrv::Range>& range, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw);

struct ConditionsResult {
  std::optional<double> newValue;
  std::optional<double> rawValue;
  bool isSave = false;
  bool operator==(const ConditionsResult&) const = default;
};

struct InvalidConditionsResult {
  std::optional<double> newValue;
  std::optional<double> invalidValue;
  std::string invalidType;
  bool isSave = false;
  bool operator==(const InvalidConditionsResult&) const = default;
};

// Method "valid": the conditions describe valid values; a value that meets
// none is replaced as `Active` says ("boundary" derives the replacement from
// the last condition marked as default).
ConditionsResult conditions(const udpdrv::Range& range, const std::optional<Decimal>& preVal,
                            const Decimal& raw);
// Method "invalid": the first condition a value meets rejects it and gives
// its `InvalidType`.
InvalidConditionsResult invalidConditions(const udpdrv::Range& range,
                                          const std::optional<Decimal>& preVal, const Decimal& raw);

// The first of `conds` that `raw` meets (a condition whose mode needs a
// saved value it lacks is skipped), or null: the test both methods make.
const RangeCondition* firstHolding(const std::vector<RangeCondition>& conds,
                                   const std::optional<Decimal>& preVal, const Decimal& raw);

}  // namespace udpdrv::convert
