#include "script/json_value.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <quickjs_ext.h>

namespace udpdrv::script {
namespace {

constexpr double kMaxSafe = 9007199254740992.0;

// Standard padded base64. The two bytes 4D 61 give "TWE=", the single byte 4D gives "TQ==", and no
// bytes give an empty string.
std::string base64(const uint8_t* data, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for n below 2, size_t being unsigned.
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits, and '=' stands in for
  // each output character that would carry none of the input.
  if (i < n) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct Encoder {
  Runtime& rt;
  JSContext* ctx;
  // Holds only the ancestors of the current value, not everything seen so far, so an object that
  // is reachable twice without a cycle is encoded twice.
  std::vector<void*> path;  // objects being encoded, to spot cycles

  Result<json::Json> number(double d) {
    if (std::isnan(d)) return fail(Error("json: unsupported value: NaN"));
    if (std::isinf(d)) {
      return fail(Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
    }
    // 3.0 becomes the integer 3, while 0.5, 1e300 and -0 stay doubles; an integer would lose the
    // sign of -0. The size test also keeps the cast within the int64 range.
    if (std::trunc(d) == d && std::fabs(d) <= kMaxSafe && !(d == 0 && std::signbit(d))) {
      return json::Json(static_cast<int64_t>(d));
    }
    return json::Json(d);
  }

  // Reading may run a getter. Only the read itself is forgiven: a value that was read but cannot
  // be encoded still fails the whole encoding.
  Result<json::Json> property(JSValueConst obj, JSAtom atom) {
    JSValue v = JS_GetProperty(ctx, obj, atom);
    if (JS_IsException(v)) {
      // As the native export does: a throwing getter reads as nil.
      JS_FreeValue(ctx, JS_GetException(ctx));
      return json::Json(nullptr);
    }
    auto out = encode(v);
    JS_FreeValue(ctx, v);
    return out;
  }

  // `whole` means v is itself an ArrayBuffer. Otherwise v is a view, and just its window is taken:
  // offset 4 and length 3 in a 16-byte buffer give bytes 4 to 6. A buffer that can't be reached,
  // or a window reaching past its end, gives empty text.
  Result<json::Json> bytes(JSValueConst v, bool whole) {
    size_t offset = 0, length = 0, perElement = 0, size = 0;
    uint8_t* data = nullptr;
    if (whole) {
      data = JS_GetArrayBuffer(ctx, &size, v);
      length = size;
    } else {
      JSValue ab = JS_GetTypedArrayBuffer(ctx, v, &offset, &length, &perElement);
      if (!JS_IsException(ab)) {
        data = JS_GetArrayBuffer(ctx, &size, ab);
        // Dropping this reference does not invalidate `data`, since the view v still holds the
        // buffer.
        JS_FreeValue(ctx, ab);
      }
    }
    if (data == nullptr || offset + length > size) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return json::Json("");
    }
    return json::Json(base64(data + offset, length));
  }

  // Goes by length and index, so a hole in an array reads as undefined and becomes null. A length
  // that cannot be read gives an empty list, not a failure.
  Result<json::Json> list(JSValueConst v) {
    int64_t len = 0;
    JSValue lv = JS_GetPropertyStr(ctx, v, "length");
    if (JS_IsException(lv) || JS_ToInt64(ctx, &len, lv) < 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      len = 0;
    }
    JS_FreeValue(ctx, lv);
    json::Json out = json::Json::array();
    for (int64_t i = 0; i < len; ++i) {
      JSAtom a = JS_NewAtomUInt32(ctx, static_cast<uint32_t>(i));
      auto e = property(v, a);
      JS_FreeAtom(ctx, a);
      if (!e) return e;
      out.push_back(std::move(*e));
    }
    return out;
  }

  Result<json::Json> members(JSValueConst v) {
    JSPropertyEnum* tab = nullptr;
    uint32_t len = 0;
    json::Json out = json::Json::object();
    if (JS_GetOwnPropertyNames(ctx, &tab, &len, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) != 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return out;
    }
    // Starts out as a success and ends the loop once it holds an error. Returning from inside the
    // loop would leak the property table and its atoms.
    Result<json::Json> failure = out;
    for (uint32_t i = 0; i < len && failure; ++i) {
      std::string key;
      JSValue k = JS_AtomToString(ctx, tab[i].atom);
      key = textOf(ctx, k);
      JS_FreeValue(ctx, k);
      auto e = property(v, tab[i].atom);
      if (!e) {
        failure = std::move(e);
      } else {
        out[key] = std::move(*e);
      }
    }
    for (uint32_t i = 0; i < len; ++i) JS_FreeAtom(ctx, tab[i].atom);
    js_free(ctx, tab);
    if (!failure) return failure;
    return out;
  }

  // Calls toISOString by name, as script code would. For an invalid date that method throws, which
  // becomes a failure here instead of null.
  Result<json::Json> date(JSValueConst v) {
    JSAtom method = JS_NewAtom(ctx, "toISOString");
    JSValue iso = JS_Invoke(ctx, v, method, 0, nullptr);
    JS_FreeAtom(ctx, method);
    if (JS_IsException(iso)) {
      // An invalid date has no text form.
      JS_FreeValue(ctx, JS_GetException(ctx));
      return fail(Error("json: error calling MarshalJSON for type time.Time: invalid date"));
    }
    std::string s = textOf(ctx, iso);
    JS_FreeValue(ctx, iso);
    return json::Json(std::move(s));
  }

  Result<json::Json> object(JSValueConst v) {
    JSXObjectKind kind = JSX_GetObjectKind(ctx, v);
    switch (kind) {
      case JSX_KIND_FUNCTION:
        return fail(Error("json: unsupported type: function"));
      case JSX_KIND_DATE:
        return date(v);
      case JSX_KIND_UINT8_ARRAY:
        return bytes(v, false);
      case JSX_KIND_ARRAY_BUFFER:
        return bytes(v, true);
      default:
        break;
    }
    void* id = JS_VALUE_GET_PTR(v);
    if (std::find(path.begin(), path.end(), id) != path.end()) {
      return fail(Error("json: unsupported value: encountered a cycle"));
    }
    // A script builds any depth in a loop; the tree must stay within what
    // the code that copies and writes it may recurse.
    if (path.size() >= json::kMaxDepth) {
      return fail(errorf("json: unsupported value: nested deeper than {} levels", json::kMaxDepth));
    }
    path.push_back(id);
    auto out = (kind == JSX_KIND_ARRAY || kind == JSX_KIND_OTHER_VIEW) ? list(v) : members(v);
    path.pop_back();
    return out;
  }

  Result<json::Json> encode(JSValueConst v) {
    switch (JS_VALUE_GET_TAG(v)) {
      case JS_TAG_UNDEFINED:
      case JS_TAG_NULL:
      case JS_TAG_UNINITIALIZED:
        return json::Json(nullptr);
      case JS_TAG_BOOL:
        return json::Json(JS_VALUE_GET_BOOL(v) != 0);
      case JS_TAG_INT:
        return json::Json(static_cast<int64_t>(JS_VALUE_GET_INT(v)));
      case JS_TAG_FLOAT64:
        return number(JS_VALUE_GET_FLOAT64(v));
      case JS_TAG_STRING:
        return json::Json(textOf(ctx, v));
      case JS_TAG_OBJECT:
        return object(v);
      case JS_TAG_SYMBOL:
        return fail(Error("json: unsupported type: symbol"));
      default:
        return fail(Error("json: unsupported type: bigint"));
    }
  }
};

// walkData's reader: a text of the runtime seen as a view while it lives.
class TextView {
 public:
  TextView(JSContext* ctx, JSValueConst v) : ctx_(ctx), text_(JS_ToCStringLen(ctx, &len_, v)) {}
  TextView(JSContext* ctx, JSAtom atom) : ctx_(ctx) {
    JSValue s = JS_AtomToString(ctx, atom);
    text_ = JS_IsException(s) ? nullptr : JS_ToCStringLen(ctx, &len_, s);
    JS_FreeValue(ctx, s);  // the text holds its own reference
  }
  ~TextView() {
    if (text_ != nullptr) JS_FreeCString(ctx_, text_);
  }
  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;
  bool ok() const { return text_ != nullptr; }
  std::string_view view() const { return {text_, len_}; }

 private:
  JSContext* ctx_;
  // Must be declared before text_: members are initialized in declaration order, and a later `= 0`
  // would wipe the length JS_ToCStringLen has just stored.
  size_t len_ = 0;
  const char* text_ = nullptr;
};

struct Walker {
  JSContext* ctx;
  DataSink& sink;
  // Containers open around the current value. One met at depth 999 is refused, so 999 nested
  // levels pass here while the encoder accepts 1000; the level between is left to toJson.
  size_t depth = 0;

  static WalkResult of(bool go) { return go ? WalkResult::Done : WalkResult::Stopped; }

  WalkResult walk(JSValueConst v) {
    switch (JS_VALUE_GET_TAG(v)) {
      case JS_TAG_UNDEFINED:
      case JS_TAG_NULL:
        return of(sink.null());
      case JS_TAG_BOOL:
        return of(sink.boolean(JS_VALUE_GET_BOOL(v) != 0));
      case JS_TAG_INT:
        return of(sink.integer(JS_VALUE_GET_INT(v)));
      case JS_TAG_FLOAT64: {
        double d = JS_VALUE_GET_FLOAT64(v);
        if (!std::isfinite(d)) return WalkResult::NotPlainData;
        if (std::trunc(d) == d && std::fabs(d) <= kMaxSafe && !(d == 0 && std::signbit(d))) {
          return of(sink.integer(static_cast<int64_t>(d)));
        }
        return of(sink.number(d));
      }
      case JS_TAG_STRING: {
        TextView text(ctx, v);
        if (!text.ok()) {
          JS_FreeValue(ctx, JS_GetException(ctx));
          return WalkResult::NotPlainData;
        }
        return of(sink.string(text.view()));
      }
      case JS_TAG_OBJECT:
        break;
      default:
        return WalkResult::NotPlainData;
    }
    // Cycles are a matter of depth here: a cycle runs into the limit, and
    // toJson names what is wrong.
    if (depth >= json::kMaxDepth) return WalkResult::NotPlainData;
    switch (JSX_GetObjectKind(ctx, v)) {
      case JSX_KIND_ARRAY:
        return list(v);
      case JSX_KIND_PLAIN:
        return members(v);
      default:
        return WalkResult::NotPlainData;
    }
  }

  WalkResult list(JSValueConst v) {
    int64_t len = 0;
    JSValue lv = JS_GetPropertyStr(ctx, v, "length");
    if (JS_IsException(lv) || JS_ToInt64(ctx, &len, lv) < 0) {
      JS_FreeValue(ctx, lv);
      JS_FreeValue(ctx, JS_GetException(ctx));
      return WalkResult::NotPlainData;
    }
    JS_FreeValue(ctx, lv);
    if (!sink.beginArray()) return WalkResult::Stopped;
    ++depth;
    for (int64_t i = 0; i < len; ++i) {
      // A hole gives undefined, which the sink receives as null, matching the encoder's list.
      JSValue e = JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i));
      if (JS_IsException(e)) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        return WalkResult::NotPlainData;
      }
      WalkResult r = walk(e);
      JS_FreeValue(ctx, e);
      if (r != WalkResult::Done) return r;
    }
    --depth;
    return of(sink.endArray());
  }

