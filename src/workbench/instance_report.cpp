#include "workbench/instance_report.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"

namespace udpdrv::workbench {
namespace {

// The values a setting understands; any other is silently the same as none.
constexpr std::array<std::string_view, 3> kMethods = {"", "valid", "invalid"};
constexpr std::array<std::string_view, 5> kActives = {"", "fixed", "latest", "discard", "boundary"};
constexpr std::array<std::string_view, 3> kModes = {"number", "delta", "rate"};
constexpr std::array<std::string_view, 3> kConditions = {"range", "greater", "less"};
constexpr std::array<std::string_view, 2> kInvalidActions = {"", "save"};

template <size_t N>
bool oneOf(const std::string& value, const std::array<std::string_view, N>& known) {
  return std::find(known.begin(), known.end(), value) != known.end();
}

template <size_t N>
std::string knownText(const std::array<std::string_view, N>& known) {
  std::string out;
  for (std::string_view k : known) {
    if (k.empty()) continue;
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// A range rule's values outside their sets, and a rule that cannot act.
void rangeProblems(const Tag& tag, std::vector<std::string>& out) {
  const Range& r = *tag.Range;
  auto bad = [&](std::string_view key, const std::string& value, std::string known) {
    out.push_back(fmt::format("tag {}: range {} \"{}\" is none of {} (the rule treats it as none)",
                              tag.ID, key, value, known));
  };
  if (!oneOf(r.Method, kMethods)) bad("method", r.Method, knownText(kMethods));
  if (!oneOf(r.Active, kActives)) bad("active", r.Active, knownText(kActives));
  if (!oneOf(r.InvalidAction, kInvalidActions)) {
    bad("invalidAction", r.InvalidAction, knownText(kInvalidActions));
  }
  const bool limits = r.MinValue && r.MaxValue;
  if (!limits && r.Conditions) {
    for (const RangeCondition& c : *r.Conditions) {
      if (!oneOf(c.Mode, kModes)) bad("condition mode", c.Mode, knownText(kModes));
      if (!oneOf(c.Condition, kConditions)) {
        bad("condition condition", c.Condition, knownText(kConditions));
      }
    }
  }
  if (!limits && (r.MinValue || r.MaxValue)) {
    out.push_back(fmt::format(
        "tag {}: range has only one of minValue and maxValue; a limit needs both", tag.ID));
  } else if (!limits && r.Method.empty() && r.Conditions && !r.Conditions->empty()) {
    out.push_back(fmt::format(
        "tag {}: range has conditions but no method (valid or invalid); they are not applied",
        tag.ID));
  }
}

// What no device can reach in a table: its tags when it has no devices, a
// tag id defined twice (devices take the first), a tag every device
// overrides with its own; and range settings outside their sets.
std::vector<std::string> tagProblems(const model::Model& table) {
  std::vector<std::string> out;
  const std::vector<Tag>& tags = table.Config.Tags;
  if (!tags.empty() && table.Devices.empty()) {
    out.push_back("has tags but no devices: nothing of it can be published");
  }
  std::set<std::string> seen;
  for (const Tag& t : tags) {
    if (trimSpace(t.ID).empty()) {
      out.push_back("a tag has no id: no value can reach it");
    } else if (!seen.insert(t.ID).second) {
      out.push_back(fmt::format("tag {} is defined twice; devices take the first", t.ID));
    } else if (!table.Devices.empty() &&
               std::all_of(table.Devices.begin(), table.Devices.end(), [&](const auto& d) {
                 return std::any_of(d.Config.Tags.begin(), d.Config.Tags.end(),
                                    [&](const Tag& own) { return own.ID == t.ID; });
               })) {
      out.push_back(fmt::format(
          "tag {}: every device defines its own tag {}; the table's is never used", t.ID, t.ID));
    }
    if (t.Range) rangeProblems(t, out);
  }
  for (const model::Device& d : table.Devices) {
    std::set<std::string> own;
    for (const Tag& t : d.Config.Tags) {
      if (!own.insert(t.ID).second) {
        out.push_back(fmt::format("device {}: tag {} is defined twice", d.Id, t.ID));
      }
      if (t.Range) rangeProblems(t, out);
    }
  }
  return out;
}

// What the driver would silently get wrong in an instance, as warning
// lines: members it ignores (a misspelt key), and custom ids that two
// devices of one table share (a result reaches only one). Then what
// it holds: tables, devices with their custom ids, tags. Returns the
// number of warnings.
}  // namespace

size_t reportInstance(const model::DriverInstance& instance,
                      const std::vector<json::UnknownKeys::Found>& unknown, std::ostream& out) {
  size_t warnings = 0;
  auto warn = [&](const std::string& text) {
    ++warnings;
    out << "warning: " << text << "\n";
  };
  for (const auto& u : unknown) {
    warn(fmt::format("unknown key \"{}\" in {} (ignored; it reads: {})", u.key, u.record,
                     fmt::join(u.known, ", ")));
  }
  for (const model::Model& table : instance.Models) {
    for (const std::string& problem : tagProblems(table)) {
      warn(fmt::format("table {}: {}", table.Id, problem));
    }
  }
  for (const model::Model& table : instance.Models) {
    std::map<std::string, std::string> byCustomId;
    for (const model::Device& d : table.Devices) {
      const std::string& cid = d.Config.Settings.CustomId;
      if (cid.empty()) continue;
      auto [it, fresh] = byCustomId.emplace(cid, d.Id);
      if (!fresh) {
        warn(fmt::format(
            "table {}: devices {} and {} share the custom id \"{}\"; a result for it reaches "
            "only one of them",
            table.Id, it->second, d.Id, cid));
      }
    }
  }
  for (const model::Model& table : instance.Models) {
    out << fmt::format("table {} (project {}): {} device(s), tags:", table.Id, table.ProjectId,
                       table.Devices.size());
    for (const auto& t : table.Config.Tags) out << " " << t.ID;
    out << "\n";
    for (const model::Device& d : table.Devices) {
      const std::string& cid = d.Config.Settings.CustomId;
      out << fmt::format("  device {}{}", d.Id,
                         cid.empty() ? std::string() : fmt::format("  custom id \"{}\"", cid));
      if (!d.Config.Tags.empty()) {
        out << "  own tags:";
        for (const auto& t : d.Config.Tags) out << " " << t.ID;
      }
      out << "\n";
    }
  }
  return warnings;
}

}  // namespace udpdrv::workbench
