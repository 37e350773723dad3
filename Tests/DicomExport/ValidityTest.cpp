// What the write mode makes from real series, single slices, multi-frame secondary captures and ultrasound
// passes the reference validator, and a single slice written as a secondary capture keeps its geometry and
// its Bits Stored when read back.
#include "ExportSupport.h"

#include "Common/ScratchDir.h"

#include "Dicom/DicomIOAlgorithm.h"

#include <VexalumaFramework/Components/DisplayOptions2d.h>
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::runCommand;
using Vexaluma::Test::ScratchDir;
using Vexaluma::Test::shellQuote;

class WriteValidity : public WriteFixture
{
protected:
	WriteValidity()
		: WriteFixture("write-validity")
	{}
};

std::string dumpValue(std::string const& file, char const* keyword)
{
	std::string const out = runCommand("dcmdump -q -Un +P " + std::string(keyword) + " " + shellQuote(file));
	auto const open = out.find('[');
	auto const close = out.find(']', open);
	if (open != std::string::npos && close != std::string::npos)
		return out.substr(open + 1, close - open - 1);
	// Numbers of binary VRs are printed without brackets.
	std::istringstream words(out);
	std::string tag, vr, value;
	words >> tag >> vr >> value;
	return value;
}

// A set of `slices` 32 x 24 images of the pixel type, with a display that shows it inverted.
std::unique_ptr<SharedImageSet> invertedSet(Data::Modality modality, int pixelType, int slices)
{
	auto set = std::make_unique<SharedImageSet>();
	std::shared_ptr<MemImage> image(MemImage::create(ImageDescriptor(pixelType, 32, 24, slices, 1)));
	auto* bytes = static_cast<unsigned char*>(image->data());
	for (std::uint64_t i = 0; i < image->descriptor().byteSize(); ++i)
		bytes[i] = static_cast<unsigned char>(i * 7);
	set->add(std::make_shared<SharedImage>(image));
	set->setModality(modality);
	auto display = std::make_unique<DisplayOptions2d>(set.get());
	display->setInvert(true);
	set->components().add(std::move(display));
	return set;
}

