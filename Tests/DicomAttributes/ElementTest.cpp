// Elements on datasets built in memory: the common machinery, reads by VR and writes by VR.
#include "Common/LogCapture.h"
#include "Common/WordElements.h"

#include "Dicom/DicomElement.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

// A minimal ElementList over a given item: elements built with it register in it, and dataset()
// hands back that item. The item must outlive the list, since only a reference is kept.
struct TestList : ElementList
{
	explicit TestList(DcmItem& item)
		: m_item(item)
	{}
	DcmItem& dataset() override { return m_item; }
	DcmItem& m_item;
};

// Returns all values joined with backslashes as the toolkit gives them. The status is ignored, so
// an absent attribute reads as empty text.
std::string textOf(DcmItem& item, DcmTagKey const& key)
{
	OFString text;
	item.findAndGetOFStringArray(key, text);
	return text.c_str();
}

// Runs f and returns the message of any value_error it throws, or "no exception"; other exceptions
// pass through.
std::string endOfMessage(std::function<void()> const& f)
{
	try
	{
		f();
	}
	catch (value_error const& e)
	{
		return e.what();
	}
	return "no exception";
}

bool endsWith(std::string const& text, std::string const& suffix)
{
	return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A dataset with a nested sequence item that holds an attribute the top level lacks.
struct NestedDataset
{
	NestedDataset()
	{
		ds.putAndInsertString(DCM_PatientName, "Top^Level");
		// Position -2 makes the toolkit append a new item, so nested points at a fresh item
		// holding a SeriesInstanceUID the top level lacks and a second PatientName.
		ds.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, nested, -2);
		nested->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3");
		nested->putAndInsertString(DCM_PatientName, "Nested^Name");
	}
	DcmDataset ds;
	DcmItem* nested = nullptr;
};

} // namespace

// ---- the common machinery --------------------------------------------------------------------------------

TEST(Element, RegistrationRequirementAndValidator)
{
	DcmDataset ds;
	TestList list(ds);
	// Elements built from the list register in the order they are built. One built from a bare
	// item does not register and binds to that item.
	Element<int> rows(list, DCM_Rows, ElementBase::Mandatory);
	Element<std::string> name(list, DCM_PatientName, ElementBase::Conditional);
	Element<int> loose(ds, DCM_Columns, ElementBase::Mandatory);
	ASSERT_EQ(list.elements().size(), 2u);
	EXPECT_EQ(list.elements()[0], &rows);
	EXPECT_EQ(list.elements()[1], &name);
	EXPECT_EQ(&loose.item(), &ds);

	EXPECT_TRUE(rows.isMandatory());
	EXPECT_FALSE(name.isMandatory());
	// A Conditional element counts as mandatory only while its condition returns true, and an
	// empty condition clears it.
	name.setCondition([] { return true; });
	EXPECT_TRUE(name.isMandatory());
	name.setCondition({});
	EXPECT_FALSE(name.isMandatory());

	// The validator is not asked about an absent attribute; an empty validator keeps the current one.
	int calls = 0;
	rows.setValidator([&](int const& v) {
		++calls;
		return v > 0;
	});
	EXPECT_FALSE(rows.isValid());
	EXPECT_EQ(calls, 0);
	rows.setValidator({});
	// With Rows at 0 the kept validator runs once and refuses; with Rows at 4 it accepts.
	ds.putAndInsertUint16(DCM_Rows, 0);
	EXPECT_FALSE(rows.isValid());
	EXPECT_EQ(calls, 1);
	ds.putAndInsertUint16(DCM_Rows, 4);
	EXPECT_TRUE(rows.isValid());

	// Present but unreadable as an int: not valid, and the fallback read gives the fallback.
	Element<int> badIs(ds, DCM_InstanceNumber, ElementBase::Mandatory);
	ds.putAndInsertString(DCM_InstanceNumber, "abc");
	EXPECT_FALSE(badIs.isValid());
	EXPECT_EQ(badIs.value(-7), -7);
	EXPECT_EQ(loose.value(42), 42); // absent
}

