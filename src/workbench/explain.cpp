/*
 * Puts the driver's fixed messages and the outcomes of range rules into one line of plain advice.
 * hintFor looks for known Chinese fragments one after another and returns at the first that
 * matches, so the order of its tests decides which hint wins. An unknown id cut out of such a text
 * goes through unknownIdHint, which asks closestIds for near spellings. explainRange works apart
 * from this: it takes a result that is already computed and rebuilds the rule, the reason and the
 * outcome in words.
 */
#include "workbench/explain.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace udpdrv::workbench {
namespace {

// The text between `before` and the next `after` in `text`, or none.
std::optional<std::string_view> between(std::string_view text, std::string_view before,
                                        std::string_view after) {
  size_t start = text.find(before);
  if (start == std::string_view::npos) return std::nullopt;
  start += before.size();
  // Searching from behind `before` keeps an earlier occurrence of `after` from ending the match
  // too soon.
  size_t end = text.find(after, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

// Levenshtein distance in a single row: after pass i, row[j] is the cost of turning the first i
// bytes of a into the first j of b. "m1" against "m12" gives 1. It counts bytes, so one changed
// multi-byte character can cost more than 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saves the previous pass's row[j] before it is overwritten; the next column needs it as its
      // diagonal.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string quotedList(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += fmt::format("'{}'", id);
  }
  return out;
}

// `where` lands directly behind the word "device", so it must be empty or begin with a space.
std::string unknownIdHint(std::string_view id, std::string_view where,
                          const std::vector<std::string>& knownIds) {
  std::string out = fmt::format(
      "no configured device{} answers to '{}': a result's id must be a device's customID (its "
      "device id when it has none)",
      where, id);
  if (auto close = closestIds(id, knownIds); !close.empty()) {
    out += fmt::format("; closest: {}", quotedList(close));
  } else if (!knownIds.empty()) {
    // With no near spelling, the first five ids in their given order show what ids look like here;
    // the dots appear from the sixth on. With no ids at all the sentence ends without a list.
    constexpr size_t kShown = 5;
    std::vector<std::string> some(knownIds.begin(),
                                  knownIds.begin() + std::min(kShown, knownIds.size()));
    out += fmt::format("; known: {}{}", quotedList(some), knownIds.size() > kShown ? ", ..." : "");
  }
  return out;
}

// fmt's default form is the shortest that reads back as the same double, so 0.1 stays "0.1".
std::string number(double v) { return fmt::format("{}", v); }

// Missing parts are printed as placeholders, so an incomplete condition still shows: a "greater"
// without a value under mode "delta" reads "delta greater ?".
std::string describeCondition(const RangeCondition& c) {
  std::string out = c.Mode.empty() ? "(no mode)" : c.Mode;
  auto bound = [](const std::optional<double>& v) { return v ? number(*v) : std::string("?"); };
  if (c.Condition == "range") {
    out += fmt::format(" range {}…{}", bound(c.MinValue), bound(c.MaxValue));
  } else {
    out +=
        fmt::format(" {} {}", c.Condition.empty() ? "(no condition)" : c.Condition, bound(c.Value));
  }
  if (c.DefaultCondition) out += " (default)";
  return out;
}

std::string conditionList(const std::vector<RangeCondition>& conds) {
  std::string out;
  for (const RangeCondition& c : conds) {
    if (!out.empty()) out += "; ";
    out += describeCondition(c);
  }
  return out;
}

std::string activeText(const udpdrv::Range& range) {
  return range.Active.empty() ? std::string("no active") : "active " + range.Active;
}

}  // namespace

std::vector<std::string> closestIds(std::string_view id, const std::vector<std::string>& known,
                                    size_t count) {
  // Farther than this is another id, not a typing slip.
  const size_t limit = std::max<size_t>(2, id.size() / 3);
  // The limit is 2 for ids of up to 8 bytes, 3 from 9 and 4 from 12. The pointers refer into
  // `known`, which the caller keeps alive during the call.
  std::vector<std::pair<size_t, const std::string*>> scored;
  for (const std::string& k : known) {
    if (k == id) continue;
    size_t d = editDistance(id, k);
    if (d <= limit) scored.emplace_back(d, &k);
  }
  // Must be stable: ids at equal distance keep the order they have in `known`.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& [d, k] : scored) {
    if (out.size() == count) break;
    // `known` may repeat an id; a repeat must not use up one of the `count` places.
    if (std::find(out.begin(), out.end(), *k) == out.end()) out.push_back(*k);
  }
  return out;
}

