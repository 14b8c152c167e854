/*
 * Builds each log record as one line of JSON or key=value text and hands it to the output held by
 * a shared handler. `emit` joins the head, the fields the logger already carries and the fields of
 * the call, and only then takes the handler's lock to write. Loggers derived with WithContext
 * share handler and level and differ in their ready-rendered fields. The process-wide logger sits
 * in an atomic shared pointer: it starts as a text logger on stderr and is replaced by InitLogger.
 * The context functions at the end set and read the labels that become fields, with service and
 * project falling back to the process-wide logger's configuration.
 */
#include "common/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/rotating_file.h"

namespace udpdrv::logger {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

namespace detail {

// Shared by a logger and its copies. `make` fills it completely before any logger refers to it, so
// `json` and `out` are read without synchronisation; `minimum` is the atomic that SetLevel
// changes.
struct Handler {
  bool json = false;
  std::shared_ptr<const std::atomic<int>> minimum;  // lowest severity written
  LineWriter out;
  mutable std::mutex mu;  // one record at a time reaches `out`
};

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  // The bounds test comes before the read, so a sequence cut off at the end of the text counts as
  // invalid instead of being read past its end.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Overlong forms and surrogates are refused although their bits fit the pattern: E2 82 AC
    // gives 0x20AC and length 3, while ED A0 80 gives 0xD800 and length 0. `cp` is already written
    // by then, so callers must test the length first.
    return cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // The lead byte F4 alone does not keep the value in range: F4 90 80 80 gives 0x110000, above
    // the last code point, and is refused.
    return cp < 0x10000 || cp > 0x10FFFF ? 0 : 4;
  }
  return 0;
}

// Non-ASCII code points shown as they are: everything but the controls,
// spaces, format characters and private-use ranges. A range list rather than
// the full Unicode tables; unassigned code points count as printable.
bool printableRune(char32_t cp) {
  struct Range {
    char32_t lo, hi;
  };
  // Both ends of each range are inclusive. ASCII is not listed, because the callers deal with
  // bytes below 0x80 before they decode.
  static constexpr Range hidden[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},     {0x061C, 0x061C}, {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : hidden) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

// Decides whether a bare value would be ambiguous in key=value text. An empty value needs quotes
// to be visible at all. A backslash alone does not ask for them, so `C:\tmp` is written as it is,
// but once another character forces quoting the backslash is doubled.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = decodeRune(s, i, cp);
    if (len == 0 || !printableRune(cp)) return true;
    i += len;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advanced before the switch, because each `continue` in it goes straight to the next round
      // of the loop.
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      // Controls without a short escape become two hex digits: 0x1B is written as `\x1b`.
      if (c < ' ' || c == 0x7F) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t cp = 0;
    size_t len = decodeRune(s, i, cp);
    if (len == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      // Only the bad byte is skipped, so decoding picks up again at the next one: E2 followed by
      // `A` comes out as `\xe2A`.
      ++i;
      continue;
    }
    if (printableRune(cp)) {
      out.append(s.data() + i, len);
    } else if (cp < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(cp));
    }
    i += len;
  }
  out.push_back('"');
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out += s;
  }
}

}  // namespace

// The separator goes in front of every key, so rendered fields can be joined by plain
// concatenation. This relies on something standing before them, which `emit` ensures by writing
// the message first.
void appendKey(std::string& out, bool json, std::string_view key) {
  if (json) {
    out.push_back(',');
    json::appendString(out, key, false);
    out.push_back(':');
  } else {
    out.push_back(' ');
    appendText(out, key);
    out.push_back('=');
  }
}

void appendString(std::string& out, bool json, std::string_view value) {
  if (json) {
    json::appendString(out, value, false);
  } else {
    appendText(out, value);
  }
}

// `jsonText` is copied without escaping and must already be a complete JSON value; `text` still
// passes through the quoting rules.
void appendFormatted(std::string& out, bool json, std::string_view jsonText,
                     std::string_view text) {
  if (json) {
    out += jsonText;
  } else {
    appendText(out, text);
  }
}

