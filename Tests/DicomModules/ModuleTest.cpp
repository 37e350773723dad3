// Modules and module lists, and the image pixel module's attributes, checks and descriptors.
#include "ModuleTestSupport.h"

#include "Common/TestData.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Vexaluma::Dicom::Test {
namespace {

// A module with one mandatory element, one optional element with a validator, and a sequence.
class SmallModule : public Module
{
public:
	// This is the item type for the sequence below. Its mandatory Code Value produces the record
	// held back on the sequence in the list test.
	struct Item : SequenceItem
	{
		explicit Item(DcmItem& item, bool = false)
			: SequenceItem(item)
			, m_value(*this, DCM_CodeValue, ElementBase::Mandatory)
		{}
		Element<std::string> m_value;
	};

	// Each element is constructed with *this, which ties it to this module for checks.
	SmallModule(ModuleList& list, Type type)
		: Module(list, type)
		, m_rows(*this, DCM_Rows, ElementBase::Mandatory)
		, m_columns(*this, DCM_Columns, ElementBase::Optional)
		, m_sequence(*this, DCM_ConceptNameCodeSequence, ElementBase::Mandatory)
	{
		// Columns is optional, but a present value of 0 or below fails this validator and yields a
		// code 2 record.
		m_columns.setValidator([](int const& v) { return v > 0; });
	}

	Element<int> m_rows;
	Element<int> m_columns;
	Sequence<Item> m_sequence;
};

TEST(Modules, RequirementsAndConditions)
{
	DcmDataset dataset;
	DatasetModuleList list(dataset);
	// Type 2 is mandatory only while a condition is set and returns true.
	SmallModule conditional(list, Module::Type(2));
	EXPECT_FALSE(conditional.isMandatory());
	conditional.setCondition([] { return true; });
	EXPECT_TRUE(conditional.isMandatory());
	conditional.setCondition({});
	EXPECT_FALSE(conditional.isMandatory()); // an empty condition counts as false instead of throwing

	SmallModule optional(list, Module::Type(1));
	optional.setCondition([] { return true; });
	// Type 1 ignores conditions and stays optional, while a temporary Type 0 module is mandatory
	// with no condition.
	EXPECT_FALSE(optional.isMandatory());
	EXPECT_TRUE(SmallModule(list, Module::Type(0)).isMandatory());
}

TEST(Modules, ListsKeepOrderAndReceiveRecords)
{
	DcmDataset dataset;
	// Columns 0 fails the validator, and the empty sequence item created below lacks Code Value.
	dataset.putAndInsertUint16(DCM_Columns, 0); // present but invalid
	DcmItem* item = nullptr;
	ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, item, -2).good());

	RecordingModuleList list(dataset);
	auto a = std::make_unique<SmallModule>(list, Module::Type(0));
	auto b = std::make_unique<SmallModule>(list, Module::Type(1));
	auto c = std::make_unique<SmallModule>(list, Module::Type(0));
	// Destroying b removes it from the list, which leaves a and c in construction order.
	b.reset();
	ASSERT_EQ(list.modules().size(), 2u);
	EXPECT_EQ(list.modules()[0], a.get());
	EXPECT_EQ(list.modules()[1], c.get());

	// Missing Rows: one code 1 record; invalid Columns: one code 2 record; the sequence item's missing
	// Code Value stays on the sequence.
	a->checkErrors(false);
	ASSERT_EQ(list.errors.size(), 2u) << list.describe();
	EXPECT_EQ(int(list.errors[0].code), 1);
	EXPECT_EQ(int(list.errors[0].type), 0);
	EXPECT_EQ(list.errors[0].message, "Missing mandatory element: (0028,0010) Rows");
	EXPECT_EQ(list.errors[0].tag, TagProxy(0x0028, 0x0010));
	EXPECT_EQ(list.errors[1].message, "Element has invalid value: (0028,0011) Columns (0)");
	EXPECT_EQ(a->m_sequence.heldBackErrors().size(), 1u);

	// Skipping mandatory checks still reports invalid values.
	list.errors.clear();
	c->checkErrors(true);
	ASSERT_EQ(list.errors.size(), 1u) << list.describe();
	EXPECT_EQ(int(list.errors[0].code), 2);

	// A list that is no recorder leaves the records held back on the module.
	DatasetModuleList plain(dataset);
	SmallModule held(plain, Module::Type(0));
	held.checkErrors(false);
	// Both records, missing Rows and invalid Columns, wait on the module instead of reaching a
	// list.
	EXPECT_EQ(held.heldBackErrors().size(), 2u);
}

