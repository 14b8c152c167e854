// The target object a parse script's handler receives with each datagram:
// who sent it, replies through the server's socket, device lookups and the
// shared contexts. Failed checks come back to the script as error objects,
// never as exceptions.
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <quickjs_ext.h>

#include "common/metrics.h"
#include "common/text.h"
#include "script/buffer.h"
#include "script/parse_vm.h"

namespace udpdrv::script {
namespace {

// Text of an argument as the target's functions take it: missing,
// undefined and null are empty.
std::string textArg(Runtime& rt, std::span<JSValueConst> args, size_t i) {
  if (i >= args.size() || JS_IsUndefined(args[i]) || JS_IsNull(args[i])) return {};
  return textOf(rt.context(), args[i]);
}

// A port as an unsigned 16-bit number (ToUint16: modulo 2^16).
uint16_t portArg(Runtime& rt, std::span<JSValueConst> args, size_t i) {
  if (i >= args.size()) return 0;
  int32_t v = 0;
  // The cast below keeps the low 16 bits: 65589 becomes 53 and -1 becomes 65535. An argument that
  // throws on conversion counts as 0, with the exception cleared, and sendTo refuses port 0.
  if (JS_ToInt32(rt.context(), &v, args[i]) < 0) {
    JS_FreeValue(rt.context(), JS_GetException(rt.context()));
    return 0;
  }
  return static_cast<uint16_t>(v);
}

// Moves the items into a new script array. JS_SetPropertyUint32 takes over the reference it is
// given, so release() gives it up here; keeping it would free the value twice.
JsValue arrayOf(Runtime& rt, std::vector<JsValue> items) {
  JsValue arr = rt.newArray();
  for (size_t i = 0; i < items.size(); ++i) {
    JS_SetPropertyUint32(rt.context(), arr.get(), static_cast<uint32_t>(i), items[i].release());
  }
  return arr;
}

struct ReplyMetrics {
  metrics::Counter& sent;
  metrics::Counter& invalid;
  metrics::Counter& failed;
  metrics::Counter& overLimit;

  static ReplyMetrics& get() {
    auto& r = metrics::global();
    static ReplyMetrics m{
        r.counter("udp_driver_replies_sent_total", "Datagrams scripts sent back to devices."),
        r.counter("udp_driver_reply_failures_total", "Replies that did not go out, by reason.",
                  {{"reason", "invalid_data"}}),
        r.counter("udp_driver_reply_failures_total", "", {{"reason", "send"}}),
        r.counter("udp_driver_reply_failures_total", "", {{"reason", "limit"}}),
    };
    return m;
  }
};

// Everything `send` and `sendTo` keep from the moment the target is built.
template <class Budget>
struct Sender {
  // The VM's current reply channel, read at the time of the call.
  DatagramSender* const* socket;
  std::chrono::milliseconds writeTimeout;
  // What the replies of the VM's current call may still take.
  Budget* budget;
  ScriptVM::ReplyLimit limit;

  // Steps shared by both: a Buffer with bytes, written within the time-out.
  JsValue send(Runtime& rt, JSValueConst data, const UdpAddress& to) const {
    // Checks run in a fixed order: data, then budget, then socket. Bad data therefore costs no
    // budget, while a reply that passes the limit check is charged even if the socket is closed or
    // the write fails.
    ReplyMetrics& m = ReplyMetrics::get();
    if (!IsBuffer(rt, data)) {
      m.invalid.inc();
      return rt.newError("the data is not a Buffer object");
    }
    auto bytes = BufferToBytes(rt, data);
    if (!bytes) {
      m.invalid.inc();
      // The conversion refuses a zero-length Buffer as out of range; say
      // what the script did wrong instead.
      JsValue length = rt.getProperty(data, "length");
      // Starts at -1 so that a length that is not a number is not mistaken for an empty Buffer.
      int64_t n = -1;
      if (JS_IsNumber(length.get())) JS_ToInt64(rt.context(), &n, length.get());
      if (n == 0) return rt.newError("the send buffer is empty");
      return rt.newError(fmt::format("cannot read buffer, {}", bytes.error().toError()));
    }
    if (bytes->empty()) {
      m.invalid.inc();
      return rt.newError("the send buffer is empty");
    }
    // Both tests look at what is left, so the subtractions below cannot wrap. With 2 datagrams and
    // 100 bytes left, a 60-byte reply leaves 1 and 40; a 50-byte reply after it throws and takes
    // nothing off.
    if (budget->datagrams == 0 || bytes->size() > budget->bytes) {
      // Thrown, unlike the failures above: a script that loops on send
      // must not go on unnoticed.
      m.overLimit.inc();
      JS_ThrowRangeError(rt.context(),
                         "reply limit reached: at most %zu datagrams and %zu bytes of replies per "
                         "received datagram",
                         limit.datagrams, limit.bytes);
      return JsValue::exception();
    }
    budget->datagrams -= 1;
    budget->bytes -= bytes->size();
    // The pointer is read through the VM's field, so a cached function follows each change of the
    // listener, including to null.
    if (*socket == nullptr) {
      m.failed.inc();
      return rt.newError("send data failed, the socket is not open");
    }
    if (auto r = (*socket)->sendTo(to, *bytes, writeTimeout); !r) {
      m.failed.inc();
      return rt.newError(fmt::format("send data failed, {}", r.error()));
    }
    m.sent.inc();
    return JsValue::undefined();
  }
};

}  // namespace

// The values and atoms held here belong to the runtime, so they must be released while it still
// exists and within its scope. Without a runtime there is nothing to release.
ScriptVM::~ScriptVM() {
  if (!runtime_) return;
  Runtime::Scope scope(*runtime_);
  JSContext* ctx = runtime_->context();
  for (Method& m : targetMethods_) {
    m.fn = JsValue();
    JS_FreeAtom(ctx, m.name);
  }
  senders_.clear();
  targetModel_ = JsValue();
  for (JSAtom a : {remoteAddrAtom_, ipAtom_, portAtom_, sendAtom_}) {
    if (a != JS_ATOM_NULL) JS_FreeAtom(ctx, a);
  }
}

// Hashes the first `size` bytes, the part senderValues copies in, and leaves out the unused rest
// of the array.
size_t ScriptVM::SenderKeyHash::operator()(const SenderKey& k) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.size));
}

