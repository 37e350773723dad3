#pragma once
// Free functions of the DICOM layer: UIDs, dates, times and date-times, person names and patient sex;
// location strings and URL queries; dataset utilities.
#include "Dicom/DicomError.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Filesystem/Url.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/oftypes.h>

#include <date/date.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;
class DcmFileFormat;
class DcmItem;
class OFCondition;
namespace Vexaluma {
class Properties;
template <class T>
class TypedImage;
} // namespace Vexaluma
namespace Vexaluma::Dicom {
class ArrivingFileFormat;
class IOD;
}

namespace Vexaluma::Dicom::Utils {

// ---- UIDs -------------------------------------------------------------------------------------------------

/// The toolkit's instance and series UID roots.
inline constexpr char const* instanceUidRoot = "1.2.276.0.7230010.3.1.4";
inline constexpr char const* seriesUidRoot = "1.2.276.0.7230010.3.1.3";

/// A new, unique UID below `root` (the toolkit's instance root when empty), for a dataset that this process writes.
/// Under a pseudonymisation profile that replaces UIDs it is noted as pseudonymous already (see
/// noteGeneratedUid), so that a later load of the written file keeps it.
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

namespace Vexaluma::Dicom {

/// A parsed dataset (shared with the cache and other holders) and the IOD built for it (owned; may be
/// null). Movable, not copyable; the IOD goes before the pair's share of the dataset.
struct DatasetIodPair
{
	DatasetIodPair(std::shared_ptr<DcmDataset> dataset, std::unique_ptr<IOD>&& iod);
	DatasetIodPair(DatasetIodPair&& other) noexcept;
	DatasetIodPair& operator=(DatasetIodPair&& other) noexcept;
	DatasetIodPair(DatasetIodPair const&) = delete;
	DatasetIodPair& operator=(DatasetIodPair const&) = delete;
	~DatasetIodPair();

	std::shared_ptr<DcmDataset> dataset;
	std::unique_ptr<IOD> iod;
};

namespace Utils {

// ---- Location strings and URL queries --------------------------------------------------------------------

/// The selectors of one location: Study Instance UID ("study"), Series Instance UID ("series", or a first
/// query part without a key) and SOP Instance UID (the URL fragment); each empty when not given.
struct UrlQueries
{
	std::string study;
	std::string series;
	std::string instance;

