/*
 * Admits a log line only while its site-and-sender window and its site-wide window both have room.
 */
#include "common/log_limiter.h"

#include <utility>

namespace udpdrv {

void LogLimiter::roll(Window& w, Clock::time_point now) const {
  if (now - w.start >= options_.interval) {
    w.start = now;
    w.written = 0;
  }
}

LogLimiter::Verdict LogLimiter::admit(std::string_view site, std::string_view sender,
                                      Clock::time_point now) {
  std::string key;
  key.reserve(site.size() + 1 + sender.size());
  key.append(site).push_back('\0');
  key.append(sender);

  std::lock_guard lock(mu_);
  // Only sender windows are dropped, so a flood of new senders still meets `perSite`.
  if (senders_.size() >= options_.maxKeys && !senders_.contains(key)) senders_.clear();
  Window& bySender = senders_[key];
  Window& bySite = sites_[std::string(site)];
  roll(bySender, now);
  roll(bySite, now);
  // A refused line spends neither budget, and is counted under its sender even when the site was
  // full.
  if (bySender.written >= options_.perSender || bySite.written >= options_.perSite) {
    ++bySender.heldBack;
    return {};
  }
  ++bySender.written;
  ++bySite.written;
  return {.write = true, .heldBack = std::exchange(bySender.heldBack, 0)};
}

}  // namespace udpdrv