std::string hintFor(std::string_view text, const std::vector<std::string>& knownIds) {
  // The closing fragment includes the words after the quote mark, so an id that contains a quote
  // itself is still cut out whole.
  if (auto id = between(text, "根据自定义标识 '", "' 未找到设备")) {
    return unknownIdHint(*id, "", knownIds);
  }
  if (text.find("未在设备表中找到自定义标识关联的设备") != std::string_view::npos) {
    auto table = between(text, "设备表=", ",");
    auto id = between(text, ",设备=", ",");
    // For "设备表=t1,设备=m1," this names table t1 and id m1. If either part is missing, the text goes
    // on to the tests below.
    if (table && id) return unknownIdHint(*id, fmt::format(" of table {}", *table), knownIds);
  }
  if (auto tag = between(text, "未在脚本返回值中找数据点 '", "' 的值")) {
    return fmt::format(
        "the device has a data point '{}' but the result's values has no member of that name "
        "(names are case-sensitive): add it to values, or the message goes without it",
        *tag);
  }
  if (text.find("未从 values 字段中解析出有效数据") != std::string_view::npos) {
    return "none of the members of values is a data point of this device: their names must be "
           "the tag ids of its table (`script check` lists them)";
  }
  if (text.find("数据处理脚本未返回有效数据") != std::string_view::npos) {
    return "handler returned nothing (undefined or null): return a list of results, "
           "[{id: '<custom id>', values: {<data point id>: <value>, ...}}], or [] when the "
           "frame has nothing to report";
  }
  // Differs from the fragment tested before it only in the last two characters, so neither may be
  // shortened to their common part.
  if (text.find("数据处理脚本未返回有效对象") != std::string_view::npos) {
    return "handler must return a list (array) of results, each {id: '<custom id>', values: "
           "{<data point id>: <value>, ...}}, optionally with table and time";
  }
  if (text.find("数据处理脚本执行超时") != std::string_view::npos) {
    return "the handler ran past its time limit (--timeout here, script.handlerTimeout in the "
           "driver) and was stopped; the 'at' lines say where it was: look for a loop that "
           "never ends there";
  }
  // Comes before the id and values tests below, so a text holding both this summary and one of
  // those fragments gets this hint.
  if (text.find("数据处理脚本的返回结果全部解析失败") != std::string_view::npos) {
    return "none of the frame's results reached a device: the warnings above say why for each";
  }
  if (text.find("id 字段为空") != std::string_view::npos) {
    return "a result has no id: give each result the custom id of its device";
  }
  if (text.find("values 为空") != std::string_view::npos) {
    return "a result has no values: give it values: {<data point id>: <value>, ...}";
  }
  if (text.find("找到多个设备") != std::string_view::npos) {
    return "devices of several tables answer to this custom id: name the table in the result "
           "(table: '<table id>'), or set allowMultiTables to publish to all of them";
  }
  if (text.find("设备表和设备都未添加数据点") != std::string_view::npos) {
    return "neither the device nor its table defines tags: nothing can be published for it";
  }
  return "";
}

std::optional<std::string> explainRange(const Tag& tag, const std::optional<Decimal>& preVal,
                                        const Decimal& value, const convert::RangeResult& r) {
  const double v = value.toDouble();
  // An empty newValue never equals v, so a dropped value gets past this test and is explained. So
  // is an unchanged value that carries a raw value or an invalid type.
  if (!tag.Range || (r.newValue == v && !r.rawValue && r.invalidType.empty())) return std::nullopt;
  const udpdrv::Range& range = *tag.Range;
  const std::string saved = preVal ? preVal->toString() : std::string("none yet");

  std::string rule;
  std::string why;
  // Two limits take precedence: conditions are described only when at least one limit is missing.
  if (range.MinValue && range.MaxValue) {
    rule = fmt::format("range {}…{}, {}", number(*range.MinValue), number(*range.MaxValue),
                       activeText(range));
    // Whatever is not below the minimum is worded as above the maximum, which relies on values
    // within the limits having left at the early return. With -20…60, -25 reads "-25 is below
    // -20".
    why = fmt::format("{} is {} {}", value.toString(), v < *range.MinValue ? "below" : "above",
                      number(v < *range.MinValue ? *range.MinValue : *range.MaxValue));
  } else {
    const std::vector<RangeCondition> none;
    // Binds to one of two existing vectors without a copy, so `none` must live as long as `conds`.
    const std::vector<RangeCondition>& conds = range.Conditions ? *range.Conditions : none;
    rule = fmt::format("range method {} [{}], {}", range.Method, conditionList(conds),
                       activeText(range));
    // Asks the convert module which condition holds instead of repeating the test here. Whether
    // meeting it speaks for or against the value depends on the method, which the rule text names.
    if (const RangeCondition* hit = convert::firstHolding(conds, preVal, value)) {
      why = fmt::format("{} meets {}", value.toString(), describeCondition(*hit));
    } else {
      why = fmt::format("{} meets none of the conditions", value.toString());
    }
  }
  std::string outcome;
  if (!r.newValue) {
    outcome = "not published";
    if (range.Active == "latest") outcome += " (no saved value yet)";
  } else if (range.Active == "latest") {
    outcome = fmt::format("published as {}, the saved value", number(*r.newValue));
  } else {
    outcome = fmt::format("published as {}", number(*r.newValue));
  }
  // Independent of the published value: the raw value and the type are added even when the outcome
  // is "not published".
  if (r.rawValue) outcome += fmt::format("; {} as {}__invalid", number(*r.rawValue), tag.ID);
  if (!r.invalidType.empty()) {
    outcome += fmt::format("; {}__invalid__type \"{}\"", tag.ID, r.invalidType);
  }
  // For example "temperature: range -20…60, active discard: 75 is above 60 (saved value none yet);
  // not published".
  return fmt::format("{}: {}: {} (saved value {}); {}", tag.ID, rule, why, saved, outcome);
}

}  // namespace udpdrv::workbench