	bool operator==(UrlQueries const& other) const;
	bool operator!=(UrlQueries const& other) const { return !(*this == other); }
};

/// A location as a URL: texts beginning with "file:/", "pacs://", "http://" or "https://" are parsed as
/// they are; anything else is a local path, whose query (if any) follows its last "?".
Filesystem::Url parseUserInput(std::string const& input);
/// The study, series and instance selectors of a URL.
UrlQueries parseUrlQueries(Filesystem::Url const& url);
/// Why a text cannot be a UID (1 to 64 characters of digits and dots, with a digit on either side of each dot), in
/// words that do not repeat the text; empty when it is a well-formed UID.
std::string whyNotUid(std::string const& text);
/// A location as every record, log line, error text and report shows it: without user information and without the
/// value of any query or fragment part, whatever its key (ShownUrl::shown).
std::string shownLocation(Filesystem::Url const& url);
/// A location as a data source keeps it to load it again: without user information, with the query parts that a
/// road reads and whose values are what that road takes (a well-formed UID for "study", "series" or a first part
/// without a key; an integer for a folder's "recursive" and "ignoreNonDicom"), and with a fragment only when it is a
/// UID. Every other part is dropped, whatever its key.
Filesystem::Url sourceLocation(Filesystem::Url const& url);
/// A warning about a DICOMweb server address (no http(s) scheme, or a path to the /studies endpoint), or
/// the empty text.
std::string checkDicomWebUrlWarnings(std::string const& url);

// ---- Dataset utilities -----------------------------------------------------------------------------------

/// Whether the bytes start with the "DICM" marker, at offset 0 or at the Part 10 preamble's end (128).
bool hasDicomHeader(char const* data, std::size_t size);
bool hasDicomHeader(std::vector<char> const& bytes);
/// The same test on the first bytes of a file; false when it cannot be read.
bool hasDicomHeader(std::string const& path);

/// Parses a Part 10 file (or a bare dataset) held in memory and converts its texts to UTF-8; null on
/// failure. The buffer is not kept.
std::shared_ptr<DcmDataset> datasetFromBuffer(void const* data, std::size_t size);

/// Reads a Part 10 file (or a bare dataset) held in memory into `fileFormat`, with its own transferInit and
/// transferEnd. A value is allocated at the length it claims only when the buffer holds that many bytes, so a
/// few bytes that claim gigabytes are refused instead of allocated. Every value is read before this returns
/// and none keeps a way back into the buffer (compacting the dataset drops nothing): the buffer is not kept.
/// `maxReadLength` is the least read length used. On failure the file format is left empty.
///
/// What the read may cost (see ReadWork) is paid by the bytes that arrived from outside: the bytes themselves, unless
/// they were decoded from `arrived` bytes (an answer in a content encoding). A deflated dataset is paid by its
/// deflated bytes, its inflation included.
/// The dataset read keeps the bytes that paid for it where they were fewer than it was read from (ArrivedDataset):
/// what a load builds of it after the read is paid from those too.
OFCondition readFromBuffer(ArrivingFileFormat& fileFormat, void const* data, std::size_t size, Uint32 maxReadLength = 4096,
	std::uint64_t arrived = ~std::uint64_t(0));

/// As readFromBuffer, but the bytes belong to `owner` and are never changed: the dataset's top-level Pixel Data,
/// when longer than `maxReadLength`, stays in them and is read from there when asked for (each stream over it
/// keeps the bytes alive), so the pixels are not copied to be parsed. Every other value is read before this
/// returns. A value that claims more than the bytes hold after it is refused. A deflated dataset is read as
/// readFromBuffer reads it.
OFCondition readFromSharedBuffer(ArrivingFileFormat& fileFormat, std::shared_ptr<void const> owner, void const* data,
	std::size_t size, Uint32 maxReadLength = 4096, std::uint64_t arrived = ~std::uint64_t(0));

/// Runs `write` with the name of a file that lives in this process's memory only, and reads what it wrote as
/// readFromSharedBuffer does: the toolkit's writers fill it without parsing, nothing lands in a folder, and values
/// longer than `maxReadLength` stay in its pages until the dataset lets them go. Fails with write's condition, or
/// when the file cannot be made or is empty.
OFCondition readWrittenInMemory(ArrivingFileFormat& fileFormat,
	std::function<OFCondition(std::string const& path)> const& write, Uint32 maxReadLength = 4096);

/// Whether the file meta information at the start of the bytes names the deflated transfer syntax (the
/// toolkit reads such files through an inflating stream, which reads every value at once: see
/// readFromBuffer).
bool declaresDeflatedDataset(void const* data, std::size_t size);

/// Checks the values that have not been read from their source yet (longer than the read length the item
/// was read with): each must claim at most `sourceSize` bytes. Bad, naming the first offending attribute,
/// when one claims more; reading it would allocate what it claims.
OFCondition checkUnreadValueLengths(DcmItem& item, std::uint64_t sourceSize);

/// Gives the attributes whose VR depends on Pixel Representation (US or SS) and that a read left undecided the VR
/// that Pixel Representation in force says, as a reader of implicit VR settles them: signed where it is 1. The
/// item's own Pixel Representation, else `pixelRepresentation`, is in force, and so on down its sequences.
void settleAmbiguousVrs(DcmItem& item, std::optional<Uint16> pixelRepresentation);

/// Writes the attributes named by the parameters (values as text) and sub-blocks (sequence items) of
/// `properties` into `item`. Names are dictionary keywords or "gggg,eeee". Refused entries (unknown names, a
/// value that the attribute's VR or VM does not take) are logged on "DICOM" and not written. readOnlyTags is not
/// consulted: callers that must protect those attributes filter first.
void convertPropertiesToDataset(Properties const& properties, DcmItem& item);
/// What convertPropertiesToDataset would refuse in `properties`: one message per entry, in its words.
std::vector<std::string> refusedExtraTags(Properties const& properties);

/// One attribute of the item (not searched in sequences) as UTF-8 text; nothing when absent or unreadable.
std::optional<std::string> queryElement(DcmItem& item, TagProxy tag);
std::optional<std::string> queryElement(DcmDataset& dataset, TagProxy tag);

/// An 8-bit preview of one frame (by default the Representative Frame Number, else the middle frame),
/// windowed as the dataset says or from minimum to maximum; nothing when it cannot be rendered. With
/// `cloneDataset` the caller's dataset stays untouched.
std::unique_ptr<TypedImage<unsigned char>> generatePreview(
	DcmDataset& dataset, bool cloneDataset, std::optional<int> frame);

/// Sets the toolkit's log level from a framework level (Trace .. Off); higher values give Info.
void setDcmLogLevel(Log::Level level);

/// Orders toolkit tag keys by group, then element.
struct DcmTagKeyStlComp
{
	bool operator()(DcmTagKey const& a, DcmTagKey const& b) const;
};

/// Attributes that describe the pixel data, the object's identity or its encoding: users must not set them
/// as extra attributes. Built when the library is loaded.
extern std::set<DcmTagKey, DcmTagKeyStlComp> const readOnlyTags;

} // namespace Utils
} // namespace Vexaluma::Dicom
