/*
 * Renders metrics in the Prometheus text format and reads them back with a small test parser, so
 * the checks work on values and not on the layout of the output. One test feeds that parser broken
 * text, since the others trust it to refuse bad output. The registry is tested on a local
 * instance, but the device counters belong to the process and appear in the global registry.
 */
#include "common/metrics.h"

#include <gtest/gtest.h>

#include "support/prometheus_text.h"

namespace udpdrv::metrics {
namespace {

TEST(MetricsRegistry, RendersValidTextWithEscapedLabelsAndCumulativeBuckets) {
  Registry r;
  // The path holds the three characters that need escaping in a label. The help text comes from
  // this first call and stays, even though later calls for the same name pass an empty one.
  r.counter("t_requests_total", "Requests.\nSecond line \\ here", {{"path", "a\"b\\c\nd"}}).inc(3);
  r.counter("t_requests_total", "", {{"path", "/x"}}).inc();
  r.gauge("t_depth", "Depth.").set(-4);
  Histogram& h = r.histogram("t_seconds", "Durations.", {0.1, 1});
  // Buckets are cumulative: 0.05 and 0.1 fall under 0.1, 0.5 brings the bucket for 1 to 3, and 2.0
  // is counted only under +Inf, which makes 4. The sum is 2.65.
  for (double v : {0.05, 0.1, 0.5, 2.0}) h.observe(v);
  // Asking again gives the same series.
  r.counter("t_requests_total", "", {{"path", "/x"}}).inc();

  const std::string text = r.render();
  std::string error;
  auto parsed = testing::parsePrometheusText(text, &error);
  ASSERT_TRUE(parsed) << error << "\n" << text;
  EXPECT_EQ(parsed->types.at("t_requests_total"), "counter");
  EXPECT_EQ(parsed->types.at("t_seconds"), "histogram");
  // Series are looked up by their text as rendered, so the label is given here in its escaped
  // form.
  EXPECT_EQ(parsed->value(R"(t_requests_total{path="a\"b\\c\nd"})"), 3);
  EXPECT_EQ(parsed->value(R"(t_requests_total{path="/x"})"), 2);
  EXPECT_EQ(parsed->value("t_depth"), -4);
  EXPECT_EQ(parsed->value(R"(t_seconds_bucket{le="0.1"})"), 2);  // bounds are inclusive
  EXPECT_EQ(parsed->value(R"(t_seconds_bucket{le="1"})"), 3);
  EXPECT_EQ(parsed->value(R"(t_seconds_bucket{le="+Inf"})"), 4);
  EXPECT_EQ(parsed->value("t_seconds_count"), 4);
  EXPECT_DOUBLE_EQ(parsed->value("t_seconds_sum"), 2.65);
  EXPECT_NE(text.find("# HELP t_requests_total Requests.\\nSecond line \\\\ here\n"),
            std::string::npos);
}

TEST(MetricsRegistry, ReaderRefusesMalformedText) {
  for (const char* text : {"x 1",           // no final newline
                           "x{a=\"1} 1\n",  // unterminated label value
                           "# TYPE x counter\nx 1\n# TYPE x counter\n",
                           "x 1\nx 2\n",  // duplicate
                           "x one\n"}) {
    std::string error;
    EXPECT_FALSE(testing::parsePrometheusText(text, &error)) << text;
  }
}

TEST(DeviceCounters, KeepsTheLabelSetBounded) {
  // This object is shared by the whole process, so the test sets the limit back to 0 when it is
  // done.
  DeviceCounters& d = devicePoints();
  d.inc("t", "before-enabled");  // off by default: nothing is counted
  d.setLimit(2);
  // With a limit of 2, d1 and d2 take the two places and d1 goes on counting under its own name.
  // d3 and d4 come too late and share the _other series, which therefore reaches 2.
  for (const char* dev : {"d1", "d2", "d1", "d3", "d4"}) d.inc("tbl", dev);
  // Stops the counting but keeps what was counted, as the rendering below still shows the series.
  d.setLimit(0);
  auto parsed = testing::parsePrometheusText(global().render(), nullptr);
  ASSERT_TRUE(parsed);
  const std::string name = "udp_driver_device_points_written_total";
  EXPECT_EQ(parsed->value(name + R"({table="tbl",device="d1"})"), 2);
  EXPECT_EQ(parsed->value(name + R"({table="tbl",device="d2"})"), 1);
  EXPECT_EQ(parsed->value(name + R"({table="_other",device="_other"})"), 2);
  EXPECT_FALSE(parsed->get(name + R"({table="tbl",device="d3"})"));
  EXPECT_FALSE(parsed->get(name + R"({table="t",device="before-enabled"})"));
}

}  // namespace
}  // namespace udpdrv::metrics
