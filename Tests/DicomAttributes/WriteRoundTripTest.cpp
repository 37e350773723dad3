// Every value type written into a new dataset, saved as a Part 10 file, read back, and checked with dcmdump
// (VRs) and pydicom (values).
#include "Common/TestData.h"

#include "Dicom/DicomElement.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

// Writes `value` through Element<T>; after the file is read again, reads it back and compares.
struct Entry
{
	DcmTagKey key;
	char const* vr; // as dcmdump shows it
	std::function<void(DcmItem&)> write;
	std::function<void(DcmItem&)> check;
};

// Both closures capture key and value by copy, so they can run long after the list is built. Each
// one makes a fresh Element<T> on the item it is given, so writing and reading go through the same
// type conversion.
template <typename T>
Entry entry(DcmTagKey key, char const* vr, T value)
{
	return Entry{key, vr,
		[key, value](DcmItem& item) { Element<T>(item, key, ElementBase::Mandatory).setValue(value); },
		[key, value](DcmItem& item) {
			// Streaming the tag text names the failing entry in the test output.
			EXPECT_EQ(Element<T>(item, key, ElementBase::Mandatory).value(), value) << DcmTagKey(key).toString();
		}};
}

// Maps "gggg,eeee" to the two-letter VR for each dcmdump line that starts like "(0010,0010) PN ".
// Lines that do not match are skipped. A tag seen twice keeps its last VR.
std::map<std::string, std::string> dumpVRs(std::string const& path)
{
	std::map<std::string, std::string> vrs;
	std::istringstream lines(Vexaluma::Test::runCommand("dcmdump +L " + Vexaluma::Test::shellQuote(path)));
	std::regex const line(R"(^\((\w{4},\w{4})\) (\w\w) )");
	std::string text;
	std::smatch match;
	while (std::getline(lines, text))
		if (std::regex_search(text, match, line))
			vrs[match[1]] = match[2];
	return vrs;
}

} // namespace

TEST(WriteRoundTrip, EveryValueTypeThroughAPart10File)
{
	// Each VR is the one the test expects dcmdump to show for that tag. For example, -1 written to
	// UL DataPointRows reads back as -1 through Element<int>, but pydicom reads it as 4294967295.
	std::vector<Entry> const entries = {
		entry<std::string>(DCM_PatientName, "PN", "Doe^Jane"),
		entry<QString>(DCM_StudyDescription, "LO",
			QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
							  "e")),
		entry<PhotometricInterpretation>(DCM_PhotometricInterpretation, "CS", PhotometricInterpretation(4)),
		entry<Data::Modality>(DCM_Modality, "CS", Data::Modality(2)),
		entry<bool>(DCM_PlanarConfiguration, "US", true),
		entry<int>(DCM_Rows, "US", 65535),
		entry<int>(DCM_SmallestImagePixelValue, "US", 12),
		entry<int>(DCM_InstanceNumber, "IS", -42),
		entry<int>(DCM_DataPointRows, "UL", -1),
		entry<int>(DCM_TagAngleSecondAxis, "SS", -32768),
		entry<int>(DCM_ReferencePixelX0, "SL", -2147483647),
		entry<double>(DCM_RescaleSlope, "DS", 0.25),
		entry<double>(DCM_RecommendedDisplayFrameRateInFloat, "FL", 0.25),
		entry<double>(DCM_EventTimeOffset, "FD", 1.0 / 3.0),
		entry<Eigen::Vector2d>(DCM_PixelSpacing, "DS", Eigen::Vector2d(0.5, 0.125)),
		entry<Eigen::Vector2d>(DCM_TimeRange, "FD", Eigen::Vector2d(1.0 / 3.0, -2.0)),
		entry<std::vector<int>>(DCM_DimensionIndexPointer, "AT", std::vector<int>{0x0020, 0x0032}),
		entry<std::vector<int>>(DCM_ReferencedFrameNumber, "IS", std::vector<int>{1, -2, 3}),
		entry<std::vector<int>>(DCM_SimpleFrameList, "UL", std::vector<int>{7, 8}),
		entry<std::vector<double>>(DCM_ImagePositionPatient, "DS", std::vector<double>{-158.135803, 0.5, 1e-7}),
		entry<std::vector<double>>(DCM_VerticesOfThePolygonalOutline, "OF", std::vector<double>{0.5, -1.25}),
		entry<std::vector<unsigned short>>(
			DCM_RedPaletteColorLookupTableData, "OW", std::vector<unsigned short>{1, 2, 65535}),
		entry<std::vector<unsigned char>>(DCM_ICCProfile, "OB", std::vector<unsigned char>{0, 1, 254, 255}),
		entry<std::vector<std::string>>(DCM_ImageType, "CS", std::vector<std::string>{"ORIGINAL", "PRIMARY", "AXIAL"}),
	};

	DcmFileFormat file;
	DcmDataset& written = *file.getDataset();
	written.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
	written.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	written.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
	for (Entry const& e : entries)
		e.write(written);
	std::string const path = Vexaluma::Test::makeScratchDir("roundtrip") + "/written.dcm";
	// Explicit VR writes each VR into the file, so dcmdump shows the VR as written rather than as
	// looked up in its dictionary.
	ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());

	DcmFileFormat reread;
	ASSERT_TRUE(reread.loadFile(path.c_str()).good());
	// Reads every value from the reloaded file, not from the dataset that was written.
	for (Entry const& e : entries)
		e.check(*reread.getDataset());

	std::map<std::string, std::string> const vrs = dumpVRs(path);
	for (Entry const& e : entries)
	{
		// toString gives "(gggg,eeee)", and substr(1, 9) drops the parentheses to match the keys
		// from dumpVRs. For example, "(0010,0010)" becomes "0010,0010".
		std::string const tag = std::string(e.key.toString().c_str()).substr(1, 9);
		auto const found = vrs.find(tag);
		ASSERT_NE(found, vrs.end()) << tag;
		EXPECT_EQ(found->second, e.vr) << tag;
	}

	// pydicom reads the same values from the file.
	static char const* const script = R"(
