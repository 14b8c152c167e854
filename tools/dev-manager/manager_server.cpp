/*
 * Runs an in-process gRPC server that plays the manager's side of the driver protocol. Each driver
 * stream is handled on a gRPC thread that registers an `Entry`, loops over incoming results and
 * unregisters when reading ends, while the public send methods look up an entry and write on it
 * from other threads. Counters, histories and scripted answers share `mu_`, and `cv_` wakes
 * waiters when counters change. Writes take the entry's own `writeMu` instead, so a slow write
 * does not block the rest. User callbacks run after `mu_` is released.
 */
#include "manager_server.h"

#include <algorithm>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

namespace udpdrv::devmanager {

namespace {

// Indexed by the numeric value of `Stream`, so the order must match both the enum and
// `kAllStreams`. A name out of place would make `streamName` and `parseStream` report the wrong
// kind.
constexpr std::array<std::string_view, kStreamKinds> kNames = {
    "schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy"};

// What the driver answers with: the JSON text in "message" or "data".
template <class R>
std::string payloadOf(const R& r) {
  // The branch not taken is discarded at compile time, so a result type needs only the accessor
  // used for it.
  if constexpr (std::is_same_v<R, driver::Debug> || std::is_same_v<R, driver::HttpProxyResult>) {
    return r.data();
  } else {
    return r.message();
  }
}

}  // namespace

std::string_view streamName(Stream s) { return kNames[static_cast<size_t>(s)]; }

// The match is exact and case-sensitive: "run" is found at index 2 and gives `Stream::Run`, while
// "Run" gives nullopt.
std::optional<Stream> parseStream(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return kAllStreams[i];
  }
  return std::nullopt;
}

int Stats::openTotal() const {
  int n = 0;
  for (const auto& s : streams) n += s.open;
  return n;
}

// Differs from comparing `openTotal()` with 7: two run streams and no schema stream can still
// total seven, but this returns false.
bool Stats::allOpen() const {
  return std::all_of(streams.begin(), streams.end(),
                     [](const StreamStats& s) { return s.open > 0; });
}

// One open stream. `write` may be used only while `alive`, under `writeMu`:
// the gRPC stream object is gone once its handler has returned.
struct ManagerServer::Entry {
  Stream stream;
  // Usable only while the handler runs. `closeStream` reads it under `mu_` from entries still in
  // `open_`, and the handler cannot return before `closed` has removed its entry.
  grpc::ServerContext* ctx = nullptr;
  std::mutex writeMu;
  bool alive = true;  // guarded by writeMu
  std::function<bool(const google::protobuf::Message&)> write;
};

class ManagerServer::Service final : public driver::DriverService::Service {
 public:
  explicit Service(ManagerServer& m) : m_(m) {}

  grpc::Status HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* resp) override {
    // The request is recorded and a scripted answer used up before the failure code is looked at,
    // so a refused check also counts as one health request.
    HealthAnswer a = m_.nextHealth(*req);
    if (a.failWith != grpc::StatusCode::OK) return grpc::Status(a.failWith, "health check refused");
    resp->set_status(a.status);
    for (const auto& [code, message] : a.errors) {
      auto* e = resp->add_errors();
      e->set_code(code);
      e->set_message(message);
    }
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext*, const driver::Request* req,
                     driver::Response* resp) override {
    *resp = m_.respond({"Event", *req, {}});
    return grpc::Status::OK;
  }
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* req,
                          driver::Response* resp) override {
    *resp = m_.respond({"CommandLog", *req, {}});
    return grpc::Status::OK;
  }
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request* req,
                               driver::Response* resp) override {
    *resp = m_.respond({"UpdateTableData", *req, {}});
    return grpc::Status::OK;
  }
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req,
                             driver::Response* resp) override {
    *resp = m_.respond({"FindTableData", {}, *req});
    return grpc::Status::OK;
  }

  grpc::Status SchemaStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    return serve(Stream::Schema, ctx, rw);
  }
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return serve(Stream::Start, ctx, rw);
  }
  grpc::Status RunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return serve(Stream::Run, ctx, rw);
  }
  grpc::Status WriteTagStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return serve(Stream::WriteTag, ctx, rw);
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return serve(Stream::BatchRun, ctx, rw);
  }
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    return serve(Stream::Debug, ctx, rw);
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return serve(Stream::HttpProxy, ctx, rw);
  }

 private:
  // W: what the manager sends (requests); R: what it reads (results).
  template <class W, class R>
  grpc::Status serve(Stream kind, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw) {
    auto e = std::make_shared<Entry>();
    e->stream = kind;
    e->ctx = ctx;
    // The cast is unchecked: the message must really be of this stream's request type W. The typed
    // send methods keep that rule by pairing each message type with its stream kind.
    e->write = [rw](const google::protobuf::Message& m) {
      return rw->Write(static_cast<const W&>(m));
    };
    StreamOpen open{kind, {}};
    // Metadata values are not null-terminated, so they are copied by length. The metadata may
    // repeat a key; the map keeps the last value met.
    for (const auto& [k, v] : ctx->client_metadata()) {
      open.headers[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    {
      // A refused stream returns before `opened`, so it appears in no counter or history and
      // triggers neither `onOpen` nor `onClose`.
      std::lock_guard lock(m_.mu_);
      if (m_.refused_[static_cast<size_t>(kind)]) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream refused by the manager");
      }
    }
    m_.opened(e, std::move(open));
    R res;
    // Read returns false when the driver finishes its side or the call is cancelled, for example
    // by `closeStream` or `shutdown`. Both cases go through the same cleanup below.
    while (rw->Read(&res)) {
      m_.received({kind, res.request(), payloadOf(res)});
      res.Clear();
    }
    {
      // Taking `writeMu` waits for a write in progress; later senders then see `alive` false.
      // Without this step a sender that already holds the entry could write through `rw` after the
      // handler has returned.
      std::lock_guard lock(e->writeMu);
      e->alive = false;
    }
    m_.closed(e);
    return grpc::Status::OK;
  }

  ManagerServer& m_;
};

