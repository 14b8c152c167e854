// The bounded server over loopback, for what the endpoints' end-to-end
// tests cannot see: keep-alive and pipelining through the front and back,
// which connection gives way when the front is full, and a stop that does
// not wait for a client that never reads.
#include "framework/bounded_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/child_process.h"

namespace udpdrv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A client socket as a test drives it: sends, and reads what came back.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~Client() { ::close(fd_); }
  void send(std::string_view bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `done` holds of what arrived, the server closes, or 20 s.
  template <class Pred>
  const std::string& readUntil(Pred done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!closed_ && !done(received_) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        received_.append(buf, static_cast<size_t>(n));
      }
    }
    return received_;
  }
  bool closedByServer() {
    readUntil([](const std::string&) { return false; });
    return closed_;
  }
  // True if the server has not closed within `wait`.
  bool stillOpen(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

 private:
  int fd_;
  bool closed_ = false;
  std::string received_;
};

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::unique_ptr<BoundedHttpServer> startEcho(HttpServerLimits limits, int& port) {
  auto server = std::make_unique<BoundedHttpServer>(limits);
  server->routes().Get("/(\\w+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("path " + req.path + "\n", "text/plain");
  });
  auto bound = server->bind("127.0.0.1", "0");
  EXPECT_TRUE(bound) << bound.error().message();
  port = bound.value_or(0);
  auto started = server->start();
  EXPECT_TRUE(started) << started.error().message();
  return server;
}

TEST(BoundedHttpServer, AnswersPipelinedAndKeptAliveRequestsInOrder) {
  int port = 0;
  auto server = startEcho({}, port);
  Client c(port);
  // Two requests in one send: the second waits in the buffer while the
  // first is answered, and is answered from there.
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string& got = c.readUntil([](const std::string& s) { return count(s, "path ") == 2; });
  ASSERT_EQ(count(got, "HTTP/1.1 200 OK"), 2u) << got;
  EXPECT_LT(got.find("path /a"), got.find("path /b")) << got;
  // The same connection, back in the front after its answers.
  c.send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(c.readUntil([](const std::string& s) { return count(s, "path ") == 3; }),
              HasSubstr("path /c"));
  EXPECT_TRUE(c.closedByServer()) << "asked to close";
}

TEST(BoundedHttpServer, TheConnectionWaitingLongestGivesWay) {
  int port = 0;
  HttpServerLimits limits;
  limits.maxWaiting = 2;
  auto server = startEcho(limits, port);
  Client first(port);
  Client second(port);
  // Accepted in order: give the front a moment to take both.
  ASSERT_TRUE(first.stillOpen(200ms));
  Client third(port);
  EXPECT_TRUE(first.closedByServer());
  EXPECT_TRUE(second.stillOpen(200ms));
  third.send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(third.readUntil([](const std::string& s) { return s.find("path") != s.npos; }),
              HasSubstr("path /t"));
}

TEST(BoundedHttpServer, StopDoesNotWaitForAClientThatNeverReads) {
  HttpServerLimits limits;
  limits.responseTimeout = 10min;
  auto server = std::make_unique<BoundedHttpServer>(limits);
  std::atomic<bool> answering{false};
  server->routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    answering = true;
    res.set_content(std::string(64 << 20, 'x'), "application/octet-stream");
  });
  auto port = server->bind("127.0.0.1", "0");
  ASSERT_TRUE(port);
  ASSERT_TRUE(server->start());
  Client c(*port);
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::waitUntil([&] { return answering.load(); }));
  // The answer fills the socket's buffers and the worker waits to write.
  std::this_thread::sleep_for(300ms);
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready)
      << "stop waits for the client's reads";
}

}  // namespace
}  // namespace udpdrv
