/*
 * Keeps a driver connected to its manager and serves the manager's requests. A connect-loop thread
 * dials, opens the request streams on threads of their own and runs the health check until the
 * connection is given up, then starts over. Stream threads read requests; handlers, mostly on
 * further threads, call the driver and write a JSON answer to the same stream. Reports and lookups
 * from the driver go the other way, as unary calls on the current connection. Shutdown must cancel
 * the loop and close the connection before joining, because the joined threads may be blocked in
 * gRPC.
 */
#include "link/link_client.h"
#include "link/link_metrics.h"

#include <cxxabi.h>

#include <exception>
#include <typeinfo>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "common/logger.h"
#include "link/grpc_metadata.h"
#include "link/link_connection.h"

namespace udpdrv {

namespace {

constexpr std::string_view kLoopModule = "运行驱动";
constexpr std::string_view kStartModule = "启动驱动";
constexpr logger::LogLevel kDebugLevel = 5;
constexpr logger::LogLevel kInfoLevel = 4;

// What was thrown, when it is not a std::exception: its type's name.
std::string unknownExceptionText() {
  // The runtime knows the current exception's type only while a handler is active, so this has to
  // be called from inside a catch block.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = fmt::format("exception of type {}", status == 0 && name ? name : type->name());
  // __cxa_demangle allocates its result with malloc, so it is released with free; after a failed
  // demangling the pointer is null and free does nothing.
  std::free(name);
  return out;
}

// Runs a driver operation. Whatever it throws becomes a failure answer, so
// a faulty driver never takes the link (or the process) down.
template <class Op>
GrpcResult invoke(const Context& ctx, std::string_view prefix, Op&& op) {
  std::string failure;
  try {
    Result<json::Json> r = op();
    // A failure the driver returns is an ordinary answer and is not logged here. Only exceptions
    // reach the log line below, where both catch branches meet.
    if (!r) return errorResult(r.error().message());
    return okResult(std::move(*r));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = unknownExceptionText();
  }
  logger::WithContext(ctx).Errorf("{}: 驱动操作异常: {}", prefix, failure);
  return errorResult(std::move(failure));
}

// Adapts the driver's typed results to the JSON result invoke expects. A void success becomes JSON
// null, so the manager receives "result":null with code 200.
template <class T>
Result<json::Json> valueOf(Result<T> r) {
  if (!r) return fail(r.error());
  if constexpr (std::is_void_v<T>) {
    return json::Json(nullptr);
  } else {
    return json::Json(std::move(*r));
  }
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string describeDriverGrpc(const DriverGrpcConfig& g) {
  return fmt::format(
      "{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}}",
      g.Host, g.Port, formatDuration(g.Health.RequestTime), g.Health.Retry,
      formatDuration(g.WaitTime), formatDuration(g.Timeout), g.Limit);
}

// Carries the time left on the context's clock over to the system clock handed to gRPC: a deadline
// 3 s ahead becomes now + 3 s, and one already past makes the call fail with a deadline error.
// Without a context deadline the call gets no limit.
void applyDeadline(grpc::ClientContext& c, const Context& ctx) {
  if (!ctx.deadline()) return;
  c.set_deadline(std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     *ctx.deadline() - Context::Clock::now()));
}

Error notConnected() {
  return Error("rpc error: code = Unavailable desc = not connected to the driver manager");
}

}  // namespace

Result<void> decode(const json::Json& in, InstanceDevice& out) {
  json::ObjectDecoder d(in, "Device");
  d.field("id", out.Id);
  return d.result();
}

Result<void> decode(const json::Json& in, InstanceTable& out) {
  json::ObjectDecoder d(in, "Table");
  d.field("id", out.Id).field("devices", out.Devices);
  return d.result();
}

Result<void> decode(const json::Json& in, Instance& out) {
  json::ObjectDecoder d(in, "Instance");
  d.field("id", out.ID).field("debug", out.Debug).field("groupId", out.GroupId);
  d.field("tables", out.Tables);
  return d.result();
}

// Extracts only what the link itself uses. handleStart hands the driver the original configuration
// text, not this structure.
Result<Instance> decodeInstance(std::string_view config) {
  Instance inst;
  if (auto r = json::decodeText(config, inst); !r) return fail(r.error());
  return inst;
}

// Indexes the tables by device. With t1 holding d1 and t2 holding d1 and d2, cacheConfigNum maps
// d1 to both t1 and t2, while cacheConfig maps d1 to t2 alone, because a later table overwrites an
// earlier one.
DeviceCaches buildDeviceCaches(const Instance& instance) {
  DeviceCaches c;
  for (const InstanceTable& table : instance.Tables) {
    for (const InstanceDevice& device : table.Devices) {
      c.cacheConfigNum[device.Id].insert(table.Id);
      c.cacheConfig[device.Id] = table.Id;
    }
  }
  return c;
}

// One open request stream, shared by its stream thread (which reads) and
// the handler threads answering on it. gRPC allows one writer at a time and
// no write after the stream was finished, hence the lock and the flag.
template <class W, class R>
struct GrpcManagerLink::OpenStream {
  // Declared before rw so that it is destroyed after it; gRPC needs the context to outlive the
  // call made with it.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<W, R>> rw;
  std::mutex writeMu;
  bool closed = false;  // guarded by writeMu

