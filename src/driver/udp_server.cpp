#include "driver/udp_server.h"

#include "common/format.h"
#include "common/logger.h"
#include "script/runtime.h"

namespace udpdrv {

Server::Server(App& app, std::shared_ptr<DatagramParser> parser, Options options)
    : app_(app), parser_(std::move(parser)), options_(std::move(options)) {}

Server::~Server() { stop(); }

Result<void> Server::start(const Context& ctx) {
  int32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) {
    return fail(Error("服务已启动, 不能重复启动"));
  }
  std::string address = fmt::format(":{}", options_.port);
  if (options_.port < 0 || options_.port > 65535) {
    Error cause(fmt::format("address {}: invalid port", options_.port));
    return fail(wrapf(cause, "无效的监听地址 '{}', {}", address, cause));
  }
  auto socket = UdpSocket::listen(options_.port);
  if (!socket) {
    return fail(wrapf(socket.error(), "监听 '{}' 失败, {}", address, socket.error()));
  }
  socket_ = std::move(*socket);
  auto thread = SizedThread::start(script::kScriptThreadStackSize, [this] { accept(); });
  if (!thread) {
    socket_.close();
    return fail(wrapf(thread.error(), "启动接收任务失败, {}", thread.error()));
  }
  receiver_ = std::move(*thread);
  logger::InfoContext(ctx, "服务已启动, listening on {}", address);
  return {};
}

void Server::stop() {
  int32_t expected = 1;
  if (!state_.compare_exchange_strong(expected, 0)) return;
  socket_.close();
  receiver_.join();  // not when stop runs on the receive task itself
}

void Server::accept() {
  auto logger = logger::WithContext(Context().withModule("数据处理").withGroup(options_.groupId));
  logger.Infof("接收数据: 开始接收数据");

  // One buffer for the life of the task; the parse step sees a view of it.
  auto buffer = std::make_unique<std::array<uint8_t, kReceiveBufferSize>>();
  for (;;) {
    auto got = socket_.receive(*buffer);
    if (!got) {
      logger.Errorf("接收数据: 客户端={}. 读取数据失败, {}", "<nil>", got.error());
      if (state_.load() == 0) return;
      continue;
    }
    const std::string from = got->from.toString();
    std::span<const uint8_t> bytes(buffer->data(), got->size);
    if (bytes.empty()) {
      logger.Warnf("接收数据: 客户端={}. 接收到的数据长度为 0", from);
      continue;
    }
    if (logger.IsLevelEnabled(5)) {
      logger.Debugf("接收数据: 客户端={}. 接收到数据, {} byte, {}", from, bytes.size(),
                    formatBytes(bytes));
    }
    auto points = parser_->parse(socket_, got->from, bytes);
    if (!points) {
      logger.Warnf("接收数据: 客户端={}. 解析数据失败, 接收到的数据为 {}, {}", from,
                   formatBytes(bytes), points.error());
      continue;
    }
    if (points->empty()) {
      logger.Debugf("接收数据: 客户端={}. 数据解析结果为空, {}", from, formatBytes(bytes));
      continue;
    }
    for (const Point& point : *points) {
      if (auto r = app_.WritePoints(Context(), point); !r) {
        logger.Errorf("接收数据: 客户端={}. 发送实时数据失败, {}, {}", from, formatPoint(point),
                      r.error());
      }
    }
  }
}

}  // namespace udpdrv
