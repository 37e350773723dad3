// Hostile input on the loading path: real files with one attribute or the pixel data made wrong in memory,
// each run through the registry, the IOD, frame grouping and pixel loading in the loader's order. Whatever
// the damage, loading finishes, gives frames or error records, and creates no image far larger than the
// pixel bytes that the file holds.
#include "Common/DicomTestSupport.h"

#include "IodTestDriver.h"

#include "Dicom/DicomIOD_Registry.h"

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmjp2k/djdecode.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace Vexaluma::Dicom {
namespace {

namespace Driver = Vexaluma::Dicom::Test;
using Vexaluma::Test::pydicomFile;

// Sets the value of every occurrence of the tag, also inside sequences (per-frame and shared functional
// groups); inserts it at the top level when the dataset has none.
void setEverywhere(DcmDataset& dataset, DcmTagKey const& tag, char const* value)
{
	DcmStack found;
	if (dataset.findAndGetElements(tag, found).good())
		while (!found.empty())
			static_cast<DcmElement*>(found.pop())->putString(value);
	else
		dataset.putAndInsertString(tag, value);
}

void setUint16(DcmDataset& dataset, DcmTagKey const& tag, Uint16 value)
{
	dataset.putAndInsertUint16(tag, value);
}

// Pixel bytes as stored: the value of native Pixel Data, or the fragments of encapsulated Pixel Data.
Uint32 storedPixelBytes(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
		return 0;
	auto* pixelData = static_cast<DcmPixelData*>(element);
	DcmPixelSequence* sequence = nullptr;
	if (pixelData->getEncapsulatedRepresentation(dataset.getCurrentXfer(), nullptr, sequence).good() && sequence)
	{
		Uint32 total = 0;
		for (unsigned long i = 0; i < sequence->card(); ++i)
		{
			DcmPixelItem* item = nullptr;
			if (sequence->getItem(item, i).good())
				total += item->getLength();
		}
		return total;
	}
	return element->getLength();
}

// Keeps `keep(length)` bytes of the pixel data: of the value when native, of the last fragment when
// encapsulated (so the offset table and the earlier frames stay as they were).
void cutPixelData(DcmDataset& dataset, std::function<Uint32(Uint32)> const& keep)
{
	DcmElement* element = nullptr;
	ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good());
	auto* pixelData = static_cast<DcmPixelData*>(element);
	DcmPixelSequence* sequence = nullptr;
	DcmElement* target = element;
	if (pixelData->getEncapsulatedRepresentation(dataset.getCurrentXfer(), nullptr, sequence).good() && sequence)
	{
		DcmPixelItem* item = nullptr;
		ASSERT_TRUE(sequence->getItem(item, sequence->card() - 1).good());
		target = item;
	}
	Uint8* bytes = nullptr;
	ASSERT_TRUE(target->getUint8Array(bytes).good());
	Uint32 const length = target->getLength();
	std::vector<Uint8> const kept(bytes, bytes + std::min(length, keep(length)));
	ASSERT_TRUE(target->putUint8Array(kept.data(), static_cast<unsigned long>(kept.size())).good());
}

// A palette whose descriptors claim 4096 entries while each table holds 16.
void shortPalette(DcmDataset& dataset)
{
	dataset.putAndInsertString(DCM_PhotometricInterpretation, "PALETTE COLOR");
	setUint16(dataset, DCM_SamplesPerPixel, 1);
	Uint16 const descriptor[3] = {4096, 0, 16};
	std::vector<Uint16> const table(16, 0x1234);
	for (auto const& [descriptorTag, dataTag] :
		{std::pair{DCM_RedPaletteColorLookupTableDescriptor, DCM_RedPaletteColorLookupTableData},
			std::pair{DCM_GreenPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableData},
			std::pair{DCM_BluePaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableData}})
	{
		dataset.putAndInsertUint16Array(descriptorTag, descriptor, 3);
		dataset.putAndInsertUint16Array(dataTag, table.data(), static_cast<unsigned long>(table.size()));
	}
}

struct Variant
{
	char const* name;
	std::function<void(DcmDataset&)> apply;
};

auto setString(DcmTagKey tag, char const* value)
{
	return [tag, value](DcmDataset& d) { setEverywhere(d, tag, value); };
}
auto setUS(DcmTagKey tag, Uint16 value)
{
	return [tag, value](DcmDataset& d) { setUint16(d, tag, value); };
}

std::vector<Variant> const& variants()
{
	static std::vector<Variant> const table{
		{"unchanged", [](DcmDataset&) {}},
		{"Rows 0", setUS(DCM_Rows, 0)},
		{"Rows 1", setUS(DCM_Rows, 1)},
		{"Rows 65535", setUS(DCM_Rows, 65535)},
		{"Columns 0", setUS(DCM_Columns, 0)},
		{"Columns 1", setUS(DCM_Columns, 1)},
		{"Columns 65535", setUS(DCM_Columns, 65535)},
		{"Rows and Columns 65535",
			[](DcmDataset& d) { setUint16(d, DCM_Rows, 65535), setUint16(d, DCM_Columns, 65535); }},
		{"Bits Allocated 0", setUS(DCM_BitsAllocated, 0)},
		{"Bits Allocated 1", setUS(DCM_BitsAllocated, 1)},
		{"Bits Allocated 7", setUS(DCM_BitsAllocated, 7)},
		{"Bits Allocated 12", setUS(DCM_BitsAllocated, 12)},
		{"Bits Allocated 64", setUS(DCM_BitsAllocated, 64)},
		{"Bits Stored 40", setUS(DCM_BitsStored, 40)},
		{"Bits Stored 0", setUS(DCM_BitsStored, 0)},
		{"High Bit 0", setUS(DCM_HighBit, 0)},
		{"High Bit 63", setUS(DCM_HighBit, 63)},
		{"High Bit 65535", setUS(DCM_HighBit, 65535)},
		{"Samples per Pixel 0", setUS(DCM_SamplesPerPixel, 0)},
		{"Samples per Pixel 2", setUS(DCM_SamplesPerPixel, 2)},
		{"Samples per Pixel 4", setUS(DCM_SamplesPerPixel, 4)},
		{"Number of Frames 0", setString(DCM_NumberOfFrames, "0")},
		{"Number of Frames -1", setString(DCM_NumberOfFrames, "-1")},
		{"Number of Frames 2147483647", setString(DCM_NumberOfFrames, "2147483647")},
		{"Number of Frames abc", setString(DCM_NumberOfFrames, "abc")},
		{"Photometric unknown", setString(DCM_PhotometricInterpretation, "BANANA")},
		{"Photometric RGB", setString(DCM_PhotometricInterpretation, "RGB")},
		{"Photometric MONOCHROME2", setString(DCM_PhotometricInterpretation, "MONOCHROME2")},
		{"Photometric YBR_FULL_422", setString(DCM_PhotometricInterpretation, "YBR_FULL_422")},
		{"Planar Configuration 2", setUS(DCM_PlanarConfiguration, 2)},
		{"Pixel Data half a frame",
			[](DcmDataset& d) {
				Uint16 rows = 0, columns = 0, samples = 1, bits = 8;
				d.findAndGetUint16(DCM_Rows, rows), d.findAndGetUint16(DCM_Columns, columns);
				d.findAndGetUint16(DCM_SamplesPerPixel, samples), d.findAndGetUint16(DCM_BitsAllocated, bits);
				Uint32 const frame = Uint32(rows) * columns * samples * ((bits + 7u) / 8u);
				cutPixelData(d, [frame](Uint32 length) { return std::min(length / 2, frame / 2); });
			}},
		{"Pixel Data 1 byte", [](DcmDataset& d) { cutPixelData(d, [](Uint32) { return 1u; }); }},
		{"Pixel Data empty", [](DcmDataset& d) { cutPixelData(d, [](Uint32) { return 0u; }); }},
		{"Pixel Data missing", [](DcmDataset& d) { delete d.remove(DCM_PixelData); }},
		{"Pixel Spacing one value", setString(DCM_PixelSpacing, "0.5")},
		{"Pixel Spacing a\\b", setString(DCM_PixelSpacing, "a\\b")},
		{"Pixel Spacing 0\\0", setString(DCM_PixelSpacing, "0\\0")},
		{"Orientation zero vectors", setString(DCM_ImageOrientationPatient, "0\\0\\0\\0\\0\\0")},
		{"Orientation parallel", setString(DCM_ImageOrientationPatient, "1\\0\\0\\1\\0\\0")},
		{"Orientation short", setString(DCM_ImageOrientationPatient, "1\\0")},
		{"Position text", setString(DCM_ImagePositionPatient, "x\\y\\z")},
		{"Slice Thickness -1", setString(DCM_SliceThickness, "-1")},
		{"Rescale Slope text", setString(DCM_RescaleSlope, "abc")},
		{"Palette shorter than its descriptor", shortPalette},
	};
	return table;
}

class HostileInput : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { DJ2KDecoderRegistration::registerCodecs(); }
	static void TearDownTestSuite() { DJ2KDecoderRegistration::cleanup(); }
};

