// Request context: the labels that travel with one piece of work (the
// logger turns them into record fields) and an optional deadline.
//
// A Context is an immutable value; each `with*` returns a new one. A label
// that was never set is absent, which differs from one set to the empty
// text: the logger falls back to its configured service and project only
// for absent labels.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace udpdrv {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Text labels, one per key the logger knows.
  enum class Key : uint8_t {
    TraceID,
    UserID,
    Tag,
    Service,
    Module,
    Project,
    Table,
    Group,
    Suggest,
    TableData,
    Flow,
    Detail,
    kCount
  };

  // Span of the distributed-tracing interface, when one is active.
  struct Span {
    std::array<uint8_t, 16> traceId{};
    std::array<uint8_t, 8> spanId{};
  };

  Context() = default;

  Context with(Key key, std::string value) const {
    Context c = *this;
    c.labels_[static_cast<size_t>(key)] = std::move(value);
    return c;
  }
  const std::optional<std::string>& get(Key key) const { return labels_[static_cast<size_t>(key)]; }

  Context withModule(std::string v) const { return with(Key::Module, std::move(v)); }
  Context withGroup(std::string v) const { return with(Key::Group, std::move(v)); }
  Context withTable(std::string v) const { return with(Key::Table, std::move(v)); }
  Context withTableData(std::string v) const { return with(Key::TableData, std::move(v)); }
  Context withService(std::string v) const { return with(Key::Service, std::move(v)); }
  Context withProject(std::string v) const { return with(Key::Project, std::move(v)); }
  Context withDetail(std::string v) const { return with(Key::Detail, std::move(v)); }

  // The error printed as the "stack" field.
  Context withStack(Error e) const {
    Context c = *this;
    c.stack_ = std::move(e);
    return c;
  }
  const std::optional<Error>& stack() const { return stack_; }

  Context withFocus(int64_t focus) const {
    Context c = *this;
    c.focus_ = focus;
    return c;
  }
  std::optional<int64_t> focus() const { return focus_; }

  Context withSpan(Span s) const {
    Context c = *this;
    c.span_ = s;
    return c;
  }
  const std::optional<Span>& span() const { return span_; }

  // Named text values read by the operation the context is handed to (a
  // message-queue connector takes the exchange to publish to from one).
  // Like labels, a value never set is absent.
  Context withValue(std::string key, std::string value) const {
    Context c = *this;
    c.values_.insert_or_assign(std::move(key), std::move(value));
    return c;
  }
  const std::string* value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }

  // Deadline of the work; none means it may run as long as it needs.
  Context withDeadline(Clock::time_point d) const {
    Context c = *this;
    c.deadline_ = d;
    return c;
  }
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }

 private:
  std::array<std::optional<std::string>, static_cast<size_t>(Key::kCount)> labels_;
  std::optional<Error> stack_;
  std::optional<int64_t> focus_;
  std::optional<Span> span_;
  std::optional<Clock::time_point> deadline_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace udpdrv