void appendJson(std::string& out, bool json, const json::Json& value) {
  // A string in text form skips the encoder, whose own quotes would otherwise be escaped and
  // quoted a second time: `ok` stays `ok`. Other kinds are encoded first, so an object {"a":1}
  // appears in text as "{\"a\":1}".
  if (!json && value.is_string()) {
    appendText(out, value.get_ref<const std::string&>());
    return;
  }
  auto encoded = json::encode(value);
  // A value with no JSON form, such as NaN, is replaced by a string with the error, so the rest of
  // the record is still written and stays well formed.
  if (!encoded) {
    appendString(out, json, "!ERROR:" + encoded.error().message());
    return;
  }
  appendFormatted(out, json, *encoded, *encoded);
}

}  // namespace detail

// Returns the text unchanged when every character can be shown, else its quoted and escaped form.
// Unlike needsQuoting it lets spaces, `=`, quotes and the empty string through, since the result
// is not a key=value field.
std::string printable(std::string_view s) {
  auto shows = [&] {
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (c < ' ' || c == 0x7F) return false;
        ++i;
        continue;
      }
      char32_t cp = 0;
      size_t len = detail::decodeRune(s, i, cp);
      if (len == 0 || !detail::printableRune(cp)) return false;
      i += len;
    }
    return true;
  };
  if (shows()) return std::string(s);
  std::string out;
  detail::appendQuoted(out, s);
  return out;
}

namespace {

using detail::Handler;

// Local time in RFC 3339: JSON keeps up to nine fractional digits without
// trailing zeros, text exactly three.
void appendTime(std::string& out, std::chrono::system_clock::time_point now, bool json) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One second
  // is borrowed: -1 ns becomes second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  // The reentrant form is needed because `emit` formats the time before it takes the lock, so
  // several threads may be here at once.
  localtime_r(&t, &local);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec);
  if (json) {
    // A nonzero fraction has at least one nonzero digit, which is what stops the trimming loop.
    // 5000000 ns is padded to 005000000 and trimmed to `.005`.
    if (frac != 0) {
      char digits[10];
      fmt::format_to_n(digits, 9, "{:09}", frac);
      size_t n = 9;
      while (digits[n - 1] == '0') --n;
      out.push_back('.');
      out.append(digits, n);
    }
  } else {
    // Truncates rather than rounds, so 999999999 ns gives `.999` and never spills into the next
    // second.
    fmt::format_to(std::back_inserter(out), ".{:03}", frac / 1'000'000);
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first so that hours and minutes are both computed from a positive
    // number: 19800 seconds gives `+05:30`, -12600 gives `-03:30`.
    offset = offset < 0 ? -offset : offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
  }
}

// Each line is flushed at once, so none waits in the stream's buffer when exitProcess ends the
// process without the normal cleanup. The stream is not owned and must outlive the writer.
LineWriter streamWriter(std::FILE* stream) {
  return [stream](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  };
}

LineWriter outputFor(const Config& cfg) {
  switch (outputKind(cfg)) {
    case OutputKind::File: {
      RotatingFile::Options o;
      o.path = cfg.OutputFile;
      constexpr int64_t mb = 1024 * 1024;
      // The upper bound keeps the multiplication from overflowing. Zero, negative and too large
      // sizes all fall back to 100 MB.
      o.maxBytes = cfg.RotationSize > 0 && cfg.RotationSize < INT64_MAX / mb ? cfg.RotationSize * mb
                                                                             : 100 * mb;
      o.maxBackups = cfg.RotationCount;
      o.maxAgeDays = cfg.MaxAge > 0 ? cfg.MaxAge : 0;
      o.compress = true;
      // Shared ownership lets the returned closure be copied and keeps the file object alive as
      // long as any copy exists.
      auto file = std::make_shared<RotatingFile>(std::move(o));
      return [file](std::string_view line) { (void)file->write(line); };
    }
    case OutputKind::Stderr:
      return streamWriter(stderr);
    case OutputKind::Stdout:
      break;
  }
  return streamWriter(stdout);
}

}  // namespace

// Configured levels grow more verbose as they rise, while severities grow more serious. Level 4
// and every number outside 0 to 5 give Info.
Severity severityOf(LogLevel level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
      return Severity::Error;
    case 3:
      return Severity::Warn;
    case 5:
      return Severity::Debug;
    default:
      return Severity::Info;
  }
}

