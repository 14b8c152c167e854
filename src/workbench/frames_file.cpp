/*
 * Reads a handwritten frames file in one pass and builds the frames with their expectations.
 * parseFramesFile splits the text into lines: an expect line goes through parseExpectation and is
 * attached to the last frame read, while other lines that are not blank or comments become new
 * frames through parseHex. The first mistake ends the parse; the helpers report it without a
 * position, and parseFramesFile puts the line number in front.
 */
#include "workbench/frames_file.h"

#include <fmt/format.h>

#include "common/text.h"

namespace udpdrv::workbench {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves out the newline, which parseHex tests for itself.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first word of `s` and what follows it, both without surrounding blanks.
std::pair<std::string_view, std::string_view> firstWord(std::string_view s) {
  s = trimSpace(s);
  size_t end = 0;
  while (end < s.size() && !isBlank(s[end])) ++end;
  // When the word reaches the end of `s`, the second part is empty; callers take that as a missing
  // argument.
  return {s.substr(0, end), trimSpace(s.substr(end))};
}

Result<Expectation> parseExpectation(std::string_view rest) {
  Expectation e;
  auto [what, arg] = firstWord(rest);
  if (what == "no") {
    auto [thing, extra] = firstWord(arg);
    if (!extra.empty()) return fail(errorf("unexpected text after 'expect no {}'", thing));
    if (thing == "message" || thing == "messages") {
      e.kind = Expectation::Kind::NoMessage;
    } else if (thing == "reply" || thing == "replies") {
      e.kind = Expectation::Kind::NoReply;
    } else if (thing == "error" || thing == "errors") {
      e.kind = Expectation::Kind::NoError;
    } else {
      return fail(errorf("'expect no' takes message, reply or error, not '{}'", thing));
    }
    return e;
  }
  if (what == "message") {
    e.kind = Expectation::Kind::Message;
    auto [topic, json] = firstWord(arg);
    if (topic.empty()) return fail(Error("'expect message' needs a topic"));
    e.topic = topic;
    // Without JSON, subset stays unset, which is different from an empty object.
    if (!json.empty()) {
      auto tree = json::parse(json);
      if (!tree) return fail(errorf("the expected message is not JSON: {}", tree.error()));
      e.subset = std::move(*tree);
    }
    return e;
  }
  if (what == "reply") {
    e.kind = Expectation::Kind::Reply;
    if (arg.empty()) return fail(Error("'expect reply' needs \"text\" or hex bytes"));
    if (arg.front() == '"') {
      auto tree = json::parse(arg);
      if (!tree || !tree->is_string()) {
        return fail(Error("the expected reply text must be one quoted JSON string"));
      }
      // Going through JSON resolves escapes: "\r\n" in the quoted text becomes two bytes, 0d 0a.
      const std::string text = tree->get<std::string>();
      e.bytes.assign(text.begin(), text.end());
    } else {
      auto bytes = parseHex(arg);
      if (!bytes) return fail(errorf("the expected reply: {}", bytes.error()));
      e.bytes = std::move(*bytes);
    }
    // Catches the quoted form "", which is a valid JSON string but holds no bytes.
    if (e.bytes.empty()) return fail(Error("the expected reply is empty"));
    return e;
  }
  if (what == "log" || what == "error") {
    e.kind = what == "log" ? Expectation::Kind::Log : Expectation::Kind::Error;
    if (arg.empty()) return fail(errorf("'expect {}' needs the text to look for", what));
    e.text = arg;
    return e;
  }
  return fail(errorf("unknown expectation '{}': use message, reply, log, error or no ...", what));
}

}  // namespace

Result<Bytes> parseHex(std::string_view text) {
  Bytes out;
  size_t i = 0;
  while (i < text.size()) {
    if (isBlank(text[i]) || text[i] == '\n') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !isBlank(text[end]) && text[end] != '\n') ++end;
    std::string_view group = text.substr(i, end - i);
    // A bare "0x" keeps its prefix and then fails on the 'x' instead of passing as a group without
    // bytes.
    if (group.size() > 2 && group[0] == '0' && (group[1] == 'x' || group[1] == 'X')) {
      group.remove_prefix(2);
    }
    // Checks every digit first, so hexDigit cannot return -1 in the loop that builds the bytes.
    for (char c : group) {
      if (hexDigit(c) < 0) return fail(errorf("'{}' is not a hex digit", c));
    }
    // A group of whole bytes: a lost digit would shift every later byte.
    if (group.size() % 2 != 0) {
      return fail(errorf("hex group '{}' has an odd number of digits", text.substr(i, end - i)));
    }
    for (size_t k = 0; k < group.size(); k += 2) {
      // The first digit is the high half: "4b" gives 4 << 4 | 11, which is 75.
      out.push_back(static_cast<uint8_t>(hexDigit(group[k]) << 4 | hexDigit(group[k + 1])));
    }
    i = end;
  }
  return out;
}

Result<std::vector<FrameEntry>> parseFramesFile(std::string_view text) {
  std::vector<FrameEntry> frames;
  int number = 0;
  size_t pos = 0;
  // With <=, a text ending in a newline yields one last empty line, which is skipped. The loop
  // still ends, because pos then moves one past the size.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Counted before blank and comment lines are skipped, so reported numbers match what an editor
    // shows.
    ++number;
    const std::string_view trimmed = trimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;

    auto [word, rest] = firstWord(trimmed);
    if (word == "expect") {
      if (frames.empty()) {
        return fail(errorf("line {}: an expect line must follow the frame it is about", number));
      }
      auto e = parseExpectation(rest);
      if (!e) return fail(errorf("line {}: {}", number, e.error()));
      // parseExpectation sees only the words after "expect", so the position and the full line are
      // filled in here.
      e->line = number;
      e->source = trimmed;
      frames.back().expectations.push_back(std::move(*e));
      continue;
    }
    std::string_view hex = trimmed;
    // Lines starting with '#' are already gone, so there is text left of the cut and a frame gets
    // at least one byte or an error.
    if (size_t hash = hex.find('#'); hash != std::string_view::npos) hex = hex.substr(0, hash);
    auto bytes = parseHex(hex);
    if (!bytes) return fail(errorf("line {}: {}", number, bytes.error()));
    frames.push_back(FrameEntry{.line = number, .bytes = std::move(*bytes), .expectations = {}});
  }
  return frames;
}

}  // namespace udpdrv::workbench
