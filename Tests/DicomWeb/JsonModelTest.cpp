// The DICOM JSON model read into toolkit items (and written back), attribute by attribute.
#include "WebTestSupport.h"

#include "Common/LogCapture.h"
#include "Common/TestData.h"

#include "Dicom/WebClient_Json.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace Vexaluma;
using nlohmann::json;
namespace VT = Vexaluma::Test;

namespace {

// Only Error records logged on this channel are collected by convert(), so records from other
// channels cannot change the report counts that the cases compare.
constexpr char const* channel = "DicomWeb";

// The result of one conversion: the item that was built, and the error messages logged while it
// was built, in the order they were logged.
struct Converted
{
	DcmItem item;
	std::vector<std::string> reports;
};

// The log capture is alive for the whole conversion and ends at the return, so every error the
// conversion logs is kept and nothing logged afterwards is.
Converted convert(json const& value)
{
	// The capture must exist before the conversion starts; if it were created later, it would miss
	// the reports.
	VT::LogCapture log(Log::Level::Error);
	Converted out{Dicom::convertJsonToDcmItem(value), {}};
	// Both the channel and the level are filtered, which keeps the count exact. A case that
	// expects one report would fail if unrelated records were counted.
	for (auto const& record : log.records())
		if (record.channel == channel && record.level == Log::Level::Error)
			out.reports.push_back(record.message);
	return out;
}

/// The element's values as the toolkit prints them, backslash-separated; "<absent>" when missing.
std::string valueOf(DcmItem& item, DcmTagKey const& key)
{
	DcmElement* element = nullptr;
	// A failed lookup and a null element both give "<absent>". This lets the tables tell a stored
	// empty element ("") apart from no element.
	if (item.findAndGetElement(key, element).bad() || !element)
		return "<absent>";
	OFString text;
	// The values are joined with backslashes. Two CS values ORIGINAL and PRIMARY give
	// "ORIGINAL\PRIMARY", and an element with no values gives "".
	element->getOFStringArray(text);
	return text.c_str();
}

// One row of the per-attribute table. A single JSON member is converted on its own, and the
// outcome is checked in the item and in the log.
struct AttributeCase
{
	char const* name;
	// Written without braces; the loop wraps it in { } to make the object.
	char const* member; // the JSON object's one member, as text
	DcmTagKey tag;
	char const* value; // what the item holds; "<absent>" when nothing is stored
	// Matched as a prefix, so the logged message may go on past it. For example, "Invalid json for
	// tag 00100010: " matches whatever the parser appends.
	char const* report; // start of the one report expected; empty for none
};

// Each row is independent. SCOPED_TRACE names the failing row, and the loop goes on to the next
// one.
TEST(JsonModel, EachAttributeIsReadByItsVrOrReportedAndLeftOut)
{
	// An attribute that cannot be read is left out of the item and reported once. It is never
	// stored cut down or wrapped: US 70000 gives "<absent>", not 70000 - 65536 = 4464.
	std::vector<AttributeCase> const cases = {
		// text, person names and the VR spelling
		{"person name object", R"("00100010": {"vr": "PN", "Value": [{"Alphabetic": "Doe^John"}]})", DCM_PatientName,
			"Doe^John", ""},
		{"lower-case vr", R"("00100010": {"vr": "pn", "Value": [{"Alphabetic": "Doe^John"}]})", DCM_PatientName,
			"Doe^John", ""},
		{"vr with a blank", R"("00100010": {"vr": "P N", "Value": ["x"]})", DCM_PatientName, "<absent>",
			"Unsupported VR P N for tag 00100010"},
		{"no vr", R"("00100010": {"Value": ["x"]})", DCM_PatientName, "<absent>", "Invalid json for tag 00100010: "},
		{"alphabetic and phonetic groups",
			R"("00100010": {"vr": "PN", "Value": [{"Alphabetic": "A", "Phonetic": "P"}]})", DCM_PatientName, "A==P",
			""},
		{"ideographic group only", R"("00100010": {"vr": "PN", "Value": [{"Ideographic": "I"}]})", DCM_PatientName,
			"=I", ""},
		{"empty name object and null", R"("00100010": {"vr": "PN", "Value": [{}, null]})", DCM_PatientName, "\\", ""},
		{"two names as strings", R"("00100010": {"vr": "PN", "Value": ["Doe^John", "Roe^Jane"]})", DCM_PatientName,
			"Doe^John\\Roe^Jane", ""},
		{"a name group that is a number", R"("00100010": {"vr": "PN", "Value": [{"Alphabetic": 5}]})", DCM_PatientName,
			"<absent>", "Invalid json for tag 00100010: "},
		{"no Value: an empty element", R"("00080060": {"vr": "CS"})", DCM_Modality, "", ""},
		{"an empty Value", R"("00080060": {"vr": "CS", "Value": []})", DCM_Modality, "", ""},
		{"a null Value", R"("00080060": {"vr": "CS", "Value": null})", DCM_Modality, "", ""},
		{"a bare string in place of the list", R"("00080060": {"vr": "CS", "Value": "ABC"})", DCM_Modality, "ABC", ""},
		{"two texts", R"("00080008": {"vr": "CS", "Value": ["ORIGINAL", "PRIMARY"]})", DCM_ImageType,
			"ORIGINAL\\PRIMARY", ""},
		{"a number for a text VR", R"("00080060": {"vr": "CS", "Value": [1]})", DCM_Modality, "<absent>",
			"Invalid json for tag 00080060: "},
		{"null inside the values: an empty value in its place", R"("00080008": {"vr": "CS", "Value": ["A", null]})",
			DCM_ImageType, "A\\", ""},
		// binary numbers
		{"US", R"("00280010": {"vr": "US", "Value": [512]})", DCM_Rows, "512", ""},
		{"US too large is refused, not wrapped", R"("00280010": {"vr": "US", "Value": [70000]})", DCM_Rows, "<absent>",
			"Invalid json for tag 00280010: 70000 is out of range"},
		{"US negative is refused", R"("00280010": {"vr": "US", "Value": [-1]})", DCM_Rows, "<absent>",
			"Invalid json for tag 00280010: -1 is out of range"},
		{"SS too large is refused", R"("00189219": {"vr": "SS", "Value": [40000]})", DcmTagKey(0x0018, 0x9219),
			"<absent>", "Invalid json for tag 00189219: "},
		// 64-bit integers: a number beyond the range is refused whether the parser kept it as an integer or could
		// only hold it as a rounded double (2^64 and anything below -2^63 round onto a limit)
		{"UV largest", R"("00720083": {"vr": "UV", "Value": [18446744073709551615]})", DCM_SelectorUVValue,
			"18446744073709551615", ""},
		{"UV 2^64 is refused, not stored as 0", R"("00720083": {"vr": "UV", "Value": [18446744073709551616]})",
			DCM_SelectorUVValue, "<absent>", "Invalid json for tag 00720083: "},
		{"UV 2^64 written as a fraction", R"("00720083": {"vr": "UV", "Value": [1.8446744073709552e19]})",
			DCM_SelectorUVValue, "<absent>", "Invalid json for tag 00720083: "},
		{"UV far beyond", R"("00720083": {"vr": "UV", "Value": [1e300]})", DCM_SelectorUVValue, "<absent>",
			"Invalid json for tag 00720083: "},
		{"UV negative", R"("00720083": {"vr": "UV", "Value": [-1]})", DCM_SelectorUVValue, "<absent>",
			"Invalid json for tag 00720083: "},
		{"UV as a double within range", R"("00720083": {"vr": "UV", "Value": [1.5e19]})", DCM_SelectorUVValue,
			"15000000000000000000", ""},
		{"SV smallest and largest",
			R"("00720082": {"vr": "SV", "Value": [-9223372036854775808, 9223372036854775807]})", DCM_SelectorSVValue,
			"-9223372036854775808\\9223372036854775807", ""},
		{"SV one below its minimum is refused, not clamped",
			R"("00720082": {"vr": "SV", "Value": [-9223372036854775809]})", DCM_SelectorSVValue, "<absent>",
			"Invalid json for tag 00720082: "},
		{"SV far below its minimum", R"("00720082": {"vr": "SV", "Value": [-1e19]})", DCM_SelectorSVValue, "<absent>",
			"Invalid json for tag 00720082: "},
		{"SV 2^63", R"("00720082": {"vr": "SV", "Value": [9223372036854775808]})", DCM_SelectorSVValue, "<absent>",
			"Invalid json for tag 00720082: "},
		{"SV 2^63 written as a fraction", R"("00720082": {"vr": "SV", "Value": [9.223372036854775807e18]})",
			DCM_SelectorSVValue, "<absent>", "Invalid json for tag 00720082: "},
		{"SL fraction cut toward zero", R"("00186020": {"vr": "SL", "Value": [1.9]})", DCM_ReferencePixelX0, "1", ""},
		{"SL two values", R"("00186020": {"vr": "SL", "Value": [1, -2]})", DCM_ReferencePixelX0, "1\\-2", ""},
		{"FL from true", R"("00089459": {"vr": "FL", "Value": [true]})", DcmTagKey(0x0008, 0x9459), "1", ""},
		{"FL text is not read", R"("00089459": {"vr": "FL", "Value": ["1.5"]})", DcmTagKey(0x0008, 0x9459), "<absent>",
			"Invalid json for tag 00089459: "},
		{"FD two values", R"("00189087": {"vr": "FD", "Value": [1000, 0.5]})", DCM_DiffusionBValue, "1000\\0.5", ""},
		// decimal and integer strings
		{"DS number", R"("00180050": {"vr": "DS", "Value": [2.5]})", DCM_SliceThickness, "2.500000", ""},
		{"DS text with exponent", R"("00180050": {"vr": "DS", "Value": ["1e3"]})", DCM_SliceThickness, "1000.000000",
			""},
		{"DS text with a tail is no decimal", R"("00180050": {"vr": "DS", "Value": ["12abc"]})", DCM_SliceThickness,
			"<absent>", "Invalid json for tag 00180050: \"12abc\" is not a decimal that DS holds"},
		{"DS text that is no number", R"("00180050": {"vr": "DS", "Value": ["abc"]})", DCM_SliceThickness, "<absent>",
			"Invalid json for tag 00180050: \"abc\" is not a decimal that DS holds"},
		{"DS two numbers", R"("00280030": {"vr": "DS", "Value": [1, 2]})", DCM_PixelSpacing, "1.000000\\2.000000", ""},
		{"DS too small for six decimals keeps its value", R"("00180050": {"vr": "DS", "Value": [1e-7]})",
			DCM_SliceThickness, "1e-07", ""},
		{"DS too long for six decimals stays within 16 characters",
			R"("00180050": {"vr": "DS", "Value": [123456789012.25]})", DCM_SliceThickness, "123456789012.25", ""},
		{"IS text", R"("00200013": {"vr": "IS", "Value": ["42"]})", DCM_InstanceNumber, "42", ""},
		{"IS number with a fraction", R"("00200013": {"vr": "IS", "Value": [42.7]})", DCM_InstanceNumber, "42", ""},
		{"IS text with a fraction is no integer", R"("00200013": {"vr": "IS", "Value": ["42.7"]})", DCM_InstanceNumber,
			"<absent>", "Invalid json for tag 00200013: \"42.7\" is not an integer that IS holds"},
		{"IS text that is no number", R"("00200013": {"vr": "IS", "Value": ["x"]})", DCM_InstanceNumber, "<absent>",
			"Invalid json for tag 00200013: \"x\" is not an integer that IS holds"},
		// tags and VRs that are not read
		{"seven characters", R"("0010001": {"vr": "PN", "Value": ["x"]})", DCM_PatientName, "<absent>",
			"'0010001' is not a valid DICOM tag, ignoring."},
		{"nine characters", R"("001000100": {"vr": "PN", "Value": ["x"]})", DCM_PatientName, "<absent>",
			"'001000100' is not a valid DICOM tag, ignoring."},
		{"letters that are not hexadecimal", R"("zz100010": {"vr": "PN", "Value": ["x"]})", DCM_PatientName, "<absent>",
			"'zz100010' contains invalid characters fro a DICOM tag, ignoring: stoi"},
		{"a sign in a half", R"("-0010010": {"vr": "PN", "Value": ["x"]})", DCM_PatientName, "<absent>",
			"'-0010010' contains invalid characters fro a DICOM tag, ignoring: stoi"},
		{"a sequence (its items are read too; a sequence prints no value)",
			R"("00081140": {"vr": "SQ", "Value": [{"00081150": {"vr": "UI", "Value": ["1.2"]}}]})",
			DCM_ReferencedImageSequence, "", ""},
		{"binary data from base64", R"("7FE00010": {"vr": "OB", "InlineBinary": "AAECAw=="})", DCM_PixelData,
			"00\\01\\02\\03", ""},
		{"a null among numbers, which have no empty value", R"("00181310": {"vr": "US", "Value": [128, null]})",
			DCM_AcquisitionMatrix, "<absent>", "Invalid json for tag 00181310: "},
		{"a tag the dictionary does not know, with the answer's VR", R"("00091001": {"vr": "LO", "Value": ["x"]})",
			DcmTagKey(0x0009, 0x1001), "x", ""},
		{"a VR that is not one of the model's", R"("00091001": {"vr": "XX", "Value": ["x"]})",
			DcmTagKey(0x0009, 0x1001), "<absent>", "Unsupported VR XX for tag 00091001"},
		{"attribute tags become tag values", R"("00209165": {"vr": "AT", "Value": ["00100010", "0020000d"]})",
			DCM_DimensionIndexPointer, "(0010,0010)\\(0020,000d)", ""},
		{"an attribute tag that is not hexadecimal", R"("00209165": {"vr": "AT", "Value": ["0010zz10"]})",
			DCM_DimensionIndexPointer, "<absent>",
			"'00209165' contains invalid characters fro a DICOM tag, ignoring: stoi"},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The member text becomes a one-attribute object, for example {"00280010": {"vr": "US",
		// "Value": [512]}}.
		auto converted = convert(json::parse(std::string("{") + c.member + "}"));
		EXPECT_EQ(valueOf(converted.item, c.tag), c.value);
		// An empty report string means none is expected; *c.report tests its first character.
		if (*c.report)
		{
			// ASSERT ends this case before reports[0] is indexed when the count is wrong.
			ASSERT_EQ(converted.reports.size(), 1u);
			// rfind(prefix, 0) returns 0 only when the message starts with the prefix, so it works
			// as a starts-with test.
			EXPECT_EQ(converted.reports[0].rfind(c.report, 0), 0u) << converted.reports[0];
		}
		else
			EXPECT_TRUE(converted.reports.empty()) << converted.reports.front();
	}
}

// An empty object and null both give an empty item with no report. A string or number gives one
// report for a member named '', and an array gives one report per element, named by its index.
TEST(JsonModel, ValuesThatAreNotObjectsGiveEmptyItemsAndOneReportPerMember)
{
	struct Case
	{
		char const* json;
		// Compared as a whole vector, so both the number of reports and their order must match.
		std::vector<std::string> reports;
	};
	std::vector<Case> const cases = {
		{"{}", {}},
		{"null", {}},
		{"\"text\"", {"'' is not a valid DICOM tag, ignoring."}},
		{"42", {"'' is not a valid DICOM tag, ignoring."}},
		{"[1, 2]", {"'0' is not a valid DICOM tag, ignoring.", "'1' is not a valid DICOM tag, ignoring."}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.json);
		auto converted = convert(json::parse(c.json));
		// card() counts the item's elements. Zero means nothing was stored, not even an empty
		// element.
		EXPECT_EQ(converted.item.card(), 0u);
		EXPECT_EQ(converted.reports, c.reports);
	}
}

TEST(JsonModel, MembersAreWalkedInNameOrderSoTheLaterSpellingOfATagWins)
{
	// "0008001A" sorts before "0008001a": the lower-case member replaces the upper-case one.
	auto converted =
		convert(json::parse(R"({"0008001a": {"vr": "UI", "Value": ["1.2"]}, "0008001A": {"vr": "UI", "Value": ["1.1"]},
	                                         "00080060": {"vr": "CS", "Value": [1]}, "00100020": {"vr": "LO", "Value": ["ID"]}})"));
	// nlohmann::json keeps object members in sorted key order. 'A' (0x41) sorts before 'a' (0x61),
	// and both keys name tag (0008,001A), so "1.2" is stored last.
	EXPECT_EQ(valueOf(converted.item, DcmTagKey(0x0008, 0x001A)), "1.2");
	// One bad attribute leaves the others in.
	EXPECT_EQ(valueOf(converted.item, DCM_PatientID), "ID");
	// The one report comes from Modality, where [1] is a number for a CS. The valid members around
	// it are still stored.
	EXPECT_EQ(converted.reports.size(), 1u);
}

TEST(JsonModel, TextIsUtf8WhateverCharacterSetTheObjectDeclares)
{
	auto converted = convert(json::parse(R"({"00080005": {"vr": "CS", "Value": ["ISO_IR 100"]},
	                                         "00100010": {"vr": "PN", "Value": [{"Alphabetic": "Müller^Jürgen"}]}})"));
	// The declared ISO_IR 100 is replaced by ISO_IR 192, because the text is stored as the UTF-8
	// the JSON carried.
	EXPECT_EQ(valueOf(converted.item, DCM_SpecificCharacterSet), "ISO_IR 192");
	EXPECT_EQ(valueOf(converted.item, DCM_PatientName), "Müller^Jürgen");
	auto undeclared = convert(json::parse(R"({"00100010": {"vr": "PN", "Value": ["Ærø"]}})"));
	// Non-ASCII text with no declared character set also gets ISO_IR 192 added.
	EXPECT_EQ(valueOf(undeclared.item, DCM_SpecificCharacterSet), "ISO_IR 192");
	auto ascii = convert(json::parse(R"({"00100010": {"vr": "PN", "Value": ["Doe"]}})"));
	// Text that is pure ASCII adds no Specific Character Set element.
	EXPECT_EQ(valueOf(ascii.item, DCM_SpecificCharacterSet), "<absent>");
}

// Values at and around the bounds of each VR that takes numbers, as JSON numbers and as strings: a value the
// check takes is stored by the conversion as exactly that value; the others fail the check.
TEST(JsonModel, WhatTheCheckTakesTheConversionKeepsExactly)
{
	struct Case
	{
		char const* vr;
		char const* values; // the JSON list
		// nullptr means the check must refuse the value; for such rows the conversion's result is
		// not asserted.
		char const* stored; // what the item holds; nullptr: refused
	};
	// For example, UV takes 2^64 - 1 = 18446744073709551615 and refuses 18446744073709551616. As
	// text it takes leading zeros and a "+" sign, but refuses a leading blank, an exponent, an
	// empty string and a lone "-".
	std::vector<Case> const cases = {
		// UV: 0 and 2^64 - 1, negative zero, and one beyond either end, as numbers and as text
		{"UV", "[0, -0, 1]", "0\\0\\1"},
		{"UV", "[-0.0]", "0"},
		{"UV", "[18446744073709551615]", "18446744073709551615"},
		{"UV", "[18446744073709551616]", nullptr},
		{"UV", "[-1]", nullptr},
		{"UV", R"(["0", "-0", "+1"])", "0\\0\\1"},
		{"UV", R"(["18446744073709551615"])", "18446744073709551615"},
		{"UV", R"(["0018446744073709551615"])", "18446744073709551615"},
		{"UV", R"(["18446744073709551616"])", nullptr},
		{"UV", R"(["-1"])", nullptr},
		{"UV", R"(["1e3"])", nullptr},
		{"UV", R"([" 1"])", nullptr},
		{"UV", R"([""])", nullptr},
		{"UV", R"(["-"])", nullptr},
		// SV: -2^63 and 2^63 - 1 and one beyond either end
		{"SV", "[-9223372036854775808, 9223372036854775807, -0]", "-9223372036854775808\\9223372036854775807\\0"},
		{"SV", "[-9223372036854775809]", nullptr},
		{"SV", "[9223372036854775808]", nullptr},
		{"SV", R"(["-9223372036854775808", "9223372036854775807", "-0"])",
			"-9223372036854775808\\9223372036854775807\\0"},
		{"SV", R"(["-9223372036854775809"])", nullptr},
		{"SV", R"(["9223372036854775808"])", nullptr},
		{"SV", R"([1, "2"])", "1\\2"},
		// the narrower integers take numbers only
		{"US", "[0, -0, 65535]", "0\\0\\65535"},
		{"US", "[65536]", nullptr},
		{"US", "[-1]", nullptr},
		{"US", R"(["5"])", nullptr},
		{"SS", "[-32768, 32767]", "-32768\\32767"},
		{"SS", "[-32769]", nullptr},
		{"UL", "[4294967295, -0]", "4294967295\\0"},
		{"UL", "[4294967296]", nullptr},
		{"SL", "[-2147483648, 2147483647]", "-2147483648\\2147483647"},
		{"SL", "[2147483648]", nullptr},
		// DS text is written anew from its value, unless its value is too small for a double
		{"DS", R"(["1e-400", "-1E-330"])", "1e-400\\-1E-330"},
		{"DS", R"(["1e3", "  -2.5", "+.5E-2"])", "1000.000000\\-2.500000\\0.005000"},
		{"DS", R"(["0x10"])", "16.000000"},
		{"DS", R"(["1e400"])", nullptr},
		{"DS", R"(["12abc"])", nullptr},
		{"DS", "[2.5, -0]", "2.500000\\0.000000"},
		// IS: the integers of 32 bits, as text and as numbers
		{"IS", R"(["2147483647", "-2147483648", "+7"])", "2147483647\\-2147483648\\7"},
		{"IS", R"(["2147483648"])", nullptr},
		{"IS", R"(["42.7"])", nullptr},
		{"IS", "[2147483647, -0, 42.0]", "2147483647\\0\\42"},
		{"IS", "[2147483648]", nullptr},
	};
	for (Case const& c : cases)
	{
		// Every row uses tag (0009,1010), a tag in odd group 0009, so the VR comes from the JSON
		// text of the row.
		std::string const text = std::string(R"({"00091010": {"vr": ")") + c.vr + R"(", "Value": )" + c.values + "}}";
		SCOPED_TRACE(text);
		json const value = json::parse(text);
		// Returns "" when the object is accepted, and a description otherwise. It gets the same
		// parsed value as the conversion, so the two are compared row by row.
		std::string const problem = Dicom::dicomJsonObjectProblem(value);
		std::string conversionProblem;
		VT::LogCapture log(Log::Level::Error);
		// The second argument receives the conversion's own problem text. It must stay empty for
		// every row the check accepts.
		DcmItem item = Dicom::convertJsonToDcmItem(value, &conversionProblem);
		// For refused rows only the check's objection is required; whatever the conversion stored
		// is not looked at.
		if (!c.stored)
		{
			EXPECT_NE(problem, "") << "the check takes it";
			continue;
		}
		EXPECT_EQ(problem, "");
		EXPECT_EQ(conversionProblem, "");
		// The stored text must match exactly. For example, -0 is stored as 0, and DS "1e3" is
		// rewritten as "1000.000000".
		EXPECT_EQ(valueOf(item, DcmTagKey(0x0009, 0x1010)), c.stored);
	}
}

// pydicom's reading of the same files is the reference: every attribute but sequences and binary data
// (private ones included) holds the same values.
TEST(JsonModel, RealSamplesGiveWhatPydicomReads)
{
	// Two sample JSON files. The reference holds pydicom's values for each one, keyed by the
	// file's path.
	std::vector<std::string> const files = {VT::pydicomFile("test1.json"), VT::pydicomFile("test_PN.json")};
	json const reference = VT::pydicomJsonValues(files);
	std::size_t compared = 0;
	for (auto const& file : files)
	{
		SCOPED_TRACE(file);
		auto converted = convert(json::parse(VT::readFileBytes(file)));
		// expectSameAsPydicom returns how many attributes it compared. .at(0) takes the first
		// entry that the reference lists for the file.
		compared += VT::expectSameAsPydicom(converted.item, reference.at(file).at(0));
	}
	// The lower bound stops a conversion that dropped most attributes from passing by comparing
	// only a few.
	EXPECT_GT(compared, 80u);
}

TEST(JsonModel, AnItemWrittenAsJsonReadsBackTheSame)
{
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(VT::pydicomFile("CT_small.dcm").c_str()).good());
	DcmDataset& dataset = *file.getDataset();
	// Writes the loaded dataset as a DICOM JSON model object, ready for the read path below.
	json const written = Dicom::convertDcmItemToJson(dataset);
	ASSERT_TRUE(written.is_object());
	// Keys are written as eight upper-case hexadecimal digits, for example "0020000D" for the
	// Study Instance UID.
	EXPECT_EQ(written.at("0020000D").at("Value").at(0), valueOf(dataset, DCM_StudyInstanceUID));
	// A person name is written as an object whose "Alphabetic" member holds the name text.
	EXPECT_EQ(written.at("00100010").at("Value").at(0).at("Alphabetic"), valueOf(dataset, DCM_PatientName));
	// The written JSON is read back through the same path as any received answer, with its reports
	// collected.
	auto back = convert(written);
	for (DcmTagKey key :
		{DCM_StudyInstanceUID, DCM_PatientName, DCM_Rows, DCM_Columns, DCM_ImageType, DCM_InstanceNumber})
		EXPECT_EQ(valueOf(back.item, key), valueOf(dataset, key)) << DcmTag(key).getTagName();
	// Reading rewrites DS text from its value (2.5 becomes "2.500000"), so slice thickness is
	// compared as a number rather than as text.
	EXPECT_NEAR(
		std::stod(valueOf(back.item, DCM_SliceThickness)), std::stod(valueOf(dataset, DCM_SliceThickness)), 1e-9);
}

} // namespace
