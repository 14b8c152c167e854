/*
 * Gives a runtime its `require` and `console`, and the `util` module that scripts reach through
 * require. A require call resolves the id to a file inside the module root, looks in the runtime's
 * own module cache, and otherwise runs the file and caches its module object. Compiled code is
 * shared through a process-wide registry, so a second runtime skips parsing, but module objects
 * stay in the runtime that made them. installRequire must run before setModuleRoot, which looks up
 * the loader state it keeps in the runtime.
 */
#include "script/modules.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <sstream>

#include <quickjs_ext.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "script/script_logger.h"

namespace udpdrv::script {

namespace fs = std::filesystem;

namespace {

// ---- util.format ---------------------------------------------------------------

// %s String(), %d Number(), %j JSON.stringify, %% a percent sign; other
// verbs stay as they are. Arguments left over follow, each after a space.
std::string formatArgs(JSContext* ctx, std::span<JSValueConst> args) {
  // With "%s=%d%%", "a", "5" and "x" the result is "a=5% x": two verbs take "a" and "5", %% takes
  // nothing, and "x" is left over. An undefined first argument counts as an empty format, and a
  // lone % at the end is copied as it is.
  std::string format;
  if (!args.empty() && !JS_IsUndefined(args[0])) format = textOf(ctx, args[0]);
  std::span<JSValueConst> rest = args.empty() ? args : args.subspan(1);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A verb with no argument left is written out unchanged, and an unknown verb does not use up
    // an argument.
    if (next >= rest.size() || (verb != 's' && verb != 'd' && verb != 'j')) {
      out.push_back('%');
      out.push_back(verb);
      continue;
    }
    JSValueConst arg = rest[next++];
    if (verb == 's') {
      out += textOf(ctx, arg);
    } else if (verb == 'd') {
      JSValue n = JS_UNDEFINED;
      double d = 0;
      // Some values, such as a Symbol, throw when converted to a number. The exception is cleared
      // and NaN printed, so that formatting goes on.
      if (JS_ToFloat64(ctx, &d, arg) < 0) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        d = NAN;
      }
      // Turned into text as a script number, so that 5 prints as "5" and not with C++ decimals.
      n = JS_NewFloat64(ctx, d);
      out += textOf(ctx, n);
      JS_FreeValue(ctx, n);
    } else {
      JSValue json = JS_JSONStringify(ctx, arg, JS_UNDEFINED, JS_UNDEFINED);
      // Stands for whatever made JSON.stringify throw, a cycle or a throwing toJSON alike.
      if (JS_IsException(json)) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        out += "[Circular]";
      } else {
        out += textOf(ctx, json);
      }
      JS_FreeValue(ctx, json);
    }
  }
  for (size_t i = next; i < rest.size(); ++i) {
    out.push_back(' ');
    out += textOf(ctx, rest[i]);
  }
  return out;
}

// ---- file modules --------------------------------------------------------------

bool isFile(const fs::path& p) {
  // The error_code form does not throw; a path that is missing or cannot be examined counts as no
  // file.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Tries the exact name before the extensions. They are appended, not substituted: "a.min" leads to
// "a.min.js", not "a.js". A directory is not a regular file and falls through.
std::optional<fs::path> loadAsFile(const fs::path& p) {
  if (isFile(p)) return p;
  for (const char* ext : {".js", ".json"}) {
    fs::path q = p;
    q += ext;
    if (isFile(q)) return q;
  }
  return std::nullopt;
}

std::optional<fs::path> loadAsDirectory(const fs::path& p) {
  fs::path pkg = p / "package.json";
  if (isFile(pkg)) {
    std::ifstream in(pkg);
    // Parsed without exceptions: a malformed manifest, or one without a string "main", is passed
    // over in favour of the index file.
    auto manifest = nlohmann::json::parse(in, nullptr, false);
    if (!manifest.is_discarded() && manifest.is_object() && manifest.contains("main") &&
        manifest["main"].is_string()) {
      // "main" may name a file, with or without its extension, or a folder with an index. It may
      // also contain "..", so the caller has to check where the result lies.
      fs::path main = (p / manifest["main"].get<std::string>()).lexically_normal();
      if (auto f = loadAsFile(main)) return f;
      if (auto f = loadAsFile(main / "index")) return f;
    }
  }
  return loadAsFile(p / "index");
}

// `p` with links resolved lies inside `root` (itself resolved).
bool inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist, which is needed because a base
  // may still lack its extension.
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return false;
  // Compares whole path components, not characters: for the root /srv/app, /srv/app2/x differs at
  // the third component and is outside. The root itself counts as inside.
  auto [r, q] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end();
}

