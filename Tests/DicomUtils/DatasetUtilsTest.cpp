// Dataset utilities: the Part 10 marker, datasets from memory, extra attributes from Properties, one
// attribute as text, previews, the toolkit log level and the read-only tag set.
#include "Dicom/DicomUtils.h"

#include "Common/DicomTestSupport.h"

#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Data/Image.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace Vexaluma::Dicom::Utils {
namespace {

using namespace Vexaluma::Test;

// Reads the whole file as bytes; a missing or unreadable file gives an empty vector, since the
// stream iterators then yield nothing.
std::vector<char> readBytes(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sample bytes of a binary PGM/PPM file as dcmj2pnm writes it.
std::vector<unsigned char> pnmPayload(std::string const& path, int& width, int& height, int& channels)
{
	std::vector<char> const bytes = readBytes(path);
	// The header lies within the first 64 bytes: magic, width, height and maximum value, separated
	// by white space.
	std::string const header(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 64));
	std::istringstream in(header);
	std::string magic;
	int maxValue = 0;
	in >> magic >> width >> height >> maxValue;
	// P6 is the colour form with three samples per pixel; any other magic is read as one channel.
	channels = magic == "P6" ? 3 : 1;
	// Worked: for the header P5, newline, 64 64, newline, 255, newline, tellg stops after 255 at
	// 12, so the samples start at 13.
	std::size_t const offset = std::size_t(in.tellg()) + 1; // one white-space byte ends the header
	return std::vector<unsigned char>(bytes.begin() + long(offset), bytes.end());
}

std::vector<unsigned char> previewBytes(TypedImage<unsigned char> const& image)
{
	// Copies exactly byteSize bytes of the preview buffer, so width, height and channels all enter
	// the comparison.
	auto const* data = static_cast<unsigned char const*>(image.data());
	return std::vector<unsigned char>(data, data + image.descriptor().byteSize());
}

TEST(DatasetUtils, DicomMarkerInBuffers)
{
	// A zero-filled buffer of size bytes, with text copied in at offset at.
	auto buffer = [](std::size_t size, std::size_t at, std::string const& text) {
		std::vector<char> bytes(size, '\0');
		std::copy(text.begin(), text.end(), bytes.begin() + long(at));
		return bytes;
	};
	// The marker counts only as the four bytes DICM, case included, at offset 128 after the
	// preamble or at offset 0; 131 bytes leave no room for its last byte.
	EXPECT_FALSE(hasDicomHeader(buffer(131, 128, "DIC")));
	EXPECT_TRUE(hasDicomHeader(buffer(132, 128, "DICM")));
	EXPECT_FALSE(hasDicomHeader(buffer(132, 128, "DICm")));
	EXPECT_FALSE(hasDicomHeader(buffer(3, 0, "DIC")));
	EXPECT_TRUE(hasDicomHeader(buffer(4, 0, "DICM")));
	// Empty input, and a null pointer with a nonzero size, both give false.
	EXPECT_FALSE(hasDicomHeader(std::vector<char>()));
	EXPECT_FALSE(hasDicomHeader(nullptr, 200));

	ScratchDir dir("marker");
	// The path overload gives false for a missing file and for one shorter than the marker.
	EXPECT_FALSE(hasDicomHeader(dir.file("missing.dcm")));
	{
		std::ofstream(dir.file("short.dcm"), std::ios::binary) << "DI";
		std::ofstream(dir.file("marker_only.dcm"), std::ios::binary) << "DICM";
	}
	EXPECT_FALSE(hasDicomHeader(dir.file("short.dcm")));
	EXPECT_TRUE(hasDicomHeader(dir.file("marker_only.dcm")));
	EXPECT_FALSE(hasDicomHeader(dir.path())); // a folder is not a file
}

TEST(DatasetUtils, DicomMarkerAgreesWithDcmftest)
{
	std::vector<std::string> const files = filesBelow("pydicom");
	// The pydicom test data must be present in full, or the comparison covers too few files to
	// mean much.
	ASSERT_GT(files.size(), 150u);
	std::string command = "dcmftest";
	for (auto const& f : files)
		command += " " + shellQuote(f);
	// One dcmftest run over all files answers yes: path or no: path for each file; its error
	// output is dropped.
	std::istringstream answers(runCommand(command + " 2>/dev/null"));
	std::map<std::string, bool> expected;
	for (std::string line; std::getline(answers, line);)
	{
		// rfind at position 0 is a prefix test, and the text after the prefix is the path as
		// passed.
		if (line.rfind("yes: ", 0) == 0)
			expected[line.substr(5)] = true;
		else if (line.rfind("no: ", 0) == 0)
			expected[line.substr(4)] = false;
	}
	// Each file must get one answer, which also checks that every path came back as it was passed.
	ASSERT_EQ(expected.size(), files.size());
	int dicomFiles = 0;
	for (auto const& f : files)
	{
		bool const marker = hasDicomHeader(f);
		EXPECT_EQ(marker, expected[f]) << f;
		// The buffer overload must agree with the path overload on every file.
		EXPECT_EQ(hasDicomHeader(readBytes(f)), marker) << f;
		dicomFiles += marker;
	}
	EXPECT_GT(dicomFiles, 100);
	EXPECT_LT(dicomFiles, int(files.size())); // no_meta.dcm, the json and text files and others have none
}

TEST(DatasetUtils, BufferParsingAgreesWithDcmdump)
{
	std::vector<std::string> files;
	for (auto const& f : filesBelow("pydicom"))
		if (f.size() > 4 && f.compare(f.size() - 4, 4, ".dcm") == 0)
			files.push_back(f);
	// One dcmdump run over all files: it names every file it cannot read in an error line.
	std::string command = "dcmdump";
	for (auto const& f : files)
		command += " " + shellQuote(f);
	// 2>&1 >/dev/null sends the error output into the captured pipe and drops the normal dump.
	std::istringstream failures(runCommand(command + " 2>&1 >/dev/null"));
	std::set<std::string> refusedByDcmdump;
	std::string const marker = ": reading file: ";
	// Error lines look like E: dcmdump: ... : reading file: path, and the text after the marker is
	// the refused file's path.
	for (std::string line; std::getline(failures, line);)
		if (line.rfind("E: dcmdump: ", 0) == 0 && line.find(marker) != std::string::npos)
			refusedByDcmdump.insert(line.substr(line.find(marker) + marker.size()));
	// At least three files must be refused, or the refusal check below compares nothing.
	EXPECT_GE(refusedByDcmdump.size(), 3u);

	// The patient names as pydicom reads them, for the files it reads: "path<TAB>name" lines.
	std::istringstream names(runPython(R"(
import sys, pydicom
for f in sys.argv[1:]:
    try:
        ds = pydicom.dcmread(f, stop_before_pixels=True)
        if 'PatientName' in ds and ds.get_item('PatientName').VR == 'PN':
            sys.stdout.write(f + '\t' + str(ds.PatientName) + '\n')
    except Exception:
        pass
)",
		files));
	// The script reads up to the pixel data and prints a name only when its VR is PN; files
	// pydicom cannot read print nothing and so get no name comparison.
	std::map<std::string, std::string> pydicomNames;
	for (std::string line; std::getline(names, line);)
		if (auto tab = line.find('\t'); tab != std::string::npos)
			pydicomNames[line.substr(0, tab)] = line.substr(tab + 1);