  // False means the answer was not sent: the stream has been closed or the write failed. Handlers
  // hold the stream by shared_ptr, so one that finishes late still finds the flag here rather than
  // a destroyed stream.
  bool send(const W& msg) {
    std::lock_guard lock(writeMu);
    return !closed && rw->Write(msg);
  }
  void closeSend() {
    // Taking the lock waits for a write in progress; once the flag is set, later sends give up
    // before they touch rw.
    std::lock_guard lock(writeMu);
    closed = true;
    // The half-close comes after the stream already ended, where gRPC
    // always reports it as failed; there is nothing to learn from that.
    rw->WritesDone();
  }
};

// The cache starts out empty rather than null, so deviceCaches() has an object to return before
// the first start request.
GrpcManagerLink::GrpcManagerLink(App& app, Driver& driver, Config& config)
    : app_(app), driver_(driver), config_(config), caches_(std::make_shared<DeviceCaches>()) {}

GrpcManagerLink::~GrpcManagerLink() { Stop(); }

// The loop thread is launched only after construction is complete, because it uses the object
// through `this` from its first step.
std::unique_ptr<GrpcManagerLink> GrpcManagerLink::Start(App& app, Driver& driver, Config& config) {
  auto c = std::make_unique<GrpcManagerLink>(app, driver, config);
  c->streamCount_.store(0);
  c->launchConnectLoop();
  return c;
}

void GrpcManagerLink::launchConnectLoop() {
  loop_ = std::thread([this, token = clean_.token()] { connectLoop(token); });
}

void GrpcManagerLink::Stop() {
  // Lets exactly one caller carry out the shutdown, so the destructor can follow an explicit
  // Stop(). Another caller returns at once and may do so before the threads are joined.
  if (stopped_.exchange(true)) return;
  logger::WithContext(withGroup(Context().withModule(std::string(kLoopModule))))
      .Infof("停止驱动管理连接");
  // Cancelling comes first so that the loop does not go on to a new round; closing then ends
  // blocked calls. If the loop dials just after this close(), the new connection's scope is
  // already cancelled, so its streams and health check stop before their first pass and run()
  // closes it.
  clean_.cancel();
  close();
  // The loop is what starts stream threads, so it has to be gone before the tasks are drained.
  if (loop_.joinable()) loop_.join();
  // Stream threads may still start handlers while they finish.
  for (;;) {
    // The threads are moved out and joined without the lock, because each task needs tasksMu_ to
    // record its end; joining under it would deadlock. Rounds repeat until the map is found empty,
    // since a joined stream thread may have added handlers in the meantime.
    std::map<std::thread::id, std::thread> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
      finished_.clear();
    }
    if (tasks.empty()) break;
    for (auto& [id, t] : tasks) t.join();
  }
}

Context GrpcManagerLink::withGroup(Context ctx) const {
  return udpdrv::withGroup(std::move(ctx), config_);
}

