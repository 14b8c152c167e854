// The script's `crc` object: checksum16/32/64 with a polynomial chosen by the
// script, and the fixed CRC-16/MODBUS.
//
// Tables for script-chosen polynomials are built on first use and cached per
// runtime (AttachCrc makes new caches). A cache may be read by any thread:
// lookups take no lock; a missing table is built under the cache's mutex
// after a second lookup, so each polynomial's table is built once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "common/error.h"
#include "script/runtime.h"

namespace udpdrv::script {

// CRC-16/MODBUS table: the reflected table of 0xA001.
extern const std::array<uint16_t, 256> crcModbusTab;

template <class T>
class CrcCache {
 public:
  using Table = std::array<T, 256>;

  // The table for `poly`, built by `build` when missing.
  template <class Build>
  std::shared_ptr<const Table> computeIfAbsent(T poly, Build build) {
    auto snapshot = tabs_.load(std::memory_order_acquire);
    if (auto it = snapshot->find(poly); it != snapshot->end()) return it->second;
    std::lock_guard lock(mu_);
    snapshot = tabs_.load(std::memory_order_acquire);
    if (auto it = snapshot->find(poly); it != snapshot->end()) return it->second;
    auto table = std::make_shared<const Table>(build(poly));
    // Copy on write: readers keep the map they loaded.
    auto next = std::make_shared<Map>(*snapshot);
    next->emplace(poly, table);
    tabs_.store(std::move(next), std::memory_order_release);
    return table;
  }

  size_t size() const { return tabs_.load(std::memory_order_acquire)->size(); }

 private:
  using Map = std::map<T, std::shared_ptr<const Table>>;
  std::atomic<std::shared_ptr<const Map>> tabs_{std::make_shared<const Map>()};
  std::mutex mu_;
};

// 16-bit checksums with the table this system has always derived from the
// polynomial (entry i starts from i << 8; eight times the value is shifted
// left, XORing the polynomial after the shift when the value before it had a
// bit in common with the polynomial), start 0xFFFF, reflected update, no
// final XOR. Existing scripts depend on its results (0x8380 for "123456789"
// with 0x8005), so it is kept although it is not the reflected table of the
// polynomial.
class Crc16 {
 public:
  uint16_t Checksum(std::span<const uint8_t> data, uint16_t poly);
  static std::array<uint16_t, 256> makeTable(uint16_t poly);
  CrcCache<uint16_t>& cache() { return cache_; }

 private:
  CrcCache<uint16_t> cache_;
};

// Reflected CRC-32 (0xEDB88320 gives CRC-32/ISO-HDLC, 0x82F63B78 CRC-32C).
class Crc32 {
 public:
  uint32_t Checksum(std::span<const uint8_t> data, uint32_t poly);
  static std::array<uint32_t, 256> makeTable(uint32_t poly);

 private:
  CrcCache<uint32_t> cache_;
};

// Reflected CRC-64 (0xD800000000000000 gives CRC-64/GO-ISO,
// 0xC96C5795D7870F42 CRC-64/XZ).
class Crc64 {
 public:
  uint64_t Checksum(std::span<const uint8_t> data, uint64_t poly);
  static std::array<uint64_t, 256> makeTable(uint64_t poly);

 private:
  CrcCache<uint64_t> cache_;
};

uint16_t checksumModbus(std::span<const uint8_t> data);

// Creates `crc` with its four functions as a global of the runtime, replacing
// any earlier one, with fresh table caches. Failures of the functions
// interrupt the running script.
Result<> AttachCrc(Runtime& rt);

}  // namespace udpdrv::script