std::string_view severityName(Severity s) {
  switch (s) {
    case Severity::Debug:
      return "DEBUG";
    case Severity::Warn:
      return "WARN";
    case Severity::Error:
      return "ERROR";
    case Severity::Info:
      break;
  }
  return "INFO";
}

// The names must match exactly. "file" without a path, like any unknown name, ends up as stdout.
OutputKind outputKind(const Config& cfg) {
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) return OutputKind::File;
  if (cfg.Output == "stderr") return OutputKind::Stderr;
  return OutputKind::Stdout;
}

// ---- Logger ------------------------------------------------------------------

Logger Logger::make(const Config& cfg, LineWriter out) {
  // One atomic is shared by the handler, which reads it as `minimum`, and the logger, which writes
  // it through `level_`. Separate variables would leave SetLevel without effect on the output.
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(severityOf(cfg.Level)));
  auto handler = std::make_shared<Handler>();
  handler->json = cfg.Format == "json";
  handler->minimum = level;
  // A writer passed in takes precedence, and the output named in the configuration is then not
  // opened at all.
  handler->out = out ? std::move(out) : outputFor(cfg);
  Logger l;
  l.handler_ = std::move(handler);
  l.level_ = std::move(level);
  l.syslog_ = cfg.Syslog;
  return l;
}

bool Logger::enabled(Severity s) const {
  // Relies on Severity values rising with seriousness. Relaxed order is enough because the level
  // guards no other data.
  return static_cast<int>(s) >= handler_->minimum->load(std::memory_order_relaxed);
}

bool Logger::jsonForm() const { return handler_->json; }

void Logger::SetLevel(LogLevel level) const {
  // Changes the shared variable, not this object, so every copy that shares it follows. That is
  // also why the method can be const.
  level_->store(static_cast<int>(severityOf(level)), std::memory_order_relaxed);
}

bool Logger::IsLevelEnabled(LogLevel level) const { return enabled(severityOf(level)); }

// Does not test the level; callers must ask `enabled` first. `extraFields` must already be
// rendered in this handler's form, with the leading separators appendKey writes.
void Logger::emit(Severity s, std::string_view msg, std::string_view extraFields) const {
  const bool json = handler_->json;
  const auto now = std::chrono::system_clock::now();
  std::string line;
  line.reserve(64 + msg.size() + fields_.size() + extraFields.size());
  if (json) {
    line += R"({"time":")";
    appendTime(line, now, true);
    line += R"(","level":")";
    line += severityName(s);
    line += R"(","msg":)";
    json::appendString(line, msg, false);
  } else {
    line += "time=";
    appendTime(line, now, false);
    line += " level=";
    line += severityName(s);
    line += " msg=";
    detail::appendString(line, false, msg);
  }
  line += fields_;
  line += extraFields;
  line += json ? "}\n" : "\n";
  // Held only while writing, so lines never mix and formatting does not block other threads. The
  // time was taken earlier, so lines from different threads can land slightly out of time order.
  std::lock_guard lock(handler_->mu);
  try {
    handler_->out(line);
  } catch (...) {
    // A record that cannot be written is dropped.
  }
}

// Runs no atexit handlers and no static destructors, so nothing is torn down under threads that
// are still working.
void Logger::exitProcess() { std::_Exit(1); }

std::string Logger::contextFields(const Context& ctx) const {
  std::string out;
  const bool json = jsonForm();
  for (const Field& f : getFields(ctx)) {
    detail::appendKey(out, json, f.key);
    if (const auto* text = std::get_if<std::string>(&f.value)) {
      detail::appendString(out, json, *text);
    } else {
      // `std::get` throws for any other alternative, so a new kind of field value needs its own
      // branch before this one.
      detail::appendValue(out, json, std::get<int64_t>(f.value));
    }
  }
  return out;
}

// Renders the labels once, into a copy; this logger stays as it was. Fields are appended to those
// already carried, not merged by key.
Logger Logger::WithContext(const Context& ctx) const {
  Logger l = *this;
  l.fields_ += contextFields(ctx);
  return l;
}

