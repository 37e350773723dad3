// Dates, times and date-times parsed leniently and formatted back; patient sex, person names and UIDs.
#include "Common/TestData.h"

#include "Dicom/DicomUtils.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

using namespace Vexaluma::Dicom;
using namespace date::literals;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;

namespace {

// "code/type message" of the record, or "-" when there is none.
std::string noteOf(std::optional<Error> const& error)
{
	// Code and type are printed as numbers, so a warning of code 11 and type 0 reads "11/0 "
	// followed by the message, and each table row states the whole record in one string.
	return error ? std::to_string(error->code) + "/" + std::to_string(error->type) + " " + error->message : "-";
}

} // namespace

TEST(DateTime, DatesLeniently)
{
	struct Row
	{
		char const* text;
		std::optional<date::year_month_day> date;
		char const* note;
	};
	// Plain yyyymmdd parses with no record, and dots, colons and surrounding whitespace are
	// dropped with a code 11 warning. Eight digits may also be read as ddmmyyyy and six as yymmdd
	// or ddmmyy, both with a warning; a two-digit year maps 23 to 2023 but 30 to 1930. Dashes,
	// letters and impossible days fail with type 1, for example 29 February 2023, while 29
	// February 2024 passes. Empty or whitespace-only text gives neither a date nor a record.
	Row const rows[] = {
		{"20230105", 2023_y / 1 / 5, "-"},
		{" 2023.01.05\t", 2023_y / 1 / 5, "11/0 DA contains non-standard symbols that will be ignored."},
		{"2023:01:05", 2023_y / 1 / 5, "11/0 DA contains non-standard symbols that will be ignored."},
		{"05012023", 2023_y / 1 / 5, "11/0 Non-standard date format ddmmyyyy. The date might be wrong."},
		{"230105", 2023_y / 1 / 5, "11/0 Non-standard date format yymmdd. The date might be wrong."},
		{"300105", 1930_y / 1 / 5, "11/0 Non-standard date format yymmdd. The date might be wrong."},
		{"311299", 1999_y / 12 / 31, "11/0 Non-standard date format ddmmyy. The date might be wrong."},
		{"29022024", 2024_y / 2 / 29, "11/0 Non-standard date format ddmmyyyy. The date might be wrong."},
		{"2023-01-05", std::nullopt, "2/1 The given value is not a valid DA value: 2023-01-05"},
		{"2023ab05", std::nullopt, "2/1 The given value is not a valid DA value: 2023ab05 (stoi)"},
		{"20230230", std::nullopt, "2/1 The given value is not a valid DA value: 20230230"},
		{"20230229", std::nullopt, "2/1 The given value is not a valid DA value: 20230229"},
		{"", std::nullopt, "-"},
		{" \r\n", std::nullopt, "-"},
	};
	for (Row const& row : rows)
	{
		auto const [value, error] = Utils::parseDICOMDate(row.text);
		EXPECT_EQ(value, row.date) << row.text;
		EXPECT_EQ(noteOf(error), row.note) << row.text;
		if (error)
		{
			// Any record has an empty tag, since the parser is given only text.
			EXPECT_EQ(error->tag, TagProxy());
		}
	}
}

TEST(DateTime, TimesLeniently)
{
	// 12:30:45 is 45045 seconds, or 45,045,000,000 microseconds. The LL suffix makes the product
	// long long, because in int it would overflow.
	long long const t123045 = (12 * 3600 + 30 * 60 + 45) * 1000000LL;
	struct Row
	{
		char const* text;
		std::optional<long long> value;
		char const* note;
	};
	// Values are microseconds since midnight: ".5" adds 500000 and ".000123" adds 123. Two, four
	// or six digits are read as hh, hhmm or hhmmss, while three or seven digits, or seven
	// fractional digits, are refused. The colon form is taken with a type 0 note, but dots as
	// separators are refused.
	Row const rows[] = {
		{"123045.5", t123045 + 500000, "-"},
		{"12:30:45.5", t123045 + 500000, "2/0 Parsing non-compliant TM value representation format HH:mm:ss."},
		{"123045.000123", t123045 + 123, "-"},
		{"123045", t123045, "-"},
		{"1230", (12 * 3600 + 30 * 60) * 1000000LL, "-"},
		{"12", 12 * 3600 * 1000000LL, "-"},
		{"1230.", (12 * 3600 + 30 * 60) * 1000000LL,
			"2/0 Parsing non-compliant TM value representation format with decimal point but empty fractional part."},
		{"9960", (99 * 3600 + 60 * 60) * 1000000LL, "-"}, // no range check
		{"123", std::nullopt, "2/1 Invalid format for TM value representation."},
		{"1234567", std::nullopt, "2/1 Invalid format for TM value representation."},
		{"123045.1234567", std::nullopt, "2/1 Invalid format for TM value representation."},
		{"12.30.45", std::nullopt, "2/1 Invalid format for TM value representation."},
		{"12a045", std::nullopt, "2/1 TM value contains non-digits"},
		{"12:a3:45", std::nullopt, "2/1 TM value contains non-digits"},
		{"12:3a:45", (12 * 3600 + 3 * 60 + 45) * 1000000LL,
			"2/0 Parsing non-compliant TM value representation format HH:mm:ss."}, // digits up to the first other character count
		{"", std::nullopt, "-"},
	};
	for (Row const& row : rows)
	{
		auto const [value, error] = Utils::parseDICOMTime(row.text);
		EXPECT_EQ(value ? std::optional<long long>(value->count()) : std::nullopt, row.value) << row.text;
		EXPECT_EQ(noteOf(error), row.note) << row.text;
	}
}

