// Deflated saves of a real-sized volume, on every road a save takes: the toolkit deflates while it reads the samples,
// which takes far longer than any parse of the same bytes, and nothing bounds a read of bytes the plug-in made.
#include "ExportSupport.h"
#include "NetworkSupport.h"

#include "Dicom/DicomIOAlgorithm.h"

#include <Common/ScratchDir.h>

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Test::Peers;

namespace {

namespace fs = std::filesystem;
using Samples = TypedImage<std::int16_t>;

// Two slices of 4096 x 4096 (64 MiB): each slice's value takes the toolkit's deflater far longer than a parse of
// its bytes may take.
constexpr int width = 4096;
constexpr int height = 4096;
constexpr int slices = 2;
constexpr std::size_t perSlice = std::size_t(width) * height;

// The stored value of sample `i` of slice `s`: a smooth CT-like field with noise, so that the deflater works.
double sourceValue(std::size_t s, std::size_t i)
{
	std::size_t const x = i % width;
	std::size_t const y = i / width;
	std::uint32_t noise = std::uint32_t(i * 2654435761u + s * 40503u);
	noise ^= noise >> 15;
	return double(int((x + y + 300 * s) % 2000) - 1000 + int(noise % 8));
}

std::unique_ptr<SharedImageSet> makeVolume()
{
	ImageDescriptor descriptor(PixelType::Int16, width, height, slices, 1);
	descriptor.setSpacing(Eigen::Vector3d(0.2, 0.2, 1.0), true);
	auto image = std::make_shared<Samples>(descriptor);
	for (std::size_t s = 0; s < std::size_t(slices); ++s)
		for (std::size_t i = 0; i < perSlice; ++i)
			image->setValue(s * perSlice + i, std::int16_t(sourceValue(s, i)));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(image)));
	set->setModality(Data::Modality::CT);
	return set;
}

// Whether the files hold, frame by frame, every slice of the source once, with its real values, in the deflated
// syntax; a message that says what differs otherwise.
std::string checkWritten(std::vector<std::string> const& files)
{
	if (files.empty())
		return "nothing was written";
	std::vector<int> seen(slices, 0);
	for (std::string const& file : files)
	{
		DcmFileFormat meta;
		OFString syntax;
		if (meta.loadFile(file.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_metaOnly).bad() ||
			meta.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, syntax).bad() ||
			syntax != UID_DeflatedExplicitVRLittleEndianTransferSyntax)
			return fmt::format("{} is in the syntax {}", file, syntax.c_str());
		std::vector<double> const real = Dicom::Test::realValuesOf(file);
		if (real.empty() || real.size() % perSlice != 0)
			return fmt::format("{} holds {} values", file, real.size());
		for (std::size_t frame = 0; frame < real.size() / perSlice; ++frame)
		{
			double const* values = real.data() + frame * perSlice;
			int matched = -1;
			for (std::size_t s = 0; s < std::size_t(slices) && matched < 0; ++s)
			{
				std::size_t i = 0;
				while (i < perSlice && values[i] == sourceValue(s, i))
					++i;
				if (i == perSlice)
					matched = int(s);
			}
			if (matched < 0)
				return fmt::format("frame {} of {} is no slice of the source", frame, file);
			++seen[std::size_t(matched)];
		}
	}
	for (int s = 0; s < slices; ++s)
		if (seen[std::size_t(s)] != 1)
			return fmt::format("slice {} was written {} times", s, seen[std::size_t(s)]);
	return {};
}

// The files in `dir` that are not in `before`.
std::vector<std::string> newFiles(std::string const& dir, std::set<std::string> const& before)
{
	std::vector<std::string> files;
	for (auto const& entry : fs::directory_iterator(dir))
		if (before.count(entry.path().string()) == 0)
			files.push_back(entry.path().string());
	return files;
}

std::set<std::string> filesIn(std::string const& dir)
{
	std::set<std::string> files;
	for (auto const& entry : fs::directory_iterator(dir))
		files.insert(entry.path().string());
	return files;
}

} // namespace

// A volume of 64 MiB saved deflated (code 2) into one file, into a folder, onto a peer that takes the deflated
// syntax, and saved again from the datasets that a run keeps: every save succeeds and what it wrote holds the
// volume's values, slice by slice.
TEST(DeflatedSaves, AVolumeIsSavedDeflatedOnEveryRoad)
{
	auto& peers = Peers::require({"storescp-all"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 30);
	std::string const peerDir = peers.value("STOREALL_DIR");
	std::string const pacsUrl = "pacs://127.0.0.1:" + peers.value("STOREALL_PORT") + "/STOREALL";
	VT::ScratchDir scratch("deflated-saves");
	std::unique_ptr<SharedImageSet> const volume = makeVolume();

	enum class Target
	{
		File,
		Folder,
		Pacs
	};
	struct Road
	{
		char const* name;
		bool folderWriter; // single-frame objects, else one object of every frame
		Target target;
		int runs; // a second run writes the datasets that the first kept
	};
	Road const roads[] = {
		{"one file, then the kept datasets again", false, Target::File, 2},
		{"folder", true, Target::Folder, 1},
		{"C-STORE of one object", false, Target::Pacs, 1},
	};
	for (Road const& road : roads)
	{
		SCOPED_TRACE(road.name);
		std::string const location = road.target == Target::Pacs ? pacsUrl
			: road.target == Target::Folder                       ? scratch.file("folder")
																  : scratch.file("one.dcm");
		std::unique_ptr<DicomIoAlgorithm> writer;
		if (road.folderWriter)
			writer = std::make_unique<DicomIOAlgorithmFolder>(volume.get(), IoAlgorithm::Write);
		else
			writer = std::make_unique<DicomIOAlgorithmFile>(volume.get(), IoAlgorithm::Write);
		writer->setLocation(location);
		writer->setCompression(2);
		for (int run = 1; run <= road.runs; ++run)
		{
			SCOPED_TRACE(fmt::format("run {}", run));
			std::set<std::string> const before = filesIn(peerDir);
			// The kept datasets read the files the first run wrote: the second run writes beside them.
			std::string const target =
				run == 1 || road.target == Target::Pacs ? location : scratch.file(fmt::format("run{}.dcm", run));
			if (run > 1)
			{
				ASSERT_FALSE(writer->datasetsToWrite().empty()) << "the first run kept no datasets";
				writer->setLocation(target);
			}
			writer->compute();
			std::string records;
			for (Dicom::Error const& error : writer->caughtErrors())
				records += error.message + "\n";
			EXPECT_EQ(writer->status(), 0) << records;
			std::vector<std::string> const files = road.target == Target::Pacs ? newFiles(peerDir, before)
				: fs::exists(target)                                             ? Dicom::Test::writtenFiles(target)
																				 : std::vector<std::string>{};
			EXPECT_EQ(checkWritten(files), "");
			if (road.target == Target::Pacs)
				for (std::string const& file : files)
					fs::remove(file);
		}
		if (road.target != Target::Pacs)
			fs::remove_all(location);
	}
}
