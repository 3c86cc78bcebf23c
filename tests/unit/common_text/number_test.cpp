/*
 * Checks the text-to-number parsers for integers and doubles, and the formatter that writes a
 * double without an exponent. Integer cases run through one templated helper that compares the
 * complete result, value or error kind, for a chosen type and radix. Float cases need their own
 * loop because NaN and signed zero defeat plain equality. The last test joins both directions by
 * parsing formatted text back to the same double.
 */
#include "daemon/common/text/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvo::text {
namespace {

using E = IntError;

// The result field takes either a plain number or a wrapped error, so accepted and refused inputs
// can share a table.
template <typename T>
struct IntCase {
  std::string_view in;
  std::expected<T, IntError> out;
};

// Callers name T explicitly because it cannot be deduced from nested braces. The radix applies to
// the whole table.
template <typename T>
void run(std::initializer_list<IntCase<T>> cases, unsigned radix = 10) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parse_int<T>(c.in, radix), c.out);
  }
}

// Not tied to a number type: the wrapped error converts to the expected type of whichever table
// uses it.
auto err(E e) { return std::unexpected(e); }

TEST(TextParseInt, U64) {
  // An unsigned type takes a leading plus but no minus, not even in "-0", whose value would fit. A
  // sign without digits is an invalid digit, while the empty error is kept for input with no
  // characters.
  run<std::uint64_t>({
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"+18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", err(E::PosOverflow)},
      {"99999999999999999999999", err(E::PosOverflow)},
      {"99999999999999999999x", err(E::PosOverflow)},  // overflow is found before the x
      {"", err(E::Empty)},
      {"+", err(E::InvalidDigit)},
      {"-", err(E::InvalidDigit)},
      {"-0", err(E::InvalidDigit)},
      {"-5", err(E::InvalidDigit)},
      {"++5", err(E::InvalidDigit)},
      {" 5", err(E::InvalidDigit)},
      {"5 ", err(E::InvalidDigit)},
      {"1 000", err(E::InvalidDigit)},
      {"1.0", err(E::InvalidDigit)},
      {"1e3", err(E::InvalidDigit)},
      {"0x10", err(E::InvalidDigit)},
      {"\xEF\xBC\x95", err(E::InvalidDigit)},  // full-width digit five
  });
}

TEST(TextParseInt, SmallUnsigned) {
  run<std::uint32_t>({{"4294967295", 4294967295U}, {"4294967296", err(E::PosOverflow)}});
  run<std::uint16_t>({{"65535", 65535}, {"+65535", 65535}, {"65536", err(E::PosOverflow)}});
  // For unsigned types -1 is refused at the minus sign, so it gives InvalidDigit and not
  // NegOverflow.
  run<std::uint8_t>({{"255", 255}, {"256", err(E::PosOverflow)}, {"-1", err(E::InvalidDigit)}});
}

TEST(TextParseInt, Signed) {
  // The lowest value has a magnitude one above the highest, so a parser that builds the positive
  // number first and then negates it would refuse -9223372036854775808.
  run<std::int64_t>({
      {"-0", 0},
      {"+0", 0},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", err(E::PosOverflow)},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", err(E::NegOverflow)},
      {"+-1", err(E::InvalidDigit)},
      {"--1", err(E::InvalidDigit)},
      {"-", err(E::InvalidDigit)},
  });
  run<std::int8_t>(
      {{"127", 127}, {"128", err(E::PosOverflow)}, {"-128", -128}, {"-129", err(E::NegOverflow)}});
  run<std::int32_t>({{"-2147483648", std::numeric_limits<std::int32_t>::min()},
                     {"2147483648", err(E::PosOverflow)}});
}

TEST(TextParseInt, Hex) {
  // Sixteen hex digits of f fill all 64 bits; a seventeenth digit overflows even when the rest are
  // zeros.
  run<std::uint64_t>({{"ff", 255},
                      {"FF", 255},
                      {"+1a", 26},
                      {"ffffffffffffffff", ~0ULL},
                      {"10000000000000000", err(E::PosOverflow)},
                      {"g", err(E::InvalidDigit)}},
                     16);
  // Hex text is a signed magnitude, not a bit pattern: 80000000 is 2147483648 and too large for 32
  // signed bits, while the same digits after a minus give the minimum.
  run<std::int32_t>({{"3E8F", 0x3E8F},
                     {"7FFFFFFF", 0x7FFFFFFF},
                     {"80000000", err(E::PosOverflow)},
                     {"AG", err(E::InvalidDigit)},
                     {"-80000000", std::numeric_limits<std::int32_t>::min()}},
                    16);
}

