// SIGKILL of the real executable at random instants, with a disk spool,
// under a steady stream of sequence-numbered datagrams, while mosquitto is
// running, paused (SIGSTOP: nothing it is sent is read until SIGCONT), or
// gone (killed mid-stream, restarted after the driver's kill). Before each
// kill the test reads how many points the driver had handed to the message
// queue (udp_driver_points_written_total on /metrics); each of those must
// reach the subscriber after some later launch. When the broker dies, what
// was on the wire then is QoS 0's to lose: such a round counts only the
// points written once the driver had seen the link go. The seed is
// printed; UDPDRV_KILL_SEED replays it and UDPDRV_KILL_ROUNDS sets the
// number of kills (default 50).
#include <signal.h>

#include <cstdlib>
#include <random>

#include <httplib.h>

#include "driver_fixture.h"
#include "support/prometheus_text.h"

namespace udpdrv::e2e {
namespace {

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class KillLoopE2E : public DriverFixture {
 protected:
  KillLoopE2E() {
    metricsPort_ = testing::freeTcpPort();
    env_ = {{"MQ.SPOOL.DIR", (spool_.path() / "spool").string()}};
    extraConfig_ =
        fmt::format("metrics:\n  enable: true\n  host: 127.0.0.1\n  port: {}\n", metricsPort_);
  }

  // Points the running driver has handed to the message queue; -1 when the
  // endpoint did not answer.
  double pointsWritten() {
    httplib::Client http("127.0.0.1", metricsPort_);
    http.set_connection_timeout(1);
    auto res = http.Get("/metrics");
    if (!res || res->status != 200) return -1;
    std::string error;
    auto parsed = testing::parsePrometheusText(res->body, &error);
    return parsed ? parsed->value("udp_driver_points_written_total") : -1;
  }

  void pauseBroker(bool paused) {
    if (paused == paused_) return;
    ASSERT_EQ(::kill(broker_->pid(), paused ? SIGSTOP : SIGCONT), 0);
    paused_ = paused;
  }

  void TearDown() override {
    pauseBroker(false);
    DriverFixture::TearDown();
  }

  int metricsPort_ = 0;
  bool paused_ = false;
  testing::TempDir spool_{"kill-loop"};
};

struct Round {
  uint32_t first;  // sequence numbers that count: [first, end)
  uint32_t end;
  double written;  // points written from `first` on before the kill, at least
  int kind;        // what the broker did (see the loop)
};

TEST_F(KillLoopE2E, NothingWrittenBeforeAKillIsLost) {
  uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("UDPDRV_KILL_SEED")) seed = std::strtoul(s, nullptr, 10);
  int rounds = 50;
  if (const char* s = std::getenv("UDPDRV_KILL_ROUNDS")) rounds = std::atoi(s);
  SCOPED_TRACE(fmt::format("seed {} (UDPDRV_KILL_SEED replays it)", seed));
  std::mt19937 rng(seed);

  testing::Inbox inbox;
  auto sub = subscriber(*broker_, inbox);
  ASSERT_TRUE(sub.mq);

  std::vector<Round> done;
  uint32_t next = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(launch());
    }
    // The broker runs, or is paused already when the driver starts.
    ASSERT_THAT(startDriver(fmt::format("start-{}", round)), HasSubstr("\"code\":200"))
        << child_.stdoutText();
    const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
    if (kind == 0) pauseBroker(true);
    Stream stream(udpPort_, 1000, next);
    const int ms = std::uniform_int_distribution<int>(100, 800)(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / 2));
    Round r{next, 0, 0, kind};
    double before = 0;
    if (kind == 1) {
      // Paused half way, or running again half way (draining its backlog).
      pauseBroker(!paused_);
    } else if (kind >= 4) {
      // Gone: only what is written once the driver knows it counts.
      const size_t losses = countOf(child_.stdoutText(), "MQTT Lost错误");
      broker_->stop();
      ASSERT_TRUE(testing::waitUntil(
          [&] { return countOf(child_.stdoutText(), "MQTT Lost错误") > losses; }, 10s));
      // The driver handles its datagrams in order, one point each: those
      // from next + before on are written after it saw the link go.
      before = pointsWritten();
      r.first = next + static_cast<uint32_t>(std::max(before, 0.0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms - ms / 2));
    const double written = pointsWritten();
    ASSERT_EQ(::kill(child_.pid, SIGKILL), 0);
    EXPECT_EQ(child_.wait(10s), 128 + SIGKILL);
    child_.pid = 0;
    stream.stop();
    ASSERT_GE(written, 0) << "no metrics in round " << round;
    ASSERT_GE(before, 0) << "no metrics in round " << round;
    r.end = next + stream.sent();
    r.written = written - before;
    done.push_back(r);
    next += stream.sent() + 1;
    pauseBroker(false);
    if (kind >= 4) {
      ASSERT_TRUE(broker_->restart());
      sub = subscriber(*broker_, inbox);
      ASSERT_TRUE(sub.mq);
    }
  }

  // The last launch, with the broker running, sends what the spool kept.
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_THAT(startDriver("start-last"), HasSubstr("\"code\":200")) << child_.stdoutText();
  auto lost = [&](const std::set<uint32_t>& seqs, std::string* rounds = nullptr) {
    double missing = 0;
    for (const Round& r : done) {
      double got = 0;
      for (auto it = seqs.lower_bound(r.first); it != seqs.end() && *it < r.end; ++it) {
        ++got;
      }
      if (rounds && got < r.written) {
        *rounds += fmt::format("round {} (broker {}): [{}, {}) {} written, {} arrived\n",
                               &r - done.data(), r.kind, r.first, r.end, r.written, got);
      }
      missing += std::max(0.0, r.written - got);
    }
    return missing;
  };
  const std::set<uint32_t> seqs = awaitSeqs(
      inbox, [&](auto& s) { return lost(s) == 0; }, 60s);
  double written = 0;
  for (const Round& r : done) written += r.written;
  const auto all = inbox.waitFor(0, 0ms);
  size_t delivered = 0;
  for (const auto& m : all) delivered += m.topic == "data/demo/boilers/b1" ? 1 : 0;
  std::cout << fmt::format(
      "kill loop: seed {}, {} kills, {} points written before them, {} lost, {} messages "
      "received of which {} twice or more\n",
      seed, rounds, written, lost(seqs), delivered, delivered - seqs.size());
  std::string short_;
  EXPECT_EQ(lost(seqs, &short_), 0) << short_;
}

}  // namespace
}  // namespace udpdrv::e2e
