// The script contexts used by several runtimes on several threads at once,
// and runtimes freed while their values stay stored. Meant for the sanitizer
// builds: ThreadSanitizer checks that no runtime's heap is touched from
// another thread, AddressSanitizer that nothing points into a freed runtime.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "script/kept_value.h"
#include "script/managed_context.h"
#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

// A stand-in for standard output that nobody reads.
struct NullOut {
  std::FILE* f = std::fopen("/dev/null", "w");
  ~NullOut() {
    if (f != nullptr) std::fclose(f);
  }
};

std::unique_ptr<Runtime> attached(ManagedContext& mc) {
  auto rt = newVm();
  if (!rt) return nullptr;
  JsValue t = rt->newObject();
  EXPECT_TRUE(mc.Attach(*rt, t.get()));
  EXPECT_TRUE(rt->setGlobal("t", t));
  return rt;
}

std::string run(Runtime& rt, const std::string& source) {
  auto v = evalValue(rt, source);
  if (!v) return "threw: " + v.error().message();
  return formatDefault(*v);
}

// Puts, reads and removes on a shared named context and on device contexts;
// returns the number of values that did not have the shape written.
constexpr const char* kStorm = R"(
(function (id, n) {
  function wellFormed(v) {
    // Its own object refers to itself; a copy has the cycle cut.
    return v === undefined || (typeof v.from === "number" && v.buf instanceof Buffer &&
        v.buf.length === 4 && v.buf[2] === 2 && v.list[1] === 2 && v.text === "t" + v.i &&
        (v.self === undefined || v.self === v));
  }
  var bad = 0;
  for (var i = 0; i < n; i++) {
    var shared = t.getContext("shared");
    var dev = t.getDeviceContext("d" + (i % 4));
    var obj = {from: id, i: i, text: "t" + i, buf: Buffer.from([id, i & 255, 2, 3]), list: [1, 2]};
    obj.self = obj;
    shared.put("k" + (i % 8), obj);
    dev.put("k" + (i % 8), i % 2 ? obj : "s" + i);
    if (!wellFormed(shared.get("k" + ((i + 3) % 8)))) bad++;
    var w = dev.getAndRemove("k" + ((i + 1) % 8));
    if (w !== undefined && typeof w !== "string" && !wellFormed(w)) bad++;
    shared.containsKey("k" + (i % 5));
    dev.remove("k" + (i % 3));
    if (i % 50 === 49) shared.clear();
    if (i % 97 === 96) t.removeDeviceContext("d" + (i % 4));
    if (i % 89 === 88) t.removeContext("shared");
    t.getContextIds();
    t.getDeviceContextIds();
  }
  return bad;
}))";

// Values that must outlive their runtime in the stores: objects with
// cycles, Buffers, texts, a store object, a store object kept in its own
// store.
constexpr const char* kKeep = R"(
(function (id) {
  var keep = t.getContext("keep" + id);
  var o = {id: id, nested: {buf: Buffer.from([id, 1, 2])}, text: "kept"};
  o.nested.up = o;
  keep.put("obj", o);
  keep.put("buf", Buffer.from([id, 9]));
  keep.put("text", "text of " + id);
  keep.put("store", keep);
  t.getDeviceContext("dev" + id).put("obj", o);
  return "";
}))";

constexpr const char* kReadKept = R"(
(function (id) {
  var keep = t.getContext("keep" + id);
  var o = keep.get("obj");
  return [o.id, o.nested.buf.toString("hex"), o.nested.up, o.text, keep.get("buf").toString("hex"),
          keep.get("text"), typeof keep.get("store").put].map(String).join();
}))";

std::string call(Runtime& rt, const char* fn, const std::string& args) {
  return run(rt, std::string(fn) + "(" + args + ")");
}

// Two threads storm the same contexts while the host prunes device contexts
// and lists ids; one thread frees its runtime midway (its values stay
// stored), the other reads them, and a new runtime takes the first's place.
TEST(ContextConcurrency, StormsOnSharedAndDeviceContexts) {
  NullOut out;
  auto mc = ManagedContext::create(out.f);
  constexpr int kRounds = 400;
  std::mutex mu;
  std::condition_variable cv;
  bool firstFreed = false;
  std::atomic<int> running{2};

  auto storm = [&](Runtime& rt, int id) {
    EXPECT_EQ(call(rt, kStorm, std::to_string(id) + ", " + std::to_string(kRounds)), "0")
        << "runtime " << id;
  };

  struct Done {
    std::atomic<int>& running;
    ~Done() { --running; }
  };

  std::thread first([&] {
    Done done{running};
    if (auto rt = attached(*mc)) {
      storm(*rt, 1);
      EXPECT_EQ(call(*rt, kKeep, "1"), "");
    }
    {
      std::lock_guard lock(mu);
      firstFreed = true;
    }
    cv.notify_all();
    if (auto again = attached(*mc)) storm(*again, 3);
  });
  std::thread second([&] {
    Done done{running};
    auto rt = attached(*mc);
    if (!rt) return;
    storm(*rt, 2);
    EXPECT_EQ(call(*rt, kKeep, "2"), "");
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return firstFreed; });
    }
    EXPECT_EQ(call(*rt, kReadKept, "1"), "1,010102,undefined,kept,0109,text of 1,undefined");
    storm(*rt, 2);
  });
  // The host side: what the driver does at every start, and readers of ids.
  while (running.load() > 0) {
    mc->Intersection({});
    std::vector<std::string> some{"d1", "d3"};
    mc->Intersection(some);
    (void)mc->GetContextIds();
    (void)mc->GetDeviceContextIds();
    if (auto s = mc->GetContext("shared")->Get("k1")) (void)s->Owner();
    std::this_thread::yield();
  }
  first.join();
  second.join();

  // Both runtimes gone: every value is still readable by a new runtime.
  auto reader = attached(*mc);
  ASSERT_TRUE(reader);
  EXPECT_EQ(call(*reader, kReadKept, "2"), "2,020102,undefined,kept,0209,text of 2,undefined");
}

