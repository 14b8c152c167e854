#include "driver/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/metrics.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace udpdrv {
namespace {

// Records every datagram and answers with the points it was told to: the
// next of the queued answers, else the standing one.
class RecordingParser : public DatagramParser {
 public:
  Result<void> parse(DatagramSender&, const UdpAddress& from, std::span<const uint8_t> bytes,
                     PointBuffer& out) override {
    std::lock_guard lock(mu_);
    datagrams_.emplace_back(bytes.begin(), bytes.end());
    senders_.push_back(from.toString());
    cv_.notify_all();
    out.clear();
    std::vector<Point> points = points_;
    if (!queued_.empty()) {
      points = std::move(queued_.front());
      queued_.erase(queued_.begin());
    }
    for (Point& p : points) out.add() = std::move(p);
    return {};
  }
  void answer(std::vector<Point> points) {
    std::lock_guard lock(mu_);
    points_ = std::move(points);
  }
  void answerNext(std::vector<Point> points) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(points));
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return datagrams_.size() >= n; });
  }
  std::vector<Bytes> datagrams() {
    std::lock_guard lock(mu_);
    return datagrams_;
  }
  std::vector<std::string> senders() {
    std::lock_guard lock(mu_);
    return senders_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> datagrams_;
  std::vector<std::string> senders_;
  std::vector<Point> points_;
  std::vector<std::vector<Point>> queued_;
};

// A plain IPv4 client socket on loopback.
class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Client() { ::close(fd_); }
  void send(int port, const Bytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }
  int port() const {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    return ntohs(self.sin_port);
  }

 private:
  int fd_;
};

Point point(std::string id) {
  Point p;
  p.Table = "t";
  p.ID = std::move(id);
  p.Fields.emplace();
  return p;
}

class UdpServerTest : public ::testing::Test {
 protected:
  testing::LogCapture logs_;
  testing::FakeApp app_;
  std::shared_ptr<RecordingParser> parser_ = std::make_shared<RecordingParser>();

  std::unique_ptr<Server> started(int port = 0) {
    auto s = std::make_unique<Server>(app_, parser_, Server::Options{port, "g1"});
    auto r = s->start(Context());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return s;
  }
};

TEST_F(UdpServerTest, LargestIpv4DatagramArrivesWhole) {
  auto server = started();
  Bytes big(65507);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Client client;
  client.send(server->localPort(), big);
  ASSERT_TRUE(parser_->waitFor(1));
  EXPECT_EQ(parser_->datagrams()[0], big);
  EXPECT_EQ(parser_->senders()[0], fmt::format("127.0.0.1:{}", client.port()));
}

TEST_F(UdpServerTest, EmptyDatagramIsWarnedAndNotParsed) {
  auto server = started();
  Client client;
  client.send(server->localPort(), {});
  client.send(server->localPort(), {0x42});
  ASSERT_TRUE(parser_->waitFor(1));
  EXPECT_EQ(parser_->datagrams(), std::vector<Bytes>{{0x42}});
  auto records = logs_.recordsWithMessage("接收到的数据长度为 0");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"],
            fmt::format("接收数据: 客户端=127.0.0.1:{}. 接收到的数据长度为 0", client.port()));
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["module"], "数据处理");
  EXPECT_EQ(records[0]["group"], "g1");
}

TEST_F(UdpServerTest, StartErrors) {
  auto server = started();
  auto again = server->start(Context());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "服务已启动, 不能重复启动");

  int used = server->localPort();
  Server second(app_, parser_, Server::Options{used, ""});
  auto busy = second.start(Context());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            fmt::format("监听 ':{0}' 失败, listen udp :{0}: bind: address already in use", used));

  Server invalid(app_, parser_, Server::Options{70000, ""});
  auto bad = invalid.start(Context());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "无效的监听地址 ':70000', address 70000: invalid port");
}

