// throughput_bench --mq rabbit: the driver publishing to a RabbitMQ node of
// the bench's own, beside the broker's own limit on this machine (the bare
// publisher, throughput_bare_rabbit) and beside the same driver publishing
// to mosquitto. Each run measures, afresh:
//
//   driver, rabbit  the sustained-rate search (below 5,000/s too) and the
//                   CPU per datagram at 5,000/s, counted by an AMQP
//                   subscriber
//   driver, mqtt    only the CPU per datagram at 5,000/s, for comparison
//   bare publisher  confirmed messages a second for --seconds, counted by
//                   the same AMQP subscriber
//
// Runs on the bench's main thread.
#pragma once

#include <filesystem>
#include <string>

#include "frame.h"
#include "runner.h"

namespace udpdrv::bench {

// The exit status of the bench: 0 measured, 2 could not run, 130
// interrupted.
int runRabbit(const Settings& s, const FrameLayout& layout, const std::string& script,
              const std::filesystem::path& scriptPath);

}  // namespace udpdrv::bench
