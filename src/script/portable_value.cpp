/*
 * Copies a script value between runtimes by way of a tree of Nodes that holds only native data. On
 * the source side, Capturer charges each value against a byte bound, sorts out primitives, Buffers
 * and repeated objects, and recurses through own properties. On the reading side, Builder turns
 * the nodes into new values. A Buffer or non-empty object reached twice becomes one Node and then
 * one object again, while a reference back to an object still being copied becomes undefined.
 * Capture fails with the script's exception pending; trouble while building shows up as an Error
 * value inside the result.
 */
#include "script/portable_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <quickjs_ext.h>

#include "script/buffer.h"
#include "script/runtime.h"

namespace udpdrv::script {

namespace {

using Node = PortableValue::Node;
using NodePtr = std::shared_ptr<const Node>;

// One node serves every undefined in every copy, which works because nodes are const once shared.
const NodePtr& undefinedNode() {
  static const NodePtr node = std::make_shared<const Node>();
  return node;
}

NodePtr leaf(Node::Kind kind) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  return n;
}

// Walks the value on its own runtime. A null result means the script's code
// threw while being read; the exception stays pending.
struct Capturer {
  Runtime& rt;
  JSContext* ctx;
  size_t left;                              // bytes the copy may still take
  // Finds cycles, while `done` finds repeats: an object is in `path` only while its properties are
  // being read.
  std::vector<void*> path;                  // objects being copied, outermost first
  std::unordered_map<void*, NodePtr> done;  // objects already copied
  // Getters can return temporary objects. If one were freed during the walk, a new object could
  // get its address and `done` would answer with the wrong node.
  std::vector<JsValue> pinned;              // keeps those objects, and so their addresses

  // Takes `n` bytes of the copy's bound; past it the copy fails with a
  // RangeError pending.
  bool charge(size_t n) {
    // Compared before subtracting, so `left` cannot wrap: with 10 left, a charge of 11 fails and
    // leaves 10.
    if (n <= left) {
      left -= n;
      return true;
    }
    JS_ThrowRangeError(ctx, "cannot copy a value of more than %zu bytes", rt.copyBound());
    return false;
  }
  static constexpr size_t kNodeBytes = sizeof(Node) + 16;

  // The explicit length keeps NUL characters inside the string. No result means that an exception
  // is pending.
  std::optional<std::string> text(JSValueConst v) {
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx, &len, v);
    if (s == nullptr) return std::nullopt;
    std::string out(s, len);
    JS_FreeCString(ctx, s);
    return out;
  }

  NodePtr value(JSValueConst v, int depth) {
    // Charged on each visit, even for a repeated object or a value that ends as the shared
    // undefined node, so the bound limits the walk as well as the copy.
    if (!charge(kNodeBytes)) return nullptr;
    switch (JS_VALUE_GET_TAG(v)) {
      case JS_TAG_BOOL: {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Bool;
        n->boolean = JS_VALUE_GET_BOOL(v) != 0;
        return n;
      }
      case JS_TAG_INT: {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Int;
        n->integer = JS_VALUE_GET_INT(v);
        return n;
      }
      case JS_TAG_FLOAT64: {
        double d = JS_VALUE_GET_FLOAT64(v);
        // NaN is copied as undefined; the infinities stay floats.
        if (std::isnan(d)) return undefinedNode();
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Float;
        n->number = d;
        return n;
      }
      case JS_TAG_STRING:
      case JS_TAG_BIG_INT: {
        // Charged before conversion, so a string over the bound is refused without its text being
        // made.
        if (JS_VALUE_GET_TAG(v) == JS_TAG_STRING && !charge(JSX_StringLength(v))) return nullptr;
        auto s = text(v);
        if (!s) return nullptr;
        auto n = std::make_shared<Node>();
        n->kind = JS_VALUE_GET_TAG(v) == JS_TAG_STRING ? Node::Kind::String : Node::Kind::BigInt;
        n->text = std::move(*s);
        return n;
      }
      case JS_TAG_OBJECT:
        return object(v, depth);
      default:  // undefined, null, symbols
        return undefinedNode();
    }
  }

