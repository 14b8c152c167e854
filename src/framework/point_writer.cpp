// Point writing: table resolution, value conversion with the range rules
// and the last-value cache, and the published data message.
#include <chrono>
#include <cmath>
#include <map>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/metrics.h"
#include "convert/convert.h"
#include "convert/decimal.h"
#include "convert/numberx.h"
#include "framework/data_reporter.h"

namespace udpdrv {
namespace {

// The body of a data message.
struct WritePoint {
  const std::string& ID;
  const std::string& CID;
  const std::map<std::string, FieldValue>& Fields;
  int64_t UnixTime;
  const std::optional<std::map<std::string, std::string>>& FieldTypes;
};

void write(json::Writer& w, const WritePoint& p) {
  w.beginObject();
  w.field("id", p.ID);
  w.field("cid", p.CID);
  w.field("source", "device");
  w.key("fields").beginObject();
  for (const auto& [k, v] : p.Fields) {
    w.key(k);
    writeFieldValue(w, v);
  }
  w.endObject();
  w.field("time", p.UnixTime);
  w.field("fieldTypes", p.FieldTypes);
  w.endObject();
}

// Length of the white-space character at the start of `s` (the Unicode
// White_Space set the platform's services trim), 0 if there is none.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq ? seq.size() : 0; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (size_t n = is(seq)) return n;
  }
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// True when `s` is empty or only white space.
bool blank(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string hexOf(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// A non-finite float as the platform's services print it with "%f".
std::string fixedText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", v);
}

// What becomes of a reported value: a number to convert and range-check,
// a byte string stored as hex text, any other value stored as the untyped
// conversion gives it, or nothing (already logged).
struct Number {
  Decimal raw;
};
struct Hex {
  std::string text;
};
struct Loose {};
struct Skip {};
using Kind = std::variant<Number, Hex, Loose, Skip>;

// What point writing counts; registered with the first reporter.
struct WriteMetrics {
  metrics::Counter& written;
  metrics::Counter& noTable;
  metrics::Counter& noDeviceId;
  metrics::Counter& noFields;
  metrics::Counter& allFieldsSkipped;
  metrics::Counter& encode;
  metrics::Counter& publish;
  metrics::Counter& nullValue;
  metrics::Counter& emptyTagId;
  metrics::Counter& invalidValue;
  metrics::Counter& typeConversion;

  static WriteMetrics& get() {
    auto& r = metrics::global();
    auto failure = [&](const char* reason) -> metrics::Counter& {
      return r.counter("udp_driver_point_write_failures_total",
                       "Points that were not published, by reason.", {{"reason", reason}});
    };
    auto skipped = [&](const char* reason) -> metrics::Counter& {
      return r.counter("udp_driver_fields_skipped_total",
                       "Values left out of a published point, by reason.", {{"reason", reason}});
    };
    static WriteMetrics m{
        r.counter("udp_driver_points_written_total", "Points handed to the message queue."),
        failure("unknown_table"),
        failure("empty_device_id"),
        failure("no_fields"),
        failure("all_fields_skipped"),
        failure("encode"),
        failure("publish"),
        skipped("null_value"),
        skipped("empty_tag_id"),
        skipped("invalid_value"),
        skipped("type_conversion"),
    };
    return m;
  }
};

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void DataReporter::registerMetrics() { WriteMetrics::get(); }

Result<void> DataReporter::WritePoints(const Context& ctx, const Point& point) {
  WriteMetrics& m = WriteMetrics::get();
  std::string tableId = point.Table;
  if (tableId.empty()) {
    auto caches = caches_ ? caches_() : nullptr;
    auto resolved = resolveTable(caches.get(), point.ID);
    if (!resolved) {
      m.noTable.inc();
      return fail(resolved.error());
    }
    tableId = std::move(*resolved);
  }
  if (point.ID.empty()) {
    m.noDeviceId.inc();
    return fail(Error("设备id为空"));
  }
  if (!point.Fields || point.Fields->empty()) {
    m.noFields.inc();
    return fail(Error("采集数据有空值"));
  }

  return writePoints(ctx, tableId, point);
}

Result<void> DataReporter::writePoints(const Context& ctx, const std::string& tableId,
                                       const Point& point) {
  WriteMetrics& m = WriteMetrics::get();
  const Context publishCtx = publishContext();
  // Log lines carry the table and the driver group. Most points log
  // nothing: the context and the logger are made for the first line.
  std::optional<Context> logContext;
  auto context = [&]() -> const Context& {
    if (!logContext) {
      logContext = logger::NewTableContext(ctx, tableId);
      if (std::string group = config_.GroupID.load(); !group.empty()) {
        logContext = logger::NewGroupContext(*logContext, std::move(group));
      }
    }
    return *logContext;
  };
  std::optional<logger::Logger> made;
  auto log = [&]() -> const logger::Logger& {
    if (!made) made = logger::WithContext(context());
    return *made;
  };
  const std::string& deviceId = point.ID;
  std::map<std::string, FieldValue> fields;

  auto typeFailure = [&](const Error& err, std::string_view what, const std::string& tagId) {
    m.typeConversion.inc();
    logger::WithContext(logger::NewErrorContext(context(), err))
        .Errorf("存数据点: 设备表={},设备={},数据点={}. {}", tableId, deviceId, tagId, what);
  };

  static const std::vector<Field> kNoFields;
  for (const Field& field : point.Fields ? *point.Fields : kNoFields) {
    if (std::holds_alternative<std::monostate>(field.Value)) {
      m.nullValue.inc();
      log().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", tableId, deviceId);
      continue;
    }
    const std::string& tagId = field.Tag.ID;
    if (blank(tagId)) {
      m.emptyTagId.inc();
      log().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", tableId, deviceId);
      continue;
    }

    auto invalid = [&](double v) {
      m.invalidValue.inc();
      log().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", tableId,
                   deviceId, tagId, fixedText(v));
      return Kind(Skip{});
    };
    Kind kind = std::visit(
        [&](const auto& v) -> Kind {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            return Loose{};
          } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            return Number{Decimal::fromInt(v)};
          } else if constexpr (std::is_integral_v<T>) {
            return Number{Decimal::fromUint(v)};
          } else if constexpr (std::is_same_v<T, double>) {
            auto d = Decimal::fromDouble(v);
            return d ? Kind(Number{std::move(*d)}) : invalid(v);
          } else if constexpr (std::is_same_v<T, float>) {
            auto d = Decimal::fromFloat(v);
            return d ? Kind(Number{std::move(*d)}) : invalid(static_cast<double>(v));
          } else if constexpr (std::is_same_v<T, Bytes>) {
            return Hex{fmt::format("hex__{}", hexOf(v))};
          } else {
            return Loose{};
          }
        },
        field.Value);

