/*
 * Computes table-driven CRCs over script Buffers and publishes them as the global `crc` object. A
 * script call passes through checkArgs, which yields the bytes and the polynomial as 64 bits. The
 * wrapper narrows the polynomial to the checksum's width, the checksum class fetches the matching
 * table from its cache, and one shared loop folds in the bytes. The caches sit in a state object
 * that the runtime keeps and the script functions reach by raw pointer. The Modbus checksum needs
 * neither a polynomial nor a cache, as its table is fixed.
 */
#include "script/crc.h"

#include <cmath>

#include <quickjs_ext.h>

#include "script/buffer.h"

namespace udpdrv::script {

namespace {

constexpr std::array<uint16_t, 256> makeModbusTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k)
      v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ 0xA001) : static_cast<uint16_t>(v >> 1);
    t[i] = v;
  }
  return t;
}

// Expects the polynomial in bit-reversed form, as the shifts go right. Entry 128 shows it: seven
// shifts bring 0x80 down to 1, and the eighth XORs, leaving the polynomial itself.
template <class T>
std::array<T, 256> reflectedTable(T poly) {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T v = static_cast<T>(i);
    for (int k = 0; k < 8; ++k)
      v = (v & 1) ? static_cast<T>((v >> 1) ^ poly) : static_cast<T>(v >> 1);
    t[i] = v;
  }
  return t;
}

// The low byte of the CRC XOR the input byte picks the entry. Starting at 0xFFFF, byte 0x01 picks
// entry 0xFE, which is XORed with 0x00FF. Start value and final inversion are left to the caller.
template <class T>
T reflectedUpdate(T crc, const std::array<T, 256>& tab, std::span<const uint8_t> data) {
  for (uint8_t b : data) crc = static_cast<T>(tab[static_cast<uint8_t>(crc ^ b)] ^ (crc >> 8));
  return crc;
}

std::span<const uint8_t> typedArrayBytes(JSContext* ctx, JSValueConst v) {
  size_t offset = 0, length = 0, perElement = 0;
  JSValue ab = JS_GetTypedArrayBuffer(ctx, v, &offset, &length, &perElement);
  if (JS_IsException(ab)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  size_t size = 0;
  uint8_t* data = JS_GetArrayBuffer(ctx, &size, ab);
  JS_FreeValue(ctx, ab);  // the typed array keeps the ArrayBuffer alive
  if (data == nullptr) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  // Offset and length are in bytes; a view that does not fit its ArrayBuffer counts as no bytes.
  if (offset + length > size) return {};
  return {data + offset, length};
}

// The arguments a crc function works on, after the checks every one of them
// makes in this order: Buffer test, polynomial present, bytes, polynomial.
struct CrcArgs {
  std::span<const uint8_t> data;
  uint64_t poly = 0;  // low 64 bits of the integer conversion
};

Result<CrcArgs> checkArgs(Runtime& rt, std::span<JSValueConst> args, bool withPoly) {
  JSContext* ctx = rt.context();
  JSValueConst data = args.empty() ? JS_UNDEFINED : args[0];
  if (!IsBuffer(rt, data)) {
    return fail(errorf("data 参数不是有效的 Buffer 对象, {}", formatScriptValue(rt, data)));
  }
  CrcArgs out;
  if (withPoly) {
    JSValueConst poly = args.size() < 2 ? JS_UNDEFINED : args[1];
    const bool nan =
        JS_VALUE_GET_TAG(poly) == JS_TAG_FLOAT64 && std::isnan(JS_VALUE_GET_FLOAT64(poly));
    // Only an absent polynomial or NaN is refused; 0 is accepted.
    if (args.size() < 2 || JS_IsUndefined(poly) || JS_IsNull(poly) || nan)
      return fail(Error("无效的二项式"));
  }
  if (auto view = BufferToBytes(rt, data)) {
    out.data = *view;
  } else if (JSX_GetObjectKind(ctx, data) == JSX_KIND_UINT8_ARRAY) {
    // A plain Uint8Array has no `offset`, so the conversion refuses it;
    // checksumming no bytes instead of its own would be a wrong result.
    out.data = typedArrayBytes(ctx, data);
  }
  // Any other refusal (an empty Buffer) counts as no bytes.
  if (withPoly) {
    JSValueConst poly = args[1];
    int64_t p = 0;
    if (JS_VALUE_GET_TAG(poly) == JS_TAG_BIG_INT) {
      // BigInt reaches polynomials a number cannot hold exactly (CRC-64/XZ).
      if (JS_ToBigInt64(ctx, &p, poly) < 0) JS_FreeValue(ctx, JS_GetException(ctx));
    } else if (JS_ToInt64Sat(ctx, &p, poly) < 0) {
      // A conversion that throws does not fail the call: the polynomial becomes 0.
      JS_FreeValue(ctx, JS_GetException(ctx));
      p = 0;
    }
    out.poly = static_cast<uint64_t>(p);
  }
  return out;
}

// Checksums above 2^53 reach the script rounded, so two different ones can come out as the same
// number.
JSValue numberFromUint64(JSContext* ctx, uint64_t u) {
  if (u <= static_cast<uint64_t>(INT64_MAX)) return JS_NewInt64(ctx, static_cast<int64_t>(u));
  return JS_NewFloat64(ctx, static_cast<double>(u));
}

struct CrcState {
  Crc16 c16;
  Crc32 c32;
  Crc64 c64;
};

}  // namespace

