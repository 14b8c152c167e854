/*
 * Checks what scripts in two runtimes see when they share stores through one ManagedContext: who
 * gets the stored object itself and who a copy, which keys and values are refused, what removal
 * and pruning leave behind, and which lines creation prints. The fixture creates the manager on a
 * temporary file and attaches both runtimes to it. A test usually stores through a_, reads through
 * b_ and compares completion values as text. Top-level variables of a script stay global in its
 * runtime, so later snippets use what earlier ones declared, and the order of the run calls
 * matters.
 */
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "script/managed_context.h"
#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

// Reads back everything written to a temporary file.
std::string contents(std::FILE* f) {
  // The stream was last written to, and C allows reading after writing only once it has been
  // flushed or repositioned.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // Reading stops at end of file, where C lets a stream go back to writing, so the next printed
  // line lands after the old ones.
  return out;
}

// Two runtimes A and B, each with the context functions on its global `t`.
class ContextTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but not TearDown, which must therefore cope with
  // members that are still null.
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    mc_ = ManagedContext::create(out_);
    a_ = attached();
    b_ = attached();
    ASSERT_TRUE(a_ && b_);
  }
  // The runtimes go before the manager they were attached to, and the file is closed last because
  // the manager was given it for its output.
  void TearDown() override {
    a_.reset();
    b_.reset();
    mc_.reset();
    if (out_ != nullptr) std::fclose(out_);
  }

  // Gives null when no runtime could be made, which SetUp turns into a fatal failure. A failed
  // Attach is only recorded, and the runtime is still returned.
  std::unique_ptr<Runtime> attached() {
    auto rt = newVm();
    if (!rt) return nullptr;
    JsValue t = rt->newObject();
    auto r = mc_->Attach(*rt, t.get());
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(rt->setGlobal("t", t));
    return rt;
  }

  // The script's completion value in its default text form.
  static std::string run(Runtime& rt, std::string_view source) {
    // A thrown error turns into ordinary text, so an unexpected throw shows up as a mismatch with
    // its message. A completion value of undefined reads "<nil>", which is why many snippets end
    // in an empty string.
    auto v = evalValue(rt, source);
    if (!v) return "threw: " + v.error().message();
    return formatDefault(*v);
  }

  // Gives all output since SetUp, not just what was added since the last call, so expected texts
  // accumulate.
  std::string printed() { return contents(out_); }

  std::FILE* out_ = nullptr;
  std::shared_ptr<ManagedContext> mc_;
  std::unique_ptr<Runtime> a_, b_;
};

TEST_F(ContextTest, StoringRuntimeGetsItsObjectOthersGetSeparateCopies) {
  EXPECT_EQ(run(*a_, R"(
    var s = t.getContext("c");
    var obj = {a: 1, n: {b: [1, 2]}};
    s.put("k", obj);
    (s.get("k") === obj) + "," + (s.getAndRemove("k") === obj) + "," + s.containsKey("k"))"),
            "true,true,false");
  // The getAndRemove above took the entry out, so the same object is stored again for b_ to read.
  EXPECT_EQ(run(*a_, R"(s.put("k", obj); "")"), "");
  // Each get in b_ makes a fresh copy: setting v.a and v.n.b[0] to 9 leaves the next get at 1 and
  // 1. The array [1, 2] arrives as a plain object with the keys "0" and "1".
  EXPECT_EQ(run(*b_, R"(
    var s = t.getContext("c");
    var v = s.get("k");
    var first = JSON.stringify(v);
    v.a = 9;
    v.n.b[0] = 9;
    [first, s.get("k") === v, JSON.stringify(s.get("k"))].join(" "))"),
            R"({"a":1,"n":{"b":{"0":1,"1":2}}} false {"a":1,"n":{"b":{"0":1,"1":2}}})");
  // Changes through the stored object show to its runtime; other runtimes
  // read the value as it was stored.
  EXPECT_EQ(run(*a_, R"(obj.a = 5; obj.n.b.push(3); JSON.stringify(s.get("k")))"),
            R"({"a":5,"n":{"b":[1,2,3]}})");
  // The copy comes from the state at put time, so b_ still sees a as 1 and two elements after a_
  // has made them 5 and three.
  EXPECT_EQ(run(*b_, R"(JSON.stringify(s.get("k")))"), R"({"a":1,"n":{"b":{"0":1,"1":2}}})");
}