TEST(Element, AnEvenGroupTagGetsItsVrOnceTheDictionaryLearnsIt)
{
	// A made-up public tag: unknown at first, then added to the dictionary (as a site's own dictionary adds
	// tags at run time). What an element learnt about the tag before must not hide the new entry.
	DcmTagKey const key(0x00F0, 0x1234);
	DcmDataset ds;
	EXPECT_TRUE(endsWith(
		endOfMessage([&] { Element<double>(ds, key, ElementBase::Optional).setValue(1.5); }), "Invalid VR ??"));
	EXPECT_FALSE(ds.tagExists(key));
	{
		// The dictionary is changed under its write lock, which is released at once; the entry
		// stays in the global dictionary for the rest of the process.
		DcmDataDictionary& dictionary = dcmDataDict.wrlock();
		dictionary.addEntry(
			new DcmDictEntry(key.getGroup(), key.getElement(), EVR_DS, "MadeUpMeasure", 1, 1, "test", OFTrue, nullptr));
		dcmDataDict.wrunlock();
	}
	Element<double> learnt(ds, key, ElementBase::Optional);
	EXPECT_EQ(learnt.tag().getEVR(), EVR_DS);
	learnt.setValue(1.5);
	EXPECT_EQ(textOf(ds, key), "1.5");
	EXPECT_EQ(Element<double>(ds, key, ElementBase::Mandatory).value(), 1.5);
}

TEST(Element, SearchIntoNestedSequences)
{
	NestedDataset data;
	// The last argument chooses whether lookups also search items of nested sequences; the UID
	// exists only in the nested item.
	Element<std::string> flat(data.ds, DCM_SeriesInstanceUID, ElementBase::Mandatory, false);
	Element<std::string> deep(data.ds, DCM_SeriesInstanceUID, ElementBase::Mandatory, true);
	EXPECT_FALSE(flat.exists());
	EXPECT_THROW(flat.value(), value_error);
	EXPECT_TRUE(deep.exists());
	EXPECT_EQ(deep.value(), "1.2.3");

	// Removal with the flag deletes every occurrence at every depth; without it only the top level.
	Element<std::string> nameFlat(data.ds, DCM_PatientName, ElementBase::Mandatory, false);
	nameFlat.remove();
	EXPECT_FALSE(nameFlat.exists());
	EXPECT_TRUE(data.nested->tagExists(DCM_PatientName));
	// The top-level name is put back so that the deep removal can be seen to clear both levels.
	data.ds.putAndInsertString(DCM_PatientName, "Top^Level");
	Element<std::string> nameDeep(data.ds, DCM_PatientName, ElementBase::Mandatory, true);
	nameDeep.remove();
	EXPECT_FALSE(data.ds.tagExists(DCM_PatientName));
	EXPECT_FALSE(data.nested->tagExists(DCM_PatientName));
}

TEST(Element, ValueStringAndUidValidator)
{
	DcmDataset ds;
	ds.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
	// valueString joins values with backslashes. An absent attribute gives empty text, while a
	// sequence and a UN attribute give fixed markers.
	EXPECT_EQ(Element<std::vector<double>>(ds, DCM_ImageOrientationPatient, ElementBase::Mandatory).valueString(),
		"1\\0\\0\\0\\1\\0");
	EXPECT_EQ(Element<std::string>(ds, DCM_PatientName, ElementBase::Mandatory).valueString(), "");
	EXPECT_EQ(
		Element<std::string>(ds, DCM_ReferencedSeriesSequence, ElementBase::Mandatory).valueString(), "<Sequence>");
	EXPECT_EQ(Element<std::string>(ds, DCM_SelectorUNValue, ElementBase::Mandatory).valueString(), "<Unknown VR>");

	// Long values are cut after their first 64 values.
	std::vector<Uint16> const lut(100000, 0xabcd);
	ds.putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, lut.data(), lut.size());
	// The 100000 words are cut to 64 values of four hex digits joined by 63 backslashes, which is
	// 319 characters. The 4-character ending brings the total to 323, written here as 64 * 5 + 3.
	std::string const cut =
		Element<std::vector<unsigned short>>(ds, DCM_RedPaletteColorLookupTableData, ElementBase::Mandatory)
			.valueString();
	EXPECT_EQ(cut.substr(0, 10), "abcd\\abcd\\");
	EXPECT_EQ(cut.size(), 64u * 5 + 3);
	EXPECT_EQ(cut.substr(cut.size() - 4), "\\...");

	struct Case
	{
		char const* text;
		bool uid;
	};
	// A single number counts as a UID, but empty text, letters and spaces do not. Not empty means
	// any character at all, even one space.
	for (Case c : {Case{"1.2.840.10008.1.2", true}, Case{"", false}, Case{"1.2.a.3", false}, Case{"1.2 3", false},
			 Case{"7", true}})
		EXPECT_EQ(DefaultValidators::validatorStringIsUID(c.text), c.uid) << c.text;
	EXPECT_FALSE(DefaultValidators::validatorStringNotEmpty(""));
	EXPECT_TRUE(DefaultValidators::validatorStringNotEmpty(" "));
}

