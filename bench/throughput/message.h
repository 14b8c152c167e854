// The message the reference programs publish for a sensor frame: a JSON
// text of the driver's shape and size, with the values the driver's tags
// would give, and the device part of the driver's topic. Header only: the
// bare programs link nothing of the project.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "frame.h"

namespace udpdrv::bench {

// The published fields of `layout` in the driver's order: keys sorted
// bytewise.
inline std::vector<const FieldSpec*> publishedOrder(const FrameLayout& layout) {
  std::vector<const FieldSpec*> fields;
  for (const FieldSpec& f : layout.fields) fields.push_back(&f);
  std::sort(fields.begin(), fields.end(),
            [](const FieldSpec* a, const FieldSpec* b) { return std::strcmp(a->id, b->id) < 0; });
  return fields;
}

// Replaces `out` with the message of `frame` from `device`, stamped `timeMs`
// (Unix milliseconds). `fields` comes from publishedOrder.
inline void formatMessage(std::string& out, const std::vector<const FieldSpec*>& fields,
                          unsigned device, const uint8_t* frame, int64_t timeMs) {
  out.clear();
  fmt::format_to(std::back_inserter(out), R"({{"id":"s{}","cid":"","source":"device","fields":{{)",
                 device);
  bool firstField = true;
  for (const FieldSpec* f : fields) {
    fmt::format_to(std::back_inserter(out), R"({}"{}":{})", firstField ? "" : ",", f->id,
                   engineering(*f, decodeField(*f, frame)));
    firstField = false;
  }
  fmt::format_to(std::back_inserter(out), R"(}},"time":{},"fieldTypes":{{}}}})", timeMs);
}

}  // namespace udpdrv::bench