	int parsed = 0;
	int refused = 0;
	int namesCompared = 0;
	for (auto const& f : files)
	{
		std::vector<char> const bytes = readBytes(f);
		std::shared_ptr<DcmDataset> dataset = datasetFromBuffer(bytes.data(), bytes.size());
		// The buffer parser must refuse exactly the files dcmdump refuses, no more and no fewer.
		EXPECT_EQ(dataset != nullptr, refusedByDcmdump.count(f) == 0) << f;
		if (!dataset)
		{
			++refused;
			continue;
		}
		++parsed;
		// Names are compared only for files where pydicom printed one.
		if (auto name = pydicomNames.find(f); name != pydicomNames.end())
		{
			// pydicom leaves out empty trailing name groups ("A=B=" reads "A=B").
			std::string value = queryElement(*dataset, TagProxy(0x0010, 0x0010)).value_or("<none>");
			while (!value.empty() && value.back() == '=')
				value.pop_back();
			EXPECT_EQ(value, name->second) << f;
			++namesCompared;
		}
	}
	// Each count has a floor, so a run over mostly missing or unreadable test data fails.
	EXPECT_GT(parsed, 80);
	EXPECT_GE(refused, 3); // truncated and malformed files
	EXPECT_GT(namesCompared, 50);
	// A null buffer of size 0 gives no dataset.
	EXPECT_EQ(datasetFromBuffer(nullptr, 0), nullptr);
}

