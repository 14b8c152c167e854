// Cost of converting one reading the way point writing does: `Value` with
// linear scaling, rounding and a multiplier, then `Range` with a "valid"
// condition rule against a saved value. The reported time is per value.
#include <array>
#include <cstdint>
#include <optional>

#include <benchmark/benchmark.h>

#include "convert/convert.h"

namespace {

using udpdrv::Decimal;

udpdrv::Tag scaledTag() {
  udpdrv::Tag tag;
  tag.ID = "temperature";
  tag.TagValue = udpdrv::TagValue{.MinValue = -40, .MaxValue = 125, .MinRaw = 0, .MaxRaw = 4095};
  tag.Fixed = 2;
  tag.Mod = 1.5;
  udpdrv::Range range;
  range.Method = "valid";
  udpdrv::RangeCondition plausible;
  plausible.Mode = "number";
  plausible.Condition = "range";
  plausible.MinValue = -60;
  plausible.MaxValue = 150;
  udpdrv::RangeCondition steady;
  steady.Mode = "rate";
  steady.Condition = "range";
  steady.MinValue = -20;
  steady.MaxValue = 20;
  steady.DefaultCondition = true;
  range.Conditions = std::vector{plausible, steady};
  range.Active = "boundary";
  range.InvalidAction = "save";
  tag.Range = range;
  return tag;
}

// Readings as a 12-bit converter reports them, some outside the valid range.
constexpr std::array<int64_t, 8> kReadings = {0, 517, 1024, 2047, 2900, 3333, 4095, 4000};

void BM_ValueAndRange(benchmark::State& state) {
  const udpdrv::Tag tag = scaledTag();
  std::array<Decimal, kReadings.size()> raws;
  for (size_t i = 0; i < raws.size(); ++i) raws[i] = Decimal::fromInt(kReadings[i]);
  std::optional<Decimal> preVal = Decimal::fromDouble(21.5);
  size_t i = 0;
  for (auto _ : state) {
    Decimal val = udpdrv::convert::Value(tag, raws[i]);
    auto r = udpdrv::convert::Range(tag.Range, preVal, val);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % raws.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueAndRange);

// The pieces on their own, to see where the time goes.
void BM_ValueOnly(benchmark::State& state) {
  const udpdrv::Tag tag = scaledTag();
  Decimal raw = Decimal::fromInt(2047);
  for (auto _ : state) {
    Decimal val = udpdrv::convert::Value(tag, raw);
    benchmark::DoNotOptimize(val);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueOnly);

void BM_RangeOnly(benchmark::State& state) {
  const udpdrv::Tag tag = scaledTag();
  Decimal val = *Decimal::fromDouble(54.53);
  std::optional<Decimal> preVal = Decimal::fromDouble(21.5);
  for (auto _ : state) {
    auto r = udpdrv::convert::Range(tag.Range, preVal, val);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeOnly);

void BM_FromDoubleToDouble(benchmark::State& state) {
  double x = 1234.5678;
  for (auto _ : state) {
    double y = Decimal::fromDouble(x)->toDouble();
    benchmark::DoNotOptimize(y);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromDoubleToDouble);

}  // namespace

BENCHMARK_MAIN();
