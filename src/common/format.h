// Default text form of values, as messages and log lines print them: byte
// lists as "[1 2 255]", booleans as true/false, floats in the shortest form
// that reads back (exponent form below 1e-4 and from 1e+06 up on, with at
// least two exponent digits: 1e-05, 1.5e+06), errors as their text, absent
// values as "<nil>", lists in brackets and maps as map[k:v ...], elements
// separated by single spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.h"

namespace udpdrv {

std::string formatFloat(double v);
std::string formatFloat(float v);
std::string formatBytes(std::span<const uint8_t> bytes);

template <class T>
std::string formatValue(const T& v);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <class T>
concept ListLike = requires(const T& l) {
  l.begin();
  l.end();
};

template <class T>
void appendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    out += "<nil>";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(v);
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format_int(v).str();
  } else if constexpr (std::is_same_v<T, float>) {
    out += formatFloat(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += formatFloat(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v.message();
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      appendValue(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_convertible_v<const T&, std::span<const uint8_t>>) {
    out += formatBytes(v);
  } else if constexpr (MapLike<T>) {
    // Ordered maps only: the default form lists keys sorted.
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(' ');
      first = false;
      appendValue(out, k);
      out.push_back(':');
      appendValue(out, e);
    }
    out.push_back(']');
  } else if constexpr (ListLike<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      appendValue(out, e);
    }
    out.push_back(']');
  } else {
    static_assert(fmt::is_formattable<T>::value, "no default text form for this type");
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace detail

template <class T>
std::string formatValue(const T& v) {
  std::string out;
  detail::appendValue(out, v);
  return out;
}

}  // namespace udpdrv
