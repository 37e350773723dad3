// The IOD base and the frame-by-frame image IOD: frame descriptors, checks, common module and spacing
// properties, Instance Number order, pixels against pydicom, and writing one slice per dataset.
#include "IodTestDriver.h"

#include "Common/TestData.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::pydicomFile;

// The DICOM standard's Secondary Capture Image Storage SOP class, used here both for the synthetic
// datasets and as the writer's class.
char const* const kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

/// A small 8-bit monochrome dataset with `frames` frames of 3x2 pixels (sample value = frame * 10 + index).
std::unique_ptr<DcmFileFormat> smallImage(int frames, char const* numberOfFrames, char const* instanceNumber)
{
	auto file = std::make_unique<DcmFileFormat>();
	DcmDataset& ds = *file->getDataset();
	ds.putAndInsertString(DCM_SOPClassUID, kSecondaryCapture);
	ds.putAndInsertString(DCM_Modality, "OT");
	ds.putAndInsertUint16(DCM_Rows, 2);
	ds.putAndInsertUint16(DCM_Columns, 3);
	ds.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	ds.putAndInsertUint16(DCM_BitsAllocated, 8);
	ds.putAndInsertUint16(DCM_BitsStored, 8);
	ds.putAndInsertUint16(DCM_HighBit, 7);
	ds.putAndInsertUint16(DCM_PixelRepresentation, 0);
	ds.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	if (numberOfFrames)
		ds.putAndInsertString(DCM_NumberOfFrames, numberOfFrames);
	if (instanceNumber)
		ds.putAndInsertString(DCM_InstanceNumber, instanceNumber);
	// Rows times Columns is 6 samples per frame. For frames = 2, flat index 7 is frame 1, sample
	// 1, which holds 11. The data's frame count is independent of the Number of Frames text, so a
	// case can make the two disagree.
	std::vector<Uint8> pixels(static_cast<std::size_t>(frames) * 6);
	for (std::size_t i = 0; i < pixels.size(); ++i)
		pixels[i] = static_cast<Uint8>((i / 6) * 10 + i % 6);
	ds.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	return file;
}

TEST(IodBase, FreshFrameDescriptor)
{
	// A default descriptor has no IOD, no pose, and image and slice indices of -1, which mean
	// unassigned.
	FrameDescriptor const frame;
	EXPECT_EQ(frame.iod, nullptr);
	EXPECT_EQ(frame.frameIndex, 0);
	EXPECT_TRUE(frame.pose.isIdentity(0.0));
	EXPECT_FALSE(frame.hasPose);
	EXPECT_EQ(frame.imageIndex, -1);
	EXPECT_EQ(frame.sliceIndex, -1);
}

// Every frame of a dataset is converted with one layout read; decompression rewrites layout attributes (the
// toolkit's JPEG decoder turns YBR_FULL into RGB), so a new representation is read again.
TEST(IodBase, PixelLayoutIsReadOncePerRepresentation)
{
	// JPEG codecs are registered for this test only and unregistered when the local object goes
	// out of scope.
	struct JpegDecoder
	{
		JpegDecoder() { DJDecoderRegistration::registerCodecs(); }
		~JpegDecoder() { DJDecoderRegistration::cleanup(); }
	} const decoder;
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(pydicomFile("SC_rgb_dcmtk_+eb+cy+n2.dcm").c_str()).good());
	DcmDataset& ds = *file.getDataset();
	MultiFrameImageIOD iod(ds, "1.2.840.10008.5.1.4.1.1.7");

	PixelLayout const compressed = iod.pixelLayout();
	EXPECT_EQ(compressed.bitsAllocated, 8);
	EXPECT_EQ(compressed.bitsStored, 8);
	EXPECT_EQ(compressed.photometricInterpretation, YBRFull);
	EXPECT_TRUE(compressed.photometricInterpretationValid);
	EXPECT_EQ(compressed.originalTransferSyntax, EXS_JPEGProcess1);
	EXPECT_FALSE(compressed.colorConversion);
	EXPECT_FALSE(compressed.planar);

	// Not read again while the representation stays.
	ds.putAndInsertUint16(DCM_BitsStored, 5);
	EXPECT_EQ(iod.pixelLayout().bitsStored, 8);
	ds.putAndInsertUint16(DCM_BitsStored, 8);

	// Decompressing to explicit little endian changes the representation, so the next pixelLayout
	// call reads RGB. The original transfer syntax still reports the JPEG one.
	ASSERT_TRUE(ds.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
	PixelLayout const decompressed = iod.pixelLayout();
	EXPECT_EQ(decompressed.photometricInterpretation, RGB);
	EXPECT_EQ(decompressed.originalTransferSyntax, EXS_JPEGProcess1);
	EXPECT_FALSE(decompressed.colorConversion);

	// The IOD's conversion agrees with one that reads the attributes for the frame.
	ImageDescriptor const d = iod.m_imagePixel.loadDescriptor();
	auto viaIod = MemImage::create(d);
	auto direct = MemImage::create(d);
	FrameDescriptor frame;
	frame.iod = &iod;
	// Both conversions write frame 0 into images of the same descriptor, so their slice-0 bytes
	// must match exactly.
	ASSERT_TRUE(iod.loadFrameData(frame, *viaIod, 0));
	ASSERT_TRUE(iod.m_imagePixel.copyAndConvertPixelData(*direct, 0, 0));
	EXPECT_EQ(sliceBytes(*viaIod, 0), sliceBytes(*direct, 0));
}

