// One-file saves that read the set's own samples: every frame is read from the images where they are (converted
// into the stored words as it is read) and encoded on its own, side by side, and the file holds what a save of a
// copy of the set encoded whole holds.
#include "ExportSupport.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using Vexaluma::Dicom::Test::pointers;
using Vexaluma::Dicom::Test::Records;
using Vexaluma::Test::ScratchDir;

namespace {

// Images of 16 x 8 samples of the pixel type, the given slice counts, values spread over the type's range with
// runs that compressors find.
std::unique_ptr<SharedImageSet> randomSet(int pixelType, std::vector<int> const& slicesPerImage, unsigned seed)
{
	std::mt19937 random(seed);
	auto set = std::make_unique<SharedImageSet>();
	for (int slices : slicesPerImage)
	{
		ImageDescriptor descriptor(pixelType, 16, 8, slices, 1);
		descriptor.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
		std::shared_ptr<MemImage> image(MemImage::create(descriptor));
		auto* bytes = static_cast<std::uint8_t*>(image->data());
		for (std::size_t k = 0; k < descriptor.byteSize(); ++k)
			bytes[k] = std::uint8_t(k % 7 == 0 ? random() : bytes[k > 0 ? k - 1 : 0] + (random() % 3));
		set->add(std::make_shared<SharedImage>(image));
	}
	set->setModality(Data::Modality::CT);
	return set;
}

// What a file states of its samples, and its Pixel Data: the native bytes, or the offset table and fragments.
std::vector<std::string> contentOf(std::string const& path)
{
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		return {"unreadable"};
	DcmDataset& dataset = *file.getDataset();
	std::vector<std::string> content;
	for (DcmTagKey const& tag : {DCM_NumberOfFrames, DCM_Rows, DCM_Columns, DCM_BitsAllocated, DCM_BitsStored,
			 DCM_HighBit, DCM_PixelRepresentation, DCM_PhotometricInterpretation, DCM_RescaleIntercept,
			 DCM_RescaleSlope, DCM_LossyImageCompression, DCM_DerivationDescription, DCM_SmallestImagePixelValue,
			 DCM_LargestImagePixelValue, DCM_PixelPaddingValue})
	{
		OFString value;
		content.push_back(DcmTag(tag).getTagName() + std::string("=") +
			(dataset.findAndGetOFStringArray(tag, value).good() ? value.c_str() : "(none)"));
	}
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad())
		return content;
	auto* pixels = dynamic_cast<DcmPixelData*>(element);
	DcmPixelSequence* sequence = nullptr;
	if (pixels && pixels->getEncapsulatedRepresentation(dataset.getOriginalXfer(), nullptr, sequence).good() &&
		sequence)
	{
		for (unsigned long k = 0; k < sequence->card(); ++k)
		{
			DcmPixelItem* item = nullptr;
			Uint8* bytes = nullptr;
			if (sequence->getItem(item, k).good() && item->getUint8Array(bytes).good())
				content.emplace_back(reinterpret_cast<char const*>(bytes), item->getLength());
		}
		return content;
	}
	Uint8* bytes = nullptr;
	if (element->getUint8Array(bytes).good() && bytes)
		content.emplace_back(reinterpret_cast<char const*>(bytes), element->getLength());
	return content;
}

} // namespace

TEST(FrameByFrame, AOneFileSaveOfTheSetsOwnSamplesHoldsWhatASaveOfACopyHolds)
{
	struct Case
	{
		char const* name;
		int pixelType;
		std::vector<int> slices;
		int bitsStored = 0; ///< stated for the set where not 0; the samples then lie within that precision
	};
	ScratchDir scratch("frame-by-frame");
	for (Case const& c :
		{Case{"signed words", PixelType::Int16, {6}}, Case{"signed words, 3 images", PixelType::Int16, {2, 2, 2}},
			Case{"unsigned words, 2 images", PixelType::UInt16, {3, 4}}, Case{"unsigned words", PixelType::UInt16, {5}},
			Case{"signed bytes", PixelType::Int8, {4}}, Case{"unsigned bytes, 2 images", PixelType::UInt8, {2, 3}},
			Case{"signed 12 bits, 2 images", PixelType::Int16, {3, 2}, 12}})
		for (Compression const code :
			{Compression::LittleEndianExplicit, Compression::BigEndianExplicit, Compression::JpegLossless,
				Compression::JpegLsLossless, Compression::Jpeg2000Lossless, Compression::JpegLsNearLossless})
		{
			std::string const name = std::string(c.name) + ", code " + std::to_string(int(code));
			SCOPED_TRACE(name);
			auto set = randomSet(c.pixelType, c.slices, unsigned(c.pixelType * 10 + int(code)));
			for (int i = 0; c.bitsStored > 0 && i < set->size(); ++i)
			{
				auto* samples = static_cast<std::int16_t*>(set->get(i)->mem()->data());
				for (std::size_t k = 0; k < set->get(i)->descriptor().numElements(); ++k)
					samples[k] = std::int16_t(samples[k] / (1 << (16 - c.bitsStored)));
			}
			if (c.bitsStored > 0)
				set->properties().setParam("bitsStored", c.bitsStored);
			Records shared;
			Records copied;
			auto own =
				ExportDetail::exportImageSet(*set, shared.recorder, ExportFileType::File, nullptr, nullptr, true);
			auto copy = exportToDataset(*set, copied.recorder, ExportFileType::File);
			ASSERT_EQ(own.size(), 1u);
			ASSERT_EQ(copy.size(), 1u);
			std::string const ownFile = scratch.path() + "/" + name + " own.dcm";
			std::string const copyFile = scratch.path() + "/" + name + " copy.dcm";
			ASSERT_TRUE(
				saveDatasets(pointers(own), Filesystem::Url::fromLocalFile(ownFile), shared.recorder, code, 90, ""));
			ASSERT_TRUE(
				saveDatasets(pointers(copy), Filesystem::Url::fromLocalFile(copyFile), copied.recorder, code, 90, ""));
			std::vector<std::string> const ownContent = contentOf(ownFile);
			std::vector<std::string> const copyContent = contentOf(copyFile);
			ASSERT_EQ(ownContent.size(), copyContent.size());
			for (std::size_t k = 0; k < ownContent.size(); ++k)
				EXPECT_TRUE(ownContent[k] == copyContent[k]) << "part " << k << ": " << ownContent[k].substr(0, 80);

			// The word classes' frames were read where they are and encoded frame by frame (the JPEG encoder's
			// statement of its compression ratio restated for the whole value): no copy came into the dataset.
			DcmElement* pixels = nullptr;
			ASSERT_TRUE(own.front()->findAndGetElement(DCM_PixelData, pixels).good());
			bool const words = c.pixelType == PixelType::Int16 || c.pixelType == PixelType::UInt16;
			if (words &&
				(code == Compression::JpegLossless || code == Compression::JpegLsLossless ||
					code == Compression::Jpeg2000Lossless || code == Compression::LittleEndianExplicit))
			{
				EXPECT_FALSE(pixels->valueLoaded());
			}
		}
}