TEST(Element, PairValidityNeedsExactlyTwoValues)
{
	::Vexaluma::Test::LogCapture log(Log::Level::Debug);
	DcmDataset ds;
	Element<Eigen::Vector2d> spacing(ds, DCM_PixelSpacing, ElementBase::Mandatory);

	ds.putAndInsertString(DCM_PixelSpacing, "0.5\\0.6");
	EXPECT_EQ(spacing.value(), Eigen::Vector2d(0.5, 0.6));
	EXPECT_TRUE(spacing.isValid());

	ds.putAndInsertString(DCM_PixelSpacing, "0.5\\0.6\\0.7");
	// With three values the first two are read, but isValid requires exactly two.
	EXPECT_EQ(spacing.value(), Eigen::Vector2d(0.5, 0.6));
	EXPECT_FALSE(spacing.isValid());

	ds.putAndInsertString(DCM_PixelSpacing, "0.5");
	log.clear();
	EXPECT_THROW(spacing.value(), value_error);
	EXPECT_EQ(
		log.count(Log::Level::Debug, "", "Invalid number of values (expected 2 got 1): (PixelSpacing (0028,0030))"),
		1u);

	Float64 const two[2] = {1.0, 2.0};
	ds.putAndInsertFloat64Array(DCM_DoublePointCoordinatesData, two, 2);
	Element<Eigen::Vector2d> od(ds, DCM_DoublePointCoordinatesData, ElementBase::Mandatory);
	// OD is no VR a pair can be read from, so the element is not valid and value() throws.
	EXPECT_FALSE(od.isValid());
	EXPECT_TRUE(endsWith(endOfMessage([&] { od.value(); }), "Invalid VR OD"));
}

// ---- reads -----------------------------------------------------------------------------------------------

TEST(ElementRead, ScalarsByTheTagsVR)
{
	DcmDataset ds;
	ds.putAndInsertUint16(DCM_Rows, 512);
	ds.putAndInsertUint32(DCM_DataPointRows, 4294967295u);
	ds.putAndInsertSint16(DCM_TagAngleSecondAxis, -5);
	ds.putAndInsertString(DCM_InstanceNumber, "-12");
	ds.putAndInsertString(DCM_PatientName, "Doe^John");
	ds.putAndInsertString(DCM_RescaleIntercept, "0.5");
	ds.putAndInsertFloat32(DCM_RecommendedDisplayFrameRateInFloat, 0.1f);
	ds.putAndInsertUint16(DCM_PlanarConfiguration, 2);

	// Integers are read by the attribute's VR, and US, UL, SS and IS text all work. A UL of
	// 4294967295 comes back as -1 through its 32-bit pattern, while PN throws with the attribute's
	// name and tag in front.
	EXPECT_EQ(Element<int>(ds, DCM_Rows, ElementBase::Mandatory).value(), 512);
	EXPECT_EQ(Element<int>(ds, DCM_DataPointRows, ElementBase::Mandatory).value(), -1);
	EXPECT_EQ(Element<int>(ds, DCM_TagAngleSecondAxis, ElementBase::Mandatory).value(), -5);
	EXPECT_EQ(Element<int>(ds, DCM_InstanceNumber, ElementBase::Mandatory).value(), -12);
	EXPECT_TRUE(endsWith(
		endOfMessage([&] { Element<int>(ds, DCM_PatientName, ElementBase::Mandatory).value(); }), "Invalid VR PN"));
	EXPECT_EQ(endOfMessage([&] { Element<int>(ds, DCM_PatientName, ElementBase::Mandatory).value(); }),
		"PatientName (0010,0010): Invalid VR PN");

	// Reading an absent attribute without a fallback throws, and a US of 2 read as bool gives
	// true.
	EXPECT_EQ(endOfMessage([&] { Element<bool>(ds, DCM_Columns, ElementBase::Mandatory).value(); }),
		"Columns does not exist");
	EXPECT_TRUE(Element<bool>(ds, DCM_PlanarConfiguration, ElementBase::Mandatory).value());

	EXPECT_EQ(Element<double>(ds, DCM_RescaleIntercept, ElementBase::Mandatory).value(), 0.5);
	// An FL is widened from float, so it equals double(0.1f) rather than 0.1. IS text is not read
	// as a double, and an absent DS reports a failed retrieval rather than a missing attribute.
	EXPECT_EQ(
		Element<double>(ds, DCM_RecommendedDisplayFrameRateInFloat, ElementBase::Mandatory).value(), double(0.1f));
	EXPECT_TRUE(endsWith(endOfMessage([&] { Element<double>(ds, DCM_InstanceNumber, ElementBase::Mandatory).value(); }),
		"Invalid VR IS"));
	EXPECT_EQ(endOfMessage([&] {
		Element<double>(ds, DCM_RescaleSlope, ElementBase::Mandatory).value();
	}).rfind("Failed to retrieve value for RescaleSlope (0028,1053): ", 0),
		0u);
}

