// Loss accounting as operators see it: the real executable with the
// metrics endpoint on, each way a datagram can fail provoked on purpose and
// read back from /metrics, which must parse as Prometheus text.
#include <httplib.h>

#include "driver_fixture.h"
#include "support/prometheus_text.h"

namespace udpdrv::e2e {
namespace {

// Frame byte 0 picks the behaviour; 0xAA frames are good meter-1 data.
constexpr const char* kScript = R"js(
function handler(client, data) {
  switch (data[0]) {
    case 1: throw new Error('bad frame');
    case 2: for (;;) {}
    case 3: return data.readBigInt64BE();
    case 4: return undefined;
    case 5: return [{id: 'no-such-device', values: {temperature: 1}}];
    case 6: apilib.SleepMill(20); break;
    case 7: return [{id: ' ', values: {temperature: 1}}, {id: 'meter-1', values: {}}];
  }
  client.send(Buffer.from('ok'));
  return [{id: 'meter-1', values: {temperature: data.readInt32BE(4), humidity: 600}}];
}
)js";

class MetricsE2E : public DriverFixture {
 protected:
  MetricsE2E() {
    metricsPort_ = testing::freeTcpPort();
    extraConfig_ = fmt::format(
        "metrics:\n  enable: true\n  host: 127.0.0.1\n  port: {}\n  summaryInterval: 1s\n"
        "script:\n  handlerTimeout: 300ms\n",
        metricsPort_);
    auto doc = json::parse(instance_);
    EXPECT_TRUE(doc);
    (*doc)["device"]["settings"]["parseHandler"] = kScript;
    instance_ = doc->dump();
  }

  // The current metrics, checked against the text format.
  testing::PrometheusText scrape() {
    httplib::Client http("127.0.0.1", metricsPort_);
    auto res = http.Get("/metrics");
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return {};
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
    std::string error;
    auto parsed = testing::parsePrometheusText(res->body, &error);
    EXPECT_TRUE(parsed) << error << "\n" << res->body;
    return parsed.value_or(testing::PrometheusText{});
  }

  // Waits until `series` reaches `atLeast`; returns the last scrape.
  testing::PrometheusText await(const std::string& series, double atLeast) {
    testing::PrometheusText last;
    testing::waitUntil(
        [&] {
          last = scrape();
          return last.value(series) >= atLeast;
        },
        20s);
    return last;
  }

  void send(uint8_t kind, int count = 1) {
    std::string f = frame(1, 2450, 600);
    f[0] = static_cast<char>(kind);
    for (int i = 0; i < count; ++i) meter_->exchange(f, kind == 0xAA ? 2s : 0ms);
  }

  int metricsPort_ = 0;
  std::unique_ptr<Meter> meter_;
};

TEST_F(MetricsE2E, EveryScriptFailureKindIsCountedAndServed) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  meter_ = std::make_unique<Meter>(udpPort_);
  send(0xAA);
  for (uint8_t kind : {1, 2, 3, 4, 5, 7}) send(kind);
  // Counted on receipt; the outcome of the last one comes after its script.
  await("udp_driver_datagrams_received_total", 7);
  auto m = await(R"(udp_driver_datagrams_failed_total{stage="parse"})", 6);