TEST(ImagePixelModule, DescriptorsFromAttributes)
{
	struct Case
	{
		char const* name;
		int bitsAllocated;
		int pixelRepresentation; // -1: absent
		int samplesPerPixel;
		char const* photometric;
		int pixelType;
		int channels;
		bool record;
	};
	// With 1 bit, signedness follows Pixel Representation and is unsigned when that attribute is
	// absent. 64 bits give the same pixel type for signed and unsigned. PALETTE COLOR yields 3
	// channels whatever Samples per Pixel says. 12 and 24 bits give one code 3 record of type 2
	// and an invalid descriptor with width 0.
	Case const cases[] = {
		{"8 unsigned", 8, 0, 1, "MONOCHROME2", 5121, 1, false},
		{"1 signed", 1, 1, 1, "MONOCHROME2", 5120, 1, false},
		{"1 without representation", 1, -1, 1, "MONOCHROME2", 5121, 1, false},
		{"16 signed", 16, 1, 1, "MONOCHROME1", 5122, 1, false},
		{"32 unsigned", 32, 0, 1, "MONOCHROME2", 5125, 1, false},
		{"64 signed", 64, 1, 1, "MONOCHROME2", 5130, 1, false},
		{"64 unsigned", 64, 0, 1, "MONOCHROME2", 5130, 1, false},
		{"palette", 8, 0, 1, "PALETTE COLOR", 5121, 3, false},
		{"palette with 3 samples", 8, 0, 3, "PALETTE COLOR", 5121, 3, false},
		{"12 bits", 12, 0, 1, "MONOCHROME2", 5121, 1, true},
		{"24 bits", 24, 0, 1, "MONOCHROME2", 5121, 1, true},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmDataset dataset;
		dataset.putAndInsertUint16(DCM_Rows, 3);
		dataset.putAndInsertUint16(DCM_Columns, 5);
		dataset.putAndInsertUint16(DCM_SamplesPerPixel, Uint16(c.samplesPerPixel));
		dataset.putAndInsertUint16(DCM_BitsAllocated, Uint16(c.bitsAllocated));
		if (c.pixelRepresentation >= 0)
			dataset.putAndInsertUint16(DCM_PixelRepresentation, Uint16(c.pixelRepresentation));
		dataset.putAndInsertString(DCM_PhotometricInterpretation, c.photometric);
		RecordingModuleList list(dataset);
		ImagePixel pixel(list, Module::Type(0));
		ImageDescriptor const d = pixel.loadDescriptor();
		EXPECT_EQ(d.pixelType, c.pixelType);
		EXPECT_EQ(d.channels, c.channels);
		// Data without Number of Frames gives one slice.
		EXPECT_EQ(d.slices, 1);
		if (c.record)
		{
			ASSERT_EQ(list.errors.size(), 1u);
			EXPECT_EQ(int(list.errors[0].code), 3);
			EXPECT_EQ(int(list.errors[0].type), 2);
			EXPECT_EQ(list.errors[0].message,
				"Unsupported value for BitsAllocated: " + std::to_string(c.bitsAllocated) +
					". Supported values are 8, 16, 32, 64.");
			EXPECT_EQ(d.width, 0);
			EXPECT_FALSE(d.isValid());
		}
		else
		{
			EXPECT_TRUE(list.errors.empty()) << list.describe();
			EXPECT_EQ(d.width, 5);
			EXPECT_EQ(d.height, 3);
		}
	}

	DcmDataset empty;
	RecordingModuleList list(empty);
	ImagePixel pixel(list, Module::Type(0));
	// With no attributes at all, loadDescriptor throws value_error instead of adding a record.
	EXPECT_THROW(pixel.loadDescriptor(), value_error);
}

