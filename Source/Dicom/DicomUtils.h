#pragma once
// Free functions of the DICOM layer: UIDs, dates, times and date-times, person names and patient sex.
#include "Dicom/DicomError.h"

#include <date/date.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace Vexaluma::Dicom::Utils {

// ---- UIDs -------------------------------------------------------------------------------------------------

/// The toolkit's instance and series UID roots.
inline constexpr char const* instanceUidRoot = "1.2.276.0.7230010.3.1.4";
inline constexpr char const* seriesUidRoot = "1.2.276.0.7230010.3.1.3";

/// A new, unique UID below `root` (the toolkit's instance root when empty).
std::string generateUID(std::string const& root);

// ---- Patient sex and person names ----------------------------------------------------------------------

/// "m", "f" and "o" (any case) give "male", "female" and "other"; any other text is returned unchanged.
std::string parseDICOMSex(std::string const& value);

/// Display text of a person name: every "^" becomes a blank, white space is removed at both ends.
std::string formatStr(std::string const& value);

// ---- Dates and times -----------------------------------------------------------------------------------

/// A time of day as microseconds from midnight.
using TimeOfDay = std::chrono::microseconds;
/// A date-time: nanoseconds of the system clock (UTC when the text carried an offset).
using DateTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

/// The value (absent on failure or for an empty text) and one record describing a tolerated deviation
/// (type 0, a value is returned with it) or the failure (type 1, no value). Records carry the tag
/// (0000,0000); a caller that knows the attribute replaces it.
template <typename T>
using ParseResult = std::pair<std::optional<T>, std::optional<Error>>;

/// DA text "YYYYMMDD"; the empty text for an invalid date.
std::string formatDICOMDate(date::year_month_day const& date);
/// TM text "HHMMSS", or "HHMMSS.FFFFFF" when there is a fraction. Hours are not wrapped at 24.
std::string formatDICOMTime(TimeOfDay time);

/// Lenient DA reading: YYYYMMDD (points and colons ignored), then DDMMYYYY, YYMMDD and DDMMYY with a note.
ParseResult<date::year_month_day> parseDICOMDate(std::string value);
/// Lenient TM reading: HH, HHMM, HHMMSS with up to six fraction digits; HH:MM:SS and an empty fraction
/// with a note.
ParseResult<TimeOfDay> parseDICOMTime(std::string value);
/// DT reading: a date of eight digits, an optional time (missing digits count as zero) and an optional
/// UTC offset "+HH", "-HH", "+HHMM" or "-HHMM". With an offset the result is the UTC instant
/// (local time minus the offset); without one, the local time as it stands.
ParseResult<DateTime> parseDICOMDateTime(std::string value);

} // namespace Vexaluma::Dicom::Utils
