// The publisher, its outbox and the spool against a plain model of what
// they promise: every message a publish accepted reaches the broker at
// least once, in publish order but for messages sent again, whatever
// happens in between. A seeded random run drives publishes, a link that
// goes down and up, takes messages and settles them late or never, times
// out, refuses some messages for good, and (with a spool) a crash of the
// process at any step: the spool directory is copied as it is at that
// instant, with a record half written after it, and a new publisher opens
// the copy. After every step everything accepted and not yet at the broker
// must still be held; at the end everything must have arrived.
//
// UDPDRV_MODEL_SEED=<n> replays one seed, UDPDRV_MODEL_STEPS=<n> runs it
// longer (scripts/soak runs many).
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mq/buffered_publisher.h"
#include "support/service_process.h"

namespace udpdrv::mq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Messages whose number is a multiple of this are refused by the broker
// for good (and so never have to arrive).
constexpr int kRefusedEvery = 53;

int numberOf(std::span<const uint8_t> payload) {
  return std::stoi(std::string(payload.begin(), payload.end()));
}

// The broker behind a link that the test steers. Messages it takes wait
// in its window until the test settles them (the broker's acknowledgement)
// or the link goes down (lost with the connection). Some sends are
// answered at once (a synchronous link), some time out without taking.
class ModelLink : public PublishLink {
 public:
  explicit ModelLink(uint32_t seed) : rng_(seed) {}

  void attach(BufferedPublisher* publisher) {
    std::lock_guard lock(mu_);
    publisher_ = publisher;
  }

  Result<Sent> send(uint64_t seq, const LinkFence& fence, const std::string&,
                    std::span<const uint8_t> payload, std::optional<Clock::time_point>) override {
    std::lock_guard lock(mu_);
    if (!up_ || !fence.current()) return Sent::NotConnected;
    const int n = numberOf(payload);
    if (n % kRefusedEvery == 0) return fail(errorf("refused {}", n));
    switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
      case 0:
        return Sent::TimedOut;
      case 1:
        // A synchronous link (Kafka's): the broker has it when the send
        // returns. Only with nothing in the window, or it would overtake.
        if (!window_.empty()) break;
        arrive(n);
        return Sent::Delivered;
      default:
        break;
    }
    window_.push_back({seq, n});
    return Sent::Yes;
  }

  // The broker acknowledges the oldest `count` messages of its window.
  void settle(size_t count) {
    std::vector<uint64_t> seqs;
    BufferedPublisher* publisher = nullptr;
    {
      std::lock_guard lock(mu_);
      publisher = publisher_;
      while (count-- > 0 && !window_.empty()) {
        arrive(window_.front().second);
        seqs.push_back(window_.front().first);
        window_.pop_front();
      }
    }
    for (uint64_t s : seqs) publisher->settled(s);
  }
  // The connection breaks: what the broker had not acknowledged is gone.
  void down() {
    std::lock_guard lock(mu_);
    up_ = false;
    window_.clear();
  }
  void up() {
    std::lock_guard lock(mu_);
    up_ = true;
  }
  size_t windowSize() {
    std::lock_guard lock(mu_);
    return window_.size();
  }
  std::vector<int> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // How many different messages have arrived.
  size_t arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::mt19937 rng_;
  bool up_ = false;
  BufferedPublisher* publisher_ = nullptr;
  // The broker got `n`.
  void arrive(int n) {
    received_.push_back(n);
    if (static_cast<size_t>(n) >= seen_.size()) seen_.resize(static_cast<size_t>(n) * 2 + 1);
    if (!seen_[static_cast<size_t>(n)]) ++arrived_;
    seen_[static_cast<size_t>(n)] = true;
  }

  std::deque<std::pair<uint64_t, int>> window_;
  std::vector<int> received_;
  std::vector<bool> seen_;
  size_t arrived_ = 0;
};

struct Run {
  uint32_t seed;
  int steps;
  bool spool;
};

class DeliveryModel {
 public:
  explicit DeliveryModel(const Run& run)
      : run_(run), rng_(run.seed), link_(run.seed * 7919u + 1), dir_("delivery-model") {}

  void go() {
    open(dir_.path() / "spool-0");
    for (int step = 0; step < run_.steps && !::testing::Test::HasFatalFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      this->step();
      checkHeld();
    }
    finish();
  }

 private:
  void open(const fs::path& spoolDir) {
    BufferedPublisher::Options o{.label = "model", .name = "Model", .memory = 200, .spool = {}};
    if (run_.spool) {
      o.spool = Spool::Options{.dir = spoolDir, .sync = 5ms, .segmentBytes = 4096};
    }
    auto p = BufferedPublisher::open(o, link_);
    ASSERT_TRUE(p) << p.error().message();
    publisher_ = std::move(*p);
    spoolDir_ = spoolDir;
    link_.attach(publisher_.get());
    linkUp_ = false;
  }

  void setLink(bool up) {
    if (up == linkUp_) return;
    linkUp_ = up;
    if (up) {
      link_.up();
      publisher_->linkReady(publisher_->linkChanged());
    } else {
      link_.down();
      publisher_->linkChanged();
      publisher_->linkLost();
    }
  }

