// Work that grows with what arrives, not faster. The toolkit finds the n-th value of a text by reading the text
// from its start, and inserts each element it reads by a search from the end of its item: a few MB of values, or of
// elements in descending tag order, would hold a load or a search for minutes. Each road reads every value once, and
// a read that costs more processor time than its bytes allow is ended and refused.
#include "Common/FileBytes.h"
#include "Common/ProcessorTime.h"
#include "Common/ReadRefusal.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomArrivedDataset.h>
#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/DicomUtils_Values.h>
#include <Dicom/WebClient_Json.h>
#include <Dicom/WebClient_Multipart.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
namespace VT = Vexaluma::Test;
using VT::readFileBytes;
using VT::writeFileBytes;

namespace {

/// Processor seconds of `work` for `small` and for four times as much: the larger must cost at most about four times
/// the smaller, with an allowance for what the road costs once. Quadratic work costs sixteen times.
void expectLinear(std::function<void(std::size_t)> const& work, std::size_t small)
{
	double const once = VT::processorSecondsOf([&] { work(small); });
	double const four = VT::processorSecondsOf([&] { work(4 * small); });
	double const allowance = 0.05 * VT::sanitizerSlowdown;
	EXPECT_LT(four, 6 * once + allowance) << small << " took " << once << " s, " << 4 * small << " took " << four << " s";
}

// The values of a text attribute: `count` values of `vr`.
std::vector<std::string> textValues(std::string const& vr, std::size_t count)
{
	std::vector<std::string> values;
	values.reserve(count);
	for (std::size_t i = 0; i < count; ++i)
		values.push_back(vr == "DS" ? fmt::format("{}.5", i % 1000)
				: vr == "UI"    ? fmt::format("1.2.{}", i)
				: vr == "CS"    ? std::string("AB")
								: fmt::format("v{}", i % 100));
	return values;
}

std::string joined(std::vector<std::string> const& values)
{
	std::string out;
	for (std::string const& value : values)
		out += (out.empty() ? "" : "\\") + value;
	return out;
}

struct TextAttribute
{
	char const* vr;
	DcmTagKey tag;
};
TextAttribute const textAttributes[] = {{"CS", DCM_ImageType}, {"DS", DCM_ImagePositionPatient},
	{"LO", DCM_DeidentificationMethod}, {"UI", DCM_SOPInstanceUID}, {"SH", DCM_StationName},
	{"CS", DCM_ScanningSequence}};

// CT_small's dataset (explicit VR little endian), and the file it comes from.
std::string ctSmall()
{
	return readFileBytes(VT::pydicomFile("CT_small.dcm"));
}

// Private elements (000B,1000) on, `count` of them, LO of two bytes each, in ascending or descending tag order.
std::string privateElements(std::size_t count, bool descending)
{
	std::string out;
	out.reserve(count * 10);
	for (std::size_t i = 0; i < count; ++i)
	{
		std::size_t const n = descending ? count - 1 - i : i;
		unsigned const group = 0x000B + 2 * unsigned(n / 0xF000);
		unsigned const element = 0x1000 + unsigned(n % 0xF000);
		char const bytes[] = {char(group & 0xFF), char(group >> 8), char(element & 0xFF), char(element >> 8), 'L', 'O',
			2, 0, 'x', ' '};
		out.append(bytes, sizeof bytes);
	}
	return out;
}

// The roads that read outside bytes through the element-order bound. `reads` says whether the road read the bytes;
// `recorded` receives whether the road said that the order refused them.
struct OrderRoad
{
	char const* name;
	std::function<bool(std::string const& bytes, bool& recorded)> reads;
};
std::vector<OrderRoad> orderRoads(VT::ScratchDir const& dir)
{
	return {
		{"buffer",
			[](std::string const& bytes, bool& recorded) {
				Vexaluma::Dicom::ArrivingFileFormat format;
				OFCondition const read = Dicom::Utils::readFromBuffer(format, bytes.data(), bytes.size());
				recorded = VT::statesMeasuredCost(read.text(), "processor time");
				return read.good();
			}},
		{"file",
			[&dir](std::string const& bytes, bool& recorded) {
				writeFileBytes(dir.file("order.dcm"), bytes);
				DatasetCache cache(100);
				std::vector<std::string> texts;
				cache.registerErrorHandler([&texts](Error const& e) { texts.push_back(e.message); });
				bool const read = cache.loadFromFile(dir.file("order.dcm"), nullptr, true) != nullptr;
				recorded = !texts.empty() && VT::statesMeasuredCost(texts[0], "processor time");
				return read;
			}},
		{"multipart part",
			[](std::string const& bytes, bool& recorded) {
				MultipartDicomReader reader("B", 1 << 20);
				std::string const body = "--B\r\nContent-Type: application/dicom\r\n\r\n" + bytes + "\r\n--B--\r\n";
				bool const read = reader.consume(body) && reader.finish();
				recorded = VT::statesMeasuredCost(reader.error(), "processor time");
				return read;
			}},
	};
}

} // namespace

