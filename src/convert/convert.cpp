/*
 * Turns a raw reading into the number to publish in two stages: `Value` computes it, then `Range`
 * tests it against a rule and picks a replacement for a rejected one. `Range` looks for a pair of
 * limits first and turns to the rule's `Method` when that pair is incomplete. Both condition
 * methods rest on `firstHolding`, which derives the tested quantity per condition and compares it,
 * but they read a match in opposite ways. The saved value comes in as `preVal` and goes back as a
 * flag in the result, so nothing is kept between calls except two constants.
 */
#include "convert/convert.h"

#include <cmath>

namespace udpdrv::convert {

namespace {

// A float setting as a decimal; none when absent or not finite.
std::optional<Decimal> dec(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  // Goes through the shortest decimal text of the float, so a setting of 0.1 compares as exactly
  // 0.1 and not as its binary neighbour.
  return Decimal::fromDouble(*v);
}

// A float setting published as it is; none when absent or not finite.
std::optional<double> finite(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// Built once, on first use, and only read afterwards, so threads can share it and no big integer
// is created per reading.
const Decimal& hundred() {
  static const Decimal d = Decimal::fromInt(100);
  return d;
}

const Decimal& one() {
  static const Decimal d = Decimal::fromInt(1);
  return d;
}

// (raw − preVal) ÷ preVal × 100; preVal is not zero.
Decimal rate(const Decimal& raw, const Decimal& preVal) {
  // The dereference relies on the caller having ruled out zero, for which `div` returns nothing.
  // With 80 saved and 100 read: 20 ÷ 80 × 100 = 25.
  return *(raw - preVal).div(preVal) * hundred();
}

// preVal × (percent ÷ 100 + 1): the value at which the rate equals `percent`.
double atRate(const Decimal& preVal, const Decimal& percent) {
  // Inverse of `rate`: 80 saved and 25 percent give 80 × 1.25 = 100.
  return (preVal * (*percent.div(hundred()) + one())).toDouble();
}

// The quantity a condition tests, or nullptr when the condition is
// skipped. `storage` holds a computed quantity.
const Decimal* quantity(const RangeCondition& c, const std::optional<Decimal>& preVal,
                        const Decimal& raw, Decimal& storage) {
  if (c.Mode == "number") return &raw;
  if (c.Mode == "delta") {
    if (!preVal) return nullptr;
    // The next computed quantity overwrites `storage`, so the returned pointer must be used before
    // then.
    storage = raw - *preVal;
    return &storage;
  }
  if (c.Mode == "rate") {
    if (!preVal || preVal->isZero()) return nullptr;
    storage = rate(raw, *preVal);
    return &storage;
  }
  return nullptr;
}

// Range bounds are inclusive, thresholds strict: 10 does not meet "greater" than 10. A condition
// whose bound is absent does not hold.
bool holds(const RangeCondition& c, const Decimal& q) {
  if (c.Condition == "range") {
    auto lo = dec(c.MinValue);
    auto hi = dec(c.MaxValue);
    return lo && hi && *lo <= q && q <= *hi;
  }
  if (c.Condition == "greater") {
    auto v = dec(c.Value);
    return v && q > *v;
  }
  if (c.Condition == "less") {
    auto v = dec(c.Value);
    return v && q < *v;
  }
  return false;
}

// "boundary" under method "valid": the replacement derived from the
// default condition `d` for a rejected `raw`.
std::optional<double> boundary(const RangeCondition* d, const std::optional<Decimal>& preVal,
                               const Decimal& raw, double value) {
  if (d == nullptr) return std::nullopt;
  const std::string& mode = d->Mode;
  // Without a usable saved value there is no base to derive a boundary from, so the reading passes
  // unchanged. This comes before the bounds are checked, so it applies even when they are absent.
  if (mode == "delta" && !preVal) return value;
  if (mode == "rate" && (!preVal || preVal->isZero())) return value;

  bool isRange = d->Condition == "range";
  bool isThreshold = d->Condition == "greater" || d->Condition == "less";
  std::optional<Decimal> lo, hi;
  if (isRange) {
    lo = dec(d->MinValue);
    hi = dec(d->MaxValue);
    if (!lo || !hi) return std::nullopt;
  }
  std::optional<Decimal> threshold;
  if (isThreshold) {
    threshold = dec(d->Value);
    if (!threshold) return std::nullopt;
  }

  if (mode == "number") {
    if (isRange) {
      // The shortest decimal of a float reads back as that float.
      if (raw < *lo) return *d->MinValue;
      if (raw > *hi) return *d->MaxValue;
      return std::nullopt;
    }
    // No comparison is needed: `raw` has already failed this condition in `firstHolding`, so it
    // lies on the wrong side of the threshold or on it.
    if (isThreshold) return *d->Value;
    return std::nullopt;
  }
  if (mode == "delta") {
    if (isRange) {
      Decimal delta = raw - *preVal;
      if (delta < *lo) return (*preVal + *lo).toDouble();
      // With 50 saved, an upper delta of 5 and a reading of 62, the delta is 12 and the result 50
      // + 5 = 55.
      if (delta > *hi) return (*preVal + *hi).toDouble();
      return std::nullopt;
    }
    if (isThreshold) return (*preVal + *threshold).toDouble();
    return std::nullopt;
  }
  if (mode == "rate") {
    if (isRange) {
      Decimal r = rate(raw, *preVal);
      if (r < *lo) return atRate(*preVal, *lo);
      // With 200 saved, an upper rate of 10 and a reading of 250, the rate is 25 and the result
      // 220.
      if (r > *hi) return atRate(*preVal, *hi);
      return std::nullopt;
    }
    if (isThreshold) return atRate(*preVal, *threshold);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> latest(const std::optional<Decimal>& preVal, std::optional<double> without) {
  return preVal ? std::optional<double>(preVal->toDouble()) : without;
}

ConditionsResult conditionsOf(const udpdrv::Range& range, const std::optional<Decimal>& preVal,
                              const Decimal& raw, double value) {
  if (!range.Conditions || range.Conditions->empty()) return {value, std::nullopt, true};
  const std::vector<RangeCondition>& conds = *range.Conditions;
  if (firstHolding(conds, preVal, raw) != nullptr) return {value, std::nullopt, true};

  const RangeCondition* deflt = nullptr;
  for (const RangeCondition& c : conds) {
    if (c.DefaultCondition) deflt = &c;
  }
  ConditionsResult out;
  // Set for a rejected value too, since it refers to the replacement. An `Active` not matched
  // below leaves `newValue` empty, which drops the value.
  out.isSave = true;
  if (range.InvalidAction == "save") out.rawValue = value;
  const std::string& active = range.Active;
  if (active == "fixed") {
    out.newValue = finite(range.FixedValue);
  } else if (active == "latest") {
    out.newValue = latest(preVal, value);
  } else if (active == "boundary") {
    out.newValue = boundary(deflt, preVal, raw, value);
  }
  return out;
}

InvalidConditionsResult invalidConditionsOf(const udpdrv::Range& range,
                                            const std::optional<Decimal>& preVal,
                                            const Decimal& raw, double value) {
  if (!range.Conditions || range.Conditions->empty()) return {value, std::nullopt, {}, true};
  const RangeCondition* hit = firstHolding(*range.Conditions, preVal, raw);
  if (hit == nullptr) return {value, std::nullopt, {}, true};

  InvalidConditionsResult out;
  out.isSave = true;
  // Order matters when conditions overlap: the earliest match supplies the type.
  out.invalidType = hit->InvalidType;
  if (range.InvalidAction == "save") out.invalidValue = value;
  // "boundary" has no branch here, so it leaves `newValue` empty.
  const std::string& active = range.Active;
  if (active == "fixed") {
    out.newValue = finite(range.FixedValue);
  } else if (active == "latest") {
    out.newValue = latest(preVal, value);
  }
  return out;
}

// Limit mode: a value outside [lo, hi].
std::optional<double> limitReplacement(const udpdrv::Range& range,
                                       const std::optional<Decimal>& preVal, const Decimal& raw,
                                       const Decimal& lo, double value) {
  const std::string& active = range.Active;
  // Unlike the condition methods, a missing fixed value falls back to the reading, and a missing
  // saved value publishes nothing.
  if (active == "fixed") return finite(range.FixedValue).value_or(value);
  if (active == "latest") return latest(preVal, std::nullopt);
  if (active == "discard") return std::nullopt;
  // The caller guarantees both limits exist and `raw` is outside them, so not below `lo` means
  // above the maximum.
  if (active == "boundary") return raw < lo ? *range.MinValue : *range.MaxValue;
  return value;
}

}  // namespace

// The result points into `conds` and is valid only while that vector is left unchanged.
const RangeCondition* firstHolding(const std::vector<RangeCondition>& conds,
                                   const std::optional<Decimal>& preVal, const Decimal& raw) {
  Decimal storage;
  for (const RangeCondition& c : conds) {
    const Decimal* q = quantity(c, preVal, raw, storage);
    if (q != nullptr && holds(c, *q)) return &c;
  }
  return nullptr;
}

Decimal Value(const Tag& tag, const Decimal& raw) {
  Decimal out;
  // `cur` follows the latest stage's output, so each stage that is not configured is simply passed
  // over.
  const Decimal* cur = &raw;
  if (tag.TagValue) {
    const TagValue& tv = *tag.TagValue;
    auto minRaw = dec(tv.MinRaw);
    auto maxRaw = dec(tv.MaxRaw);
    auto minValue = dec(tv.MinValue);
    auto maxValue = dec(tv.MaxValue);
    // Equal raw bounds would divide by zero, so they fall through to clamping. Scaling 4–20 to
    // 0–100 turns 12 into 50 and 22 into 112.5.
    if (minRaw && maxRaw && minValue && maxValue && *maxRaw != *minRaw) {
      // Scaled from the unclamped reading: outside the raw span the line is
      // extrapolated. The divisor is not zero, so the quotient exists.
      out = *(raw - *minRaw).div(*maxRaw - *minRaw) * (*maxValue - *minValue) + *minValue;
    } else {
      const Decimal* clamped = &raw;
      if (minRaw && raw < *minRaw) clamped = &*minRaw;
      // Tests the already clamped value, so the maximum wins if the bounds are reversed.
      if (maxRaw && *clamped > *maxRaw) clamped = &*maxRaw;
      out = *clamped;
    }
    cur = &out;
  }
  if (tag.Fixed) {
    out = cur->round(*tag.Fixed);
    cur = &out;
  }
  // Multiplying after rounding can bring back more places than `Fixed`: 2.34 at one place is 2.3,
  // and times 0.5 gives 1.15.
  if (auto mod = dec(tag.Mod)) {
    out = *cur * *mod;
    cur = &out;
  }
  if (cur == &raw) return raw;
  return out;
}

RangeResult Range(const std::optional<udpdrv::Range>& range, const std::optional<Decimal>& preVal,
                  const Decimal& raw) {
  double value = raw.toDouble();
  if (!range) return {value, std::nullopt, {}, false};
  const udpdrv::Range& r = *range;

  auto lo = dec(r.MinValue);
  auto hi = dec(r.MaxValue);
  // A complete pair of limits takes precedence over `Method`, and its results are not flagged for
  // saving.
  if (lo && hi) {
    if (*lo <= raw && raw <= *hi) return {value, std::nullopt, {}, false};
    return {limitReplacement(r, preVal, raw, *lo, value), std::nullopt, {}, false};
  }
  if (r.Method == "valid") {
    ConditionsResult c = conditionsOf(r, preVal, raw, value);
    return {c.newValue, c.rawValue, {}, c.isSave};
  }
  if (r.Method == "invalid") {
    InvalidConditionsResult c = invalidConditionsOf(r, preVal, raw, value);
    return {c.newValue, c.invalidValue, std::move(c.invalidType), c.isSave};
  }
  return {value, std::nullopt, {}, false};
}

RangeResult Range(const std::optional<udpdrv::Range>& range, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw) {
  if (!raw) return {};
  // Dereferencing selects the overload taking a plain `Decimal`; passing the optional would call
  // this function again.
  return Range(range, preVal, *raw);
}

ConditionsResult conditions(const udpdrv::Range& range, const std::optional<Decimal>& preVal,
                            const Decimal& raw) {
  // Applies the conditions directly, without the limit check that `Range` makes first.
  return conditionsOf(range, preVal, raw, raw.toDouble());
}

InvalidConditionsResult invalidConditions(const udpdrv::Range& range,
                                          const std::optional<Decimal>& preVal,
                                          const Decimal& raw) {
  return invalidConditionsOf(range, preVal, raw, raw.toDouble());
}

}  // namespace udpdrv::convert