TEST_F(ContextTest, KeysAreTextForms) {
  // Different keys with one text form share an entry: {x: 1} finds what {} stored, as both read
  // "[object Object]". The raw string needs its js delimiter because "Symbol(y)" contains a
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(run(*a_, R"js(
    var s = t.getContext("keys");
    s.put(1, "a");
    s.put({}, "o");
    s.put(Symbol("y"), "sym");
    s.put(undefined === 1, "f");
    [s.get("1"), s.get("[object Object]"), s.get({x: 1}), s.get("Symbol(y)"), s.get("false"),
     s.containsKey(1.0)].join())js"),
            "a,o,o,sym,f,true");
  EXPECT_EQ(run(*b_, R"(t.getContext("keys").get(1))"), "a");
}

// The key is checked first, so put(null) reports the key although the value is missing too. An
// omitted value is an error, but an explicit undefined is stored: containsKey then gives true
// while get gives undefined. Errors come back as return values and are not thrown.
TEST_F(ContextTest, PutChecksKeyThenValueAndReturnsErrors) {
  EXPECT_EQ(run(*a_, R"(
    var s = t.getContext("p");
    function msg(r) { return r instanceof Error ? r.message : String(r); }
    [msg(s.put(null, 1)), msg(s.put(NaN, 1)), msg(s.put(undefined, 1)), msg(s.put()),
     msg(s.put(null)), msg(s.put("k")), msg(s.put("k", undefined)), s.containsKey("k"),
     s.get("k") === undefined, msg(s.put("n", null)), s.get("n") === null].join("|"))"),
            "保存数据: 无效的 key|保存数据: 无效的 key|保存数据: 无效的 key|保存数据: 无效的 key|"
            "保存数据: 无效的 key|保存数据: 无效的 value|undefined|true|true|undefined|true");
}

// Validity is judged on the key itself, before it becomes text. The entries "NaN", "null" and
// "undefined" exist, so a lookup that merely converted null to text would wrongly find 2.
TEST_F(ContextTest, InvalidKeysAreAbsentForTheOtherFunctions) {
  EXPECT_EQ(run(*a_, R"(
    var s = t.getContext("inv");
    s.put("NaN", 1);
    s.put("null", 2);
    s.put("undefined", 3);
    var r = [s.containsKey(undefined), s.containsKey(), s.get(null) === undefined,
             s.getAndRemove() === undefined, s.remove(NaN) === undefined];
    r.concat([s.containsKey("NaN"), s.containsKey("null"), s.containsKey("undefined")]).join())"),
            "false,false,true,true,true,true,true,true");
}

TEST_F(ContextTest, RemoveGetAndRemoveAndClear) {
  // The second getAndRemove("b") finds nothing and gives undefined. The results go through String
  // because join would write undefined as an empty string.
  EXPECT_EQ(run(*a_, R"(
    var s = t.getContext("r");
    s.put("a", 1); s.put("b", 2); s.put("c", 3);
    var r = [s.remove("a"), s.getAndRemove("b"), s.getAndRemove("b"), s.containsKey("a"),
             s.clear(), s.containsKey("c")];
    r.map(String).join())"),
            "undefined,2,undefined,false,undefined,false");
}

// NaN is refused as a key but accepted as a value; only its copy for another runtime is lost.
TEST_F(ContextTest, NaNIsNaNForItsRuntimeAndUndefinedForOthers) {
  EXPECT_EQ(
      run(*a_, R"(t.getContext("n").put("k", NaN); Number.isNaN(t.getContext("n").get("k")))"),
      "true");
  EXPECT_EQ(run(*b_, R"(var v = t.getContext("n").get("k"); v === undefined)"), "true");
}

