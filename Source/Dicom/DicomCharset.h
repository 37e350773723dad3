#pragma once
// Conversion of dataset text to UTF-8 by the Specific Character Set in force for an item.
//
// The toolkit converts the character sets its conversion library knows. Those it cannot convert here
// (ISO 2022 IR 87 and IR 159 for Japanese, ISO_IR 203) are decoded by this file: the ISO 2022 code
// extensions are interpreted here and each run of text is converted through Boost.Locale.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <optional>
#include <string>
#include <string_view>

class DcmDataset;
class DcmItem;

namespace Vexaluma::Dicom {
struct Error;
}

namespace Vexaluma::Dicom::Charset {

/// The Specific Character Set in force for an item and the item that declares it.
struct InForce
{
	/// The declared value, all terms joined by backslashes as stored; empty for the default repertoire.
	std::string charset;
	/// The nearest item (the item itself or an enclosing one) that holds (0008,0005); the outermost item
	/// when none does.
	DcmItem* owner = nullptr;
};

/// Looks for (0008,0005) in the item, then in the items that enclose it.
InForce charsetInForce(DcmItem& item);

/// Whether every text of the item (its sequences' items included) is plain seven-bit ASCII without escapes and in
/// memory, and no Specific Character Set is declared in it.
bool holdsPlainAsciiText(DcmItem& item);

/// True when the value declares UTF-8 ("ISO_IR 192") and nothing else.
bool isUtf8(std::string const& charset);

/// Whether the toolkit's own conversion can handle the declared value.
bool toolkitCanConvert(std::string const& charset);

/// Whether an item inside `item` (at any depth) declares a character set of its own. The toolkit's
/// conversion of an item ignores such declarations (it converts the whole item from the outer set).
bool declaresCharsetBelow(DcmItem& item);

/// Decodes one attribute value in the given character set (with ISO 2022 code extensions) to UTF-8.
/// Person names reset the code extensions at "^" and "=" as well as at the delimiters of every text.
/// Nothing when the text cannot be decoded or a term is unknown.
std::optional<std::string> decodeToUtf8(std::string_view bytes, std::string const& charset, bool personName);

/// Converts every text of `owner`, and of the items below it (each by the character set in force for
/// it), from `charset` to UTF-8, and declares "ISO_IR 192" in `owner` and in every item below it that
/// declared a character set of its own. All or nothing: when one value cannot be decoded nothing is
/// changed and the result is false.
bool convertItemToUtf8(DcmItem& owner, std::string const& charset);

/// Converts the text of `item` and of the items below it to UTF-8, from the character set in force for it
/// (or from `fromCharset` when one is given), and declares "ISO_IR 192". The one road of every conversion:
/// sets the toolkit cannot convert, and items that declare sets of their own, are decoded by this file. The
/// toolkit's conversion loop has no bound of its own when its conversion library meets text it cannot
/// read, so it is only given items whose every text beyond seven bits this file decodes. Bad, and nothing
/// changed, when a text cannot be decoded.
OFCondition convertToUtf8(DcmItem& item, std::string const& fromCharset = {});

/// What became of the text of a dataset that was loaded.
enum class DatasetText
{
	Converted, ///< UTF-8 now, and declared so
	ReadAsLatin1, ///< left as stored: it does not decode in its declared set (or, with none declared, is not ASCII)
	ReadAsGb18030 ///< GB18030 declared beside code extensions, which it has none of: converted from GB18030 alone
};

/// The conversion that every road gives a dataset it loads (a file, a folder, a DICOMDIR, a PACS, a DICOMweb
/// server): convertToUtf8, with plain ASCII text that declares no set declared UTF-8 without a walk through the
/// toolkit, and GB18030 beside code extensions read as GB18030 alone.
DatasetText convertDatasetToUtf8(DcmDataset& dataset);

/// The record of a loaded dataset whose text was not converted as it declares, naming where it came from;
/// nothing for text that was.
std::optional<Error> datasetTextRecord(DatasetText outcome, std::string const& location);

} // namespace Vexaluma::Dicom::Charset
