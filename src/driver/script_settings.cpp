/*
 * Builds a ScriptLimits from its built-in defaults, replacing them key by key. Both byte limits go
 * through one parser that takes a plain integer or a text with a binary unit, while Settings
 * decodes the other two keys. The first bad value ends the read with its error, so no partly
 * filled result is returned.
 */
#include "driver/script_settings.h"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "framework/settings.h"

namespace udpdrv {
namespace {

// A byte count: a non-negative integer, or digits followed by B, KiB, MiB
// or GiB.
Result<uint64_t> byteCount(const Settings& settings, std::string_view key, uint64_t fallback) {
  auto v = settings.get(key);
  if (!v || v->is_null()) return fallback;
  auto bad = [&] {
    return fail(errorf("配置解析错误: '{}' must be a byte count such as 65536 or \"64MiB\", got {}",
                       key, v->dump()));
  };
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    if (v->get<int64_t>() < 0) return bad();
    return static_cast<uint64_t>(v->get<int64_t>());
  }
  if (!v->is_string()) return bad();
  const std::string text = v->get<std::string>();
  uint64_t n = 0;
  // Stops at the first non-digit, so "64MiB" gives 64 and leaves "MiB"; a leading sign or space
  // fails.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return bad();
  static constexpr std::pair<std::string_view, int> kUnits[] = {
      {"", 0}, {"B", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  const std::string_view unit(end, text.data() + text.size() - end);
  // The match is exact: "64mib" and "64 MiB" are both refused.
  for (const auto& [name, shift] : kUnits) {
    if (unit != name) continue;
    // Checked before shifting, which would silently lose high bits: 17179869183GiB still fits, one
    // more does not.
    if (shift > 0 && n > (UINT64_MAX >> shift)) return bad();
    return n << shift;
  }
  return bad();
}

}  // namespace

Result<ScriptLimits> scriptLimitsSetting(const Settings& settings) {
  ScriptLimits out;
  auto memory = byteCount(settings, "script.memoryLimit", out.memoryLimit);
  if (!memory) return fail(memory.error());
  out.memoryLimit = *memory;
  auto bytes = byteCount(settings, "script.replyLimit.bytes", out.replyLimit.bytes);
  if (!bytes) return fail(bytes.error());
  out.replyLimit.bytes = *bytes;
  // Decoded as signed so that a negative count is reported instead of wrapping to a huge size_t.
  int64_t datagrams = static_cast<int64_t>(out.replyLimit.datagrams);
  if (auto r = settings.decodeKey("script.replyLimit.datagrams", datagrams); !r) {
    return fail(r.error());
  }
  if (datagrams < 0) {
    return fail(errorf("配置解析错误: 'script.replyLimit.datagrams' must not be negative, got {}",
                       datagrams));
  }
  out.replyLimit.datagrams = static_cast<size_t>(datagrams);
  std::string root;
  if (auto r = settings.decodeKey("script.moduleRoot", root); !r) return fail(r.error());
  out.moduleRoot = root;
  return out;
}

}  // namespace udpdrv