TEST_F(HostileInput, LoadingFinishesWithFramesOrRecordsAndSaneImages)
{
	// Images may hold samples wider than stored (bit-packed data unpacked, rescaled values as floats).
	constexpr std::uint64_t sizeFactor = 8;

	for (char const* name : {"CT_small.dcm", "MR_small_RLE.dcm", "SC_rgb_rle_2frame.dcm", "rtdose.dcm",
			 "liver_1frame.dcm", "SC_ybr_full_422_uncompressed.dcm", "MR_small_jp2klossless.dcm", "ExplVR_BigEnd.dcm"})
	{
		std::string const path = pydicomFile(name);
		DcmFileFormat original;
		ASSERT_TRUE(original.loadFile(path.c_str()).good()) << path;
		original.loadAllDataIntoMemory();
		// What the unchanged file's frames take when decoded.
		DcmDataset& source = *original.getDataset();
		Uint16 rows = 0, columns = 0, samples = 1, bits = 8;
		Sint32 frames = 1;
		source.findAndGetUint16(DCM_Rows, rows), source.findAndGetUint16(DCM_Columns, columns);
		source.findAndGetUint16(DCM_SamplesPerPixel, samples), source.findAndGetUint16(DCM_BitsAllocated, bits);
		source.findAndGetSint32(DCM_NumberOfFrames, frames);
		std::uint64_t const decodedBytes =
			std::uint64_t(rows) * columns * samples * ((bits + 7u) / 8u) * std::uint64_t(std::max(frames, 1));
		ASSERT_GT(decodedBytes, 0u) << name;

		for (Variant const& variant : variants())
		{
			SCOPED_TRACE(std::string(name) + ": " + variant.name);
			auto file = std::make_unique<DcmFileFormat>(original);
			DcmDataset& dataset = *file->getDataset();
			variant.apply(dataset);
			if (::testing::Test::HasFatalFailure())
				return;
			std::uint64_t const limit = sizeFactor * std::max<std::uint64_t>(decodedBytes, storedPixelBytes(dataset));

			std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
			Driver::ErrorLog registryLog;
			ErrorRecorder recorder;
			recorder.registerErrorHandler(registryLog.handler());
			Driver::TestLoader loader(
				[&](DcmDataset& d, std::string const&) { return registry->createLoaderIOD(d, &recorder, name); });
			loader.addDataset(std::move(file), name);

			FrameGroups groups = loader.sortAndGroupSeries();
			std::uint64_t imageBytes = 0;
			for (auto const& group : groups)
			{
				ASSERT_FALSE(group.empty());
				ImageDescriptor descriptor = group.front().imageDescriptor;
				descriptor.slices = static_cast<int>(group.size());
				imageBytes += descriptor.byteSize();
			}
			if (imageBytes > limit)
			{
				// Compressed frames are bounded by Rows and Columns only: their decoded size cannot be told
				// from the compressed bytes without parsing each codestream. Native frames are bounded by
				// the Pixel Data. Either way the test builds no image of gigabytes.
				EXPECT_TRUE(DcmXfer(dataset.getCurrentXfer()).isEncapsulated())
					<< imageBytes << " image bytes for " << limit / sizeFactor << " pixel bytes\n"
					<< loader.log().describe();
				continue;
			}

			std::unique_ptr<SharedImageSet> set = loader.constructSharedImageSet(groups);
			bool const loaded = set && set->size() > 0;
			bool const reported = std::any_of(loader.errors().begin(), loader.errors().end(),
				[](Error const& error) { return error.type == Error::Failure; });
			// A null set is the driver's answer to a failed decompression, which the loader reports.
			EXPECT_TRUE(loaded || !set || reported) << "nothing loaded and nothing reported";
			if (std::string(variant.name) == "unchanged")
			{
				EXPECT_TRUE(loaded && !reported) << loader.log().describe();
			}
		}
	}
}

} // namespace
} // namespace Vexaluma::Dicom
