// The process-wide leveled logger.
//
// One record per line, JSON or key=value text, to stdout, stderr or a
// rotating file. Labels carried by a request `Context` become named fields
// (see `getFields`). `Logger` values are immutable: `WithContext`,
// `WithField` and `NewData` return a new one whose fields are encoded once,
// there, in the form of its output. The current logger lives in an
// atomically replaced holder; `InitLogger` installs a configured one at
// start-up, and until then records go to stderr as text, INFO and above.
//
// Any thread may log at any time. Records of one output are serialised by
// one lock, so each is one uninterrupted line; a failed write is dropped.
//
//   logger::WithContext(ctx.withModule("启动驱动")).Errorf("启动失败, {}", err);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace udpdrv::logger {

// Level numbers as configured: 0-2 ERROR, 3 WARN, 4 INFO, 5 DEBUG, others INFO.
using LogLevel = uint32_t;

enum class Severity : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
Severity severityOf(LogLevel level);
std::string_view severityName(Severity s);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = 0;
  std::string Format;          // "json", else text
  std::string Output;          // "file", "stderr", else stdout
  std::string OutputFile;      // path of the rotating file
  int MaxAge = 0;              // days backups are kept; 0 keeps them
  int RotationTime = 0;        // accepted, not used
  int64_t RotationSize = 0;    // megabytes; 0 means 100
  uint32_t RotationCount = 0;  // backups kept; 0 keeps all
  logger::Syslog Syslog;       // defaults of the service and project fields
};

enum class OutputKind { Stdout, Stderr, File };
// Where `cfg` sends records: "file" needs a path, "stderr" is matched exactly.
OutputKind outputKind(const Config& cfg);

// Receives one complete record, newline included, under the output's lock.
using LineWriter = std::function<void(std::string_view line)>;

// An error that carries advice for the reader of the log.
struct LogError {
  std::string Suggest;
  int64_t Focus = 0;
  Error ERR;
};

// One record field from a context: text, or a number for "focus".
struct Field {
  using Value = std::variant<std::string, int64_t>;
  std::string key;
  Value value;
  bool operator==(const Field&) const = default;
};

// The fields a context's labels give, in this order: trace_id, user_id, tag,
// stack, traceId/spanId, logType+service, module, projectId, table, group,
// suggest, focus, tableData, flow, detail. Service and project fall back to
// the current logger's Syslog defaults only when the label is absent.
std::vector<Field> getFields(const Context& ctx);

namespace detail {
struct Handler;
void appendKey(std::string& out, bool json, std::string_view key);
void appendString(std::string& out, bool json, std::string_view value);
// `jsonText` for JSON output, `text` (quoted when needed) for text output.
void appendFormatted(std::string& out, bool json, std::string_view jsonText, std::string_view text);
void appendJson(std::string& out, bool json, const json::Json& value);

using json::write;
template <class T>
concept JsonWritable = requires(json::Writer& w, const T& v) {
  write(w, v);
};

template <class T>
void appendValue(std::string& out, bool jsonForm, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    appendString(out, jsonForm, std::string_view(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    appendString(out, jsonForm, v.message());
  } else if constexpr (std::is_same_v<T, json::Json>) {
    appendJson(out, jsonForm, v);
  } else if constexpr (JsonWritable<T>) {
    auto encoded = json::encode(v);
    if (!encoded) {
      appendString(out, jsonForm, "!ERROR:" + encoded.error().message());
    } else if constexpr (std::is_arithmetic_v<T> ||
                         std::is_convertible_v<const T&, std::span<const uint8_t>>) {
      appendFormatted(out, jsonForm, *encoded, formatValue(v));
    } else {
      // Records and containers print as their JSON in both forms.
      appendFormatted(out, jsonForm, *encoded, *encoded);
    }
  } else {
    appendString(out, jsonForm, formatValue(v));
  }
}

template <class K, class V, class... Rest>
void appendPairs(std::string& out, bool jsonForm, const K& key, const V& value,
                 const Rest&... rest) {
  static_assert(std::is_convertible_v<const K&, std::string_view>, "field keys are texts");
  appendKey(out, jsonForm, std::string_view(key));
  appendValue(out, jsonForm, value);
  if constexpr (sizeof...(Rest) > 0) appendPairs(out, jsonForm, rest...);
}

template <class... A>
std::string joinValues(const A&... values) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out.push_back(' ');
    first = false;
    udpdrv::detail::appendValue(out, v);
  };
  (one(values), ...);
  return out;
}
}  // namespace detail