// Built anew for each request, so the timeout starts here and bounds one driver operation, not the
// life of the stream.
Context GrpcManagerLink::handlerContext(std::string_view module) const {
  return withGroup(Context().withModule(std::string(module)))
      .withTimeout(
          std::chrono::duration_cast<Context::Clock::duration>(config_.DriverGrpc.Timeout));
}

// Returns a shared owner, so a call in progress keeps its connection object alive even if the loop
// replaces conn_ meanwhile. Only connMu_ is taken, so callers do not wait for a dial or close that
// holds lock_.
std::shared_ptr<LinkConnection> GrpcManagerLink::currentConnection() const {
  std::lock_guard lock(connMu_);
  return conn_;
}

// Hands out a snapshot: a later start replaces the pointer and leaves the object a reader already
// holds unchanged.
std::shared_ptr<const DeviceCaches> GrpcManagerLink::deviceCaches() const {
  std::lock_guard lock(cachesMu_);
  return caches_;
}

// Runs fn on a new thread and first reaps the tasks that have finished, so ended threads are
// cleared as new work arrives; Stop() joins whatever remains.
void GrpcManagerLink::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  for (std::thread::id id : finished_) {
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      // Joining under the lock does not block on the task's work: a thread records its id as its
      // last step under tasksMu_, so by now it only has to exit.
      it->second.join();
      tasks_.erase(it);
    }
  }
  finished_.clear();
  std::thread t([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what the task holds is released before it counts as done
    std::lock_guard done(tasksMu_);
    finished_.push_back(std::this_thread::get_id());
  });
  // The id is read before the move, which leaves t without one. A very short task cannot record
  // its end before this entry exists, because it needs the lock still held here.
  auto id = t.get_id();
  tasks_.emplace(id, std::move(t));
}

// ---- connect loop ----

void GrpcManagerLink::connectLoop(std::stop_token loopToken) {
  // No group here: every line adds the one in effect when it is written, so
  // a group set by a start shows on the loop's later lines too.
  const Context loopCtx = Context().withModule(std::string(kLoopModule));
  while (!loopToken.stop_requested()) {
    const auto wait = config_.DriverGrpc.WaitTime;
    if (auto r = run(loopCtx, loopToken); !r) {
      logger::WithContext(withGroup(loopCtx)).Errorf("{}", r.error());
    }
    // The pause follows a broken connection as well as a failed dial, which keeps a manager that
    // is down from being dialed in a tight loop. Cancellation cuts it short.
    sleepFor(loopToken, wait);
  }
}

// Covers one connection from dial to close. healthCheck blocks this thread for as long as the
// connection is judged usable. Only a failed dial comes back as an error; a connection lost later
// returns success, its cause having been logged by the health check.
Result<void> GrpcManagerLink::run(const Context& loopCtx, std::stop_token loopToken) {
  auto conn = connDriver(loopCtx);
  if (!conn) return fail(conn.error());
  CancelScope connScope(loopToken);
  startStreams(loopCtx, connScope.token(), *conn);
  healthCheck(loopCtx, connScope.token(), **conn);
  // Cancelled before closing: the close makes the streams' reads end, and by then the token has to
  // be set or their threads would try to reopen on this connection.
  connScope.cancel();
  close();
  return {};
}

Result<std::shared_ptr<LinkConnection>> GrpcManagerLink::connDriver(const Context& ctx) {
  // Held for the whole dial so that dialing and closing never overlap.
  std::unique_lock lock(lock_);
  // The dial does not wait for the connection, so the manager's deadline
  // has nothing to bound here.
  logger::WithContext(withGroup(ctx))
      .Infof("连接driver: 配置={}", describeDriverGrpc(config_.DriverGrpc));
  auto conn = LinkConnection::dial(config_.DriverGrpc);
  if (!conn) return fail(wrapf(conn.error(), "grpc.Dial error: {}", conn.error()));
  LinkMetrics::get().connections.inc();
  // Taken inside lock_, the same order as in close(); reversing it in one place could deadlock. It
  // protects just the pointer swap.
  std::lock_guard guard(connMu_);
  conn_ = *conn;
  return conn_;
}

