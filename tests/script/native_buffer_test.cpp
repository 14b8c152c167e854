// The native Buffer readers against the buffer library's own functions: a
// second copy of the library's bundle, loaded into the same runtime, is the
// reference, and every case compares results (Object.is and the bits of
// numbers), thrown errors (constructor, name, message) and the side effects
// of the arguments' and `this`'s conversions.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <quickjs_ext.h>

#include "script/bundles.h"
#include "script/native_buffer.h"
#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

// Holds two Buffer classes in one runtime: the global `Buffer`, whose readers are under test, and
// `RefBuffer`, the class from a second run of the library's bundle. Scripts find the names of the
// readers in the global `readerNames`. gtest makes a new fixture object for each test, so what one
// test leaves in the globals does not reach the next.
class NativeBufferReaders : public ::testing::Test {
 protected:
  // The order of steps matters: the runtime's class is saved before the bundle overwrites the
  // global, and the reference is taken before the saved class goes back. A failed ASSERT here also
  // keeps the test body from running.
  void SetUp() override {
    rt_ = newVm();
    ASSERT_TRUE(rt_);
    // Running the bundle again makes a fresh module object in the global
    // `Buffer`; keep its class as the reference and put the runtime's back.
    ASSERT_TRUE(rt_->eval("globalThis.NativeBuffer = Buffer"));
    // The loop passes silently when no bundle has the wanted path. The flag turns that into a
    // failure here, before a class that did not come from the second bundle can be taken as the
    // reference.
    bool loaded = false;
    for (size_t i = 0; i < detail::kBundleCount; ++i) {
      const auto& b = detail::kBundles[i];
      if (b.path != "packages/buffer.js") continue;
      auto r = rt_->run(Program::embedded(std::string(b.path), {b.data, b.size}));
      ASSERT_TRUE(r) << r.error().message();
      loaded = true;
    }
    ASSERT_TRUE(loaded);
    // The bundle leaves a module object in the global, not the class itself, so the class is read
    // from its `Buffer` member. Putting `NativeBuffer` back makes later scripts see the runtime's
    // own class again.
    ASSERT_TRUE(rt_->eval("globalThis.RefBuffer = Buffer.Buffer; Buffer = NativeBuffer"));

    // Builds a JavaScript array literal such as ['a','b',]. The comma after the last name adds no
    // element, so the loop needs no special case for the end.
    std::string names = "globalThis.readerNames = [";
    for (const char* n : nativeBufferReaderNames()) names += fmt::format("'{}',", n);
    ASSERT_TRUE(rt_->eval(names + "]"));
  }

  // Filled by SetUp and not by a constructor, because ASSERT macros return from the function and
  // work only where it returns void.
  std::unique_ptr<Runtime> rt_;
};

// The script gathers every offence before it returns, so one failure names all the readers
// concerned. For aliases it looks for another name under which the library has the very same
// function, and then demands that the native class shares one function between these two names as
// well.
TEST_F(NativeBufferReaders, AreNativeWithTheLibrarysNamesLengthsAndAliases) {
  auto v = evalValue(*rt_, R"(
    const bad = [];
    for (const n of readerNames) {
      const f = Buffer.prototype[n], g = RefBuffer.prototype[n];
      // Bytecode keeps no source, so toString cannot tell them apart; a C
      // function has no `prototype` object, the library's functions have one.
      if (f === g || f.hasOwnProperty('prototype') || !g.hasOwnProperty('prototype'))
        bad.push(n + ' not native');
      if (f.name !== g.name || f.length !== g.length) bad.push(n + ' name/length');
      const twin = readerNames.find(m => m !== n && RefBuffer.prototype[m] === g);
      if (twin && Buffer.prototype[twin] !== f) bad.push(n + ' alias');
    }
    bad.join('; '))");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(formatDefault(*v), "");
  // An empty list of names would give an empty list of offences and pass, so the count is checked
  // on its own.
  EXPECT_EQ(nativeBufferReaderNames().size(), 25u);
}

