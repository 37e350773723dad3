/*
 * Formats and leniently reads DICOM texts: UIDs below a root, patient sex, person names, and DA,
 * TM and DT values. Each reader trims `blanks`, reads digit groups through readNumber and checks
 * dates through makeDate. It returns a value together with at most one record: minorNote for a
 * tolerated deviation, failure for a refusal. parseDICOMDateTime splits the text into a local part
 * and an offset, pads the local part, and hands its first eight characters to parseDICOMDate and
 * the rest to parseDICOMTime. It then combines both results with the offset into one instant.
 */
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomAnonymization.h"
#include "Dicom/DicomPluginSettings.h"

#include <VexalumaFramework/Core/String.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace Vexaluma::Dicom::Utils {

namespace {

// The characters trimmed from both ends by formatStr and by each parser below.
constexpr std::string_view blanks = " \t\f\v\r\n";

// Reads one digit group the way std::stoi does; nothing (and the conversion's message) on failure.
bool readNumber(std::string const& text, std::size_t pos, std::size_t length, int& number, std::string& failure)
{
	try
	{
		// std::stoi throws std::invalid_argument or std::out_of_range; its message is kept in
		// `failure` for the caller's error text.
		number = std::stoi(text.substr(pos, length));
		return true;
	}
	catch (std::exception const& e)
	{
		failure = e.what();
		return false;
	}
}

std::optional<date::year_month_day> makeDate(int year, int month, int day)
{
	// Built before the checks so that ok() can reject impossible days, e.g. 2023, 2, 30 gives
	// nothing because February has no 30th.
	date::year_month_day const ymd{date::year(year), date::month(unsigned(month)), date::day(unsigned(day))};
	// Negative months and days wrap to large unsigned values, which ok() refuses.
	if (month < 1 || day < 1 || !ymd.ok())
		return std::nullopt;
	return ymd;
}

int fullYear(int twoDigits)
{
	// A fixed window for two-digit years: 00 to 29 give 2000 to 2029, and 30 to 99 give 1930 to
	// 1999.
	return twoDigits <= 29 ? 2000 + twoDigits : 1900 + twoDigits;
}

Error minorNote(int code, std::string const& message)
{
	return Error(code, Error::MinorWarning, message);
}

Error failure(int code, std::string const& message)
{
	return Error(code, Error::Warning, message);
}

} // namespace

std::string generateUID(std::string const& root)
{
	char buffer[128] = {};
	// The buffer is zeroed and wider than the 64 characters a UID may take; the toolkit writes the
	// terminated UID into it.
	dcmGenerateUniqueIdentifier(buffer, root.empty() ? instanceUidRoot : root.c_str());
	// The anonymisation setting is read again on every call, so a change takes effect for the next
	// UID.
	noteGeneratedUid(buffer, DicomPluginSettings().p_anonymisePatients.value());
	return buffer;
}

std::string parseDICOMSex(std::string const& value)
{
	// Only the single letters are mapped, in any case: "M" gives "male", while "Male" or "X" come
	// back unchanged.
	std::string const lower = String::toLowerCopy(value);
	if (lower == "m")
		return "male";
	if (lower == "f")
		return "female";
	if (lower == "o")
		return "other";
	return value;
}

std::string formatStr(std::string const& value)
{
	std::string text = value;
	// "Doe^John^^" becomes "Doe John  " and then "Doe John" once the trailing blanks are trimmed.
	std::replace(text.begin(), text.end(), '^', ' ');
	return String::trimCopy(text, blanks);
}

std::string formatDICOMDate(date::year_month_day const& date)
{
	if (!date.ok())
		return std::string();
	return fmt::format("{:04}{:02}{:02}", int(date.year()), unsigned(date.month()), unsigned(date.day()));
}

std::string formatDICOMTime(TimeOfDay time)
{
	// Example: 45296789012 µs gives 12 hours, 34 minutes, 56 seconds, 789 ms and 12 µs, so
	// "123456.789012".
	long long const total = time.count();
	long long const hours = total / 3600000000LL;
	long long const minutes = total / 60000000LL % 60;
	long long const seconds = total / 1000000LL % 60;
	long long const milliseconds = total / 1000 % 1000;
	long long const microseconds = total % 1000;
	if (milliseconds > 0 || microseconds > 0)
		return fmt::format("{:02}{:02}{:02}.{:03}{:03}", hours, minutes, seconds, milliseconds, microseconds);
	return fmt::format("{:02}{:02}{:02}", hours, minutes, seconds);
}