void GrpcManagerLink::close() {
  std::unique_lock lock(lock_);
  // conn_ is left pointing at the closed connection until the next dial, so unary calls made in
  // between go to that object; notConnected() applies before the first successful dial.
  if (auto conn = currentConnection()) conn->close();
}

void GrpcManagerLink::startStreams(const Context& loopCtx, std::stop_token connToken,
                                   const std::shared_ptr<LinkConnection>& conn) {
  using Serve =
      Result<void> (GrpcManagerLink::*)(const Context&, const std::shared_ptr<LinkConnection>&);
  struct StreamDef {
    std::string_view prefix;
    std::string_view module;
    Serve serve;
  };
  // One entry per stream thread. The health check compares the number of open streams with
  // kStreamTotal, so that constant has to change together with this table.
  static constexpr StreamDef kStreams[] = {
      {"schema", "Schema", &GrpcManagerLink::SchemaStream},
      {"start", kStartModule, &GrpcManagerLink::StartStream},
      {"执行指令", "执行指令", &GrpcManagerLink::RunStream},
      {"写数据点", "写数据点", &GrpcManagerLink::WriteTagStream},
      {"批量执行指令", "批量执行指令", &GrpcManagerLink::BatchRunStream},
      {"调试", "调试", &GrpcManagerLink::DebugStream},
      {"httpProxy", "Http代理", &GrpcManagerLink::HttpProxyStream},
  };
  for (const StreamDef& def : kStreams) {
    // Everything is captured by value because the thread runs on after startStreams returns; its
    // copy of conn keeps the connection object alive until the thread ends.
    spawn([this, def, loopCtx, connToken, conn] {
      // The stream outlives the cancellation of the connection context: it
      // ends when the connection is closed or the manager ends it.
      while (!connToken.stop_requested()) {
        const Context ctx = withGroup(loopCtx).withModule(std::string(def.module));
        logger::WithContext(ctx).Infof("{}: 启动stream", def.prefix);
        // The serve methods have no success result: even an orderly end arrives as "EOF". Each end
        // of a stream is therefore logged here, followed by the pause and, unless cancelled, a new
        // attempt on the same connection.
        if (auto r = (this->*def.serve)(ctx, conn); !r) {
          logger::WithContext(logger::NewErrorContext(ctx, r.error()))
              .Errorf("{}: stream创建错误", def.prefix);
        }
        sleepFor(connToken, config_.DriverGrpc.WaitTime);
      }
      logger::WithContext(withGroup(loopCtx).withModule(std::string(def.module)))
          .Infof("{}: 通过上下文关闭stream检查", def.prefix);
    });
  }
}

// ---- streams ----

template <class W, class R, class Open, class Handle>
Result<void> GrpcManagerLink::serveStream(std::string_view prefix, const Context& ctx,
                                          const std::shared_ptr<LinkConnection>& conn, Open open,
                                          Handle handle) {
  // Shared with the handlers, which may still be answering after this function has returned.
  auto s = std::make_shared<OpenStream<W, R>>();
  // Added before open() starts the call, as gRPC sends the metadata at its beginning.
  GetGrpcContext(s->ctx, config_.ServiceID, config_.Project, config_.Driver.ID,
                 config_.Driver.Name);
  if (auto r = conn->waitReady(); !r) return r;
  auto call = conn->track(s->ctx);
  if (!call) return fail(call.error());
  s->rw = open(conn->stub(), &s->ctx);
  logger::WithContext(ctx).Infof("{}: stream连接成功", prefix);
  // The health check reads this count. Every path from here has to reach the matching decrement,
  // so an early return in between would leave the count too high and hide a missing stream.
  streamCount_.fetch_add(1);
  LinkMetrics::get().streamsOpen.add(1);
  R req;
  while (s->rw->Read(&req)) {
    // Runs on the reading thread: a handler that does its work inline holds back the next request,
    // one that spawns a task does not.
    handle(s, std::move(req));
    // The message was moved from, so it is reset to a known empty state before being reused for
    // the next read.
    req.Clear();
  }
  streamCount_.fetch_sub(1);
  LinkMetrics::get().streamsOpen.add(-1);
  // Writing is shut off before Finish, so handlers that are still running get false from send()
  // instead of writing to a finished call.
  s->closeSend();
  grpc::Status status = s->rw->Finish();
  // A normal end by the manager is turned into an error too, so the caller treats it like any
  // other lost stream.
  if (status.ok()) return fail(Error("EOF"));
  return fail(conn->callError(status));
}