TEST(PerValueWork, EveryRoadReadsEachValueOfATextOnce)
{
	for (TextAttribute const& attribute : textAttributes)
	{
		SCOPED_TRACE(fmt::format("{} ({:04X},{:04X})", attribute.vr, attribute.tag.getGroup(), attribute.tag.getElement()));
		std::string const name = fmt::format("{:04X}{:04X}", attribute.tag.getGroup(), attribute.tag.getElement());
		auto const dataset = [&](std::size_t count) {
			auto set = std::make_unique<DcmDataset>();
			set->putAndInsertString(attribute.tag, joined(textValues(attribute.vr, count)).c_str());
			return set;
		};
		struct Road
		{
			char const* name;
			std::function<void(std::size_t)> work;
		};
		Road const roads[] = {
			// A DICOMweb search answer's match.
			{"DICOM JSON",
				[&](std::size_t count) {
					nlohmann::json match;
					match[name] = {{"vr", attribute.vr}, {"Value", textValues(attribute.vr, count)}};
					DcmItem const item = convertJsonToDcmItem(match);
					EXPECT_TRUE(const_cast<DcmItem&>(item).tagExists(attribute.tag));
				}},
			// What the loader and the modules read through.
			{"element of text values",
				[&](std::size_t count) {
					auto const set = dataset(count);
					Element<std::vector<std::string>> const element(*set, DcmTag(attribute.tag), ElementBase::Optional);
					EXPECT_EQ(element.value().size(), count);
					EXPECT_FALSE(element.valueString().empty());
				}},
			{"pseudonymisation",
				[&](std::size_t count) {
					auto const set = dataset(count);
					Dicom::Utils::anonymize(*set, AnonymizationProfile::Relaxed, true);
				}},
		};
		for (Road const& road : roads)
		{
			SCOPED_TRACE(road.name);
			expectLinear(road.work, 5000);
		}
	}
}

TEST(PerValueWork, TextValuesReadOnceAreTheToolkitsValues)
{
	// The toolkit's own reader of every value, normalised, is the oracle: each VR, values padded on either side, empty
	// values, separators at either end, NUL padding, characters beyond ASCII.
	char const* const vrs[] = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "PN", "SH", "TM", "UC", "UI", "LT", "ST",
		"UT", "UR", "US", "FD", "AT"};
	std::string const texts[] = {"", " ", "  ", "A", " A ", "  A  ", "A B", "A\\B", " A \\ B ", "\\", "\\\\", "A\\",
		"\\A", " \\ ", "  \\  \\ ", "1.2.3", std::string("1.2\0", 4), std::string("1.2\0\\3.4\0", 9),
		std::string("\0", 1), std::string("\0\0", 2), std::string("\0\\\0", 3), " a\\b \\ c\\",
		"\xC3\xA9 \\ \xC3\xBC ", "=A^B\\ C^D ", "12\\34\\ 56 "};
	for (char const* vr : vrs)
		for (std::string const& text : texts)
		{
			SCOPED_TRACE(fmt::format("{} '{}'", vr, text));
			DcmElement* created = nullptr;
			ASSERT_TRUE(DcmItem::newDicomElementWithVR(created, DcmTag(DcmTagKey(0x0009, 0x1010), DcmVR(vr))).good());
			std::unique_ptr<DcmElement> const element(created);
			if (element->putString(text.data(), Uint32(text.size())).bad())
				continue; // binary VRs take numbers only
			OFString expected;
			OFCondition const toolkit = element->getOFStringArray(expected);
			OFString read;
			OFCondition const once = Dicom::Utils::valuesText(*element, read);
			EXPECT_EQ(once.good(), toolkit.good());
			EXPECT_EQ(std::string(read.c_str(), read.length()), std::string(expected.c_str(), expected.length()));
		}
}

TEST(PerValueWork, JsonNamesGoInInTagOrderWhateverTheirCase)
{
	// Names whose hexadecimal digits mix cases sort otherwise than their tags ("001B1000" before "001a1000"): in
	// the order of the names, every element of group 001A would be inserted after all of group 001B.
	auto const work = [](std::size_t count) {
		nlohmann::json match;
		for (std::size_t i = 0; i < count; ++i)
		{
			match[fmt::format("001a{:04X}", 0x1000 + i)] = {{"vr", "LO"}, {"Value", {"x"}}};
			match[fmt::format("001B{:04X}", 0x1000 + i)] = {{"vr", "LO"}, {"Value", {"x"}}};
		}
		DcmItem const item = convertJsonToDcmItem(match);
		EXPECT_EQ(const_cast<DcmItem&>(item).card(), 2 * count);
	};
	expectLinear(work, 5000);
}