TEST(ElementRead, ListsByTheTagsVR)
{
	DcmDataset ds;
	ds.putAndInsertString(DCM_ImagePositionPatient, "1.5\\2.5\\3.5");
	ds.putAndInsertTagKey(DCM_DimensionIndexPointer, DCM_PatientName);
	ds.putAndInsertString(DCM_ImageType, "A\\B");

	EXPECT_EQ(Element<std::vector<double>>(ds, DCM_ImagePositionPatient, ElementBase::Mandatory).value(),
		(std::vector<double>{1.5, 2.5, 3.5}));
	EXPECT_EQ(endOfMessage([&] {
		Element<std::vector<double>>(ds, DCM_ImageOrientationPatient, ElementBase::Mandatory).value();
	}),
		"ImageOrientationPatient does not exist");
	// An AT value reads as its group and element numbers, so PatientName (0010,0010) gives 0x10,
	// 0x10.
	EXPECT_EQ(Element<std::vector<int>>(ds, DCM_DimensionIndexPointer, ElementBase::Mandatory).value(),
		(std::vector<int>{0x0010, 0x0010}));
	EXPECT_EQ(Element<std::vector<unsigned short>>(ds, DCM_DimensionIndexPointer, ElementBase::Mandatory).value(),
		(std::vector<unsigned short>{0x0010, 0x0010}));
	EXPECT_EQ(Element<std::vector<std::string>>(ds, DCM_ImageType, ElementBase::Mandatory).value(),
		(std::vector<std::string>{"A", "B"}));
	EXPECT_THROW(Element<std::vector<std::string>>(ds, DCM_ScanOptions, ElementBase::Mandatory).value(), value_error);

	// LUT data held as OW: one entry per word. An OB/OW attribute held as OB: half as many words as bytes.
	Uint16 const lut[3] = {1, 2, 65535};
	// The dataset takes these hand-made elements, and insert's last argument replaces any
	// attribute with the same tag.
	auto* lutData = new DcmOtherByteOtherWord(DcmTag(DCM_LUTData, EVR_OW));
	lutData->putUint16Array(lut, 3);
	ds.insert(lutData, OFTrue);
	EXPECT_EQ(Element<std::vector<unsigned short>>(ds, DCM_LUTData, ElementBase::Mandatory).value(),
		(std::vector<unsigned short>{1, 2, 65535}));
	Uint8 const bytes[4] = {1, 0, 2, 1};
	auto* counts = new DcmOtherByteOtherWord(DcmTag(DCM_DarkCurrentCounts, EVR_OB));
	counts->putUint8Array(bytes, 4);
	ds.insert(counts, OFTrue);
	// The OB bytes 1, 0, 2, 1 pair into the little-endian words 0x0001 and 0x0102, that is 1 and
	// 258.
	EXPECT_EQ(Element<std::vector<unsigned short>>(ds, DCM_DarkCurrentCounts, ElementBase::Mandatory).value(),
		(std::vector<unsigned short>{1, 258}));
	// FileMetaInformationVersion belongs to the file meta header, not the dataset, so it is absent
	// here and the fallback comes back.
	EXPECT_EQ(Element<std::vector<unsigned char>>(ds, DCM_FileMetaInformationVersion, ElementBase::Mandatory)
				  .value(std::vector<unsigned char>{9}),
		(std::vector<unsigned char>{9}));
}