// Fixed expectations that do not depend on the reference class. For example, bytes 2 and 3 are
// 0x80 0xff: little-endian this is 0xff80 = 65408, and big-endian signed it is 0x80ff = 33023 -
// 65536 = -32513. The three bytes from 0 give 0xff7f80 = 16744320.
TEST_F(NativeBufferReaders, ReadFieldsOfAFrame) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"b.readUInt8(3)", "255"},
      {"b.readInt8(3)", "-1"},
      {"b.readUInt16LE(2)", "65408"},
      {"b.readInt16BE(2)", "-32513"},
      {"b.readUInt32BE(0)", "4286546175"},
      {"b.readInt32LE(0)", "-8355841"},
      {"b.readUIntBE(0, 3)", "16744320"},
      {"b.readIntLE(1, 6)", "550829523071"},
      {"b.readFloatBE(4)", "1"},
      {"b.readDoubleLE(8)", "-0"},
      {"Object.is(b.readFloatLE(16), NaN)", "true"},
      {"b.readUInt8()", "255"},
  };
  // Bytes 4 to 7 are 3f 80 00 00, the float 1. Bytes 8 to 15 are zero except the last, 0x80, which
  // little-endian is only the sign bit of a double: -0. Bytes 16 to 19 read little-endian are
  // 0x7fc08001, a NaN.
  ASSERT_TRUE(rt_->eval(
      "globalThis.b = Buffer.from([0xff, 0x7f, 0x80, 0xff, 0x3f, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
      "0x80, 1, 0x80, 0xc0, 0x7f])"));
  for (const auto& c : cases) {
    // String(-0) is "0" in JavaScript, so negative zero has to be spelled out or a lost sign would
    // go unnoticed. The expression stands twice in the script and is evaluated twice, which is
    // harmless for a plain read.
    auto v = evalValue(*rt_, fmt::format("String(Object.is({0}, -0) ? '-0' : {0})", c.expr));
    ASSERT_TRUE(v) << c.expr << ": " << v.error().message();
    EXPECT_EQ(formatDefault(*v), c.want) << c.expr;
  }
}

