/*
 * Runs scripts in a real runtime and checks what comes back: values, thrown errors, interruptions
 * and refusals. Scripts are evaluated, their result is exported to a native value, and that value
 * is compared in its default text form, where maps print as map[k:v] and null as <nil>. Tables of
 * cases share one runtime and run in order, so a later case may rely on globals or state left by
 * an earlier one. Tests that damage a global or exhaust memory do so last or take a fresh runtime
 * for each script.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/buffer.h"
#include "script/modules.h"
#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A script and the default form of the value it gives.
struct EvalCase {
  // Both are std::string and not pointers because several tables are put together at run time, for
  // instance from a temporary directory's path.
  std::string script;
  std::string want;
};

// Runs the scripts in order in one runtime (a case sees what the ones
// before it left), up to the first that does not give a value.
void expectValues(Runtime& rt, std::span<const EvalCase> cases) {
  for (const auto& c : cases) {
    // Adds the script to the failure messages below, which otherwise would not say which case
    // failed.
    SCOPED_TRACE(c.script);
    auto v = evalValue(rt, c.script);
    // Returns from this helper only, not from the test that called it. A test that must not go on
    // after a failure wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(formatDefault(*v), c.want);
  }
}

// The comparisons with === show that an alias is the same object as its library, not a second copy
// loaded under another name.
TEST(GetVm, InstallsLibrariesUnderTheirGlobalsAndAliases) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  auto v = evalValue(*rt, R"(
    [_ === lodash, CryptoJS === cryptoJs, formulajs === formulajsformulajs, iconv === iconvLite,
     Buffer.from([1]).constructor === Buffer, Buffer.alloc(2).length, typeof require, typeof console.log,
     typeof _state, typeof apilib.SleepMill, typeof logger.Info, typeof crc.checksumModbus,
     typeof moment, typeof xmlJs.xml2js, typeof bcd.decode])");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(formatDefault(*v),
            "[true true true true true 2 function function object function function function "
            "function function function]");
}

// One small job per library, to show that it runs in this engine and not merely that its global
// exists. The moment case sets the locale back to 'en' because the locale is shared by the whole
// runtime.
TEST(GetVm, EveryLibraryWorks) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  const EvalCase cases[] = {
      {"JSON.stringify(_.chunk([1, 2, 3], 2))", "[[1,2],[3]]"},
      {"moment.utc(0).format('YYYY-MM-DD')", "1970-01-01"},
      {"moment.locale('zh-cn'); var d = moment.utc(0).format('dddd'); moment.locale('en'); d",
       "星期四"},
      {"CryptoJS.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      // A passphrase needs random salt: globalThis.crypto.getRandomValues.
      {"CryptoJS.AES.decrypt(CryptoJS.AES.encrypt('secret', 'pass').toString(), "
       "'pass').toString(CryptoJS.enc.Utf8)",
       "secret"},
      {"JSON.stringify(xmlJs.xml2js('<a x=\"1\">t</a>', {compact: true}))",
       R"({"a":{"_attributes":{"x":"1"},"_text":"t"}})"},
      {"String(formulajs.SUM([1, 2, 3]))", "6"},
      {"iconv.decode(Buffer.from([0xc4, 0xe3, 0xba, 0xc3]), 'gbk')", "你好"},
      {"String(iconv.encode('你好', 'gbk') instanceof Buffer)", "true"},
      {"Buffer.from('hi').toString('hex')", "6869"},
  };
  expectValues(*rt, cases);
}

// Outcome of one script: its exported value, or the interruption message.
struct Outcome {
  std::optional<std::string> value;        // formatDefault of the result
  std::optional<std::string> interrupted;  // message of the interruption
};

// The reason of an interruption: the message without the stack trace of
// where the script was stopped, which the message adds after a newline.
std::string reasonOf(const ScriptError& e) {
  // An error without a cause has no trace to strip, so its message is taken whole.
  const std::string reason = e.cause() != nullptr ? e.cause()->message() : e.message();
  EXPECT_EQ(e.message().substr(0, reason.size()), reason);
  return reason;
}

// Exactly one member of the result is set. A script that ends with an ordinary exception still
// lands in `interrupted`, but the EXPECT marks the test as failed, so it cannot pass for an
// interruption.
Outcome runScript(Runtime& rt, const std::string& script) {
  auto v = evalValue(rt, script);
  if (v) return {formatDefault(*v), std::nullopt};
  EXPECT_TRUE(v.error().interrupted()) << script << ": threw " << v.error().message();
  return {std::nullopt, reasonOf(v.error())};
}

// Reads give ordinary numbers, so values beyond 2^53 are rounded to the nearest double; writes
// take numbers or BigInts. Bounds are checked as offset + 8: offset 1 in a buffer of 8 bytes gives
// 9 and is refused. Refusals end the run and are not thrown to the script, and since one runtime
// serves the whole table, they also show that it survives them.
TEST(Buffer64, ReadsWritesAndRefusals) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  // One of the two optionals is set in each case: the text of the value, or the reason of the
  // interruption.
  struct Case {
    std::string script;
    std::optional<std::string> value;
    std::optional<std::string> interrupted;
  } cases[] = {
      // 578437695752307201 becomes the nearest double.
      {"Buffer.from([1,2,3,4,5,6,7,8]).readBigUInt64LE(0) === 578437695752307200", "true", {}},
      {"Buffer.from([1,2,3,4,5,6,7,8]).readBigUInt64BE(0) === 0x0102030405060708", "true", {}},
      {"Buffer.alloc(8, 0xff).readBigInt64BE(0)", "-1", {}},
      {"Buffer.alloc(8, 0xff).readBigInt64LE(0)", "-1", {}},
      {"Buffer.alloc(8, 0xff).readBigUInt64LE(0) === 18446744073709551615", "true", {}},
      {"Buffer.from([0,0,1,0,0,0,0,0,0,0]).readBigInt64LE(2)", "1", {}},
      {"typeof Buffer.alloc(8).readBigInt64LE(0)", "number", {}},
      {"Buffer.alloc(8).readBigInt64LE(1)",
       {},
       "the offset + length = 9 is out of range buffer length 8"},
      {"Buffer.alloc(8).readBigInt64LE()", {}, "the offset is not specified"},
      {"Buffer.alloc(8).readBigInt64LE('0')", {}, "invalid offset '0'"},
      {"Buffer.alloc(8).readBigInt64LE(0.5)", {}, "invalid offset '0.5'"},
      {"Buffer.alloc(8).readBigInt64LE(null)", {}, "invalid offset '<nil>'"},
      {"Buffer.alloc(8).readBigInt64LE(2 ** 54)", {}, "invalid offset '1.8014398509481984e+16'"},
      {"Buffer.alloc(8).readBigUInt64BE(-1)", {}, "invalid offset -1, cannot be negative"},
      {"var b = Buffer.alloc(8); [b.writeBigUInt64BE(1, 0), b]", "[<nil> [0 0 0 0 0 0 0 1]]", {}},
      {"var b = Buffer.alloc(8); b.writeBigUInt64LE(1, 0); b", "[1 0 0 0 0 0 0 0]", {}},
      {"var b = Buffer.alloc(8); b.writeBigInt64BE(-2, 0); b",
       "[255 255 255 255 255 255 255 254]",
       {}},
      {"var b = Buffer.alloc(9); b.writeBigInt64LE(0x0102, 1); b", "[0 2 1 0 0 0 0 0 0]", {}},
      {"var b = Buffer.alloc(8); b.writeBigUInt64BE(0xfffffffffffffffen, 0); b",
       "[255 255 255 255 255 255 255 254]",
       {}},
      {"var b = Buffer.alloc(8); b.writeBigInt64BE(-0x8000000000000000n, 0); b",
       "[128 0 0 0 0 0 0 0]",
       {}},
      {"Buffer.alloc(8).writeBigInt64LE(1.5, 0)", {}, "invalid value '1.5'"},
      {"Buffer.alloc(8).writeBigInt64LE('1', 0)", {}, "invalid value '1'"},
      {"Buffer.alloc(8).writeBigInt64LE(0x8000000000000000n, 0)",
       {},
       "invalid value '9223372036854775808'"},
      {"Buffer.alloc(8).writeBigUInt64LE(-1, 0)", {}, "invalid value -1, cannot be negative"},
      {"Buffer.alloc(8).writeBigUInt64LE(1)", {}, "the value or offset is not specified"},
      {"Buffer.alloc(8).writeBigUInt64LE(1, 1)",
       {},
       "the offset + length = 9 is out of range buffer length 8"},
      // The value is checked before the offset.
      {"Buffer.alloc(8).writeBigInt64LE(1.5, 'x')", {}, "invalid value '1.5'"},
      // A receiver that is no Buffer has no bytes.
      {"Buffer.prototype.readBigInt64LE.call({}, 0)",
       {},
       "the offset + length = 8 is out of range buffer length 0"},
  };
  for (const auto& c : cases) {
    Outcome o = runScript(*rt, c.script);
    // Both members are compared, so a script that was expected to be refused also fails the test
    // when it returns a value.
    EXPECT_EQ(o.value, c.value) << c.script;
    EXPECT_EQ(o.interrupted, c.interrupted) << c.script;
  }
}

// Each script leaves a trace in a global if its code goes on after the failure. In the first,
// `flag` stays 0, so neither `catch` nor `finally` ran.
TEST(Interruption, CannotBeCaughtAndTheRuntimeGoesOn) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  struct Case {
    const char* script;
    const char* after;  // evaluated after the interruption
    const char* want;
  } cases[] = {
      {"globalThis.flag = 0; try { Buffer.alloc(1).readBigInt64LE() } catch (e) { flag = 1 } "
       "finally { flag = 2 }",
       "flag", "0"},
      {"globalThis.seen = 0; try { crc.checksum16(Buffer.from([1])) } catch (e) { seen = 1 }",
       "seen", "0"},
      // In an async function the failure would become a rejection: the run
      // still ends, and the queued reaction never runs.
      {"globalThis.caught = 0; (async () => { Buffer.alloc(1).readBigInt64LE() })().catch(() => { "
       "caught = 1 });"
       "while (true) {}",
       "caught", "0"},
      {"new Promise(() => Buffer.alloc(1).readBigInt64LE()); globalThis.loops = 0; while (true) { "
       "loops++ }",
       "typeof loops === 'undefined' || loops < 10000", "true"},
  };
  // The last case accepts two outcomes: the run may end before `loops` is assigned, or the endless
  // loop may turn some thousand times before the engine looks for the interruption.
  for (const auto& c : cases) {
    auto r = rt->eval(c.script);
    ASSERT_FALSE(r) << c.script;
    EXPECT_TRUE(r.error().interrupted()) << c.script;
    auto after = evalValue(*rt, c.after);
    ASSERT_TRUE(after) << c.after << ": " << after.error().message();
    EXPECT_EQ(formatDefault(*after), c.want) << c.script;
  }
}

// Regular expressions with catastrophic backtracking: each would run for
// longer than the age of the universe.
constexpr const char* kCatastrophicRegexps[] = {
    "/^(a+)+$/.test('a'.repeat(47) + 'b')",
    "'a'.repeat(47).concat('b').replace(/^(a|aa)+$/, 'x')",
    "('x' + 'a'.repeat(40) + 'b').split(/(a*)*c/)",
    "'a'.repeat(47).concat('!').match(/^(\\w+\\s?)*$/g)",
};

// Whatever the script is in the middle of, an interruption from another
// thread ends it, a catch cannot swallow it, and the runtime serves on.
TEST(Interruption, FromAnotherThreadEndsWhateverRuns) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  // Set from inside the script, so the stopper does not fire before the script is running.
  std::atomic<bool> started{false};
  // The script calls this just before the `try` under test. The callback holds `started` by
  // reference, which works because the scripts that call it run within this test.
  rt->setGlobal("started",
                rt->newFunction("started", [&](Runtime&, JSValueConst, std::span<JSValueConst>) {
                  started = true;
                  started.notify_all();
                  return JsValue::undefined();
                }));
  std::vector<std::string> scripts = {"for (;;) {}", "apilib.SleepMill(3600000)"};
  for (const char* re : kCatastrophicRegexps) scripts.push_back(re);
  for (const auto& body : scripts) {
    // Reset before the thread starts: a value left true by the previous script would let the
    // stopper through at once.
    started = false;
    std::thread stopper([&] {
      started.wait(false);
      // Gives the script time to get from started() into the body, so that the interruption meets
      // the loop, the sleep or the expression itself.
      std::this_thread::sleep_for(20ms);
      rt->interrupt(Error("stop"));
    });
    // `caught` is reset for each body and turns true if the script's own handler sees the
    // interruption.
    auto r = rt->eval("globalThis.caught = false; started(); try { " + body +
                      " } catch (e) { caught = true }");
    // Joined before the first ASSERT, since returning from the test with a joinable thread would
    // end the whole process.
    stopper.join();
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().interrupted()) << body;
    EXPECT_EQ(reasonOf(r.error()), "stop") << body;
    // This evaluation must itself succeed, so it also shows that the interruption does not carry
    // over into the next run.
    auto after = evalValue(*rt, "caught");
    ASSERT_TRUE(after) << body;
    EXPECT_EQ(*after, Value(false)) << body;
  }
  // The first catastrophic pattern again, on a text that matches: expressions still work after
  // being broken off.
  auto again = evalValue(*rt, "/^(a+)+$/.test('aaa')");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Value(true));
}

// In the first pattern, the 47 letters can be divided into nonempty groups in 2^46 ways, and the
// final 'b' makes each of them fail. The engine must therefore look at the deadline while it is
// matching, not just between statements.
TEST(Interruption, TimeLimitEndsCatastrophicRegexps) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  for (const char* re : kCatastrophicRegexps) {
    const auto begun = std::chrono::steady_clock::now();
    rt->setDeadline(begun + 50ms, Error("too slow"));
    auto r = rt->eval(std::string("try { ") + re + " } catch (e) {}");
    // Cleared before the checks, so that the expired deadline does not stay set on the runtime.
    rt->clearDeadline();
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(r) << re;
    EXPECT_TRUE(r.error().interrupted()) << re;
    EXPECT_EQ(reasonOf(r.error()), "too slow") << re;
    // A wide margin over the 50ms limit, so that a loaded machine does not fail the test while a
    // deadline that is ignored still does.
    EXPECT_LT(took, 5s) << re;
  }
}

// An ordinary exception reaches the caller as an error of another kind, with the script's own
// message and a stack trace that names the program "script".
TEST(Runtime, ThrownErrorsAreNotInterruptions) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  auto r = rt->eval("function handler() { throw new Error('boom') } handler()", "script");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().interrupted());
  EXPECT_THAT(r.error().message(), HasSubstr("Error: boom"));
  EXPECT_THAT(r.error().message(), HasSubstr("at handler (script"));
}

// QuickJS measures its stack use from a recorded address. A runtime made on this thread and used
// on another has a different stack beneath it, so the address must follow the thread or deep calls
// are misjudged.
TEST(Runtime, UsedOnAnotherThreadWithDeepRecursion) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->eval("function depth(n) { return n === 0 ? 0 : 1 + depth(n - 1) }"));
  // Starts as an error, so the test fails if the thread ends without storing a result.
  ScriptResult<Value> result =
      std::unexpected(ScriptError(ScriptError::Kind::Thrown, Error("not run")));
  // More than twice the ~430 nested calls QuickJS's default stack limit allows
  // (and within the limit of a sanitizer build, whose frames are larger).
  std::thread t([&] { result = evalValue(*rt, "depth(1000)"); });
  // The join also makes the thread's write to `result` visible here, so no lock is needed.
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, Value(1000));
}

// Compiled code holds no state of a runtime: `counter` is 1 in both, where a shared global object
// would give 2 the second time. A syntax error shows up when compiling, before a runtime is
// involved.
TEST(Program, CompiledOnceRunsInManyRuntimes) {
  auto program = Program::compile(
      "var counter = (globalThis.counter || 0) + 1; function handler(x) { return x * 2 }",
      "script");
  ASSERT_TRUE(program) << program.error().message();
  for (int i = 0; i < 2; ++i) {
    auto rt = newVm();
    ASSERT_TRUE(rt);
    ASSERT_TRUE(rt->run(*program));
    auto handler = rt->global("handler");
    ASSERT_TRUE(handler && handler->isFunction());
    std::array<JsValue, 1> args{rt->toValue(Value(21))};
    auto r = rt->call(handler->get(), JS_UNDEFINED, args);
    ASSERT_TRUE(r);
    EXPECT_EQ(rt->exportValue(r->get()), Value(42));
    EXPECT_EQ(*evalValue(*rt, "counter"), Value(1));
  }
  auto broken = Program::compile("function (", "broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("SyntaxError"));
}

// `let` and `const` at top level live beside the global object, not on it, so a plain property
// lookup would find neither `h2` nor `handler`. A name that does not exist gives undefined and not
// an error.
TEST(Runtime, GlobalFindsLexicalBindingsFirst) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->eval("globalThis.h = 1; let h2 = 2; const handler = () => 3"));
  EXPECT_EQ(rt->exportValue(rt->global("h2")->get()), Value(2));
  EXPECT_TRUE(rt->global("handler")->isFunction());
  EXPECT_TRUE(rt->global("missing")->isUndefined());
}

// The default form sorts map keys, shows null and undefined alike as <nil>, and keeps the sign of
// -0. 2^53 is written in full but 1e21 with an exponent. In a cycle the inner reference becomes
// the text [object Object], which keeps the export finite.
TEST(Values, ExportAndDefaultForm) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  const EvalCase cases[] = {
      {"({b: 2, a: 1})", "map[a:1 b:2]"},
      {"[1, 'x', null, undefined, true]", "[1 x <nil> <nil> true]"},
      {"1.5", "1.5"},
      {"1e21", "1e+21"},
      {"2 ** 53", "9007199254740992"},
      {"-0", "-0"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"NaN", "NaN"},
      {"Buffer.from([1, 255])", "[1 255]"},
      {"({n: {m: [1, {k: 'v'}]}})", "map[n:map[m:[1 map[k:v]]]]"},
      {"10n", "10"},
      {"var o = {}; o.self = o; o", "map[self:[object Object]]"},
  };
  ASSERT_NO_FATAL_FAILURE(expectValues(*rt, cases));
  // Native values come back as what they were.
  Value native = Value::map({{"a", list({1, 2.5, "t", nullptr, true})}, {"b", Bytes{1, 2}}});
  JsValue js = rt->toValue(native);
  ASSERT_FALSE(js.isException());
  EXPECT_EQ(rt->exportValue(js.get()), native);
  ASSERT_TRUE(rt->setGlobal("native", js));
  // Seen from the script, native bytes are a real Buffer and a native list can be indexed.
  EXPECT_EQ(formatDefault(*evalValue(*rt, "[native.b instanceof Buffer, native.a[1]]")),
            "[true 2.5]");
}

// The order of the cases matters: `count` grows from 1 to 2 across two runs, and the list of keys
// is taken after `f` is deleted and before `arr` is stored. Keys come out sorted, although `count`
// was stored before `cache`. Reading `_state.arr` gives a copy each time, so push(3) changes that
// copy and the length stays 2. Storing the state inside itself throws a TypeError.
TEST(State, KeepsNativeValuesBetweenRuns) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  const EvalCase cases[] = {
      {"_state.count = (_state.count || 0) + 1; _state.count", "1"},
      {"_state.count = (_state.count || 0) + 1; _state.count", "2"},
      // Nested objects are native maps too, shared with the state.
      {"_state.cache = {}; _state.cache.k = 'v'; _state.cache.k", "v"},
      {"JSON.stringify(_state.cache)", R"({"k":"v"})"},
      {"_state.u = undefined; [_state.u === null, 'u' in _state, 'nope' in _state]",
       "[true true false]"},
      {"_state.f = (x) => x + 1; _state.f(1)", "2"},
      {"delete _state.f; Object.keys(_state).join()", "cache,count,u"},
      {"_state.arr = [1, 2]; _state.arr.push(3); _state.arr.length", "2"},
      {"try { _state.cache.me = _state; 'stored' } catch (e) { e instanceof TypeError }", "true"},
      {"_state.hasOwnProperty('count')", "true"},
  };
  expectValues(*rt, cases);
}

// Accepts a Buffer, a part of one and what bcd.encode returns. An empty Buffer is refused and does
// not give empty bytes, and so is a plain Uint8Array, with offset -1 in the error's data. Values
// without a usable `buffer` get codes of their own, depending on what is wrong with them.
TEST(BufferToBytes, ViewsAndRefusals) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  struct Case {
    const char* script;
    // Left empty where a refusal is expected; then `code` and `data` are compared instead.
    std::optional<Bytes> bytes;
    int code;  // when refused
    json::Json data;
  } cases[] = {
      {"Buffer.from([1, 2, 3])", Bytes{1, 2, 3}, 0, {}},
      {"Buffer.from([1, 2, 3, 4, 5]).subarray(1, 3)", Bytes{2, 3}, 0, {}},
      {"bcd.encode(12, 2)", Bytes{0x00, 0x12}, 0, {}},
      {"Buffer.alloc(0)", {}, 100040010, {{"offset", 0}, {"length", 0}}},
      {"Buffer.from([1, 2, 3]).subarray(3)", {}, 100040010, {{"offset", 3}, {"length", 0}}},
      {"new Uint8Array([1, 2])", {}, 100040010, {{"offset", -1}, {"length", 2}}},
      {"42", {}, 100040007, json::Json::object()},
      {"({})", {}, 100040008, json::Json::object()},
      {"({buffer: 1})", {}, 100040009, json::Json::object()},
  };
  for (const auto& c : cases) {
    auto v = rt->eval(c.script);
    ASSERT_TRUE(v) << c.script;
    auto bytes = BufferToBytes(*rt, v->get());
    if (c.bytes) {
      ASSERT_TRUE(bytes) << c.script << ": " << bytes.error().text();
      EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), *c.bytes) << c.script;
    } else {
      ASSERT_FALSE(bytes) << c.script;
      EXPECT_EQ(bytes.error().Code, c.code) << c.script;
      EXPECT_EQ(bytes.error().StatusCode, 400);
      EXPECT_EQ(bytes.error().Data, c.data) << c.script;
    }
  }
  auto refused = BufferToBytes(*rt, rt->eval("Buffer.alloc(0)")->get());
  EXPECT_EQ(refused.error().text(), "offset 0 或 length 0 超出 buffer 大小");

  // The view is the script's memory, not a copy.
  auto buf = rt->eval("globalThis.shared = Buffer.from([1, 2, 3, 4]); shared.subarray(2)");
  // `buf` must stay alive while the view is used, since the view points into the script's memory.
  // Index 0 of the view is index 2 of `shared`, which is why the 9 appears in third place.
  auto view = BufferToBytes(*rt, buf->get());
  ASSERT_TRUE(view);
  (*view)[0] = 9;
  EXPECT_EQ(formatDefault(*evalValue(*rt, "shared")), "[1 2 9 4]");
}

// Neither the type nor the value of the property counts: undefined is enough, and so is one
// inherited from the prototype. A string is refused because it is no object, whatever its text.
TEST(IsBuffer, AnyObjectWithABufferProperty) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  struct Case {
    const char* script;
    bool want;
  } cases[] = {
      {"Buffer.alloc(1)", true},
      {"new Uint8Array(1)", true},
      {"({buffer: undefined})", true},
      {"Object.create({buffer: 1})", true},
      {"'buffer'", false},
      {"null", false},
      {"undefined", false},
      {"NaN", false},
      {"({})", false},
  };
  for (const auto& c : cases) {
    auto v = rt->eval(c.script);
    ASSERT_TRUE(v) << c.script;
    EXPECT_EQ(IsBuffer(*rt, v->get()), c.want) << c.script;
  }
}

TEST(BytesToBuffer, CopiesIntoANewBufferOrNamesWhatIsMissing) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  Bytes bytes{1, 2, 3};
  auto buf = BytesToBuffer(*rt, bytes);
  ASSERT_TRUE(buf);
  ASSERT_TRUE(rt->setGlobal("b", *buf));
  // The script writes to its Buffer, and the native bytes must still be 1, 2, 3 afterwards.
  EXPECT_EQ(formatDefault(*evalValue(*rt, "b[0] = 7; [b instanceof Buffer, b]")), "[true [7 2 3]]");
  EXPECT_EQ(bytes, (Bytes{1, 2, 3}));

  struct Case {
    const char* setup;
    int code;
  } cases[] = {
      {"Buffer = {from: 1}", 100040013},
      {"Buffer = {}", 100040012},
      {"Buffer = undefined", 100040011},
  };
  // Each setup overwrites the global Buffer for the rest of this runtime's life, so these cases
  // come after the ones that need a working Buffer.
  for (const auto& c : cases) {
    ASSERT_TRUE(rt->eval(c.setup));
    auto r = BytesToBuffer(*rt, bytes);
    ASSERT_FALSE(r) << c.setup;
    EXPECT_EQ(r.error().Code, c.code) << c.setup;
  }
  EXPECT_EQ(HandlerError.Code, 100040004);
  EXPECT_EQ(HandlerError.text(), "脚本函数handler未找到");
}

// Two decimal digits go into a byte: 1234 becomes 0x12 0x34, printed as 18 and 52. A given size
// pads with zeros in front or keeps the last digits, so 123456 in two bytes is 0x34 0x56. Zero
// without a size takes no bytes at all, and -1 is encoded as the unsigned 32-bit number
// 4294967295. Decoding refuses 0x1A because A is no decimal digit.
TEST(Bcd, EncodeAndDecode) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  const EvalCase cases[] = {
      {"bcd.encode(1234)", "[18 52]"},  // 0x12 0x34
      {"bcd.encode(123)", "[1 35]"},
      {"bcd.encode(123456, 2)", "[52 86]"},
      {"bcd.encode(12, 3)", "[0 0 18]"},
      {"bcd.encode(0)", "[]"},
      {"bcd.encode(0, 1)", "[0]"},
      {"bcd.encode(-1)", "[66 148 150 114 149]"},  // 42 94 96 72 95
      {"var t = Buffer.alloc(2); bcd.encode(1234, t) === t && t[1] === 0x34", "true"},
      {"bcd.encode(1) instanceof Buffer", "false"},
      {"typeof bcd.encode(1).readBigInt64LE", "undefined"},
      {"bcd.decode([0x12, 0x34])", "1234"},
      {"bcd.decode([])", "0"},
      {"bcd.decode(Buffer.from([0x42, 0x94, 0x96, 0x72, 0x95]))", "4294967295"},
      {"try { bcd.decode([0x1A]) } catch (e) { e.message }", "wrong buffer"},
  };
  expectValues(*rt, cases);
}

TEST(Require, BuiltInsAndFileModules) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("script-require-" + std::to_string(::getpid()));
  fs::create_directories(dir / "node_modules" / "pkg");
  // Each stream is a temporary that is closed at the end of its statement, so the text is on disk
  // before a script asks for it. main.js takes 40 from data.json and 2 from the package, hence the
  // expected 42.
  std::ofstream(dir / "main.js")
      << "var n = require('./data.json'); module.exports = n.x + require('pkg').y;";
  std::ofstream(dir / "data.json") << R"({"x": 40})";
  std::ofstream(dir / "node_modules" / "pkg" / "package.json") << R"({"main": "lib.js"})";
  std::ofstream(dir / "node_modules" / "pkg" / "lib.js") << "exports.y = 2;";
  std::ofstream(dir / "bad.js") << "throw new Error('load failed')";

  auto rt = newVm();
  ASSERT_TRUE(rt);
  // Must be set before the first require, which looks for files under this directory.
  setModuleRoot(*rt, dir);
  const std::string d = dir.string();
  // The third and fourth cases belong together: the same file asked for with and without its
  // extension must give one module, not two. A module that throws while loading passes its own
  // error to the caller.
  const EvalCase cases[] = {
      {"require('console') === console", "true"},
      {"require('util').format('%s=%d %j %%', 'a', '7', {k: 1}, 'extra')",
       R"(a=7 {"k":1} % extra)"},
      {"require('" + d + "/main.js')", "42"},
      {"require('" + d + "/main') === require('" + d + "/main.js')", "true"},
      {"try { require('" + d + "/missing') } catch (e) { e.message }",
       "Cannot find module '" + d + "/missing'"},
      {"try { require('" + d + "/bad') } catch (e) { e.message }", "load failed"},
  };
  expectValues(*rt, cases);
  // Still reached when a case fails, because the ASSERT inside expectValues leaves just that
  // helper.
  fs::remove_all(dir);
}

// Whatever leads outside the module root (an absolute path, "..", a link,
// a package's "main") is as missing as a file that is not there.
TEST(Require, StaysInsideTheModuleRoot) {
  namespace fs = std::filesystem;
  const fs::path base =
      fs::temp_directory_path() / ("script-require-root-" + std::to_string(::getpid()));
  // Siblings under one base, so a single ".." from the root leads to files that really exist, and
  // a refusal cannot come from a wrong path.
  const fs::path root = base / "root", outside = base / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "node_modules" / "escapes");
  fs::create_directories(outside / "node_modules" / "above");
  std::ofstream(root / "lib.js") << "module.exports = 'inside';";
  // A ".." that stays within the root must go on working: from sub/ it leads back to lib.js.
  std::ofstream(root / "sub" / "up.js") << "module.exports = require('../lib.js');";
  std::ofstream(outside / "secret.json") << R"({"password": "hunter2"})";
  std::ofstream(outside / "node_modules" / "above" / "index.js") << "module.exports = 'above';";
  // Three steps up from node_modules/escapes pass the root and end in the base directory, so the
  // package's own description points outside.
  std::ofstream(root / "node_modules" / "escapes" / "package.json")
      << R"({"main": "../../../outside/secret.json"})";
  // By its name the link lies inside the root; only after it is resolved does its target turn out
  // to be outside.
  fs::create_symlink(outside / "secret.json", root / "link.json");

  auto rt = newVm();
  ASSERT_TRUE(rt);
  setModuleRoot(*rt, root);
  auto missing = [](const std::string& id) { return "Cannot find module '" + id + "'"; };
  // Tells success from failure by form: a loaded module prints as JSON, so the text 'inside'
  // appears in double quotes, while an error gives its bare message.
  auto tell = [](const std::string& id) {
    return "try { JSON.stringify(require('" + id + "')) } catch (e) { e.message }";
  };
  const std::string secret = (outside / "secret.json").string();
  // The first three cases show that relative and absolute paths within the root are served. The
  // last asks for a file outside that does not exist and gets the same kind of message as files
  // that do, so the answer does not tell whether a file is there.
  const EvalCase cases[] = {
      {tell("./lib.js"), "\"inside\""},
      {tell("./sub/up.js"), "\"inside\""},
      {tell((root / "lib.js").string()), "\"inside\""},
      {tell(secret), missing(secret)},
      {tell("../outside/secret.json"), missing("../outside/secret.json")},
      {tell("./sub/../../outside/secret.json"), missing("./sub/../../outside/secret.json")},
      {tell("./link.json"), missing("./link.json")},
      {tell("escapes"), missing("escapes")},
      {tell("above"), missing("above")},
      {tell((outside / "nothing.json").string()), missing((outside / "nothing.json").string())},
  };
  expectValues(*rt, cases);
  fs::remove_all(base);
}

// A run that takes the heap past its limit is stopped: the script may see
// "out of memory" but cannot go on, native calls included, and the failure
// is of its own kind.
TEST(MemoryLimit, StopsTheRunWhateverTheScriptDoes) {
  // The heap is filled in different ways: many small objects, one array of 3e7 elements, a string
  // that doubles, and an async function whose failure would become a rejection. The third also
  // answers the error with an endless loop, which must be ended too.
  const char* scripts[] = {
      "try { const a = []; for (;;) a.push({n: a.length}); } catch (e) { 'caught ' + e }",
      "try { new Array(3e7).fill('abcdefgh'); 'filled' } catch (e) { 'caught' }",
      "let s = 'x'; try { for (;;) s += s; } catch (e) { for (;;) {} }",
      "async function f() { const a = []; for (;;) a.push([a.length]); } f().catch(() => 1); 1",
  };
  for (const char* source : scripts) {
    // A new runtime for each script, so the limit is measured from the same start and leftovers of
    // one script do not count against the next.
    auto rt = newVm();
    ASSERT_TRUE(rt);
    // The limit is absolute, so the memory already taken by the loaded libraries is added to the
    // 16 MiB (16 × 2^20 bytes) that the script may use.
    rt->setMemoryLimit(static_cast<size_t>(rt->memoryUsed()) + (16u << 20),
                       Error("over the limit"));
    auto r = rt->eval(source);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().kind(), ScriptError::Kind::MemoryLimit) << source;
    // Running out of memory counts as an interruption as well; the kind tells it apart from the
    // others.
    EXPECT_TRUE(r.error().interrupted());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("over the limit")) << source;
    // What the script built is garbage now; the runtime serves on.
    auto next = evalValue(*rt, "[1, 2].map((x) => x * 2)");
    ASSERT_TRUE(next) << source << ": " << next.error().message();
    EXPECT_EQ(formatDefault(*next), "[2 4]");
  }
}

// Copies into _state and the contexts are bounded by the memory limit,
// however the value shares its parts: shared objects stay shared, shared
// arrays (which a native copy must unfold) are refused past the bound.
TEST(MemoryLimit, BoundsCopiesOfSharedGraphs) {
  // Forty levels that each refer twice to the level below unfold to 2^40 leaves, far beyond the
  // limit, although the script itself makes about forty objects. A copy that kept no track of
  // shared parts would not come to an end here.
  auto rt = newVm();
  ASSERT_TRUE(rt);
  rt->setMemoryLimit(static_cast<size_t>(rt->memoryUsed()) + (16u << 20), Error("over the limit"));
  // The first case writes through `a` and reads through `b`, so the 5 shows that both are still
  // one object after the copy. A refused store leaves no key behind, and a string of 2^20
  // characters still fits. The scripts use different `let` names because they share one runtime,
  // where declaring a name again is a SyntaxError.
  const EvalCase cases[] = {
      {"let o = {v: 1}; for (let i = 0; i < 40; i++) o = {a: o, b: o}; _state.g = o;"
       "let x = _state.g; for (let i = 0; i < 40; i++) x = i % 2 ? x.a : x.b;"
       "_state.g.a.mark = 5; [x.v, _state.g.b.mark]",
       "[1 5]"},
      {"let l = [1]; for (let i = 0; i < 40; i++) l = [l, l];"
       "try { _state.l = l; 'stored' } catch (e) { e.name + ': ' + e.message }",
       "RangeError: cannot store a value of more than " + std::to_string(rt->copyBound()) +
           " bytes"},
      {"'l' in _state", "false"},
      {"_state.big = 'x'.repeat(1 << 20); _state.big.length", "1048576"},
  };
  expectValues(*rt, cases);
}

// The callback prepares the new runtime before the caller gets it. If it fails, its error is
// returned in place of a runtime, and a null callback is allowed.
TEST(GetVmCallback, ReturnsTheCallbacksError) {
  int calls = 0;
  auto ok = GetVmCallback([&](Runtime& rt) -> Result<> {
    ++calls;
    return rt.setGlobal("fromCallback", rt.toValue(Value(1)));
  });
  ASSERT_TRUE(ok);
  // A global set by the callback is there in the runtime that is handed out.
  EXPECT_EQ(*evalValue(**ok, "fromCallback"), Value(1));
  auto failed = GetVmCallback([&](Runtime&) -> Result<> { return fail(Error("no")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no");
  EXPECT_TRUE(GetVmCallback(nullptr));
  // Counts just the first callback, which must run once for its one runtime.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace udpdrv::script::testing
