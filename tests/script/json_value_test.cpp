// Script values as JSON trees and back, at the nesting limit: a script
// nests as deep as its loop runs, and neither direction may recurse that far.
#include "script/json_value.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

// A script expression: `depth` arrays (or objects under "k") around 1, made
// in a loop as a handler would.
std::string nestedScript(size_t depth, bool objects = false) {
  return "(function () { var v = 1; for (var i = 0; i < " + std::to_string(depth) + "; i++) " +
         (objects ? "v = {k: v};" : "v = [v];") + " return v })()";
}

// Depth of a tree, counted without recursing.
size_t depthOf(const json::Json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const json::Json*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
  }
  return deepest;
}

TEST(ToJson, NestingPastTheLimitIsRefusedWithoutRecursingThere) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  const std::string tooDeep = "json: unsupported value: nested deeper than 256 levels";
  struct Case {
    std::string name;
    std::string script;
    std::string error;  // empty: converted, json::kMaxDepth deep
  } cases[] = {
      {"arrays at the limit", nestedScript(json::kMaxDepth), ""},
      {"objects at the limit", nestedScript(json::kMaxDepth, true), ""},
      {"arrays past it", nestedScript(json::kMaxDepth + 1), tooDeep},
      {"objects past it", nestedScript(json::kMaxDepth + 1, true), tooDeep},
      {"a handler's result past it",
       "[{id: 'a', values: {t: " + nestedScript(json::kMaxDepth - 2) + "}}]", tooDeep},
      {"far past it", nestedScript(300'000), tooDeep},
      {"a cycle is still a cycle", "(function () { var o = {}; o.self = [o]; return o })()",
       "json: unsupported value: encountered a cycle"},
  };
  for (const auto& c : cases) {
    auto v = rt->eval(c.script);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    auto j = toJson(*rt, v->get());
    if (c.error.empty()) {
      ASSERT_TRUE(j) << c.name << ": " << j.error().message();
      EXPECT_EQ(depthOf(*j), json::kMaxDepth) << c.name;
    } else {
      ASSERT_FALSE(j) << c.name;
      EXPECT_EQ(j.error().message(), c.error) << c.name;
    }
  }
}

// Counts what walkData reports of nesting.
class DepthSink : public DataSink {
 public:
  size_t deepest = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool integer(int64_t) override { return true; }
  bool number(double) override { return true; }
  bool string(std::string_view) override { return true; }
  bool beginObject() override { return open(); }
  bool key(std::string_view) override { return true; }
  bool endObject() override { return close(); }
  bool beginArray() override { return open(); }
  bool endArray() override { return close(); }

 private:
  bool open() {
    deepest = std::max(deepest, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
};

// walkData reads plain data up to toJson's limit and leaves anything deeper
// to toJson, which names it.
TEST(WalkData, NestingPastTheLimitIsLeftToToJson) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  for (size_t depth : {json::kMaxDepth, json::kMaxDepth + 1, size_t{300'000}}) {
    auto v = rt->eval(nestedScript(depth));
    ASSERT_TRUE(v) << depth;
    DepthSink sink;
    const WalkResult r = walkData(*rt, v->get(), sink);
    EXPECT_EQ(r, depth <= json::kMaxDepth ? WalkResult::Done : WalkResult::NotPlainData) << depth;
    EXPECT_LE(sink.deepest, json::kMaxDepth) << depth;
  }
}

// Depth of a native value, counted without recursing.
size_t depthOf(const Value& root) {
  size_t deepest = 0;
  std::vector<std::pair<const Value*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (const auto* list = v->getIf<ValueList>()) {
      deepest = std::max(deepest, depth + 1);
      for (const Value& e : *list) todo.emplace_back(&e, depth + 1);
    }
  }
  return deepest;
}

// A tree deeper than any parse gives (built here by hand) keeps the limit's
// depth in its native form; what lies deeper becomes nil.
TEST(FromJson, LevelsPastTheLimitBecomeNil) {
  json::Json tree = 1;
  for (size_t i = 0; i < 100'000; ++i) {
    json::Json outer = json::Json::array();
    outer.push_back(std::move(tree));
    tree = std::move(outer);
  }
  const Value v = fromJson(tree);
  EXPECT_EQ(depthOf(v), json::kMaxDepth);

  json::Json atLimit = 1;
  for (size_t i = 0; i < json::kMaxDepth; ++i) atLimit = json::Json::array({atLimit});
  const Value kept = fromJson(atLimit);
  EXPECT_EQ(depthOf(kept), json::kMaxDepth);
  const Value* innermost = &kept;
  while (const auto* list = innermost->getIf<ValueList>()) innermost = &list->front();
  ASSERT_NE(innermost->getIf<int64_t>(), nullptr);
  EXPECT_EQ(*innermost->getIf<int64_t>(), 1);
}

}  // namespace
}  // namespace udpdrv::script::testing
