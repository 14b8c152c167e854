// UDP server of one driver start.
//
// Owned by the driver object, which creates one per successful start and
// stops it on the next start or at shutdown; a stopped server is never
// started again. `start` binds the port and launches the receive task; that
// single task reads the datagrams queued in the kernel in batches, hands
// each to the parse step in arrival order and passes every point it yields
// to App::WritePoints, so a datagram is finished (script, replies, points)
// before the next one is handled. It wakes once per batch, and its buffers
// (datagrams, points) are kept from one datagram to the next.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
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

class Server {
 public:
  static constexpr int kDefaultReadBuffer = 4 << 20;

  struct Options {
    int port = 0;
    // Driver group written on every log line of the receive task.
    std::string groupId;
    // Receive buffer asked of the kernel (SO_RCVBUF), bytes; 0 keeps the
    // system's default.
    int readBuffer = 0;
  };

  Server(App& app, std::shared_ptr<DatagramParser> parser, Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds ":<port>" and starts the receive task. `ctx` only labels the
  // success line. After a bind failure the server stays marked started and
  // is discarded by its owner.
  Result<void> start(const Context& ctx);
  // Stops receiving, interrupts the parse script running, if any, closes
  // the socket and waits for the receive task to end: a handler that never
  // returns does not hold the stop. Does nothing on a server that is not
  // started.
  void stop();

  bool started() const { return state_.load() == State::Started; }
  // Bound port (useful when started with port 0).
  int localPort() const { return socket_.localPort(); }

 private:
  void accept();
  void handle(const logger::Logger& logger, const UdpAddress& from, std::span<const uint8_t> bytes);

  App& app_;
  std::shared_ptr<DatagramParser> parser_;
  const Options options_;
  // Changed only by compare-and-swap (start/stop on the owner's thread),
  // read by the receive task.
  enum class State : int32_t { Stopped, Started };
  std::atomic<State> state_{State::Stopped};
  // Written by `start` before the receive task exists; afterwards used by
  // the receive task, closed (woken) by `stop`.
  UdpSocket socket_;
  // Scripts run on it: it gets a script-sized stack.
  SizedThread receiver_;
  // The points of the datagram being handled; used only by the receive
  // task, kept for its life so that points reuse their memory.
  PointBuffer points_;
};

}  // namespace udpdrv