  WalkResult members(JSValueConst v) {
    JSPropertyEnum* tab = nullptr;
    uint32_t len = 0;
    if (JS_GetOwnPropertyNames(ctx, &tab, &len, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) != 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return WalkResult::NotPlainData;
    }
    // A refusal here skips the loop but still reaches the cleanup below, which has to free each
    // atom and then the table.
    WalkResult r = sink.beginObject() ? WalkResult::Done : WalkResult::Stopped;
    ++depth;
    for (uint32_t i = 0; i < len && r == WalkResult::Done; ++i) r = member(v, tab[i].atom);
    --depth;
    for (uint32_t i = 0; i < len; ++i) JS_FreeAtom(ctx, tab[i].atom);
    js_free(ctx, tab);
    if (r != WalkResult::Done) return r;
    return of(sink.endObject());
  }

  WalkResult member(JSValueConst obj, JSAtom atom) {
    // The descriptor, not the value: a getter must not run here, since
    // toJson may have to read the object again.
    JSPropertyDescriptor desc;
    int found = JS_GetOwnProperty(ctx, &desc, obj, atom);
    if (found < 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return WalkResult::NotPlainData;
    }
    if (found == 0) return WalkResult::NotPlainData;  // gone meanwhile
    // A found descriptor owns references to its value, getter and setter; all three are freed
    // here, the value only after it has been walked.
    JSValue value = desc.value;
    JS_FreeValue(ctx, desc.getter);
    JS_FreeValue(ctx, desc.setter);
    WalkResult r = WalkResult::NotPlainData;
    // An accessor ends the walk before its key is reported.
    if ((desc.flags & JS_PROP_GETSET) == 0) {
      TextView key(ctx, atom);
      if (!key.ok()) {
        JS_FreeValue(ctx, JS_GetException(ctx));
      } else {
        r = sink.key(key.view()) ? walk(value) : WalkResult::Stopped;
      }
    }
    JS_FreeValue(ctx, value);
    return r;
  }
};

}  // namespace

