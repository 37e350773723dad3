// DS texts: the fixed table, the process locale, and pydicom's formatting of many random doubles.
#include "Common/TestData.h"

#include "Dicom/DicomElement.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <limits>
#include <locale>
#include <random>

using namespace Vexaluma::Dicom;

namespace {

struct Row
{
	double value;
	char const* text;
};

// Every text fits in 16 characters, with the sign counted. So 1/3 keeps 14 digits after "0." while
// -1/3 keeps 13, and 99999999999999.95 rounds up to the 15-digit 100000000000000. DBL_MAX and
// 4.9e-324 fall back to the exponent form with as many digits as still fit.
Row const table[] = {
	{0.0, "0"},
	{-0.0, "-0"},
	{1.0, "1"},
	{-2.5, "-2.5"},
	{100.0, "100"},
	{1234567.0, "1234567"},
	{299792458.0, "299792458"},
	{0.1 + 0.2, "0.3"},
	{1.0 / 3.0, "0.33333333333333"},
	{-1.0 / 3.0, "-0.3333333333333"},
	{2.0 / 3.0, "0.66666666666667"},
	{16.0 / 3.0, "5.33333333333333"},
	{123456789.123456789, "123456789.123457"},
	{-123456789.123456789, "-123456789.12346"},
	{123456.78901234567, "123456.789012346"},
	{0.0001, "0.0001"},
	{1e-05, "1e-05"},
	{2.5e-05, "2.5e-05"},
	{1e-10, "1e-10"},
	{0.000123456789012345, "0.00012345678901"},
	{-0.000123456789012345, "-0.000123456789"},
	{1.23456789012345e-05, "1.2345678901e-05"},
	{-1.23456789012345e-100, "-1.23456789e-100"},
	{1e15, "1e+15"},
	{1e16, "1e+16"},
	{1e20, "1e+20"},
	{1e100, "1e+100"},
	{12345678901234567890.0, "1.2345678901e+19"},
	{6.02214076e23, "6.02214076e+23"},
	{99999999999999.95, "100000000000000"},
	{-12345678901234.567, "-12345678901235"},
	{4.9e-324, "4.940656458e-324"},
	{DBL_MAX, "1.797693135e+308"},
	{-DBL_MAX, "-1.79769313e+308"},
	{std::numeric_limits<double>::infinity(), "inf"},
	{-std::numeric_limits<double>::infinity(), "-inf"},
};

// A locale whose numbers look nothing like DS: decimal comma and digit grouping.
struct CommaPunct : std::numpunct<char>
{
	// Uses a decimal comma and puts a dot between groups of three digits; the std::locale built
	// from it takes ownership of the facet.
	char do_decimal_point() const override { return ','; }
	char do_thousands_sep() const override { return '.'; }
	std::string do_grouping() const override { return "\3"; }
};

} // namespace

TEST(DecimalString, TableAtWidth16InAnyLocale)
{
	// The test installs this locale globally and restores the previous one at the end. DS output
	// and splitString are thus checked under a locale they must not follow.
	std::locale const previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
	for (Row const& row : table)
		EXPECT_EQ(toDecimalString(row.value, 16), row.text) << row.text;
	std::string const nan = toDecimalString(std::nan(""), 16);
	// How a NaN's sign is printed differs between platforms, so both spellings are accepted.
	EXPECT_TRUE(nan == "nan" || nan == "-nan") << nan;
	EXPECT_EQ(Utils::splitString<double>("1234.5\\2"), (std::vector<double>{1234.5, 2}));
	std::locale::global(previous);
}

TEST(DecimalString, NarrowWidthsStayWithinTheWidth)
{
	// At width 6, 2e-300 just fits, while its negative needs 7 characters and gives empty text.
	// Likewise 1e-300 at width 5 and any value at width 0 give empty text rather than a longer
	// one.
	EXPECT_EQ(toDecimalString(2e-300, 6), "2e-300");
	EXPECT_EQ(toDecimalString(-2e-300, 6), "");
	std::string const rounded = toDecimalString(-2.5e-300, 7); // the exponent form, one digit
	EXPECT_TRUE(rounded == "-2e-300" || rounded == "-3e-300") << rounded;
	EXPECT_EQ(toDecimalString(1e-300, 5), "");
	EXPECT_EQ(toDecimalString(0.5, 0), "");
	for (int width = 1; width <= 20; ++width)
		for (double v : {1.0 / 3.0, -DBL_MAX, 4.9e-324, 123456.789, -1e-7})
			EXPECT_LE(toDecimalString(v, width).size(), std::size_t(width)) << v << " at " << width;
}

// Random doubles over every exponent: never more than 16 characters, and the same number as pydicom's DS
// formatting to 1e-12 relative (or closer to the double where pydicom gives away digits).
TEST(DecimalString, RandomDoublesAgreeWithPydicom)
{
	std::mt19937_64 random(20261213);
	std::uniform_real_distribution<double> mantissa(1.0, 10.0);
	std::uniform_int_distribution<int> exponent(-300, 300);
	std::string const scratch = Vexaluma::Test::makeScratchDir("ds");
	std::string const path = scratch + "/values.txt";
	{
		// The stream closes at the end of this block, so the file is complete before the script
		// reads it.
		std::ofstream out(path);
		// With 17 significant digits, Python reads back exactly the double written here.
		out.precision(17);
		for (int i = 0; i < 20000; ++i)
		{
			// Mantissas lie in [1, 10) and signs alternate. Every fourth value takes exponent %
			// 20, which ranges from -19 to 19 because % keeps the sign, so the
			// fixed-versus-exponent range is hit often; the rest spread over -300 to 300.
			double const v = (i % 2 ? -1 : 1) * mantissa(random) *
				std::pow(10.0, i % 4 == 0 ? exponent(random) % 20 : exponent(random));
			std::string const text = toDecimalString(v, 16);
			ASSERT_LE(text.size(), 16u) << v;
			out << v << '\t' << text << '\n';
		}
	}
	// A line counts as a mismatch only if our value differs from pydicom's by more than 1e-12
	// relative and is also farther from the double. The first five mismatches are printed.
	static char const* const script = R"(
import sys
from pydicom.valuerep import format_number_as_ds
bad = 0
for line in open(sys.argv[1]):
    value, ours = line.rstrip('\n').split('\t')
    x = float(value)
    theirs = format_number_as_ds(x)
    # Between 1e13 and 1e16 pydicom switches to the exponent form and keeps fewer digits than fit; there
    # the fixed form is the closer text, which is no disagreement.
    if abs(float(ours) - float(theirs)) > 1e-12 * abs(float(theirs)) and abs(float(ours) - x) > abs(float(theirs) - x):
        bad += 1
        if bad <= 5: print('mismatch', value, ours, theirs)
print('mismatches', bad)
)";
	int rc = -1;
	std::string const out = Vexaluma::Test::runPython(script, {path}, &rc);
	EXPECT_EQ(rc, 0) << out;
	EXPECT_NE(out.find("mismatches 0"), std::string::npos) << out;
}