import json, sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
print(json.dumps({'name': str(ds.PatientName), 'description': ds.StudyDescription, 'slope': float(ds.RescaleSlope),
    'spacing': [float(v) for v in ds.PixelSpacing], 'position': [float(v) for v in ds.ImagePositionPatient],
    'pointer': str(ds.DimensionIndexPointer), 'lut': list(ds.RedPaletteColorLookupTableData),
    'offset': ds.EventTimeOffset, 'ul': ds.DataPointRows, 'types': list(ds.ImageType)}))
)";
	int rc = -1;
	std::string const out = Vexaluma::Test::runPython(script, {path}, &rc);
	ASSERT_EQ(rc, 0) << out;
	EXPECT_NE(out.find(R"js("name": "Doe^Jane")js"), std::string::npos) << out;
	EXPECT_NE(out.find(R"js("description": "Gr\u00fc\u00dfe")js"), std::string::npos) << out;
	EXPECT_NE(out.find(R"js("spacing": [0.5, 0.125])js"), std::string::npos) << out;
	EXPECT_NE(out.find(R"js("position": [-158.135803, 0.5, 1e-07])js"), std::string::npos) << out;
	// The two AT values come back as one tag, which pydicom prints as "(0020, 0032)".
	EXPECT_NE(out.find(R"js("pointer": "(0020, 0032)")js"), std::string::npos) << out;
	// OW is stored little endian, so 1, 2 and 65535 read as the raw bytes 1,0 2,0 255,255.
	EXPECT_NE(out.find(R"js("lut": [1, 0, 2, 0, 255, 255])js"), std::string::npos) << out;
	EXPECT_NE(out.find(R"js("offset": 0.3333333333333333)js"), std::string::npos) << out;
	EXPECT_NE(out.find(R"js("ul": 4294967295)js"), std::string::npos) << out;
	EXPECT_NE(out.find(R"js("types": ["ORIGINAL", "PRIMARY", "AXIAL"])js"), std::string::npos) << out;
}