// The stream of converted samples reads any range of the value as the conversion of the whole would hold it.
TEST(FrameByFrame, ConvertedSamplesReadAsTheWholeConversionHoldsThem)
{
	std::vector<std::int16_t> first = {-32768, -1, 0, 1, 32767, 1234};
	std::vector<std::int16_t> second = {-2, 77, -300};
	std::vector<std::int8_t> bytes = {-128, -1, 0, 1, 127, 5, -6};
	std::vector<std::uint8_t> unsignedBytes = {0, 1, 127, 128, 255};
	struct Case
	{
		Dicom::Utils::WordConversion conversion;
		std::vector<Dicom::Utils::ConvertedSamplesFactory::Part> parts;
		std::vector<std::uint16_t> words;
	};
	std::vector<Case> cases = {{Dicom::Utils::WordConversion::SignedWithOffset,
								   {{first.data(), first.size(), nullptr}, {second.data(), second.size(), nullptr}},
								   {0, 32767, 32768, 32769, 65535, 34002, 32766, 32845, 32468}},
		{Dicom::Utils::WordConversion::None, {{first.data(), first.size(), nullptr}},
			{32768, 65535, 0, 1, 32767, 1234}},
		{Dicom::Utils::WordConversion::WidenSignedWithOffset, {{bytes.data(), bytes.size(), nullptr}},
			{32640, 32767, 32768, 32769, 32895, 32773, 32762}},
		{Dicom::Utils::WordConversion::WidenUnsigned,
			{{unsignedBytes.data(), 2, nullptr}, {unsignedBytes.data() + 2, 3, nullptr}}, {0, 1, 127, 128, 255}}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(int(c.conversion));
		std::vector<std::uint8_t> whole(2 * c.words.size());
		std::memcpy(whole.data(), c.words.data(), whole.size());
		Dicom::Utils::ConvertedSamplesFactory const factory(c.parts, c.conversion);
		ASSERT_EQ(factory.totalBytes(), whole.size());
		for (std::size_t from = 0; from <= whole.size(); ++from)
			for (std::size_t count = 0; from + count <= whole.size(); ++count)
			{
				std::vector<std::uint8_t> read(count + 1, 0xEE);
				factory.readValue(read.data(), from, count);
				EXPECT_TRUE(std::equal(read.begin(), read.begin() + long(count), whole.begin() + long(from)))
					<< from << "+" << count;
				EXPECT_EQ(read[count], 0xEE) << "wrote past " << from << "+" << count;
			}
		// Through the toolkit's stream, after a skip, and from a factory that a stream made midway.
		std::unique_ptr<DcmInputStream> stream(factory.create());
		stream->skip(3);
		std::vector<std::uint8_t> rest(whole.size() - 3);
		EXPECT_EQ(std::size_t(stream->read(rest.data(), offile_off_t(rest.size()))), rest.size());
		EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + 3));
		EXPECT_TRUE(stream->eos());
		std::unique_ptr<DcmInputStream> again(factory.create());
		again->skip(4);
		std::unique_ptr<DcmInputStreamFactory> midway(again->newFactory());
		std::unique_ptr<DcmInputStream> fromMidway(midway->create());
		std::vector<std::uint8_t> tail(whole.size() - 4);
		EXPECT_EQ(std::size_t(fromMidway->read(tail.data(), offile_off_t(tail.size()))), tail.size());
		EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + 4));
	}
}
