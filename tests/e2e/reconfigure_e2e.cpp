// Reconfiguration and shutdown of the real executable under a steady stream
// of sequence-numbered frames: a new start request neither refuses nor
// loses a datagram, a failed one frees the port, and SIGTERM publishes
// everything the driver had read.
#include <regex>

#include "driver_fixture.h"

namespace udpdrv::e2e {
namespace {

// The instance with its script changed (the replies say so) or broken.
std::string withScript(const std::string& instance, const std::string& from,
                       const std::string& to) {
  return withParseHandler(instance, [&](std::string& source) {
    const auto at = source.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) source.replace(at, from.size(), to);
  });
}

// The driver started with the example instance, a subscriber to its
// messages and, once started, a stream at 2,000 datagrams/s.
class StreamE2E : public DriverFixture {
 protected:
  // Subscribes, starts the driver and streams for a second.
  void startStreaming() {
    sub_ = subscriber(*broker_, inbox_);
    ASSERT_TRUE(sub_.mq);
    ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
    stream_ = std::make_unique<Stream>(udpPort_, 2000);
    std::this_thread::sleep_for(1s);
  }
  // The sequence numbers published, once there are `n` or after `timeout`.
  std::set<uint32_t> published(size_t n, std::chrono::seconds timeout) {
    return awaitSeqs(
        inbox_, [n](auto& s) { return s.size() >= n; }, timeout);
  }

  testing::Inbox inbox_;
  mq::Connection sub_;
  std::unique_ptr<Stream> stream_;
};

using ReconfigureE2E = StreamE2E;

TEST_F(ReconfigureE2E, ANewStartRefusesAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(startStreaming());
  instance_ = withScript(instance_, "'ACK '", "'OK '");
  ASSERT_THAT(startDriver("start-2"), HasSubstr("\"code\":200")) << child_.stdoutText();
  std::this_thread::sleep_for(1s);
  stream_->stop();

  const uint32_t sent = stream_->sent();
  ASSERT_GT(sent, 2000u);
  EXPECT_EQ(stream_->refused(), 0);
  const std::set<uint32_t> seqs = published(sent, 20s);
  EXPECT_EQ(seqs.size(), sent) << child_.stdoutText();
  if (!seqs.empty()) {
    EXPECT_EQ(*seqs.rbegin(), sent - 1);
  }
  // The new script answers now.
  Meter meter(udpPort_);
  EXPECT_THAT(meter.exchange(frame(1, 2450, 600)), HasSubstr("OK meter-1"));
}

TEST_F(ReconfigureE2E, AFailedStartFreesThePort) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  instance_ = withScript(instance_, "function handler(client, data) {", "function handler(");
  EXPECT_THAT(startDriver("start-2"), HasSubstr("解析数据处理脚本失败")) << child_.stdoutText();

  // Nothing holds the port: it binds, and nothing answers on it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(udpPort_));
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ::close(fd);
  Meter meter(udpPort_);
  EXPECT_EQ(meter.exchange(frame(1, 2450, 600), 300ms), "");
}

// The handler takes about a millisecond, longer than the stream's spacing:
// a backlog builds up and the receive task reads full batches, so that a
// shutdown finds datagrams read and not yet handled.
class ShutdownE2E : public StreamE2E {
 protected:
  ShutdownE2E() {
    extraConfig_ = "metrics:\n  summaryInterval: 1m\n";
    const std::string head = "function handler(client, data) {";
    instance_ = withScript(instance_, head,
                           head + " var until = Date.now() + 1; while (Date.now() < until) {}");
  }
};

TEST_F(ShutdownE2E, SigtermPublishesEverythingThatWasRead) {
  ASSERT_NO_FATAL_FAILURE(startStreaming());
  ASSERT_EQ(kill(child_.pid, SIGTERM), 0);
  std::this_thread::sleep_for(200ms);  // the stream goes on during the shutdown
  const int status = child_.wait(20s);
  stream_->stop();
  const std::string out = child_.stdoutText();
  child_.pid = 0;
  ASSERT_EQ(status, 0) << out;

  // The last summary line, written at exit, counts what was read.
  std::smatch last;
  const std::regex received(R"(datagrams_received_total=(\d+)\()");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), received);
       it != std::sregex_iterator(); ++it) {
    last = *it;
  }
  ASSERT_FALSE(last.empty()) << out;
  const uint32_t read = static_cast<uint32_t>(std::stoul(last[1].str()));
  EXPECT_GT(read, 10u);  // a few hundred normally; far fewer under a sanitizer
  EXPECT_THAT(out, ::testing::Not(HasSubstr("server_stopped")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("given_up")));

  EXPECT_EQ(published(read, 10s).size(), read) << out;
}

}  // namespace
}  // namespace udpdrv::e2e