TEST_F(UdpServerTest, StopEndsTheTaskAfterOneReadError) {
  auto server = started();
  int port = server->localPort();
  server->stop();
  server->stop();  // no effect on a stopped server
  auto reads = logs_.recordsWithMessage("读取数据失败");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["level"], "ERROR");
  EXPECT_EQ(reads[0]["msg"], fmt::format("接收数据: 客户端=<nil>. 读取数据失败, read udp [::]:{}: "
                                         "use of closed network connection",
                                         port));
  EXPECT_EQ(logs_.recordsWithMessage("接收数据: 开始接收数据").size(), 1u);
}

// Holds each datagram until released (or the server stops), so that later
// datagrams queue up in the kernel and come in one read.
class GatedParser : public DatagramParser {
 public:
  Result<void> parse(DatagramSender&, const UdpAddress&, std::span<const uint8_t>,
                     PointBuffer& out) override {
    out.clear();
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= entered_ || stopped_; });
    return {};
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int released_ = 0;
  bool stopped_ = false;
};

// A server over `gated` that has handled datagram 1 and holds datagram 2,
// the first of one read of three (2, 3, 4). Null after a failure.
std::unique_ptr<Server> holdingTheFirstOfThree(App& app, std::shared_ptr<GatedParser> gated) {
  auto server = std::make_unique<Server>(app, gated, Server::Options{0, "g1"});
  if (!server->start(Context())) return nullptr;
  Client client;
  client.send(server->localPort(), {1});
  if (!gated->waitEntered(1)) return nullptr;
  for (uint8_t i = 2; i <= 4; ++i) client.send(server->localPort(), {i});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all three queued
  gated->release();
  if (!gated->waitEntered(2)) return nullptr;
  return server;
}

// Datagrams already read but not handled when the server stops are still
// counted: received, and dropped for the stop.
TEST_F(UdpServerTest, DatagramsReadButNotHandledAtStopAreAccountedFor) {
  auto& registry = metrics::global();
  auto& received = registry.counter("udp_driver_datagrams_received_total", "");
  auto& stopped =
      registry.counter("udp_driver_datagrams_dropped_total", "", {{"reason", "server_stopped"}});
  const uint64_t received0 = received.value(), stopped0 = stopped.value();

  auto gated = std::make_shared<GatedParser>();
  auto server = holdingTheFirstOfThree(app_, gated);
  ASSERT_TRUE(server);
  server->stop();
  EXPECT_EQ(gated->entered(), 2);
  EXPECT_EQ(received.value() - received0, 4u);
  EXPECT_EQ(stopped.value() - stopped0, 2u);
}