TEST(IodBase, CommonModuleLoadsOnlyForTheFirstFrameOfTheFirstImage)
{
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(pydicomFile("CT_small.dcm").c_str()).good());
	// Adding a Rescale Type gives the real-world mapping component something to load, so the test
	// can check when it is created.
	file.getDataset()->putAndInsertString(DCM_RescaleType, "HU");
	MultiFrameImageIOD iod(*file.getDataset(), "1.2.840.10008.5.1.4.1.1.2");
	struct Case
	{
		int image, slice;
		bool loads;
	};
	// Frame (0,0) and the unassigned (-1,-1) load the common module. Slice 1 of image 0 and slice
	// 0 of image 1 do not.
	for (Case const c : {Case{0, 0, true}, Case{-1, -1, true}, Case{0, 1, false}, Case{1, 0, false}})
	{
		SCOPED_TRACE(std::to_string(c.image) + "," + std::to_string(c.slice));
		SharedImageSet set;
		FrameDescriptor frame;
		frame.iod = &iod;
		frame.imageIndex = c.image;
		frame.sliceIndex = c.slice;
		iod.loadFrameProperties(frame, set);
		auto const* info = set.components().get<ImageInfoDataComponent>();
		ASSERT_EQ(info != nullptr, c.loads);
		if (info)
		{
			EXPECT_EQ(info->patientName, "CompressedSamples^CT1");
		}
		// The rescale type is read for image 0, slice 0 only, never for unassigned indices.
		EXPECT_EQ(set.components().get<RealWorldMappingDataComponent>() != nullptr, c.image == 0 && c.slice == 0);
	}
}

TEST(IodBase, CheckErrorsFollowsModuleRequirements)
{
	struct Case
	{
		char const* name;
		bool volumetric;
		DcmTagKey removed;
		char const* expected; // nullptr: no record
	};
	for (Case const& c :
		{Case{"mandatory common module", false, DCM_SOPClassUID, "Missing mandatory element: (0008,0016) SOPClassUID"},
			Case{"conditional LUT module, condition false", false, DCM_RescaleIntercept, nullptr},
			Case{"LUT module mandatory for CT", true, DCM_RescaleIntercept,
				"Missing mandatory element: (0028,1052) RescaleIntercept"},
			Case{"image plane mandatory for CT", true, DCM_ImagePositionPatient,
				"Missing mandatory element: (0020,0032) ImagePositionPatient"}})
	{
		SCOPED_TRACE(c.name);
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(pydicomFile("CT_small.dcm").c_str()).good());
		// Each case removes one element and then runs the IOD's checks. Only records of code 1
		// carry the "Missing mandatory element" messages tested here.
		file.getDataset()->findAndDeleteElement(c.removed);
		std::unique_ptr<IOD> iod;
		// Removing Rescale Intercept leaves the frame-by-frame IOD silent, because the LUT module
		// is conditional there; the volumetric IOD reports it as mandatory for CT.
		if (c.volumetric)
			iod = std::make_unique<VolumetricImageIOD>(*file.getDataset(), "1.2.840.10008.5.1.4.1.1.2");
		else
			iod = std::make_unique<MultiFrameImageIOD>(*file.getDataset(), "1.2.840.10008.5.1.4.1.1.2");
		ErrorLog log;
		iod->registerErrorHandler(log.handler());
		iod->checkErrors();
		std::vector<Error> const missing = log.find(1);
		if (!c.expected)
		{
			EXPECT_TRUE(missing.empty()) << log.describe();
			continue;
		}
		ASSERT_EQ(missing.size(), 1u) << log.describe();
		EXPECT_EQ(missing.front().message, c.expected);
		EXPECT_EQ(static_cast<int>(missing.front().type), 0);
		EXPECT_EQ(missing.front().tag, TagProxy(c.removed));
	}
}