Result<std::unique_ptr<ManagerServer>> ManagerServer::start(Options options) {
  // `Service` keeps a reference to this object, which stays valid because moving the unique_ptr
  // does not move the server itself.
  std::unique_ptr<ManagerServer> m(new ManagerServer());
  m->options_ = std::move(options);
  m->service_ = std::make_unique<Service>(*m);
  grpc::ServerBuilder builder;
  // With port 0 the system picks a free port, and `port_` receives the real one during
  // `BuildAndStart`. It stays 0 when binding fails, which is why it is tested below.
  builder.AddListeningPort(m->options_.address, grpc::InsecureServerCredentials(), &m->port_);
  builder.RegisterService(m->service_.get());
  // -1 lifts gRPC's message size limit, which is 4 MB by default for received messages.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // Calls may arrive from here on, so the options and the service have to be in place before this
  // line.
  m->server_ = builder.BuildAndStart();
  if (!m->server_ || m->port_ == 0) {
    return fail(errorf("dev-manager: cannot listen on {}", m->options_.address));
  }
  return m;
}

ManagerServer::~ManagerServer() { shutdown(); }

void ManagerServer::shutdown() {
  {
    // The lock covers only the flag. Handlers need `mu_` to run `closed`, so holding it across
    // `Wait` would deadlock with the streams being ended.
    std::lock_guard lock(mu_);
    if (down_) return;
    down_ = true;
  }
  cv_.notify_all();
  // Open streams are cancelled at once rather than waited for.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

Stats ManagerServer::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// `pred` runs with `mu_` held, so it must judge by its argument and not call methods such as
// `stats()`, which lock the same mutex. It is tested at once, so a condition that already holds
// returns without waiting.
bool ManagerServer::waitFor(const std::function<bool(const Stats&)>& pred,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(stats_); });
}

std::vector<StreamOpen> ManagerServer::streamOpens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

// Entry, counters and header record change under one lock, so a waiter that sees the new count
// also finds the stream ready for sending.
void ManagerServer::opened(const std::shared_ptr<Entry>& e, StreamOpen open) {
  {
    std::lock_guard lock(mu_);
    open_.push_back(e);
    auto& s = stats_.streams[static_cast<size_t>(e->stream)];
    ++s.open;
    ++s.opened;
    opens_.push_back(open);
  }
  cv_.notify_all();
  // Runs on the stream's handler thread before its first read. The entry is already listed, so the
  // callback may send on the stream, but a slow callback delays reading.
  if (options_.onOpen) options_.onOpen(open);
}

// Only the current count goes down; `opened` and the recorded headers remain. A driver that
// reconnects once thus shows open 1 and opened 2.
void ManagerServer::closed(const std::shared_ptr<Entry>& e) {
  {
    std::lock_guard lock(mu_);
    std::erase(open_, e);
    --stats_.streams[static_cast<size_t>(e->stream)].open;
  }
  cv_.notify_all();
  if (options_.onClose) options_.onClose(e->stream);
}

// Each answer is stored twice: in `answers_` as lasting history, and in `pending_` until
// `awaitAnswer` takes it.
void ManagerServer::received(Answer answer) {
  {
    std::lock_guard lock(mu_);
    answers_.push_back(answer);
    // The key includes the stream kind, so request "r1" on start and "r1" on run stay apart.
    // Several answers to one request queue up in arrival order.
    pending_[{answer.stream, answer.request}].push_back(answer);
    ++stats_.answers;
  }
  cv_.notify_all();
  if (options_.onAnswer) options_.onAnswer(answer);
}

// Success means gRPC accepted the message for writing, not that the driver has handled it; use
// `awaitAnswer` for that.
Result<void> ManagerServer::send(Stream stream, const google::protobuf::Message& msg) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    // Searched from the newest end: if run streams A and B opened in that order, B is used, and A
    // again once B has closed.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if ((*it)->stream == stream) {
        e = *it;
        break;
      }
    }
  }
  if (!e) return fail(errorf("dev-manager: no {} stream is open", streamName(stream)));
  // `mu_` is already released, so the stream may have ended since the lookup. The shared pointer
  // keeps the entry itself valid, and `alive` tells whether writing is still allowed. The lock
  // also keeps writes on one stream from overlapping, which gRPC requires.
  std::lock_guard lock(e->writeMu);
  if (!e->alive || !e->write(msg)) {
    return fail(errorf("dev-manager: the {} stream has ended", streamName(stream)));
  }
  return {};
}