  NodePtr object(JSValueConst v, int depth) {
    void* id = JS_VALUE_GET_PTR(v);
    // Checked first, because an object still being copied has no node to reuse: after a.self = a,
    // the copy of a has self undefined.
    if (std::find(path.begin(), path.end(), id) != path.end()) return undefinedNode();
    if (auto it = done.find(id); it != done.end()) return it->second;
    // The root is at depth 0, and objects at kMaxPortableDepth are dropped. Primitives there are
    // still copied, since value() does not check the depth.
    if (depth >= kMaxPortableDepth) return undefinedNode();

    NodePtr out;
    // Tested before the properties are listed; otherwise the bytes would be copied as one property
    // per index.
    if (IsBuffer(rt, v)) {
      auto n = std::make_shared<Node>();
      auto bytes = BufferToBytes(rt, v);
      if (bytes && !charge(bytes->size())) return nullptr;
      if (bytes) {
        n->kind = Node::Kind::Bytes;
        n->bytes.assign(bytes->begin(), bytes->end());
      } else {
        // An unreadable Buffer does not end the capture: its error text is kept, and the copy has
        // an Error in its place.
        n->kind = Node::Kind::Failure;
        n->text = bytes.error().text();
      }
      out = std::move(n);
    } else {
      out = properties(v, depth);
      if (!out) return nullptr;
    }
    // Recorded only once the object is complete; until then `path` stands for it.
    pinned.push_back(JsValue::dup(ctx, v));
    done.emplace(id, out);
    return out;
  }

  // Copies own, enumerable, string-keyed properties. A non-empty array takes this way too and
  // loses its array shape: [7, 8] becomes an Object node with "0": 7 and "1": 8, and is built as a
  // plain object.
  NodePtr properties(JSValueConst v, int depth) {
    JSPropertyEnum* tab = nullptr;
    uint32_t len = 0;
    if (JS_GetOwnPropertyNames(ctx, &tab, &len, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
      return nullptr;
    }
    struct Names {  // frees the table on every way out
      JSContext* ctx;
      JSPropertyEnum* tab;
      uint32_t len;
      ~Names() {
        for (uint32_t i = 0; i < len; ++i) JS_FreeAtom(ctx, tab[i].atom);
        js_free(ctx, tab);
      }
    } names{ctx, tab, len};

    if (len == 0) {
      // Without properties to copy, only the shape is data.
      switch (JSX_GetObjectKind(ctx, v)) {
        case JSX_KIND_ARRAY:
          return leaf(Node::Kind::EmptyArray);
        case JSX_KIND_PLAIN:
          return leaf(Node::Kind::EmptyMap);
        default:
          // JS_GetOpaque gives null for an object of another class, so only the runtime's own map
          // class passes; other objects without properties become undefined.
          if (JS_GetOpaque(v, Runtime::mapClassId()) != nullptr) return leaf(Node::Kind::EmptyMap);
          return undefinedNode();
      }
    }

    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::Object;
    n->properties.reserve(len);
    // The early returns below leave this entry in place, which does no harm: a null result ends
    // the whole capture.
    path.push_back(JS_VALUE_GET_PTR(v));
    for (uint32_t i = 0; i < len; ++i) {
      const char* k = JS_AtomToCString(ctx, tab[i].atom);
      if (k == nullptr) return nullptr;
      std::string key(k);
      JS_FreeCString(ctx, k);
      if (!charge(key.size())) return nullptr;
      // May run a getter; if it throws, the whole capture fails with that exception.
      JsValue prop(ctx, JS_GetProperty(ctx, v, tab[i].atom));
      if (prop.isException()) return nullptr;
      NodePtr child = value(prop.get(), depth + 1);
      if (!child) return nullptr;
      n->properties.emplace_back(std::move(key), std::move(child));
    }
    path.pop_back();
    return n;
  }
};

// Builds the copy in the reading runtime; an object shared in the source is
// made once.
struct Builder {
  Runtime& rt;
  JSContext* ctx;
  // Keyed by node address, which holds because the root keeps the nodes alive during the build.
  std::unordered_map<const Node*, JsValue> made;

