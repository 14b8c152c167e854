// The measuring of one program in one run: the steps of load, what came
// through the broker to the subscriber, the CPU of everything on the two
// cores, and the figures a run gives (RunFigures, PublisherFigures). The
// bench's settings, shared by both modes (--mq mqtt|rabbit), live here too.
//
// Used by the bench's main thread only; the load generator and the
// subscriber have threads of their own (load.h, subscriber.h).
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "load.h"
#include "setup.h"
#include "subscriber.h"

namespace udpdrv::bench {

inline constexpr double kDeliveredShare = 0.99;
// The search starts here; CPU per datagram is judged at this rate.
inline constexpr double kCpuRate = 5000;
// Latency is judged at this rate.
inline constexpr double kLatencyRate = 10000;

// The broker the driver publishes to.
enum class Mq { Mqtt, Rabbit };

struct Settings {
  Mq mq = Mq::Mqtt;
  int runs = 3;
  double seconds = 5;
  bool quick = false;
  double maxRate = 60'000;
  int bisections = 3;
  Arrival arrival = Arrival::Spaced;
  int scriptFields = 2;
  std::filesystem::path scriptFile;  // empty: the frame's own script
  std::filesystem::path driver = UDP_DRIVER_BINARY;
  std::filesystem::path bare = THROUGHPUT_BARE_BINARY;
  std::filesystem::path bareRabbit = THROUGHPUT_BARE_RABBIT_BINARY;
  std::filesystem::path node;  // empty: `node` on the PATH
  std::filesystem::path bridge = THROUGHPUT_DIR "/node_bridge/bridge.js";
  std::vector<std::pair<std::string, std::string>> driverSettings;
  std::string only;
  int readBuffer = 4 << 20;  // the references' SO_RCVBUF, as the driver's default
  double hold = 0;           // > 0: one step at this rate only, for profiling
  double quietWait = 60;     // seconds; 0: neither wait nor repeat noisy steps
  // Longest wait for a program to work off a step's backlog.
  double drainSeconds = 15;
  // The lowest rate a search below the first rate tries (Scope::searchDown).
  double minRate = 50;
  bool verbose = true;
};

// SIGINT and SIGTERM end the bench between two looks at the flag.
void onSignal(int);
struct Interrupted {};
// Throws Interrupted once a signal came.
void checkInterrupted();

// What one measurement of a program goes through.
struct Scope {
  // The sustained-rate search; without it, only the step at kCpuRate.
  bool search = true;
  // When the first rate does not hold, below it: halving, or straight to a
  // little under the rate that came through when that is lower.
  bool searchDown = false;
  // A step at kLatencyRate when the search did not pass through it.
  bool latency = true;
};

// The figures of one run of one program.
struct RunFigures {
  double cpuAt5k = NAN;    // µs per datagram
  double sustained = NAN;  // datagrams/s; 0: not even the lowest rate tried held
  double cpuAtSustained = NAN;
  double p50At10k = NAN, p99At10k = NAN;  // ms
  double rssIdleMb = NAN, rssPeakMb = NAN;
};

// The figures of one run of a program that publishes by itself, as fast as
// the broker takes its messages (the bare publisher).
struct PublisherFigures {
  double rate = NAN;  // confirmed messages a second
  uint64_t confirmed = 0;
  uint64_t received = 0;  // by the subscriber, distinct
  double cpuPerMessageUs = NAN;
  double brokerShare = NAN;  // of a core, while it published
};

// Starts the publisher of one step: the step number its messages carry
// and the most messages the subscriber can tell apart.
using PublisherStart =
    std::function<Result<std::unique_ptr<PublisherProcess>>(uint16_t step, uint64_t limit)>;

class Runner {
 public:
  Runner(const Settings& s, const FrameLayout& layout);
  ~Runner();

  // CPU used by other processes during each step so far, in shares of a core.
  const std::vector<double>& noise() const { return noise_; }

  // A program that turns datagrams into messages, counted by `sub`;
  // `broker` is the broker's pid (its CPU is no noise).
  RunFigures measure(const std::string& label, Target& target, Subscriber& sub, pid_t broker,
                     const Scope& scope);
  // A program that publishes by itself for --seconds, counted by `sub`.
  PublisherFigures measurePublisher(const std::string& label, const PublisherStart& start,
                                    Subscriber& sub, pid_t broker);

 private:
  struct Snapshot;
  struct Step;

  Snapshot snapshot() const;
  Step step(double rate, double seconds);
  Step stepOnce(double rate, double seconds);
  PublisherFigures publishOnce(const PublisherStart& start, double& noise);
  void waitQuiet();
  double grace() const;
  void drain();
  void report(const Step& st) const;

  const Settings& s_;
  const FrameLayout& layout_;
  // The measurement under way.
  Subscriber* sub_ = nullptr;
  pid_t broker_ = -1;
  std::string label_;
  Target* target_ = nullptr;
  std::unique_ptr<LoadGenerator> gen_;
  uint16_t stepId_ = 0;
  double waited_ = 0;  // seconds spent in waitQuiet
  // CPU used by other processes during each step, in shares of a core.
  std::vector<double> noise_;
};

}  // namespace udpdrv::bench