TEST(DatasetUtils, BufferDatasetIsUtf8AndIndependentOfTheBuffer)
{
	std::vector<char> bytes = readBytes(dataPath("pydicom/charset_files/chrFren.dcm"));
	std::shared_ptr<DcmDataset> dataset = datasetFromBuffer(bytes.data(), bytes.size());
	ASSERT_TRUE(dataset);
	// Clearing the source buffer after parsing shows the dataset holds its own copy of the data.
	std::fill(bytes.begin(), bytes.end(), '\0');
	OFString charset;
	ASSERT_TRUE(dataset->findAndGetOFString(DCM_SpecificCharacterSet, charset).good());
	// The dataset comes back converted to UTF-8, its character set now ISO_IR 192.
	EXPECT_EQ(std::string(charset.c_str()), "ISO_IR 192");
	std::string const expected =
		runPython("import sys, pydicom\nsys.stdout.write(str(pydicom.dcmread(sys.argv[1]).PatientName))",
			{dataPath("pydicom/charset_files/chrFren.dcm")});
	// The converted name must match what pydicom decodes from the original file.
	EXPECT_EQ(queryElement(*dataset, TagProxy(0x0010, 0x0010)).value_or(""), expected);
}

TEST(DatasetUtils, QueryElement)
{
	auto dataset = loadDataset(pydicomFile("CT_small.dcm"));
	// Values come back as text, with a person name's ^ separators kept.
	EXPECT_EQ(queryElement(*dataset, TagProxy(0x0010, 0x0010)), std::optional<std::string>("CompressedSamples^CT1"));
	EXPECT_EQ(queryElement(*dataset, TagProxy(0x0010, 0x2160)), std::nullopt); // Ethnic Group: absent
	EXPECT_EQ(queryElement(*dataset, TagProxy(0x0010, 0x0022)), std::nullopt); // only inside a sequence item
	// The DcmItem overload finds the same top-level elements as the dataset one.
	EXPECT_EQ(
		queryElement(static_cast<DcmItem&>(*dataset), TagProxy(0x0008, 0x0060)), std::optional<std::string>("CT"));
}

TEST(DatasetUtils, ExtraAttributesFromProperties)
{
	DcmDataset dataset;
	Properties p;
	p.setParam("PatientName", std::string("Doe^Jane"));
	p.setParam("0010,0020", std::string("ID-7")); // Patient ID by number
	p.setParam("NoSuchKeyword", std::string("x"));
	p.setParam("ReferencedImageSequence", std::string()); // sequence as a parameter: empty sequence, deprecated
	p.setParam("ReferencedStudySequence", std::string("1.2.3")); // sequence with a value: refused
	p.addSubProperties("ReferencedSeriesSequence")->setParam("SeriesInstanceUID", std::string("1.2.840.1"));
	p.addSubProperties("StudyDescription")->setParam("PatientName", std::string("ignored")); // not a sequence
	p.addSubProperties("AlsoNoSuchKeyword");

	{
		// The capture collects log messages only while it exists, so the counts are checked inside
		// this block.
		LogCapture log;
		convertPropertiesToDataset(p, dataset);
		EXPECT_EQ(log.count(Log::Level::Error, "DICOM", "Cannot write extra tag NoSuchKeyword to DICOM: "), 1u);
		EXPECT_EQ(log.count(Log::Level::Error, "DICOM", "Cannot write extra tag AlsoNoSuchKeyword to DICOM: "), 1u);
		EXPECT_EQ(
			log.count(Log::Level::Error, "DICOM", "Non-sequence tags such as StudyDescription should be simple params"),
			1u);
		EXPECT_EQ(
			log.count(Log::Level::Warning, "DICOM",
				"Sequence tag ReferencedImageSequence was specified as a param, which is deprecated; use a property"),
			1u);
		EXPECT_EQ(log.count(Log::Level::Error, "DICOM",
					  "Sequence tag ReferencedStudySequence must be in a property, holding each value as a param"),
			1u);
	}
	// Doe^Jane is still the name, so the PatientName inside the StudyDescription block was not
	// applied.
	EXPECT_EQ(queryElement(dataset, TagProxy(0x0010, 0x0010)), std::optional<std::string>("Doe^Jane"));
	EXPECT_EQ(queryElement(dataset, TagProxy(0x0010, 0x0020)), std::optional<std::string>("ID-7"));
	// Neither the misplaced block nor the sequence given a value is written.
	EXPECT_FALSE(dataset.tagExists(DCM_StudyDescription));
	EXPECT_FALSE(dataset.tagExists(DCM_ReferencedStudySequence));

	DcmSequenceOfItems* empty = nullptr;
	// The sequence given as an empty parameter exists, with no items.
	ASSERT_TRUE(dataset.findAndGetSequence(DCM_ReferencedImageSequence, empty).good());
	EXPECT_EQ(empty->card(), 0u);

	// Every call appends one item to the sequence.
	Properties second;
	second.addSubProperties("ReferencedSeriesSequence")->setParam("SeriesInstanceUID", std::string("1.2.840.2"));
	convertPropertiesToDataset(second, dataset);
	DcmSequenceOfItems* series = nullptr;
	ASSERT_TRUE(dataset.findAndGetSequence(DCM_ReferencedSeriesSequence, series).good());
	// The first call's item and this call's item both remain, in call order.
	ASSERT_EQ(series->card(), 2u);
	EXPECT_EQ(queryElement(*series->getItem(0), TagProxy(0x0020, 0x000E)), std::optional<std::string>("1.2.840.1"));
	EXPECT_EQ(queryElement(*series->getItem(1), TagProxy(0x0020, 0x000E)), std::optional<std::string>("1.2.840.2"));

	// A sequence named as a parameter with an empty value replaces the sequence, items included.
	Properties reset;
	reset.setParam("ReferencedSeriesSequence", std::string());
	convertPropertiesToDataset(reset, dataset);
	ASSERT_TRUE(dataset.findAndGetSequence(DCM_ReferencedSeriesSequence, series).good());
	EXPECT_EQ(series->card(), 0u);
}