// Builds the functions that are the same for every sender. They are set on a temporary object,
// together with whatever the managed context attaches, and its properties are then read back into
// targetMethods_. Every failure returns before that list is touched, so the next newTarget can
// simply try again.
Result<void> ScriptVM::buildTargetMethods() {
  Runtime& rt = *runtime_;
  Runtime::Scope scope(rt);
  JsValue methods = rt.newObject();
  // Holds the addresses of this VM's listener_ and replies_, so the functions made from it must
  // not run after the VM is gone. The time-out and the limit are copies.
  const Sender<ReplyBudget> out{&listener_, shared_.writeTimeout, &replies_, shared_.replyLimit};
  bool ok = rt.setProperty(
      methods.get(), "sendTo",
      rt.newFunction("sendTo", [out](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
        std::string host = textArg(r, args, 0);
        if (host.empty()) return r.newError("the target host is empty");
        uint16_t port = portArg(r, args, 1);
        if (port == 0) return r.newError("the port cannot be 0");
        // Numeric addresses only: a name lookup blocks for as long as the
        // resolver likes, beyond the handler's time limit.
        auto to = UdpAddress::resolve(fmt::format("{}:{}", host, port), UdpAddress::Names::Refuse);
        if (!to) {
          return r.newError(
              fmt::format("invalid target address '{}:{}', {}", host, port, to.error()));
        }
        JSValueConst data = args.size() > 2 ? args[2] : JS_UNDEFINED;
        return out.send(r, data, *to);
      }));

  auto devices = shared_.deviceMgr;
  ok = ok && rt.setProperty(
                 methods.get(), "getDeviceWithTableId",
                 rt.newFunction("getDeviceWithTableId",
                                [devices](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
                                  std::string table = textArg(r, args, 0);
                                  std::string id = textArg(r, args, 1);
                                  std::string_view t = trimSpace(table), d = trimSpace(id);
                                  if (t.empty() || d.empty()) {
                                    return r.newError("the tableId or deviceId is not specified");
                                  }
                                  // The script gets undefined when nothing is found and also when
                                  // there is no device manager; the error object above is for
                                  // missing ids.
                                  if (!devices) return JsValue::undefined();
                                  auto found = devices->DeviceObjectsInTable(r, t, d);
                                  if (!found) return JsValue::undefined();
                                  return arrayOf(r, std::move(*found));
                                }));
  ok = ok && rt.setProperty(methods.get(), "getDevice",
                            rt.newFunction("getDevice", [devices](Runtime& r, JSValueConst,
                                                                  std::span<JSValueConst> args) {
                              std::string id = textArg(r, args, 0);
                              std::string_view d = trimSpace(id);
                              if (d.empty()) return r.newError("the deviceId is not specified");
                              if (!devices) return JsValue::undefined();
                              auto found = devices->DeviceObjects(r, d);
                              if (!found) return JsValue::undefined();
                              return arrayOf(r, std::move(*found));
                            }));
  if (!ok) return fail(Error("cannot build the target object"));
  if (shared_.managedCtx) {
    if (auto r = shared_.managedCtx->Attach(rt, methods.get()); !r) return fail(r.error());
  }

  // Own properties in the order they were set: the order scripts see.
  JSPropertyEnum* props = nullptr;
  uint32_t count = 0;
  if (JS_GetOwnPropertyNames(rt.context(), &props, &count, methods.get(),
                             JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) != 0) {
    return fail(Error("cannot build the target object"));
  }
  for (uint32_t i = 0; i < count; ++i) {
    JsValue fn(rt.context(), JS_GetProperty(rt.context(), methods.get(), props[i].atom));
    // Takes its own reference to the atom, because those in the list are freed just below.
    targetMethods_.push_back({JS_DupAtom(rt.context(), props[i].atom), std::move(fn)});
  }
  for (uint32_t i = 0; i < count; ++i) JS_FreeAtom(rt.context(), props[i].atom);
  js_free(rt.context(), props);
  remoteAddrAtom_ = JS_NewAtom(rt.context(), "remoteAddr");
  ipAtom_ = JS_NewAtom(rt.context(), "ip");
  portAtom_ = JS_NewAtom(rt.context(), "port");
  sendAtom_ = JS_NewAtom(rt.context(), "send");
  targetMethodsBuilt_ = true;
  return {};
}