TEST_F(ContextTest, BuffersArriveAsNewBuffersWithTheSameBytes) {
  EXPECT_EQ(run(*a_, R"(
    var buf = Buffer.from([1, 2, 3]);
    var s = t.getContext("b");
    s.put("buf", buf);
    s.put("empty", Buffer.alloc(0));
    s.put("u8", new Uint8Array(2));
    s.get("buf") === buf)"),
            "true");
  // Writing to the copy v does not reach the store, so the second get still reads 010203. The
  // empty Buffer and the plain Uint8Array were stored without complaint, and reading them here
  // gives Error objects instead of throwing.
  EXPECT_EQ(run(*b_, R"(
    var s = t.getContext("b");
    var v = s.get("buf");
    var r = [v instanceof Buffer, v.toString("hex")];
    v[0] = 9;
    r.push(s.get("buf").toString("hex"));
    var e = s.get("empty"), u = s.get("u8");
    r.concat([e instanceof Error, e.message, u instanceof Error, u.message]).join("|"))"),
            "true|010203|010203|true|offset 0 或 length 0 超出 buffer 大小|true|"
            "offset -1 或 length 2 超出 buffer 大小");
  EXPECT_EQ(run(*a_, "buf.toString('hex')"), "010203");
}

// What a value stored by A becomes in B.
TEST_F(ContextTest, CopiesFollowTheCopyRules) {
  // Rows worth knowing: an empty array stays an array, while a filled one becomes an object with
  // index keys. A property whose value cannot be copied keeps its key and reads undefined, and so
  // does a reference back to an enclosing object. An object reached twice without a cycle is
  // copied once, so v.p === v.q. An own "__proto__" key stays an ordinary property and does not
  // change the prototype.
  struct Case {
    const char* stored;  // expression evaluated in A
    const char* check;   // expression over the copy `v` in B
    const char* want;
  } cases[] = {
      {"null", "v === undefined", "true"},
      {"undefined", "v === undefined", "true"},
      {"'text'", "v", "text"},
      {"1.5", "v", "1.5"},
      {"-0", "Object.is(v, -0)", "true"},
      {"true", "v", "true"},
      {"-5n", "typeof v + String(v)", "bigint-5"},
      {"12345678901234567890123n", "typeof v + String(v)", "bigint12345678901234567890123"},
      {"Symbol('s')", "v === undefined", "true"},
      {"function () { return 1; }", "v === undefined", "true"},
      {"new Date(0)", "v === undefined", "true"},
      {"new Map([[1, 2]])", "v === undefined", "true"},
      {"new Error('e')", "v === undefined", "true"},
      {"[]", "Array.isArray(v) + JSON.stringify(v)", "true[]"},
      {"({})", "typeof v + JSON.stringify(v)", "object{}"},
      {"[1, 'x']", "Array.isArray(v) + JSON.stringify(v)", R"(false{"0":1,"1":"x"})"},
      {"({b: 1, a: {c: [true]}})", "JSON.stringify(v)", R"({"b":1,"a":{"c":{"0":true}}})"},
      {"({f: function () {}, n: null, u: undefined, s: Symbol()})",
       "JSON.stringify(Object.keys(v)) + [v.f, v.n, v.u, v.s].every(x => x === undefined)",
       R"(["f","n","u","s"]true)"},
      {"({get x() { return 7; }})", "Object.getOwnPropertyDescriptor(v, 'x').value", "7"},
      {"(function () { var o = {x: 1}; o.self = o; o.list = [o, {up: o}]; return o; })()",
       "[v.x, 'self' in v, v.self, v.list[0], v.list[1].up].map(String).join()",
       "1,true,undefined,undefined,undefined"},
      {"(function () { var s = {n: 1}; return {p: s, q: s}; })()", "(v.p === v.q) + ',' + v.p.n",
       "true,1"},
      {R"(JSON.parse('{"__proto__": {"x": 1}}'))",
       "(Object.getPrototypeOf(v) === Object.prototype) + JSON.stringify(Object.keys(v)) + v.x",
       R"(true["__proto__"]undefined)"},
      {"({b: Buffer.from([1, 2])})", "Buffer.isBuffer(v.b) + v.b.toString('hex')", "true0102"},
      {"Buffer.from([1, 2, 3, 4]).subarray(1, 3)", "v.toString('hex')", "0203"},
      {"({buffer: 1})", "v.message", "参数格式非arrayBuffer"},
      {"(_state.m = {a: 1}, _state.m)", "JSON.stringify(v)", R"({"a":1})"},
      {"t.getContext('other')", "JSON.stringify(Object.keys(v)) + typeof v.put",
       R"(["put","containsKey","get","remove","getAndRemove","clear"]undefined)"},
      {"new (class K {})()", "typeof v + Object.keys(v).length", "object0"},
  };
  for (const auto& c : cases) {
    std::string put = std::string("t.getContext('copy').put('k', ") + c.stored + ")";
    // The rows share one key, so each put must be seen to succeed; otherwise b_ would read the
    // value of the row before.
    EXPECT_EQ(run(*a_, put), "<nil>") << c.stored;
    // The function wrapper keeps v local to the row instead of leaving a global in b_.
    std::string check =
        std::string("(function () { var v = t.getContext('copy').get('k'); return ") + c.check +
        "; })()";
    EXPECT_EQ(run(*b_, check), c.want) << c.stored;
  }
}

