// What the driver manager link counts: its connections, open streams and
// failed health checks.
#pragma once

#include "common/metrics.h"

namespace udpdrv {

struct LinkMetrics {
  metrics::Counter& connections;
  metrics::Gauge& streamsOpen;
  metrics::Counter& healthRequestFailures;
  metrics::Counter& healthUnknownService;
  metrics::Counter& healthStreamsMissing;

  static LinkMetrics& get() {
    auto& r = metrics::global();
    // The three failure counters share one metric name and differ only in the reason label.
    auto failure = [&](const char* reason) -> metrics::Counter& {
      return r.counter("udp_driver_link_health_failures_total",
                       "Failed health checks of the manager link, by reason.",
                       {{"reason", reason}});
    };
    // Built once, on the first call, and kept for the life of the process. The initialisers fill
    // the reference members in declaration order; the failure counters have one type, so swapping
    // two would compile and count under the wrong reason.
    static LinkMetrics m{
        r.counter("udp_driver_link_connections_total",
                  "Connections made to the driver manager (the first and every reconnection)."),
        r.gauge("udp_driver_link_streams_open", "Streams open with the driver manager."),
        failure("request"),
        failure("unknown_service"),
        failure("streams_missing"),
    };
    return m;
  }
};

}  // namespace udpdrv