// A new start: the old server parks at the datagram boundary; what it had
// read and not handled, and what arrived meanwhile, is handled by the next
// server on the same socket, in order, and counted as parked.
TEST_F(UdpServerTest, AParkedSocketCarriesWhatWasReadAndWhatCameMeanwhile) {
  auto& parkedTotal = metrics::global().counter("udp_driver_datagrams_parked_total", "");
  const uint64_t parked0 = parkedTotal.value();

  auto gated = std::make_shared<GatedParser>();
  auto first = holdingTheFirstOfThree(app_, gated);
  ASSERT_TRUE(first);
  const int port = first->localPort();

  std::optional<ParkedSocket> parked;
  std::thread parking([&] { parked = first->park(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gated->release();  // the datagram in hand is finished, not cut short
  parking.join();
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(gated->entered(), 2);
  EXPECT_EQ(parked->unhandled(), 2u);
  EXPECT_FALSE(first->started());
  Client().send(port, {5});  // the port is still bound

  Server second(app_, parser_, Server::Options{0, "g1"});
  ASSERT_TRUE(second.start(Context(), std::move(parked)));
  EXPECT_EQ(second.localPort(), port);
  ASSERT_TRUE(parser_->waitFor(3));
  EXPECT_EQ(parser_->datagrams(), (std::vector<Bytes>{{3}, {4}, {5}}));
  EXPECT_EQ(parkedTotal.value() - parked0, 3u);
  EXPECT_TRUE(logs_.recordsWithMessage("读取数据失败").empty());
}

// A handler that never returns is interrupted after the grace, and the
// socket is parked all the same; an idle server parks at once.
TEST_F(UdpServerTest, ParkingInterruptsAStuckHandlerAndKeepsTheSocket) {
  auto gated = std::make_shared<GatedParser>();
  Server stuck(app_, gated, Server::Options{0, "g1"});
  ASSERT_TRUE(stuck.start(Context()));
  Client client;
  client.send(stuck.localPort(), {1});
  ASSERT_TRUE(gated->waitEntered(1));
  auto parked = stuck.park();
  ASSERT_TRUE(parked.has_value());
  EXPECT_FALSE(parked->socket.closed());

  Server idle(app_, parser_, Server::Options{0, "g1"});
  ASSERT_TRUE(idle.start(Context(), std::move(parked)));
  auto again = idle.park();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->unhandled(), 0u);
  const int port = again->socket.localPort();
  // Discarded, it frees the port.
  EXPECT_EQ(discardParked(std::move(*again)), 0u);
  auto rebound = UdpSocket::listen(port);
  EXPECT_TRUE(rebound) << rebound.error().message();
}

// Shutdown: the server reads no more and handles what it has read; past
// the deadline the rest is given up, counted and logged.
TEST_F(UdpServerTest, DrainHandlesWhatWasReadUntilTheDeadline) {
  auto& stopped = metrics::global().counter("udp_driver_datagrams_dropped_total", "",
                                            {{"reason", "server_stopped"}});
  for (bool inTime : {true, false}) {
    SCOPED_TRACE(inTime ? "in time" : "past the deadline");
    const uint64_t stopped0 = stopped.value();
    auto gated = std::make_shared<GatedParser>();
    auto server = holdingTheFirstOfThree(app_, gated);
    ASSERT_TRUE(server);

    size_t givenUp = 0;
    std::thread draining([&] {
      givenUp = server->drain(Server::Clock::now() +
                              (inTime ? std::chrono::seconds(10) : std::chrono::milliseconds(200)));
    });
    if (inTime) {
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gated->release();
      }
    }
    draining.join();
    EXPECT_EQ(gated->entered(), inTime ? 4 : 2);
    EXPECT_EQ(givenUp, inTime ? 0u : 2u);
    EXPECT_EQ(stopped.value() - stopped0, givenUp);
    EXPECT_EQ(logs_.recordsWithMessage("未能在期限内处理").size(), inTime ? 0u : 1u);
    EXPECT_FALSE(server->started());
  }
}

TEST_F(UdpServerTest, FailedPointDoesNotStopTheNext) {
  parser_->answer({point("first"), point("second")});
  app_.failFor("first");
  auto server = started();
  Client client;
  client.send(server->localPort(), {1, 2, 3});
  ASSERT_TRUE(app_.waitForAttempts(2));
  auto written = app_.written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].ID, "second");
  auto failed = logs_.recordsWithMessage("发送实时数据失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["msg"], fmt::format("接收数据: 客户端=127.0.0.1:{}. 发送实时数据失败, "
                                          "{{t first  [] 0 map[]}}, publish refused",
                                          client.port()));
}

// The task's datagram and point buffers are reused: nothing of one datagram
// shows in the next.
TEST_F(UdpServerTest, NothingOfOneDatagramShowsInTheNext) {
  Point two = point("d2");
  two.Fields->emplace_back();
  parser_->answerNext({point("d1"), two});
  parser_->answerNext({});
  parser_->answerNext({point("d3")});
  auto server = started();
  Client client;
  Bytes big(1000, 0xEE);
  client.send(server->localPort(), big);
  ASSERT_TRUE(app_.waitForAttempts(2));
  client.send(server->localPort(), {0x01, 0x02});
  ASSERT_TRUE(parser_->waitFor(2));
  client.send(server->localPort(), {0x03});
  ASSERT_TRUE(app_.waitForAttempts(3));
  EXPECT_EQ(parser_->datagrams(), (std::vector<Bytes>{big, {0x01, 0x02}, {0x03}}));
  auto written = app_.written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].ID, "d1");
  EXPECT_EQ(written[1].ID, "d2");
  EXPECT_EQ(written[1].Fields->size(), 1u);
  EXPECT_EQ(written[2].ID, "d3");
  EXPECT_TRUE(written[2].Fields->empty());
}