// The table: `this` values, offsets, byte lengths and `noAssert` values, every
// reader called with each combination through both functions.
constexpr const char* kDifferential = R"(
(function () {
  const log = [];
  let seed = 12345;
  const random = n => Array.from({length: n}, () => (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24);
  const specials = [
    0x7f, 0x80, 0x00, 0x01, 0xff, 0xc0, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 1,  // float NaNs, -0, subnormal
    0x7f, 0x7f, 0xff, 0xff, 0x7f, 0x80, 0, 0, 0xff, 0x80, 0, 0,                  // max, +-Infinity
    0x7f, 0xf0, 0, 0, 0, 0, 0, 1, 0xff, 0xf8, 0, 0, 0, 0, 0, 0,                  // double NaNs
    0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,                           // -0, subnormal
    0x7f, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0,
  ];
  const shared = new ArrayBuffer(32);
  new Uint8Array(shared).set(random(32));
  const withLength = (b, desc) => Object.defineProperty(b, 'length', desc);
  const selves = {
    specials: Buffer.from(specials),
    random: Buffer.from(random(64)),
    ones: Buffer.alloc(16, 0xff),
    empty: Buffer.alloc(0),
    short: Buffer.from([0x81, 2, 3]),
    view: Buffer.from(shared, 5, 12),
    detached: detachedBuffer,
    uint8Array: new Uint8Array(random(16)),
    uint16Array: new Uint16Array([0x8001, 2, 0xffff, 4, 5, 6, 7, 8]),
    clamped: new Uint8ClampedArray(random(16)),
    object: {length: 6, 0: 1, 1: 200, 2: '3', 3: 250, 4: null, 5: {}},
    array: [1, 2, 3, 400, 5, 6, 7, 8, 9, -1],
    string: 'abcdefghijkl',
    undefined: undefined,
    null: null,
    number: 42,
    prototype: Buffer.prototype,
    proxy: new Proxy(Buffer.from(random(16)), {}),
    ownLength: withLength(Buffer.from(random(16)), {value: 20}),
    ownLengthShort: withLength(Buffer.from(random(16)), {value: 2}),
    lengthGetter: withLength(Buffer.from(random(16)), {get() { log.push('length'); return 8; }}),
    textLength: withLength(Buffer.from(random(16)), {value: '9'}),
    inheritedLength: Object.setPrototypeOf(Buffer.from(random(16)),
        Object.create(Buffer.prototype, {length: {get() { log.push('proto length'); return 12; }}})),
    bareUint8: Object.setPrototypeOf(Buffer.from(random(16)), Uint8Array.prototype),
  };
  const valueOf = (v, tag) => ({valueOf() { log.push(tag); return v; }});
  const offsets = {
    missing: [], undefined: [undefined], 0: [0], 1: [1], 2: [2], 3: [3], 4: [4], 5: [5], 7: [7],
    8: [8], 9: [9], 12: [12], 15: [15], 16: [16], 17: [17], 31: [31], 63: [63], 64: [64], 80: [80],
    '-1': [-1], '-0': [-0], 0.5: [0.5], 1.9: [1.9], '-0.5': [-0.5], NaN: [NaN],
    Infinity: [Infinity], '-Infinity': [-Infinity], '2^32': [2 ** 32], '2^32+1': [2 ** 32 + 1],
    '2^31': [2 ** 31], '-2^31': [-(2 ** 31)], '2^32-1': [2 ** 32 - 1], '2^53': [2 ** 53],
    1e21: [1e21], "'1'": ['1'], "'0x2'": ['0x2'], "' 3 '": [' 3 '], "'abc'": ['abc'], "''": [''],
    null: [null], true: [true], false: [false], '{}': [{}], '[2]': [[2]],
    valueOf: [valueOf(3, 'offset')], symbol: [Symbol('s')], bigint: [1n],
  };
  const noAsserts = {absent: [], undefined: [undefined], false: [false], true: [true], 1: [1],
                     "'x'": ['x'], '{}': [{}]};
  const byteLengths = {
    missing: [], undefined: [undefined], 0: [0], 1: [1], 2: [2], 3: [3], 4: [4], 5: [5], 6: [6],
    7: [7], 8: [8], '-1': [-1], 1.5: [1.5], NaN: [NaN], "'2'": ['2'], null: [null],
    valueOf: [valueOf(2, 'byteLength')], '2^32+3': [2 ** 32 + 3],
  };

  const f64 = new Float64Array(1), f64Bytes = new Uint8Array(f64.buffer);
  const bits = x => { f64[0] = x; return f64Bytes.join(); };
  function outcome(fn, self, args) {
    log.length = 0;
    try {
      const v = fn.apply(self, args);
      return {v, log: log.join()};
    } catch (e) {
      return {e, log: log.join()};
    }
  }
  function same(a, b) {
    if (a.log !== b.log || ('v' in a) !== ('v' in b)) return false;
    if ('v' in a) return Object.is(a.v, b.v) && (typeof a.v !== 'number' || bits(a.v) === bits(b.v));
    const x = a.e, y = b.e;
    if (!(x instanceof Error) || !(y instanceof Error)) return Object.is(x, y);
    return x.constructor === y.constructor && x.name === y.name && x.message === y.message;
  }
  const text = v => Object.is(v, -0) ? '-0' : Number.isNaN(v) ? 'NaN (bits ' + bits(v) + ')' : String(v);
  const show = o => 'v' in o ? 'returned ' + text(o.v)
                             : 'threw ' + String(o.e) + (o.log ? ' [' + o.log + ']' : '');

  let compared = 0;
  const mismatches = [];
  function check(name, selfName, argNames, args) {
    const self = selves[selfName];
    const want = outcome(RefBuffer.prototype[name], self, args);
    const got = outcome(Buffer.prototype[name], self, args);
    compared++;
    if (!same(want, got) && mismatches.length < 20) {
      mismatches.push(`${selfName}.${name}(${argNames.join(', ')}): library ${show(want)}, native ${show(got)}`);
    }
  }
  for (const name of readerNames) {
    const sized = /Int(LE|BE)$/.test(name);
    for (const selfName of Object.keys(selves)) {
      for (const [on, ov] of Object.entries(offsets)) {
        if (!sized) {
          for (const [nn, nv] of Object.entries(noAsserts)) {
            if (ov.length === 0 && nv.length > 0) continue;
            check(name, selfName, [on, nn], [...ov, ...nv]);
          }
          continue;
        }
        // A byteLength of -1 (2^32-1) that passes the check is a loop of as
        // many reads: with noAssert, or on a `this` without a numeric length.
        const endless = ln => {
          try {
            return ln === '-1' && typeof Object(selves[selfName]).length !== 'number';
          } catch (e) {
            return false;  // the library throws as well
          }
        };
        for (const [ln, lv] of Object.entries(byteLengths)) {
          if (ov.length === 0 && lv.length > 0) continue;
          if (!endless(ln)) check(name, selfName, [on, ln], [...ov, ...lv]);
          if (lv.length > 0 && ln !== '-1') check(name, selfName, [on, ln, 'true'], [...ov, ...lv, true]);
        }
      }
    }
  }
  return [compared, mismatches.join('\n')];
})()
)";

