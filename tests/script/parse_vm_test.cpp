/*
 * Checks how a compiled parser script becomes a VM with a handler, how calls carry values in and
 * errors out, and how idle VMs are lent again. The VM cases compile and build through one helper,
 * then call the handler and compare its result as text. Where a call is cut off by its time limit,
 * the same VM is called again to show that it still works. The JSON cases need just a bare
 * runtime, and the pool cases use a factory that counts its calls and can be told to fail.
 */
#include "script/parse_vm.h"

#include <array>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/json_value.h"
#include "script/vm_pool.h"
#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Sets the script's id and leaves the other fields at their defaults.
ScriptVM::Shared sharedFor(std::string scriptId) {
  ScriptVM::Shared shared;
  shared.scriptId = std::move(scriptId);
  return shared;
}

// Compiles and builds in one step, passing on the error of whichever fails. The program is named
// "parser", which is the name that stack traces show, and the id given here opens the timeout
// message checked further down.
Result<std::unique_ptr<ScriptVM>> build(std::string_view source) {
  auto program = Program::compile(source, "parser");
  if (!program) return fail(program.error());
  ScriptVM::Shared shared = sharedFor("数据处理脚本");
  return ScriptVM::NewScriptVM(shared, *program, "g1");
}

// Top-level `let` and `const` do not become properties of the global object, so a lookup on that
// object alone would miss two of these forms. In the last source both kinds exist, and the call
// shows that the function wins over the number 5.
TEST(NewScriptVM, FindsHandlerAmongEveryKindOfTopLevelBinding) {
  for (const char* source : {
           "function handler(c, d) { return 1 }",
           "var handler = (c, d) => 1",
           "let handler = function () { return 1 }",
           "const handler = () => 1",
           "globalThis.handler = () => 1",
           // A lexical binding is seen before a property of the global object.
           "globalThis.handler = 5; let handler = () => 1",
       }) {
    auto vm = build(source);
    ASSERT_TRUE(vm) << source << ": " << vm.error().message();
    auto v = (*vm)->Call({});
    ASSERT_TRUE(v) << source;
    EXPECT_EQ(formatScriptValue((*vm)->runtime(), v->get()), "1") << source;
  }
}

// These sources compile; what fails is running them or finding what a VM needs afterwards. The
// Buffer cases define a handler first, so that the refusal can come only from the damaged Buffer.
TEST(NewScriptVM, RefusesScriptsThatCannotServe) {
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"throw new Error('boom')", "解析脚本失败, Error: boom"},
      {"var handler = 5", "未找到 handler 函数"},
      {"var other = () => 1", "未找到 handler 函数"},
      {"function handler() {}; Buffer = undefined", "未加载 Buffer 模块"},
      {"function handler() {}; Buffer.from = undefined", "未找到 Buffer.from 方法"},
  };
  for (const auto& c : cases) {
    auto vm = build(c.source);
    ASSERT_FALSE(vm) << c.source;
    EXPECT_THAT(vm.error().message(), ::testing::StartsWith(c.want)) << c.source;
  }
}

// One program, two VMs. If the globals of the first were visible in the second, `runs` would be 2
// there.
TEST(NewScriptVM, TopLevelCodeRunsOncePerVm) {
  auto program = Program::compile(
      "var runs = (globalThis.runs || 0) + 1; function handler() { return runs }", "parser");
  ASSERT_TRUE(program);
  ScriptVM::Shared shared = sharedFor("s");
  for (int i = 0; i < 2; ++i) {
    auto vm = ScriptVM::NewScriptVM(shared, *program, "");
    ASSERT_TRUE(vm);
    auto v = (*vm)->Call({});
    ASSERT_TRUE(v);
    EXPECT_EQ(formatScriptValue((*vm)->runtime(), v->get()), "1");
  }
}

