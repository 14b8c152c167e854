// UDP server of one driver start.
//
// Owned by the driver object, which creates one per successful start; a
// server that ended is never started again. `start` binds the port, or
// takes over the socket the previous server parked, and launches the
// receive task; that single task reads the datagrams queued in the kernel
// in batches, hands each to the parse step in arrival order and passes
// every point it yields to App::WritePoints, so a datagram is finished
// (script, replies, points) before the next one is handled. It wakes once
// per batch, and its buffers (datagrams, points) are kept from one datagram
// to the next.
//
// A server ends in one of three ways, each called on the owner's thread:
// - `park` (a new start): at the next datagram boundary; the socket stays
//   bound and its queue keeps filling, and what was read but not handled
//   travels with it to the next server, so a reconfiguration refuses and
//   loses nothing;
// - `drain` (shutdown): reads no more, handles what was read, closes;
// - `stop` (destruction): interrupts the script, drops what was read,
//   closes.
// A script that makes no progress for kStopGrace is interrupted in the
// first two as well, so that a stuck handler never holds a reconfiguration
// or a shutdown for longer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/log_limiter.h"
#include "common/logger.h"
#include "common/thread.h"
#include "common/udp_socket.h"
#include "driver/point_buffer.h"
#include "framework/interfaces.h"

namespace udpdrv {

class Settings;

// The socket's receive buffer from the process setting "server.readBuffer"
// (bytes; 4 MiB when nothing sets it, 0 for the system's default). A value
// that is not a whole number, or a negative one, is an error naming the key.
Result<int> readBufferSetting(const Settings& settings);

// Turns one datagram into points. The production step runs the user's
// parse script; it may answer through `socket`. Called only from the
// server's receive task; `bytes` is valid for the duration of the call.
class DatagramParser {
 public:
  virtual ~DatagramParser() = default;
  // Clears `points` and adds the datagram's points to it; on an error the
  // points are left cleared. No points and no error is an empty result.
  virtual Result<void> parse(DatagramSender& socket, const UdpAddress& from,
                             std::span<const uint8_t> bytes, PointBuffer& points) = 0;
  // The server is stopping: ends the parse in progress, if any, as soon as
  // it can (a script is interrupted whatever it is doing and whatever its
  // time limit), and makes every later parse fail without running anything.
  // Any thread.
  virtual void stop() {}
};

// A bound socket between two servers of one process: what a parked server
// leaves for the next start. Datagrams the parked server had read but not
// handled travel with it, in order.
struct ParkedSocket {
  UdpSocket socket;
  std::unique_ptr<ReceiveBatch> batch;  // null when nothing was read
  size_t next = 0;                      // first datagram of `batch` not handled

  size_t unhandled() const { return batch ? batch->size() - next : 0; }
};

// Closes a parked socket that no server takes over (a start that failed):
// the port is free again, and the datagrams it carried are counted as
// dropped for the stop. Returns their number.
size_t discardParked(ParkedSocket parked);

class Server {
 public:
  static constexpr int kDefaultReadBuffer = 4 << 20;
  // How long `park` and `drain` let the datagram in hand go on without
  // finishing before they interrupt its script. A datagram takes
  // microseconds; only a stuck or very slow script comes near this.
  static constexpr std::chrono::seconds kStopGrace{1};
  using Clock = std::chrono::steady_clock;

  struct Options {
    int port = 0;
    // Driver group written on every log line of the receive task.
    std::string groupId;
    // Receive buffer asked of the kernel (SO_RCVBUF), bytes; 0 keeps the
    // system's default.
    int readBuffer = 0;
    // Holds back the per-datagram warnings a sender causes too often (and
    // says how many); null writes every one.
    std::shared_ptr<LogLimiter> logLimiter{};
  };

  Server(App& app, std::shared_ptr<DatagramParser> parser, Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds ":<port>", or takes over `parked` (whose port it then listens
  // on, handling first what it carries), and starts the receive task.
  // `ctx` only labels the success line. After a bind failure the server
  // stays marked started and is discarded by its owner; a parked socket
  // that cannot be taken over is discarded.
  Result<void> start(const Context& ctx, std::optional<ParkedSocket> parked = std::nullopt);
  // Ends the receive task at the next datagram boundary and returns the
  // socket, still bound, with the datagrams read and not handled. Null when
  // the server was not running, or when the task could only be ended by
  // closing the socket (see UdpSocket::wake).
  std::optional<ParkedSocket> park();
  // Reads no more, handles the datagrams already read until `deadline`,
  // then closes the socket. Returns the number of read datagrams given up
  // at the deadline (counted as dropped for the stop, and logged).
  size_t drain(Clock::time_point deadline);
  // Stops receiving, interrupts the parse script running, if any, closes
  // the socket and waits for the receive task to end: a handler that never
  // returns does not hold the stop. Does nothing on a server that is not
  // running.
  void stop();

  bool started() const { return state_.load() == State::Started; }
  // Bound port (useful when started with port 0).
  int localPort() const { return socket_.localPort(); }

 private:
  enum class State : int32_t {
    Stopped,   // not started yet, or stopped at once
    Started,   // reading and handling
    Parking,   // leave at the next datagram boundary; keep the rest
    Draining,  // read no more; handle what was read
    Ending,    // a drain past its deadline: leave at the next boundary; drop the rest
  };

  void accept();
  void handle(const logger::Logger& logger, const UdpAddress& from, std::span<const uint8_t> bytes);
  // Whether a per-datagram warning of `site` about `from` is written now.
  bool admitWarning(const logger::Logger& logger, std::string_view site, const UdpAddress& from);
  // Moves a running server to `to` and waits for the receive task to
  // leave, interrupting a script that makes no progress for kStopGrace and,
  // past `deadline`, moving on to Ending. False when it was not running.
  bool finish(State to, Clock::time_point deadline);
  void taskEnded();

  App& app_;
  std::shared_ptr<DatagramParser> parser_;
  const Options options_;
  // Changed only by compare-and-swap on the owner's thread (start, park,
  // drain, stop), read by the receive task between datagrams.
  std::atomic<State> state_{State::Stopped};
  // Written by `start` before the receive task exists; afterwards used by
  // the receive task, woken or closed by the owner.
  UdpSocket socket_;
  // What the receive task has not handled: the parked socket's datagrams
  // for it to begin with (set by `start` before it exists), what it read
  // and left when it ends (read by the owner after the join).
  std::unique_ptr<ReceiveBatch> batch_;
  size_t next_ = 0;
  // Set by `start` on a taken-over socket with datagrams queued: the task
  // counts what it reads as parked until the queue first runs dry. The
  // task's alone afterwards.
  bool catchingUp_ = false;
  // Read datagrams the task gave up on as it left; read after the join.
  size_t givenUp_ = 0;
  // Datagrams handled, for the owner to tell a slow script from a stuck one.
  std::atomic<uint64_t> handled_{0};
  // Set by the receive task as it leaves; the owner waits on it with a
  // time limit, which a join does not offer.
  std::mutex endMu_;
  std::condition_variable endCv_;
  bool ended_ = false;  // guarded by endMu_
  // Scripts run on it: it gets a script-sized stack.
  SizedThread receiver_;
  // The points of the datagram being handled; used only by the receive
  // task, kept for its life so that points reuse their memory.
  PointBuffer points_;
};

}  // namespace udpdrv
