// Copy of a value into a typed destination through JSON: the destination's
// decode rules (keys matched without regard to case, unknown keys ignored)
// decide what is copied.
#pragma once

#include "common/error.h"
#include "common/json.h"

namespace udpdrv {

template <class Dst, class Src>
Result<void> CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return fail(Error("dst cannot be nil"));
  if (src == nullptr) return fail(Error("src cannot be nil"));
  auto text = json::encode(*src);
  if (!text) return fail(wrapf(text.error(), "unable to marshal src: {}", text.error().message()));
  if (auto r = json::decodeText(*text, *dst); !r) {
    return fail(wrapf(r.error(), "unable to unmarshal into dst: {}", r.error().message()));
  }
  return {};
}

}  // namespace udpdrv
