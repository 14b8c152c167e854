/*
 * Compares what one frame caused with what was expected of it and returns the differences as
 * failures. checkFrame sorts the expectations by kind and picks the matching events: messages and
 * replies are compared by position, while log and error texts are searched for in any line. JSON
 * payloads go through subsetDiff, which lists each difference with its path. Expectations and
 * events are used through pointers into the caller's vectors, which must not change meanwhile.
 */
#include "workbench/expectations.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace udpdrv::workbench {
namespace {

using Kind = Expectation::Kind;
using EventKind = FrameEvent::Kind;

std::string show(const json::Json& v) { return v.dump(); }

// Walks both values together and adds one line per difference. Expected {"a":{"b":1}} against
// {"a":{"b":2,"c":3}} gives "a.b: expected 1, actual 2"; c is ignored, because only expected keys
// are visited.
void diffInto(const json::Json& expected, const json::Json& actual, const std::string& path,
              std::vector<std::string>& out) {
  const std::string where = path.empty() ? "payload" : path;
  if (expected.is_object()) {
    if (!actual.is_object()) {
      out.push_back(fmt::format("{}: expected an object, actual {}", where, show(actual)));
      return;
    }
    for (const auto& [key, value] : expected.items()) {
      const std::string sub = path.empty() ? key : path + "." + key;
      auto found = actual.find(key);
      if (found == actual.end()) {
        out.push_back(fmt::format("{}: missing, expected {}", sub, show(value)));
      } else {
        diffInto(value, *found, sub, out);
      }
    }
    return;
  }
  if (expected.is_array()) {
    if (!actual.is_array()) {
      out.push_back(fmt::format("{}: expected a list, actual {}", where, show(actual)));
      return;
    }
    // Lists are not subsets: the length must match, and elements are compared by index. On a
    // different length the whole list is reported once instead of element by element.
    if (expected.size() != actual.size()) {
      out.push_back(fmt::format("{}: expected {} elements, actual {}: {}", where, expected.size(),
                                actual.size(), show(actual)));
      return;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      diffInto(expected[i], actual[i], fmt::format("{}[{}]", path, i), out);
    }
    return;
  }
  // Compared as doubles, so an expected 1 accepts an actual 1.0.
  if (expected.is_number() && actual.is_number()) {
    if (expected.get<double>() != actual.get<double>()) {
      out.push_back(fmt::format("{}: expected {}, actual {}", where, show(expected), show(actual)));
    }
    return;
  }
  if (expected != actual) {
    out.push_back(fmt::format("{}: expected {}, actual {}", where, show(expected), show(actual)));
  }
}

std::string describeBytes(std::string_view bytes) {
  std::string text = quotedText(bytes);
  return text.empty() ? hexText(bytes) : fmt::format("{}  {}", hexText(bytes), text);
}

std::vector<const FrameEvent*> eventsOf(const std::vector<FrameEvent>& events,
                                        std::initializer_list<EventKind> kinds) {
  std::vector<const FrameEvent*> out;
  for (const FrameEvent& e : events) {
    for (EventKind k : kinds) {
      if (e.kind == k) out.push_back(&e);
    }
  }
  return out;
}

std::string lineOf(const FrameEvent& e) {
  return e.level.empty() ? e.text : fmt::format("{} {}", e.level, e.text);
}

// Messages or replies: the expected ones, in order, against what happened.
void checkSequence(const std::vector<const Expectation*>& expected, const Expectation* none,
                   const std::vector<const FrameEvent*>& actual, bool messages,
                   std::vector<Failure>& failures) {
  // Pairing is strictly by position: if the first of three messages is missing, the second is
  // compared with the first expectation, and so on, so one loss can show up as several failures.
  const char* noun = messages ? "message" : "reply";
  auto describe = [&](const FrameEvent& e) {
    return messages ? fmt::format("{} {}", e.text, e.payload)
                    : fmt::format("to {}  {}", e.text, describeBytes(e.payload));
  };
  // `none` counts only when nothing is expected; next to real expectations it is ignored. All
  // events found against it share one failure.
  if (none != nullptr && expected.empty()) {
    if (actual.empty()) return;
    Failure f{none->line, none->source, {}};
    for (const FrameEvent* e : actual)
      f.details.push_back(fmt::format("actual    {}", describe(*e)));
    failures.push_back(std::move(f));
    return;
  }
  for (size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
    if (i >= expected.size()) {
      failures.push_back(Failure{0,
                                 fmt::format("{} {} was not expected", noun, i + 1),
                                 {fmt::format("actual    {}", describe(*actual[i]))}});
      continue;
    }
    const Expectation& want = *expected[i];
    Failure f{want.line, want.source, {}};
    if (i >= actual.size()) {
      f.details.push_back(fmt::format("actual    nothing: the frame {} {} {}(s)",
                                      messages ? "published" : "sent", actual.size(), noun));
      failures.push_back(std::move(f));
      continue;
    }
    const FrameEvent& got = *actual[i];
    if (messages) {
      std::vector<std::string> diffs;
      if (want.topic != got.text) {
        diffs.push_back(fmt::format("topic: expected {}, actual {}", want.topic, got.text));
      }
      // Without a subset only the topic is checked.
      if (want.subset) {
        auto payload = json::parse(got.payload);
        if (!payload) {
          diffs.push_back(fmt::format("payload is not JSON: {}", payload.error()));
        } else {
          for (auto& d : subsetDiff(*want.subset, *payload)) diffs.push_back(std::move(d));
        }
      }
      if (diffs.empty()) continue;
      f.details.push_back(fmt::format("expected  {}{}{}", want.topic, want.subset ? " " : "",
                                      want.subset ? show(*want.subset) : ""));
      f.details.push_back(fmt::format("actual    {}", describe(got)));
      for (auto& d : diffs) f.details.push_back(std::move(d));
    } else {
      const std::string_view wantBytes(reinterpret_cast<const char*>(want.bytes.data()),
                                       want.bytes.size());
      // Replies must match byte for byte; there is no partial match as with message payloads.
      if (wantBytes == got.payload) continue;
      f.details.push_back(fmt::format("expected  {}", describeBytes(wantBytes)));
      f.details.push_back(fmt::format("actual    {}", describeBytes(got.payload)));
    }
    failures.push_back(std::move(f));
  }
}

void checkText(const Expectation& want, const std::vector<const FrameEvent*>& lines,
               const char* what, std::vector<Failure>& failures) {
  // One matching line is enough, and the same line may satisfy several expectations. The search is
  // case-sensitive and covers the text, not the level. An empty text matches as soon as there is
  // one line.
  for (const FrameEvent* e : lines) {
    if (e->text.find(want.text) != std::string::npos) return;
  }
  Failure f{want.line, want.source, {}};
  f.details.push_back(fmt::format("no {} contains \"{}\"", what, want.text));
  if (lines.empty()) f.details.push_back(fmt::format("actual    no {} at all", what));
  for (const FrameEvent* e : lines) f.details.push_back(fmt::format("actual    {}", lineOf(*e)));
  failures.push_back(std::move(f));
}

}  // namespace