TEST(PerValueWork, ElementsFarOutOfOrderAreRefusedOnEveryRoadAndRealDisorderLoads)
{
	std::string const file = ctSmall();
	VT::ScratchDir dir("element-order");
	std::vector<OrderRoad> const roads = orderRoads(dir);
	// In the dataset before its group 0010, or in an item of a sequence there.
	std::size_t const at = file.find(std::string("\x10\x00\x10\x00", 4));
	ASSERT_NE(at, std::string::npos);
	auto const inItem = [](std::string const& elements) {
		std::string out{'\x0B', '\x00', '\x00', '\x0F', 'S', 'Q', 0, 0, '\xFF', '\xFF', '\xFF', '\xFF'};
		out += std::string{'\xFE', '\xFF', '\x00', '\xE0', '\xFF', '\xFF', '\xFF', '\xFF'} + elements;
		out += std::string{'\xFE', '\xFF', '\x0D', '\xE0', 0, 0, 0, 0, '\xFE', '\xFF', '\xDD', '\xE0', 0, 0, 0, 0};
		return out;
	};
	for (OrderRoad const& road : roads)
	{
		SCOPED_TRACE(road.name);
		for (bool item : {false, true})
		{
			SCOPED_TRACE(item ? "in an item" : "in the dataset");
			auto const with = [&](std::string const& elements) {
				return file.substr(0, at) + (item ? inItem(elements) : elements) + file.substr(at);
			};
			// Descending: refused with the record, in time that grows no faster than the elements. The read is
			// measured, so it is refused where its cost passes the bound: 50,000 elements in descending order cost
			// more than twice the bound even where a step of the toolkit's search costs a third of what it costs here.
			expectLinear(
				[&](std::size_t count) {
					bool recorded = false;
					EXPECT_FALSE(road.reads(with(privateElements(count, true)), recorded));
					EXPECT_TRUE(recorded);
				},
				50000);
			// Ascending, and a few hundred out of order as real writers leave them, are read.
			for (auto const& [what, elements] :
				{std::pair{"40,000 ascending", privateElements(40000, false)},
					std::pair{"500 descending", privateElements(500, true)},
					std::pair{"40,000 ascending, then 50 descending before them",
						privateElements(40000, false).substr(500) + privateElements(50, true)}})
			{
				SCOPED_TRACE(what);
				bool recorded = false;
				EXPECT_TRUE(road.reads(with(elements), recorded));
			}
		}
	}
}

TEST(PerValueWork, RealFilesPaddedWithZerosLoadOnEveryRoad)
{
	// Writers leave zeros after the pixel data (a GE MR series ends each file in 2.5 MB of them) or inside an item.
	// The toolkit reads each eight zeros as an element (0000,0000) and searches the whole dataset or item for it
	// before it drops it as a repeat: steps that grow with the bytes, never faster, so the files are read.
	// The toolkit warns of each repeat: a million lines that would cost more than the reads.
	Dicom::Utils::setDcmLogLevel(Log::Level::Error);
	struct Restore
	{
		~Restore() { Dicom::Utils::setDcmLogLevel(Log::Level::Warning); }
	} const restore;
	VT::ScratchDir dir("padded");
	std::vector<OrderRoad> const roads = orderRoads(dir);
	std::string const mb = std::string(std::size_t(1) << 20, '\0');
	// Files of four writers, the one with most elements in its dataset (Philips, 372) among them, in three syntaxes.
	for (char const* name : {"pydicom/test_files/MR_small.dcm", "pydicom/test_files/MR_small_implicit.dcm",
			 "pydicom/test_files/MR_small_bigendian.dcm", "pydicom/test_files/CT_small.dcm",
			 "nibabel/siemens_dwi_1000.dcm", "nibabel/philips_mprage.dcm"})
	{
		SCOPED_TRACE(name);
		std::string const file = readFileBytes(VT::dataPath(name));
		for (OrderRoad const& road : roads)
		{
			SCOPED_TRACE(road.name);
			bool recorded = true;
			EXPECT_TRUE(road.reads(file + mb, recorded));
			EXPECT_FALSE(recorded);
		}
	}
	// Zeros inside an item of a sequence of 300 elements, and a few of them at the end.
	std::string const file = ctSmall();
	std::size_t const at = file.find(std::string("\x10\x00\x10\x00", 4));
	ASSERT_NE(at, std::string::npos);
	std::string item{'\x0B', '\x00', '\x00', '\x0F', 'S', 'Q', 0, 0, '\xFF', '\xFF', '\xFF', '\xFF'};
	item += std::string{'\xFE', '\xFF', '\x00', '\xE0', '\xFF', '\xFF', '\xFF', '\xFF'} + privateElements(300, false) + mb;
	item += std::string{'\xFE', '\xFF', '\x0D', '\xE0', 0, 0, 0, 0, '\xFE', '\xFF', '\xDD', '\xE0', 0, 0, 0, 0};
	for (auto const& [what, bytes] : {std::pair{"in an item", file.substr(0, at) + item + file.substr(at)},
			 std::pair{"8 bytes at the end", file + std::string(8, '\0')},
			 std::pair{"64 KB at the end", file + std::string(std::size_t(1) << 16, '\0')}})
	{
		SCOPED_TRACE(what);
		for (OrderRoad const& road : roads)
		{
			SCOPED_TRACE(road.name);
			bool recorded = true;
			EXPECT_TRUE(road.reads(bytes, recorded));
			EXPECT_FALSE(recorded);
		}
	}
}