// The chain has 1501 objects counting the root, and this must stay above kMaxPortableDepth for the
// cut to show. The put still succeeds; b_ counts the root as the first level and finds undefined
// below the last one kept.
TEST_F(ContextTest, NestingBeyondTheLimitIsCutOff) {
  ASSERT_EQ(run(*a_, R"(
    var root = {}, cur = root;
    for (var i = 0; i < 1500; i++) { cur.n = {}; cur = cur.n; }
    t.getContext("deep").put("k", root))"),
            "<nil>");
  EXPECT_EQ(run(*b_, R"(
    var c = 0;
    for (var x = t.getContext("deep").get("k"); x !== undefined; x = x.n) c++;
    c)"),
            std::to_string(kMaxPortableDepth));
}

// The getter runs during put, and its error is thrown to the script, unlike the returned errors
// for bad keys. The key stays absent.
TEST_F(ContextTest, ValueThatThrowsWhileCopiedIsNotStored) {
  EXPECT_EQ(run(*a_, R"(
    var s = t.getContext("g");
    var r;
    try { s.put("k", {a: 1, get x() { throw new Error("boom"); }}); r = "stored"; }
    catch (e) { r = e.message; }
    r + "," + s.containsKey("k"))"),
            "boom,false");
}

TEST_F(ContextTest, OwnerIds) {
  // The pattern is that of a version 4 UUID: the third group starts with 4, the fourth with 8, 9,
  // a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string idA = run(*a_, "__owner_id__");
  std::string idB = run(*b_, "__owner_id__");
  EXPECT_TRUE(std::regex_match(idA, uuid)) << idA;
  EXPECT_TRUE(std::regex_match(idB, uuid)) << idB;
  EXPECT_NE(idA, idB);

  // An existing id is taken as it is.
  auto c = newVm();
  ASSERT_TRUE(c);
  // The id has to be set before Attach. It is a number here, and the strict comparison below shows
  // that it is not turned into text.
  ASSERT_TRUE(c->setGlobal("__owner_id__", JsValue(c->context(), JS_NewInt32(c->context(), 42))));
  // Declared after c, so it is released before the runtime it belongs to.
  JsValue t = c->newObject();
  ASSERT_TRUE(mc_->Attach(*c, t.get()));
  EXPECT_EQ(run(*c, "__owner_id__ === 42"), "true");
}

// An equal id alone must not hand a_'s object to b_: after b_ sets v.a to 2, o.a is still 1.
TEST_F(ContextTest, RuntimeWithACopiedOwnerIdStillGetsACopy) {
  std::string idA = run(*a_, "__owner_id__");
  ASSERT_EQ(run(*b_, "__owner_id__ = '" + idA + "'"), idA);
  ASSERT_EQ(run(*a_, "var o = {a: 1}; t.getContext('x').put('k', o)"), "<nil>");
  EXPECT_EQ(run(*b_, "var v = t.getContext('x').get('k'); v.a = 2; v.a"), "2");
  EXPECT_EQ(run(*a_, "t.getContext('x').get('k') === o && o.a"), "1");
}