std::vector<std::string> subsetDiff(const json::Json& expected, const json::Json& actual) {
  std::vector<std::string> out;
  diffInto(expected, actual, "", out);
  return out;
}

std::string hexText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // The cast keeps bytes of 0x80 and above from turning negative where char is signed: 0xff
    // prints as ff.
    out += fmt::format("{:02x}", static_cast<uint8_t>(bytes[i]));
  }
  return out;
}

// Returns the bytes as a quoted JSON string, or an empty string when there is no text to show.
// Control characters other than CR, LF and tab rule text out, and so does invalid UTF-8, on which
// the strict dump throws.
std::string quotedText(std::string_view bytes) {
  if (bytes.empty()) return "";
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\r' && c != '\n' && c != '\t') return "";
    if (u == 0x7f) return "";
  }
  try {
    return json::Json(std::string(bytes)).dump(-1, ' ', false, json::Json::error_handler_t::strict);
  } catch (const json::Json::exception&) {
    return "";  // not UTF-8: not text
  }
}

std::vector<Failure> checkFrame(const std::vector<Expectation>& expectations,
                                const std::vector<FrameEvent>& events) {
  std::vector<Failure> failures;
  std::vector<const Expectation*> messages, replies;
  const Expectation* noMessage = nullptr;
  const Expectation* noReply = nullptr;
  for (const Expectation& e : expectations) {
    if (e.kind == Kind::Message) messages.push_back(&e);
    if (e.kind == Kind::Reply) replies.push_back(&e);
    if (e.kind == Kind::NoMessage) noMessage = &e;
    if (e.kind == Kind::NoReply) noReply = &e;
  }
  // Messages are compared only if an expectation speaks of them, so a frame without one may
  // publish anything. Once one is expected, every further message counts as surplus. Replies
  // follow the same rule.
  if (!messages.empty() || noMessage != nullptr) {
    checkSequence(messages, noMessage, eventsOf(events, {EventKind::Message}), true, failures);
  }
  if (!replies.empty() || noReply != nullptr) {
    checkSequence(replies, noReply, eventsOf(events, {EventKind::Reply}), false, failures);
  }
  const auto logs = eventsOf(events, {EventKind::ScriptLog});
  // Warnings count as errors here, so a warning also breaks a NoError expectation.
  const auto errors = eventsOf(events, {EventKind::Warning, EventKind::Error});
  for (const Expectation& e : expectations) {
    if (e.kind == Kind::Log) checkText(e, logs, "line the script logged", failures);
    if (e.kind == Kind::Error) checkText(e, errors, "warning or error", failures);
    if (e.kind == Kind::NoError && !errors.empty()) {
      Failure f{e.line, e.source, {}};
      for (const FrameEvent* w : errors)
        f.details.push_back(fmt::format("actual    {}", lineOf(*w)));
      failures.push_back(std::move(f));
    }
  }
  // In the order of the file; what was not expected at all comes last.
  std::stable_sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) {
    return (a.line == 0 ? INT_MAX : a.line) < (b.line == 0 ? INT_MAX : b.line);
  });
  return failures;
}

}  // namespace udpdrv::workbench
