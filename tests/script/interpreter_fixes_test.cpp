// Hostile scripts against the interpreter's weak spots: native recursion
// without a stack check, and the crashes and leaks that later QuickJS
// releases fixed and src/script/quickjs/*.patch back-ports. Without its
// patch a row kills the test process (segfault, heap corruption) or fails
// the object count; with it, each ends in a catchable error or its proper
// result, and the runtime serves the next script.
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/thread.h"
#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

using ::testing::AnyOfArray;
using ::testing::Each;
using ::testing::Lt;

// A hostile script. The scripts catch their own errors and complete with
// "Name: message", so a row shows the error could be caught. `accepted`
// lists every completion the row may give: where a recursion ends depends on
// the build (GCC turns some into loops at -O2, AddressSanitizer's frames are
// larger), and either answer is sound.
struct Hostile {
  const char* name;
  std::string script;
  std::vector<std::string> accepted;
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

constexpr const char* kStackOverflow = "InternalError: stack overflow";

// A script that builds `build` (a value called `v`), then completes with
// what `use` gives or the error it throws.
std::string guarded(const std::string& build, const std::string& use) {
  return "(() => { " + build + "; try { return String(" + use +
         "); } catch (e) { return e.name + ': ' + e.message; } })()";
}

// Recursion in native code, one call per level of the value.
const Hostile kNativeRecursion[] = {
    {"JsonStringifyOfNestedArrays",
     guarded("let v = []; for (let i = 0; i < 40000; i++) v = [v]", "JSON.stringify(v).length"),
     {kStackOverflow}},
    {"JsonStringifyOfNestedObjects",
     guarded("let v = {}; for (let i = 0; i < 40000; i++) v = {v}", "JSON.stringify(v).length"),
     {kStackOverflow}},
    // What a parse script did with one 64,000-byte datagram of brackets: the
    // parser itself stops when its frames are larger (AddressSanitizer).
    {"JsonStringifyOfParsedDatagram",
     guarded("const v = '['.repeat(32000) + ']'.repeat(32000)",
             "JSON.stringify(JSON.parse(v)).length"),
     {kStackOverflow, "SyntaxError: stack overflow"}},
    // Where GCC makes the recursion a loop, the answer is simply true.
    {"ArrayIsArrayOfProxyChain",
     guarded("let v = []; for (let i = 0; i < 100000; i++) v = new Proxy(v, {})",
             "Array.isArray(v)"),
     {"true", kStackOverflow}},
    {"ObjectToStringOfProxyChain",
     guarded("let v = []; for (let i = 0; i < 100000; i++) v = new Proxy(v, {})",
             "Object.prototype.toString.call(v)"),
     {kStackOverflow}},
    {"PropertyOfProxyChain",
     guarded("let v = {x: 1}; for (let i = 0; i < 100000; i++) v = new Proxy(v, {})", "v.x"),
     {kStackOverflow}},
    {"JoinOfNestedArrays",
     guarded("let v = []; for (let i = 0; i < 100000; i++) v = [v]", "v.join().length"),
     {kStackOverflow}},
    {"StringOfNestedArrays",
     guarded("let v = []; for (let i = 0; i < 100000; i++) v = [v]", "`${v}`.length"),
     {kStackOverflow}},
    {"GetterChainOfDefinedProperties",
     guarded("const v = {}; let last = v; for (let i = 0; i < 100000; i++) { const next = {}; "
             "Object.defineProperty(last, 'x', {get: () => next.x}); last = next; }",
             "v.x"),
     {kStackOverflow}},
    {"DeeplyNestedRegexp",
     guarded("const v = '(?:'.repeat(100000) + 'a' + ')'.repeat(100000)",
             "new RegExp(v).test('a')"),
     {"SyntaxError: stack overflow"}},
    {"DeeplyNestedFunctions",
     guarded("const v = '(function () { return '.repeat(20000) + '0' + '})'.repeat(20000)",
             "typeof eval(v)"),
     {"SyntaxError: stack overflow"}},
};

// Crashes and leaks of the interpreter, fixed in later releases.
const Hostile kFixedLater[] = {
    // A direct eval in a parameter scope that binds nothing (strict code).
    {"DirectEvalInEmptyParameterScope",
     guarded("class C { m({} = eval('({})')) { return 'ran'; } n({} = eval(...['({})'])) { "
             "return 'ran'; } } "
             "const f = (() => { 'use strict'; return function ({} = eval('({})')) { return 'ran'; "
             "}; })()",
             "[new C().m(), new C().n(), f()].join()"),
     {"ran,ran,ran"}},
    // The value a finished generator returns, dropped by the iterating
    // built-ins (each would stay alive for the runtime's lifetime).
    {"GeneratorReturnValuesAreFreed",
     guarded("function* g() { yield 1; return {kept: [1, 2, 3]}; } let v = 0; "
             "for (let i = 0; i < 100; i++) { Array.from(g()); [...g()]; Math.max(...g()); "
             "Promise.all(g()); Uint8Array.from(g()); v++; }",
             "v"),
     {"100"}},
    // A get trap's result, dropped when the check against the proxy's target
    // (itself a proxy with a broken handler) throws.
    {"ProxyGetTrapResultIsFreed",
     guarded("const target = new Proxy({}, new Proxy({}, {get: 0})); "
             "const p = new Proxy(target, {get: () => ({})}); let v = 0; "
             "for (let i = 0; i < 100; i++) { try { p.x; } catch (e) { v++; } }",
             "v"),
     {"100"}},
    // The generator's own first result has a `then` getter (on
    // Object.prototype) that calls next() and return() of the generator while
    // its request is being resolved.
    {"AsyncGeneratorReenteredFromThenGetter",
     guarded("let it = null; Object.defineProperty(Object.prototype, 'then', {configurable: true, "
             "get() { const g = it; it = null; if (g) { g.next(); g.return(); } return undefined; "
             "}}); "
             "async function* gen() { try { yield 1; yield 2; } finally { await null; } } "
             "const v = gen(); it = v; v.next()",
             "'started'"),
     {"started"}},
};

// What a hostile script gave in a runtime made as the driver makes them, on
// a thread with a script thread's stack.
struct Outcome {
  std::vector<std::string> runs;  // completion value (or failure) of each run
  int64_t objectsGained = 0;      // live objects the second run left beyond the first
  std::string after;              // what a plain script gives afterwards
};

std::string describe(const ScriptResult<Value>& r) {
  return r ? formatDefault(*r) : "failed: " + r.error().message();
}

// Objects still alive after a full collection.
int64_t liveObjects(Runtime& rt) {
  Runtime::Scope scope(rt);
  JS_RunGC(rt.jsRuntime());
  JSMemoryUsage usage{};
  JS_ComputeMemoryUsage(rt.jsRuntime(), &usage);
  return usage.obj_count;
}

// Runs the script twice, then a plain one, in one runtime.
Outcome runHostile(const std::string& script) {
  Outcome o;
  auto thread = SizedThread::start(kScriptThreadStackSize, [&] {
    auto vm = GetVm();
    if (!vm) {
      o.runs.push_back("GetVm: " + vm.error().text());
      return;
    }
    Runtime& rt = **vm;
    int64_t objects = 0;
    for (int run = 0; run < 2; ++run) {
      o.runs.push_back(describe(evalValue(rt, script)));
      const int64_t now = liveObjects(rt);
      if (run > 0) o.objectsGained = now - objects;
      objects = now;
    }
    o.after = describe(evalValue(rt, "[1, 2, 3].map((x) => x * 2).join()"));
  });
  EXPECT_TRUE(thread) << thread.error().message();
  if (thread) thread->join();
  return o;
}

void expectEndsCleanly(const Hostile& h) {
  const Outcome o = runHostile(h.script);
  ASSERT_EQ(o.runs.size(), 2u) << (o.runs.empty() ? "" : o.runs.front());
  EXPECT_THAT(o.runs, Each(AnyOfArray(h.accepted)));
  // A leaking row leaves some hundred objects behind per run.
  EXPECT_THAT(o.objectsGained, Lt(20));
  EXPECT_EQ(o.after, "2,4,6");
}

class NativeRecursion : public ::testing::TestWithParam<Hostile> {};

TEST_P(NativeRecursion, EndsInACatchableErrorAndTheRuntimeGoesOn) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer shadows each thread's calls in a stack of 65,536
  // entries, crashes past it (the smallest frames nest deeper before the
  // stack check), and copies it into its traces, which runs into gigabytes
  // at these depths. The other builds check the native stack.
  GTEST_SKIP() << "recursion past ThreadSanitizer's shadow stack";
#endif
  expectEndsCleanly(GetParam());
}

class InterpreterFixes : public ::testing::TestWithParam<Hostile> {};

TEST_P(InterpreterFixes, HostileScriptEndsCleanlyAndTheRuntimeGoesOn) {
  expectEndsCleanly(GetParam());
}

auto rowName = [](const ::testing::TestParamInfo<Hostile>& info) {
  return std::string(info.param.name);
};
INSTANTIATE_TEST_SUITE_P(Scripts, NativeRecursion, ::testing::ValuesIn(kNativeRecursion), rowName);
INSTANTIATE_TEST_SUITE_P(Scripts, InterpreterFixes, ::testing::ValuesIn(kFixedLater), rowName);

}  // namespace
}  // namespace udpdrv::script::testing