// The counterpart of the test above: being the runtime that stored the value is not enough either,
// the current id must match as well.
TEST_F(ContextTest, RuntimeThatChangesItsOwnerIdGetsACopyOfItsValues) {
  EXPECT_EQ(run(*a_, R"(
    var o = {a: 1};
    var s = t.getContext("x");
    s.put("k", o);
    __owner_id__ = "someone else";
    var v = s.get("k");
    (v === o) + "," + v.a)"),
            "false,1");
}

TEST_F(ContextTest, GetContextMakesNewObjectsOnOneStoreAndAnnouncesOnlyCreation) {
  EXPECT_EQ(run(*a_, R"(
    var x = t.getContext("a"), y = t.getContext("a");
    x.put("k", 1);
    (x !== y) + "," + y.get("k"))"),
            "true,1");
  EXPECT_EQ(run(*b_, "t.getContext('a').get('k')"), "1");
  EXPECT_EQ(printed(), "创建上下文, contextId = a, 共有 1 个上下文对象\r\n");
  // The number 2 becomes the id "2". Device contexts are counted apart from named ones, so "d" is
  // announced as the first although two named contexts exist, and asking for it again prints
  // nothing.
  EXPECT_EQ(run(*b_, "t.getContext(2); t.getDeviceContext('d'); t.getDeviceContext('d'); ''"), "");
  EXPECT_EQ(printed(),
            "创建上下文, contextId = a, 共有 1 个上下文对象\r\n"
            "创建上下文, contextId = 2, 共有 2 个上下文对象\r\n"
            "创建设备上下文, deviceId = d, 共有 1 个上下文对象\r\n");
}

// Removal drops the registry entry and the script's globals __a__ and __device_d__, but not the
// unrelated __b__. Objects made earlier hold on to the old store, which even takes k2 afterwards,
// while a new getContext("a") starts empty.
TEST_F(ContextTest, RemovedContextKeepsWorkingForObjectsMadeBefore) {
  EXPECT_EQ(run(*a_, R"(
    var old = t.getContext("a"), oldDev = t.getDeviceContext("d");
    old.put("k", 1);
    oldDev.put("k", 2);
    __a__ = 5;
    __device_d__ = 6;
    __b__ = 7;
    var r = [t.removeContext("a"), t.removeDeviceContext("d")];
    old.put("k2", 3);
    r.concat([typeof __a__, typeof __device_d__, __b__, old.get("k"), old.get("k2"),
              oldDev.get("k"), t.getContext("a").containsKey("k"),
              t.getDeviceContext("d").containsKey("k")]).map(String).join())"),
            "undefined,undefined,undefined,undefined,7,1,3,2,false,false");
  // Removing an unknown id is not an error.
  EXPECT_EQ(run(*b_, "t.removeContext('never made')"), "<nil>");
}

TEST_F(ContextTest, ContextIds) {
  EXPECT_EQ(run(*a_, "JSON.stringify(t.getContextIds()) + JSON.stringify(t.getDeviceContextIds())"),
            "[][]");
  EXPECT_EQ(run(*a_, "t.getContext('x'); t.getContext('y'); t.getDeviceContext('d'); ''"), "");
  EXPECT_EQ(
      run(*b_,
          "JSON.stringify(t.getContextIds().sort()) + JSON.stringify(t.getDeviceContextIds())"),
      R"(["x","y"]["d"])");
}

// Omitting the id differs from passing undefined or null: without an argument nothing is created,
// while the explicit values become the ids "undefined" and "null". Keys of a store behave
// otherwise and are refused.
TEST_F(ContextTest, RegistryFunctionsWithoutAnIdDoNothing) {
  EXPECT_EQ(run(*a_, R"(
    var r = [t.getContext(), t.removeContext(), t.getDeviceContext(), t.removeDeviceContext()];
    r.every(x => x === undefined) + JSON.stringify(t.getContextIds()) +
        JSON.stringify(t.getDeviceContextIds()))"),
            "true[][]");
  EXPECT_EQ(run(*a_,
                "t.getContext(undefined).put('k', 1); t.getDeviceContext(null); "
                "JSON.stringify(t.getContextIds()) + JSON.stringify(t.getDeviceContextIds())"),
            R"(["undefined"]["null"])");
}

