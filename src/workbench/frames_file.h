// The frames file of `udp-driver script run --file`: datagrams written by
// hand, one per line in hex, each optionally followed by what it must do.
//
//   # meter 1 at 23.00 °C
//   aa55 0001 000008fc 0258 000186a0 0000
//   expect message data/demo/meters/m1 {"fields": {"temperature": 23}}
//   expect reply "ACK meter-1 #1"
//
// Hex groups are separated by white space; each group holds whole bytes and
// may start with 0x. A '#' starts a comment on a frame line (not on an
// expect line, whose text may contain '#'). Blank lines are ignored.
// Expect lines belong to the frame above them:
//
//   expect message <topic> [<JSON>]   the next published message, in order,
//                                     on <topic>; <JSON> is a subset its
//                                     payload must contain (members not
//                                     named, such as "time", are not checked)
//   expect no message                 nothing is published
//   expect reply "text" | <hex>       the next reply, in order, with exactly
//                                     these bytes ("text" is a JSON string)
//   expect no reply                   the script sends nothing
//   expect log <text>                 a line the script logged contains <text>
//   expect error <text>               a warning or error of the frame contains <text>
//   expect no error                   the frame has no warning or error
//
// Once a frame has any message (or reply) expectation, the messages (or
// replies) it produces must match those lines one for one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "model/records.h"

namespace udpdrv::workbench {

struct Expectation {
  enum class Kind { Message, NoMessage, Reply, NoReply, Log, Error, NoError };
  Kind kind = Kind::Message;
  int line = 0;                      // 1-based line in the file
  std::string source;                // the line as written, for reports
  std::string topic;                 // Message
  std::optional<json::Json> subset;  // Message: what the payload must contain
  Bytes bytes;                       // Reply
  std::string text;                  // Log, Error: the substring
};

// One frame of a frames file: its line, its bytes and what it must produce.
struct FrameEntry {
  int line = 0;
  Bytes bytes;
  std::vector<Expectation> expectations;
};

// Hex bytes in white-space separated groups of whole bytes, each group with
// an optional 0x prefix: "aa55 0001", "0xAA 0x55". Empty text is no bytes.
Result<Bytes> parseHex(std::string_view text);

// The frames of a frames file; an error names the line ("line 7: ...").
Result<std::vector<FrameEntry>> parseFramesFile(std::string_view text);

}  // namespace udpdrv::workbench