// The maker is constexpr, so the table is filled before any dynamic initialisation runs.
const std::array<uint16_t, 256> crcModbusTab = makeModbusTable();

std::array<uint16_t, 256> Crc16::makeTable(uint16_t poly) {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) {
      // Any shared bit counts, not just the top one, and it must be tested before the shift. With
      // 0x8005, entry 1 starts at 0x0100, shifts to 0x8000 without a match, and the eighth step
      // gives 0x8005.
      const bool common = (v & poly) != 0;
      v = static_cast<uint16_t>(v << 1);
      if (common) v ^= poly;
    }
    t[i] = v;
  }
  return t;
}

uint16_t Crc16::Checksum(std::span<const uint8_t> data, uint16_t poly) {
  // The shared pointer keeps the table alive even when another thread swaps in a new cache map
  // meanwhile.
  auto tab = cache_.computeIfAbsent(poly, makeTable);
  return reflectedUpdate<uint16_t>(0xFFFF, *tab, data);
}

std::array<uint32_t, 256> Crc32::makeTable(uint32_t poly) { return reflectedTable<uint32_t>(poly); }

uint32_t Crc32::Checksum(std::span<const uint8_t> data, uint32_t poly) {
  auto tab = cache_.computeIfAbsent(poly, makeTable);
  // Starts at all ones and inverts at the end, so empty data gives 0, where the 16-bit checksums
  // give 0xFFFF.
  return ~reflectedUpdate<uint32_t>(~uint32_t{0}, *tab, data);
}

std::array<uint64_t, 256> Crc64::makeTable(uint64_t poly) { return reflectedTable<uint64_t>(poly); }

uint64_t Crc64::Checksum(std::span<const uint8_t> data, uint64_t poly) {
  auto tab = cache_.computeIfAbsent(poly, makeTable);
  return ~reflectedUpdate<uint64_t>(~uint64_t{0}, *tab, data);
}

// Standard CRC-16/MODBUS: "123456789" gives 0x4B37.
uint16_t checksumModbus(std::span<const uint8_t> data) {
  return reflectedUpdate<uint16_t>(0xFFFF, crcModbusTab, data);
}

Result<> AttachCrc(Runtime& rt) {
  JsValue obj = rt.newObject();
  // The global is set before its functions, so a later failure leaves `crc` in place with the
  // functions added so far.
  if (auto r = rt.setGlobal("crc", obj); !r) return r;
  auto state = std::make_shared<CrcState>();
  rt.keep(state);
  CrcState* s = state.get();  // lives as long as the runtime, like the functions

  struct Fn {
    const char* name;
    NativeFunction fn;
  };
  Fn fns[] = {
      {"checksum16",
       [s](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
         auto a = checkArgs(r, args, true);
         if (!a) return r.throwInterrupt(a.error());
         // Higher bits of the polynomial are dropped: 0x1A001 works as 0xA001, and -1 as 0xFFFF.
         return JsValue(
             r.context(),
             JS_NewInt32(r.context(), s->c16.Checksum(a->data, static_cast<uint16_t>(a->poly))));
       }},
      {"checksum32",
       [s](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
         auto a = checkArgs(r, args, true);
         if (!a) return r.throwInterrupt(a.error());
         // A 64-bit integer keeps checksums from 2^31 up positive.
         return JsValue(
             r.context(),
             JS_NewInt64(r.context(), s->c32.Checksum(a->data, static_cast<uint32_t>(a->poly))));
       }},
      {"checksum64",
       [s](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
         auto a = checkArgs(r, args, true);
         if (!a) return r.throwInterrupt(a.error());
         return JsValue(r.context(),
                        numberFromUint64(r.context(), s->c64.Checksum(a->data, a->poly)));
       }},
      {"checksumModbus",
       [](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
         auto a = checkArgs(r, args, false);
         if (!a) return r.throwInterrupt(a.error());
         return JsValue(r.context(), JS_NewInt32(r.context(), checksumModbus(a->data)));
       }},
  };
  for (auto& f : fns) {
    JsValue fn = rt.newFunction(f.name, std::move(f.fn));
    Runtime::Scope scope(rt);
    std::string key = f.name;
    // The exception test comes first so that a failed function is never stored; release() then
    // hands the reference to JS_SetPropertyStr, which consumes it even on failure.
    if (fn.isException() ||
        JS_SetPropertyStr(rt.context(), obj.get(), key.c_str(), fn.release()) < 0) {
      JSValue exc = JS_GetException(rt.context());
      std::string text = rt.exceptionText(exc);
      JS_FreeValue(rt.context(), exc);
      return fail(errorf("添加脚本执行器内置函数 crc.{} 失败, {}", f.name, text));
    }
  }
  return {};
}

}  // namespace udpdrv::script