TEST_F(ContextTest, IntersectionKeepsTheListedDevicesOnly) {
  ASSERT_EQ(run(*a_,
                "['d1', 'd2', 'd3'].forEach(d => t.getDeviceContext(d).put('k', d)); "
                "t.getContext('named'); ''"),
            "");
  // Taken before the pruning, so that the last check can use a store object whose context is gone.
  EXPECT_EQ(run(*a_, "var kept = t.getDeviceContext('d1'); ''"), "");
  std::vector<std::string> devices{"d2", "d1", "d4"};
  // Only d3 goes. The listed d4 does not exist and is not created, and the ids come back as d1, d2
  // although the list names d2 first.
  mc_->Intersection(devices);
  EXPECT_EQ(mc_->GetDeviceContextIds(), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(run(*b_, "t.getDeviceContext('d1').get('k') + t.getDeviceContext('d2').get('k')"),
            "d1d2");
  // An empty list prunes every device context but leaves named contexts alone.
  mc_->Intersection({});
  EXPECT_TRUE(mc_->GetDeviceContextIds().empty());
  EXPECT_EQ(mc_->GetContextIds(), std::vector<std::string>{"named"});
  // A store object made before still works on its pruned store.
  EXPECT_EQ(run(*a_, "kept.get('k') + t.getDeviceContext('d1').containsKey('k')"), "d1false");
}

TEST_F(ContextTest, HostOperations) {
  auto store = mc_->GetContext("h");
  EXPECT_EQ(store, mc_->GetContext("h"));
  ASSERT_EQ(run(*a_, "var o = {a: 1}; var s = t.getContext('h'); s.put('o', o); s.put('n', 2); ''"),
            "");
  // The keys come back in sorted order, not in the order of the puts, which stored "o" first.
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"n", "o"}));
  EXPECT_EQ(formatDefault(a_->exportValue(store->keysArray(*a_).get())), "[n o]");
  auto entry = store->Get("o");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Owner(), run(*a_, "__owner_id__"));
  EXPECT_TRUE(entry->isSameOwner(run(*a_, "__owner_id__")));
  auto o = a_->global("o");
  ASSERT_TRUE(o);
  // With the storing runtime and its id, ValueIn gives the original object, which the next line
  // proves by comparing heap pointers. These values are locals of the test body and so are
  // released before TearDown frees the runtimes.
  JsValue mine = entry->ValueIn(*a_, entry->Owner());
  EXPECT_EQ(JS_VALUE_GET_PTR(mine.get()), JS_VALUE_GET_PTR(o->get()));
  JsValue copy = entry->ValueIn(*b_, run(*b_, "__owner_id__"));
  EXPECT_EQ(formatDefault(b_->exportValue(copy.get())), "map[a:1]");
  EXPECT_FALSE(store->Get("missing"));
  EXPECT_TRUE(store->GetAndRemove("n"));
  store->Remove("o");
  EXPECT_EQ(store->size(), 0u);
  mc_->RemoveContext("h");
  EXPECT_TRUE(mc_->GetContextIds().empty());
}

// Object.keys lists string keys in the order they were added, so this pins the order of
// installation.
TEST_F(ContextTest, AttachInstallsTheFunctionsInOrder) {
  EXPECT_EQ(run(*a_, "JSON.stringify(Object.keys(t))"),
            R"(["getContext","removeContext","getContextIds","getDeviceContext",)"
            R"("removeDeviceContext","getDeviceContextIds"])");
  // The function is called without t as its receiver, so it must not depend on this.
  EXPECT_EQ(run(*a_, "var g = t.getContext; g('x').put('k', 1); g('x').get('k')"), "1");
}

TEST(ManagedContextOutput, CreationLinesGoToStandardOutput) {
  // Made without a file, unlike in the fixture, so the lines have to be captured from standard
  // output.
  auto mc = ManagedContext::create();
  ::testing::internal::CaptureStdout();
  mc->GetContext("a");
  mc->GetContext("a");
  mc->GetDeviceContext("dev");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "创建上下文, contextId = a, 共有 1 个上下文对象\r\n"
            "创建设备上下文, deviceId = dev, 共有 1 个上下文对象\r\n");
}

}  // namespace
}  // namespace udpdrv::script::testing