TEST(IodBase, BitPlaneOutputDescribesAndStoresOneBitSamples)
{
	for (bool bitplane : {false, true})
	{
		SCOPED_TRACE(bitplane);
		SharedImageSet set;
		// Each slice is 7x3 = 21 samples. A sample is 1 where its flat index is a multiple of 3.
		auto image = TypedImage<unsigned char>::zeros(7, 3, 2, 1);
		for (std::size_t i = 0; i < image->numElements(); ++i)
			image->setValue(i, static_cast<unsigned char>(i % 3 == 0));
		set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))));
		if (bitplane)
			set.properties().setParam("interpretAsBitplane", true);
		ErrorLog log;
		// The single-frame mode gives one file per slice, so files[1] holds slice 1.
		auto files = exportImageSet(set, iodFactory<MultiFrameImageIOD>(), false, kSecondaryCapture, log);
		ASSERT_EQ(files.size(), 2u);
		DcmDataset& ds = *files[1]->getDataset();
		Uint16 bitsAllocated = 0;
		ds.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
		DcmElement* pixelData = nullptr;
		ASSERT_TRUE(ds.findAndGetElement(DCM_PixelData, pixelData).good());
		// 21 samples: 21 bytes, or 21 bits in 3 bytes (padded to an even length by the toolkit).
		EXPECT_EQ(bitsAllocated, bitplane ? 1 : 8);
		EXPECT_EQ(pixelData->getLength(), bitplane ? 4u : 22u);
		Uint8 const* bytes = nullptr;
		ASSERT_TRUE(ds.findAndGetUint8Array(DCM_PixelData, bytes).good());
		// Slice 1 starts at flat index 21: its samples 0, 3 and 6 are set (least significant bit first).
		EXPECT_EQ(bytes[0], bitplane ? 0x49 : 1);
	}
}

TEST(MultiFrameIod, FrameCountFromNumberOfFrames)
{
	struct Case
	{
		char const* name;
		int framesInData;
		char const* numberOfFrames;
		int expectedFrames;
		char const* record; // code 2 record expected, or nullptr
	};
	// With no attribute the IOD reads one frame. A zero count is reported and 1 frame is read. A
	// count beyond the data is reported and cut to the frames present. Data with no complete frame
	// yields no frames.
	for (Case const& c :
		{Case{"absent", 1, nullptr, 1, nullptr}, Case{"five", 5, "5", 5, nullptr},
			Case{"zero", 1, "0", 1,
				"Number of Frames is invalid. Only the first frame will be loaded. Potential additional frames are ignored."},
			Case{"beyond the data", 1, "2147483647", 1,
				"Number of Frames (2147483647) exceeds the 1 frames that Pixel Data holds."},
			Case{"no complete frame", 0, nullptr, 0, "Pixel Data does not hold a complete frame."}})
	{
		SCOPED_TRACE(c.name);
		auto file = smallImage(c.framesInData, c.numberOfFrames, "1");
		MultiFrameImageIOD iod(*file->getDataset(), kSecondaryCapture);
		ErrorLog log;
		iod.registerErrorHandler(log.handler());
		std::vector<FrameDescriptor> const frames = iod.loadFrames();
		ASSERT_EQ(static_cast<int>(frames.size()), c.expectedFrames);
		for (int i = 0; i < c.expectedFrames; ++i)
		{
			EXPECT_EQ(frames[i].iod, &iod);
			EXPECT_EQ(frames[i].frameIndex, i);
			EXPECT_FALSE(frames[i].hasPose);
			EXPECT_EQ(frames[i].imageDescriptor, frames[0].imageDescriptor);
		}
		std::vector<Error> const records = log.find(2);
		EXPECT_EQ(records.size(), c.record ? 1u : 0u) << log.describe();
		if (c.record && !records.empty())
		{
			EXPECT_NE(records.front().message.find(c.record), std::string::npos) << records.front().message;
		}
	}
}

