/*
 * Checks the checksums that scripts reach through the global crc, and the native tables, Crc64 and
 * the table cache beneath them. The script tests run rows of expressions in one runtime, comparing
 * either the value or the error that stopped the script. The native tests cover what a script
 * cannot show: exact 64-bit results, and a single table build when threads compete.
 */
#include <thread>

#include <gtest/gtest.h>

#include "script/crc.h"
#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

TEST(Crc, ChecksumsOfScripts) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->eval("var digits = Buffer.from('123456789')"));
  // The 64-bit results reach scripts as doubles, so the expected values are rounded by the same
  // cast. The polynomial -2882303761517117440 is 0xD800000000000000 read as a signed number.
  // Polynomials are cut to their width: 0x18005 gives the same 0x8380 as 0x8005, and -1 acts as
  // 0xFFFFFFFF.
  struct Case {
    const char* script;
    Value want;
  } cases[] = {
      {"crc.checksumModbus(Buffer.from([1, 3, 0, 0, 0, 1]))", Value(0x0A84)},
      {"crc.checksumModbus(digits)", Value(0x4B37)},
      {"crc.checksum32(digits, 0xEDB88320)", Value(0xCBF43926)},
      {"crc.checksum32(digits, 0x82F63B78)", Value(0xE3069283)},
      {"crc.checksum64(digits, -2882303761517117440)",
       Value(static_cast<double>(0xB90956C775A41001ull))},
      // A BigInt reaches polynomials no number holds exactly.
      {"crc.checksum64(digits, 0xC96C5795D7870F42n)",
       Value(static_cast<double>(0x995DC9BBDF1939FAull))},
      // The system's own 16-bit table, not the reflected one.
      {"crc.checksum16(digits, 0x8005)", Value(0x8380)},
      {"crc.checksum16(digits, 0xA001)", Value(0x609F)},
      {"crc.checksum16(digits, 0x18005)", Value(0x8380)},
      {"crc.checksum32(digits, -1) === crc.checksum32(digits, 0xFFFFFFFF)", Value(true)},
      // An empty Buffer has no bytes; a plain Uint8Array is checksummed over
      // its own bytes although the Buffer conversion refuses it.
      {"crc.checksum16(Buffer.alloc(0), 0x8005)", Value(0xFFFF)},
      {"crc.checksumModbus(new Uint8Array([1, 3, 0, 0, 0, 1]))", Value(0x0A84)},
      {"crc.checksumModbus(new Uint8Array([9, 1, 3, 0, 0, 0, 1]).subarray(1))", Value(0x0A84)},
      {"crc.checksum32(Buffer.alloc(0), 0xEDB88320)", Value(0)},
      {"crc.checksum64(Buffer.alloc(0), 1)", Value(0)},
  };
  for (const auto& c : cases) {
    auto v = evalValue(*rt, c.script);
    // Must be fatal, because the next line reads the value.
    ASSERT_TRUE(v) << c.script << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.script << " gave " << formatDefault(*v);
  }
}

// A refusal is no ordinary exception: the row with try and catch never yields 'caught'. The data
// is checked before the polynomial, so checksum16('x') complains about the data although the
// polynomial is missing too.
TEST(Crc, RefusalsInterruptTheScript) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"crc.checksum16(Buffer.from([1]))", "无效的二项式"},
      {"crc.checksum16(Buffer.from([1]), undefined)", "无效的二项式"},
      {"crc.checksum32(Buffer.from([1]), null)", "无效的二项式"},
      {"crc.checksum64(Buffer.from([1]), NaN)", "无效的二项式"},
      {"crc.checksum16('x', 0x8005)", "data 参数不是有效的 Buffer 对象, x"},
      {"crc.checksum16('x')", "data 参数不是有效的 Buffer 对象, x"},
      {"crc.checksumModbus({a: 1})", "data 参数不是有效的 Buffer 对象, map[a:1]"},
      {"try { crc.checksumModbus(1) } catch (e) { 'caught' }",
       "data 参数不是有效的 Buffer 对象, 1"},
  };
  // The rows share one runtime, so each also shows that it still runs scripts after an
  // interruption.
  for (const auto& c : cases) {
    auto r = rt->eval(c.script);
    ASSERT_FALSE(r) << c.script;
    EXPECT_TRUE(r.error().interrupted()) << c.script;
    // The reason, then where the script was stopped.
    EXPECT_EQ(r.error().message(), std::string(c.message) + "\n    at <eval> (<eval>)") << c.script;
  }
}

TEST(Crc, ModbusTableAndNativeChecksums) {
  EXPECT_EQ(crcModbusTab[0], 0x0000);
  EXPECT_EQ(crcModbusTab[1], 0xC0C1);
  EXPECT_EQ(crcModbusTab[2], 0xC181);
  EXPECT_EQ(crcModbusTab[3], 0x0140);
  EXPECT_EQ(crcModbusTab[255], 0x4040);
  // checksumModbus is checksum16 over the modbus table; the 16-bit table of
  // 0xA001 is a different one (kept on purpose).
  EXPECT_NE(Crc16::makeTable(0xA001), crcModbusTab);
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  Crc64 c64;
  // The same polynomials and bytes as in the script rows, but compared in all 64 bits, which a
  // double cannot hold.
  EXPECT_EQ(c64.Checksum(digits, 0xD800000000000000ull), 0xB90956C775A41001ull);
  EXPECT_EQ(c64.Checksum(digits, 0xC96C5795D7870F42ull), 0x995DC9BBDF1939FAull);
}

TEST(Crc, CacheBuildsOneTablePerPolynomial) {
  CrcCache<uint32_t> cache;
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and nothing is reallocated.
  std::vector<std::shared_ptr<const CrcCache<uint32_t>::Table>> got(8);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      got[i] = cache.computeIfAbsent(0xEDB88320u, [&](uint32_t p) {
        ++builds;
        return Crc32::makeTable(p);
      });
    });
  }
  // Joining first makes the threads' writes to got visible here.
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  // Compares pointers: all callers must share one table, not hold equal ones.
  for (const auto& t : got) EXPECT_EQ(t, got[0]);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace udpdrv::script::testing