// Values given as text are held to the attribute's VR and VM before anything is written: refused ones are named
// and left out of the dataset, accepted ones are written exactly as given.
TEST(DatasetUtils, ExtraAttributeValuesAreCheckedAgainstTheirVR)
{
	struct Case
	{
		char const* name;
		std::string value;
		bool accepted;
	};
	std::string const utf8Sixteen = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
									"abcdefgh"; // 16 characters, 24 bytes
	std::vector<Case> const cases = {
		// DA: form and calendar; one value only.
		{"StudyDate", "20240229", true},
		{"StudyDate", "notadate", false},
		{"StudyDate", "2024-01-01", false},
		{"StudyDate", "20230229", false},
		{"StudyDate", "20241301", false},
		{"StudyDate", "20240101\\20240102", false},
		// TM: HH[MM[SS[.F{1,6}]]], second 60 (a leap second) included, trailing spaces as padding.
		{"StudyTime", "235959.123456", true},
		{"StudyTime", "1230", true},
		{"StudyTime", "23", true},
		{"StudyTime", "235960", true},
		{"StudyTime", "235960.5", true},
		{"StudyTime", "000000", true},
		{"StudyTime", "246000", false},
		{"StudyTime", "240000", false},
		{"StudyTime", "236000", false},
		{"StudyTime", "235961", false},
		{"StudyTime", "12:30", false},
		{"StudyTime", "1", false},
		{"StudyTime", "123", false},
		{"StudyTime", "1230.5", false},
		{"StudyTime", "120000.", false},
		{"StudyTime", "120000.1234567", false},
		{"StudyTime", " 1230", false},
		{"StudyTime", "1230+0100", false},
		// DT: YYYY[MM[DD[HH[MM[SS[.F{1,6}]]]]]][&ZZXX]; the offset lies within -1200 and +1400, +0000 included.
		{"AcquisitionDateTime", "20240101123000.5+0100", true},
		{"AcquisitionDateTime", "20241231235960", true},
		{"AcquisitionDateTime", "20241231235960.25-0500", true},
		{"AcquisitionDateTime", "20240101120000+0000", true},
		{"AcquisitionDateTime", "20240101120000-0000", true},
		{"AcquisitionDateTime", "20240101+0000", true},
		{"AcquisitionDateTime", "2024+0100", true},
		{"AcquisitionDateTime", "202402+0545", true},
		{"AcquisitionDateTime", "2024010112+1400", true},
		{"AcquisitionDateTime", "20240101120000.123456-1200", true},
		{"AcquisitionDateTime", "2024", true},
		{"AcquisitionDateTime", "20240229", true},
		{"AcquisitionDateTime", "20240231", false},
		{"AcquisitionDateTime", "20230229+0100", false},
		{"AcquisitionDateTime", "2024x", false},
		{"AcquisitionDateTime", "20241301", false},
		{"AcquisitionDateTime", "20240101120000+1401", false},
		{"AcquisitionDateTime", "20240101120000-1201", false},
		{"AcquisitionDateTime", "20240101120000+0060", false},
		{"AcquisitionDateTime", "20240101120000+01", false},
		{"AcquisitionDateTime", "20240101120000+0000+0000", false},
		{"AcquisitionDateTime", "20240101235961", false},
		{"AcquisitionDateTime", "20240101240000", false},
		{"AcquisitionDateTime", "202401011", false},
		{"AcquisitionDateTime", "20240101120000.", false},
		{"AcquisitionDateTime", "2024010112.5", false},
		{"AcquisitionDateTime", "20240101120000.1234567", false},
		{"AcquisitionDateTime", "+0100", false},
		// AE: 16 characters, no backslash or control character, not all spaces.
		{"StationAETitle", "STORE_SCP-1", true},
		{"StationAETitle", std::string(17, 'A'), false},
		{"StationAETitle", "   ", false},
		{"StationAETitle", "A\tB", false},
		// UR: one value, no leading space.
		{"RetrieveURL", "http://127.0.0.1/dicom-web/studies", true},
		{"RetrieveURL", " http://127.0.0.1/", false},
		// AS: three digits and D, W, M or Y.
		{"PatientAge", "045Y", true},
		{"PatientAge", "45Y", false},
		{"PatientAge", "045Q", false},
		// IS: form and 32-bit range; DS: form, 16 characters, finite.
		{"SeriesNumber", "-2147483648", true},
		{"SeriesNumber", "2147483647", true},
		{"SeriesNumber", "2147483648", false},
		{"SeriesNumber", "99999999999999", false},
		{"SeriesNumber", "12a", false},
		{"SliceThickness", "1.5e-3", true},
		{"SliceThickness", "nan", false},
		{"SliceThickness", "inf", false},
		{"SliceThickness", "1e999", false},
		{"SliceThickness", "1.23456789012345678", false},
		{"PixelSpacing", "0.5\\0.5", true},
		{"PixelSpacing", "0.5", false},
		{"PixelSpacing", "0.5\\0.5\\0.5", false},
		// SH 16 and LO 64 characters (not bytes), no control characters; multi-valued only where the VM allows.
		{"StudyID", std::string(16, 'S'), true},
		{"StudyID", std::string(26, 'S'), false},
		{"StudyID", utf8Sixteen, true},
		{"StudyID", utf8Sixteen + "x", false},
		{"StudyID", "A\nB", false},
		{"StudyID", "A\\B", false},
		{"StudyID", "\xff\xfe", false},
		{"SeriesDescription", std::string(64, 'L'), true},
		{"SeriesDescription", std::string(202, 'L'), false},
		{"SoftwareVersions", "A\\B\\C", true},
		// ST and LT: one value, backslashes and line breaks are text.
		{"ImageComments", "a\\b\r\nc", true},
		{"ImageComments", std::string(10241, 'c'), false},
		{"ImageComments", std::string("a\x01") + "b", false},
		// PN: groups of 64 characters, five components, three groups.
		{"PatientName", "Doe^Jane^M^Dr^III", true},
		{"PatientName", "a^b^c^d^e^f", false},
		{"PatientName", "a=b=c=d", false},
		{"PatientName", std::string(65, 'P'), false},
		{"PatientName", std::string(64, 'P') + "=" + std::string(64, 'Q'), true},
		// CS: upper case, digits, space, underscore, 16 characters.
		{"BodyPartExamined", "HEAD_NECK 2", true},
		{"BodyPartExamined", "head", false},
		{"BodyPartExamined", "C-SPINE", false},
		{"BodyPartExamined", std::string(17, 'A'), false},
		{"ImageType", "DERIVED\\SECONDARY", true},
		// UI: digits and points, 64 characters, no leading zeros.
		{"StudyInstanceUID", "1.2.840.10008.1", true},
		{"StudyInstanceUID", "1.2.a", false},
		{"StudyInstanceUID", "1.02.3", false},
		{"StudyInstanceUID", "1." + std::string(63, '2'), false},
		// Binary integers and floats: the VR's range.
		{"Rows", "65535", true},
		{"Rows", "65536", false},
		{"Rows", "-1", false},
		{"Rows", "x", false},
		{"TagAngleSecondAxis", "-32768", true},
		{"TagAngleSecondAxis", "32768", false},
		{"FrameNumbersOfInterest", "1\\2", true},
		{"FrameNumbersOfInterest", "1\\70000", false},
		{"SimpleFrameList", "4294967295", true},
		{"SimpleFrameList", "4294967296", false},
		{"SimpleFrameList", "-1", false},
		{"ReferencePixelX0", "-2147483648", true},
		{"ReferencePixelX0", "2147483648", false},
		{"RecommendedDisplayFrameRateInFloat", "25.5", true},
		{"RecommendedDisplayFrameRateInFloat", "1e39", false},
		{"RecommendedDisplayFrameRateInFloat", "nan", false},
		// An empty value is an empty attribute.
		{"StudyDate", "", true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(std::string(c.name) + "=" + c.value);
		Properties p;
		p.setParamText(c.name, c.value);
		// refusedExtraTags reports one message per refused parameter, and is checked here against
		// what convertPropertiesToDataset actually writes.
		std::vector<std::string> const refusals = refusedExtraTags(p);
		DcmDataset dataset;
		{
			LogCapture log;
			// The capture takes the refusal messages that the conversion logs.
			convertPropertiesToDataset(p, dataset);
		}
		DcmTag tag;
		// Every case names a keyword that the toolkit's dictionary knows, so its tag can be looked
		// up afterwards.
		ASSERT_TRUE(DcmTag::findTagFromName(c.name, tag).good());
		if (c.accepted)
		{
			EXPECT_TRUE(refusals.empty()) << refusals.front();
			OFString written;
			// An accepted empty value need not be readable as text, so only non-empty values must
			// be found.
			EXPECT_TRUE(dataset.findAndGetOFStringArray(tag, written).good() || c.value.empty());
			// FL and FD hold binary values whose text the toolkit rebuilds, so for them only
			// presence is checked.
			if (tag.getEVR() != EVR_FL && tag.getEVR() != EVR_FD)
			{
				// Other accepted values are stored exactly as given, multi-valued ones with their
				// backslashes.
				EXPECT_EQ(std::string(written.c_str()), c.value);
			}
		}
		else
		{
			ASSERT_EQ(refusals.size(), 1u);
			// The refusal names the keyword followed by =.
			EXPECT_NE(refusals.front().find(std::string("Cannot write extra tag ") + c.name + "="), std::string::npos)
				<< refusals.front();
			// A refused value writes nothing, not even an empty attribute.
			EXPECT_FALSE(dataset.tagExists(tag));
		}
	}
}

class Preview : public ::testing::Test
{
protected:
	// Registers the RLE decoder once for the suite, so the RLE colour file can be decoded.
	static void SetUpTestSuite() { DcmRLEDecoderRegistration::registerCodecs(); }

	// dcmj2pnm's 8-bit output for frames first..last (1-based) of a file; the first frame's samples.
	static std::vector<unsigned char> reference(
		std::string const& file, std::string const& options, int& width, int& height, int& channels)
	{
		ScratchDir dir("preview");
		int rc = -1;
		runCommand(
			"dcmj2pnm " + options + " +op " + shellQuote(file) + " " + shellQuote(dir.file("out")) + " 2>&1", &rc);
		EXPECT_EQ(rc, 0) << options;
		// When no file named out was written, the first numbered output, out.0.pgm, is read.
		std::string const out = std::filesystem::exists(dir.file("out")) ? dir.file("out") : dir.file("out.0.pgm");
		return pnmPayload(out, width, height, channels);
	}
};

TEST_F(Preview, MonochromeWithoutWindowEqualsDcmj2pnmMinMax)
{
	auto dataset = loadDataset(pydicomFile("CT_small.dcm"));
	std::unique_ptr<TypedImage<unsigned char>> preview = generatePreview(*dataset, true, std::nullopt);
	ASSERT_TRUE(preview);
	int width = 0, height = 0, channels = 0;
	// +Wm asks dcmj2pnm for a min-max window, which the preview must reproduce byte for byte for
	// this CT slice.
	std::vector<unsigned char> const expected = reference(pydicomFile("CT_small.dcm"), "+Wm", width, height, channels);
	EXPECT_EQ(preview->descriptor().width, width);
	EXPECT_EQ(preview->descriptor().height, height);
	EXPECT_EQ(preview->descriptor().channels, 1);
	EXPECT_EQ(preview->descriptor().slices, 1);
	EXPECT_EQ(preview->descriptor().pixelType, PixelType::UInt8);
	EXPECT_EQ(previewBytes(*preview), expected);
}

TEST_F(Preview, ColourImage)
{
	auto dataset = loadDataset(pydicomFile("SC_rgb_rle.dcm"));
	std::unique_ptr<TypedImage<unsigned char>> preview = generatePreview(*dataset, true, std::nullopt);
	ASSERT_TRUE(preview);
	int width = 0, height = 0, channels = 0;
	// With no options, dcmj2pnm's default rendering is the colour reference.
	std::vector<unsigned char> const expected = reference(pydicomFile("SC_rgb_rle.dcm"), "", width, height, channels);
	EXPECT_EQ(channels, 3);
	EXPECT_EQ(preview->descriptor().channels, 3);
	EXPECT_EQ(previewBytes(*preview), expected);
	// The caller's dataset was cloned, so it is still compressed.
	EXPECT_EQ(dataset->getCurrentXfer(), EXS_RLELossless);
}

TEST_F(Preview, FrameChoice)
{
	// 15 frames: the renderer takes every frame from the chosen one on, as dcmj2pnm does for a frame range.
	std::string const file = pydicomFile("rtdose.dcm");
	ScratchDir dir("frames");
	std::string const representativeOne = dir.file("rep1.dcm");
	std::string const noFrames = dir.file("zero.dcm");
	// dcmodify -nb edits the copy in place without a backup file; -i inserts Representative Frame
	// Number 1, and -m sets Number of Frames to 0.
	runCommand("cp " + shellQuote(file) + " " + shellQuote(representativeOne) +
		" && dcmodify -q -nb -i '(0028,6010)=1' " + shellQuote(representativeOne));
	runCommand("cp " + shellQuote(file) + " " + shellQuote(noFrames) + " && dcmodify -q -nb -m '(0028,0008)=0' " +
		shellQuote(noFrames));

	struct Case
	{
		std::string file;
		std::optional<int> frame;
		int expectedIndex;
		int frameCount;
	};
	// Representative Frame Number 1 gives index 0, so that number is taken as 1-based, while a
	// chosen frame of 3 is used directly as index 3.
	std::vector<Case> const cases = {
		{file, std::nullopt, 7, 15}, // no Representative Frame Number: the middle frame
		{representativeOne, std::nullopt, 0, 15}, {file, 3, 3, 15}, {file, 20, 14, 15}, // clamped to the last frame
		{file, -4, 0, 15}, // clamped to the first frame
		{noFrames, std::nullopt, 0, 1} // Number of Frames 0 counts as one frame
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.file + " frame " + (c.frame ? std::to_string(*c.frame) : "none"));
		auto dataset = loadDataset(c.file);
		std::unique_ptr<TypedImage<unsigned char>> preview = generatePreview(*dataset, false, c.frame);
		ASSERT_TRUE(preview);
		int width = 0, height = 0, channels = 0;
		// Worked: index 7 of 15 gives +Fr 8 8, frames 8 to 15 in dcmj2pnm's 1-based count; the
		// reference always renders the unmodified file.
		std::string const range = "+Fr " + std::to_string(c.expectedIndex + 1) + " " +
			std::to_string(c.frameCount - c.expectedIndex) + " +Wm";
		EXPECT_EQ(previewBytes(*preview), reference(file, range, width, height, channels));
	}
}