// Runs the table. For each combination the script calls the library's function first and the
// native one second, with the same `this` and arguments, and empties the log of conversions before
// each call. Two outcomes agree when the logs are equal and both returned the same number, bit for
// bit, or both threw the same kind of error with the same message.
TEST_F(NativeBufferReaders, MatchTheLibraryOnEveryCase) {
  {
    // A Buffer whose ArrayBuffer has been detached: length 0, no bytes.
    Runtime::Scope scope(*rt_);
    auto made = rt_->eval("Buffer.from([1, 2, 3, 4, 5, 6, 7, 8])");
    ASSERT_TRUE(made);
    JSContext* ctx = rt_->context();
    // Owns the reference that JS_GetPropertyStr returns and gives it back at the end of the block;
    // the Buffer itself still refers to the ArrayBuffer.
    JsValue ab(ctx, JS_GetPropertyStr(ctx, made->get(), "buffer"));
    JS_DetachArrayBuffer(ctx, ab.get());
    // Must come before the table runs: the script names `detachedBuffer` while it builds its
    // receivers, and a missing global would end it with a ReferenceError.
    ASSERT_TRUE(rt_->setGlobal("detachedBuffer", std::move(*made)));
  }
  auto v = evalValue(*rt_, kDifferential);
  ASSERT_TRUE(v) << v.error().message();
  const auto* result = v->getIf<ValueList>();
  // The script returns a pair: the number of comparisons and the text of the mismatches.
  ASSERT_TRUE(result != nullptr && result->size() == 2);
  const auto* compared = (*result)[0].getIf<int64_t>();
  const auto* mismatches = (*result)[1].getIf<std::string>();
  ASSERT_TRUE(compared != nullptr && mismatches != nullptr);
  // Guards against loops that ran over nothing, which would report no mismatch. One reader without
  // a byteLength argument already adds 24 receivers × (46 offsets × 7 noAssert values + 1 call
  // without arguments) = 7752 comparisons.
  EXPECT_GT(*compared, 100000);
  // The script keeps at most 20 mismatches, one to a line, so a broken reader gives a readable
  // failure. The count of comparisons goes on past that limit.
  EXPECT_EQ(*mismatches, "");
}

}  // namespace
}  // namespace udpdrv::script::testing