TEST(ElementRead, AttributesOfUsOrSsReadInTheVrTheFileHolds)
{
	// The dictionary gives these attributes as "US or SS"; a file holds one of the two. Each is written to an
	// explicit VR file in both VRs, read back as the toolkit reads files, and read through the element types
	// the modules use.
	DcmTagKey const tags[] = {DCM_LUTDescriptor, DCM_RedPaletteColorLookupTableDescriptor,
		DCM_GreenPaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableDescriptor,
		DCM_SmallestImagePixelValue, DCM_LargestImagePixelValue, DCM_SmallestPixelValueInSeries,
		DCM_LargestPixelValueInSeries, DCM_PixelPaddingValue, DCM_PixelPaddingRangeLimit, DCM_HistogramFirstBinValue,
		DCM_HistogramLastBinValue, DCM_RealWorldValueFirstValueMapped, DCM_RealWorldValueLastValueMapped};
	struct Case
	{
		DcmEVR vr;
		std::vector<int> values;
	};
	Case const cases[] = {
		{EVR_US, {4096, 63488, 16}},
		{EVR_SS, {4096, -2048, 16}},
		{EVR_US, {0, 65535, 8}},
		{EVR_SS, {-32768, 32767, 0}},
	};
	for (DcmTagKey const& key : tags)
		for (Case const& c : cases)
		{
			SCOPED_TRACE(DcmTag(key).getTagName() + std::string(c.vr == EVR_SS ? " as SS " : " as US ") +
				std::to_string(c.values[1]));
			DcmDataset written;
			Vexaluma::Test::putWords(written, key, c.vr, c.values);
			// 256 bytes is ample for one element of up to three words. flushBuffer hands back the
			// bytes written and their count, and setEos tells the input stream that no more data
			// follows.
			std::vector<char> buffer(256);
			DcmOutputBufferStream out(buffer.data(), buffer.size());
			written.transferInit();
			ASSERT_TRUE(written.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr).good());
			written.transferEnd();
			void* bytes = nullptr;
			offile_off_t length = 0;
			out.flushBuffer(bytes, length);
			DcmInputBufferStream in;
			in.setBuffer(bytes, length);
			in.setEos();
			DcmDataset ds;
			ds.transferInit();
			ASSERT_TRUE(ds.read(in, EXS_LittleEndianExplicit).good());
			ds.transferEnd();

			// The whole list keeps the signs of the VR that was written, a single read gives the
			// first value, and both VRs count as valid.
			EXPECT_EQ(Element<std::vector<int>>(ds, key, ElementBase::Mandatory).value(), c.values);
			EXPECT_EQ(Element<int>(ds, key, ElementBase::Mandatory).value(), c.values[0]);
			Element<std::vector<int>> const checked(ds, key, ElementBase::Mandatory);
			EXPECT_TRUE(checked.isValid());
		}
}

TEST(ElementRead, DefinedTerms)
{
	DcmDataset ds;
	Element<PhotometricInterpretation> pi(ds, DCM_PhotometricInterpretation, ElementBase::Mandatory);
	// Each term maps to a fixed number, and YBR_PARTIAL_422 reads as 0, as do an unknown modality
	// and an empty one.
	for (auto [text, number] : {std::pair{"YBR_FULL_422", 6}, {"YBR_FULL", 5}, {"YBR_PARTIAL_422", 0},
			 {"MONOCHROME2", 2}, {"MONOCHROME1", 1}, {"PALETTE COLOR", 3}, {"RGB", 4}})
	{
		ds.putAndInsertString(DCM_PhotometricInterpretation, text);
		EXPECT_EQ(int(pi.value()), number) << text;
	}
	Element<Data::Modality> modality(ds, DCM_Modality, ElementBase::Mandatory);
	for (auto [text, number] :
		{std::pair{"PT", 6}, {"IVUS", 4}, {"OT", 0}, {"", 0}, {"CT", 2}, {"MR", 3}, {"DX", 1}, {"SEG", 8}, {"OPT", 7}})
	{
		ds.putAndInsertString(DCM_Modality, text);
		EXPECT_EQ(int(modality.value()), number) << text;
	}
}

TEST(ElementRead, SplitString)
{
	EXPECT_EQ(Dicom::Utils::splitString<double>("1.5\\2.5"), (std::vector<double>{1.5, 2.5}));
	// Splitting stops at the first empty or unreadable field, so a doubled backslash ends the list
	// after 1 and a leading one gives nothing. Surrounding spaces are allowed, and read as int,
	// 1.5 splits into 1 and 5.
	EXPECT_EQ(Dicom::Utils::splitString<double>("1\\\\3"), (std::vector<double>{1}));
	EXPECT_EQ(Dicom::Utils::splitString<double>(""), (std::vector<double>{}));
	EXPECT_EQ(Dicom::Utils::splitString<double>("\\1"), (std::vector<double>{}));
	EXPECT_EQ(Dicom::Utils::splitString<double>(" -2e3\\ 4 "), (std::vector<double>{-2000, 4}));
	EXPECT_EQ(Dicom::Utils::splitString<int>("1.5\\2"), (std::vector<int>{1, 5, 2}));
}

// ---- writes ----------------------------------------------------------------------------------------------

