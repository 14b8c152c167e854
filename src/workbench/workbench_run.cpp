/*
 * Loads all inputs, builds one script runner and passes the frames through it in order, printing a
 * report for each. Frames from a frames file, a capture or the command line are first brought into
 * one common form, so the main loop does not care where they came from. The events a frame returns
 * serve twice: they are printed and counted, and they are compared with the frame's expectations.
 * An unusable input ends the run with 2 before any frame is processed; a runner that cannot be
 * built, or a failed expectation, gives 1.
 */
#include "workbench/workbench_run.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "driver/config_model.h"
#include "workbench/expectations.h"
#include "workbench/frames_file.h"
#include "workbench/pcap_reader.h"
#include "workbench/records_file.h"
#include "workbench/script_runner.h"

namespace udpdrv::workbench {
namespace {

using EventKind = FrameEvent::Kind;

struct Frame {
  std::string label;  // where it comes from: "frames.txt:4", "packet 3"
  UdpAddress from;
  Bytes bytes;
  // Not owned: points into the parsed frames file held by runFrames. Null for frames from --hex or
  // a capture, which carry no expectations.
  const std::vector<Expectation>* expectations = nullptr;
};

// The error text already names the path, so callers print it as it is; they add the path
// themselves only to parse errors.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errorf("cannot read {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A view of the same bytes without a copy, valid only while `b` lives and is not resized.
std::string_view asText(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// One event as a report line: a tag column, then what happened.
void printEvent(std::ostream& out, const FrameEvent& e, bool verbose) {
  // Further lines of a text (a stack trace) stay in the text column.
  auto line = [&](std::string_view tag, std::string_view text) {
    // Two spaces, the tag padded to nine and one more space put the text at column 12. The indent
    // of 12 below and the other {:<9} lines in runFrames rely on this width.
    out << fmt::format("  {:<9} ", tag);
    for (size_t start = 0;;) {
      size_t end = text.find('\n', start);
      // On the last line `end` is npos, and substr cuts the huge count down to what is left. The
      // text "a\nb" prints "a" after the tag and "b" under it.
      out << text.substr(start, end - start) << "\n";
      if (end == std::string_view::npos) break;
      out << std::string(12, ' ');
      start = end + 1;
    }
  };
  auto leveled = [&] { return e.level.empty() ? e.text : fmt::format("{} {}", e.level, e.text); };
  switch (e.kind) {
    case EventKind::ScriptLog:
      line("log", leveled());
      break;
    case EventKind::Context:
      line("context", e.text);
      break;
    case EventKind::Reply: {
      // The hex form is always shown; the quoted text is added only when quotedText returns
      // something.
      std::string text = quotedText(e.payload);
      line("reply", fmt::format("to {}  {}{}{}", e.text, hexText(e.payload),
                                text.empty() ? "" : "  ", text));
      break;
    }
    case EventKind::Message:
      line("publish", fmt::format("{} {}", e.text, e.payload));
      break;
    case EventKind::Note:
      line("note", e.text);
      break;
    case EventKind::Warning:
      line("warning", leveled());
      break;
    case EventKind::Error:
      line("error", e.text);
      break;
    case EventKind::Debug:
      if (verbose) line("debug", e.text);
      break;
    case EventKind::Hint:
      // The empty tag puts the hint in the text column, under the line before it.
      line("", "hint: " + e.text);
      break;
    case EventKind::Range:
      if (verbose) line("range", e.text);
      break;
  }
}

// `errors` includes warnings. `checked` and `failed` count frames, not single expectations: a
// frame with three failures adds one to `failed`.
struct Totals {
  size_t frames = 0, messages = 0, replies = 0, errors = 0;
  size_t checked = 0, failed = 0;
};

}  // namespace

int runFrames(const RunArgs& args, std::ostream& out, std::ostream& err) {
  // Inputs first: a problem with one of them is the caller's to fix (2).
  std::shared_ptr<TableDataSource> records;
  // Without --records the pointer stays null and is passed to the runner like that.
  if (!args.records.empty()) {
    auto text = readFile(args.records);
    if (!text) {
      err << text.error().message() << "\n";
      return 2;
    }
    auto parsed =
        RecordsFile::parse(*text, std::filesystem::path(args.records).filename().string());
    if (!parsed) {
      err << fmt::format("{}: {}\n", args.records, parsed.error());
      return 2;
    }
    records = std::make_shared<RecordsFile>(std::move(*parsed));
  }

  UdpAddress source;
  // Captured datagrams bring their own source address, so nothing is resolved for them.
  if (args.pcap.empty()) {
    auto resolved = UdpAddress::resolve(args.from.value_or(kDefaultSource));
    if (!resolved) {
      err << fmt::format("--from: {}\n", resolved.error());
      return 2;
    }
    source = *resolved;
  }

  // Lives as long as `frames`, which keeps pointers to the expectations inside it. It must not be
  // changed once the frames have been added.
  std::vector<FrameEntry> entries;
  std::vector<std::string> notes;
  std::vector<Frame> frames;
  if (!args.file.empty()) {
    auto text = readFile(args.file);
    if (!text) {
      err << text.error().message() << "\n";
      return 2;
    }
    auto parsed = parseFramesFile(*text);
    if (!parsed) {
      err << fmt::format("{}: {}\n", args.file, parsed.error());
      return 2;
    }
    entries = std::move(*parsed);
    const std::string name = std::filesystem::path(args.file).filename().string();
    for (const FrameEntry& e : entries) {
      frames.push_back({fmt::format("{}:{}", name, e.line), source, e.bytes, &e.expectations});
    }
  } else if (!args.pcap.empty()) {
    auto capture = readPcap(args.pcap, PcapOptions{.port = args.port});
    if (!capture) {
      err << capture.error().message() << "\n";
      return 2;
    }
    notes = std::move(capture->notes);
    for (CapturedDatagram& d : capture->datagrams) {
      frames.push_back({fmt::format("packet {}", d.packet), d.from, std::move(d.payload), nullptr});
    }
  } else {
    for (const std::string& hex : args.hex) {
      auto bytes = parseHex(hex);
      if (!bytes) {
        err << fmt::format("--hex {}: {}\n", hex, bytes.error());
        return 2;
      }
      // Hex text that decodes to no bytes is an input error here, not an empty datagram.
      if (bytes->empty()) {
        err << "--hex: no bytes\n";
        return 2;
      }
      frames.push_back({"", source, std::move(*bytes), nullptr});
    }
  }

  // An input file that cannot be read or decoded is a usage problem (2),
  // as for --records and --file; the script's own problems are 1.
  auto instanceText = readFile(args.instance);
  if (!instanceText) {
    err << instanceText.error().message() << "\n";
    return 2;
  }
  auto instance = model::decodeDriverInstance(*instanceText);
  if (!instance) {
    err << fmt::format("解析驱动配置失败, {}\n", instance.error());
    return 2;
  }
  ScriptRunner::Options options{.records = records, .handlerTimeout = args.handlerTimeout};
  if (!args.script.empty()) {
    auto script = readFile(args.script);
    if (!script) {
      err << script.error().message() << "\n";
      return 2;
    }
    // Has to happen before the runner is created, as `instance` is moved into it.
    instance->Config.Settings.ParseScript = std::move(*script);
    options.scriptName = std::filesystem::path(args.script).filename().string();
    options.scriptAsWritten = true;
  }
  // One runner serves all frames, so what the script keeps in its globals carries over and the
  // order of the frames matters.
  auto runner = ScriptRunner::create(std::move(*instance), std::move(options));
  if (!runner) {
    err << runner.error().message() << "\n";
    return 1;
  }

  if (auto setup = (*runner)->setupEvents(); !setup.empty()) {
    bool shown = false;
    for (const FrameEvent& e : setup) {
      // Skips the same kinds that printEvent hides without --verbose. If the two differed, the
      // "setup" heading could appear with nothing under it.
      if ((e.kind == EventKind::Debug || e.kind == EventKind::Range) && !args.verbose) continue;
      if (!shown) out << "setup\n";
      shown = true;
      printEvent(out, e, args.verbose);
    }
    if (shown) out << "\n";
  }
  for (const std::string& note : notes) out << fmt::format("note: {}\n", note);
  if (!notes.empty()) out << "\n";

  Totals totals;
  for (const Frame& f : frames) {
    ++totals.frames;
    out << fmt::format("frame {}{}{}  from {}  {} bytes\n", totals.frames,
                       f.label.empty() ? "" : "  ", f.label, f.from.toString(), f.bytes.size());
    out << fmt::format("  {:<9} {}\n", "hex", hexText(asText(f.bytes)));
    const std::vector<FrameEvent> events = (*runner)->runFrame(f.from, f.bytes);
    for (const FrameEvent& e : events) {
      printEvent(out, e, args.verbose);
      // Each comparison adds 1 or 0.
      totals.messages += e.kind == EventKind::Message;
      totals.replies += e.kind == EventKind::Reply;
      totals.errors += e.kind == EventKind::Error || e.kind == EventKind::Warning;
    }
    if (f.expectations != nullptr && !f.expectations->empty()) {
      ++totals.checked;
      // Gets the full list of events, including those printEvent left out of the report.
      auto failures = checkFrame(*f.expectations, events);
      if (failures.empty()) {
        out << fmt::format("  {:<9} {} expectation(s) met\n", "ok", f.expectations->size());
      } else {
        ++totals.failed;
        // Expectations come from a frames file only, so args.file is set whenever this is reached.
        const std::string name = std::filesystem::path(args.file).filename().string();
        for (const Failure& failure : failures) {
          // A failure with a line number is shown as file:line: source; one without prints its
          // source text alone.
          out << fmt::format("  {:<9} {}\n", "FAILED",
                             failure.line > 0
                                 ? fmt::format("{}:{}: {}", name, failure.line, failure.source)
                                 : failure.source);
          for (const std::string& d : failure.details) out << fmt::format("  {:<9}   {}\n", "", d);
        }
      }
    }
    out << "\n";
    // A pipe or a CI log shows each frame as it is done.
    out.flush();
  }

  out << fmt::format("{} frame(s): {} message(s), {} reply(ies), {} warning(s) or error(s)",
                     totals.frames, totals.messages, totals.replies, totals.errors);
  if (totals.checked > 0) {
    // With five frames checked and one failed this prints 4 passed, 1 failed. Frames without
    // expectations are in neither number.
    out << fmt::format("; expectations: {} frame(s) passed, {} failed",
                       totals.checked - totals.failed, totals.failed);
  }
  out << "\n";
  out.flush();
  // Warnings and errors in the report do not change the status by themselves: a run without
  // expectations returns 0 even if its frames had errors.
  return totals.failed > 0 ? 1 : 0;
}

}  // namespace udpdrv::workbench
