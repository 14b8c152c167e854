// The bench's RabbitMQ node for --mq rabbit: a private node (the tests'
// helper, tests/support/rabbitmq.h), a user with a password made up for the
// run, and the topic exchange the driver and the bare publisher publish on.
// Started once per bench, like mosquitto; the node stops with the object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "amqp_link.h"
#include "common/error.h"
#include "support/rabbitmq.h"

namespace udpdrv::bench {

// Where the driver, the bare publisher and the subscriber find the node.
struct RabbitLogin {
  AmqpAddress address;  // its password is never printed
  std::string exchange;
};

class RabbitNode {
 public:
  static Result<std::unique_ptr<RabbitNode>> start();

  const RabbitLogin& login() const { return login_; }
  // The node's Erlang VM, for the broker's share of the cores; -1 when the
  // node did not tell.
  pid_t pid() const { return pid_; }

 private:
  RabbitNode() = default;
  std::unique_ptr<testing::RabbitMQ> node_;
  RabbitLogin login_;
  pid_t pid_ = -1;
};

}  // namespace udpdrv::bench