// On NotPlainData the sink may already hold part of the output: [1, NaN] reports beginArray and
// integer(1), and endArray never follows. The caller must discard that part before turning to
// toJson.
WalkResult walkData(Runtime& rt, JSValueConst v, DataSink& sink) {
  Runtime::Scope scope(rt);
  Walker w{rt.context(), sink};
  return w.walk(v);
}

Result<json::Json> toJson(Runtime& rt, JSValueConst v) {
  Runtime::Scope scope(rt);
  Encoder e{rt, rt.context(), {}};
  return e.encode(v);
}

namespace {

Value fromJsonAt(const json::Json& j, size_t depth) {
  switch (j.type()) {
    case json::Json::value_t::boolean:
      return Value(j.get<bool>());
    case json::Json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case json::Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(kMaxSafe)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case json::Json::value_t::number_float:
      return Value(j.get<double>());
    case json::Json::value_t::string:
      return Value(j.get<std::string>());
    case json::Json::value_t::array: {
      if (depth >= json::kMaxDepth) return Value();
      ValueList list;
      list.reserve(j.size());
      for (const auto& e : j) list.push_back(fromJsonAt(e, depth + 1));
      return Value(std::move(list));
    }
    case json::Json::value_t::object: {
      if (depth >= json::kMaxDepth) return Value();
      ValueMap map;
      for (const auto& [k, e] : j.items()) map.emplace(k, fromJsonAt(e, depth + 1));
      return Value::map(std::move(map));
    }
    default:
      return Value();
  }
}

}  // namespace

Value fromJson(const json::Json& j) { return fromJsonAt(j, 0); }

}  // namespace udpdrv::script