    if (std::holds_alternative<Skip>(kind)) continue;
    if (auto* hex = std::get_if<Hex>(&kind)) {
      fields[tagId] = std::move(hex->text);
      continue;
    }
    if (std::holds_alternative<Loose>(kind)) {
      // Text unchanged, a boolean (or a number a JSON value holds) as a
      // float, without conversion; lists, maps and null are refused.
      auto typed = numberx::GetValueByType(numberx::FieldType(), field.Value);
      if (!typed) {
        typeFailure(typed.error(), "设备数据点转类型失败", tagId);
        continue;
      }
      fields[tagId] = std::move(*typed);
      continue;
    }

    const Decimal val = convert::Value(field.Tag, std::get<Number>(kind).raw);
    const std::string cacheKey = fmt::format("{}__{}__{}", tableId, deviceId, tagId);
    std::optional<Decimal> preVal;
    if (auto saved = cacheValue_.load(cacheKey)) preVal = Decimal::fromDouble(*saved);
    const convert::RangeResult r = convert::Range(field.Tag.Range, preVal, val);

    if (r.newValue) {
      auto typed = numberx::GetValueByType(numberx::FieldType(), FieldValue(*r.newValue));
      if (!typed) {
        typeFailure(typed.error(), "设备数据点转类型失败", tagId);
      } else {
        fields[tagId] = std::move(*typed);
        if (r.isSave) cacheValue_.store(cacheKey, *r.newValue);
      }
    }
    if (r.rawValue) {
      auto typed = numberx::GetValueByType(numberx::FieldType(), FieldValue(*r.rawValue));
      if (!typed) {
        typeFailure(typed.error(), "设备原始数据点转类型失败", tagId);
      } else {
        fields[fmt::format("{}__invalid", tagId)] = std::move(*typed);
      }
    }
    if (!r.invalidType.empty()) {
      fields[fmt::format("{}__invalid__type", tagId)] = FieldValue(r.invalidType);
    }
  }

  if (fields.empty()) {
    m.allFieldsSkipped.inc();
    return fail(Error("数据点为空值"));
  }

  const int64_t unixTime = point.UnixTime != 0 ? point.UnixTime : nowMillis();
  auto body = json::encode(WritePoint{point.ID, point.CID, fields, unixTime, point.FieldTypes});
  if (!body) {
    m.encode.inc();
    return fail(body.error());
  }

  if (logger::IsLevelEnabled(5)) {
    log().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", tableId, deviceId, *body);
  }
  auto published = mq_->Publish(publishCtx, pointTopic(config_.Project, tableId, deviceId), *body);
  if (published) {
    m.written.inc();
    metrics::devicePoints().inc(tableId, deviceId);
  } else {
    m.publish.inc();
  }
  return published;
}

}  // namespace udpdrv