Result<void> GrpcManagerLink::SchemaStream(const Context& ctx,
                                           const std::shared_ptr<LinkConnection>& conn) {
  using S = OpenStream<driver::SchemaResult, driver::SchemaRequest>;
  return serveStream<driver::SchemaResult, driver::SchemaRequest>(
      "schema", ctx, conn,
      [](driver::DriverService::Stub& stub, grpc::ClientContext* c) {
        return stub.SchemaStream(c);
      },
      [this](const std::shared_ptr<S>& s, driver::SchemaRequest req) {
        // Runs on its own thread so a slow driver does not hold up reading. Answers can therefore
        // leave in a different order than the requests came, and the copied request value ties
        // each one to its request.
        spawn([this, s, req = std::move(req)] {
          const Context hctx = handlerContext("Schema");
          logger::WithContext(hctx).Debugf("schema: 接收到查询请求");
          GrpcResult res =
              invoke(hctx, "schema", [&] { return valueOf(driver_.Schema(hctx, app_)); });
          driver::SchemaResult out;
          out.set_request(req.request());
          out.set_message(encodeGrpcResult(res));
          if (!s->send(out)) logger::WithContext(hctx).Errorf("schema: 配置返回到驱动管理错误");
        });
      });
}

// Processes one start request and returns its answer. sendFailure receives the line to log if that
// answer cannot be sent, which depends on how far the start got; it views string literals, so it
// stays valid after the return.
GrpcResult GrpcManagerLink::handleStart(const std::string& config, std::string_view& sendFailure) {
  logger::WithContext(withGroup(Context().withModule(std::string(kStartModule))))
      .Debugf("start: 接收到开始请求");
  auto inst = decodeInstance(config);
  if (!inst) {
    sendFailure = "start: 解析配置的错误返回到驱动管理错误";
    return errorResult(inst.error().message());
  }
  sendFailure = "start: 启动驱动结果返回到驱动管理错误";
  // Without a debug setting in the configuration the current log level is kept.
  if (inst->Debug) logger::SetLevel(*inst->Debug ? kDebugLevel : kInfoLevel);
  // Built aside and published whole: readers never see a half-filled cache.
  auto caches = std::make_shared<const DeviceCaches>(buildDeviceCaches(*inst));
  // An empty group id keeps the group of an earlier start.
  if (!inst->GroupId.empty()) config_.GroupID.store(inst->GroupId);
  {
    // Published before the driver's Start runs, so calls the driver makes during its start already
    // see the new tables. A failed Start does not bring the old cache back.
    std::lock_guard lock(cachesMu_);
    caches_ = std::move(caches);
  }
  // Created after the group is stored, so the start's own log lines carry the new group.
  const Context hctx = handlerContext(kStartModule);
  const Bytes bytes = toBytes(config);
  return invoke(hctx, "start", [&] { return valueOf(driver_.Start(hctx, app_, bytes)); });
}

Result<void> GrpcManagerLink::StartStream(const Context& ctx,
                                          const std::shared_ptr<LinkConnection>& conn) {
  using S = OpenStream<driver::StartResult, driver::StartRequest>;
  return serveStream<driver::StartResult, driver::StartRequest>(
      "start", ctx, conn,
      [](driver::DriverService::Stub& stub, grpc::ClientContext* c) { return stub.StartStream(c); },
      // Handled here, before the next request is read: starts never overlap.
      [this](const std::shared_ptr<S>& s, driver::StartRequest req) {
        // Reading in sequence orders the starts of one stream only. After a reconnect a new start
        // stream can open while the old one's handler is still in the driver, and this lock makes
        // the new start wait.
        std::lock_guard serial(startMu_);
        std::string_view sendFailure;
        GrpcResult res = handleStart(req.config(), sendFailure);
        driver::StartResult out;
        out.set_request(req.request());
        out.set_message(encodeGrpcResult(res));
        if (!s->send(out)) {
          logger::WithContext(withGroup(Context().withModule(std::string(kStartModule))))
              .Errorf("{}", sendFailure);
        }
      });
}

