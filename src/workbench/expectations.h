// Checking what a frame did against the expect lines of a frames file, with
// differences a person can read: expected and actual side by side, and for
// messages the path of every member that differs.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "workbench/frames_file.h"
#include "workbench/recorders.h"

namespace udpdrv::workbench {

// One expect line that did not hold.
struct Failure {
  int line = 0;                      // the expect line, 0 for an extra message or reply
  std::string source;                // the expect line as written, or what was not expected
  std::vector<std::string> details;  // expected / actual / differences
};

std::vector<Failure> checkFrame(const std::vector<Expectation>& expectations,
                                const std::vector<FrameEvent>& events);

// Where `actual` does not contain `expected`: every member of an expected
// object must be in the actual one (others are ignored), lists must have the
// same length and match element by element, numbers compare by value (2 and
// 2.0 are equal), anything else must be equal. One line per difference,
// "fields.temperature: expected 22, actual 23"; none when it matches.
std::vector<std::string> subsetDiff(const json::Json& expected, const json::Json& actual);

// Bytes as spaced hex, "41 43 4b".
std::string hexText(std::string_view bytes);
// Bytes as a quoted JSON string when all of them are printable UTF-8 text,
// else empty.
std::string quotedText(std::string_view bytes);

}  // namespace udpdrv::workbench
