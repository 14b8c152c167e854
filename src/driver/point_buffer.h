// The points one datagram gave, in storage kept from datagram to datagram.
//
// `clear` forgets the points but keeps every slot with its strings and
// field lists, so the next datagram's points are assigned into memory that
// is already there: a receive task that sees the same devices again and
// again allocates nothing for its points. A slot handed out by `add` still
// holds an earlier point's values; the filler assigns every member.
//
// Threading: owned by one task (the server's receive task, or the script
// workbench) and used by it alone.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "model/records.h"

namespace udpdrv {

class PointBuffer {
 public:
  // A slot after the points so far; its members hold whatever an earlier
  // datagram left there.
  Point& add() {
    if (used_ == slots_.size()) slots_.emplace_back();
    return slots_[used_++];
  }
  // Gives back the slot `add` handed out last (a point that came to nothing).
  void dropLast() {
    if (used_ > 0) --used_;
  }
  void clear() { used_ = 0; }

  std::span<const Point> points() const { return {slots_.data(), used_}; }
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }

 private:
  std::vector<Point> slots_;
  size_t used_ = 0;
};

}  // namespace udpdrv