TEST(ElementWrite, TermsAndBool)
{
	DcmDataset ds;
	Element<PhotometricInterpretation> pi(ds, DCM_PhotometricInterpretation, ElementBase::Mandatory);
	// Numbers write back as terms: 0 as MONOCHROME2, 7 and 8 as YBR_RCT and YBR_ICT, and 9 as
	// empty text. For modality, 7 writes OCT although OPT reads as 7, 1 writes XA although DX
	// reads as 1, and 0, 5 and 9 all write OT.
	for (auto [number, text] : {std::pair{0, "MONOCHROME2"}, {3, "PALETTE COLOR"}, {6, "YBR_FULL_422"}, {7, "YBR_RCT"},
			 {8, "YBR_ICT"}, {9, ""}})
	{
		pi.setValue(PhotometricInterpretation(number));
		EXPECT_EQ(textOf(ds, DCM_PhotometricInterpretation), text) << number;
	}
	Element<Data::Modality> modality(ds, DCM_Modality, ElementBase::Mandatory);
	for (auto [number, text] : {std::pair{0, "OT"}, {5, "OT"}, {9, "OT"}, {7, "OCT"}, {8, "SEG"}, {1, "XA"}})
	{
		modality.setValue(Data::Modality(number));
		EXPECT_EQ(textOf(ds, DCM_Modality), text) << number;
	}
	Element<bool> flag(ds, DCM_PlanarConfiguration, ElementBase::Mandatory);
	// A bool on a US attribute is written as 1 or 0.
	flag.setValue(true);
	EXPECT_EQ(textOf(ds, DCM_PlanarConfiguration), "1");
	flag.setValue(false);
	EXPECT_EQ(textOf(ds, DCM_PlanarConfiguration), "0");
}

TEST(ElementWrite, IntegersByVR)
{
	::Vexaluma::Test::LogCapture log;
	struct Case
	{
		DcmTagKey key;
		int value;
		char const* stored; // nullptr: refused
	};
	// Each case writes to a fresh dataset. An accepted value is stored with no log entry, while a
	// refused one leaves the attribute absent and logs one error naming the tag.
	Case const cases[] = {
		{DCM_Rows, 512, "512"},
		{DCM_Rows, 65535, "65535"},
		{DCM_Rows, -1, nullptr}, // US cannot hold negative values
		{DCM_Rows, 70000, nullptr}, // nor values above 65535: nothing is truncated
		{DCM_SmallestImagePixelValue, -1, "65535"}, // xs: either reading of the 16 bits
		{DCM_SmallestImagePixelValue, -32769, nullptr},
		{DCM_DataPointRows, -1, "4294967295"}, // UL: the 32-bit pattern, read back as -1
		{DCM_TagAngleSecondAxis, -1, "-1"},
		{DCM_TagAngleSecondAxis, 32768, nullptr},
		{DCM_ReferencePixelX0, -1, "-1"},
		{DCM_InstanceNumber, -1, "-1"},
		{DCM_InstanceNumber, 2147483647, "2147483647"},
	};
	for (Case const& c : cases)
	{
		DcmDataset ds;
		Element<int> element(ds, c.key, ElementBase::Mandatory);
		log.clear();
		element.setValue(c.value);
		std::string const what = DcmTag(c.key).getVRName() + std::string(" ") + std::to_string(c.value);
		if (c.stored)
		{
			EXPECT_EQ(textOf(ds, c.key), c.stored) << what;
			EXPECT_EQ(log.total(), 0u) << what;
		}
		else
		{
			EXPECT_FALSE(ds.tagExists(c.key)) << what;
			EXPECT_EQ(log.count(Log::Level::Error, "",
						  "Failed to set value for " + std::string(DcmTagKey(c.key).toString().c_str())),
				1u)
				<< what;
		}
	}
	// Round trip of a UL value above 2^31 through the signed reading.
	DcmDataset ds;
	Element<int> ul(ds, DCM_DataPointRows, ElementBase::Mandatory);
	// -2 goes into the UL as 4294967294 and reads back as -2.
	ul.setValue(-2);
	EXPECT_EQ(ul.value(), -2);

	// A VR that cannot take an integer throws, and nothing is written.
	ds.putAndInsertString(DCM_RescaleSlope, "2");
	Element<int> slope(ds, DCM_RescaleSlope, ElementBase::Mandatory);
	// Writing an int throws for a DS, for LUTData with the lt VR the dictionary gives it, and for
	// an unknown private tag; the DS keeps its earlier 2.
	EXPECT_TRUE(endsWith(endOfMessage([&] { slope.setValue(3); }), "Invalid VR DS"));
	EXPECT_EQ(textOf(ds, DCM_RescaleSlope), "2");
	EXPECT_TRUE(endsWith(
		endOfMessage([&] { Element<int>(ds, DCM_LUTData, ElementBase::Mandatory).setValue(1); }), "Invalid VR lt"));
	EXPECT_TRUE(
		endsWith(endOfMessage([&] { Element<int>(ds, DcmTag(0x0009, 0x1001), ElementBase::Mandatory).setValue(1); }),
			"Invalid VR ??"));
}