// Run and write-tag requests differ only in their texts and operation.
struct GrpcManagerLink::CommandKind {
  std::string_view prefix;       // also the module
  std::string_view sendFailure;  // the whole line
  AnyResult (Driver::*op)(const Context&, App&, const Command&);
};

namespace {
constexpr std::string_view kRunPrefix = "执行指令";
constexpr std::string_view kWriteTagPrefix = "写数据点";
}  // namespace

template <class S, class Req>
void GrpcManagerLink::commandRequest(const CommandKind& kind, const std::shared_ptr<S>& s,
                                     Req req) {
  // The shared path for run and write-tag requests. kind is copied into the task; its views refer
  // to string literals, so they outlast the stream's handler.
  spawn([this, kind, s, req = std::move(req)] {
    const Context hctx =
        handlerContext(kind.prefix).withTable(req.tableid()).withTableData(req.id());
    if (logger::IsLevelEnabled(kDebugLevel)) {
      logger::WithContext(hctx).Debugf("{}: 设备表={},设备={},指令={}", kind.prefix, req.tableid(),
                                       req.id(), req.command());
    }
    // Lives on this thread's stack and reaches the driver by reference, so a driver that goes on
    // working after its operation returns needs its own copy.
    const Command cmd{req.tableid(), req.id(), req.serialno(), toBytes(req.command())};
    GrpcResult res = invoke(hctx, kind.prefix, [&] { return (driver_.*kind.op)(hctx, app_, cmd); });
    driver::RunResult out;
    out.set_request(req.request());
    out.set_message(encodeGrpcResult(res));
    if (!s->send(out)) logger::WithContext(hctx).Errorf("{}", kind.sendFailure);
  });
}

Result<void> GrpcManagerLink::RunStream(const Context& ctx,
                                        const std::shared_ptr<LinkConnection>& conn) {
  using S = OpenStream<driver::RunResult, driver::RunRequest>;
  return serveStream<driver::RunResult, driver::RunRequest>(
      kRunPrefix, ctx, conn,
      [](driver::DriverService::Stub& stub, grpc::ClientContext* c) { return stub.RunStream(c); },
      [this](const std::shared_ptr<S>& s, driver::RunRequest req) {
        static constexpr CommandKind kind{kRunPrefix, "执行指令: 执行指令结果返回到驱动管理错误",
                                          &Driver::Run};
        commandRequest(kind, s, std::move(req));
      });
}

Result<void> GrpcManagerLink::WriteTagStream(const Context& ctx,
                                             const std::shared_ptr<LinkConnection>& conn) {
  using S = OpenStream<driver::RunResult, driver::RunRequest>;
  return serveStream<driver::RunResult, driver::RunRequest>(
      kWriteTagPrefix, ctx, conn,
      [](driver::DriverService::Stub& stub, grpc::ClientContext* c) {
        return stub.WriteTagStream(c);
      },
      [this](const std::shared_ptr<S>& s, driver::RunRequest req) {
        static constexpr CommandKind kind{
            kWriteTagPrefix, "写数据点: 写数据点执行结果返回到驱动管理错误", &Driver::WriteTag};
        commandRequest(kind, s, std::move(req));
      });
}