// The handler records what it received before it changes both arguments. The byte written as 99
// must not show in `bytes`, while the new `mark` must show in `obj`, because the object is passed
// by reference.
TEST(ScriptVMCall, PassesBytesAsACopyInABufferAndObjectsAsThemselves) {
  auto vm = build(R"(
    function handler(obj, data) {
      var seen = [Buffer.isBuffer(data), data.length, data[0], data[2], obj.mark];
      data[0] = 99;
      obj.mark = 'changed';
      return seen;
    })");
  ASSERT_TRUE(vm);
  Runtime& rt = (*vm)->runtime();
  JsValue obj = rt.newObject();
  rt.setProperty(obj.get(), "mark", rt.newString("m"));
  Bytes bytes{1, 2, 3};
  // The two kinds of argument side by side: a script object handed over as it is, and native bytes
  // that the handler receives as a Buffer.
  std::array<ScriptVM::Arg, 2> args{obj, Value(bytes)};
  auto v = (*vm)->Call(args);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(formatScriptValue(rt, v->get()), "[true 3 1 3 m]");
  EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(formatScriptValue(rt, rt.getProperty(obj.get(), "mark").get()), "changed");
}

TEST(ScriptVMCall, ReturnsWhatTheHandlerThrows) {
  auto vm = build("function handler() { throw new TypeError('bad frame') }");
  ASSERT_TRUE(vm);
  auto v = (*vm)->Call({});
  ASSERT_FALSE(v);
  EXPECT_FALSE(v.error().interrupted());
  EXPECT_THAT(v.error().message(), HasSubstr("TypeError: bad frame"));
}

TEST(ScriptVMCall, TimeLimitInterruptsEndlessHandlersAndTheVmServesOnAfterwards) {
  auto vm = build(R"(
    function handler(mode) {
      if (mode === 'loop') { for (;;) {} }
      if (mode === 'recurse') { var f = function () { return f() + 1 }; try { f() } catch (e) {} for (;;) {} }
      if (mode === 'catch') { for (;;) { try { while (true) {} } catch (e) {} } }
      if (mode === 'sleep') { apilib.SleepMill(60000) ; for (;;) {} }
      return 'done';
    })");
  ASSERT_TRUE(vm);
  // Where each was stopped: the handler's line, as a stack trace says it.
  const std::pair<const char*, const char*> cases[] = {
      {"loop", "parser:3"}, {"recurse", "parser:4"}, {"catch", "parser:5"}, {"sleep", "parser:6"}};
  for (const auto& [mode, where] : cases) {
    std::array<ScriptVM::Arg, 1> args{Value(mode)};
    auto start = std::chrono::steady_clock::now();
    // The limit belongs to this call. It applies to the same VM that the earlier modes were
    // interrupted in.
    auto v = (*vm)->Call(args, 200ms);
    ASSERT_FALSE(v) << mode;
    EXPECT_TRUE(v.error().interrupted()) << mode;
    const std::string reason = "数据处理脚本执行超时, 运行超过 200ms 未结束, 已中断";
    EXPECT_THAT(v.error().message(),
                StartsWith(reason + "\n    at handler (" + std::string(where) + ")"))
        << mode;
    // The message carries the reason followed by the stack trace; the cause carries the reason
    // alone.
    ASSERT_NE(v.error().cause(), nullptr) << mode;
    EXPECT_EQ(v.error().cause()->message(), reason) << mode;
    // Not a timing assertion: the sleep must not have run its minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << mode;

    // A call straight after the interruption must run to its end, so neither the old deadline nor
    // the interrupted state may linger.
    std::array<ScriptVM::Arg, 1> again{Value("ok")};
    auto next = (*vm)->Call(again, 200ms);
    ASSERT_TRUE(next) << mode << ": " << next.error().message();
    EXPECT_EQ(formatScriptValue((*vm)->runtime(), next->get()), "done");
  }
}

// Converts in both directions without calling the handler. `undefined` gives empty bytes and not
// an error, and 7, 8 come back unchanged after the trip through a Buffer.
TEST(ScriptVMConversions, BuffersAndObjects) {
  auto vm = build("function handler() {}");
  ASSERT_TRUE(vm);
  ScriptVM& v = **vm;
  Runtime& rt = v.runtime();

  auto none = v.BufferToBytes(JS_UNDEFINED);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto buf = v.BytesToBuffer(Bytes{7, 8});
  ASSERT_TRUE(buf);
  auto back = v.BufferToBytes(buf->get());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Bytes{7, 8}));
  EXPECT_EQ(formatScriptValue(rt, v.ToValue(Value(Bytes{5})).get()), "[5]");

  // The property exists but holds undefined: its presence decides, not its value.
  auto withBuffer = rt.eval("({buffer: undefined})");
  ASSERT_TRUE(withBuffer);
  EXPECT_TRUE(v.IsBuffer(withBuffer->get()));
  EXPECT_TRUE(v.IsBuffer(buf->get()));
  EXPECT_FALSE(v.IsBuffer(rt.newString("buffer").get()));
  EXPECT_FALSE(v.IsBuffer(JS_NULL));

  // A primitive string is wrapped into an object, as JavaScript's Object() does, but undefined is
  // refused.
  auto wrapped = v.ToObject(rt.newString("ab").get());
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->isObject());
  EXPECT_FALSE(v.ToObject(JS_UNDEFINED));
}