TEST(ElementWrite, FloatingPointByVR)
{
	::Vexaluma::Test::LogCapture log;
	DcmDataset ds;
	Element<double> ds1(ds, DCM_RescaleIntercept, ElementBase::Mandatory);
	ds1.setValue(2.5);
	EXPECT_EQ(textOf(ds, DCM_RescaleIntercept), "2.5");
	ds1.setValue(1.0 / 3.0);
	// DS values are written as decimal strings of at most 16 characters, so 1/3 gives
	// 0.33333333333333.
	EXPECT_EQ(textOf(ds, DCM_RescaleIntercept), "0.33333333333333");

	// NaN and infinities are no DS values: refused and logged; the earlier value stays.
	for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
	{
		log.clear();
		ds1.setValue(bad);
		EXPECT_EQ(textOf(ds, DCM_RescaleIntercept), "0.33333333333333");
		EXPECT_EQ(log.count(Log::Level::Error, "", "Failed to set value for (0028,1052)"), 1u);
	}

	// FD keeps the double exactly, while FL stores the float nearest 0.1 and is compared as 0.1f.
	Element<double> fd(ds, DCM_TimeRange, ElementBase::Mandatory);
	fd.setValue(0.1);
	Float64 f64 = 0;
	ds.findAndGetFloat64(DCM_TimeRange, f64);
	EXPECT_EQ(f64, 0.1);
	Element<double> fl(ds, DCM_RecommendedDisplayFrameRateInFloat, ElementBase::Mandatory);
	fl.setValue(0.1);
	Float32 f32 = 0;
	ds.findAndGetFloat32(DCM_RecommendedDisplayFrameRateInFloat, f32);
	EXPECT_EQ(f32, 0.1f);
	EXPECT_TRUE(
		endsWith(endOfMessage([&] { Element<double>(ds, DCM_InstanceNumber, ElementBase::Mandatory).setValue(1.0); }),
			"Invalid VR IS"));
	// The IS write throws before anything is written.
	EXPECT_FALSE(ds.tagExists(DCM_InstanceNumber));
}