// A receive task asleep in the kernel wakes when the server stops, and a
// socket closed by another thread fails every later read.
TEST(UdpSocketTest, CloseWakesABlockedReceiveAndFailsLaterOnes) {
  auto socket = UdpSocket::listen(0);
  ASSERT_TRUE(socket) << socket.error().message();
  ReceiveBatch batch(4);
  std::optional<Result<size_t>> got;
  std::thread reader([&] { got = socket->receiveMany(batch); });
  // Whether or not the reader is asleep yet, close must reach it.
  std::this_thread::yield();
  socket->close();
  reader.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_THAT(got->error().message(), ::testing::HasSubstr("use of closed network connection"));
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_FALSE(socket->receiveMany(batch));
}

// A wake-up ends a wait without a datagram and without closing anything:
// the socket reads on, and an empty datagram of a real sender still counts.
TEST(UdpSocketTest, WakeEndsAWaitAndLeavesTheSocketReading) {
  auto socket = UdpSocket::listen(0);
  ASSERT_TRUE(socket) << socket.error().message();
  ReceiveBatch batch(4);
  std::optional<Result<size_t>> got;
  std::thread reader([&] { got = socket->receiveMany(batch); });
  ASSERT_TRUE(socket->wake());
  reader.join();
  ASSERT_TRUE(got.has_value() && *got) << (got && !*got ? got->error().message() : "");
  EXPECT_EQ(**got, 0u);

  Client client;
  client.send(socket->localPort(), {});
  ASSERT_TRUE(socket->wake());  // behind the client's: left out of the same read
  client.send(socket->localPort(), {0x07});
  std::vector<Bytes> read;
  while (read.size() < 2) {
    auto more = socket->receiveMany(batch);
    ASSERT_TRUE(more) << more.error().message();
    for (size_t i = 0; i < batch.size(); ++i) {
      read.emplace_back(batch.bytes(i).begin(), batch.bytes(i).end());
    }
  }
  EXPECT_EQ(read, (std::vector<Bytes>{{}, {0x07}}));
  EXPECT_FALSE(socket->closed());
}

// Datagrams queued together come in one read, each whole, a long one
// followed by a short one in the same reused slots.
TEST(UdpSocketTest, QueuedDatagramsComeInOneReadEachWhole) {
  auto socket = UdpSocket::listen(0);
  ASSERT_TRUE(socket) << socket.error().message();
  ReceiveBatch batch(4);
  Client client;
  client.send(socket->localPort(), Bytes(300, 0xAB));
  client.send(socket->localPort(), {0x01});
  size_t seen = 0;
  std::vector<Bytes> read;
  while (seen < 2) {
    auto got = socket->receiveMany(batch);
    ASSERT_TRUE(got) << got.error().message();
    for (size_t i = 0; i < batch.size(); ++i) {
      read.emplace_back(batch.bytes(i).begin(), batch.bytes(i).end());
      EXPECT_EQ(batch.from(i).toString(), fmt::format("127.0.0.1:{}", client.port()));
    }
    seen += *got;
  }
  EXPECT_EQ(read, (std::vector<Bytes>{Bytes(300, 0xAB), {0x01}}));
  // The same slots again, now with a short datagram where the long one was.
  client.send(socket->localPort(), {0x02, 0x03});
  auto again = socket->receiveMany(batch);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(Bytes(batch.bytes(0).begin(), batch.bytes(0).end()), (Bytes{0x02, 0x03}));
  EXPECT_EQ(socket->takeKernelDrops(), 0u);
}

}  // namespace
}  // namespace udpdrv