TEST(TextParseInt, ErrorTexts) {
  EXPECT_EQ(int_error_text(E::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(int_error_text(E::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(int_error_text(E::PosOverflow), "number too large to fit in target type");
  EXPECT_EQ(int_error_text(E::NegOverflow), "number too small to fit in target type");
}

TEST(TextParseInt, Constexpr) {
  // Evaluated at compile time, so parse_int has to stay usable in constant expressions or this
  // file no longer builds.
  static_assert(parse_int<std::uint16_t>("+502").value() == 502);
  static_assert(!parse_int<std::uint8_t>("300").has_value());
}

struct FloatCase {
  std::string_view in;
  double out;  // NaN expects NaN
};

TEST(TextParseF64, Accepted) {
  const double inf = std::numeric_limits<double>::infinity();
  // Values out of range are not errors: too large becomes infinity and too small becomes zero. The
  // exponent must be weighed together with the digits: the long fraction has its 1 in decimal
  // place 51, so with e350 it is 1e299 and finite. A zero mantissa stays zero whatever the
  // exponent.
  const FloatCase cases[] = {
      {"0", 0.0},
      {"12", 12.0},
      {"-0.5", -0.5},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"2.5e-3", 0.0025},
      {"007.50", 7.5},
      {"0.1", 0.1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-310", 1e-310},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1.7976931348623159e308", inf},
      {"1e99999999999999999999", inf},
      {"1e-400", 0.0},
      {"0e99999999999", 0.0},
      {"0.000000000000000000000000000000000000000000000000001e350", 1e299},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"inf", inf},
      {"INF", inf},
      {"+inf", inf},
      {"-Infinity", -inf},
      {"infinity", inf},
      {"iNfInItY", inf},
      {"NaN", NAN},
      {"nan", NAN},
      {"-nan", NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const auto r = parse_f64(c.in);
    // ASSERT leaves the test here on failure, so the dereferences below never touch a result
    // without a value.
    ASSERT_TRUE(r.has_value());
    // NaN compares unequal even to itself, so it needs a check of its own.
    if (std::isnan(c.out)) {
      EXPECT_TRUE(std::isnan(*r));
    } else {
      EXPECT_EQ(*r, c.out);
      // Equality treats 0.0 and -0.0 as the same; the sign bit tells them apart.
      EXPECT_EQ(std::signbit(*r), std::signbit(c.out));
    }
  }
  EXPECT_TRUE(std::signbit(parse_f64("-0").value()));
  // A negative number that underflows keeps its sign and becomes -0.
  EXPECT_TRUE(std::signbit(parse_f64("-1e-400").value()));
}

TEST(TextParseF64, Refused) {
  EXPECT_EQ(parse_f64(""), std::unexpected(FloatError::Empty));
  // Each entry has to fail as a whole: a valid prefix, as in "1.2.3" or "1f", is not accepted with
  // the rest ignored. Surrounding spaces, digit separators, hex floats and non-ASCII digits are
  // refused too.
  for (const std::string_view s :
       {"+",      "-",    ".",   "+.", "e5",    ".e5",  "1e",    "1e+",   "1e-",
        "1.2.3",  "1..2", " 1",  "1 ", "1_000", "0x10", "0x1p3", "infin", "infinityy",
        "nan(1)", "++1",  "+-1", "1f", "1,5",   "in",   "-inf ", "١"}) {
    SCOPED_TRACE(std::string(s));
    EXPECT_EQ(parse_f64(s), std::unexpected(FloatError::Invalid));
  }
  EXPECT_EQ(float_error_text(FloatError::Empty), "cannot parse float from empty string");
  EXPECT_EQ(float_error_text(FloatError::Invalid), "invalid float literal");
}

TEST(TextFormatF64Plain, Table) {
  // Large values show their significant digits and then zeros up to the decimal point:
  // 1.2345678901234568e20 has 17 such digits and gets four zeros, 21 digits in total.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {12.0, "12"},
      {-3.0, "-3"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-0.25, "-0.25"},
      {1.5e-7, "0.00000015"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(format_f64_plain(v), text);
  }
  // The smallest double has its single digit in decimal place 324, hence 323 zeros before it.
  EXPECT_EQ(format_f64_plain(5e-324), "0." + std::string(323, '0') + "5");
  const std::string max = format_f64_plain(std::numeric_limits<double>::max());
  // An exponent of 308 means 309 digits before the point: 17 significant ones and 292 zeros.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.substr(17), std::string(292, '0'));
  // Plain text reads back to the same value.
  for (const double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e15, 6.02214076e23, 1.602176634e-19}) {
    EXPECT_EQ(parse_f64(format_f64_plain(v)).value(), v);
  }
}

}  // namespace
}  // namespace brenvo::text