// ---- the process-wide logger -------------------------------------------------

std::shared_ptr<const Logger> Logger::bootLogger() {
  // Text, INFO and above, stderr; its level variable is not consulted by
  // the output, so SetLevel only matters once InitLogger has run.
  Config cfg;
  cfg.Level = 4;
  Logger l = Logger::make(cfg, streamWriter(stderr));
  l.level_ = std::make_shared<std::atomic<int>>(static_cast<int>(Severity::Info));
  return std::make_shared<const Logger>(std::move(l));
}

// The first call builds the boot logger, and the language makes that initialisation thread-safe,
// so logging works before InitLogger and during static initialisation elsewhere.
std::atomic<std::shared_ptr<const Logger>>& Logger::holder() {
  // Never destroyed: threads may log while the process exits.
  static auto* h = new std::atomic<std::shared_ptr<const Logger>>(bootLogger());
  return *h;
}

// The caller gets its own reference, so the logger it uses stays alive even if InitLogger replaces
// it meanwhile.
std::shared_ptr<const Logger> defaultLogger() { return Logger::holder().load(); }

// Affects later defaultLogger calls only. Loggers derived earlier keep their old handler and
// level, and SetLevel no longer reaches them.
void InitLogger(const Config& cfg, LineWriter out) {
  Logger::holder().store(std::make_shared<const Logger>(Logger::make(cfg, std::move(out))));
}

void SetLevel(LogLevel level) { defaultLogger()->SetLevel(level); }
bool IsLevelEnabled(LogLevel level) { return defaultLogger()->IsLevelEnabled(level); }
Logger WithContext(const Context& ctx) { return defaultLogger()->WithContext(ctx); }

// ---- context labels ----------------------------------------------------------