TEST(ImagePixelModule, ChecksOnRealAndAlteredData)
{
	// CT_small is clean; altered copies give exactly the records of their fault.
	struct Case
	{
		char const* name;
		std::function<void(DcmDataset&)> alter;
		std::vector<std::string> messages;
	};
	// Setting Bits Allocated to 12 also makes CT_small's Bits Stored of 16 invalid, hence two
	// records. The palette case lists exactly the four records the module reports.
	std::vector<Case> const cases = {
		{"unaltered", [](DcmDataset&) {}, {}},
		{"no Rows", [](DcmDataset& d) { d.findAndDeleteElement(DCM_Rows); },
			{"Missing mandatory element: (0028,0010) Rows"}},
		{"Bits Stored above Bits Allocated", [](DcmDataset& d) { d.putAndInsertUint16(DCM_BitsStored, 17); },
			{"Element has invalid value: (0028,0101) BitsStored (17)"}},
		{"Bits Allocated 12", [](DcmDataset& d) { d.putAndInsertUint16(DCM_BitsAllocated, 12); },
			{"Element has invalid value: (0028,0100) BitsAllocated (12)",
				"Element has invalid value: (0028,0101) BitsStored (16)"}},
		{"RGB with one sample", [](DcmDataset& d) { d.putAndInsertString(DCM_PhotometricInterpretation, "RGB"); },
			{"Element has invalid value: (0028,0004) PhotometricInterpretation (RGB)"}},
		{"three samples without planar configuration",
			[](DcmDataset& d) {
				d.putAndInsertUint16(DCM_SamplesPerPixel, 3);
				d.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
			},
			{"Missing mandatory element: (0028,0006) PlanarConfiguration"}},
		{"palette without tables",
			[](DcmDataset& d) { d.putAndInsertString(DCM_PhotometricInterpretation, "PALETTE COLOR"); },
			{"Missing mandatory element: (0028,1101) RedPaletteColorLookupTableDescriptor",
				"Missing mandatory element: (0028,1201) RedPaletteColorLookupTableData",
				"Missing mandatory element: (0028,1202) GreenPaletteColorLookupTableData",
				"Missing mandatory element: (0028,1203) BluePaletteColorLookupTableData"}},
		{"unknown transfer syntax", [](DcmDataset& d) { d.putAndInsertString(DCM_TransferSyntaxUID, "1.2.3.4"); },
			{"Element has invalid value: (0002,0010) TransferSyntaxUID (1.2.3.4)"}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Each case reads a fresh copy of the file, so one alteration does not carry into the
		// next.
		auto file = readFile(Vexaluma::Test::pydicomFile("CT_small.dcm"));
		c.alter(*file->getDataset());
		RecordingModuleList list(*file->getDataset());
		ImagePixel pixel(list, Module::Type(0));
		pixel.checkErrors(false);
		std::vector<std::string> messages;
		for (auto const& e : list.errors)
			messages.push_back(e.message);
		EXPECT_EQ(messages, c.messages);
	}
}

TEST(ImagePixelModule, DescriptorsToAttributes)
{
	struct Case
	{
		int pixelType;
		int channels;
		bool bitplane;
		int bitsAllocated, bitsStored, highBit, pixelRepresentation;
		char const* photometric;
		bool planar;
	};
	// Bitplane with 5121 gives 1 bit allocated and high bit 0, while with 5123 it changes none of
	// the checked values. Three channels give RGB with Planar Configuration 0. Pixel
	// representation is compared as a bool.
	Case const cases[] = {
		{5120, 1, false, 8, 8, 7, 1, "MONOCHROME2", false},
		{5121, 3, false, 8, 8, 7, 0, "RGB", true},
		{5122, 1, false, 16, 16, 15, 1, "MONOCHROME2", false},
		{5123, 1, true, 16, 16, 15, 0, "MONOCHROME2", false},
		{5124, 1, false, 32, 32, 31, 1, "MONOCHROME2", false},
		{5125, 1, false, 32, 32, 31, 0, "MONOCHROME2", false},
		{5121, 1, true, 1, 1, 0, 0, "MONOCHROME2", false},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << c.pixelType << (c.bitplane ? " bitplane" : ""));
		DcmDataset dataset;
		RecordingModuleList list(dataset);
		ImagePixel pixel(list, Module::Type(0));
		pixel.saveDescriptor(ImageDescriptor(c.pixelType, 7, 3, 1, c.channels), c.bitplane);
		EXPECT_EQ(pixel.m_bitsAllocated.value(), c.bitsAllocated);
		EXPECT_EQ(pixel.m_bitsStored.value(), c.bitsStored);
		EXPECT_EQ(pixel.m_highBit.value(), c.highBit);
		EXPECT_EQ(pixel.m_pixelRepresentation.value(), c.pixelRepresentation == 1);
		EXPECT_EQ(pixel.m_rows.value(), 3);
		EXPECT_EQ(pixel.m_columns.value(), 7);
		EXPECT_EQ(pixel.m_samplesPerPixel.value(), c.channels);
		// saveDescriptor leaves Transfer Syntax UID unset here.
		EXPECT_EQ(pixel.m_transferSyntaxUid.exists(), false);
		OFString text;
		dataset.findAndGetOFString(DCM_PhotometricInterpretation, text);
		EXPECT_EQ(std::string(text.c_str()), c.photometric);
		EXPECT_EQ(pixel.m_planarConfiguration.exists(), c.planar);
		if (c.planar)
		{
			EXPECT_EQ(pixel.m_planarConfiguration.value(), 0);
		}
	}

	// Float images get no description at all.
	DcmDataset dataset;
	RecordingModuleList list(dataset);
	ImagePixel pixel(list, Module::Type(0));
	pixel.saveDescriptor(ImageDescriptor(5126, 7, 3, 1, 1), false);
	EXPECT_EQ(dataset.card(), 0u);
}