  const std::string failures = "udp_driver_script_failures_total";
  for (const char* kind : {"threw", "timeout", "interrupted", "no_valid_result"}) {
    EXPECT_EQ(m.value(failures + "{kind=\"" + kind + "\"}"), 1) << kind;
  }
  EXPECT_EQ(m.value(failures + R"({kind="all_results_rejected"})"), 2);
  EXPECT_EQ(m.value(R"(udp_driver_results_skipped_total{reason="unknown_id"})"), 1);
  EXPECT_EQ(m.value(R"(udp_driver_results_skipped_total{reason="blank_id"})"), 1);
  EXPECT_EQ(m.value(R"(udp_driver_results_skipped_total{reason="no_values"})"), 1);
  EXPECT_EQ(m.value(R"(udp_driver_datagrams_failed_total{stage="parse"})"), 6);
  EXPECT_EQ(m.value("udp_driver_points_written_total"), 1);
  EXPECT_EQ(m.value(R"(udp_driver_mq_publish_total{connector="mqtt",result="ok"})"), 1);
  EXPECT_EQ(m.value("udp_driver_replies_sent_total"), 1);
  EXPECT_EQ(m.value("udp_driver_handler_duration_seconds_count"), 7);
  EXPECT_EQ(m.value(R"(udp_driver_vm_builds_total{result="ok"})"), 1);
  EXPECT_EQ(m.value("udp_driver_link_streams_open"), 7);
  EXPECT_GE(m.value("udp_driver_receive_buffer_bytes"), 4 << 20);  // the 4 MiB default

  // The summary line of the interval that saw them names what changed
  // (an earlier line may come before the failures were counted).
  const std::string threw = "script_failures_total{kind=\\\"threw\\\"}=1(+1)";
  EXPECT_TRUE(
      testing::waitUntil([&] { return child_.stdoutText().find(threw) != std::string::npos; }, 10s))
      << child_.stdoutText();
  EXPECT_THAT(child_.stdoutText(), HasSubstr("运行统计: 最近 1s"));
}

class KernelDropsE2E : public MetricsE2E {
 protected:
  KernelDropsE2E() { serverConfig_ = "  readBuffer: 4096\n"; }
};

TEST_F(KernelDropsE2E, AFullReceiveBufferShowsAsKernelDrops) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  meter_ = std::make_unique<Meter>(udpPort_);
  // Each datagram takes the script 20 ms; a few KiB of buffer overflow at once.
  int sent = 400;
  send(6, sent);
  // The kernel reports its drops with the next datagram it queues.
  const std::string dropped = R"(udp_driver_datagrams_dropped_total{reason="receive_buffer_full"})";
  testing::PrometheusText m;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        send(6);
        ++sent;
        m = scrape();
        return m.value(dropped) > 0;
      },
      30s))
      << child_.stdoutText();
  // Every datagram is accounted for: handled, or dropped by the kernel.
  // A datagram sent once the buffer has room carries the last drops.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        send(6);
        ++sent;
        std::this_thread::sleep_for(500ms);
        m = scrape();
        return m.value("udp_driver_datagrams_received_total") + m.value(dropped) == sent;
      },
      30s))
      << m.value("udp_driver_datagrams_received_total") << " + " << m.value(dropped)
      << " != " << sent;
  EXPECT_LT(m.value("udp_driver_receive_buffer_bytes"), 1 << 20);
}

TEST_F(MetricsE2E, ABrokerOutageFillsTheOfflineBufferThenDrains) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  meter_ = std::make_unique<Meter>(udpPort_);
  broker_->stop();
  const std::string buffered = R"(udp_driver_mq_offline_buffered{connector="mqtt"})";
  auto m = await(R"(udp_driver_mq_link_losses_total{connector="mqtt"})", 1);
  for (int i = 0; i < 5; ++i) send(0xAA);
  m = await(buffered, 5);
  EXPECT_EQ(m.value(buffered), 5);
  EXPECT_EQ(m.value(R"(udp_driver_mq_connected{connector="mqtt"})"), 0);

  ASSERT_TRUE(broker_->restart());
  EXPECT_TRUE(testing::waitUntil([&] { return scrape().value(buffered) == 0; }, 60s))
      << child_.stdoutText();
  m = scrape();
  EXPECT_EQ(m.value("udp_driver_points_written_total"), 5);
  EXPECT_EQ(m.value(R"(udp_driver_mq_connected{connector="mqtt"})"), 1);
  EXPECT_EQ(m.value(R"(udp_driver_mq_offline_overflows_total{connector="mqtt"})"), 0);
}

}  // namespace
}  // namespace udpdrv::e2e