  void step() {
    const int what = std::uniform_int_distribution<int>(0, 99)(rng_);
    if (what < 45) {
      const int n = std::uniform_int_distribution<int>(1, 8)(rng_);
      for (int i = 0; i < n; ++i) publishOne();
    } else if (what < 75) {
      link_.settle(std::uniform_int_distribution<size_t>(0, 10)(rng_));
    } else if (what < 85) {
      setLink(!linkUp_);
    } else if (what < 92) {
      std::this_thread::sleep_for(1ms);  // the sender gets a turn
    } else if (run_.spool) {
      crash();
    }
  }

  void publishOne() {
    const int n = next_++;
    const std::string body = std::to_string(n);
    auto r = publisher_->publish(
        "t", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
        Clock::now() + 1ms);
    if (r) {
      if (n % kRefusedEvery != 0) accepted_.push_back(n);
    } else if (n % kRefusedEvery != 0) {
      // Only a full memory buffer may refuse (the spool is large).
      EXPECT_NE(r.error().message().find("离线缓存已满"), std::string::npos)
          << n << ": " << r.error().message();
    }
  }

  // The process dies: what its spool files hold at this instant, with a
  // record torn half way through written after the last one, is all the
  // next process has.
  void crash() {
    const fs::path copy = dir_.path() / ("spool-" + std::to_string(++crashes_));
    fs::create_directory(copy);
    for (const auto& e : fs::directory_iterator(spoolDir_)) {
      // The sender may rename a new cursor into place meanwhile: a file
      // gone is one the kill would not have found either.
      std::error_code ec;
      fs::copy_file(e.path(), copy / e.path().filename(), ec);
    }
    std::vector<fs::path> segments;
    for (const auto& e : fs::directory_iterator(copy)) {
      if (e.path().extension() == ".seg") segments.push_back(e.path());
    }
    if (!segments.empty()) {
      std::sort(segments.begin(), segments.end());
      std::ofstream(segments.back(), std::ios::app) << std::string("\x40\0\0\0torn", 8);
    }
    setLink(false);
    publisher_->beginClose();
    publisher_->finishClose();
    publisher_.reset();
    open(copy);
  }

  // Everything accepted that the broker has not got is held somewhere.
  void checkHeld() {
    // Held first: what is missing only shrinks meanwhile (the sender runs).
    const size_t held = publisher_->drain(Clock::now()).held;
    const size_t missing = accepted_.size() - link_.arrived();
    ASSERT_GE(held, missing) << "seed " << run_.seed;
  }

  std::set<int> notReceived() {
    const std::vector<int> got = link_.received();
    std::set<int> missing;
    const std::set<int> seen(got.begin(), got.end());
    for (int n : accepted_) {
      if (!seen.contains(n)) missing.insert(n);
    }
    return missing;
  }

  void finish() {
    setLink(true);
    const auto until = Clock::now() + 20s;
    while (link_.arrived() < accepted_.size() && Clock::now() < until) {
      link_.settle(1000);
      std::this_thread::sleep_for(1ms);
    }
    const std::set<int> missing = notReceived();
    EXPECT_TRUE(missing.empty()) << "seed " << run_.seed << ": " << missing.size()
                                 << " accepted messages never arrived, first " << *missing.begin();
    // In publish order, but for what was sent again: each message's first
    // arrival comes after every older one's.
    std::set<int> seen;
    int last = -1;
    for (int n : link_.received()) {
      if (!seen.insert(n).second) continue;
      EXPECT_GT(n, last) << "seed " << run_.seed << ": " << n << " arrived after " << last;
      last = std::max(last, n);
    }
    publisher_->beginClose();
    publisher_->finishClose();
  }

  const Run run_;
  std::mt19937 rng_;
  ModelLink link_;
  testing::TempDir dir_;
  fs::path spoolDir_;
  std::unique_ptr<BufferedPublisher> publisher_;
  bool linkUp_ = false;
  int next_ = 1;
  int crashes_ = 0;
  std::vector<int> accepted_;  // accepted, and not refused by the broker
};

std::vector<Run> runs(bool spool) {
  int steps = 400;
  if (const char* s = std::getenv("UDPDRV_MODEL_STEPS")) steps = std::atoi(s);
  if (const char* s = std::getenv("UDPDRV_MODEL_SEED")) {
    return {{static_cast<uint32_t>(std::strtoul(s, nullptr, 10)), steps, spool}};
  }
  std::vector<Run> out;
  for (uint32_t seed = 1; seed <= 12; ++seed) out.push_back({seed, steps, spool});
  return out;
}

class DeliveryModelTest : public ::testing::TestWithParam<Run> {};

TEST_P(DeliveryModelTest, EverythingAcceptedArrivesInOrder) {
  SCOPED_TRACE("seed " + std::to_string(GetParam().seed) + " (UDPDRV_MODEL_SEED replays it)");
  DeliveryModel(GetParam()).go();
}

auto runName = [](const ::testing::TestParamInfo<Run>& info) {
  return "Seed" + std::to_string(info.param.seed);
};
INSTANTIATE_TEST_SUITE_P(Memory, DeliveryModelTest, ::testing::ValuesIn(runs(false)), runName);
INSTANTIATE_TEST_SUITE_P(Spool, DeliveryModelTest, ::testing::ValuesIn(runs(true)), runName);

}  // namespace
}  // namespace udpdrv::mq
