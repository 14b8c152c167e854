#include "workbench/frames_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace udpdrv::workbench {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = Expectation::Kind;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ParseHex, GroupsOfWholeBytes) {
  struct Case {
    std::string text;
    Bytes bytes;
    std::string error;  // empty: parses
  } cases[] = {
      {"aa55 0001", {0xaa, 0x55, 0x00, 0x01}, ""},
      {"0xAA 0X55\t0b", {0xaa, 0x55, 0x0b}, ""},
      {"  ", {}, ""},
      {"aa5 50001", {}, "odd number of digits"},  // a lost digit would shift the rest
      {"aa 5g", {}, "'g' is not a hex digit"},
      {"0x", {}, "'x' is not a hex digit"},
  };
  for (const auto& c : cases) {
    auto got = parseHex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(ParseFramesFile, FramesWithTheirExpectations) {
  const std::string text =
      "# two meters\r\n"
      "\n"
      "aa55 0001  # meter 1\r\n"
      "expect message data/demo/meters/m1 {\"fields\": {\"frames\": 1}}\n"
      "expect message data/demo/meters/m1\n"
      "expect reply \"ACK meter-1 #1\"\n"
      "expect reply 41 0x42\n"
      "expect log not a meter frame\n"
      "expect error 未找到设备\n"
      "   0102\n"
      "expect no message\n"
      "expect no replies\n"
      "expect no error";
  auto frames = parseFramesFile(text);
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 2u);

  const FrameEntry& first = (*frames)[0];
  EXPECT_EQ(first.line, 3);
  EXPECT_EQ(first.bytes, (Bytes{0xaa, 0x55, 0x00, 0x01}));
  const auto& e = first.expectations;
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].kind, Kind::Message);
  EXPECT_EQ(e[0].line, 4);
  EXPECT_EQ(e[0].topic, "data/demo/meters/m1");
  EXPECT_EQ(e[0].subset, (json::Json{{"fields", {{"frames", 1}}}}));
  EXPECT_EQ(e[1].kind, Kind::Message);
  EXPECT_FALSE(e[1].subset.has_value());
  EXPECT_EQ(e[2].kind, Kind::Reply);
  EXPECT_EQ(e[2].bytes, bytesOf("ACK meter-1 #1"));  // '#' is no comment here
  EXPECT_EQ(e[2].source, "expect reply \"ACK meter-1 #1\"");
  EXPECT_EQ(e[3].bytes, (Bytes{0x41, 0x42}));
  EXPECT_EQ(e[4].kind, Kind::Log);
  EXPECT_EQ(e[4].text, "not a meter frame");
  EXPECT_EQ(e[5].kind, Kind::Error);
  EXPECT_EQ(e[5].text, "未找到设备");

  const FrameEntry& second = (*frames)[1];
  EXPECT_EQ(second.line, 10);
  EXPECT_EQ(second.bytes, (Bytes{0x01, 0x02}));
  std::vector<Kind> kinds;
  for (const auto& x : second.expectations) kinds.push_back(x.kind);
  EXPECT_THAT(kinds, ElementsAre(Kind::NoMessage, Kind::NoReply, Kind::NoError));
}

TEST(ParseFramesFile, ErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"# nothing yet\nexpect no message\n", "line 2: an expect line must follow the frame"},
      {"aa55\nabc\n", "line 2: hex group 'abc' has an odd number of digits"},
      {"aa55\nhello\n", "line 2: 'h' is not a hex digit"},
      {"aa55\nexpect message\n", "line 2: 'expect message' needs a topic"},
      {"aa55\nexpect message t {\"a\":\n", "line 2: the expected message is not JSON"},
      {"aa55\nexpect reply\n", "line 2: 'expect reply' needs"},
      {"aa55\nexpect reply \"unterminated\n", "line 2: the expected reply text must be"},
      {"aa55\nexpect reply \"\"\n", "line 2: the expected reply is empty"},
      {"aa55\nexpect log\n", "line 2: 'expect log' needs the text"},
      {"aa55\nexpect no fish\n", "line 2: 'expect no' takes message, reply or error"},
      {"aa55\nexpect publish x\n", "line 2: unknown expectation 'publish'"},
  };
  for (const auto& c : cases) {
    auto got = parseFramesFile(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace udpdrv::workbench