TEST(ElementWrite, ListsPairsAndBytes)
{
	::Vexaluma::Test::LogCapture log;
	DcmDataset ds;

	// An AT list takes group and element pairs: 8 and 16 become the one tag (0008,0010), and four
	// numbers become two tags. An odd count of three is refused, and the earlier value stays.
	Element<std::vector<int>>(ds, DCM_DimensionIndexPointer, ElementBase::Mandatory).setValue({8, 16});
	EXPECT_EQ(textOf(ds, DCM_DimensionIndexPointer), "(0008,0010)");
	Element<std::vector<unsigned short>>(ds, DCM_DimensionIndexPointer, ElementBase::Mandatory)
		.setValue({0x0020, 0x0032, 0x0020, 0x0037});
	EXPECT_EQ(textOf(ds, DCM_DimensionIndexPointer), "(0020,0032)\\(0020,0037)");
	log.clear();
	Element<std::vector<unsigned short>>(ds, DCM_DimensionIndexPointer, ElementBase::Mandatory).setValue({1, 2, 3});
	EXPECT_EQ(log.count(Log::Level::Error, "", "Failed to set value for (0020,9165)"), 1u);
	EXPECT_EQ(textOf(ds, DCM_DimensionIndexPointer), "(0020,0032)\\(0020,0037)");

	// IS takes an int list. An SL list is refused as an invalid VR, although a single SL int was
	// accepted, and a value of 70000 in the 16-bit LUT data refuses the whole list.
	Element<std::vector<int>>(ds, DCM_ReferencedFrameNumber, ElementBase::Mandatory).setValue({1, 2, 3});
	EXPECT_EQ(textOf(ds, DCM_ReferencedFrameNumber), "1\\2\\3");
	log.clear();
	Element<std::vector<int>>(ds, DCM_ReferencePixelX0, ElementBase::Mandatory).setValue({1});
	EXPECT_EQ(log.count(Log::Level::Error, "", "Invalid VR: SL ((0018,6020))"), 1u);
	EXPECT_FALSE(ds.tagExists(DCM_ReferencePixelX0));
	log.clear();
	Element<std::vector<int>>(ds, DCM_RedPaletteColorLookupTableData, ElementBase::Mandatory).setValue({1, 70000});
	EXPECT_EQ(log.count(Log::Level::Error, "", "Failed to set value for (0028,1201)"), 1u);
	EXPECT_FALSE(ds.tagExists(DCM_RedPaletteColorLookupTableData));

	Element<std::vector<double>> position(ds, DCM_ImagePositionPatient, ElementBase::Mandatory);
	// An empty list still creates the attribute with no value, and 1e-7 is written in the exponent
	// form 1e-07.
	position.setValue({});
	EXPECT_TRUE(ds.tagExists(DCM_ImagePositionPatient));
	EXPECT_EQ(textOf(ds, DCM_ImagePositionPatient), "");
	position.setValue({0.5, 1e-7});
	EXPECT_EQ(textOf(ds, DCM_ImagePositionPatient), "0.5\\1e-07");
	log.clear();
	Element<std::vector<double>>(ds, DcmTag(0x0009, 0x1001), ElementBase::Mandatory).setValue({1.0});
	EXPECT_EQ(log.count(Log::Level::Error, "", "Invalid VR: ?? ((0009,1001))"), 1u);

	// A pair goes into a DS as two values but is refused for OD, and a byte list is refused for
	// US.
	Element<Eigen::Vector2d>(ds, DCM_PixelSpacing, ElementBase::Mandatory).setValue({0.5, 0.25});
	EXPECT_EQ(textOf(ds, DCM_PixelSpacing), "0.5\\0.25");
	log.clear();
	Element<Eigen::Vector2d>(ds, DCM_DoublePointCoordinatesData, ElementBase::Mandatory).setValue({1, 2});
	EXPECT_EQ(log.count(Log::Level::Error, "", "Invalid VR: OD ((0066,0022))"), 1u);
	EXPECT_FALSE(ds.tagExists(DCM_DoublePointCoordinatesData));

	log.clear();
	Element<std::vector<unsigned char>>(ds, DCM_Rows, ElementBase::Mandatory).setValue({1});
	EXPECT_EQ(log.count(Log::Level::Error, "", "Invalid VR: US ((0028,0010))"), 1u);

	Element<std::vector<std::string>> types(ds, DCM_ImageType, ElementBase::Mandatory);
	// A backslash inside a string is the value separator, so B and C come back as two separate
	// values.
	types.setValue({"A", "B\\C"});
	EXPECT_EQ(types.value(), (std::vector<std::string>{"A", "B", "C"}));

	log.clear();
	// Pixel data cannot be set through an element: the call only logs an error, and nothing is
	// inserted.
	Element<DcmPixelData*>(ds, DCM_PixelData, ElementBase::Mandatory).setValue(nullptr);
	EXPECT_EQ(log.count(Log::Level::Error, "",
				  "Element<DcmPixelData*>::setValue is not implemented. Use DcmData::insert instead."),
		1u);
	EXPECT_FALSE(ds.tagExists(DCM_PixelData));
}

TEST(ElementWrite, TargetItemReplaceAndEmpty)
{
	NestedDataset data;
	Element<std::string> name(data.ds, DCM_PatientName, ElementBase::Mandatory);
	// setTargetSequence sends writes to the nested item until it is reset with nullptr.
	name.setTargetSequence(data.nested);
	name.setValue("Written^There");
	EXPECT_EQ(textOf(*data.nested, DCM_PatientName), "Written^There");
	EXPECT_EQ(name.value(), "Top^Level"); // reads stay on the bound item
	name.setTargetSequence(nullptr);

	// A second setValue replaces the first. An empty string keeps the attribute with no value, as
	// insertEmptyElement does for an existing list.
	name.setValue("First");
	name.setValue("Second");
	EXPECT_EQ(textOf(data.ds, DCM_PatientName), "Second");
	name.setValue("");
	EXPECT_TRUE(data.ds.tagExists(DCM_PatientName));
	EXPECT_FALSE(data.ds.tagExistsWithValue(DCM_PatientName));
	Element<std::vector<int>> frames(data.ds, DCM_ReferencedFrameNumber, ElementBase::Mandatory);
	frames.setValue({4});
	frames.insertEmptyElement();
	EXPECT_TRUE(data.ds.tagExists(DCM_ReferencedFrameNumber));
	EXPECT_FALSE(data.ds.tagExistsWithValue(DCM_ReferencedFrameNumber));

	// The pixel data element is handed out as the toolkit's object.
	data.ds.insert(new DcmPixelData(DCM_PixelData), OFTrue);
	// The pixel data element is handed back as a pointer, and a tag that holds no pixel data gives
	// nullptr.
	EXPECT_NE(Element<DcmPixelData*>(data.ds, DCM_PixelData, ElementBase::Mandatory).value(), nullptr);
	EXPECT_EQ(Element<DcmPixelData*>(data.ds, DCM_PatientName, ElementBase::Mandatory).value(), nullptr);
}