// With an offset the result is UTC: local time minus the offset.
TEST(DateTime, DateTimesWithOffsets)
{
	using Utils::DateTime;
	// Builds the expected UTC instant as midnight of the day plus the given parts. So "+0100" at
	// 12:30:45.5 expects 11:30:45.5, "-0130" at 12:30:45 expects 14:00:45, and "+01" counts as one
	// hour.
	auto at = [](date::year_month_day d, hours h, minutes m = minutes(0), microseconds us = microseconds(0)) {
		return DateTime(date::sys_days(d).time_since_epoch() + h + m + us);
	};
	struct Row
	{
		char const* text;
		std::optional<DateTime> value;
		char const* note;
	};
	// A date alone gives midnight, and a time part keeps the TM parser's notes. A year without a
	// day, a one-digit or non-digit offset, an impossible date and letters in the time are
	// refused, and year 1000 is reported out of range.
	Row const rows[] = {
		{"20230105123045.5+0100", at(2023_y / 1 / 5, hours(11), minutes(30), microseconds(45500000)), "-"},
		{"20230105123045-0130", at(2023_y / 1 / 5, hours(14), minutes(0), microseconds(45000000)), "-"},
		{"20230105123045+01", at(2023_y / 1 / 5, hours(11), minutes(30), microseconds(45000000)), "-"},
		{"20230105", at(2023_y / 1 / 5, hours(0)), "-"},
		{"2023010512+0100", at(2023_y / 1 / 5, hours(11)), "-"},
		{"20230105+0100", at(2023_y / 1 / 4, hours(23)), "-"}, // a date with an offset is not lost
		{"2023.01.05", std::nullopt,
			"2/1 The given value is not a valid DA value: 202301"}, // the date is the first 8 characters
		{"2023010512:30:45", at(2023_y / 1 / 5, hours(12), minutes(30), microseconds(45000000)),
			"2/0 Parsing non-compliant TM value representation format HH:mm:ss."},
		{"20230105123045.", at(2023_y / 1 / 5, hours(12), minutes(30), microseconds(45000000)),
			"2/0 Parsing non-compliant TM value representation format with decimal point but empty fractional part."},
		{"2023", std::nullopt, "3/1 DateTime without a day component are currently not supported"},
		{"2023+0100", std::nullopt, "3/1 DateTime without a day component are currently not supported"},
		{"20230105123045+1", std::nullopt, "2/1 Invalid DateTime timezone. Must be either 2 or 4 digits but got: +1"},
		{"20230105123045+01a0", std::nullopt,
			"2/1 Invalid DateTime timezone. Must be either 2 or 4 digits but got: +01a0"},
		{"20230230", std::nullopt, "2/1 The given value is not a valid DA value: 20230230"},
		{"20230105ab", std::nullopt, "2/1 TM value contains non-digits"},
		{"10000105", std::nullopt, "2/1 The given value is not a valid DT value: 10000105 (date out of range)"},
		{"", std::nullopt, "-"},
	};
	for (Row const& row : rows)
	{
		auto const [value, error] = Utils::parseDICOMDateTime(row.text);
		EXPECT_EQ(value, row.value) << row.text;
		EXPECT_EQ(noteOf(error), row.note) << row.text;
	}
}