  JsValue bigInt(const std::string& digits) {
    int64_t i = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    // The whole text must parse within 64 bits: 9223372036854775807 is made here, and
    // 9223372036854775808 goes to the interpreter.
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      return JsValue(ctx, JS_NewBigInt64(ctx, i));
    }
    // Beyond 64 bits the interpreter parses it: the text is only digits.
    std::string source = digits + "n";
    JsValue v(ctx, JS_Eval(ctx, source.c_str(), source.size(), "<copy>", JS_EVAL_TYPE_GLOBAL));
    if (v.isException()) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return JsValue::undefined();
    }
    return v;
  }

  JsValue value(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Undefined:
        return JsValue::undefined();
      case Node::Kind::Bool:
        return JsValue(ctx, JS_NewBool(ctx, n.boolean));
      case Node::Kind::Int:
        return JsValue(ctx, JS_NewInt32(ctx, n.integer));
      case Node::Kind::Float:
        return JsValue(ctx, JS_NewFloat64(ctx, n.number));
      case Node::Kind::String:
        return rt.newString(n.text);
      case Node::Kind::BigInt:
        return bigInt(n.text);
      case Node::Kind::Failure:
        return rt.newError(n.text);
      case Node::Kind::EmptyArray:
        return rt.newArray();
      case Node::Kind::EmptyMap:
        return rt.toValue(Value::map());
      case Node::Kind::Bytes:
      case Node::Kind::Object:
        break;
    }
    // Only Buffers and non-empty objects get this far. Capture cut the cycles, so a node cannot
    // contain itself and recording it after it is built is enough.
    if (auto it = made.find(&n); it != made.end()) return it->second;
    JsValue out = n.kind == Node::Kind::Bytes ? buffer(n) : object(n);
    made.emplace(&n, out);
    return out;
  }

  JsValue buffer(const Node& n) {
    auto b = BytesToBuffer(rt, n.bytes);
    if (!b) return rt.newError(b.error().text());
    return std::move(*b);
  }

  JsValue object(const Node& n) {
    JsValue obj = rt.newObject();
    if (obj.isException()) return failure();
    for (const auto& [key, child] : n.properties) {
      JsValue v = value(*child);
      // A nested object that failed arrives as an Error value, not an exception, so it takes its
      // property's place and its siblings are still copied.
      if (v.isException()) return failure();
      JSAtom atom = JS_NewAtomLen(ctx, key.data(), key.size());
      // Defined, not assigned: a key such as "__proto__" stays an own
      // property instead of reaching a setter of the prototype.
      int r = JS_DefinePropertyValue(ctx, obj.get(), atom, v.release(), JS_PROP_C_W_E);
      // The definition consumes the value even when it fails, so only the atom is left to free.
      JS_FreeAtom(ctx, atom);
      if (r < 0) return failure();
    }
    return obj;
  }

  // The pending exception as the copy's result.
  JsValue failure() {
    // Taking the exception also clears it, so the reading runtime is not left with one pending.
    JSValue exc = JS_GetException(ctx);
    std::string text = rt.exceptionText(exc);
    JS_FreeValue(ctx, exc);
    return rt.newError(fmt::format("在不同的 Runtime 之间复制数据失败, {}", text));
  }
};

}  // namespace

// No result means that an exception is pending in `rt`, for the caller to take or pass on.
std::optional<PortableValue> PortableValue::capture(Runtime& rt, JSValueConst v) {
  Runtime::Scope scope(rt);
  Capturer c{rt, rt.context(), rt.copyBound(), {}, {}, {}};
  NodePtr root = c.value(v, 0);
  if (!root) return std::nullopt;
  return PortableValue(std::move(root));
}

JsValue PortableValue::materialize(Runtime& rt) const {
  Runtime::Scope scope(rt);
  Builder b{rt, rt.context(), {}};
  return b.value(*root_);
}

}  // namespace udpdrv::script
