/*
 * Gives a script runtime its `logger` and `apilib` globals. Each function on `logger` holds a
 * shared Log, turns its arguments into one line and writes it through the process logger with the
 * Log's labels. The same labels are stored in the runtime, where logContext finds them again, so a
 * later installLogger replaces both the object and the labels. `apilib` needs no Log and can be
 * installed on its own.
 */
#include "script/script_logger.h"

#include <chrono>
#include <thread>

#include <quickjs_ext.h>

#include "common/logger.h"

namespace udpdrv::script {

namespace {

using Writer = void (*)(const logger::Logger&, const std::string&);

struct Level {
  const char* name;
  logger::LogLevel level;
  Writer write;
};

// The writers pass the text as an argument of "{}", so braces in a script's message are printed
// and not read as format fields.
constexpr Level kLevels[] = {
    {"Debug", 5, [](const logger::Logger& l, const std::string& m) { l.Debugf("{}", m); }},
    {"Info", 4, [](const logger::Logger& l, const std::string& m) { l.Infof("{}", m); }},
    {"Warn", 3, [](const logger::Logger& l, const std::string& m) { l.Warnf("{}", m); }},
    {"Error", 0, [](const logger::Logger& l, const std::string& m) { l.Errorf("{}", m); }},
};

// The arguments in their native default form, joined by single spaces.
std::string joinArgs(Runtime& rt, std::span<JSValueConst> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += formatScriptValue(rt, args[i]);
  }
  return out;
}

// Key of the runtime's current log labels (Runtime::keep).
constexpr char kLabelsKey = 0;

}  // namespace

LogOption SetGroup(std::string group) {
  return [group = std::move(group)](LogOptions& o) { o.Group = group; };
}

LogOption SetModule(std::string module) {
  return [module = std::move(module)](LogOptions& o) { o.Module = module; };
}

Context Log::context() const {
  Context ctx;
  if (!options_.Key.empty()) ctx = ctx.withTable(options_.Key);
  if (!options_.Group.empty()) ctx = ctx.withGroup(options_.Group);
  if (!options_.Module.empty()) ctx = ctx.withModule(options_.Module);
  if (!options_.Project.empty()) ctx = ctx.withProject(options_.Project);
  return ctx;
}

const std::shared_ptr<const Log>& logLib() {
  static const std::shared_ptr<const Log> instance = std::make_shared<const Log>(LogOptions{});
  return instance;
}

Result<> installLogger(Runtime& rt, std::shared_ptr<const Log> log) {
  JsValue obj = rt.newObject();
  for (const Level& lv : kLevels) {
    // The function outlives this call: it shares ownership of the Log, and its reference to lv
    // stays valid because kLevels has static storage.
    JsValue fn =
        rt.newFunction(lv.name, [log, &lv](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
          // The process logger is read at each call: it is configured after the
          // default script logger exists.
          if (logger::IsLevelEnabled(lv.level))
            lv.write(logger::WithContext(log->context()), joinArgs(r, args));
          return JsValue::undefined();
        });
    if (fn.isException() || !rt.setProperty(obj.get(), lv.name, std::move(fn))) {
      return fail(errorf("cannot set logger.{}", lv.name));
    }
  }
  if (auto r = rt.setGlobal("logger", std::move(obj)); !r) return r;
  // Stored last, so a failed install leaves the previous logger's labels in place. The address of
  // kLabelsKey is the key; its value is never read.
  rt.keep(&kLabelsKey, std::make_shared<Context>(log->context()));
  return {};
}

Context logContext(const Runtime& rt) {
  auto labels = std::static_pointer_cast<const Context>(rt.kept(&kLabelsKey));
  return labels != nullptr ? *labels : Context();
}

Result<> SetVM(Runtime& rt, std::initializer_list<LogOption> options) {
  LogOptions o;
  // Later options win: SetGroup("a") followed by SetGroup("b") leaves group b.
  for (const auto& opt : options) opt(o);
  return installLogger(rt, std::make_shared<const Log>(std::move(o)));
}

Result<> installApilib(Runtime& rt) {
  JsValue obj = rt.newObject();
  JsValue fn =
      rt.newFunction("SleepMill", [](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
        int64_t ms = 0;
        // A missing argument means no pause. A value that cannot be converted leaves an exception
        // pending, which is cleared here so that the script goes on, also without a pause.
        if (!args.empty() && JS_ToInt64Sat(r.context(), &ms, args[0]) < 0) {
          JS_FreeValue(r.context(), JS_GetException(r.context()));
          ms = 0;
        }
        // A pause never outlasts the run's time limit.
        if (ms > 0) r.sleepFor(std::chrono::milliseconds(ms));
        return JsValue::undefined();
      });
  if (fn.isException() || !rt.setProperty(obj.get(), "SleepMill", std::move(fn))) {
    return fail(Error("cannot set apilib.SleepMill"));
  }
  return rt.setGlobal("apilib", std::move(obj));
}

}  // namespace udpdrv::script