Result<void> GrpcManagerLink::BatchRunStream(const Context& ctx,
                                             const std::shared_ptr<LinkConnection>& conn) {
  using S = OpenStream<driver::BatchRunResult, driver::BatchRunRequest>;
  return serveStream<driver::BatchRunResult, driver::BatchRunRequest>(
      "批量执行指令", ctx, conn,
      [](driver::DriverService::Stub& stub, grpc::ClientContext* c) {
        return stub.BatchRunStream(c);
      },
      [this](const std::shared_ptr<S>& s, driver::BatchRunRequest req) {
        spawn([this, s, req = std::move(req)] {
          const Context hctx = handlerContext("批量执行指令").withTable(req.tableid());
          std::vector<std::string> ids(req.id().begin(), req.id().end());
          if (logger::IsLevelEnabled(kDebugLevel)) {
            logger::WithContext(hctx).Debugf("批量执行指令: 设备表={},设备=[{}],指令={}",
                                             req.tableid(), fmt::join(ids, " "), req.command());
          }
          // Moves the ids, which is why the debug line that prints them comes first. The whole
          // batch is one driver call and gets one answer.
          const BatchCommand cmd{req.tableid(), std::move(ids), req.serialno(),
                                 toBytes(req.command())};
          GrpcResult res =
              invoke(hctx, "批量执行指令", [&] { return driver_.BatchRun(hctx, app_, cmd); });
          driver::BatchRunResult out;
          out.set_request(req.request());
          out.set_message(encodeGrpcResult(res));
          if (!s->send(out)) {
            logger::WithContext(hctx).Errorf("批量执行指令: 批量执行指令结果返回到驱动管理错误");
          }
        });
      });
}

Result<void> GrpcManagerLink::DebugStream(const Context& ctx,
                                          const std::shared_ptr<LinkConnection>& conn) {
  using S = OpenStream<driver::Debug, driver::Debug>;
  return serveStream<driver::Debug, driver::Debug>(
      "调试", ctx, conn,
      [](driver::DriverService::Stub& stub, grpc::ClientContext* c) { return stub.DebugStream(c); },
      [this](const std::shared_ptr<S>& s, driver::Debug req) {
        spawn([this, s, req = std::move(req)] {
          const Context hctx = handlerContext("调试");
          if (logger::IsLevelEnabled(kDebugLevel)) {
            logger::WithContext(hctx).Debugf("调试: 请求数据={}", req.data());
          }
          const Bytes data = toBytes(req.data());
          GrpcResult res = invoke(hctx, "调试", [&] { return driver_.Debug(hctx, app_, data); });
          driver::Debug out;
          out.set_request(req.request());
          // Request and answer share one message type here, so the encoded result goes back in the
          // data field that carried the input.
          out.set_data(encodeGrpcResult(res));
          if (!s->send(out)) logger::WithContext(hctx).Errorf("调试: 调试结果返回到驱动管理错误");
        });
      });
}

Result<void> GrpcManagerLink::HttpProxyStream(const Context& ctx,
                                              const std::shared_ptr<LinkConnection>& conn) {
  using S = OpenStream<driver::HttpProxyResult, driver::HttpProxyRequest>;
  return serveStream<driver::HttpProxyResult, driver::HttpProxyRequest>(
      "httpProxy", ctx, conn,
      [](driver::DriverService::Stub& stub, grpc::ClientContext* c) {
        return stub.HttpProxyStream(c);
      },
      [this](const std::shared_ptr<S>& s, driver::HttpProxyRequest req) {
        spawn([this, s, req = std::move(req)] {
          const Context hctx = handlerContext("Http代理");
          if (logger::IsLevelEnabled(kDebugLevel)) {
            logger::WithContext(hctx).Debugf("httpProxy: type={},header={},请求数据={}", req.type(),
                                             req.headers(), req.data());
          }
          std::map<std::string, std::vector<std::string>> header;
          GrpcResult res;
          // Empty header text is not valid JSON, so it skips the decoder and leaves the map empty.
          // Text that fails to decode is answered with code 400 without calling the driver.
          if (auto r =
                  req.headers().empty() ? Result<void>{} : json::decodeText(req.headers(), header);
              !r) {
            res = errorResult(fmt::format("httpProxy流错误:{}", r.error()));
          } else {
            const Bytes data = toBytes(req.data());
            res = invoke(hctx, "httpProxy",
                         [&] { return driver_.HttpProxy(hctx, app_, req.type(), header, data); });
          }
          driver::HttpProxyResult out;
          out.set_request(req.request());
          out.set_data(encodeGrpcResult(res));
          if (!s->send(out))
            logger::WithContext(hctx).Errorf("httpProxy: 请求结果返回到驱动管理错误");
        });
      });
}

// ---- unary calls ----

