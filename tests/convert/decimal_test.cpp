/*
 * Checks Decimal as an exact number type: parsing and printing, conversion to and from binary
 * floats, arithmetic, rounding and ordering. Many expectations are compared as text, because
 * toString shows each digit where a double would hide small errors. D turns the literals into
 * operands, so a fault in parse would show up in many tests here.
 */
#include "convert/decimal.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace udpdrv {
namespace {

Decimal D(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

// fromDouble takes the fewest digits that read back as the same double, so 0.1 is "0.1" and not
// its exact binary expansion. The text has no exponent even for 1e21 or 5e-324, and -0.0 loses its
// sign.
TEST(DecimalTest, FromDoubleIsShortestRoundTrip) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1.005, "1.005"},
      {-2.5, "-2.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {123456789012345680.0, "123456789012345680"},
      {5e-324,
       "0.000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000005"},
      {-0.0, "0"},
  };
  for (const auto& c : cases) {
    auto d = Decimal::fromDouble(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->toString(), c.want) << c.in;
    // Holds for -0.0 as well, since -0.0 == 0.0.
    EXPECT_EQ(d->toDouble(), c.in) << c.want;
  }
}

// The digits need to identify a 32-bit float only; widening 0.1f to double first would add digits.
// The literal 16777217.0f is already 16777216 before the call, as 2^24 + 1 has no float.
TEST(DecimalTest, FromFloatIsShortestForThirtyTwoBits) {
  struct Case {
    float in;
    const char* want;
  };
  const Case cases[] = {
      {0.1f, "0.1"},  // not 0.100000001490116
      {1.005f, "1.005"},
      {16777217.0f, "16777216"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    auto d = Decimal::fromFloat(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->toString(), c.want);
  }
}

TEST(DecimalTest, NonFiniteFloatsHaveNoDecimal) {
  EXPECT_FALSE(Decimal::fromDouble(std::nan("")));
  EXPECT_FALSE(Decimal::fromDouble(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Decimal::fromFloat(-std::numeric_limits<float>::infinity()));
}

TEST(DecimalTest, IntegersAreExact) {
  EXPECT_EQ(Decimal::fromUint(UINT64_MAX).toString(), "18446744073709551615");
  EXPECT_EQ(Decimal::fromInt(INT64_MIN).toString(), "-9223372036854775808");
  // As doubles both operands would round to 2^64 and the difference would be 0.
  EXPECT_EQ(Decimal::fromUint(UINT64_MAX) - Decimal::fromUint(UINT64_MAX - 1), D("1"));
  // The nearest float of 2^64 - 1 is 2^64.
  EXPECT_EQ(Decimal::fromUint(UINT64_MAX).toDouble(), 18446744073709551616.0);
}

TEST(DecimalTest, ExactArithmetic) {
  struct Case {
    const char *a, *op, *b, *want;
  };
  const Case cases[] = {
      {"0.1", "+", "0.2", "0.3"},
      {"1e20", "+", "1e-20", "100000000000000000000.00000000000000000001"},
      {"0.1", "-", "0.3", "-0.2"},
      {"5", "-", "5.000", "0"},
      {"0", "-", "2.5", "-2.5"},
      {"0.1", "*", "3", "0.3"},
      {"-1.5", "*", "1.5", "-2.25"},
      {"123456789123456789", "*", "987654321987654321", "121932631356500531347203169112635269"},
      {"0", "*", "1e-5", "0"},
  };
  for (const auto& c : cases) {
    Decimal a = D(c.a), b = D(c.b);
    Decimal r = c.op[0] == '+' ? a + b : c.op[0] == '-' ? a - b : a * b;
    EXPECT_EQ(r.toString(), c.want) << c.a << c.op << c.b;
  }
}

// Sixteen counts places after the point, not significant digits, so 1e30 / 7 keeps 46 digits.
// 5e-17 is half of the last place, 1e-16, and rounds up in magnitude; 4.9e-17 gives 0.
TEST(DecimalTest, DivisionRoundsToSixteenPlacesHalfAwayFromZero) {
  struct Case {
    const char *a, *b, *want;
  };
  const Case cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"-2", "-3", "0.6666666666666667"},
      {"5e-17", "1", "0.0000000000000001"},  // exactly half: away from zero
      {"-5e-17", "1", "-0.0000000000000001"},
      {"4.9e-17", "1", "0"},
      {"1e-16", "2", "0.0000000000000001"},
      {"10", "4", "2.5"},
      {"1e30", "7", "142857142857142857142857142857.1428571428571429"},
      {"1", "1e-20", "100000000000000000000"},
      {"0", "7", "0"},
  };
  for (const auto& c : cases) {
    auto q = D(c.a).div(D(c.b));
    ASSERT_TRUE(q) << c.a << "/" << c.b;
    EXPECT_EQ(q->toString(), c.want) << c.a << "/" << c.b;
  }
  // A zero divisor yields an empty result and not an infinity.
  EXPECT_FALSE(D("1").div(D("0")));
}

