// The HTTP server of the program's operator endpoints (metrics, profiling),
// bounded against clients that would hold it: cpp-httplib routes and answers
// requests, but never reads a socket itself. A front thread reads every
// request whole, within fixed limits of size and time, and only a complete
// request goes to one of a few workers, which hands it to the library from
// memory and writes the answer.
//
//   accept ──▶ front (poll): at most `maxWaiting` connections, each reading
//              one request; a request too large is refused by its head
//              (411/413/414/431) before its body is read; the connection
//              waiting longest gives way to a new one; a silent connection
//              is closed after `idleTimeout`, one whose request has not
//              arrived whole `requestTimeout` after its first byte too
//      │ complete request (at most `maxQueued` wait; beyond that 503)
//      ▼
//   workers (`workers` threads): the library's routing and handlers; the
//              answer is written within `responseTimeout`; a connection
//              kept alive goes back to the front for its next request
//
// Descriptors are bounded by maxWaiting + maxQueued + workers, threads by
// workers + 1, memory by those connections times the head and body limits.
//
// Lifecycle: routes are added to `routes()` before `start`; `bind` (through
// `bindHttp`), then `start`; `stop` (or the destructor) closes the listener
// and every connection, interrupts answers being written, and joins the
// threads once their handlers return.
//
// Threading: `routes`, `bind`, `start` and `stop` are called by the owner on
// one thread. The front thread owns the listener and the connections being
// read; a worker owns the connection whose request it handles. They meet in
// two queues under `mu_`: complete requests to the workers (condition
// variable), kept-alive connections back to the front (the wake pipe).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace httplib {
class Server;
}

namespace udpdrv {

struct HttpServerLimits {
  // Request line and headers. The endpoints take a path and a short query;
  // 8 KiB is also what cpp-httplib allows for one header line.
  size_t maxHeadBytes = 8 << 10;
  // Content-Length of a request body; each endpoint sets what it serves.
  size_t maxBodyBytes = 0;
  // A connection with no request under way: between keep-alive requests,
  // and a new one before its first byte. Prometheus reconnects as it needs.
  std::chrono::milliseconds idleTimeout{5000};
  // A whole request from its first byte, however slowly it trickles in:
  // a client on loopback or a LAN sends its few hundred bytes at once.
  std::chrono::milliseconds requestTimeout{10000};
  // Writing one answer from its first byte; a profile of a few hundred KiB
  // goes out in well under a second to a client that reads.
  std::chrono::milliseconds responseTimeout{15000};
  // Requests handled at a time. Scrapes take milliseconds; a CPU profile
  // keeps one worker for its seconds, so two let other requests through.
  int workers = 2;
  // Connections being read at a time.
  int maxWaiting = 32;
  // Complete requests waiting for a worker.
  int maxQueued = 8;
  // Requests answered on one connection before it is closed.
  int maxRequestsPerConnection = 100;
};

class BoundedHttpServer {
 public:
  explicit BoundedHttpServer(HttpServerLimits limits);
  ~BoundedHttpServer();  // stops
  BoundedHttpServer(const BoundedHttpServer&) = delete;
  BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

  // The library's server object, for adding routes before `start`. Its own
  // listening and timeout settings are not used.
  httplib::Server& routes();

  // Binds host:port as `bindHttp` does; the bound port.
  Result<int> bind(const std::string& host, const std::string& port);

  // Starts the front and the workers on the bound listener.
  // `listenerFailed`, when given, is called on the front thread if accepting
  // fails for good (connections already open are still served).
  Result<void> start(std::function<void(const Error&)> listenerFailed = nullptr);

  // Idempotent.
  void stop();

 private:
  struct Connection;
  class Router;
  using Clock = std::chrono::steady_clock;

  void front();
  void work();
  // Worker: answers the first `requestSize` bytes of the connection's
  // buffer; true when the connection stays open for another request.
  bool serve(Connection& conn, size_t requestSize);
  // Front thread: reads what `conn` has sent and acts on the request framed
  // so far; false when the connection is done with here (closed, or queued
  // for a worker).
  bool readRequest(std::unique_ptr<Connection>& conn, Clock::time_point now);
  // Front thread: queues a complete request, answers a refused one and
  // closes it; false unless the request is still arriving.
  bool dispatch(std::unique_ptr<Connection>& conn);
  // Front thread: adds a connection to those being read, closing the one
  // waiting longest when they are as many as allowed.
  void admit(std::unique_ptr<Connection> conn);
  void acceptAll(Clock::time_point now);

  const HttpServerLimits limits_;
  std::unique_ptr<Router> router_;
  // Set by `bind` and `start` before the threads run, closed by `stop`
  // after they are joined. The stop pipe is written once and never read:
  // readable from then on, it wakes the front and interrupts workers' writes.
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  int stopRead_ = -1, stopWrite_ = -1;
  std::function<void(const Error&)> listenerFailed_;

  // Front thread only.
  std::vector<std::unique_ptr<Connection>> waiting_;
  bool accepting_ = true;
  Clock::time_point acceptPausedUntil_{};

  std::mutex mu_;
  std::condition_variable workReady_;
  // Guarded by mu_.
  bool stopping_ = false;
  std::deque<std::pair<std::unique_ptr<Connection>, size_t>> queued_;  // request and its size
  std::vector<std::unique_ptr<Connection>> returned_;                  // kept alive, for the front

  std::thread frontThread_;
  std::vector<std::thread> workerThreads_;
};

}  // namespace udpdrv