// Keys come out sorted, and undefined becomes null. Bytes are written as base64, so 1, 2, 3, 4
// gives "AQIDBA==", but an Int16Array stays a list of numbers. An object reached twice is written
// twice; only one that contains itself is a cycle.
TEST(ToJson, FollowsTheJsonFormOfTheNativeValue) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  struct Case {
    const char* script;
    const char* want;  // JSON text, or the error
  } cases[] = {
      {"[{id: 'a', values: {t: 123, u: 1.5, s: 'x', b: true, n: null, un: undefined}}]",
       R"([{"id":"a","values":{"b":true,"n":null,"s":"x","t":123,"u":1.5,"un":null}}])"},
      {"({a: [1, {b: 2}], d: new Date(0)})", R"({"a":[1,{"b":2}],"d":"1970-01-01T00:00:00.000Z"})"},
      {"({buf: Buffer.from([1, 2, 3, 4])})", R"({"buf":"AQIDBA=="})"},
      {"({i16: new Int16Array([1, -1])})", R"({"i16":[1,-1]})"},
      {"(function () { class P { constructor() { this.x = 1 } }; return new P() })()",
       R"({"x":1})"},
      {"({v: NaN})", "json: unsupported value: NaN"},
      {"({v: -Infinity})", "json: unsupported value: -Inf"},
      {"({f: function () {}})", "json: unsupported type: function"},
      {"({s: Symbol('x')})", "json: unsupported type: symbol"},
      {"(function () { var o = {}; o.self = o; return o })()",
       "json: unsupported value: encountered a cycle"},
      {"(function () { var s = {}; return {a: s, b: s} })()", R"({"a":{},"b":{}})"},
  };
  for (const auto& c : cases) {
    auto v = rt->eval(c.script);
    ASSERT_TRUE(v) << c.script << ": " << v.error().message();
    auto j = toJson(*rt, v->get());
    std::string got = j ? j->dump() : j.error().message();
    EXPECT_EQ(got, c.want) << c.script;
  }
}

// Counts the factory's calls to tell a build from a reuse. The factory holds `calls`, `failing`
// and `program` by reference, so the test can switch it from failing to working while a pool uses
// it.
TEST(VmPool, ReusesIdleVmsAndRateLimitsFailedBuilds) {
  int calls = 0;
  bool failing = true;
  auto program = Program::compile("function handler() {}", "parser");
  ASSERT_TRUE(program);
  VmPool::Factory factory = [&]() -> Result<std::unique_ptr<ScriptVM>> {
    ++calls;
    if (failing) return fail(Error("未找到 handler 函数"));
    return ScriptVM::NewScriptVM(sharedFor("s"), *program, "");
  };

  VmPool limited(factory, {.maxIdle = 1, .retryAfter = std::chrono::hours(1)});
  for (int i = 0; i < 3; ++i) {
    auto lease = limited.borrow();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(), "未找到 handler 函数");
  }
  // With an hour between attempts, the second and third borrow get the stored error without
  // another build.
  EXPECT_EQ(calls, 1);

  calls = 0;
  // With no waiting time the borrow after a failed one builds at once, so the switch of `failing`
  // takes effect immediately.
  VmPool pool(factory, {.maxIdle = 1, .retryAfter = 0ms});
  ASSERT_FALSE(pool.borrow());
  failing = false;
  {
    auto lease = pool.borrow();
    ASSERT_TRUE(lease);
    auto second = pool.borrow();  // none idle: another build
    ASSERT_TRUE(second);
  }
  // One failed build and two good ones. Both leases were alive together, so the second could not
  // reuse the first one's VM.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pool.idle(), 1u);  // the other was dropped
  // Takes the one idle VM, and the count stays at 3.
  auto again = pool.borrow();
  ASSERT_TRUE(again);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace udpdrv::script::testing
