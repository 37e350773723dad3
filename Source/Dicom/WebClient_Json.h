#pragma once
// The DICOM JSON model (the form in which DICOMweb searches answer) and toolkit items, both ways.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class DcmItem;

namespace Vexaluma::Dicom {

/// Converts one object of the DICOM JSON model into a new item, attribute by attribute, each with the VR the
/// object gives (private tags included): sequences item by item, binary values from "InlineBinary" (base64 of
/// their little-endian bytes), a null among the values as an empty value in its place. An attribute given only
/// by a "BulkDataURI" becomes an empty element of its VR: the link is not followed. An attribute that cannot be
/// read is reported on the log channel "DicomWeb" and left out, and the first such report is kept in `problem`
/// when given; nothing throws. The text in the answer is UTF-8, so the item (and a sequence item that declared
/// a character set of its own) says so in its Specific Character Set whatever the answer declared.
DcmItem convertJsonToDcmItem(nlohmann::json const& json, std::string* problem = nullptr);

/// The item in the DICOM JSON model (sequences included, binary values as "InlineBinary"), as the toolkit
/// writes it; text is converted to UTF-8 first. A null value when the toolkit cannot write the item.
nlohmann::json convertDcmItemToJson(DcmItem const& item);

/// Why a value is not an object of the DICOM JSON model; empty when it is one. Such an object has only tags as
/// names (eight hexadecimal digits), each naming an object with a "vr" that is one of the model's; its "Value",
/// when present, is a list of what that VR takes (text or null; name objects or null; numbers within the VR's
/// range; DS and IS also as their text, SV and UV also as the decimal text of an integer they hold; tags;
/// objects such as this for a sequence, nested at most 64 deep; convertJsonToDcmItem keeps each value it takes),
/// and binary VRs (OB, OD, OF, OL, OV, OW, UN) come as base64 "InlineBinary" or a "BulkDataURI" instead.
std::string dicomJsonObjectProblem(nlohmann::json const& value);

/// Reads a JSON list of objects (a search answer) as its text arrives, handing over the text of one object at a
/// time, so that neither the whole answer nor a second copy of it is held. The objects' own text is checked by
/// whoever parses it; the reader checks the list around them.
class JsonObjectListReader
{
public:
	enum class Failure
	{
		None,
		NotJson, ///< the text is not JSON, or ends before the list does
		NotList, ///< JSON, but not a list
		NotObject, ///< an element of the list is not an object
		TooMany, ///< the list holds more elements than allowed
		Refused, ///< the element handler refused an element
	};
	/// Called with each element's text and its position (from 0); an error text refuses it and ends the reading.
	using ElementHandler = std::function<std::string(std::string_view text, std::size_t index)>;

	JsonObjectListReader(std::size_t maxElements, ElementHandler handler);

	/// The next piece of the text; false once the reading failed.
	bool feed(std::string_view data);
	/// The text is complete; false when it failed or the list is not closed.
	bool finish();

	Failure failure() const { return m_failure; }
	std::string const& error() const { return m_error; }
	std::size_t elements() const { return m_elements; }

private:
	enum class State
	{
		Start, ///< before the list (white space and a byte order mark may come)
		NotList, ///< the text does not start a list: kept (bounded) to say what it is
		BeforeFirst, ///< after "[": an element or "]"
		BeforeElement, ///< after ",": an element
		InElement, ///< inside an object
		AfterElement, ///< after an object: "," or "]"
		Done, ///< after "]": white space only
		Failed,
	};
	bool fail(Failure failure, std::string error);
	bool startElement(char c);

	std::size_t m_maxElements;
	ElementHandler m_handler;
	State m_state = State::Start;
	Failure m_failure = Failure::None;
	std::string m_error;
	std::size_t m_elements = 0;
	std::size_t m_bomBytes = 0;
	std::string m_text; ///< the element being read (or the start of what is not a list)
	std::size_t m_depth = 0;
	bool m_inString = false;
	bool m_escaped = false;
};

} // namespace Vexaluma::Dicom