ParseResult<date::year_month_day> parseDICOMDate(std::string value)
{
	// An empty or blank text gives neither a value nor a record.
	value = String::trimCopy(value, blanks);
	if (value.empty())
		return {};

	std::optional<Error> reserved;
	// "2023.05.17" reads as "20230517". This note is returned only when the cleaned text reads as
	// YYYYMMDD; the other readings return their own note instead.
	if (value.find_first_of(".:") != std::string::npos)
	{
		value.erase(
			std::remove_if(value.begin(), value.end(), [](char c) { return c == '.' || c == ':'; }), value.end());
		reserved = minorNote(11, "DA contains non-standard symbols that will be ignored.");
	}

	std::string conversionFailure;
	auto unreadable = [&]() -> ParseResult<date::year_month_day> {
		return {std::nullopt,
			failure(2, fmt::format("The given value is not a valid DA value: {} ({})", value, conversionFailure))};
	};

	// YYYYMMDD is tried first. "17052023" gives year 1705 and month 20, which fails, and then
	// reads as day 17, month 5, year 2023.
	if (value.size() == 8)
	{
		int year = 0, month = 0, day = 0;
		if (!readNumber(value, 0, 4, year, conversionFailure) || !readNumber(value, 4, 2, month, conversionFailure) ||
			!readNumber(value, 6, 2, day, conversionFailure))
			return unreadable();
		if (auto date = makeDate(year, month, day))
			return {date, reserved};
		if (!readNumber(value, 0, 2, day, conversionFailure) || !readNumber(value, 2, 2, month, conversionFailure) ||
			!readNumber(value, 4, 4, year, conversionFailure))
			return unreadable();
		if (auto date = makeDate(year, month, day))
			return {date, minorNote(11, "Non-standard date format ddmmyyyy. The date might be wrong.")};
	}
	else if (value.size() == 6)
	{
		int first = 0, month = 0, last = 0;
		if (!readNumber(value, 0, 2, first, conversionFailure) || !readNumber(value, 2, 2, month, conversionFailure) ||
			!readNumber(value, 4, 2, last, conversionFailure))
			return unreadable();
		// YYMMDD wins whenever it is valid: "170523" gives 2017-05-23, not 17 May 2023.
		if (auto date = makeDate(fullYear(first), month, last))
			return {date, minorNote(11, "Non-standard date format yymmdd. The date might be wrong.")};
		if (auto date = makeDate(fullYear(last), month, first))
			return {date, minorNote(11, "Non-standard date format ddmmyy. The date might be wrong.")};
	}
	// Reached for any other length, or when neither reading gives a valid date.
	return {std::nullopt, failure(2, fmt::format("The given value is not a valid DA value: {}", value))};
}

ParseResult<TimeOfDay> parseDICOMTime(std::string value)
{
	value = String::trimCopy(value, blanks);
	if (value.empty())
		return {};

	// More than one point gives more than two parts, which the check below refuses.
	std::vector<std::string> parts = String::split(value, ".");
	std::optional<Error> reserved;
	if (!parts.empty() && parts[0].size() == 8 && parts[0][2] == ':' && parts[0][5] == ':')
	{
		reserved = minorNote(2, "Parsing non-compliant TM value representation format HH:mm:ss.");
		parts[0].erase(std::remove(parts[0].begin(), parts[0].end(), ':'), parts[0].end());
	}
	if (parts.size() == 2 && parts[1].empty())
		reserved = minorNote(
			2, "Parsing non-compliant TM value representation format with decimal point but empty fractional part.");

	// The main part must hold whole two-digit groups (HH, HHMM or HHMMSS), and the fraction may
	// hold at most six digits.
	if (parts.empty() || parts.size() > 2 || parts[0].size() > 6 || parts[0].size() % 2 != 0 ||
		(parts.size() == 2 && parts[1].size() > 6))
		return {std::nullopt, failure(2, "Invalid format for TM value representation.")};

	std::string ignored;
	auto nonDigits = [] { return ParseResult<TimeOfDay>{std::nullopt, failure(2, "TM value contains non-digits")}; };
	long long microseconds = 0;
	std::string const& first = parts[0];
	int number = 0;
	if (first.size() >= 2)
	{
		if (!readNumber(first, 0, 2, number, ignored))
			return nonDigits();
		// The LL factor makes the product long long. Hours are not limited to 23.
		microseconds += number * 3600000000LL;
	}
	if (first.size() >= 4)
	{
		if (!readNumber(first, 2, 2, number, ignored))
			return nonDigits();
		microseconds += number * 60000000LL;
	}
	if (first.size() == 6)
	{
		if (!readNumber(first, 4, 2, number, ignored))
			return nonDigits();
		microseconds += number * 1000000LL;
	}
	if (parts.size() == 2 && !parts[1].empty())
	{
		// The fraction is padded on the right to microseconds: ".5" gives "500000", which is
		// 500000 µs.
		std::string const fraction = (parts[1] + "000000").substr(0, 6);
		if (!readNumber(fraction, 0, 6, number, ignored))
			return nonDigits();
		microseconds += number;
	}
	return {TimeOfDay(microseconds), reserved};
}

