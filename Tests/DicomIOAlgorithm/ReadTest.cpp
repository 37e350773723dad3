// Reading locations: several entries with progress and cancellation, DICOMDIR records that try to leave their
// folder, and hostile location texts.
#include "Common/DatasetFile.h"
#include "Common/LogCapture.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/RTStructureRegistration.h>

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace Vexaluma;
using Vexaluma::Test::ScratchDir;

namespace {

class DicomIoRead : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { Dicom::registerRTStructureTypes(); }
	void SetUp() override { GlobalSettings::setStorageFile(m_dir.file("settings.json")); }
	void TearDown() override { GlobalSettings::setStorageFile({}); }
	ScratchDir m_dir{"ioread"};
};

// Records the descriptions shown and cancels when a chosen one appears.
class RecordingProgress : public Progress
{
public:
	std::vector<std::string> descriptions;
	std::string cancelAt;

protected:
	void onTaskChanged(TaskState const& state) override
	{
		bool const entryTask = state.description.rfind("Loading series ", 0) == 0;
		if (entryTask && (descriptions.empty() || descriptions.back() != state.description))
			descriptions.push_back(state.description);
		if (!cancelAt.empty() && state.description == cancelAt)
			cancel();
	}
};

bool hasError(DicomIoAlgorithm const& algorithm, std::string const& containing)
{
	for (auto const& e : algorithm.caughtErrors())
		if (e.message.find(containing) != std::string::npos)
			return true;
	return false;
}

} // namespace

TEST_F(DicomIoRead, SeveralEntriesWithProgressAndCancel)
{
	std::string const rt = Vexaluma::Test::pydicomFile("rtstruct.dcm");
	{
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		RecordingProgress progress;
		algorithm.setProgress(&progress);
		algorithm.setLocation(rt + "##" + rt);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 0);
		EXPECT_EQ(algorithm.takeOutput().size(), 6);
		EXPECT_EQ(progress.descriptions, (std::vector<std::string>{"Loading series 1/2...", "Loading series 2/2..."}));
	}
	{
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		RecordingProgress progress;
		progress.cancelAt = "Loading series 2/2...";
		algorithm.setProgress(&progress);
		algorithm.setLocation(rt + "##" + rt);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 8);
		EXPECT_EQ(algorithm.takeOutput().size(), 3); // the first entry only
	}
	{
		// One entry makes no task of its own.
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		RecordingProgress progress;
		algorithm.setProgress(&progress);
		algorithm.setLocation(rt);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 0);
		EXPECT_TRUE(std::find(progress.descriptions.begin(), progress.descriptions.end(), "Loading series 1/1...") ==
			progress.descriptions.end());
	}
}

TEST_F(DicomIoRead, DicomDirRecordLeavingItsFolderIsRefused)
{
	std::string const source = Vexaluma::Test::pydicomFile("dicomdirtests/DICOMDIR");
	std::string const copy = m_dir.file("dd");
	std::filesystem::copy(std::filesystem::path(source).parent_path(), copy, std::filesystem::copy_options::recursive);
	int exitCode = -1;
	std::string const count = Vexaluma::Test::runPython(R"(
import sys, pydicom
path = sys.argv[1]
ds = pydicom.dcmread(path)
images = [r for r in ds.DirectoryRecordSequence if r.DirectoryRecordType == "IMAGE"]
# Same length as before, so that the record offsets of the directory stay right.
old = "\\".join(images[0].ReferencedFileID)
images[0].ReferencedFileID = ("..\\..\\" + "x" * (len(old) - 6)).split("\\")
ds.save_as(path, write_like_original=True)
print(len(images))
)",
		{copy + "/DICOMDIR"}, &exitCode);
	ASSERT_EQ(exitCode, 0) << count;
	int const images = std::stoi(count);

	DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
	algorithm.setLocation(copy + "/DICOMDIR");
	algorithm.compute();
	EXPECT_TRUE(hasError(algorithm, "leaves the DICOMDIR's folder: ..\\..\\x")) << "no record of the refused file ID";
	// Every other image record was read into the cache, and nothing outside the folder.
	EXPECT_EQ(algorithm.cache()->size(), static_cast<std::uint64_t>(images - 1 + 1));
}

