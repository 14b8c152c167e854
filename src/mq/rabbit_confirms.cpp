/*
 * Pairs each written message with the delivery tag the broker will confirm it by, and moves it
 * back out when a confirm or a channel loss settles it. Tags are only counted locally, so
 * written() must run once per publish, in publish order. The address helpers pack exchange and
 * routing key into one string and split it again.
 */
#include "mq/rabbit_confirms.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace udpdrv::mq::rabbit {

void ConfirmWindow::written(Outgoing m) {
  aloneInFlight_ = m.alone;
  inflight_.emplace_back(++lastTag_, std::move(m));
}

std::vector<Outgoing> ConfirmWindow::settle(uint64_t tag, bool multiple) {
  std::vector<Outgoing> out;
  if (multiple) {
    while (!inflight_.empty() && inflight_.front().first <= tag) {
      out.push_back(std::move(inflight_.front().second));
      inflight_.pop_front();
    }
  } else {
    // Confirms may come out of order when messages reach several queues.
    auto it = std::lower_bound(inflight_.begin(), inflight_.end(), tag,
                               [](const auto& entry, uint64_t t) { return entry.first < t; });
    // The search may stop at a later tag: with 3 and 5 left, 4 finds 5 and must settle nothing.
    if (it != inflight_.end() && it->first == tag) {
      out.push_back(std::move(it->second));
      inflight_.erase(it);
    }
  }
  if (inflight_.empty()) aloneInFlight_ = false;
  return out;
}

std::vector<Outgoing> ConfirmWindow::reset() {
  std::vector<Outgoing> out;
  out.reserve(inflight_.size());
  for (auto& entry : inflight_) out.push_back(std::move(entry.second));
  inflight_.clear();
  lastTag_ = 0;
  aloneInFlight_ = false;
  return out;
}

// Exchange "a:b" with key "c" gives "3:a:bc"; the length, not a colon, marks the split.
std::string addressOf(std::string_view exchange, std::string_view key) {
  return fmt::format("{}:{}{}", exchange.size(), exchange, key);
}

// The returned views point into the caller's string, which must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> splitAddress(
    std::string_view address) {
  size_t length = 0;
  const char* end = address.data() + address.size();
  auto [p, ec] = std::from_chars(address.data(), end, length);
  if (ec != std::errc() || p == end || *p != ':') return std::nullopt;
  std::string_view rest(p + 1, static_cast<size_t>(end - (p + 1)));
  // For "9:ab", substr(9) would throw.
  if (length > rest.size()) return std::nullopt;
  return std::pair{rest.substr(0, length), rest.substr(length)};
}

std::string_view shownTopic(std::string_view address) {
  auto parts = splitAddress(address);
  return parts ? parts->second : address;
}

}  // namespace udpdrv::mq::rabbit