TEST_F(Preview, NothingWhenTheDatasetHasNoImage)
{
	// The capture must start at Debug level, since the failure is logged only as a debug message.
	LogCapture log(Log::Level::Debug);
	DcmDataset empty;
	// An empty dataset has no pixel data, so no preview is made.
	EXPECT_EQ(generatePreview(empty, true, std::nullopt), nullptr);
	EXPECT_EQ(log.count(Log::Level::Debug, "DICOM", "Dicom thumbnail rendering failed"), 1u);
}

TEST(DatasetUtils, ToolkitLogLevel)
{
	// A child logger that inherits the level set on the toolkit's root logger.
	OFLogger probe = OFLog::getLogger("dcmtk.vexaluma.test");
	struct Case
	{
		int level;
		OFLogger::LogLevel enabled;
		OFLogger::LogLevel disabled;
	};
	// Each case holds the lowest level that must log and the next level down that must not: 4 logs
	// errors but not warnings, 9 falls back to Info, and 6 turns everything off.
	std::vector<Case> const cases = {
		{4, OFLogger::ERROR_LOG_LEVEL, OFLogger::WARN_LOG_LEVEL},
		{9, OFLogger::INFO_LOG_LEVEL, OFLogger::DEBUG_LOG_LEVEL},
		{0, OFLogger::TRACE_LOG_LEVEL, OFLogger::TRACE_LOG_LEVEL},
		{6, OFLogger::OFF_LOG_LEVEL, OFLogger::FATAL_LOG_LEVEL},
	};
	for (auto const& c : cases)
	{
		setDcmLogLevel(static_cast<Log::Level>(c.level));
		EXPECT_TRUE(probe.isEnabledFor(c.enabled)) << c.level;
		// Trace has no level below it, so that case checks only that tracing is on.
		if (c.disabled != c.enabled)
		{
			EXPECT_FALSE(probe.isEnabledFor(c.disabled)) << c.level;
		}
	}
	// Resets the toolkit to Warning so no level from these cases reaches later tests.
	setDcmLogLevel(Log::Level::Warning);
}

