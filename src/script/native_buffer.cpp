#include "script/native_buffer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include <quickjs_ext.h>

namespace udpdrv::script {

namespace {

enum class Kind : uint8_t { Unsigned, Signed, Float, Double, UnsignedN, SignedN };

struct Reader {
  const char* name;
  Kind kind;
  uint8_t size;  // bytes read; the N kinds take theirs from byteLength
  bool bigEndian;
};

// The library assigns each alias the very function of its readUInt* name;
// installation keeps that (one native per original function).
constexpr Reader kReaders[] = {
    {"readUInt8", Kind::Unsigned, 1, false},    {"readUint8", Kind::Unsigned, 1, false},
    {"readUInt16LE", Kind::Unsigned, 2, false}, {"readUint16LE", Kind::Unsigned, 2, false},
    {"readUInt16BE", Kind::Unsigned, 2, true},  {"readUint16BE", Kind::Unsigned, 2, true},
    {"readUInt32LE", Kind::Unsigned, 4, false}, {"readUint32LE", Kind::Unsigned, 4, false},
    {"readUInt32BE", Kind::Unsigned, 4, true},  {"readUint32BE", Kind::Unsigned, 4, true},
    {"readUIntLE", Kind::UnsignedN, 0, false},  {"readUintLE", Kind::UnsignedN, 0, false},
    {"readUIntBE", Kind::UnsignedN, 0, true},   {"readUintBE", Kind::UnsignedN, 0, true},
    {"readInt8", Kind::Signed, 1, false},       {"readInt16LE", Kind::Signed, 2, false},
    {"readInt16BE", Kind::Signed, 2, true},     {"readInt32LE", Kind::Signed, 4, false},
    {"readInt32BE", Kind::Signed, 4, true},     {"readIntLE", Kind::SignedN, 0, false},
    {"readIntBE", Kind::SignedN, 0, true},      {"readFloatLE", Kind::Float, 4, false},
    {"readFloatBE", Kind::Float, 4, true},      {"readDoubleLE", Kind::Double, 8, false},
    {"readDoubleBE", Kind::Double, 8, true},
};

constexpr auto kNames = [] {
  std::array<const char*, std::size(kReaders)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kReaders[i].name;
  return names;
}();

JSValueConst arg(int argc, JSValueConst* argv, int i) { return i < argc ? argv[i] : JS_UNDEFINED; }

// `v >>> 0` for the values whose conversion runs no script code and cannot
// throw; none for the others (objects, strings, symbols, BigInts), which the
// library's code converts itself.
std::optional<uint32_t> plainUint32(JSContext* ctx, JSValueConst v) {
  switch (JS_VALUE_GET_TAG(v)) {
    case JS_TAG_INT:
      return static_cast<uint32_t>(JS_VALUE_GET_INT(v));
    case JS_TAG_FLOAT64:
    case JS_TAG_BOOL:
    case JS_TAG_NULL:
    case JS_TAG_UNDEFINED: {
      int32_t i = 0;
      JS_ToInt32(ctx, &i, v);  // ToInt32 and ToUint32 share their bits
      return static_cast<uint32_t>(i);
    }
    default:
      return std::nullopt;
  }
}

// The bytes as an unsigned integer in the reader's byte order.
uint64_t assemble(const uint8_t* p, unsigned size, bool bigEndian) {
  uint64_t u = 0;
  for (unsigned i = 0; i < size; ++i) u = (u << 8) | p[bigEndian ? i : size - 1 - i];
  return u;
}

// The library's float reading yields the one NaN scripts can write.
JSValue number(JSContext* ctx, double d) {
  if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
  return JS_NewFloat64(ctx, d);
}

JSValue readBytes(JSContext* ctx, const Reader& r, const uint8_t* p, unsigned size) {
  uint64_t u = assemble(p, size, r.bigEndian);
  switch (r.kind) {
    case Kind::Unsigned:
    case Kind::UnsignedN:
      return JS_NewInt64(ctx, static_cast<int64_t>(u));
    case Kind::Signed:
    case Kind::SignedN: {
      const uint64_t sign = uint64_t{1} << (8 * size - 1);
      int64_t v = static_cast<int64_t>(u);
      if (u & sign) v -= static_cast<int64_t>(sign << 1);
      return JS_NewInt64(ctx, v);
    }
    case Kind::Float:
      return number(ctx, std::bit_cast<float>(static_cast<uint32_t>(u)));
    case Kind::Double:
      return number(ctx, std::bit_cast<double>(u));
  }
  return JS_UNDEFINED;
}

// data[0] is the library's function. Anything the fast path does not answer
// goes there with the call's own `this` and arguments.
JSValue readNative(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int magic,
                   JSValue* data) {
  Runtime& rt = Runtime::from(ctx);
  // Nothing native runs once the script is being interrupted.
  if (rt.interrupted()) return rt.throwInterrupt(Error("interrupted")).release();
  const Reader& r = kReaders[magic];
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  std::optional<uint32_t> offset;
  unsigned size = r.size;
  bool fast = JSX_GetPlainUint8Array(ctx, self, &bytes, &length) &&
              (offset = plainUint32(ctx, arg(argc, argv, 0)));
  if (fast && size == 0) {
    // Lengths beyond 6 bytes or of 0 take odd paths in the library's loops.
    auto n = plainUint32(ctx, arg(argc, argv, 1));
    fast = n && *n >= 1 && *n <= 6;
    size = fast ? *n : 0;
  }
  // Inside the bytes the library's bounds check passes whatever `noAssert`
  // says, and reads exactly these bytes; outside it throws or reads
  // undefined, which its own code does best.
  if (fast && uint64_t{*offset} + size <= length) return readBytes(ctx, r, bytes + *offset, size);
  return JS_Call(ctx, data[0], self, argc, argv);
}

}  // namespace

std::span<const char* const> nativeBufferReaderNames() { return kNames; }

namespace detail {

Result<> installNativeBufferReaders(Runtime& rt, JSValueConst proto) {
  Runtime::Scope scope(rt);
  JSContext* ctx = rt.context();
  std::vector<std::pair<JsValue, JsValue>> made;  // original -> native
  for (size_t i = 0; i < std::size(kReaders); ++i) {
    const char* name = kReaders[i].name;
    JsValue original(ctx, JS_GetPropertyStr(ctx, proto, name));
    if (!original.isFunction()) return fail(errorf("Buffer.prototype.{} is not a function", name));
    JsValue native;
    for (const auto& [o, n] : made) {
      if (JS_VALUE_GET_PTR(o.get()) == JS_VALUE_GET_PTR(original.get())) native = n;
    }
    if (!native.isFunction()) {
      // Same `length` and `name` as the library's function.
      JsValue arity = rt.getProperty(original.get(), "length");
      int32_t length = 0;
      if (JS_ToInt32(ctx, &length, arity.get()) < 0) JS_FreeValue(ctx, JS_GetException(ctx));
      JSValue data = original.get();
      native =
          JsValue(ctx, JS_NewCFunctionData(ctx, readNative, length, static_cast<int>(i), 1, &data));
      if (native.isException()) return fail(errorf("cannot make Buffer.prototype.{}", name));
      JS_DefinePropertyValueStr(ctx, native.get(), "name",
                                JS_GetPropertyStr(ctx, original.get(), "name"),
                                JS_PROP_CONFIGURABLE);
      made.emplace_back(original, native);
    }
    if (!rt.setProperty(proto, name, native)) {
      return fail(errorf("cannot set Buffer.prototype.{}", name));
    }
  }
  return {};
}

}  // namespace detail

}  // namespace udpdrv::script