// An invalid date, such as month 13 or 29 February 2023, formats as empty text. Times print as
// hhmmss, with six fractional digits only when the fraction is nonzero: 45045500000 microseconds
// is 12:30:45.5, written as 123045.500000.
TEST(DateTime, Formatting)
{
	EXPECT_EQ(Utils::formatDICOMDate(2023_y / 1 / 5), "20230105");
	EXPECT_EQ(Utils::formatDICOMDate(date::year_month_day(2023_y, date::month(13), date::day(1))), "");
	EXPECT_EQ(Utils::formatDICOMDate(2023_y / 2 / 29), "");
	EXPECT_EQ(Utils::formatDICOMTime(microseconds(45045500000LL)), "123045.500000");
	EXPECT_EQ(Utils::formatDICOMTime(microseconds(45045000000LL)), "123045");
	EXPECT_EQ(Utils::formatDICOMTime(microseconds(45045000123LL)), "123045.000123");
	EXPECT_EQ(Utils::formatDICOMTime(hours(25)), "250000"); // hours are not wrapped
	EXPECT_EQ(Utils::formatDICOMTime(microseconds(0)), "000000");
}

// Random valid dates: formatted by us, read by Python's datetime; formatted by Python, read back by us.
TEST(DateTime, RandomDatesRoundTrip)
{
	// Stays -1 until runPython writes into it, so the assert passes only when a 0 is written.
	int rc = -1;
	// The fixed seed gives the same 20000 dates on every run, drawn from every day in years 1 to
	// 9999. Each line holds the yyyymmdd text followed by the year, month and day numbers.
	std::string const out = Vexaluma::Test::runPython(
		"import datetime, random\nrandom.seed(1213)\n"
		"for _ in range(20000):\n"
		"    d = datetime.date.fromordinal(random.randint(1, datetime.date(9999, 12, 31).toordinal()))\n"
		"    print(f'{d.year:04d}{d.month:02d}{d.day:02d}', d.year, d.month, d.day)\n",
		{}, &rc);
	ASSERT_EQ(rc, 0) << out;
	std::istringstream lines(out);
	std::string text;
	int year = 0, count = 0;
	unsigned month = 0, day = 0;
	while (lines >> text >> year >> month >> day)
	{
		date::year_month_day const expected{date::year(year), date::month(month), date::day(day)};
		// Each date is checked both ways: our text parses back to the same day with no record and
		// equals Python's text, and Python's text parses to the same day.
		auto const [parsed, note] = Utils::parseDICOMDate(Utils::formatDICOMDate(expected));
		ASSERT_EQ(parsed, expected) << text;
		ASSERT_FALSE(note) << text;
		ASSERT_EQ(Utils::formatDICOMDate(expected), text);
		ASSERT_EQ(Utils::parseDICOMDate(text).first, expected) << text;
		++count;
	}
	// Reading stops at the end of the output or at the first line that fails to parse, and this
	// count catches a short read.
	EXPECT_EQ(count, 20000);
}

TEST(DateTime, SexNamesAndUids)
{
	// Only M, F and O, in either case, become words; anything else comes back unchanged, including
	// Male, U and the empty text.
	for (auto [in, out] : {std::pair{"M", "male"}, {"m", "male"}, {"F", "female"}, {"o", "other"}, {"X", "X"}, {"", ""},
			 {"Male", "Male"}, {"U", "U"}})
		EXPECT_EQ(Utils::parseDICOMSex(in), out) << in;

	// Carets become spaces, and trailing carets and surrounding whitespace are dropped. An empty
	// middle component keeps both of its spaces.
	EXPECT_EQ(Utils::formatStr("Doe^John^^^"), "Doe John");
	EXPECT_EQ(Utils::formatStr(" \tDoe^^Jane\r\n"), "Doe  Jane");
	EXPECT_EQ(Utils::formatStr(""), "");

	std::regex const instance(R"(^1\.2\.276\.0\.7230010\.3\.1\.4(\.\d+)+$)");
	std::regex const series(R"(^1\.2\.276\.0\.7230010\.3\.1\.3(\.\d+)+$)");
	std::set<std::string> uids;
	for (int i = 0; i < 2000; ++i)
	{
		// Odd i passes an empty root, and the result must still match the instance pattern, so an
		// empty root yields the instance root. Every UID must stay within the 64 characters DICOM
		// allows, and all 2000 must differ.
		std::string const uid = Utils::generateUID(i % 2 ? "" : Utils::instanceUidRoot);
		ASSERT_TRUE(std::regex_match(uid, instance)) << uid;
		ASSERT_LE(uid.size(), 64u);
		uids.insert(uid);
	}
	EXPECT_EQ(uids.size(), 2000u);
	EXPECT_TRUE(std::regex_match(Utils::generateUID(Utils::seriesUidRoot), series));
}