// Every object the write mode makes from these inputs validates. The single slices become secondary
// captures, the multi-frame sets of other modalities multi-frame secondary captures, ultrasound images and
// slices ultrasound images; inverted displays are among them.
TEST_F(WriteValidity, WrittenObjectsValidate)
{
	using M = Data::Modality;
	struct Case
	{
		char const* name;
		std::function<std::vector<SharedImageSet*>()> source;
		bool folder;
		char const* sopClass;
		char const* photometric;
		bool mr; ///< the source MR series shares one UID between its study and its frame of reference
	};
	std::vector<std::unique_ptr<SharedImageSet>> made;
	auto const memory = [&](M modality, int pixelType, int slices) {
		return [&made, modality, pixelType, slices] {
			made.push_back(invertedSet(modality, pixelType, slices));
			return std::vector<SharedImageSet*>{made.back().get()};
		};
	};
	auto const file = [this](std::string const& path) { return [this, path] { return read(path); }; };
	// The inverted displays become MONOCHROME1 only where the class admits it; elsewhere the values stay.
	char const* const mono1 = "MONOCHROME1";
	char const* const mono2 = "MONOCHROME2";
	std::vector<Case> const cases = {
		{"ct-series", file(ct5nFolder()), true, "1.2.840.10008.5.1.4.1.1.2", mono2, false},
		{"mr-series", file(Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892003/MR700")), true,
			"1.2.840.10008.5.1.4.1.1.4", mono2, true},
		{"ct-slice", file(Vexaluma::Test::pydicomFile("CT_small.dcm")), false, "1.2.840.10008.5.1.4.1.1.7", mono2,
			false},
		{"mr-slice", file(Vexaluma::Test::nibabelFile("0.dcm")), false, "1.2.840.10008.5.1.4.1.1.7", mono2, false},
		{"mf-byte-sc", memory(M::NA, PixelType::UInt8, 3), false, "1.2.840.10008.5.1.4.1.1.7.2", mono2, false},
		{"mf-word-sc", memory(M::NA, PixelType::UInt16, 3), false, "1.2.840.10008.5.1.4.1.1.7.3", mono2, false},
		{"us-frames", memory(M::Ultrasound, PixelType::UInt8, 3), false, "1.2.840.10008.5.1.4.1.1.7.2", mono2, false},
		{"us-image", memory(M::Ultrasound, PixelType::UInt8, 1), false, "1.2.840.10008.5.1.4.1.1.6.1", mono2, false},
		// Slices without a plane are written in the class of their modality, which has no place for MONOCHROME1.
		{"us-slices", memory(M::Ultrasound, PixelType::UInt8, 2), true, "1.2.840.10008.5.1.4.1.1.6.1", mono2, false},
		{"sc-image", memory(M::NA, PixelType::Int16, 1), false, "1.2.840.10008.5.1.4.1.1.7", mono1, false},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<SharedImageSet*> const sets = c.source();
		ASSERT_EQ(sets.size(), 1u);
		std::vector<std::string> const files = write(sets.front(), c.name, c.folder);
		ASSERT_FALSE(files.empty());
		for (std::string const& path : files)
		{
			EXPECT_EQ(dumpValue(path, "SOPClassUID"), c.sopClass) << path;
			EXPECT_EQ(dumpValue(path, "PhotometricInterpretation"), c.photometric) << path;
			for (std::string const& error : dciodvfyErrors(path))
			{
				// The source MR series shares one UID between its study and its frame of reference.
				bool const inherited =
					c.mr && error.find("StudyInstanceUID has same value as FrameOfReferenceUID") != std::string::npos;
				EXPECT_TRUE(inherited) << path << ": " << error;
			}
		}
	}
}

std::vector<unsigned char> pixelBytes(SharedImageSet const& set)
{
	MemImage const* mem = set.get(0)->mem();
	auto const* data = static_cast<unsigned char const*>(mem->data());
	return {data, data + mem->descriptor().byteSize()};
}

// A single CT or MR slice is written as a secondary capture; read back, it lies where it lay (position,
// orientation, spacing), keeps its slice thickness and its values, and keeps Bits Stored when the values fit.
TEST_F(WriteValidity, SingleSliceKeepsPlaneThicknessAndBitsStored)
{
	struct Case
	{
		char const* name;
		std::string source;
		char const* thickness;
		char const* bitsStored;
	};
	std::vector<Case> const cases = {
		{"ct", Vexaluma::Test::pydicomFile("CT_small.dcm"), "5", "16"},
		{"mr-12bit", Vexaluma::Test::nibabelFile("0.dcm"), "2.5", "12"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<SharedImageSet*> const source = read(c.source);
		ASSERT_EQ(source.size(), 1u);
		std::string const file = write(source.front(), std::string(c.name) + ".dcm", false).front();
		EXPECT_EQ(dumpValue(file, "SOPClassUID"), "1.2.840.10008.5.1.4.1.1.7");
		EXPECT_EQ(dumpValue(file, "SliceThickness"), c.thickness);
		EXPECT_EQ(dumpValue(file, "BitsStored"), c.bitsStored);

		std::vector<SharedImageSet*> const back = read(file);
		ASSERT_EQ(back.size(), 1u);
		EXPECT_TRUE(back.front()->matrix(0).isApprox(source.front()->matrix(0), 1e-6))
			<< back.front()->matrix(0) << "\n\n"
			<< source.front()->matrix(0);
		EXPECT_TRUE(back.front()->get(0)->descriptor().spacing.head<2>().isApprox(
			source.front()->get(0)->descriptor().spacing.head<2>()));
		EXPECT_EQ(pixelBytes(*back.front()), pixelBytes(*source.front()));
	}

	// A value beyond the 12 bits the slice was loaded with: all 16 bits are stored, and the value survives.
	std::vector<SharedImageSet*> const source = read(Vexaluma::Test::nibabelFile("0.dcm"));
	ASSERT_EQ(source.size(), 1u);
	auto* samples = static_cast<std::uint16_t*>(source.front()->get(0)->mem()->data());
	samples[0] = 0x1000;
	std::string const file = write(source.front(), "beyond.dcm", false).front();
	EXPECT_EQ(dumpValue(file, "BitsStored"), "16");
	std::vector<SharedImageSet*> const back = read(file);
	ASSERT_EQ(back.size(), 1u);
	EXPECT_EQ(pixelBytes(*back.front()), pixelBytes(*source.front()));
}

} // namespace
} // namespace Vexaluma::Dicom::Test