TEST(DatasetUtils, TagOrderAndReadOnlyTags)
{
	DcmTagKeyStlComp const less;
	// Tags order by group, then by element: SOP Class UID in group 0008 comes before Patient Name
	// in 0010, and Rows 0028,0010 before Columns 0028,0011.
	EXPECT_TRUE(less(DCM_SOPClassUID, DCM_PatientName));
	EXPECT_FALSE(less(DCM_PatientName, DCM_SOPClassUID));
	EXPECT_TRUE(less(DCM_Rows, DCM_Columns));
	EXPECT_FALSE(less(DCM_Rows, DCM_Rows));
	EXPECT_TRUE(less(DCM_PixelData, DCM_DataSetTrailingPadding)); // unsigned: 0xfffc sorts last

	// The read-only set holds 17 keys, sorted in that same order, so its first key comes from the
	// file meta group 0002.
	EXPECT_EQ(readOnlyTags.size(), 17u);
	for (DcmTagKey const& key :
		{DCM_TransferSyntaxUID, DCM_SOPClassUID, DCM_NumberOfFrames, DCM_PixelData, DCM_DataSetTrailingPadding})
		EXPECT_EQ(readOnlyTags.count(key), 1u) << key.toString();
	EXPECT_EQ(readOnlyTags.count(DCM_PatientName), 0u);
	EXPECT_EQ(readOnlyTags.begin()->getGroup(), 0x0002);
}