TEST(MultiFrameIod, UnreadablePixelDescriptionLeavesTheLoaderAValueError)
{
	// The loader records the exception for this dataset and goes on with the next one.
	TestLoader loader(iodFactory<MultiFrameImageIOD>());
	auto broken = smallImage(1, nullptr, "1");
	broken->getDataset()->findAndDeleteElement(DCM_Columns);
	// A separate IOD over the same dataset shows that loadFrames throws before the dataset moves
	// to the loader. The loader records the throw as code 2 and keeps only "fine".
	EXPECT_THROW(MultiFrameImageIOD(*broken->getDataset(), kSecondaryCapture).loadFrames(), value_error);
	loader.addDataset(std::move(broken), "broken");
	loader.addDataset(smallImage(1, nullptr, "2"), "fine");
	FrameGroups const groups = loader.sortAndGroupSeries();
	ASSERT_EQ(groups.size(), 1u);
	EXPECT_EQ(groups[0][0].iod->m_sourceName, "fine");
	EXPECT_EQ(loader.log().find(2, "Columns").size(), 1u) << loader.log().describe();
}

TEST(MultiFrameIod, OneImagePerFrameInInstanceNumberOrder)
{
	TestLoader loader(iodFactory<MultiFrameImageIOD>());
	// The datasets are added out of order on purpose. The one without an Instance Number sorts
	// first, and each frame of the two-frame dataset becomes its own group in frame order.
	loader.addDataset(smallImage(1, nullptr, "3"), "three");
	loader.addDataset(smallImage(2, "2", "1"), "one (two frames)");
	loader.addDataset(smallImage(1, nullptr, nullptr), "none");
	loader.addDataset(smallImage(1, nullptr, "2"), "two");
	FrameGroups groups = loader.sortAndGroupSeries();
	std::vector<std::pair<std::string, int>> order;
	for (auto const& group : groups)
	{
		ASSERT_EQ(group.size(), 1u);
		order.emplace_back(group[0].iod->m_sourceName, group[0].frameIndex);
	}
	std::vector<std::pair<std::string, int>> const expected = {
		{"none", 0}, {"one (two frames)", 0}, {"one (two frames)", 1}, {"two", 0}, {"three", 0}};
	EXPECT_EQ(order, expected);

	auto set = loader.constructSharedImageSet(groups);
	ASSERT_EQ(set->size(), 5);
	// Frame 1 of the two-frame dataset holds 10..15.
	auto const* second = static_cast<TypedImage<unsigned char> const*>(set->mem(2));
	EXPECT_EQ(second->value(0), 10);
	EXPECT_EQ(second->value(5), 15);
}

TEST(MultiFrameIod, ImagerSpacingPropertyOnlyWhenValid)
{
	// Only the two-valued string (the DICOM backslash separator between 0.1 and 0.2) gives an
	// imagerSpacing property. A single value or a missing attribute gives none.
	for (char const* spacing : {"0.1\\0.2", "0.1", static_cast<char const*>(nullptr)})
	{
		SCOPED_TRACE(spacing ? spacing : "absent");
		auto file = smallImage(1, nullptr, "1");
		if (spacing)
			file->getDataset()->putAndInsertString(DCM_ImagerPixelSpacing, spacing);
		TestLoader loader(iodFactory<MultiFrameImageIOD>());
		loader.addDataset(std::move(file), "image");
		auto set = loader.load();
		Eigen::Vector2d value(0, 0);
		bool const present = set->properties().param("imagerSpacing", value);
		EXPECT_EQ(present, spacing && std::string(spacing) == "0.1\\0.2");
		if (present)
		{
			EXPECT_EQ(value, Eigen::Vector2d(0.1, 0.2));
		}
	}
}