ParseResult<DateTime> parseDICOMDateTime(std::string value)
{
	value = String::trimCopy(value, blanks);
	if (value.empty())
		return {};
	if (value.size() <= 7)
		return {std::nullopt, failure(3, "DateTime without a day component are currently not supported")};

	// The offset runs from the first "+" (or, without one, the first "-") to the end. Missing time digits
	// are filled in before the offset, so that a date with an offset keeps both.
	std::size_t offsetStart = value.find('+');
	if (offsetStart == std::string::npos)
		offsetStart = value.find('-');
	// "20230517123000+0130" splits into the local part "20230517123000" and the offset "+0130".
	std::string local = value.substr(0, offsetStart);
	std::string const offset = offsetStart == std::string::npos ? std::string() : value.substr(offsetStart);
	if (local.size() <= 7)
		return {std::nullopt, failure(3, "DateTime without a day component are currently not supported")};
	// "2023051712" becomes "20230517120000", so parseDICOMTime receives "120000".
	if (local.size() < 14)
		local.append(14 - local.size(), '0');

	auto const [date, dateNote] = parseDICOMDate(local.substr(0, 8));
	// The date reader's own failure record is passed on when it gave one; otherwise a generic DT
	// record is returned.
	if (!date)
		return {std::nullopt,
			dateNote ? dateNote : failure(2, fmt::format("The given value is not a valid DT value: {}", value))};
	auto const [time, timeNote] = parseDICOMTime(local.substr(8));
	if (!time)
		return {std::nullopt,
			timeNote ? timeNote : failure(2, fmt::format("The given value is not a valid DT value: {}", value))};

	int offsetMinutes = 0;
	if (!offset.empty())
	{
		auto const invalidOffset = [&] {
			return ParseResult<DateTime>{
				std::nullopt, failure(2, "Invalid DateTime timezone. Must be either 2 or 4 digits but got: " + offset)};
		};
		bool const digitsOnly = std::all_of(
			offset.begin() + 1, offset.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
		std::string ignored;
		int hours = 0, minutes = 0;
		// Only "+HH" or "+HHMM" (or with "-") pass: every character after the sign must be a
		// digit, and the length must be 3 or 5.
		if (!digitsOnly || (offset.size() != 3 && offset.size() != 5) || !readNumber(offset, 1, 2, hours, ignored) ||
			(offset.size() == 5 && !readNumber(offset, 3, 2, minutes, ignored)))
			return invalidOffset();
		// "+0130" gives 90 minutes, and "-05" gives -300; the sign applies to hours and minutes
		// together.
		offsetMinutes = hours * 60 + minutes;
		if (offset[0] == '-')
			offsetMinutes = -offsetMinutes;
	}

	// Nanoseconds of 64 bits span the years 1677 to 2262; dates outside cannot be represented.
	using namespace std::chrono;
	long long const days = date::sys_days(*date).time_since_epoch().count();
	constexpr long long dayLimit = 106000; // about 290 years on either side of 1970
	// 64-bit nanoseconds reach about 106751 days from the epoch. This limit leaves headroom for
	// the time of day and the offset that are added next.
	if (days < -dayLimit || days > dayLimit)
		return {std::nullopt,
			failure(2, fmt::format("The given value is not a valid DT value: {} (date out of range)", value))};
	// Local time minus the offset: 12:30 at "+0130" becomes 11:00 UTC.
	nanoseconds const sinceEpoch = duration_cast<nanoseconds>(date::days(days)) + duration_cast<nanoseconds>(*time) -
		duration_cast<nanoseconds>(minutes(offsetMinutes));
	// Only one record is returned, so the time's note takes precedence over the date's.
	return {DateTime(sinceEpoch), timeNote ? timeNote : dateNote};
}

} // namespace Vexaluma::Dicom::Utils
