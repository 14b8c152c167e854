#include "script/library.h"

#include <mutex>
#include <random>
#include <vector>

#include <quickjs_ext.h>

#include "common/logger.h"
#include "script/buffer.h"
#include "script/bundles.h"
#include "script/crc.h"
#include "script/modules.h"
#include "script/script_logger.h"

namespace udpdrv::script {

const ResponseError HandlerError = New400Response(100040004, "脚本函数handler未找到");

namespace {

constexpr size_t kLoadGcThreshold = 64u << 20;

// The bundles' bytecode, checked once; read-only afterwards.
struct Packages {
  std::vector<Program> programs;
};

const Packages& packages() {
  static const Packages instance = [] {
    Packages p;
    // One scratch runtime proves every bundle loads, so that a broken
    // resource stops the process at once rather than every GetVm.
    JSRuntime* rt = JS_NewRuntime();
    JSContext* ctx = JS_NewContext(rt);
    for (size_t i = 0; i < detail::kBundleCount; ++i) {
      const auto& b = detail::kBundles[i];
      std::string path(b.path);
      if (b.data == nullptr || b.size == 0)
        logger::Fatalf("read {} err,{}", path, "empty embedded resource");
      JSValue fn = JS_ReadObject(ctx, b.data, b.size, JS_READ_OBJ_BYTECODE);
      if (JS_IsException(fn)) {
        JSValue exc = JS_GetException(ctx);
        const char* s = JS_ToCString(ctx, exc);
        std::string text = s ? s : "unreadable bytecode";
        if (s) JS_FreeCString(ctx, s);
        JS_FreeValue(ctx, exc);
        logger::Fatalf("compile {} err,{}", path, text);
      }
      JS_FreeValue(ctx, fn);
      p.programs.push_back(Program::embedded(path, std::span<const uint8_t>(b.data, b.size)));
    }
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
    return p;
  }();
  return instance;
}

ResponseError wrap(int code, const Error& e) {
  return WrapResponseWithField(e, 400, "", code, json::Json::object(), "");
}

// crypto-js draws its random numbers from globalThis.crypto.getRandomValues,
// looked up when the bundle loads.
Result<> installCrypto(Runtime& rt) {
  JsValue crypto = rt.newObject();
  JsValue fn =
      rt.newFunction("getRandomValues", [](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
        JSContext* ctx = r.context();
        if (args.empty() || JSX_GetObjectKind(ctx, args[0]) == JSX_KIND_NONE) {
          return r.throwTypeError("getRandomValues needs a typed array");
        }
        size_t offset = 0, length = 0, perElement = 0;
        JsValue ab(ctx, JS_GetTypedArrayBuffer(ctx, args[0], &offset, &length, &perElement));
        if (ab.isException()) return ab;
        size_t size = 0;
        uint8_t* data = JS_GetArrayBuffer(ctx, &size, ab.get());
        if (data == nullptr) return JsValue::exception();
        thread_local std::random_device device;
        for (size_t i = 0; i < length && offset + i < size; i += 4) {
          uint32_t v = device();
          for (size_t k = 0; k < 4 && i + k < length; ++k)
            data[offset + i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        return JsValue::dup(ctx, args[0]);
      });
  if (fn.isException() || !rt.setProperty(crypto.get(), "getRandomValues", std::move(fn))) {
    return fail(Error("cannot set crypto.getRandomValues"));
  }
  return rt.setGlobal("crypto", std::move(crypto));
}

Result<> setAlias(Runtime& rt, const char* alias, const char* global) {
  JsValue g = rt.globalObject();
  return rt.setGlobal(alias, rt.getProperty(g.get(), global));
}

}  // namespace

void initPackages() { (void)packages(); }

std::expected<std::unique_ptr<Runtime>, ResponseError> GetVm() {
  const Packages& pk = packages();
  auto created = Runtime::create();
  if (!created) return std::unexpected(wrap(100040001, created.error()));
  std::unique_ptr<Runtime> rt = std::move(*created);

  if (auto r = installRequire(*rt); !r) return std::unexpected(wrap(100040001, r.error()));
  if (auto r = rt->setGlobal("_state", rt->toValue(Value::map())); !r) {
    return std::unexpected(wrap(100040001, r.error()));
  }
  if (auto r = installCrypto(*rt); !r) return std::unexpected(wrap(100040001, r.error()));

  // Loading makes long-lived objects, not garbage: cycle collections in
  // between cost a fifth of the load for nothing. Afterwards the threshold
  // follows the heap as the interpreter's own collections would set it.
  JS_SetGCThreshold(rt->jsRuntime(), kLoadGcThreshold);
  for (const Program& program : pk.programs) {
    if (auto r = rt->run(program); !r) return std::unexpected(wrap(100040002, r.error()));
  }
  JS_SetGCThreshold(rt->jsRuntime(), static_cast<size_t>(rt->memoryUsed()) * 3 / 2);

  // The buffer bundle leaves its module object in `Buffer`; scripts get the
  // class, with native 64-bit methods (the library's need BigInt arguments).
  JsValue global = rt->globalObject();
  JsValue module = rt->getProperty(global.get(), "Buffer");
  JsValue cls = rt->getProperty(module.get(), "Buffer");
  JsValue proto = cls.isObject() ? rt->getProperty(cls.get(), "prototype") : JsValue();
  if (!proto.isObject())
    return std::unexpected(wrap(100040002, Error("the buffer bundle defines no Buffer class")));
  if (auto r = detail::installBuffer64(*rt, proto.get()); !r)
    return std::unexpected(wrap(100040002, r.error()));

  Result<> aliases[] = {
      setAlias(*rt, "_", "lodash"),        setAlias(*rt, "CryptoJS", "cryptoJs"),
      rt->setGlobal("Buffer", cls),        setAlias(*rt, "formulajs", "formulajsformulajs"),
      setAlias(*rt, "iconv", "iconvLite"),
  };
  for (auto& r : aliases) {
    if (!r) return std::unexpected(wrap(100040002, r.error()));
  }

  if (auto r = installApilib(*rt); !r) return std::unexpected(wrap(100040002, r.error()));
  if (auto r = installLogger(*rt, logLib()); !r) return std::unexpected(wrap(100040002, r.error()));
  // Its failure leaves a partial `crc` object; the runtime is still usable.
  (void)AttachCrc(*rt);
  return rt;
}

Result<std::unique_ptr<Runtime>> GetVmCallback(const VmCallback& callback) {
  auto rt = GetVm();
  if (!rt) return fail(rt.error().toError());
  if (callback) {
    if (auto r = callback(**rt); !r) return fail(r.error());
  }
  return std::move(*rt);
}

}  // namespace udpdrv::script