std::optional<fs::path> find(const std::string& id, const fs::path& dir, const fs::path& root) {
  const bool relative = id == "." || id == ".." || id.starts_with("./") || id.starts_with("../");
  if (relative || id.starts_with("/")) {
    fs::path base = (relative ? dir / id : fs::path(id)).lexically_normal();
    if (!inside(root, base)) return std::nullopt;
    if (auto f = loadAsFile(base)) return f;
    return loadAsDirectory(base);
  }
  // node_modules folders from the module's folder up to the root, not above.
  for (fs::path d = dir; inside(root, d); d = d.parent_path()) {
    // From /app/lib with the root /app, this tries /app/lib/node_modules, then /app/node_modules,
    // and stops at / because that is outside. A folder itself called node_modules is skipped, so
    // no node_modules/node_modules is searched.
    if (d.filename() != "node_modules") {
      fs::path base = d / "node_modules" / id;
      if (auto f = loadAsFile(base)) return f;
      if (auto f = loadAsDirectory(base)) return f;
    }
    // The top of the file system is its own parent; without this a root of / would loop forever.
    if (d == d.parent_path()) break;
  }
  return std::nullopt;
}

// The module file for `id` required from `dir`, only when it lies inside
// `root`: a file outside (reached by an absolute path, "..", a package's
// "main" or a link) is as missing as one that does not exist, so that
// require tells nothing about the rest of the file system.
std::optional<fs::path> resolve(const std::string& id, const fs::path& dir, const fs::path& root) {
  auto file = find(id, dir, root);
  if (!file || !inside(root, *file)) return std::nullopt;
  return file;
}

}  // namespace

// ---- the registry ----------------------------------------------------------------

ModuleRegistry& ModuleRegistry::shared() {
  static ModuleRegistry instance;
  return instance;
}

// Returns a shared pointer, so the bytes stay valid for the caller once the lock is released.
std::shared_ptr<const std::vector<uint8_t>> ModuleRegistry::cached(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = compiled_.find(path);
  return it == compiled_.end() ? nullptr : it->second;
}

void ModuleRegistry::store(const std::string& path,
                           std::shared_ptr<const std::vector<uint8_t>> code) {
  std::unique_lock lock(mu_);
  // When two threads compile the same file at once, emplace keeps the first result and drops the
  // second.
  compiled_.emplace(path, std::move(code));
}