namespace {

using Key = Context::Key;

// An absent label and an empty one both come back as an empty string.
std::string label(const Context& ctx, Key key) {
  const auto& v = ctx.get(key);
  return v ? *v : std::string();
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

// Two lowercase digits per byte with leading zeros kept, so 0x0A gives `0a` and the length is
// always 2N.
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  std::string out;
  out.reserve(N * 2);
  for (uint8_t b : a) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

// The order of the calls here is the order of the fields in the log line. Labels that are absent
// or empty are left out.
std::vector<Field> getFields(const Context& ctx) {
  std::vector<Field> out;
  auto text = [&](Key key, const char* name) {
    const auto& v = ctx.get(key);
    if (v && !v->empty()) out.push_back({name, *v});
  };
  text(Key::TraceID, "trace_id");
  text(Key::UserID, "user_id");
  text(Key::Tag, "tag");
  if (const auto& err = ctx.stack()) out.push_back({"stack", err->message()});
  if (const auto& span = ctx.span()) {
    // Each ID is tested on its own; one made only of zeros counts as absent.
    if (!allZero(span->traceId)) out.push_back({"traceId", hex(span->traceId)});
    if (!allZero(span->spanId)) out.push_back({"spanId", hex(span->spanId)});
  }
  // Read through the accessor rather than `text` to get the configured default. A service
  // explicitly set to empty in the context overrides that default and so suppresses both fields
  // below.
  std::string service = FromServiceContext(ctx);
  if (!service.empty()) {
    out.push_back({"logType", "__syslog__"});
    out.push_back({"service", std::move(service)});
  }
  text(Key::Module, "module");
  std::string project = FromProjectContext(ctx);
  if (!project.empty()) out.push_back({"projectId", std::move(project)});
  text(Key::Table, "table");
  text(Key::Group, "group");
  text(Key::Suggest, "suggest");
  // An unset focus reads as 0, so zero and negative values are omitted.
  if (int64_t focus = FromFocusContext(ctx); focus > 0) out.push_back({"focus", focus});
  text(Key::TableData, "tableData");
  text(Key::Flow, "flow");
  text(Key::Detail, "detail");
  return out;
}

std::string FromTraceIDContext(const Context& ctx) { return label(ctx, Key::TraceID); }
std::string FromUserIDContext(const Context& ctx) { return label(ctx, Key::UserID); }
std::string FromTagContext(const Context& ctx) { return label(ctx, Key::Tag); }
std::optional<Error> FromStackContext(const Context& ctx) { return ctx.stack(); }
std::string FromServiceContext(const Context& ctx) {
  const auto& v = ctx.get(Key::Service);
  // The string is copied while the temporary shared pointer still holds the logger; returning a
  // reference would outlive it.
  return v ? *v : defaultLogger()->syslog().ServiceName;
}
std::string FromModuleContext(const Context& ctx) { return label(ctx, Key::Module); }
std::string FromProjectContext(const Context& ctx) {
  const auto& v = ctx.get(Key::Project);
  return v ? *v : defaultLogger()->syslog().ProjectId;
}
std::string FromTableContext(const Context& ctx) { return label(ctx, Key::Table); }
std::string FromGroupContext(const Context& ctx) { return label(ctx, Key::Group); }
std::string FromSuggestContext(const Context& ctx) { return label(ctx, Key::Suggest); }
int64_t FromFocusContext(const Context& ctx) { return ctx.focus().value_or(0); }
std::string FromTableDataContext(const Context& ctx) { return label(ctx, Key::TableData); }
std::string FromFlowContext(const Context& ctx) { return label(ctx, Key::Flow); }
std::string FromDetailContext(const Context& ctx) { return label(ctx, Key::Detail); }

// Like the other New...Context functions, takes the context as const and returns the labelled one,
// so the return value must be used.
Context NewTraceIDContext(const Context& ctx, std::string v) {
  return ctx.with(Key::TraceID, std::move(v));
}
Context NewUserIDContext(const Context& ctx, std::string v) {
  return ctx.with(Key::UserID, std::move(v));
}
Context NewTagContext(const Context& ctx, std::string v) {
  return ctx.with(Key::Tag, std::move(v));
}
Context NewStackContext(const Context& ctx, Error err) { return ctx.withStack(std::move(err)); }
Context NewServiceContext(const Context& ctx, std::string v) {
  return ctx.with(Key::Service, std::move(v));
}
Context NewModuleContext(const Context& ctx, std::string v) {
  return ctx.with(Key::Module, std::move(v));
}
Context NewProjectContext(const Context& ctx, std::string v) {
  return ctx.with(Key::Project, std::move(v));
}
Context NewTableContext(const Context& ctx, std::string v) {
  return ctx.with(Key::Table, std::move(v));
}
Context NewGroupContext(const Context& ctx, std::string v) {
  return ctx.with(Key::Group, std::move(v));
}
Context NewSuggestContext(const Context& ctx, std::string v) {
  return ctx.with(Key::Suggest, std::move(v));
}
Context NewFocusContext(const Context& ctx, int64_t focus) { return ctx.withFocus(focus); }
Context NewTableDataContext(const Context& ctx, std::string v) {
  return ctx.with(Key::TableData, std::move(v));
}
Context NewFlowContext(const Context& ctx, std::string v) {
  return ctx.with(Key::Flow, std::move(v));
}
Context NewDetailContext(const Context& ctx, std::string v) {
  return ctx.with(Key::Detail, std::move(v));
}

// Keeps only the message, as the detail; NewStackContext is the one that passes on the error
// itself.
Context NewErrorContext(const Context& ctx, const Error& err) {
  return ctx.withDetail(err.message());
}

// Suggestion and focus are passed on whatever they hold; getFields later drops an empty suggestion
// or a focus below 1.
Context NewErrorContext(const Context& ctx, const LogError& err) {
  return ctx.withDetail(err.ERR.message()).with(Key::Suggest, err.Suggest).withFocus(err.Focus);
}

// Without an error the context comes back unchanged, so callers need not test first.
Context NewErrorContext(const Context& ctx, const std::optional<Error>& err) {
  return err ? NewErrorContext(ctx, *err) : ctx;
}

// The device ID is filed as the table-data label, next to the table it belongs to.
Context NewTDMContext(const Context& ctx, std::string tableId, std::string deviceId,
                      std::string module) {
  return ctx.withTable(std::move(tableId))
      .withTableData(std::move(deviceId))
      .withModule(std::move(module));
}

}  // namespace udpdrv::logger
