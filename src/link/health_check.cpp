// The health check: the supervisor of one connection to the driver manager.
// It runs on the connect-loop thread and returns when it judges the
// connection broken (the manager does not answer, does not know this
// driver, or a stream is missing) or when the connection is cancelled.
#include <algorithm>

#include <grpcpp/client_context.h>

#include "common/logger.h"
#include "link/link_client.h"
#include "link/link_connection.h"
#include "link/link_metrics.h"

namespace udpdrv {

struct GrpcManagerLink::HealthReply {
  driver::HealthCheckResponse response;
};

namespace {

std::string codeName(int code) {
  // A code the enum does not define is logged as its number.
  if (driver::Error_ErrorCode_IsValid(code)) {
    return driver::Error_ErrorCode_Name(static_cast<driver::Error_ErrorCode>(code));
  }
  return std::to_string(code);
}

}  // namespace

Result<GrpcManagerLink::HealthReply> GrpcManagerLink::healthRequest(LinkConnection& conn) {
  grpc::ClientContext c;
  // The deadline bounds one attempt, not the whole pass, so an unresponsive manager costs up to
  // RequestTime per try.
  c.set_deadline(std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     config_.DriverGrpc.Health.RequestTime));
  auto call = conn.track(c);
  if (!call) return fail(call.error());
  driver::HealthCheckRequest req;
  req.set_service(config_.ServiceID);
  req.set_projectid(config_.Project);
  req.set_driverid(config_.Driver.ID);
  HealthReply reply;
  grpc::Status status = conn.stub().HealthCheck(&c, req, &reply.response);
  if (!status.ok()) return fail(conn.callError(status));
  return reply;
}

void GrpcManagerLink::healthCheck(const Context& connCtx, std::stop_token connToken,
                                  LinkConnection& conn) {
  using Clock = std::chrono::steady_clock;
  logger::WithContext(withGroup(connCtx)).Infof("健康检查: 启动");
  // Also the grace period before the first count: with WaitTime 5 s and Retry 3, the streams have
  // 15 s to open before a missing one counts against the connection.
  const auto streamCheckInterval = [this] {
    return config_.DriverGrpc.WaitTime * config_.DriverGrpc.Health.Retry;
  };
  auto nextStreamCheck = Clock::now() + streamCheckInterval();
  while (!connToken.stop_requested()) {
    const auto wait = config_.DriverGrpc.WaitTime;
    const auto log = logger::WithContext(withGroup(connCtx.withModule("健康检查")));
    log.Debugf("健康检查: 开始");
    // A negative retry count still makes one attempt per pass.
    const int attempts = std::max(config_.DriverGrpc.Health.Retry, 0) + 1;
    // Stays true if no attempt got a reply or the manager does not know this service; both end the
    // supervision.
    bool failed = true;
    for (int n = 1; n <= attempts; ++n) {
      auto reply = healthRequest(conn);
      if (!reply) {
        LinkMetrics::get().healthRequestFailures.inc();
        logger::WithContext(
            logger::NewErrorContext(withGroup(connCtx.withModule("健康检查")), reply.error()))
            .Errorf("健康检查: 健康检查第 {} 次错误", n);
        sleepFor(connToken, wait);
        continue;
      }
      const auto& resp = reply->response;
      if (resp.status() == driver::SERVING) {
        log.Debugf("健康检查: 正常");
        // Errors listed beside SERVING are only logged; the connection still counts as healthy.
        for (const driver::Error& e : resp.errors()) {
          log.Errorf("健康检查: code={},错误={}", codeName(e.code()), e.message());
        }
        failed = false;
      } else if (resp.status() == driver::SERVICE_UNKNOWN) {
        LinkMetrics::get().healthUnknownService.inc();
        log.Errorf("健康检查: 服务端未找到本驱动服务");
      } else {
        failed = false;  // UNKNOWN and NOT_SERVING leave the connection alone
      }
      // Any reply ends the attempts, even SERVICE_UNKNOWN; only a request that failed is repeated.
      break;
    }
    // Returning hands control back to run(), which cancels the connection's scope and closes it;
    // the connect loop then dials again after its pause.
    if (failed) return;

    if (Clock::now() > nextStreamCheck) {
      const auto following = Clock::now() + streamCheckInterval();
      const int32_t count = streamCount_.load();
      log.Debugf("健康检查: 找到流数量={}", count);
      // serveStream keeps this count. A stream that has ended and is pausing before it reopens is
      // not in it, so such a gap can make the total fall short here.
      if (count < kStreamTotal) {
        LinkMetrics::get().healthStreamsMissing.inc();
        log.Errorf("健康检查: 找到流数量不匹配,应为={},实际为={}", kStreamTotal, count);
        return;
      }
      nextStreamCheck = following;
    }
    sleepFor(connToken, wait);
  }
  logger::WithContext(withGroup(connCtx)).Infof("健康检查: 停止");
}

}  // namespace udpdrv
