// A second run of the write mode in the same lossy code but at another quality encodes anew at that quality: the
// datasets the first run kept hold its encoded form, which is the form of the first quality only.
#include "ExportSupport.h"

#include "Common/ScratchDir.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomIOAlgorithm.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {
namespace {



// A CT volume of smooth values with some detail, so that the quality shows in the encoded bytes.
std::unique_ptr<SharedImageSet> makeVolume()
{
	ImageDescriptor descriptor(PixelType::Int16, 64, 64, 3, 1);
	descriptor.setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
	auto image = std::make_shared<TypedImage<std::int16_t>>(descriptor);
	for (int z = 0; z < 3; ++z)
		for (int y = 0; y < 64; ++y)
			for (int x = 0; x < 64; ++x)
				image->setValue(std::size_t((z * 64 + y) * 64 + x),
					std::int16_t((x * 13 + y * 7 + z * 29) % 400 + ((x ^ y) & 15) * 20 - 300));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(image)));
	set->setModality(Data::Modality::CT);
	return set;
}

// The encoded bytes of every frame of every written file, in order.
std::vector<std::string> encodedFrames(std::string const& location)
{
	std::vector<std::string> frames;
	for (std::string const& file : writtenFiles(location))
	{
		DcmFileFormat format;
		EXPECT_TRUE(format.loadFile(file.c_str()).good()) << file;
		DcmElement* element = nullptr;
		if (format.getDataset()->findAndGetElement(DCM_PixelData, element).bad())
			continue;
		DcmPixelSequence* sequence = nullptr;
		E_TransferSyntax const syntax = format.getDataset()->getOriginalXfer();
		static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(syntax, nullptr, sequence);
		if (!sequence)
			continue;
		for (unsigned long k = 1; k < sequence->card(); ++k)
		{
			DcmPixelItem* item = nullptr;
			Uint8* bytes = nullptr;
			if (sequence->getItem(item, k).good() && item->getUint8Array(bytes).good() && bytes)
				frames.emplace_back(reinterpret_cast<char const*>(bytes), item->getLength());
		}
	}
	return frames;
}

} // namespace

TEST(SecondSave, InTheSameLossyCodeAtAnotherQualityEncodesAtThatQuality)
{
	registerCodecs();
	Vexaluma::Test::ScratchDir scratch("second-quality");
	struct Code
	{
		char const* name;
		int code;
	};
	for (Code const code : {Code{"JPEG", 4}, Code{"JPEG 2000", 8}})
		for (bool const folder : {false, true})
		{
			SCOPED_TRACE(fmt::format("{} into {}", code.name, folder ? "a folder" : "one file"));
			std::unique_ptr<SharedImageSet> const input = makeVolume();
			auto const location = [&](char const* what) {
				return fmt::format("{}/{}-{}{}", scratch.path(), code.code, what, folder ? "" : ".dcm");
			};
			auto const save = [&](DicomIoAlgorithm& writer, int quality, std::string const& where) {
				writer.setLocation(where);
				writer.setCompression(code.code);
				writer.setCompressionQuality(quality);
				writer.compute();
				EXPECT_EQ(writer.status(), 0);
				return encodedFrames(where);
			};
			auto const writer = [&]() -> std::unique_ptr<DicomIoAlgorithm> {
				if (folder)
					return std::make_unique<DicomIOAlgorithmFolder>(input.get(), IoAlgorithm::Write);
				return std::make_unique<DicomIOAlgorithmFile>(input.get(), IoAlgorithm::Write);
			};
			// The references: each quality saved by a writer of its own.
			std::unique_ptr<DicomIoAlgorithm> high = writer(), low = writer();
			std::vector<std::string> const atHigh = save(*high, 95, location("high"));
			std::vector<std::string> const atLow = save(*low, 20, location("low"));
			ASSERT_FALSE(atHigh.empty());
			ASSERT_NE(atHigh, atLow) << "the two qualities give the same bytes: the test shows nothing";

			// One writer: a first run at the high quality, a second at the low one, a third at the high one again.
			std::unique_ptr<DicomIoAlgorithm> again = writer();
			EXPECT_EQ(save(*again, 95, location("first")), atHigh);
			EXPECT_EQ(save(*again, 20, location("second")), atLow);
			EXPECT_EQ(save(*again, 95, location("third")), atHigh);
		}
}

} // namespace Vexaluma::Dicom::Test