// The CR series of the test data: one image per file, Instance Number order, pixels equal to pydicom's.
TEST(MultiFrameIod, RadiographsLoadAsSingleImagesWithPydicomPixels)
{
	std::string const folder = Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/77654033");
	TestLoader loader(iodFactory<MultiFrameImageIOD>());
	std::vector<std::string> files;
	// The subfolders are listed out of series order. The loader orders the images itself, so each
	// group's source name is used to find its reference frames.
	for (char const* series : {"CR3", "CR1", "CR2"})
		for (auto const& entry : std::filesystem::directory_iterator(folder + "/" + series))
			files.push_back(entry.path().string());
	for (auto const& f : files)
		loader.addFile(f);
	FrameGroups groups = loader.sortAndGroupSeries();
	auto set = loader.constructSharedImageSet(groups);
	ASSERT_EQ(set->size(), 3) << loader.log().describe();
	Eigen::Vector2d imager(0, 0);
	EXPECT_TRUE(set->properties().param("imagerSpacing", imager));
	EXPECT_EQ(imager, Eigen::Vector2d(0.1, 0.1));
	auto const expected = pydicomFrames(files);
	for (std::size_t g = 0; g < groups.size(); ++g)
	{
		std::string const& path = groups[g][0].iod->m_sourceName;
		SCOPED_TRACE(path);
		MemImage const& image = *set->mem(static_cast<int>(g));
		EXPECT_EQ(image.slices(), 1);
		// The test expects the radiographs to load with descriptors that are not metric, even
		// though the imager spacing is present.
		EXPECT_FALSE(image.descriptor().isMetric);
		EXPECT_EQ(sliceBytes(image, 0), expected.at(path).at(0));
	}
}

TEST(MultiFrameIod, TwoFrameColourImageGivesTwoImagesInFrameOrder)
{
	std::string const path = pydicomFile("SC_rgb_rle_2frame.dcm");
	TestLoader loader(iodFactory<MultiFrameImageIOD>());
	// The RLE decoder that TestLoader registers decompresses this file, and each of its two frames
	// becomes a three-channel image.
	loader.addFile(path);
	auto set = loader.load();
	ASSERT_EQ(set->size(), 2) << loader.log().describe();
	auto const expected = pydicomFrames({path});
	for (int frame = 0; frame < 2; ++frame)
	{
		EXPECT_EQ(set->mem(frame)->channels(), 3);
		EXPECT_EQ(sliceBytes(*set->mem(frame), 0), expected.at(path).at(frame));
	}
}

TEST(MultiFrameIod, SavesOneSliceAsTheOnlyFrame)
{
	SharedImageSet set;
	// Each slice is 4x3 = 12 values, and values equal the flat index. Slice 3 therefore starts at
	// 3 * 12 = 36 and holds 36 to 47.
	auto image = TypedImage<unsigned short>::zeros(4, 3, 10, 1);
	for (std::size_t i = 0; i < image->numElements(); ++i)
		image->setValue(i, static_cast<unsigned short>(i));
	// The spacing (0.5, 0.25, 2.0) is expected back as Pixel Spacing "0.25\0.5", the second value
	// first, with the slice spacing dropped.
	image->setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))));

	DcmFileFormat file;
	MultiFrameImageIOD writer(*file.getDataset(), kSecondaryCapture);
	ErrorLog log;
	writer.registerErrorHandler(log.handler());
	writer.save(set, 0, 3);
	writer.savePixelData(set, 0, 3);
	// No code-9 records may appear for a valid slice. Code 9 is the record the failing write below
	// produces.
	EXPECT_TRUE(log.find(9).empty()) << log.describe();

	DcmDataset& ds = *file.getDataset();
	Uint16 const* words = nullptr;
	unsigned long count = 0;
	ASSERT_TRUE(ds.findAndGetUint16Array(DCM_PixelData, words, &count).good());
	ASSERT_EQ(count, 12u);
	for (unsigned long i = 0; i < count; ++i)
		EXPECT_EQ(words[i], 36 + i);
	OFString spacing, instance;
	ds.findAndGetOFStringArray(DCM_PixelSpacing, spacing);
	ds.findAndGetOFString(DCM_InstanceNumber, instance);
	EXPECT_EQ(spacing, "0.25\\0.5");
	EXPECT_EQ(instance, "3");

	// A slice of an image that does not exist is recorded, and nothing is written.
	DcmFileFormat empty;
	MultiFrameImageIOD failing(*empty.getDataset(), kSecondaryCapture);
	ErrorLog failures;
	failing.registerErrorHandler(failures.handler());
	// The set has only image 0, so image 1 cannot be retrieved. The writer records this and leaves
	// the dataset without Pixel Data.
	failing.savePixelData(set, 1, 0);
	ASSERT_EQ(failures.find(9, "Failed to retrieve MemImage").size(), 1u) << failures.describe();
	EXPECT_FALSE(empty.getDataset()->tagExists(DCM_PixelData));
}

} // namespace
} // namespace Vexaluma::Dicom::Test