// Values stored by a runtime that is then freed stay readable by others, can
// be overwritten, removed, cleared and pruned, and nothing refers to the
// freed runtime any more.
TEST(ContextConcurrency, RuntimeFreedWhileItsValuesAreStored) {
  NullOut out;
  auto mc = ManagedContext::create(out.f);
  auto a = attached(*mc);
  auto b = attached(*mc);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(call(*a, kKeep, "1"), "");
  ASSERT_EQ(run(*a,
                "t.getContext('more').put('x', {big: 'x'.repeat(1000)}); "
                "t.getContext('more').put('y', [1, 2, 3]); ''"),
            "");
  a.reset();
  EXPECT_EQ(call(*b, kReadKept, "1"), "1,010102,undefined,kept,0109,text of 1,undefined");
  EXPECT_EQ(run(*b, "t.getDeviceContext('dev1').get('obj').nested.buf.toString('hex')"), "010102");
  EXPECT_EQ(run(*b, R"(
    var keep = t.getContext("keep1");
    keep.put("obj", 1);
    var r = [keep.get("obj"), keep.getAndRemove("text"), keep.containsKey("text")];
    keep.remove("buf");
    t.getContext("more").get("x").big.length + "," + r.join())"),
            "1000,1,text of 1,false");
  mc->GetContext("keep1")->Clear();
  mc->Intersection({});
  mc->RemoveContext("more");
  EXPECT_EQ(run(*b, "JSON.stringify(t.getContextIds().sort())"), R"(["keep1"])");
}

// A runtime freed on one thread while another thread keeps reading, and
// dropping, the values it stored.
TEST(ContextConcurrency, RuntimeFreedWhileAnotherReadsItsValues) {
  NullOut out;
  auto mc = ManagedContext::create(out.f);
  auto a = attached(*mc);
  ASSERT_TRUE(a);
  ASSERT_EQ(call(*a, kKeep, "1"), "");
  ASSERT_EQ(run(*a, "for (var i = 0; i < 200; i++) t.getContext('many').put('k' + i, {i: i}); ''"),
            "");
  std::atomic<bool> started{false};
  std::thread reader([&] {
    auto b = attached(*mc);
    started = true;
    if (!b) return;
    EXPECT_EQ(run(*b, R"(
      var bad = 0, s = t.getContext("many");
      for (var i = 0; i < 200; i++) {
        var v = s.getAndRemove("k" + i);
        if (v.i !== i) bad++;
        t.getContext("keep1").get("obj");
      }
      bad)"),
              "0");
  });
  while (!started.load()) std::this_thread::yield();
  a.reset();
  reader.join();
}

// Values dropped on another thread wait for their runtime, which frees them
// at its next context call; a freed runtime's keeper keeps nothing.
TEST(ContextConcurrency, DroppedValuesAreFreedByTheirRuntime) {
  NullOut out;
  auto mc = ManagedContext::create(out.f);
  auto a = attached(*mc);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a,
                "t.getContext('x').put('o', {a: 1}); t.getContext('x').put('s', 'text'); "
                "t.getContext('x').put('n', 1); ''"),
            "");
  std::shared_ptr<ValueKeeper> keeper = ValueKeeper::of(*a);
  EXPECT_EQ(keeper->live(), 2u);  // the number holds nothing of the runtime
  auto store = mc->GetContext("x");
  std::thread([&] { store->Clear(); }).join();
  EXPECT_EQ(keeper->live(), 0u);
  EXPECT_EQ(keeper->pending(), 2u);
  EXPECT_EQ(run(*a, "t.getContextIds().length"), "1");
  EXPECT_EQ(keeper->pending(), 0u);

  ASSERT_EQ(run(*a, "t.getContext('y').put('o', {a: 1}); ''"), "");
  EXPECT_EQ(keeper->live(), 1u);
  a.reset();
  EXPECT_EQ(keeper->live(), 0u);
  EXPECT_EQ(keeper->pending(), 0u);
  mc->RemoveContext("y");  // drops a value of the freed runtime
  EXPECT_EQ(keeper->pending(), 0u);
}

}  // namespace
}  // namespace udpdrv::script::testing
