// Plain-English help beside the driver's own texts. The driver's messages
// are fixed (Chinese, with Go-style value forms) and the workbench shows
// them unchanged; for the ones a script author meets most, it adds a line
// that says what to change. And when a range rule changed a value, it says
// which rule and why (shown with --verbose).
//
// Pure functions; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/convert.h"
#include "convert/decimal.h"
#include "model/records.h"

namespace udpdrv::workbench {

// The hint for a warning or error text, or empty when it is not one of the
// common ones. `knownIds` are the custom ids configured devices answer to:
// a result naming an unknown one is told the closest of them.
std::string hintFor(std::string_view text, const std::vector<std::string>& knownIds);

// Up to `count` of `known` closest to `id` (edit distance, then order),
// skipping those too far off to be a slip of the keyboard.
std::vector<std::string> closestIds(std::string_view id, const std::vector<std::string>& known,
                                    size_t count = 3);

// What the range rule of `tag` did to `value` (the tag's scaled value) with
// the saved value `preVal`, given its outcome `r`; none when it published
// the value unchanged. E.g. "temperature: range -20…60, active boundary: 75
// is above 60; published as 60".
std::optional<std::string> explainRange(const Tag& tag, const std::optional<Decimal>& preVal,
                                        const Decimal& value, const convert::RangeResult& r);

}  // namespace udpdrv::workbench
