#include "rabbit_node.h"

#include <cctype>
#include <random>

#include <fmt/format.h>

#include "setup.h"

namespace udpdrv::bench {
namespace {

constexpr const char* kUser = "bench";

std::string madeUpPassword() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

// `text` with every occurrence of `secret` masked: rabbitmqctl's failures
// repeat its command line, the password included.
std::string masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "******");
  }
  return text;
}

// The exchange as the driver's consumers would declare it (durable topic),
// so that a later declaration of the same name never conflicts.
Result<void> declareExchange(const RabbitLogin& login) {
  std::string error;
  amqp_connection_state_t conn = amqpLogin(login.address, error);
  if (conn == nullptr) return fail(Error(error));
  Result<void> result;
  amqp_channel_open(conn, 1);
  std::string failed = amqpReplyText(amqp_get_rpc_reply(conn));
  if (failed.empty()) {
    amqp_exchange_declare(conn, 1, amqpBytes(login.exchange), amqp_cstring_bytes("topic"),
                          /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0,
                          amqp_empty_table);
    failed = amqpReplyText(amqp_get_rpc_reply(conn));
  }
  if (!failed.empty()) result = fail(errorf("declare the exchange {}: {}", login.exchange, failed));
  amqpClose(conn);
  return result;
}

}  // namespace

Result<std::unique_ptr<RabbitNode>> RabbitNode::start() {
  auto bin = testing::RabbitMQ::binary();
  if (!bin) return fail(Error("rabbitmq-server is not installed (scripts/setup installs it)"));
  auto node = testing::RabbitMQ::start(*bin);
  if (!node) return fail(wrapf(node.error(), "rabbitmq-server: {}", node.error()));

  std::unique_ptr<RabbitNode> r(new RabbitNode());
  r->node_ = std::move(*node);
  r->login_.address.host = r->node_->host();
  r->login_.address.port = r->node_->port();
  r->login_.address.user = kUser;
  r->login_.address.password = madeUpPassword();
  r->login_.address.vhost = "/";
  r->login_.exchange = kProject;
  if (auto added = r->node_->addUser(kUser, r->login_.address.password, {"/"}); !added) {
    return fail(
        errorf("rabbitmq-server: {}", masked(added.error().message(), r->login_.address.password)));
  }
  if (auto declared = declareExchange(r->login_); !declared) return fail(declared.error());

  // The VM's own pid: the start script may stay in between.
  if (auto out = r->node_->ctl({"-q", "eval", "os:getpid()."})) {
    std::string digits;
    for (char c : *out) {
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    }
    if (!digits.empty() && digits.size() < 10) r->pid_ = static_cast<pid_t>(std::stol(digits));
  }
  return r;
}

}  // namespace udpdrv::bench