// `s` as it is when it shows as written on a terminal or in a log file
// (no control characters or line breaks, valid UTF-8), else in quotes with
// those escaped (Go's %q). For texts from outside (datagrams, scripts) that
// are printed other than through a log record, which escapes its own.
std::string printable(std::string_view s);

class Logger {
 public:
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    logf(Severity::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    logf(Severity::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    logf(Severity::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    logf(Severity::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    logf(Severity::Info, f, std::forward<A>(a)...);
  }
  // Writes at ERROR, then ends the process with status 1; no clean-up runs.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    emit(Severity::Error, fmt::format(f, std::forward<A>(a)...), {});
    exitProcess();
  }

  // Values in their default form, joined by single spaces.
  template <class... A>
  void Debugln(const A&... a) const {
    logln(Severity::Debug, a...);
  }
  template <class... A>
  void Infoln(const A&... a) const {
    logln(Severity::Info, a...);
  }
  template <class... A>
  void Warnln(const A&... a) const {
    logln(Severity::Warn, a...);
  }
  template <class... A>
  void Errorln(const A&... a) const {
    logln(Severity::Error, a...);
  }
  template <class... A>
  void Println(const A&... a) const {
    logln(Severity::Info, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    emit(Severity::Error, detail::joinValues(a...), {});
    exitProcess();
  }

  // As the format methods, with the context's fields attached to this record.
  template <class... A>
  void DebugContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    logContext(Severity::Debug, ctx, f, std::forward<A>(a)...);
  }
  template <class... A>
  void InfoContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    logContext(Severity::Info, ctx, f, std::forward<A>(a)...);
  }
  template <class... A>
  void WarnContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    logContext(Severity::Warn, ctx, f, std::forward<A>(a)...);
  }
  template <class... A>
  void ErrorContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    logContext(Severity::Error, ctx, f, std::forward<A>(a)...);
  }

  Logger WithContext(const Context& ctx) const;
  // Alternating keys and values: WithField("addr", addr, "bytes", n).
  template <class... KV>
  Logger WithField(const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "WithField takes key/value pairs");
    Logger l = *this;
    if constexpr (sizeof...(KV) > 0) detail::appendPairs(l.fields_, jsonForm(), kv...);
    return l;
  }
  template <class T>
  Logger NewData(const T& data) const {
    return WithField("data", data);
  }

  void SetLevel(LogLevel level) const;
  // True when a record of that level would be written.
  bool IsLevelEnabled(LogLevel level) const;
  const logger::Syslog& syslog() const { return syslog_; }

  // A logger writing to `out`, not installed anywhere.
  static Logger make(const Config& cfg, LineWriter out);

 private:
  friend std::shared_ptr<const Logger> defaultLogger();
  friend void InitLogger(const Config& cfg, LineWriter out);
  Logger() = default;
  // The logger in place before InitLogger.
  static std::shared_ptr<const Logger> bootLogger();
  static std::atomic<std::shared_ptr<const Logger>>& holder();

  bool enabled(Severity s) const;
  bool jsonForm() const;
  void emit(Severity s, std::string_view msg, std::string_view extraFields) const;
  [[noreturn]] static void exitProcess();
  std::string contextFields(const Context& ctx) const;

  template <class... A>
  void logf(Severity s, fmt::format_string<A...> f, A&&... a) const {
    // Formatting is skipped for records that would be dropped anyway.
    if (enabled(s)) emit(s, fmt::format(f, std::forward<A>(a)...), {});
  }
  template <class... A>
  void logln(Severity s, const A&... a) const {
    if (enabled(s)) emit(s, detail::joinValues(a...), {});
  }
  template <class... A>
  void logContext(Severity s, const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (enabled(s)) emit(s, fmt::format(f, std::forward<A>(a)...), contextFields(ctx));
  }

  std::shared_ptr<const detail::Handler> handler_;
  std::shared_ptr<std::atomic<int>> level_;  // the level variable SetLevel writes
  logger::Syslog syslog_;
  std::string fields_;  // attached fields, encoded in the handler's form
};

// ---- the process-wide logger -----------------------------------------------

// Installs a logger built from `cfg`; `out`, when given, replaces the output
// that `cfg` names (tests and embedding).
void InitLogger(const Config& cfg, LineWriter out = nullptr);
// The current process-wide logger; never null.
std::shared_ptr<const Logger> defaultLogger();