namespace {

// The common path of the unary calls. Failures come from a missing or refusing connection, from
// the gRPC status, or from a reply whose own status is false, whose info text then becomes the
// error. A caller that gets a response can therefore read its result directly.
template <class Req, class Call>
Result<driver::Response> callManager(const std::shared_ptr<LinkConnection>& conn,
                                     const Context& ctx, const Req& req, Call call) {
  if (!conn) return fail(notConnected());
  grpc::ClientContext c;
  applyDeadline(c, ctx);
  auto tracked = conn->track(c);
  if (!tracked) return fail(tracked.error());
  driver::Response resp;
  grpc::Status status = call(conn->stub(), &c, req, &resp);
  if (!status.ok()) return fail(conn->callError(status));
  if (!resp.status()) return fail(Error(resp.info()));
  return resp;
}

using ReportMethod = grpc::Status (driver::DriverService::Stub::*)(grpc::ClientContext*,
                                                                   const driver::Request&,
                                                                   driver::Response*);

// Sends a record as the JSON data of a request through one unary method.
template <class Record>
Result<driver::Response> sendReport(const std::shared_ptr<LinkConnection>& conn, const Context& ctx,
                                    const std::string& project, const Record& record,
                                    ReportMethod method) {
  // Encoded before anything is sent, so a record JSON cannot carry fails here without reaching the
  // manager.
  auto data = json::encode(record);
  if (!data) return fail(data.error());
  driver::Request req;
  req.set_project(project);
  req.set_data(std::move(*data));
  return callManager(
      conn, ctx, req,
      [method](driver::DriverService::Stub& stub, grpc::ClientContext* c, const driver::Request& q,
               driver::Response* p) { return (stub.*method)(c, q, p); });
}

}  // namespace

Result<void> GrpcManagerLink::WriteEvent(const Context& ctx, const Event& event) {
  // Checked locally: an event lacking one of its three ids fails even while the link is down, with
  // this message rather than a connection error.
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) {
    return fail(Error("表、设备或事件ID为空"));
  }
  auto r = sendReport(currentConnection(), ctx, config_.Project, event,
                      &driver::DriverService::Stub::Event);
  if (!r) return fail(r.error());
  return {};
}

Result<void> GrpcManagerLink::RunLog(const Context& ctx, const Log& log) {
  if (log.SerialNo.empty()) return fail(Error("流水号为空"));
  auto r = sendReport(currentConnection(), ctx, config_.Project, log,
                      &driver::DriverService::Stub::CommandLog);
  if (!r) return fail(r.error());
  return {};
}

Result<std::map<std::string, json::Json>> GrpcManagerLink::UpdateTableData(const Context& ctx,
                                                                           const TableData& data) {
  if (data.TableID.empty() || data.ID.empty()) return fail(Error("表或记录id为空"));
  auto r = sendReport(currentConnection(), ctx, config_.Project, data,
                      &driver::DriverService::Stub::UpdateTableData);
  if (!r) return fail(r.error());
  std::map<std::string, json::Json> result;
  // By now the manager has reported success, so an error from decoding its reply does not mean
  // that the update was refused.
  if (auto d = json::decodeText(r->result(), result); !d) return fail(d.error());
  return result;
}

Result<json::Json> GrpcManagerLink::FindDevice(const Context& ctx, const std::string& tableId,
                                               const std::string& deviceId) {
  // Only the device id is required here; an empty table id is passed on for the manager to judge.
  if (deviceId.empty()) return fail(Error("设备ID为空"));
  driver::TableDataRequest req;
  req.set_projectid(config_.Project);
  req.set_service(config_.ServiceID);
  req.set_driverid(config_.Driver.ID);
  req.set_tableid(tableId);
  req.set_tabledataid(deviceId);
  auto r = callManager(currentConnection(), ctx, req,
                       [](driver::DriverService::Stub& stub, grpc::ClientContext* c,
                          const driver::TableDataRequest& q,
                          driver::Response* p) { return stub.FindTableData(c, q, p); });
  if (!r) return fail(r.error());
  // The record arrives as JSON text inside the response and is returned as parsed, with no check
  // of its shape.
  auto record = json::parse(r->result());
  if (!record) return fail(errorf("解析请求结果错误: {}", record.error()));
  return std::move(*record);
}

}  // namespace udpdrv
