/*
 * Moves bytes between native code and script Buffers, and gives Buffer.prototype its 64-bit
 * integer methods. installBuffer64 walks a table of method descriptions and binds each row to a
 * generic read or write routine. These convert the script's arguments, resolve `this` through
 * BufferToBytes, check the range and only then touch the eight bytes, so a refused call leaves the
 * Buffer unchanged. Helpers return failures as values and the routines turn them into script
 * interrupts. Exceptions the engine leaves pending during a property lookup are taken and freed
 * here, since the caller learns of the failure from the returned value.
 */
#include "script/buffer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <quickjs_ext.h>

#include "script/native_buffer.h"

namespace udpdrv::script {

namespace {

// Up to this bound every integer has an exact double, so the cast in heldInteger loses nothing.
constexpr double kMaxSafe = 9007199254740992.0;  // 2^53

// The integer conversion of a property: undefined, null and NaN give 0; a
// property that does not exist gives -1, and so does one whose conversion
// throws.
int64_t integerProperty(JSContext* ctx, JSValueConst obj, const char* name) {
  JSAtom atom = JS_NewAtom(ctx, name);
  int has = JS_HasProperty(ctx, obj, atom);
  // -1 stands until a conversion succeeds, so BufferToBytes refuses missing and failed properties
  // with the same test as negative ones.
  int64_t out = -1;
  if (has > 0) {
    JSValue v = JS_GetProperty(ctx, obj, atom);
    // Reading or converting can run script code and throw. The result is set back to -1 because a
    // failed conversion may have written to it.
    if (JS_IsException(v) || JS_ToInt64Sat(ctx, &out, v) < 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      out = -1;
    }
    JS_FreeValue(ctx, v);
  } else if (has < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  }
  JS_FreeAtom(ctx, atom);
  return out;
}

// A number the interpreter holds as an integer: integral, |v| <= 2^53, not -0.
std::optional<int64_t> heldInteger(JSValueConst v) {
  if (JS_VALUE_GET_TAG(v) == JS_TAG_INT) return JS_VALUE_GET_INT(v);
  if (JS_VALUE_GET_TAG(v) == JS_TAG_FLOAT64) {
    double d = JS_VALUE_GET_FLOAT64(v);
    // The range is tested before the cast, which is undefined for doubles outside int64_t. 3.0
    // gives 3, while 3.5, infinity and -0.0 give none.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafe &&
        !(d == 0 && std::signbit(d))) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

// The decimal text of a BigInt, or none for other values.
std::optional<std::string> bigIntText(JSContext* ctx, JSValueConst v) {
  if (JS_VALUE_GET_TAG(v) != JS_TAG_BIG_INT) return std::nullopt;
  size_t len = 0;
  // Going through decimal text lets the parser detect a BigInt wider than 64 bits; a direct 64-bit
  // conversion would wrap it.
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (s == nullptr) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

// The whole text must be one number that fits T: "9223372036854775808" is refused for int64_t,
// where from_chars reports out of range, and accepted for uint64_t.
template <class T>
std::optional<T> parseInteger(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes numbers only: a BigInt offset such as 0n is refused as invalid.
Result<int64_t> convertOffset(Runtime& rt, JSValueConst v) {
  auto i = heldInteger(v);
  if (!i) return fail(errorf("invalid offset '{}'", formatScriptValue(rt, v)));
  if (*i < 0) return fail(errorf("invalid offset {}, cannot be negative", *i));
  return *i;
}

// A BigInt outside the int64_t range ends in the same error as a value of the wrong type.
Result<int64_t> convertToInt64(Runtime& rt, JSValueConst v) {
  if (auto i = heldInteger(v)) return *i;
  if (auto text = bigIntText(rt.context(), v)) {
    if (auto i = parseInteger<int64_t>(*text)) return *i;
  }
  return fail(errorf("invalid value '{}'", formatScriptValue(rt, v)));
}

Result<uint64_t> convertToUint64(Runtime& rt, JSValueConst v) {
  if (auto i = heldInteger(v)) {
    if (*i < 0) return fail(errorf("invalid value {}, cannot be negative", *i));
    return static_cast<uint64_t>(*i);
  }
  if (auto text = bigIntText(rt.context(), v)) {
    // The sign is tested on the text because from_chars takes no minus for an unsigned type;
    // without this, -1n would get the general message below.
    if (!text->empty() && text->front() == '-')
      return fail(errorf("invalid value {}, cannot be negative", *text));
    if (auto u = parseInteger<uint64_t>(*text)) return *u;
  }
  return fail(errorf("invalid value '{}'", formatScriptValue(rt, v)));
}

// Expects an offset that convertOffset has already found non-negative. With 8 bytes and length 8,
// offset 0 passes and offset 1 fails, as 9 > 8.
Result<> checkBufferOffsetAndLength(std::span<const uint8_t> bytes, int64_t offset,
                                    int64_t length) {
  // Offsets are at most 2^53, so the sum cannot overflow.
  if (offset + length > static_cast<int64_t>(bytes.size())) {
    return fail(errorf("the offset + length = {} is out of range buffer length {}", offset + length,
                       bytes.size()));
  }
  return {};
}

// Unsigned results above 2^53 become the nearest double, like every integer
// the interpreter turns into a number.
JSValue numberFromUint64(JSContext* ctx, uint64_t u) {
  // JS_NewInt64 is signed, so values from 2^63 up need the double route or they would turn
  // negative. 2^64 - 1 becomes 18446744073709551616.
  if (u <= static_cast<uint64_t>(INT64_MAX)) return JS_NewInt64(ctx, static_cast<int64_t>(u));
  return JS_NewFloat64(ctx, static_cast<double>(u));
}

struct Method64 {
  const char* name;
  bool write;
  bool bigEndian;
  bool isSigned;
};

// The installed functions keep references to these rows, so the table must have static storage.
constexpr Method64 kMethods[] = {
    {"readBigInt64LE", false, false, true},   {"readBigInt64BE", false, true, true},
    {"writeBigInt64LE", true, false, true},   {"writeBigInt64BE", true, true, true},
    {"readBigUInt64LE", false, false, false}, {"readBigUInt64BE", false, true, false},
    {"writeBigUInt64LE", true, false, false}, {"writeBigUInt64BE", true, true, false},
};

JsValue read64(Runtime& rt, const Method64& m, JSValueConst self, std::span<JSValueConst> args) {
  if (args.empty()) return rt.throwInterrupt(Error("the offset is not specified"));
  auto offset = convertOffset(rt, args[0]);
  if (!offset) return rt.throwInterrupt(offset.error());
  auto view = BufferToBytes(rt, self);
  // A `this` that BufferToBytes refuses counts as zero bytes, so the script gets the out-of-range
  // error with buffer length 0, not the conversion's own error.
  std::span<uint8_t> bytes = view ? *view : std::span<uint8_t>();
  if (auto ok = checkBufferOffsetAndLength(bytes, *offset, 8); !ok)
    return rt.throwInterrupt(ok.error());
  uint64_t u = 0;
  // Collects the most significant byte first, which is the first byte for big-endian and the last
  // for little-endian. Bytes 01 00 00 00 00 00 00 00 give 1 as LE and 2^56 as BE.
  for (int i = 0; i < 8; ++i) {
    uint8_t b = bytes[static_cast<size_t>(*offset) + (m.bigEndian ? i : 7 - i)];
    u = (u << 8) | b;
  }
  JSContext* ctx = rt.context();
  // The cast reads the bits as two's complement: eight FF bytes give -1 here.
  if (m.isSigned) return JsValue(ctx, JS_NewInt64(ctx, static_cast<int64_t>(u)));
  return JsValue(ctx, numberFromUint64(ctx, u));
}

// The value comes first and the offset second, and they are checked in that order, so when both
// are bad the script hears about the value.
JsValue write64(Runtime& rt, const Method64& m, JSValueConst self, std::span<JSValueConst> args) {
  if (args.size() < 2) return rt.throwInterrupt(Error("the value or offset is not specified"));
  uint64_t u = 0;
  if (m.isSigned) {
    auto v = convertToInt64(rt, args[0]);
    if (!v) return rt.throwInterrupt(v.error());
    // Keeps the two's complement bits, so -1 is written as eight FF bytes.
    u = static_cast<uint64_t>(*v);
  } else {
    auto v = convertToUint64(rt, args[0]);
    if (!v) return rt.throwInterrupt(v.error());
    u = *v;
  }
  auto offset = convertOffset(rt, args[1]);
  if (!offset) return rt.throwInterrupt(offset.error());
  auto view = BufferToBytes(rt, self);
  std::span<uint8_t> bytes = view ? *view : std::span<uint8_t>();
  if (auto ok = checkBufferOffsetAndLength(bytes, *offset, 8); !ok)
    return rt.throwInterrupt(ok.error());
  // Mirrors the loop in read64: for the value 1, the last step puts 01 at offset + 7 for BE and at
  // offset for LE.
  for (int i = 0; i < 8; ++i) {
    uint8_t b = static_cast<uint8_t>(u >> (8 * (7 - i)));  // most significant first
    bytes[static_cast<size_t>(*offset) + (m.bigEndian ? i : 7 - i)] = b;
  }
  return JsValue::undefined();
}

}  // namespace

std::expected<std::span<uint8_t>, ResponseError> BufferToBytes(Runtime& rt, JSValueConst value) {
  Runtime::Scope scope(rt);
  JSContext* ctx = rt.context();
  if (!JS_IsObject(value)) return std::unexpected(New400Response(100040007, "参数格式非Object"));
  JSAtom bufferAtom = JS_NewAtom(ctx, "buffer");
  int has = JS_HasProperty(ctx, value, bufferAtom);
  if (has <= 0) {
    if (has < 0) JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeAtom(ctx, bufferAtom);
    return std::unexpected(New400Response(100040008, "未找到buffer"));
  }
  JsValue ab(ctx, JS_GetProperty(ctx, value, bufferAtom));
  JS_FreeAtom(ctx, bufferAtom);
  // A throwing getter is not reported as such: its exception is dropped and the value then fails
  // the ArrayBuffer test.
  if (ab.isException()) JS_FreeValue(ctx, JS_GetException(ctx));
  if (JSX_GetObjectKind(ctx, ab.get()) != JSX_KIND_ARRAY_BUFFER) {
    return std::unexpected(New400Response(100040009, "参数格式非arrayBuffer"));
  }
  size_t size = 0;
  uint8_t* data = JS_GetArrayBuffer(ctx, &size, ab.get());
  if (data == nullptr) {  // detached
    JS_FreeValue(ctx, JS_GetException(ctx));
    // With size 0 no offset can be inside, so the range test below refuses and the null pointer
    // never reaches the span.
    size = 0;
  }
  int64_t offset = integerProperty(ctx, value, "offset");
  int64_t length = integerProperty(ctx, value, "length");
  const auto byteLength = static_cast<int64_t>(size);
  // Subtracting avoids the overflow that offset + length could have with saturated values. For 16
  // bytes and offset 8, length 8 passes and 9 fails. Length 0 passes too, as long as the offset is
  // below the size.
  if (offset < 0 || length < 0 || offset >= byteLength || length > byteLength - offset) {
    return std::unexpected(NewResponse(400, 100040010,
                                       json::Json{{"offset", offset}, {"length", length}},
                                       "offset {} 或 length {} 超出 buffer 大小", offset, length));
  }
  return std::span<uint8_t>(data + offset, static_cast<size_t>(length));
}

std::expected<JsValue, ResponseError> BytesToBuffer(Runtime& rt, std::span<const uint8_t> bytes) {
  Runtime::Scope scope(rt);
  JSContext* ctx = rt.context();
  JsValue global = rt.globalObject();
  JsValue buffer(ctx, JS_GetPropertyStr(ctx, global.get(), "Buffer"));
  if (buffer.isException()) JS_FreeValue(ctx, JS_GetException(ctx));
  if (buffer.isUndefined() || buffer.isNull() || buffer.isException()) {
    return std::unexpected(New400Response(100040011, "未加载Buffer"));
  }
  JsValue from(ctx, JS_GetPropertyStr(ctx, buffer.get(), "from"));
  if (from.isException()) JS_FreeValue(ctx, JS_GetException(ctx));
  // A null `from` is not caught here but by the function test below, so it gets code 100040013.
  if (from.isUndefined() || from.isException())
    return std::unexpected(New400Response(100040012, "未加载Buffer from方法"));
  if (!from.isFunction())
    return std::unexpected(New400Response(100040013, "Buffer from方法类型非FunctionCall"));
  // A fresh ArrayBuffer holding the copy: Buffer.from makes the Buffer a view
  // of it, so the bytes are copied once.
  JsValue arg(ctx, JS_NewArrayBufferCopy(ctx, bytes.data(), bytes.size()));
  std::array<JsValue, 1> args{std::move(arg)};
  // `Buffer` is passed as `this`, as in a script's own Buffer.from(...).
  auto r = rt.call(from.get(), buffer.get(), args);
  // The thrown text goes in as an argument of "{}", so braces inside it are not taken for
  // placeholders.
  if (!r)
    return std::unexpected(NewResponse(400, 0, json::Json::object(), "{}", r.error().message()));
  return std::move(*r);
}

// Tests only that the property exists and does not read it, so no getter runs. A failing test,
// such as a throwing proxy trap, counts as no.
bool IsBuffer(Runtime& rt, JSValueConst value) {
  if (!JS_IsObject(value)) return false;
  Runtime::Scope scope(rt);
  JSContext* ctx = rt.context();
  JSAtom atom = JS_NewAtom(ctx, "buffer");
  int has = JS_HasProperty(ctx, value, atom);
  JS_FreeAtom(ctx, atom);
  if (has < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  return has > 0;
}

namespace detail {

Result<> installBuffer64(Runtime& rt, JSValueConst proto) {
  if (auto r = installNativeBufferReaders(rt, proto); !r) return r;
  for (const Method64& m : kMethods) {
    JsValue fn =
        rt.newFunction(m.name, [&m](Runtime& r, JSValueConst self, std::span<JSValueConst> args) {
          return m.write ? write64(r, m, self, args) : read64(r, m, self, args);
        });
    // Stops at the first failure; methods set before it stay on the prototype.
    if (fn.isException() || !rt.setProperty(proto, m.name, std::move(fn))) {
      return fail(errorf("cannot set Buffer.prototype.{}", m.name));
    }
  }
  return {};
}

}  // namespace detail

}  // namespace udpdrv::script