namespace {

// Per-runtime state of the loader: the module cache, the built-ins and the
// module root.
struct Loader {
  ScriptRef cache;    // object: path -> module object
  ScriptRef console;  // the console object
  ScriptRef util;     // the util module
  fs::path root;      // set by setModuleRoot; empty: the working directory
  // The root with links resolved, as module paths are compared with it.
  fs::path resolvedRoot() const {
    // Worked out on each call, so that a root set after installRequire takes effect. When links
    // cannot be resolved, the path is only tidied lexically.
    std::error_code ec;
    fs::path r = root.empty() ? fs::current_path(ec) : root;
    fs::path real = fs::weakly_canonical(r, ec);
    return ec ? r.lexically_normal() : real;
  }
};

// The key of the loader among the runtime's kept states.
constexpr char kLoaderKey = 0;

// Declared ahead because the two call each other: requireModule makes a require for each script
// module it runs, and that function calls requireModule.
JsValue makeRequire(Runtime& rt, std::shared_ptr<Loader> loader, fs::path dir);

// The compiled module wrapper function for `path`, from the registry's cache
// or compiled now (and cached).
JSValue moduleFunction(JSContext* ctx, const std::string& path) {
  auto& registry = ModuleRegistry::shared();
  // A hit returns before the file is opened, so a later change on disk goes unseen while the entry
  // exists.
  if (auto code = registry.cached(path)) {
    JSValue fn = JS_ReadObject(ctx, code->data(), code->size(), JS_READ_OBJ_BYTECODE);
    if (JS_IsException(fn)) return fn;
    return JS_EvalFunction(ctx, fn);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return JS_ThrowReferenceError(ctx, "Cannot read module '%s'", path.c_str());
  std::ostringstream ss;
  // The opening part adds no line, so line numbers in errors match the file. The newline before
  // the closing brace keeps a last line that is a // comment from swallowing it.
  ss << "(function (exports, require, module, __filename, __dirname) {" << in.rdbuf() << "\n})";
  std::string source = ss.str();
  // Compiled without running, since the bytecode is written from the compiled form.
  // JS_EvalFunction below then evaluates it, which yields the wrapper function, and consumes `fn`.
  JSValue fn = JS_Eval(ctx, source.c_str(), source.size(), path.c_str(),
                       JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(fn)) return fn;
  size_t size = 0;
  if (uint8_t* bytes = JS_WriteObject(ctx, &size, fn, JS_WRITE_OBJ_BYTECODE)) {
    registry.store(path, std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size));
    js_free(ctx, bytes);
  }
  return JS_EvalFunction(ctx, fn);
}

JsValue requireModule(Runtime& rt, const std::shared_ptr<Loader>& loader, const fs::path& dir,
                      std::string id) {
  JSContext* ctx = rt.context();
  // "node:util" and "util" mean the same. Built-in names are matched before any file lookup, so a
  // module folder of that name cannot replace them.
  if (id.starts_with("node:")) id = id.substr(5);
  if (id == "console") return JsValue::dup(ctx, loader->console.get());
  if (id == "util") return JsValue::dup(ctx, loader->util.get());
  // Resolved before the cache is consulted, so even a module already loaded must lie inside the
  // current root.
  auto file = resolve(id, dir, loader->resolvedRoot());
  if (!file) {
    JS_ThrowReferenceError(ctx, "Cannot find module '%s'", id.c_str());
    return JsValue::exception();
  }
  const std::string path = file->string();
  JSValueConst cache = loader->cache.get();
  JsValue cached(ctx, JS_GetPropertyStr(ctx, cache, path.c_str()));
  // The cache holds module objects, not exports, so a module that replaced module.exports gives
  // the replacement.
  if (cached.isObject()) return JsValue(ctx, JS_GetPropertyStr(ctx, cached.get(), "exports"));

  JsValue module = rt.newObject();
  JsValue exports = rt.newObject();
  // JS_SetPropertyStr takes over the reference it is given; the duplicate leaves `exports` usable
  // below.
  JS_SetPropertyStr(ctx, module.get(), "exports", JS_DupValue(ctx, exports.get()));
  JS_SetPropertyStr(ctx, module.get(), "id", JS_NewString(ctx, path.c_str()));
  JS_SetPropertyStr(ctx, module.get(), "filename", JS_NewString(ctx, path.c_str()));
  if (file->extension() == ".json") {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string json = ss.str();
    JSValue v = JS_ParseJSON(ctx, json.c_str(), json.size(), path.c_str());
    // Nothing is cached yet, so a later require reads the file again.
    if (JS_IsException(v)) return JsValue::exception();
    JS_SetPropertyStr(ctx, module.get(), "exports", v);
  } else {
    JsValue fn(ctx, moduleFunction(ctx, path));
    if (fn.isException()) return fn;
    // Cached before it runs, so that circular requires see the partial exports.
    JS_SetPropertyStr(ctx, cache, path.c_str(), JS_DupValue(ctx, module.get()));
    const fs::path moduleDir = file->parent_path();
    JsValue req = makeRequire(rt, loader, moduleDir);
    JSValueConst argv[] = {exports.get(), req.get(), module.get()};
    JsValue filename(ctx, JS_NewString(ctx, path.c_str()));
    JsValue dirname(ctx, JS_NewString(ctx, moduleDir.string().c_str()));
    JSValueConst all[] = {argv[0], argv[1], argv[2], filename.get(), dirname.get()};
    // The five arguments follow the order of the wrapper's parameters, and `this` is the exports
    // object.
    JsValue r(ctx, JS_Call(ctx, fn.get(), exports.get(), 5, all));
    // Takes the entry out again; otherwise the next require would return the half-filled exports
    // instead of running the module again.
    if (r.isException()) {
      JSAtom a = JS_NewAtom(ctx, path.c_str());
      JS_DeleteProperty(ctx, cache, a, 0);
      JS_FreeAtom(ctx, a);
      return r;
    }
  }
  JS_SetPropertyStr(ctx, module.get(), "loaded", JS_TRUE);
  JS_SetPropertyStr(ctx, cache, path.c_str(), JS_DupValue(ctx, module.get()));
  // Read from the module, not from the local `exports`, because the code may have assigned a new
  // module.exports.
  return JsValue(ctx, JS_GetPropertyStr(ctx, module.get(), "exports"));
}

JsValue makeRequire(Runtime& rt, std::shared_ptr<Loader> loader, fs::path dir) {
  return rt.newFunction("require", [loader = std::move(loader), dir = std::move(dir)](
                                       Runtime& r, JSValueConst, std::span<JSValueConst> args) {
    if (args.empty() || !JS_IsString(args[0]))
      return r.throwTypeError("The \"id\" argument must be of type string");
    std::string id = textOf(r.context(), args[0]);
    if (id.empty()) return r.throwTypeError("The \"id\" argument must be a non-empty string");
    // The script itself requires from the module root.
    const fs::path from = dir.empty() ? loader->resolvedRoot() : dir;
    return requireModule(r, loader, from, std::move(id));
  });
}

Result<JsValue> makeConsole(Runtime& rt) {
  using Write = void (*)(const logger::Logger&, const std::string&);
  struct Method {
    const char* name;
    logger::LogLevel level;
    Write write;
  };
  // Static because the functions below keep a reference to their entry and outlive this call.
  // Messages go through "{}", so braces in a script's text are not read as format fields.
  static constexpr Method kMethods[] = {
      {"log", 4, [](const logger::Logger& l, const std::string& m) { l.Infof("{}", m); }},
      {"info", 4, [](const logger::Logger& l, const std::string& m) { l.Infof("{}", m); }},
      {"debug", 5, [](const logger::Logger& l, const std::string& m) { l.Debugf("{}", m); }},
      {"warn", 3, [](const logger::Logger& l, const std::string& m) { l.Warnf("{}", m); }},
      {"error", 0, [](const logger::Logger& l, const std::string& m) { l.Errorf("{}", m); }},
  };
  JsValue console = rt.newObject();
  for (const Method& m : kMethods) {
    JsValue fn =
        rt.newFunction(m.name, [&m](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
          // With the labels of the script's logger: a console line is the
          // script's as much as a logger line is.
          if (logger::IsLevelEnabled(m.level))
            m.write(logger::WithContext(logContext(r)), formatArgs(r.context(), args));
          return JsValue::undefined();
        });
    if (fn.isException() || !rt.setProperty(console.get(), m.name, std::move(fn))) {
      return fail(errorf("cannot set console.{}", m.name));
    }
  }
  return console;
}

Result<JsValue> makeUtil(Runtime& rt) {
  JsValue util = rt.newObject();
  JsValue fn = rt.newFunction("format", [](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
    // The same formatter as the console's, so both treat the verbs alike.
    return r.newString(formatArgs(r.context(), args));
  });
  if (fn.isException() || !rt.setProperty(util.get(), "format", std::move(fn))) {
    return fail(Error("cannot set util.format"));
  }
  return util;
}

}  // namespace

Result<> installRequire(Runtime& rt) {
  auto console = makeConsole(rt);
  if (!console) return fail(console.error());
  auto util = makeUtil(rt);
  if (!util) return fail(util.error());
  JsValue cache = rt.newObject();
  // Holds the console object that also becomes the global, so require("console") still finds it
  // after a script overwrites the global.
  auto loader = std::make_shared<Loader>(Loader{
      ScriptRef(rt, cache.get()), ScriptRef(rt, console->get()), ScriptRef(rt, util->get()), {}});
  // The key is the address of kLoaderKey; its value plays no part.
  rt.keep(&kLoaderKey, loader);
  if (auto r = rt.setGlobal("require", makeRequire(rt, loader, {})); !r) return r;
  return rt.setGlobal("console", std::move(*console));
}

void setModuleRoot(Runtime& rt, const std::filesystem::path& root) {
  // Does nothing on a runtime without a loader. Modules already loaded keep their folder for
  // relative ids, but what they require is checked against the new root.
  if (auto loader = std::static_pointer_cast<Loader>(rt.kept(&kLoaderKey))) {
    loader->root = root;
  }
}

}  // namespace udpdrv::script
