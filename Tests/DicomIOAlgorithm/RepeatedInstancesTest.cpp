// An instance that a folder or a DICOMDIR holds twice: one instance, one content, whichever copy comes first. A
// second copy with the same content is dropped with a record; one with other content fails the series with the
// instance named, as a retrieval from a PACS does.
#include "Common/RepeatedInstances.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomIOAlgorithm.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <sys/stat.h>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;

namespace {

struct Loaded
{
	int status = -1;
	int images = 0;
	int slices = 0;
	std::vector<double> values; // of the first image
	std::vector<std::string> records;
	std::size_t count(std::string const& text) const
	{
		std::size_t n = 0;
		for (auto const& record : records)
			n += record.find(text) != std::string::npos ? 1 : 0;
		return n;
	}
	std::string describe() const
	{
		std::ostringstream out;
		for (auto const& record : records)
			out << record << "\n";
		return out.str();
	}
};

Loaded load(std::string const& location)
{
	DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
	algorithm.setLocation(location);
	algorithm.compute();
	Loaded loaded;
	loaded.status = algorithm.status();
	for (auto const& e : algorithm.caughtErrors())
		loaded.records.push_back(e.message);
	OwningDataList const output = algorithm.takeOutput();
	for (SharedImageSet* set : output.dataListView().getImages())
	{
		++loaded.images;
		for (int i = 0; i < set->size(); ++i)
			loaded.slices += set->mem(i) ? set->mem(i)->slices() : 0;
	}
	auto const sets = output.dataListView().getImages();
	if (!sets.empty() && sets[0]->mem(0))
	{
		MemImage const& image = *sets[0]->mem(0);
		for (std::size_t i = 0; i < image.numElements(); ++i)
			loaded.values.push_back(image.valueDouble(i));
	}
	return loaded;
}

/// The samples of the series without a second copy, slice after slice.
std::vector<double> seriesValues()
{
	std::vector<double> values;
	for (int slice = 0; slice < 3; ++slice)
		for (int i = 0; i < 16; ++i)
			values.push_back(100 * slice + i);
	return values;
}

class RepeatedInstances : public ::testing::Test
{
protected:
	void SetUp() override { GlobalSettings::setStorageFile(m_dir.file("settings.json")); }
	void TearDown() override { GlobalSettings::setStorageFile({}); }
	VT::ScratchDir m_dir{"repeated"};
};

} // namespace

TEST_F(RepeatedInstances, OneInstanceOneContentOnTheFolderAndTheDicomDirRoad)
{
	int folderNumber = 0;
	for (VT::SecondCopyKind const& kind : VT::secondCopyKinds())
		for (bool const copyFirst : {true, false})
		{
			std::string const folder = m_dir.file("case" + std::to_string(folderNumber++));
			::mkdir(folder.c_str(), 0700);
			std::vector<std::string> const names = VT::writeSeriesWithASecondCopy(folder, kind, copyFirst);
			ASSERT_EQ(names.size(), 4u);
			std::vector<std::pair<std::string, std::string>> roads{{"folder", folder}};
			// The toolkit makes DICOMDIRs of explicit VR files only.
			if (kind.syntax == EXS_LittleEndianExplicit)
			{
				// The toolkit lists an instance once: the copy is listed under a UID of its own, and then gets
				// its file back. The DICOMDIR has a folder of its own, which the folder road does not read.
				std::string const media = folder + "-dicomdir";
				std::filesystem::copy(folder, media);
				std::string const copy = media + "/" + (copyFirst ? names.front() : names.back());
				DcmFileFormat listed;
				ASSERT_TRUE(listed.loadFile(copy.c_str()).good());
				listed.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7793.61.9");
				ASSERT_TRUE(listed.saveFile(copy.c_str(), EXS_LittleEndianExplicit).good());
				std::string command = "cd " + VT::shellQuote(media) + " && dcmmkdir -q +I";
				for (std::string const& name : names)
					command += " " + name;
				int made = -1;
				std::string const output = VT::runCommand(command + " 2>&1", &made);
				ASSERT_EQ(made, 0) << output;
				std::filesystem::remove(copy);
				std::filesystem::copy_file(folder + "/" + (copyFirst ? names.front() : names.back()), copy);
				roads.emplace_back("DICOMDIR", media + "/DICOMDIR");
			}
			for (auto const& [road, location] : roads)
			{
				SCOPED_TRACE(std::string(kind.name) + (copyFirst ? ", the copy first" : ", the copy last") +
					", on the " + road + " road");
				Loaded const loaded = load(location);
				if (kind.otherValues)
				{
					EXPECT_NE(loaded.status, 0) << loaded.describe();
					EXPECT_EQ(loaded.images, 0) << "a copy was chosen";
					EXPECT_EQ(loaded.count("The instance " + VT::repeatedInstanceUid() +
								  " arrived twice with different content; neither copy can be trusted."),
						1u)
						<< loaded.describe();
					continue;
				}
				EXPECT_EQ(loaded.status, 0) << loaded.describe();
				EXPECT_EQ(loaded.images, 1);
				EXPECT_EQ(loaded.slices, 3);
				EXPECT_EQ(loaded.values, seriesValues());
				EXPECT_EQ(loaded.count("1 datasets repeat an instance of the series with the same content: they are "
									   "dropped"),
					1u)
					<< loaded.describe();
			}
		}
}
