// Allocations refused at arbitrary points: the memory limit can refuse any
// allocation the interpreter or a native function makes, in the middle of
// building an object, a string, a closure, a regular expression match, a
// JSON text or a Buffer. Whatever point it hits, the run ends with a result
// or an error, the runtime shuts down cleanly (the sanitizer builds check
// for use after free and leaks), and the process lives on.
//
// The limits are drawn at random above the runtime's base heap; the seed is
// printed with every failure. UDPDRV_OOM_SEED replays one, UDPDRV_OOM_RUNS
// sets the limits tried per workload (longer sweeps: scripts/oom-sweep).
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

// Each allocates steadily through one family of built-ins, so that any limit
// between the base heap and a few MiB above it is reached somewhere inside.
const char* const kWorkloads[] = {
    // objects, arrays, closures, shapes
    "const a = []; for (let i = 0; i < 20000; i++) a.push({i, s: 'v' + i, f: () => i});"
    "a.filter((o) => o.i % 3).map((o) => o.f()).reduce((x, y) => x + y, 0)",
    // strings and ropes, template literals, split/join
    "let s = ''; for (let i = 0; i < 4000; i++) s += `${i},` + 'abc'.repeat(i % 7);"
    "s.split(',').reverse().join(';').length",
    // JSON both ways, nested
    "let t = {a: [1, 'x', {b: null}], n: 1.5}; for (let i = 0; i < 9; i++) t = {l: t, r: [t, i]};"
    "JSON.parse(JSON.stringify(t)).r.length + JSON.stringify(t, null, 2).length",
    // regular expressions, captures, replace with callbacks
    "let r = 0; const text = 'k1=v1;k22=v22;'.repeat(400);"
    "for (const m of text.matchAll(/(\\w+)=(\\w+)/g)) r += m[2].length;"
    "r + text.replace(/(k)(\\d+)/g, (_, k, d) => k.toUpperCase() + d * 2).length",
    // Map, Set, classes, symbols, getters, spread
    "class P { constructor(x) { this.x = x } get d() { return this.x * 2 } }"
    "const m = new Map(); const st = new Set();"
    "for (let i = 0; i < 8000; i++) { m.set('k' + i, new P(i)); st.add(Symbol(String(i))); }"
    "[...m.values()].map((p) => p.d).length + st.size",
    // promises, async functions, generators
    "async function f(n) { let x = 0; for (let i = 0; i < n; i++) x += await Promise.resolve(i); "
    "return x } function* g() { for (let i = 0; i < 5000; i++) yield [i] }"
    "f(3000); [...g()].length",
    // typed arrays, Buffer, the native Buffer methods, crc
    "const parts = []; for (let i = 0; i < 3000; i++) { const b = Buffer.alloc(24); "
    "b.writeUInt32BE(i, 0); b.writeDoubleLE(i / 3, 8); parts.push(b) }"
    "const all = Buffer.concat(parts); all.toString('hex').length + all.toString('base64').length"
    " + crc.checksumModbus(all.slice(0, 200)) + crc.checksum32(all, 0xEDB88320) + new "
    "Float64Array(all.buffer, 0, 8).length",
    // errors with stack traces, thrown and caught, eval and new Function
    "let n = 0; for (let i = 0; i < 3000; i++) { try { new Function('x', 'return x.y.z')({}) }"
    " catch (e) { n += String(e.stack).length } } n + eval('[' + '1,'.repeat(3000) + '0]').length",
    // the state store and the bundled libraries
    "for (let i = 0; i < 2000; i++) _state['k' + (i % 50)] = {i, list: [i, String(i)]};"
    "_.chunk(_.range(6000), 7).length + moment(0).add(1, 'days').format('YYYY') + "
    "CryptoJS.SHA256('x'.repeat(5000)).toString().length",
};

uint64_t seedFromEnv() {
  if (const char* s = std::getenv("UDPDRV_OOM_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

int runsFromEnv() {
  if (const char* s = std::getenv("UDPDRV_OOM_RUNS")) return std::atoi(s);
  return 12;
}

TEST(OutOfMemory, ARefusedAllocationAnywhereEndsTheRunNotTheProcess) {
  const uint64_t seed = seedFromEnv();
  SCOPED_TRACE("UDPDRV_OOM_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int runs = runsFromEnv();
  for (const char* source : kWorkloads) {
    SCOPED_TRACE(source);
    // The workload itself must work with room to spare.
    {
      auto rt = newVm();
      ASSERT_TRUE(rt);
      rt->setMemoryLimit(static_cast<size_t>(rt->memoryUsed()) + (64u << 20), Error("over"));
      auto r = rt->eval(source);
      ASSERT_TRUE(r) << r.error().message();
    }
    int refused = 0;
    for (int i = 0; i < runs; i++) {
      auto rt = newVm();
      ASSERT_TRUE(rt);
      // Half the limits fall in the first 64 KiB above the base heap, where
      // the first allocations of each built-in are; the rest spread over 4 MiB.
      const size_t headroom = (i % 2 == 0) ? rng() % (64u << 10) : rng() % (4u << 20);
      const size_t limit = static_cast<size_t>(rt->memoryUsed()) + headroom;
      SCOPED_TRACE("limit " + std::to_string(limit) + " (+" + std::to_string(headroom) + ")");
      rt->setMemoryLimit(limit, Error("over the limit"));
      auto r = rt->eval(source);
      if (!r) {
        ++refused;
        EXPECT_EQ(r.error().kind(), ScriptError::Kind::MemoryLimit) << r.error().message();
      }
      // The pipeline discards a runtime once its limit was hit; freeing it
      // must walk a heap left in whatever state the refusal caught it.
    }
    // The sweep means nothing if the limits were all out of reach.
    if (runs >= 4) {
      EXPECT_GT(refused, 0);
    }
  }
}

}  // namespace
}  // namespace udpdrv::script::testing
