// A small driver manager: serves `DriverService` for local runs and tests.
//
// It accepts the driver's seven request streams, records the identity
// headers each one carries, sends requests of any kind on them and collects
// the answers by request id, answers health checks with a chosen (or
// scripted) status and the unary calls with a chosen response.
//
//   auto m = devmanager::ManagerServer::start({});
//   ... point the driver at 127.0.0.1:m->port() ...
//   m->waitFor([](const auto& s) { return s.allOpen(); }, 10s);
//   m->sendStart("r1", configJson);
//   auto answer = m->awaitAnswer(devmanager::Stream::Start, "r1", 10s);
//
// Thread-safe: gRPC's threads serve the calls while any thread scripts.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/server.h>

#include "common/error.h"
#include "driver.grpc.pb.h"

namespace udpdrv::devmanager {

enum class Stream { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };
inline constexpr size_t kStreamKinds = 7;
inline constexpr std::array<Stream, kStreamKinds> kAllStreams = {
    Stream::Schema,   Stream::Start, Stream::Run,      Stream::WriteTag,
    Stream::BatchRun, Stream::Debug, Stream::HttpProxy};

// "schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy".
std::string_view streamName(Stream s);
std::optional<Stream> parseStream(std::string_view name);

// One result the driver sent: the request id it answers and the payload
// (the JSON text of the answer).
struct Answer {
  Stream stream;
  std::string request;
  std::string payload;
};

// A stream the driver opened, with the metadata it sent.
struct StreamOpen {
  Stream stream;
  std::map<std::string, std::string> headers;
};

// How to answer one health request.
struct HealthAnswer {
  // Not OK: the call fails with this code instead of answering.
  grpc::StatusCode failWith = grpc::StatusCode::OK;
  driver::ServingStatus status = driver::SERVING;
  std::vector<std::pair<driver::Error::ErrorCode, std::string>> errors;
};

// A unary call the driver made: "Event", "CommandLog", "UpdateTableData"
// (with `request`) or "FindTableData" (with `tableData`).
struct UnaryCall {
  std::string method;
  driver::Request request;
  driver::TableDataRequest tableData;
};

struct StreamStats {
  int open = 0;    // open right now
  int opened = 0;  // ever opened
};

struct Stats {
  std::array<StreamStats, kStreamKinds> streams{};
  int healthRequests = 0;
  int unaryCalls = 0;
  size_t answers = 0;

  const StreamStats& of(Stream s) const { return streams[static_cast<size_t>(s)]; }
  int openTotal() const;
  bool allOpen() const;  // every kind has a stream open
};

class ManagerServer {
 public:
  struct Options {
    std::string address = "127.0.0.1:0";
    // Called on gRPC's threads; must not call back into the server's waits.
    std::function<void(const Answer&)> onAnswer;
    std::function<void(const StreamOpen&)> onOpen;
    std::function<void(Stream)> onClose;
    std::function<void(const driver::HealthCheckRequest&, const HealthAnswer&)> onHealth;
  };

  static Result<std::unique_ptr<ManagerServer>> start(Options options);
  ~ManagerServer();
  ManagerServer(const ManagerServer&) = delete;
  ManagerServer& operator=(const ManagerServer&) = delete;

  // Ends every call and stops serving. Idempotent.
  void shutdown();
  int port() const { return port_; }

  // ---- streams ----

  Stats stats() const;
  // Waits until `pred` holds for the counters; false after `timeout`.
  bool waitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout);
  std::vector<StreamOpen> streamOpens() const;

  // Send on the most recently opened stream of the kind; fail when none is open.
  Result<void> sendSchema(const std::string& request);
  Result<void> sendStart(const std::string& request, const std::string& config);
  // `stream` is Run or WriteTag.
  Result<void> sendRun(Stream stream, const driver::RunRequest& req);
  Result<void> sendBatchRun(const driver::BatchRunRequest& req);
  Result<void> sendDebug(const driver::Debug& req);
  Result<void> sendHttpProxy(const driver::HttpProxyRequest& req);

  // The answer to `request` on that stream, once it arrives (taken, so a
  // request id can be reused); nullopt after `timeout`.
  std::optional<Answer> awaitAnswer(Stream stream, const std::string& request,
                                    std::chrono::milliseconds timeout);
  // Every answer received so far, in arrival order.
  std::vector<Answer> answers() const;

  // Ends the open streams of the kind from the manager's side.
  void closeStream(Stream stream);
  // While set, streams of the kind are refused as soon as they open.
  void refuseStream(Stream stream, bool refuse);

  // ---- health ----

  // The answer to every health request once the script is used up.
  void setHealth(HealthAnswer answer);
  // Answers for the next health requests, in order.
  void scriptHealth(std::vector<HealthAnswer> answers);
  std::vector<driver::HealthCheckRequest> healthRequests() const;

  // ---- unary calls ----

  // The response to the method's calls (default: status true, result "{}").
  void setResponse(const std::string& method, driver::Response response);
  std::vector<UnaryCall> unaryCalls() const;

 private:
  class Service;
  struct Entry;
  ManagerServer() = default;

  Result<void> send(Stream stream, const google::protobuf::Message& msg);
  void opened(const std::shared_ptr<Entry>& e, StreamOpen open);
  void closed(const std::shared_ptr<Entry>& e);
  void received(Answer answer);
  HealthAnswer nextHealth(const driver::HealthCheckRequest& req);
  driver::Response respond(UnaryCall call);

  Options options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // notified on every change below
  bool down_ = false;
  Stats stats_;
  std::vector<std::shared_ptr<Entry>> open_;  // open streams, oldest first
  std::array<bool, kStreamKinds> refused_{};
  std::vector<StreamOpen> opens_;
  std::vector<Answer> answers_;
  std::map<std::pair<Stream, std::string>, std::deque<Answer>> pending_;
  HealthAnswer health_;
  std::deque<HealthAnswer> healthScript_;
  std::vector<driver::HealthCheckRequest> healthRequests_;
  std::map<std::string, driver::Response> responses_;
  std::vector<UnaryCall> unaryCalls_;
};

}  // namespace udpdrv::devmanager