// Negative places round left of the point: 125 at -1 is 130, 500 at -3 is 1000. INT32_MIN has no
// int32_t negation, so its sign cannot simply be flipped.
TEST(DecimalTest, RoundHalfAwayFromZero) {
  struct Case {
    const char* in;
    int32_t places;
    const char* want;
  };
  const Case cases[] = {
      {"1.005", 2, "1.01"},      {"-1.005", 2, "-1.01"}, {"1.0049", 2, "1"},
      {"0.45", 1, "0.5"},        {"0.5", 0, "1"},        {"-0.5", 0, "-1"},
      {"0.4999", 0, "0"},        {"125", -1, "130"},     {"-125", -1, "-130"},
      {"124", -1, "120"},        {"500", -3, "1000"},    {"499", -3, "0"},
      {"-999.9", -3, "-1000"},   {"1.23", 5, "1.23"},    {"123", INT32_MIN, "0"},
      {"1.5", INT32_MAX, "1.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).round(c.places).toString(), c.want) << c.in << " to " << c.places;
  }
}

// 9007199254740993 is 2^53 + 1, midway between two doubles, and goes to the even one below;
// 9007199254740995 goes to the even one above. 2.4703282292062328e-324 is just over half the
// smallest positive double and rounds up to it.
TEST(DecimalTest, NearestFloat) {
  struct Case {
    const char* in;
    double want;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"0.9999999999999999", 0.9999999999999999},
      {"9007199254740993", 9007199254740992.0},  // tie: to even
      {"9007199254740995", 9007199254740996.0},
      {"2.4703282292062328e-324", 5e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"0e500", 0.0},
  };
  for (const auto& c : cases) {
    double got = D(c.in).toDouble();
    EXPECT_EQ(got, c.want) << c.in;
    // -0.0 equals 0.0, so the sign that -1e-400 keeps on underflow needs its own check.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.in;
  }
}

TEST(DecimalTest, CompareAcrossExponents) {
  EXPECT_EQ(D("0.1"), D("0.100"));
  EXPECT_EQ(D("130"), D("13e1"));
  EXPECT_LT(D("-1"), D("0"));
  EXPECT_LT(D("-2"), D("-1.5"));
  EXPECT_GT(D("1e300"), D("5e-324"));
  EXPECT_LT(D("-1e300"), D("-5e-324"));
  // The digits 9999 exceed 100, so the order depends on the exponents too.
  EXPECT_LT(D("99.99"), D("100"));
  EXPECT_GT(D("100.01"), D("100"));
  EXPECT_EQ(D("0e7"), D("0"));
}

// 1e999999 is well formed but its exponent is too large, whereas 1e400 above parses.
TEST(DecimalTest, ParseRejectsOtherText) {
  for (const char* bad : {"", "abc", "1e", "1.2.3", "--1", "1e999999", " 1", "0x10"}) {
    EXPECT_FALSE(Decimal::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace udpdrv