Result<void> ManagerServer::sendSchema(const std::string& request) {
  driver::SchemaRequest r;
  r.set_request(request);
  return send(Stream::Schema, r);
}

Result<void> ManagerServer::sendStart(const std::string& request, const std::string& config) {
  driver::StartRequest r;
  r.set_request(request);
  r.set_config(config);
  return send(Stream::Start, r);
}

Result<void> ManagerServer::sendRun(Stream stream, const driver::RunRequest& req) {
  // These two kinds share the `RunRequest` type. Another kind would make the cast in
  // `Entry::write` treat the message as a type it is not.
  if (stream != Stream::Run && stream != Stream::WriteTag) {
    return fail(Error("dev-manager: run requests go on the run or writeTag stream"));
  }
  return send(stream, req);
}

Result<void> ManagerServer::sendBatchRun(const driver::BatchRunRequest& req) {
  return send(Stream::BatchRun, req);
}

Result<void> ManagerServer::sendDebug(const driver::Debug& req) { return send(Stream::Debug, req); }

Result<void> ManagerServer::sendHttpProxy(const driver::HttpProxyRequest& req) {
  return send(Stream::HttpProxy, req);
}

// An answer that came before this call is returned at once, so sending first and waiting
// afterwards loses nothing. If two threads wait for the same request, each answer goes to one of
// them.
std::optional<Answer> ManagerServer::awaitAnswer(Stream stream, const std::string& request,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto key = std::make_pair(stream, request);
  if (!cv_.wait_for(lock, timeout, [&] {
        auto it = pending_.find(key);
        return it != pending_.end() && !it->second.empty();
      })) {
    return std::nullopt;
  }
  // The lock is still held after the wait, so the queue cannot have been emptied in between.
  auto& queue = pending_[key];
  Answer a = std::move(queue.front());
  queue.pop_front();
  return a;
}

std::vector<Answer> ManagerServer::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

// Cancelling only makes the handler's read fail; the counters drop later, when it reaches
// `closed`. Use `waitFor` to see the stream gone.
void ManagerServer::closeStream(Stream stream) {
  std::lock_guard lock(mu_);
  for (const auto& e : open_) {
    if (e->stream == stream) e->ctx->TryCancel();
  }
}

// Affects streams opened afterwards; those already open carry on until `closeStream` or the driver
// ends them.
void ManagerServer::refuseStream(Stream stream, bool refuse) {
  std::lock_guard lock(mu_);
  refused_[static_cast<size_t>(stream)] = refuse;
}

void ManagerServer::setHealth(HealthAnswer answer) {
  std::lock_guard lock(mu_);
  health_ = std::move(answer);
}

// Replaces whatever is left of an earlier script instead of adding to it. An empty list goes
// straight back to the `setHealth` answer.
void ManagerServer::scriptHealth(std::vector<HealthAnswer> answers) {
  std::lock_guard lock(mu_);
  healthScript_.assign(answers.begin(), answers.end());
}

std::vector<driver::HealthCheckRequest> ManagerServer::healthRequests() const {
  std::lock_guard lock(mu_);
  return healthRequests_;
}

// With a script of A and B, three requests get A, B and then `health_`. Waiters are woken before
// the answer goes out, so a seen count does not prove the driver has received it.
HealthAnswer ManagerServer::nextHealth(const driver::HealthCheckRequest& req) {
  HealthAnswer a;
  {
    std::lock_guard lock(mu_);
    healthRequests_.push_back(req);
    ++stats_.healthRequests;
    if (!healthScript_.empty()) {
      a = std::move(healthScript_.front());
      healthScript_.pop_front();
    } else {
      a = health_;
    }
  }
  cv_.notify_all();
  if (options_.onHealth) options_.onHealth(req, a);
  return a;
}

// `method` must be spelled as the handlers pass it, such as "Event"; another spelling leaves the
// default response in use. The response is kept for later calls, not used up by one.
void ManagerServer::setResponse(const std::string& method, driver::Response response) {
  std::lock_guard lock(mu_);
  responses_[method] = std::move(response);
}

std::vector<UnaryCall> ManagerServer::unaryCalls() const {
  std::lock_guard lock(mu_);
  return unaryCalls_;
}

driver::Response ManagerServer::respond(UnaryCall call) {
  driver::Response resp;
  {
    std::lock_guard lock(mu_);
    if (auto it = responses_.find(call.method); it != responses_.end()) {
      resp = it->second;
    } else {
      resp.set_status(true);
      resp.set_code(200);
      resp.set_result("{}");
    }
    // Moved only after the lookup above, which still needs `call.method`. Record and counter
    // change together, so a waiter that sees n calls can read n records.
    unaryCalls_.push_back(std::move(call));
    ++stats_.unaryCalls;
  }
  cv_.notify_all();
  return resp;
}

}  // namespace udpdrv::devmanager
