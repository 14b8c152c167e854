// Point writing: table resolution, value conversion with the range rules
// and the last-value cache, and the published data message.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <span>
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

// One value of a data message. A key may come twice (a data point given
// twice, or one named like another's "__invalid" companion): the later one
// counts, as it would replace the earlier in a map.
struct OutField {
  std::string key;
  FieldValue value;
  size_t order = 0;  // position among the point's values
};

// What writing one point needs beyond the point itself, kept per thread:
// point writing may run on any thread, and one that writes point after
// point (the receive task) then reuses the memory of the point before.
struct WriteScratch {
  std::vector<OutField> fields;  // the first `used` are this point's
  size_t used = 0;
  std::string cacheKey;
  json::Writer body;
  std::vector<std::string> topic;

  // The next value's slot, holding whatever an earlier point left there.
  OutField& add(std::string_view key) {
    if (used == fields.size()) fields.emplace_back();
    OutField& f = fields[used];
    f.key.assign(key);
    f.order = used++;
    return f;
  }
  // Sorted by key, the later of equal keys last.
  std::span<OutField> sorted() {
    std::span<OutField> out(fields.data(), used);
    std::sort(out.begin(), out.end(), [](const OutField& a, const OutField& b) {
      return a.key != b.key ? a.key < b.key : a.order < b.order;
    });
    return out;
  }
};

WriteScratch& writeScratch() {
  thread_local WriteScratch scratch;
  return scratch;
}

// The body of a data message; `fields` sorted by key.
void writeBody(json::Writer& w, const Point& p, std::span<const OutField> fields,
               int64_t unixTime) {
  w.beginObject();
  w.field("id", p.ID);
  w.field("cid", p.CID);
  w.field("source", "device");
  w.key("fields").beginObject();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) continue;
    w.key(fields[i].key);
    writeFieldValue(w, fields[i].value);
  }
  w.endObject();
  w.field("time", unixTime);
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

// "hex__0aff" into `out`, reusing the text it holds.
void setHex(FieldValue& out, const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (!std::holds_alternative<std::string>(out)) out.emplace<std::string>();
  std::string& text = std::get<std::string>(out);
  text.assign("hex__");
  for (uint8_t c : b) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 0xF]);
  }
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
  const Bytes* bytes;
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
  std::string resolvedTable;  // only when the point leaves the table open
  if (point.Table.empty()) {
    auto caches = caches_ ? caches_() : nullptr;
    auto resolved = resolveTable(caches.get(), point.ID);
    if (!resolved) {
      m.noTable.inc();
      return fail(resolved.error());
    }
    resolvedTable = std::move(*resolved);
  }
  const std::string& tableId = point.Table.empty() ? resolvedTable : point.Table;
  if (point.ID.empty()) {
    m.noDeviceId.inc();
    return fail(Error("设备id为空"));
  }
  if (!point.Fields || point.Fields->empty()) {
    m.noFields.inc();
    return fail(Error("采集数据有空值"));
  }

  return writePointToTable(ctx, tableId, point);
}

Result<void> DataReporter::writePointToTable(const Context& ctx, const std::string& tableId,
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
  WriteScratch& scratch = writeScratch();
  scratch.used = 0;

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
            return Hex{&v};
          } else {
            return Loose{};
          }
        },
        field.Value);

    if (std::holds_alternative<Skip>(kind)) continue;
    if (auto* hex = std::get_if<Hex>(&kind)) {
      setHex(scratch.add(tagId).value, *hex->bytes);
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
      scratch.add(tagId).value = std::move(*typed);
      continue;
    }

    const Decimal val = convert::Value(field.Tag, std::get<Number>(kind).raw);
    std::string& cacheKey = scratch.cacheKey;
    LastValueCache::keyOf(cacheKey, tableId, deviceId, tagId);
    std::optional<Decimal> preVal;
    if (auto saved = cacheValue_.load(cacheKey)) preVal = Decimal::fromDouble(*saved);
    const convert::RangeResult r = convert::Range(field.Tag.Range, preVal, val);

    if (r.newValue) {
      auto typed = numberx::GetValueByType(numberx::FieldType(), FieldValue(*r.newValue));
      if (!typed) {
        typeFailure(typed.error(), "设备数据点转类型失败", tagId);
      } else {
        scratch.add(tagId).value = std::move(*typed);
        if (r.isSave) cacheValue_.store(cacheKey, *r.newValue);
      }
    }
    if (r.rawValue) {
      auto typed = numberx::GetValueByType(numberx::FieldType(), FieldValue(*r.rawValue));
      if (!typed) {
        typeFailure(typed.error(), "设备原始数据点转类型失败", tagId);
      } else {
        OutField& f = scratch.add(tagId);
        f.key.append("__invalid");
        f.value = std::move(*typed);
      }
    }
    if (!r.invalidType.empty()) {
      OutField& f = scratch.add(tagId);
      f.key.append("__invalid__type");
      f.value = FieldValue(r.invalidType);
    }
  }

  if (scratch.used == 0) {
    m.allFieldsSkipped.inc();
    return fail(Error("数据点为空值"));
  }

  const int64_t unixTime = point.UnixTime != 0 ? point.UnixTime : nowMillis();
  json::Writer& w = scratch.body;
  w.reset();
  writeBody(w, point, scratch.sorted(), unixTime);
  if (w.failed()) {
    m.encode.inc();
    return fail(w.error());
  }
  const std::string& body = w.text();

  if (logger::IsLevelEnabled(5)) {
    log().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", tableId, deviceId, body);
  }
  // The parts pointTopic gives, assigned into the strings kept from the
  // point before.
  std::vector<std::string>& topic = scratch.topic;
  topic.resize(4);
  topic[0].assign("data");
  topic[1].assign(config_.Project);
  topic[2].assign(tableId);
  topic[3].assign(deviceId);
  auto published = mq_->Publish(publishCtx, topic, body);
  if (published) {
    m.written.inc();
    metrics::devicePoints().inc(tableId, deviceId);
  } else {
    m.publish.inc();
  }
  return published;
}

}  // namespace udpdrv