void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
Logger WithContext(const Context& ctx);
template <class... KV>
Logger WithField(const KV&... kv) {
  return defaultLogger()->WithField(kv...);
}
template <class T>
Logger NewData(const T& data) {
  return defaultLogger()->NewData(data);
}

#define UDPDRV_LOGGER_FORWARD_F(name)                \
  template <class... A>                              \
  void name(fmt::format_string<A...> f, A&&... a) {  \
    defaultLogger()->name(f, std::forward<A>(a)...); \
  }
#define UDPDRV_LOGGER_FORWARD_LN(name) \
  template <class... A>                \
  void name(const A&... a) {           \
    defaultLogger()->name(a...);       \
  }
#define UDPDRV_LOGGER_FORWARD_CTX(name)                                 \
  template <class... A>                                                 \
  void name(const Context& ctx, fmt::format_string<A...> f, A&&... a) { \
    defaultLogger()->name(ctx, f, std::forward<A>(a)...);               \
  }
UDPDRV_LOGGER_FORWARD_F(Debugf)
UDPDRV_LOGGER_FORWARD_F(Infof)
UDPDRV_LOGGER_FORWARD_F(Warnf)
UDPDRV_LOGGER_FORWARD_F(Errorf)
UDPDRV_LOGGER_FORWARD_F(Printf)
UDPDRV_LOGGER_FORWARD_LN(Debugln)
UDPDRV_LOGGER_FORWARD_LN(Infoln)
UDPDRV_LOGGER_FORWARD_LN(Warnln)
UDPDRV_LOGGER_FORWARD_LN(Errorln)
UDPDRV_LOGGER_FORWARD_LN(Println)
UDPDRV_LOGGER_FORWARD_CTX(DebugContext)
UDPDRV_LOGGER_FORWARD_CTX(InfoContext)
UDPDRV_LOGGER_FORWARD_CTX(WarnContext)
UDPDRV_LOGGER_FORWARD_CTX(ErrorContext)
#undef UDPDRV_LOGGER_FORWARD_F
#undef UDPDRV_LOGGER_FORWARD_LN
#undef UDPDRV_LOGGER_FORWARD_CTX

template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  defaultLogger()->Fatalf(f, std::forward<A>(a)...);
}
template <class... A>
[[noreturn]] void Fatalln(const A&... a) {
  defaultLogger()->Fatalln(a...);
}

// ---- context labels --------------------------------------------------------

std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
std::optional<Error> FromStackContext(const Context& ctx);
std::string FromServiceContext(const Context& ctx);  // Syslog default when absent
std::string FromModuleContext(const Context& ctx);
std::string FromProjectContext(const Context& ctx);  // Syslog default when absent
std::string FromTableContext(const Context& ctx);
std::string FromGroupContext(const Context& ctx);
std::string FromSuggestContext(const Context& ctx);
int64_t FromFocusContext(const Context& ctx);
std::string FromTableDataContext(const Context& ctx);
std::string FromFlowContext(const Context& ctx);
std::string FromDetailContext(const Context& ctx);

Context NewTraceIDContext(const Context& ctx, std::string traceId);
Context NewUserIDContext(const Context& ctx, std::string userId);
Context NewTagContext(const Context& ctx, std::string tag);
Context NewStackContext(const Context& ctx, Error err);
Context NewServiceContext(const Context& ctx, std::string service);
Context NewModuleContext(const Context& ctx, std::string module);
Context NewProjectContext(const Context& ctx, std::string project);
Context NewTableContext(const Context& ctx, std::string table);
Context NewGroupContext(const Context& ctx, std::string group);
Context NewSuggestContext(const Context& ctx, std::string suggest);
Context NewFocusContext(const Context& ctx, int64_t focus);
Context NewTableDataContext(const Context& ctx, std::string tableData);
Context NewFlowContext(const Context& ctx, std::string flow);
Context NewDetailContext(const Context& ctx, std::string detail);

// The error's text as "detail"; a LogError adds its suggestion and focus.
// Without an error the context comes back unchanged.
Context NewErrorContext(const Context& ctx, const Error& err);
Context NewErrorContext(const Context& ctx, const LogError& err);
Context NewErrorContext(const Context& ctx, const std::optional<Error>& err);
Context NewTDMContext(const Context& ctx, std::string tableId, std::string deviceId,
                      std::string module);

}  // namespace udpdrv::logger