TEST(ImagePixelModule, PixelDataSizes)
{
	DcmDataset dataset;
	RecordingModuleList list(dataset);
	ImagePixel pixel(list, Module::Type(0));
	// Returns Pixel Data's length in implicit little endian. A missing element fails the
	// expectation and counts as 0.
	auto length = [&] {
		DcmElement* element = nullptr;
		EXPECT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good());
		return element ? element->getLength(EXS_LittleEndianImplicit, EET_UndefinedLength) : 0;
	};
	ImageDescriptor const u8(5121, 7, 3, 1, 1);
	ASSERT_TRUE(pixel.createPixelData(u8, 4, true));
	// The frames hold 7 x 3 x 4 = 84 samples.
	EXPECT_EQ(length() / 2, 6u); // 84 bits in 11 bytes, padded to an even length
	ASSERT_TRUE(pixel.createPixelData(u8, 4, false));
	// Without bitplane, each of the 84 samples takes one byte.
	EXPECT_EQ(length(), 84u);
	EXPECT_EQ(dataset.card(), 1u); // the second element replaced the first
	// A volume descriptor reserves frames of one slice.
	ASSERT_TRUE(pixel.createPixelData(ImageDescriptor(5123, 7, 3, 5, 1), 2, false));
	EXPECT_EQ(length(), 84u);
	// Sizes beyond a Pixel Data value are refused with a record, not wrapped.
	EXPECT_FALSE(pixel.createPixelData(ImageDescriptor(5123, 512, 512, 1, 1), 8193, false));
	EXPECT_FALSE(pixel.createPixelData(ImageDescriptor(5125, 65535, 65535, 1, 3), 1, false));
	EXPECT_EQ(list.count(9, "more than a Pixel Data value can hold"), 2u) << list.describe();
}

} // namespace
} // namespace Vexaluma::Dicom::Test