TEST_F(DicomIoRead, HostileLocationsGiveRecordsNotExceptions)
{
	ScratchDir dir("ioread-hostile");
	std::string const withNul = std::string("/tmp/a") + '\0' + "b.dcm";
	for (std::string const& location : {std::string(), std::string("pacs://"), withNul, std::string(10000, 'y'),
			 std::string("##"), std::string("http://user:pw@127.0.0.1:1/studies/1")})
	{
		DicomIOAlgorithmBrowser algorithm;
		algorithm.setLocation(location);
		EXPECT_NO_THROW(algorithm.compute());
		EXPECT_EQ(algorithm.status(), 1) << location.substr(0, 60);
		EXPECT_TRUE(algorithm.takeOutput().empty());
		for (auto const& e : algorithm.caughtErrors())
			EXPECT_EQ(e.message.find(":pw@"), std::string::npos) << e.message;
	}
}

// One algorithm run again on a file that changed between the runs delivers the new header with the new pixels;
// once the file is gone, the run fails with a record instead of delivering an image.
TEST_F(DicomIoRead, ARunAfterTheFileChangedReadsItAgain)
{
	std::string const path = m_dir.file("slice.dcm");
	DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
	ASSERT_GT(algorithm.cache()->maxCost(), 0) << "the runs must share a cache";
	algorithm.setLocation(path);

	struct Version
	{
		std::string patientName;
		Uint16 first;
	};
	for (Version const& version : {Version{"Old^Name", 100}, Version{"New^Patient^Name", 2000}})
	{
		SCOPED_TRACE(version.patientName);
		Vexaluma::Test::saveCtSlice(path, version.patientName, version.first);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), 0);
		OwningDataList const output = algorithm.takeOutput();
		std::vector<SharedImageSet*> const sets = output.dataListView().getImages();
		ASSERT_EQ(sets.size(), 1u);
		auto const* info = sets[0]->components().get<ImageInfoDataComponent>();
		ASSERT_TRUE(info);
		EXPECT_EQ(info->patientName, version.patientName);
		MemImage const* image = sets[0]->mem(0);
		ASSERT_TRUE(image);
		std::vector<Uint16> const expected = Vexaluma::Test::slicePixels(version.first);
		ASSERT_EQ(image->descriptor().byteSize(), expected.size() * sizeof(Uint16));
		EXPECT_EQ(std::memcmp(image->data(), expected.data(), expected.size() * sizeof(Uint16)), 0);
	}

	std::filesystem::remove(path);
	algorithm.compute();
	EXPECT_NE(algorithm.status(), 0);
	EXPECT_TRUE(algorithm.takeOutput().empty());
	EXPECT_TRUE(hasError(algorithm, path)) << "no record names the file that is gone";
}

// A folder that holds no DICOM data says so instead of ending the run without a word; a DICOMDIR that was read
// gives its files and is not reported as ignored.
TEST_F(DicomIoRead, FoldersWithoutDicomDataAndDicomDirsSayWhatHappened)
{
	ScratchDir empty("ioread-empty");
	ScratchDir other("ioread-other");
	std::ofstream(other.file("notes.txt")) << "not DICOM";
	std::ofstream(other.file("image.dcm")) << std::string(256, 'x');
	for (std::string const& folder : {empty.path(), other.path()})
	{
		SCOPED_TRACE(folder);
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		algorithm.setLocation(folder);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 1);
		std::vector<Dicom::Error> const errors = algorithm.caughtErrors();
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message, "No DICOM data found in folder " + folder);
		EXPECT_EQ(errors[0].type, Dicom::Error::Failure);
	}

	DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
	algorithm.setLocation(Vexaluma::Test::pydicomFile("dicomdirtests/DICOMDIR"));
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	EXPECT_FALSE(hasError(algorithm, "Ignoring DICOMDIR"));
	EXPECT_FALSE(hasError(algorithm, "No DICOM data found"));
}
