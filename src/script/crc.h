// The script's `crc` object: checksum16/32/64 with a polynomial chosen by the
// script, and the fixed CRC-16/MODBUS.
//
// Tables for script-chosen polynomials are built on first use and cached per
// runtime (AttachCrc makes new caches). A cache may be used by any thread:
// each lookup takes the cache's mutex, and a missing table (256 entries,
// a few microseconds) is built under it, so each polynomial's table is
// built once. The lookup is nothing beside the checksum it serves; a
// lock-free snapshot in std::atomic<std::shared_ptr> is not used because
// libstdc++ 12 releases its load without ordering (ThreadSanitizer reports
// the race with the next store).
#pragma once

#include <array>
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
    std::lock_guard lock(mu_);
    auto& table = tabs_[poly];
    if (!table) table = std::make_shared<const Table>(build(poly));
    return table;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return tabs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<T, std::shared_ptr<const Table>> tabs_;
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