// An IOD that notes, when it goes, whether its dataset still existed.
struct WatchingIOD : MultiFrameImageIOD
{
	// Watches the shared dataset through a weak pointer only, so the watch itself keeps nothing
	// alive.
	WatchingIOD(std::shared_ptr<DcmDataset> const& dataset, bool& datasetAliveAtDestruction)
		: MultiFrameImageIOD(*dataset, "1.2.840.10008.5.1.4.1.1.7")
		, m_watched(dataset)
		, m_alive(datasetAliveAtDestruction)
	{}
	// Runs as the IOD goes, and records whether any owner still held the dataset at that moment.
	~WatchingIOD() override { m_alive = !m_watched.expired(); }
	std::weak_ptr<DcmDataset> m_watched;
	// Refers to the test's flag, which must outlive the IOD.
	bool& m_alive;
};

TEST(DatasetUtils, DatasetIodPairMovesAndReleasesTheIodFirst)
{
	bool alive = false;
	std::weak_ptr<DcmDataset> watched;
	{
		std::vector<DatasetIodPair> pairs;
		{
			auto dataset = std::make_shared<DcmDataset>();
			watched = dataset;
			DatasetIodPair pair(dataset, std::make_unique<WatchingIOD>(dataset, alive));
			pairs.push_back(std::move(pair));
			// The moved-from pair is left empty, so it releases nothing when this scope ends.
			EXPECT_EQ(pair.dataset, nullptr);
			EXPECT_EQ(pair.iod, nullptr);
		}
		ASSERT_EQ(pairs.size(), 1u);
		// After the move, the IOD still refers to the dataset held by the pair in the vector.
		EXPECT_EQ(&pairs[0].iod->dataset(), pairs[0].dataset.get());
		EXPECT_EQ(pairs[0].dataset.use_count(), 1); // the pair holds the last share
	}
	// The dataset was still alive when the IOD went and is gone afterwards, so the pair releases
	// its IOD before its dataset.
	EXPECT_TRUE(alive);
	EXPECT_TRUE(watched.expired());
}

} // namespace
} // namespace Vexaluma::Dicom::Utils