// Prepares an object that fixes the property names and their order for every target; newTarget
// then supplies only values. remoteAddr, ip, port and send have places 0 to 3, and the methods
// follow from place 4. A change of order here needs the same change in newTarget, or values land
// under the wrong names.
Result<void> ScriptVM::buildTargetModel() {
  Runtime& rt = *runtime_;
  JSContext* ctx = rt.context();
  // The names in the order scripts see them; newTarget gives the values in
  // this order.
  std::vector<JSAtom> names{remoteAddrAtom_, ipAtom_, portAtom_, sendAtom_};
  for (const Method& m : targetMethods_) names.push_back(m.name);
  JsValue model = rt.newObject();
  if (model.isException()) return fail(Error("cannot build the target object"));
  for (JSAtom name : names) {
    if (JS_DefinePropertyValue(ctx, model.get(), name, JS_UNDEFINED, JS_PROP_C_W_E) < 0) {
      return fail(Error("cannot build the target object"));
    }
  }
  targetModel_ = std::move(model);
  return {};
}

// Returns the script values that depend on the sender, made on its first datagram and reused while
// they stay cached. The caller must hold the runtime's scope. The pointer leads into senders_ and
// is good only while the entry stays there, so newTarget duplicates the values at once.
Result<const ScriptVM::SenderValues*> ScriptVM::senderValues(const UdpAddress& sender) {
  SenderKey key;
  key.size = sender.size();
  std::memcpy(key.bytes.data(), sender.data(), key.size);
  if (auto it = senders_.find(key); it != senders_.end()) return &it->second;
  // At the limit the whole cache is dropped and refilled, which bounds memory when senders keep
  // changing. Targets already handed out hold their own references.
  if (senders_.size() >= kMaxSenders) senders_.clear();
  Runtime& rt = *runtime_;
  const Sender<ReplyBudget> out{&listener_, shared_.writeTimeout, &replies_, shared_.replyLimit};
  SenderValues v{
      rt.newString(sender.toString()), rt.newString(sender.ip()),
      rt.newFunction("send", [out, sender](Runtime& r, JSValueConst, std::span<JSValueConst> args) {
        JSValueConst data = args.empty() ? JS_UNDEFINED : args[0];
        return out.send(r, data, sender);
      })};
  // Checked before the insert, so a failed value is never served from the cache.
  if (v.remoteAddr.isException() || v.ip.isException() || v.send.isException()) {
    return fail(Error("cannot build the target object"));
  }
  return &senders_.emplace(key, std::move(v)).first->second;
}

// Makes the target for one datagram. The methods must be built before the model, whose names
// include theirs; once both exist, a call only looks up the sender and fills in values.
Result<JsValue> ScriptVM::newTarget(const UdpAddress& sender) {
  if (!targetMethodsBuilt_) {
    if (auto r = buildTargetMethods(); !r) return fail(r.error());
  }
  Runtime& rt = *runtime_;
  Runtime::Scope scope(rt);
  if (!targetModel_.isObject()) {
    if (auto r = buildTargetModel(); !r) return fail(r.error());
  }
  auto from = senderValues(sender);
  if (!from) return fail(from.error());
  JSContext* ctx = rt.context();
  // Values in the model's order: the sender's, then the methods.
  std::vector<JSValue>& values = targetValues_;
  values.clear();
  values.push_back(JS_DupValue(ctx, (*from)->remoteAddr.get()));
  values.push_back(JS_DupValue(ctx, (*from)->ip.get()));
  values.push_back(JS_NewInt32(ctx, sender.port()));
  values.push_back(JS_DupValue(ctx, (*from)->send.get()));
  for (const Method& m : targetMethods_) values.push_back(JS_DupValue(ctx, m.fn.get()));
  JsValue target(ctx, JSX_NewObjectLike(ctx, targetModel_.get(), values.data(),
                                        static_cast<int>(values.size())));
  if (target.isException()) {
    // Takes the pending exception off the context so that it does not surface in a later script
    // call.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return fail(Error("cannot build the target object"));
  }
  return target;
}

}  // namespace udpdrv::script
