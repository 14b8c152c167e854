#include "driver/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "support/log_capture.h"

namespace udpdrv {
namespace {

// Records every datagram and answers with the points it was told to.
class RecordingParser : public DatagramParser {
 public:
  Result<std::vector<Point>> parse(DatagramSender&, const UdpAddress& from,
                                   std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    datagrams_.emplace_back(bytes.begin(), bytes.end());
    senders_.push_back(from.toString());
    cv_.notify_all();
    return points_;
  }
  void answer(std::vector<Point> points) {
    std::lock_guard lock(mu_);
    points_ = std::move(points);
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

}  // namespace
}  // namespace udpdrv
