// Write mode of the IO algorithm: image sets, RT structures and references written to files and folders,
// checked with dcmdump, dciodvfy and dcentvfy and read back through the algorithm; the records of refused
// writes and hostile output locations.
#include "Common/FileBytes.h"
#include "Common/LogCapture.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomCodecs.h>
#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomExport.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLossyCompression.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureRegistration.h>

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace Vexaluma;
using Vexaluma::Test::LogCapture;
using Vexaluma::Test::ScratchDir;
namespace fs = std::filesystem;

namespace {

class DicomIoWrite : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { Dicom::registerRTStructureTypes(); }
	void SetUp() override { GlobalSettings::setStorageFile(m_dir.file("settings.json")); }
	void TearDown() override { GlobalSettings::setStorageFile({}); }
	ScratchDir m_dir{"iowrite"};
};

// What a read run gave: the data (image sets unwrapped from their groups) and the run's status.
struct Read
{
	OwningDataList output;
	int status = -1;
	std::vector<Dicom::Error> records;
	std::vector<SharedImageSet*> sets() const
	{
		std::vector<SharedImageSet*> out;
		DataList const view = output.dataListView();
		for (Data* d : view.data())
		{
			if (auto* group = dynamic_cast<DataGroup*>(d))
				d = group->primary();
			if (auto* set = dynamic_cast<SharedImageSet*>(d))
				out.push_back(set);
		}
		return out;
	}
	std::vector<PointCloud*> clouds() const { return output.dataListView().getPointClouds(); }
};

Read readLocation(std::string const& location)
{
	DicomIOAlgorithmFile algorithm(static_cast<SharedImageSet*>(nullptr), IoAlgorithm::Read);
	algorithm.setLocation(location);
	algorithm.compute();
	Read r;
	r.status = algorithm.status();
	r.records = algorithm.caughtErrors();
	r.output = algorithm.takeOutput();
	return r;
}

std::string dump(std::string const& file, std::string const& keyword)
{
	return Vexaluma::Test::runCommand(
		"dcmdump -q -Un +P " + keyword + " " + Vexaluma::Test::shellQuote(file) + " 2>&1");
}

// dciodvfy's error lines for a file.
std::vector<std::string> dciodvfyErrors(std::string const& file)
{
	std::istringstream lines(Vexaluma::Test::runCommand("dciodvfy " + Vexaluma::Test::shellQuote(file) + " 2>&1"));
	std::vector<std::string> errors;
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("Error", 0) == 0)
			errors.push_back(line);
	return errors;
}

// Attributes of Enhanced CT and MR objects that a series converted from the image set cannot know: the
// validator reports them missing. The README lists the same.
std::vector<std::string> const unknowable = {
	"<FrameAnatomySequence>",
	"<IrradiationEventIdentificationSequence>",
	"<ContentQualification>",
	"<BurnedInAnnotation>",
	"<LossyImageCompression>",
	"<ComplexImageComponent>",
	"<ApplicableSafetyStandardAgency>",
	// Equipment that the source does not name (the pydicom CT series has no serial number).
	"<DeviceSerialNumber>",
};

// dciodvfy's errors other than the missing attributes a converted series cannot know.
std::vector<std::string> errorsBesidesUnknowable(std::string const& file)
{
	std::vector<std::string> errors;
	for (std::string const& line : dciodvfyErrors(file))
	{
		bool listed = false;
		for (std::string const& attribute : unknowable)
			listed = listed ||
				(line.find("Missing attribute") != std::string::npos && line.find(attribute) != std::string::npos);
		if (!listed)
			errors.push_back(line);
	}
	return errors;
}

// Errors about what write mode itself puts into a dataset (identity, the extra tags, references, pixel data).
void expectNoErrorsOnWrittenAttributes(std::string const& file)
{
	for (std::string const& error : dciodvfyErrors(file))
		for (char const* attribute :
			{"SOPInstanceUID", "SOPClassUID", "StudyInstanceUID", "SeriesInstanceUID", "InstitutionName", "Referenced",
				"FrameOfReferenceUID", "TransferSyntax", "MediaStorage", "PixelData", "Lossy"})
			EXPECT_EQ(error.find(attribute), std::string::npos) << file << ": " << error;
}

std::vector<unsigned char> pixels(SharedImageSet const& set)
{
	std::vector<unsigned char> bytes;
	for (int i = 0; i < set.size(); ++i)
	{
		MemImage const* mem = set.get(i)->mem();
		if (!mem)
			continue;
		auto const* data = static_cast<unsigned char const*>(mem->data());
		bytes.insert(bytes.end(), data, data + set.get(i)->descriptor().byteSize());
	}
	return bytes;
}

std::vector<std::string> filesIn(std::string const& folder)
{
	std::vector<std::string> names;
	for (auto const& entry : fs::directory_iterator(folder))
		names.push_back(entry.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

std::size_t countRecords(DicomIoAlgorithm const& algorithm, int code, int type, std::string const& containing)
{
	auto const errors = algorithm.caughtErrors();
	return std::size_t(std::count_if(errors.begin(), errors.end(), [&](Dicom::Error const& e) {
		return int(e.code) == code && int(e.type) == type && e.message.find(containing) != std::string::npos;
	}));
}

Properties tagsBlock(std::string const& institution)
{
	Properties p;
	p.subProperties("Tags", true)->setParam("InstitutionName", institution);
	return p;
}

} // namespace

// One image set written with every compression code: the code's transfer syntax, the extra tag, no validator
// error on what the writer wrote, and for the lossless codes the same pixels when read back.
TEST_F(DicomIoWrite, ImageSetWithEveryCompressionCode)
{
	Read const source = readLocation(Vexaluma::Test::pydicomFile("CT_small.dcm"));
	ASSERT_EQ(source.sets().size(), 1u);
	SharedImageSet* set = source.sets().front();
	std::vector<unsigned char> const sourcePixels = pixels(*set);
	ASSERT_FALSE(sourcePixels.empty());

	struct Case
	{
		int code;
		char const* uid;
	};
	// Near-lossless JPEG-LS (7) takes unsigned samples: the signed ones are offset, with the rescale.
	for (Case const c : {Case{0, "1.2.840.10008.1.2"}, Case{1, "1.2.840.10008.1.2.1"},
			 Case{2, "1.2.840.10008.1.2.1.99"}, Case{3, "1.2.840.10008.1.2.2"}, Case{4, "1.2.840.10008.1.2.4.51"},
			 Case{5, "1.2.840.10008.1.2.4.70"}, Case{6, "1.2.840.10008.1.2.4.80"}, Case{7, "1.2.840.10008.1.2.4.81"},
			 Case{8, "1.2.840.10008.1.2.4.91"}, Case{9, "1.2.840.10008.1.2.4.90"}})
	{
		SCOPED_TRACE("compression " + std::to_string(c.code));
		std::string const file = m_dir.file("ct_" + std::to_string(c.code) + ".dcm");
		DicomIOAlgorithmFile writer(set, IoAlgorithm::Write);
		Properties config = tagsBlock("X");
		config.setParam("compression", c.code);
		writer.configure(&config);
		writer.setLocation(file);
		writer.compute();
		ASSERT_EQ(writer.status(), 0) << ::testing::PrintToString(writer.caughtErrors().size());
		EXPECT_TRUE(writer.takeOutput().empty());
		EXPECT_NE(dump(file, "TransferSyntaxUID").find(std::string("[") + c.uid + "]"), std::string::npos)
			<< dump(file, "TransferSyntaxUID");
		EXPECT_NE(dump(file, "InstitutionName").find("[X]"), std::string::npos);
		// dciodvfy does not inflate a deflated dataset; dcmdump above did.
		if (c.code != 2)
			expectNoErrorsOnWrittenAttributes(file);

		Read const back = readLocation(file);
		ASSERT_EQ(back.sets().size(), 1u);
		if (Dicom::isLosslessCompression(Dicom::Compression(c.code)))
			EXPECT_EQ(pixels(*back.sets().front()), sourcePixels);
		else
			EXPECT_NE(dump(file, "LossyImageCompression").find("[01]"), std::string::npos);
	}
}

// 8-bit samples come back as they were in every lossless syntax, big endian included, where a value written
// as 16-bit words would have each pair of samples swapped.
TEST_F(DicomIoWrite, ByteSamplesInEveryLosslessSyntax)
{
	Read const source = readLocation(Vexaluma::Test::pydicomFile("SC_rgb_rle.dcm"));
	ASSERT_EQ(source.sets().size(), 1u);
	SharedImageSet* set = source.sets().front();
	std::vector<unsigned char> const sourcePixels = pixels(*set);
	ASSERT_FALSE(sourcePixels.empty());
	for (int const code : {0, 1, 2, 3, 5, 6, 9})
	{
		SCOPED_TRACE("compression " + std::to_string(code));
		std::string const file = m_dir.file("rgb_" + std::to_string(code) + ".dcm");
		DicomIOAlgorithmFile writer(set, IoAlgorithm::Write);
		Properties config;
		config.setParam("compression", code);
		writer.configure(&config);
		writer.setLocation(file);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		Read const back = readLocation(file);
		ASSERT_EQ(back.sets().size(), 1u);
		EXPECT_EQ(pixels(*back.sets().front()), sourcePixels);
	}
	// Our own reader undoes what our writer swapped; another reader sees the file as it is.
	std::string const same = Vexaluma::Test::runCommand(
		"/usr/bin/python3 -c \"import pydicom, sys; "
		"a = pydicom.dcmread(sys.argv[1]).pixel_array; b = pydicom.dcmread(sys.argv[2]).pixel_array; "
		"print('same' if (a == b).all() else 'different')\" " +
		Vexaluma::Test::shellQuote(m_dir.file("rgb_1.dcm")) + " " +
		Vexaluma::Test::shellQuote(m_dir.file("rgb_3.dcm")) + " 2>&1");
	EXPECT_EQ(same, "same\n");
}

// A volume into a folder: one file per slice, consistent across files; a second compute stores the very same
// datasets again, and only a cleared list is built afresh.
TEST_F(DicomIoWrite, FolderOfSlicesAndTheSecondCompute)
{
	Read const source = readLocation(Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N"));
	ASSERT_EQ(source.sets().size(), 1u);
	std::string const folder = m_dir.file("ct5n");
	DicomIOAlgorithmFolder writer(source.sets().front(), IoAlgorithm::Write);
	Properties config = tagsBlock("X");
	writer.configure(&config);
	writer.setLocation(folder);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2", "IMG_3", "IMG_4"};
	ASSERT_EQ(filesIn(folder), names);
	std::string all;
	for (auto const& name : names)
	{
		expectNoErrorsOnWrittenAttributes(folder + "/" + name);
		EXPECT_NE(dump(folder + "/" + name, "InstitutionName").find("[X]"), std::string::npos);
		all += " " + Vexaluma::Test::shellQuote(folder + "/" + name);
	}
	std::string const consistency = Vexaluma::Test::runCommand("dcentvfy" + all + " 2>&1");
	EXPECT_EQ(consistency.find("Error"), std::string::npos) << consistency;
	std::string const firstUid = dump(folder + "/IMG_0", "SOPInstanceUID");

	Read const back = readLocation(folder);
	ASSERT_EQ(back.sets().size(), 1u);
	EXPECT_EQ(pixels(*back.sets().front()), pixels(*source.sets().front()));

	// Again without clearing: the same datasets, also after the tags changed.
	// The first run's files stay (the kept datasets read them): the run writes them again in place.
	Properties other = tagsBlock("Y");
	writer.configure(&other);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	EXPECT_EQ(filesIn(folder), names);
	EXPECT_EQ(dump(folder + "/IMG_0", "SOPInstanceUID"), firstUid);
	EXPECT_NE(dump(folder + "/IMG_0", "InstitutionName").find("[X]"), std::string::npos);

	writer.clearDatasetsToWrite();
	fs::remove_all(folder);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	EXPECT_NE(dump(folder + "/IMG_0", "SOPInstanceUID"), firstUid);
	EXPECT_NE(dump(folder + "/IMG_0", "InstitutionName").find("[Y]"), std::string::npos);
}

namespace {

// Every sample of the input changes, or the input is freed.
void changeOrFree(SharedImageSet& set, bool freed)
{
	if (freed)
		set.clear();
	for (int i = 0; i < set.size(); ++i)
	{
		MemImage* mem = set.get(i)->mem();
		auto* bytes = static_cast<unsigned char*>(mem->data());
		for (std::size_t k = 0; k < mem->descriptor().byteSize(); ++k)
			bytes[k] = static_cast<unsigned char>(bytes[k] ^ 0x5a);
	}
}

} // namespace

// A run stores datasets that read the input's samples where they are; the datasets survive the run, and a later
// compute stores them again as they were built, whatever became of the input's samples meanwhile (changed or
// freed): byte for byte the same files, in every kind of syntax (native, swapped, encoded losslessly and lossily),
// one file or a folder.
TEST_F(DicomIoWrite, DatasetsThatSurviveARunKeepTheSamplesTheyWereBuiltFrom)
{
	using Vexaluma::Test::readFileBytes;
	// A CT series read from files (an enhanced CT in one file) and images of signed samples without a plane (which
	// one file holds as a word secondary capture, stored with an offset).
	for (bool const made : {false, true})
		for (bool const folder : {false, true})
			for (int const code : {1, 3, 6, 8})
				for (bool const freed : {false, true})
				{
					SCOPED_TRACE(std::string(made ? "made set, " : "CT series, ") + (folder ? "folder" : "file") +
						", compression " + std::to_string(code) + (freed ? ", input freed" : ", input changed"));
					Read const source =
						readLocation(Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N"));
					ASSERT_EQ(source.sets().size(), 1u);
					SharedImageSet madeSet;
					for (int i = 0; made && i < 3; ++i)
					{
						std::shared_ptr<MemImage> image(
							MemImage::create(ImageDescriptor(PixelType::Int16, 16, 8, 1, 1)));
						auto* samples = static_cast<std::int16_t*>(image->data());
						for (std::size_t k = 0; k < image->descriptor().numElements(); ++k)
							samples[k] = std::int16_t(int((k + 128 * std::size_t(i)) * 37 % 2000) - 1000);
						madeSet.add(std::make_shared<SharedImage>(image));
						madeSet.setModality(Data::Modality::CT);
					}
					SharedImageSet* set = made ? &madeSet : source.sets().front();
					std::string const location = m_dir.file(std::string("survive-") + (made ? "made-" : "") +
						std::to_string(code) + (folder ? "" : ".dcm"));
					std::unique_ptr<DicomIoAlgorithm> writer;
					if (folder)
						writer = std::make_unique<DicomIOAlgorithmFolder>(set, IoAlgorithm::Write);
					else
						writer = std::make_unique<DicomIOAlgorithmFile>(set, IoAlgorithm::Write);
					Properties config = tagsBlock("X");
					config.setParam("compression", code);
					writer->configure(&config);
					writer->setLocation(location);
					writer->compute();
					ASSERT_EQ(writer->status(), 0);
					std::vector<std::string> const files =
						folder ? filesIn(location) : std::vector<std::string>{fs::path(location).filename().string()};
					std::string const dir = folder ? location : fs::path(location).parent_path().string();
					std::vector<std::string> first;
					for (std::string const& name : files)
						first.push_back(readFileBytes(dir + "/" + name));

					changeOrFree(*set, freed);
					// The first run's files stay (the kept datasets read them): the run writes them again in place.
					writer->compute();
					ASSERT_EQ(writer->status(), 0);
					for (std::size_t k = 0; k < files.size(); ++k)
						EXPECT_TRUE(readFileBytes(dir + "/" + files[k]) == first[k]) << files[k];
					if (made && !folder)
					{
						EXPECT_NE(dump(location, "SOPClassUID").find("1.2.840.10008.5.1.4.1.1.7.3"), std::string::npos);
					}
				}
}

// The same image listed twice in the input, or two images over the same samples: a write through either entry
// after the run reaches nothing that the datasets which survive it write, so a later compute writes the same files.
TEST_F(DicomIoWrite, DatasetsThatSurviveARunKeepTheirSamplesWhenTheInputListsThemTwice)
{
	using Vexaluma::Test::readFileBytes;
	for (bool const sameImage : {true, false})
	{
		SCOPED_TRACE(sameImage ? "one image twice" : "two images over the same samples");
		std::shared_ptr<MemImage> samples(MemImage::create(ImageDescriptor(PixelType::UInt16, 16, 8, 1, 1)));
		auto* values = static_cast<std::uint16_t*>(samples->data());
		for (std::size_t k = 0; k < samples->descriptor().numElements(); ++k)
			values[k] = std::uint16_t(k * 37 % 2000);
		SharedImageSet set;
		auto const image = std::make_shared<SharedImage>(samples);
		set.add(image);
		set.add(sameImage ? image : std::make_shared<SharedImage>(samples));
		std::string const location = m_dir.file(sameImage ? "twice-same" : "twice-shared");
		DicomIOAlgorithmFolder writer(&set, IoAlgorithm::Write);
		Properties config = tagsBlock("X");
		writer.configure(&config);
		writer.setLocation(location);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		std::vector<std::string> const files = filesIn(location);
		ASSERT_EQ(files.size(), 2u);
		std::vector<std::string> first;
		for (std::string const& name : files)
			first.push_back(readFileBytes(location + "/" + name));

		// Written through the second entry.
		auto* written = static_cast<std::uint16_t*>(set.get(1)->mem()->data());
		written[0] = 4000;
		// The first run's files stay (the kept datasets read them): the run writes them again in place.
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		for (std::size_t k = 0; k < files.size(); ++k)
			EXPECT_TRUE(readFileBytes(location + "/" + files[k]) == first[k]) << files[k];
	}
}

// A run whose save fails by an exception (here the host's progress throws as the save begins) leaves its datasets
// as a run that ended does: a later compute writes the samples they were built from, not what the input became.
TEST_F(DicomIoWrite, DatasetsOfARunThatFailedKeepTheSamplesTheyWereBuiltFrom)
{
	struct ThrowingProgress : Progress
	{
		void onTaskStarted(TaskState const& state) override
		{
			if (state.description == "Saving Files...")
				throw std::runtime_error("the host's progress failed");
		}
	} progress;
	std::shared_ptr<MemImage> samples(MemImage::create(ImageDescriptor(PixelType::UInt16, 16, 8, 1, 1)));
	auto* values = static_cast<std::uint16_t*>(samples->data());
	for (std::size_t k = 0; k < samples->descriptor().numElements(); ++k)
		values[k] = std::uint16_t(k * 37 % 2000 + 1);
	SharedImageSet set;
	set.add(std::make_shared<SharedImage>(samples));
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(samples->clone())));
	set.setModality(Data::Modality::CT);
	std::string const location = m_dir.file("failed-run");
	DicomIOAlgorithmFolder writer(&set, IoAlgorithm::Write);
	Properties config = tagsBlock("X");
	writer.configure(&config);
	writer.setLocation(location);
	writer.setProgress(&progress);
	writer.compute();
	EXPECT_EQ(writer.status(), -1);
	ASSERT_FALSE(fs::exists(location));

	static_cast<std::uint16_t*>(set.get(0)->mem()->data())[0] = 4000;
	writer.setProgress(nullptr);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	std::vector<std::string> const files = filesIn(location);
	ASSERT_EQ(files.size(), 2u);
	DcmFileFormat written;
	ASSERT_TRUE(written.loadFile((location + "/" + files[0]).c_str()).good());
	Uint16 const* pixels = nullptr;
	ASSERT_TRUE(written.getDataset()->findAndGetUint16Array(DCM_PixelData, pixels).good());
	EXPECT_EQ(pixels[0], 1) << "the samples the datasets were built from";
}

// A lossy save sets the samples the datasets were made with aside, as what a later save in another code starts
// from; those too survive a change of the input: after a lossy run, the input changed or freed, a lossless run
// writes what a lossless run wrote before the change.
TEST_F(DicomIoWrite, SamplesSetAsideByALossySaveSurviveAChangeOfTheInput)
{
	using Vexaluma::Test::readFileBytes;
	for (bool const folder : {false, true})
		for (int const lossy : {4, 7, 8})
			for (bool const freed : {false, true})
			{
				SCOPED_TRACE(std::string(folder ? "folder" : "file") + ", compression " + std::to_string(lossy) +
					(freed ? ", input freed" : ", input changed"));
				Read const source =
					readLocation(Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N"));
				ASSERT_EQ(source.sets().size(), 1u);
				SharedImageSet* set = source.sets().front();
				std::string const location =
					m_dir.file("aside-" + std::to_string(lossy) + (freed ? "-freed" : "") + (folder ? "" : ".dcm"));
				std::unique_ptr<DicomIoAlgorithm> writer;
				if (folder)
					writer = std::make_unique<DicomIOAlgorithmFolder>(set, IoAlgorithm::Write);
				else
					writer = std::make_unique<DicomIOAlgorithmFile>(set, IoAlgorithm::Write);
				writer->setLocation(location);
				auto run = [&](int code) {
					Properties config = tagsBlock("X");
					config.setParam("compression", code);
					writer->configure(&config);
					fs::remove_all(location);
					writer->compute();
					ASSERT_EQ(writer->status(), 0);
				};
				auto written = [&] {
					std::vector<std::string> out;
					std::vector<std::string> const files =
						folder ? filesIn(location) : std::vector<std::string>{fs::path(location).filename().string()};
					std::string const dir = folder ? location : fs::path(location).parent_path().string();
					for (std::string const& name : files)
						out.push_back(readFileBytes(dir + "/" + name));
					return out;
				};
				run(lossy);
				run(1);
				std::vector<std::string> const before = written();
				run(lossy);

				changeOrFree(*set, freed);
				run(1);
				std::vector<std::string> const after = written();
				ASSERT_EQ(after.size(), before.size());
				for (std::size_t k = 0; k < after.size(); ++k)
					EXPECT_TRUE(after[k] == before[k]) << "file " << k;
			}
}

// RT structures read from a file, a folder and a DICOMDIR reach the RT handler alike; written through the
// file variant they pass dciodvfy and read back to the same structures.
TEST_F(DicomIoWrite, RtStructuresFromFileFolderAndDicomDirRoundTrip)
{
	std::string const original = Vexaluma::Test::pydicomFile("rtstruct.dcm");
	// A folder and a DICOMDIR hold Part 10 files; the sample has no meta header, and a DICOMDIR record
	// needs a study date and time.
	fs::create_directories(m_dir.file("media/RT"));
	std::string const part10 = m_dir.file("media/RT/RTSTRUCT");
	int code = -1;
	Vexaluma::Test::runCommand("dcmconv +F +te " + Vexaluma::Test::shellQuote(original) + " " +
			Vexaluma::Test::shellQuote(part10) + " && dcmodify -nb -i StudyDate=20200101 -i StudyTime=120000 " +
			Vexaluma::Test::shellQuote(part10) + " && cd " + Vexaluma::Test::shellQuote(m_dir.file("media")) +
			" && dcmmkdir -q +r RT 2>&1",
		&code);
	ASSERT_EQ(code, 0);

	Read const fromFile = readLocation(original);
	ASSERT_EQ(fromFile.status, 0);
	auto describe = [](Read const& r) {
		std::vector<std::pair<std::string, std::size_t>> out;
		for (PointCloud* cloud : r.clouds())
			out.emplace_back(cloud->name(), cloud->points().size());
		return out;
	};
	std::vector<std::pair<std::string, std::size_t>> const expected{
		{"patient", 17}, {"Isocenter 1", 1}, {"Isocenter 2", 1}};
	EXPECT_EQ(describe(fromFile), expected);
	EXPECT_EQ(describe(readLocation(m_dir.file("media/RT"))), expected);
	EXPECT_EQ(describe(readLocation(m_dir.file("media/DICOMDIR"))), expected);

	std::vector<PointCloud*> structures;
	for (PointCloud* cloud : fromFile.clouds())
		if (cloud->components().get<Dicom::RTStructureDataComponent>())
			structures.push_back(cloud);
	std::string const written = m_dir.file("out/rt.dcm");
	DicomIOAlgorithmFile writer(structures);
	Properties config = tagsBlock("X");
	writer.configure(&config);
	writer.setLocation(written);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	EXPECT_TRUE(dciodvfyErrors(written).empty()) << ::testing::PrintToString(dciodvfyErrors(written));
	EXPECT_NE(dump(written, "InstitutionName").find("[X]"), std::string::npos);

	Read const back = readLocation(written);
	ASSERT_EQ(back.clouds().size(), structures.size());
	for (std::size_t i = 0; i < structures.size(); ++i)
	{
		PointCloud const& a = *structures[i];
		PointCloud const& b = *back.clouds()[i];
		EXPECT_EQ(a.name(), b.name());
		ASSERT_EQ(a.points().size(), b.points().size());
		for (std::size_t p = 0; p < a.points().size(); ++p)
			EXPECT_LT((a.points()[p] - b.points()[p]).norm(), 1e-6);
	}
}

// Label maps go out as one Segmentation of all of them with the extra tags; reading it back gives the labels
// where they were drawn.
TEST_F(DicomIoWrite, LabelMapsAsOneSegmentation)
{
	Read const ct = readLocation(Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N"));
	ASSERT_EQ(ct.sets().size(), 1u);
	SharedImageSet& ctSet = *ct.sets().front();
	ImageDescriptor descriptor = ctSet.get(-1)->descriptor();
	descriptor.pixelType = PixelType::UInt8;
	std::size_t const width = std::size_t(descriptor.width);
	std::size_t const plane = width * std::size_t(descriptor.height);
	auto labelMap = [&](unsigned char value, auto inside) {
		auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
		for (std::size_t i = 0; i < image->numElements(); ++i)
			image->setValue(i, inside(i % width, (i % plane) / width, i / plane) ? value : 0);
		auto map = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(image));
		map->setModality(Data::Modality::Label);
		map->setMatrix(ctSet.matrix());
		map->components().add(
			std::make_unique<ImageInfoDataComponent>(*ctSet.components().get<ImageInfoDataComponent>()));
		return map;
	};
	auto const first = labelMap(1, [](std::size_t x, std::size_t y, std::size_t) { return x < 5 && y < 4; });
	auto const second = labelMap(2, [](std::size_t x, std::size_t y, std::size_t s) { return x > 10 && y > 6 + s; });

	std::string const file = m_dir.file("seg.dcm");
	DicomIOAlgorithmFile writer(std::vector<SharedImageSet*>{first.get(), second.get()}, IoAlgorithm::Write);
	Properties config = tagsBlock("X");
	writer.configure(&config);
	writer.setLocation(file);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	EXPECT_NE(dump(file, "SOPClassUID").find("[1.2.840.10008.5.1.4.1.1.66.4]"), std::string::npos);
	EXPECT_NE(dump(file, "InstitutionName").find("[X]"), std::string::npos);
	// One frame per slice of each of the two segments.
	EXPECT_NE(dump(file, "NumberOfFrames").find("[" + std::to_string(2 * descriptor.slices) + "]"), std::string::npos);
	expectNoErrorsOnWrittenAttributes(file);

	Read const back = readLocation(file);
	ASSERT_EQ(back.sets().size(), 1u);
	SharedImageSet const& segmentation = *back.sets().front();
	EXPECT_EQ(segmentation.modality(), Data::Modality::Label);
	MemImage const* read = segmentation.get(0)->mem();
	ASSERT_NE(read, nullptr);
	ASSERT_EQ(read->numElements(), first->get(0)->mem()->numElements());
	std::size_t mismatches = 0;
	for (std::size_t i = 0; i < read->numElements(); ++i)
	{
		bool const drawn = first->get(0)->mem()->valueDouble(i) != 0 || second->get(0)->mem()->valueDouble(i) != 0;
		mismatches += (read->valueDouble(i) != 0) != drawn;
	}
	EXPECT_EQ(mismatches, 0u);
}

// References: image sets in order (an empty entry skipped) and files read as a load reads them, so that under the
// Strict profile the output names the instance as a load of the file gave it, never by its original UID; a missing
// file costs one warning.
TEST_F(DicomIoWrite, ReferencesNameInstancesAsTheyWereLoaded)
{
	{
		DicomPluginSettings settings;
		settings.p_anonymisePatients = Dicom::AnonymizationProfile::Strict;
	}
	std::string const referencedFile = Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/77654033/CT2/17106");
	std::string const originalUid = dump(referencedFile, "SOPInstanceUID");
	ASSERT_NE(originalUid.find("["), std::string::npos);

	Read const source = readLocation(Vexaluma::Test::pydicomFile("CT_small.dcm"));
	Read const other = readLocation(Vexaluma::Test::pydicomFile("MR_small.dcm"));
	ASSERT_EQ(source.sets().size(), 1u);
	ASSERT_EQ(other.sets().size(), 1u);
	other.sets().front()->setName("reference A");
	source.sets().front()->setName("reference B");

	std::string const missing = m_dir.file("missing.dcm");
	std::string const file = m_dir.file("out.dcm");
	DicomIoAlgorithm writer(
		source.sets().front(), {other.sets().front(), nullptr, source.sets().front()}, IoAlgorithm::Write, false);
	writer.setReferencedImages(writer.referencedImages());
	EXPECT_EQ(writer.inputData().size(), 3);
	writer.setReferencedFiles({missing, referencedFile});
	writer.setLocation(file);
	LogCapture log(Log::Level::Info);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);

	std::vector<std::string> infos;
	for (Log::Record const& record : log.records())
		if (record.message.rfind("Adding a reference to ", 0) == 0)
			infos.push_back(record.message);
	EXPECT_EQ(
		infos, (std::vector<std::string>{"Adding a reference to reference A", "Adding a reference to reference B"}));
	EXPECT_EQ(
		countRecords(writer, 6, 1, "Could not add file as a reference because it cannot be loaded: " + missing), 1u);
	EXPECT_EQ(countRecords(writer, 6, 1, referencedFile), 0u);
	std::string const references = dump(file, "ReferencedSOPInstanceUID");
	EXPECT_EQ(
		references.find(originalUid.substr(originalUid.find('['), originalUid.find(']') - originalUid.find('[') + 1)),
		std::string::npos)
		<< references;
	Read const loaded = readLocation(referencedFile);
	ASSERT_EQ(loaded.sets().size(), 1u);
	auto const* instance = loaded.sets().front()->elementwiseComponents().element(0).get<Dicom::SourceInfoComponent>();
	ASSERT_TRUE(instance && instance->sopInstanceUIDs.size() == 1u);
	EXPECT_NE(references.find("[" + instance->sopInstanceUIDs.front() + "]"), std::string::npos) << references;
}

// What cannot be written: the records and statuses of mixed, empty and refused input and of output locations
// that do not fit, also hostile ones. Nothing is written outside the scratch folder, and nothing throws.
TEST_F(DicomIoWrite, RefusedInputAndHostileOutputLocations)
{
	Read const ct = readLocation(Vexaluma::Test::pydicomFile("CT_small.dcm"));
	Read const mr = readLocation(Vexaluma::Test::pydicomFile("MR_small.dcm"));
	Read const rt = readLocation(Vexaluma::Test::pydicomFile("rtstruct.dcm"));
	ASSERT_EQ(ct.sets().size(), 1u);
	ASSERT_EQ(mr.sets().size(), 1u);
	ASSERT_FALSE(rt.clouds().empty());
	SharedImageSet label;
	label.setModality(Data::Modality::Label);
	PointCloud plainCloud;

	// Input: the log line and status of each combination of kinds.
	char const* const mixed = "DicomIoAlgorithm cannot export labelmaps, rtstructs and/or images at the same time.";
	struct InputCase
	{
		char const* name;
		std::vector<Data*> data;
		int status;
		char const* line;
	};
	for (InputCase const& c : {InputCase{"two images", {ct.sets()[0], mr.sets()[0]}, 0, nullptr},
			 InputCase{"label map and image", {&label, ct.sets()[0]}, 2, mixed},
			 InputCase{"label map and structure", {&label, rt.clouds()[0]}, 2, mixed},
			 InputCase{"cloud without structure", {&plainCloud}, 2, mixed}, InputCase{"nothing", {}, 2, mixed}})
	{
		SCOPED_TRACE(c.name);
		std::string const folder = m_dir.file(std::string("input-") + c.name);
		DicomIoAlgorithm writer(DataList(c.data), {}, IoAlgorithm::Write, true, nullptr);
		writer.setLocation(folder);
		LogCapture log(Log::Level::Info);
		writer.compute();
		EXPECT_EQ(writer.status(), c.status);
		if (c.line)
		{
			EXPECT_EQ(log.count(Log::Level::Error, "DICOM", c.line), 1u);
		}
		if (c.status == 0)
		{
			// Both images are written, each as a series of its own.
			Read const back = readLocation(folder);
			ASSERT_EQ(back.sets().size(), 2u);
			std::multiset<std::vector<unsigned char>> const written{pixels(*back.sets()[0]), pixels(*back.sets()[1])};
			EXPECT_EQ(written,
				(std::multiset<std::vector<unsigned char>>{pixels(*ct.sets().front()), pixels(*mr.sets().front())}));
		}
		else
			EXPECT_FALSE(fs::exists(folder));
	}

	// One file takes one image set: two are refused with the reason, and nothing is written.
	{
		std::string const file = m_dir.file("two-images.dcm");
		DicomIoAlgorithm writer(DataList({ct.sets()[0], mr.sets()[0]}), {}, IoAlgorithm::Write, false, nullptr);
		writer.setLocation(file);
		writer.compute();
		EXPECT_NE(writer.status(), 0);
		EXPECT_EQ(countRecords(writer, 16, 2, "2 image sets cannot go into one file; nothing was written"), 1u);
		EXPECT_FALSE(fs::exists(file));
	}

	// Output locations for one dataset (the CT slice) or several (five slices into a folder).
	Read const volume = readLocation(Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N"));
	ASSERT_EQ(volume.sets().size(), 1u);
	fs::create_directories(m_dir.file("existing-folder"));
	std::ofstream(m_dir.file("existing-file")) << "keep";
	struct OutputCase
	{
		std::string location;
		bool several;
		std::string format;
		int code;
		std::string message;
	};
	for (OutputCase const& c : {
			 OutputCase{m_dir.file("existing-folder"), false, "", 8, "Output file is a folder"},
			 OutputCase{m_dir.file("existing-file"), true, "", 8, "A folder is required to save multiple files"},
			 OutputCase{"", false, "", 8, "The output location names no local path"},
			 OutputCase{m_dir.file("existing-file") + "/below.dcm", false, "", 99,
				 "Could not save '" + m_dir.file("existing-file") + "/below.dcm': Not a directory"},
			 OutputCase{m_dir.file(std::string(5000, 'x')), false, "", 99, "xxx': File name too long"},
			 OutputCase{m_dir.file("slices"), true, "../escape$0$", 8, "names files outside the target folder"},
			 OutputCase{m_dir.file("slices"), true, "a/$0$", 8, "names files outside the target folder"},
			 OutputCase{m_dir.file("slices"), true, "noformat", 8, "cannot be parsed"},
			 OutputCase{"http://127.0.0.1:1/x.dcm", false, "", 8, "Unsupported URL scheme"},
			 OutputCase{"pacs://", false, "", 8, "Invalid format of PACS URI."},
		 })
	{
		SCOPED_TRACE(c.location.substr(0, 120) + " " + c.format);
		DicomIoAlgorithm writer(c.several ? volume.sets().front() : ct.sets().front(), IoAlgorithm::Write, c.several);
		writer.setFilenameFormat(c.format);
		writer.setLocation(c.location);
		writer.compute();
		EXPECT_EQ(writer.status(), -1);
		EXPECT_EQ(countRecords(writer, c.code, 2, c.message), 1u)
			<< ::testing::PrintToString(writer.caughtErrors().size());
	}
	EXPECT_FALSE(fs::exists(m_dir.file("escape0")));
	EXPECT_FALSE(fs::exists(m_dir.path() + "/../escape0"));
	std::ifstream kept(m_dir.file("existing-file"));
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

// "Tags" whose values the attribute's VR does not take fail the save with a record before anything is built or
// written, to a file and to a folder; taken values (in a sequence item too) are written as given.
TEST_F(DicomIoWrite, TagsThatTheirVRRefusesFailTheSaveBeforeAnythingIsWritten)
{
	Read const ct = readLocation(Vexaluma::Test::pydicomFile("CT_small.dcm"));
	ASSERT_EQ(ct.sets().size(), 1u);
	struct Case
	{
		char const* name;
		std::string value;
		bool inItem;
	};
	for (Case const& c : {Case{"StudyDate", "notadate", false}, Case{"StudyID", std::string(26, 'I'), false},
			 Case{"SeriesNumber", "99999999999999", false}, Case{"SeriesDescription", std::string(202, 'D'), false},
			 Case{"ReferencedSOPInstanceUID", "1.2.x", true}})
	{
		for (bool const folder : {false, true})
		{
			SCOPED_TRACE(std::string(c.name) + (folder ? " folder" : " file"));
			std::string const location = m_dir.file(std::string("refused-") + c.name + (folder ? "" : ".dcm"));
			DicomIoAlgorithm writer(ct.sets().front(), IoAlgorithm::Write, folder);
			Properties config;
			Properties* tags = config.subProperties("Tags", true);
			tags->setParam("InstitutionName", std::string("X"));
			(c.inItem ? tags->addSubProperties("ReferencedImageSequence") : tags)->setParamText(c.name, c.value);
			writer.configure(&config);
			writer.setLocation(location);
			writer.compute();
			EXPECT_NE(writer.status(), 0);
			EXPECT_EQ(countRecords(writer, int(Dicom::Error::InvalidValue), int(Dicom::Error::Failure),
						  std::string("Cannot write extra tag ") + c.name + "=" + c.value),
				1u);
			EXPECT_TRUE(writer.createDatasetsToWrite().empty());
			EXPECT_FALSE(fs::exists(location));
		}
	}

	std::string const file = m_dir.file("taken.dcm");
	DicomIoAlgorithm writer(ct.sets().front(), IoAlgorithm::Write, false);
	Properties config;
	Properties* tags = config.subProperties("Tags", true);
	tags->setParam("StudyDate", std::string("20240229"));
	tags->setParam("SeriesNumber", std::string("-2147483648"));
	tags->addSubProperties("ReferencedImageSequence")->setParam("ReferencedSOPInstanceUID", std::string("1.2.3"));
	writer.configure(&config);
	writer.setLocation(file);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	EXPECT_NE(dump(file, "StudyDate").find("[20240229]"), std::string::npos) << dump(file, "StudyDate");
	EXPECT_NE(dump(file, "SeriesNumber").find("[-2147483648]"), std::string::npos) << dump(file, "SeriesNumber");
}

namespace {

// The values of an attribute in dcmdump's lines (nothing when it is absent or empty).
std::vector<std::string> valuesInDump(std::string const& lines, std::string const& keyword)
{
	std::istringstream text(lines);
	for (std::string line; std::getline(text, line);)
	{
		std::size_t const open = line.find('[');
		std::size_t const close = line.find(']', open == std::string::npos ? 0 : open);
		if (open == std::string::npos || close == std::string::npos ||
			line.find(" " + keyword, close) == std::string::npos || line.find(keyword + "Ratio") != std::string::npos ||
			line.find(keyword + "Method") != std::string::npos)
			continue;
		std::vector<std::string> values;
		std::istringstream list(line.substr(open + 1, close - open - 1));
		for (std::string value; std::getline(list, value, '\\');)
			values.push_back(value);
		return values;
	}
	return {};
}

std::vector<std::string> dumpedValues(std::string const& file, std::string const& keyword)
{
	return valuesInDump(dump(file, keyword), keyword);
}

// The written files of a save: the file itself, or every file of the folder.
std::vector<std::string> writtenFiles(std::string const& location)
{
	if (!fs::is_directory(location))
		return {location};
	std::vector<std::string> files;
	for (std::string const& name : filesIn(location))
		files.push_back(location + "/" + name);
	return files;
}

} // namespace

// A set whose values went through lossy compression stays marked lossy whatever a later save does to it: the
// source's Lossy Image Compression "01", ratios and methods are written again by lossless saves (native syntaxes
// and lossless codecs, to a folder or one file), and a lossy save adds its own ratio and method after them. The
// source may say so itself or only have been read in a lossy syntax; sets that were never lossy stay unmarked.
TEST_F(DicomIoWrite, LossyHistoryOfTheSourceIsKeptAndExtended)
{
	Dicom::registerCodecs();
	// Three CT slices of smooth values with noise, 12 bits stored, stating an earlier lossy step.
	std::string const stated = m_dir.file("stated");
	std::string const plain = m_dir.file("plain");
	std::string const made = Vexaluma::Test::runPython(R"(
import sys, os, numpy as np, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
stated, plain = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(7)
study, series, frame = generate_uid(), generate_uid(), generate_uid()
y, x = np.mgrid[0:32, 0:32]
for folder, lossy in ((stated, True), (plain, False)):
    os.makedirs(folder)
    for k in range(3):
        ds = Dataset()
        ds.file_meta = FileMetaDataset()
        ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds.file_meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
        ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, frame
        ds.Modality, ds.PatientName, ds.PatientID, ds.InstanceNumber = 'CT', 'Lossy^History', 'LH1', k + 1
        ds.ImageType = ['ORIGINAL', 'PRIMARY', 'AXIAL']
        ds.ImagePositionPatient, ds.ImageOrientationPatient = [0, 0, 2.0 * k], [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing, ds.SliceThickness = [0.7, 0.7], 2.0
        ds.Rows = ds.Columns = 32
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
        ds.RescaleIntercept, ds.RescaleSlope = -1024, 1
        values = 1024 + 800 * np.sin(x / 6.0 + k) * np.cos(y / 7.0) + rng.normal(0, 20, (32, 32))
        ds.PixelData = np.clip(values, 0, 4095).astype(np.uint16).tobytes()
        if lossy:
            ds.LossyImageCompression, ds.LossyImageCompressionRatio = '01', '4.68'
            ds.LossyImageCompressionMethod = 'ISO_10918_1'
        ds.save_as(os.path.join(folder, 'CT%d.dcm' % k), write_like_original=False)
print('made')
)",
		{stated, plain});
	ASSERT_NE(made.find("made"), std::string::npos) << made;

	// The same slices read in a lossy syntax, without a word on it in the dataset (a single slice too). The
	// encoder keeps the rescale (it maps the whole 12-bit range); what it states is removed.
	std::string const syntax = m_dir.file("syntax");
	fs::create_directories(syntax);
	for (std::string const& name : filesIn(plain))
	{
		std::string const target = syntax + "/" + name;
		int status = -1;
		std::string const output = Vexaluma::Test::runCommand("dcmcjpeg +ee +sr " +
				Vexaluma::Test::shellQuote(plain + "/" + name) + " " + Vexaluma::Test::shellQuote(target) +
				" && dcmodify -nb -ea '(0028,2110)' -ea '(0028,2112)' -ea '(0028,2114)' " +
				Vexaluma::Test::shellQuote(target) + " 2>&1",
			&status);
		ASSERT_EQ(status, 0) << output;
	}
	// Decoded over compressed bytes of each slice, as pydicom finds the frames.
	std::istringstream sliceRatios(Vexaluma::Test::runPython(R"(
import sys, glob, pydicom
from pydicom.encaps import generate_pixel_data_frame
for path in sorted(glob.glob(sys.argv[1] + '/*')):
    ds = pydicom.dcmread(path)
    compressed = sum(len(frame) for frame in generate_pixel_data_frame(ds.PixelData))
    print(ds.Rows * ds.Columns * ds.BitsAllocated / 8 / compressed)
)",
		{syntax}));
	double lowestRatio = 1e9, highestRatio = 0.0;
	for (double ratio = 0.0; sliceRatios >> ratio;)
	{
		lowestRatio = std::min(lowestRatio, ratio);
		highestRatio = std::max(highestRatio, ratio);
	}
	ASSERT_GT(highestRatio, 1.0);
	ASSERT_TRUE(dumpedValues(syntax + "/CT0.dcm", "LossyImageCompression").empty());
	std::string const single = syntax + "/CT1.dcm";

	// Our own lossy Enhanced CT, and our own JPEG 2000 at quality 100 (reversible, so not lossy).
	auto save = [&](SharedImageSet* set, std::string const& location, bool folder, int compression, int quality) {
		DicomIoAlgorithm writer(set, IoAlgorithm::Write, folder);
		Properties config;
		config.setParam("compression", compression);
		config.setParam("compressionQuality", quality);
		writer.configure(&config);
		writer.setLocation(location);
		writer.compute();
		return writer.status();
	};
	std::string const ownEnhanced = m_dir.file("own-enhanced.dcm");
	std::string const reversible = m_dir.file("reversible.dcm");
	{
		Read const source = readLocation(plain);
		ASSERT_EQ(source.sets().size(), 1u);
		ASSERT_EQ(save(source.sets().front(), ownEnhanced, false, 4, 90), 0);
		ASSERT_EQ(save(source.sets().front(), reversible, false, 8, 100), 0);
	}
	std::vector<std::string> const ownRatios = dumpedValues(ownEnhanced, "LossyImageCompressionRatio");
	ASSERT_EQ(ownRatios.size(), 1u);

	struct Save
	{
		bool folder;
		int compression;
		char const* method; // what a lossy save adds
	};
	Save const folder0{true, 0, nullptr}, file0{false, 0, nullptr}, folderJpegLossless{true, 5, nullptr},
		fileJ2kLossless{false, 9, nullptr}, folderJpeg{true, 4, "ISO_10918_1"}, fileJpeg{false, 4, "ISO_10918_1"},
		folderJpegLs{true, 7, "ISO_14495_1"}, fileJ2k{false, 8, "ISO_15444_1"};
	struct Source
	{
		char const* name;
		std::string location;
		std::vector<std::string> ratios; // empty with `lossy`: a ratio of the compressed frames
		std::vector<std::string> methods;
		bool lossy;
		std::vector<Save> saves;
	};
	std::vector<Source> const sources = {
		{"stated", stated, {"4.68"}, {"ISO_10918_1"}, true,
			{folder0, file0, folderJpegLossless, fileJ2kLossless, fileJpeg, folderJpegLs, fileJ2k}},
		{"syntax", syntax, {}, {"ISO_10918_1"}, true, {folder0, fileJ2kLossless, folderJpeg}},
		{"single", single, {}, {"ISO_10918_1"}, true, {folder0, file0}},
		{"own enhanced", ownEnhanced, ownRatios, {"ISO_10918_1"}, true, {file0, folder0, fileJpeg}},
		{"plain", plain, {}, {}, false, {folder0, file0, folderJpeg}},
		{"reversible", reversible, {}, {}, false, {folder0}},
	};
	int saved = 0;
	for (Source const& source : sources)
	{
		Read const read = readLocation(source.location);
		ASSERT_EQ(read.sets().size(), 1u) << source.name;
		for (Save const& s : source.saves)
		{
			std::string const label = std::string(source.name) + (s.folder ? " to a folder" : " to a file") + " code " +
				std::to_string(s.compression);
			SCOPED_TRACE(label);
			std::string const target = m_dir.file("out-" + std::to_string(saved++) + (s.folder ? "" : ".dcm"));
			ASSERT_EQ(save(read.sets().front(), target, s.folder, s.compression, 90), 0);
			std::vector<std::string> const files = writtenFiles(target);
			for (std::string const& file : files)
			{
				SCOPED_TRACE(file);
				std::string const lines = dump(file,
					"LossyImageCompression +P LossyImageCompressionRatio +P "
					"LossyImageCompressionMethod");
				std::vector<std::string> const ratios = valuesInDump(lines, "LossyImageCompressionRatio");
				std::vector<std::string> const methods = valuesInDump(lines, "LossyImageCompressionMethod");
				bool const lossy = source.lossy || s.method;
				EXPECT_EQ(valuesInDump(lines, "LossyImageCompression"),
					lossy ? std::vector<std::string>{"01"} : std::vector<std::string>{});
				// One method per ratio, the source's first and in order, then this save's.
				std::vector<std::string> expectedMethods = source.methods;
				if (s.method)
					expectedMethods.push_back(s.method);
				EXPECT_EQ(methods, expectedMethods);
				ASSERT_EQ(ratios.size(), methods.size());
				ASSERT_GE(ratios.size(), source.ratios.size());
				EXPECT_EQ(std::vector<std::string>(ratios.begin(), ratios.begin() + long(source.ratios.size())),
					source.ratios);
				if (source.lossy && source.ratios.empty())
				{
					ASSERT_FALSE(ratios.empty());
					// The ratio of one of the slices (that of the first frame read), to the digits stated.
					double const ratio = std::stod(ratios.front());
					EXPECT_GE(ratio, lowestRatio * 0.9999);
					EXPECT_LE(ratio, highestRatio * 1.0001);
				}
				// What is stated validates (the slices of a folder are stated alike); only enhanced objects of
				// values never lossy lack the statement, as every converted series does.
				if (file != files.front())
					continue;
				for (std::string const& error : dciodvfyErrors(file))
					EXPECT_TRUE(error.find("Lossy") == std::string::npos ||
						(!lossy && error.find("Missing attribute") != std::string::npos &&
							error.find("<LossyImageCompression>") != std::string::npos))
						<< error;
			}
		}
	}
}

// JPEG 2000 sources whose coder was held to a rate keep the reversible wavelet but not the values: read in the
// lossy-allowed syntax without a statement of their own, the loaded set is lossy, and a lossless save states it
// with the ratio of the source's frames. Passes left out are no evidence where lossless writers leave them out
// too (in the lossless-only syntax, or where the dataset states "00"); the irreversible wavelet is evidence in
// any. Codestreams that hold every pass (in one layer or several) stay lossless.
TEST_F(DicomIoWrite, JpegTwoThousandSourcesAreLossyOnEvidenceOfLoss)
{
	Dicom::registerCodecs();
	struct Case
	{
		char const* name;
		char const* options; // of the reference encoder
		char const* syntax;
		bool lossy;
	};
	std::vector<Case> const cases{
		{"reversible, whole", "", "1.2.840.10008.1.2.4.90", false},
		{"reversible, whole, lossy syntax", "", "1.2.840.10008.1.2.4.91", false},
		{"reversible, three layers, the last whole", "-r 40,10,1", "1.2.840.10008.1.2.4.91", false},
		{"reversible, whole, position-first order", "-p RPCL -SOP -EPH", "1.2.840.10008.1.2.4.91", false},
		{"reversible, ratio 20", "-r 20", "1.2.840.10008.1.2.4.91", true},
		{"reversible, ratio 20, lossless syntax", "-r 20", "1.2.840.10008.1.2.4.90", false},
		{"reversible, ratio 20, stated lossless", "-r 20 --state-00", "1.2.840.10008.1.2.4.91", false},
		{"irreversible, lossless syntax, stated lossless", "-I --state-00", "1.2.840.10008.1.2.4.90", true},
		{"reversible, ratio 20, tiles", "-r 20 -t 32,32", "1.2.840.10008.1.2.4.91", true},
		{"reversible, layers up to ratio 3", "-r 20,8,3", "1.2.840.10008.1.2.4.91", true},
		{"irreversible, whole", "-I", "1.2.840.10008.1.2.4.91", true},
		// The main coding style names the 5-3 wavelet, but the quantisation is the 9-7 coder's.
		{"quantised, the main coding style claiming 5-3", "-I --main-cod-reversible", "1.2.840.10008.1.2.4.91", true},
	};
	int number = 0;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const folder = m_dir.file("source-" + std::to_string(++number));
		std::string const made = Vexaluma::Test::runPython(R"(
import sys, os, subprocess, numpy as np, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import generate_uid
folder, options, syntax = sys.argv[1], sys.argv[2].split(), sys.argv[3]
patch = '--main-cod-reversible' in options
state00 = '--state-00' in options
options = [o for o in options if o not in ('--main-cod-reversible', '--state-00')]
os.makedirs(folder)
rng = np.random.default_rng(5)
y, x = np.mgrid[0:64, 0:64]
values = np.clip(2000 + 1500 * np.sin(x / 7.0) * np.cos(y / 9.0) + rng.normal(0, 40, (64, 64)), 0, 4095)
with open(folder + '.pgm', 'wb') as f:
    f.write(b'P5\n64 64\n4095\n' + values.astype('>u2').tobytes())
subprocess.run(['opj_compress', '-i', folder + '.pgm', '-o', folder + '.j2k'] + options, check=True,
               stdout=subprocess.DEVNULL)
if patch:
    data = bytearray(open(folder + '.j2k', 'rb').read())
    cod = data.index(b'\xff\x52')
    data[cod + 13] = 1
    open(folder + '.j2k', 'wb').write(bytes(data))
ds = Dataset()
ds.file_meta = FileMetaDataset()
ds.file_meta.TransferSyntaxUID = syntax
ds.file_meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = generate_uid(), generate_uid(), generate_uid()
ds.Modality, ds.PatientName, ds.PatientID, ds.InstanceNumber = 'CT', 'Cut^Codestream', 'CC1', 1
ds.ImageType = ['ORIGINAL', 'PRIMARY', 'AXIAL']
ds.ImagePositionPatient, ds.ImageOrientationPatient = [0, 0, 0], [1, 0, 0, 0, 1, 0]
ds.PixelSpacing, ds.SliceThickness = [0.7, 0.7], 2.0
ds.Rows = ds.Columns = 64
ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
ds.RescaleIntercept, ds.RescaleSlope = -1024, 1
if state00:
    ds.LossyImageCompression = '00'
ds.PixelData = encapsulate([open(folder + '.j2k', 'rb').read()])
ds['PixelData'].VR = 'OB'
ds['PixelData'].is_undefined_length = True
ds.is_little_endian, ds.is_implicit_VR = True, False
ds.save_as(os.path.join(folder, 'CT0.dcm'), write_like_original=False)
print('made', len(open(folder + '.j2k', 'rb').read()))
)",
			{folder, c.options, c.syntax});
		ASSERT_NE(made.find("made"), std::string::npos) << made;
		double const compressed = std::stod(made.substr(made.find("made") + 5));

		Read const read = readLocation(folder);
		ASSERT_EQ(read.sets().size(), 1u);
		std::string loaded;
		read.sets().front()->properties().param(Dicom::LossyCompressionHistory::compressionProperty, loaded);
		EXPECT_EQ(loaded, c.lossy ? "01" : "");

		// A lossless save.
		std::string const target = m_dir.file("saved-" + std::to_string(number));
		{
			DicomIoAlgorithm writer(read.sets().front(), IoAlgorithm::Write, true);
			Properties config;
			config.setParam("compression", 0);
			writer.configure(&config);
			writer.setLocation(target);
			writer.compute();
			ASSERT_EQ(writer.status(), 0);
		}
		std::vector<std::string> const files = writtenFiles(target);
		ASSERT_EQ(files.size(), 1u);
		std::string const& file = files.front();
		std::string const lines =
			dump(file, "LossyImageCompression +P LossyImageCompressionRatio +P LossyImageCompressionMethod");
		if (!c.lossy)
		{
			EXPECT_EQ(lines.find("LossyImageCompression"), std::string::npos) << lines;
			continue;
		}
		EXPECT_NE(lines.find("[01]"), std::string::npos) << lines;
		EXPECT_NE(lines.find("[ISO_15444_1]"), std::string::npos) << lines;
		// The ratio of the source's frame: decoded over compressed bytes.
		std::size_t const at = lines.find("LossyImageCompressionRatio");
		ASSERT_NE(at, std::string::npos) << lines;
		std::size_t const open = lines.rfind('[', at);
		ASSERT_NE(open, std::string::npos) << lines;
		double const ratio = std::stod(lines.substr(open + 1));
		EXPECT_NEAR(ratio, 64.0 * 64.0 * 2.0 / compressed, 0.01 * ratio) << lines;
		for (std::string const& error : dciodvfyErrors(file))
			EXPECT_EQ(error.find("Lossy"), std::string::npos) << error;
	}
}

// Real CT and MR series saved to one file: the validator reports only what a converted series cannot know, and
// the file reads back with the geometry, rescale and pixels of its source.
TEST_F(DicomIoWrite, EnhancedSeriesValidateAndReadBackAsTheirSource)
{
	struct Case
	{
		char const* name;
		std::string source;
		char const* sopClass;
		char const* rescaleType;
	};
	for (Case const& c : {
			 Case{"CT", Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N"),
				 "[1.2.840.10008.5.1.4.1.1.2.1]", "[HU]"},
			 Case{"MR", Vexaluma::Test::nibabelFile("philips_mprage.dcm"), "[1.2.840.10008.5.1.4.1.1.4.1]", "[US]"},
		 })
	{
		SCOPED_TRACE(c.name);
		Read const source = readLocation(c.source);
		ASSERT_EQ(source.status, 0);
		SharedImageSet* set = (source.sets().empty() ? nullptr : source.sets().front());
		ASSERT_TRUE(set);

		std::string const file = m_dir.file(std::string(c.name) + ".dcm");
		DicomIOAlgorithmFile writer(set, IoAlgorithm::Write);
		writer.setLocation(file);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		EXPECT_NE(dump(file, "SOPClassUID").find(c.sopClass), std::string::npos);

		EXPECT_EQ(errorsBesidesUnknowable(file), std::vector<std::string>{});
		// The frames are described as derived images of one volume, with the units of their values.
		EXPECT_NE(dump(file, "ImageType").find("[DERIVED\\PRIMARY\\VOLUME\\NONE]"), std::string::npos);
		EXPECT_NE(dump(file, "RescaleType").find(c.rescaleType), std::string::npos) << dump(file, "RescaleType");

		Read const back = readLocation(file);
		ASSERT_EQ(back.status, 0);
		SharedImageSet* reloaded = (back.sets().empty() ? nullptr : back.sets().front());
		ASSERT_TRUE(reloaded);
		ASSERT_EQ(reloaded->size(), set->size());
		for (int i = 0; i < set->size(); ++i)
		{
			SCOPED_TRACE(i);
			ImageDescriptor const& expected = set->get(i)->descriptor();
			ImageDescriptor const& actual = reloaded->get(i)->descriptor();
			EXPECT_EQ(actual.width, expected.width);
			EXPECT_EQ(actual.height, expected.height);
			EXPECT_EQ(actual.slices, expected.slices);
			EXPECT_TRUE(actual.spacing.isApprox(expected.spacing, 1e-6))
				<< actual.spacing.transpose() << " vs " << expected.spacing.transpose();
			EXPECT_NEAR(actual.shift, expected.shift, 1e-9);
			EXPECT_NEAR(actual.scale, expected.scale, 1e-12);
			// Origin and orientation.
			EXPECT_TRUE(reloaded->matrix(i).isApprox(set->matrix(i), 1e-6)) << reloaded->matrix(i) << "\nvs\n"
																			<< set->matrix(i);
			MemImage const* a = set->get(i)->mem();
			MemImage const* b = reloaded->get(i)->mem();
			ASSERT_TRUE(a && b);
			ASSERT_EQ(a->descriptor().byteSize(), b->descriptor().byteSize());
			EXPECT_EQ(std::memcmp(a->data(), b->data(), std::size_t(a->descriptor().byteSize())), 0);
		}
	}
}

// Colour saved with JPEG 2000: stored as the colour transform's model and read back as RGB, without records,
// with the same pixels (lossless) or close ones (lossy).
TEST_F(DicomIoWrite, Jp2kColourIsStoredAsTheTransformsModelAndReadBackAsRgb)
{
	Dicom::registerCodecs();
	Read const source = readLocation(Vexaluma::Test::pydicomFile("SC_rgb_rle.dcm"));

	SharedImageSet* set = (source.sets().empty() ? nullptr : source.sets().front());
	ASSERT_TRUE(set);
	MemImage const* original = set->get(0)->mem();
	ASSERT_TRUE(original);
	ASSERT_EQ(original->channels(), 3);

	struct Case
	{
		int compression;
		char const* photometric;
		int tolerance; // largest difference of a sample after reading back
	};
	for (Case const& c : {Case{9, "[YBR_RCT]", 0}, Case{8, "[YBR_ICT]", 8}})
	{
		SCOPED_TRACE(c.compression);
		std::string const file = m_dir.file("rgb_" + std::to_string(c.compression) + ".dcm");
		DicomIOAlgorithmFile writer(set, IoAlgorithm::Write);
		Properties config;
		config.setParam("compression", c.compression);
		writer.configure(&config);
		writer.setLocation(file);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		EXPECT_NE(dump(file, "PhotometricInterpretation").find(c.photometric), std::string::npos)
			<< dump(file, "PhotometricInterpretation");
		// The same datasets saved again uncompressed hold the RGB samples, and say so.
		std::string const native = m_dir.file("rgb_" + std::to_string(c.compression) + "_native.dcm");
		Properties uncompressed;
		uncompressed.setParam("compression", 1);
		writer.configure(&uncompressed);
		writer.setLocation(native);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		EXPECT_NE(dump(native, "PhotometricInterpretation").find("[RGB]"), std::string::npos)
			<< dump(native, "PhotometricInterpretation");
		std::istringstream report(Vexaluma::Test::runCommand("dciodvfy " + Vexaluma::Test::shellQuote(file) + " 2>&1"));
		for (std::string line; std::getline(report, line);)
		{
			if (line.rfind("Error", 0) == 0)
			{
				EXPECT_EQ(line.find("Photometric"), std::string::npos) << line;
			}
		}

		Read const back = readLocation(file);

		for (auto const& record : back.records)
			EXPECT_EQ(record.message.find("PhotometricInterpretation"), std::string::npos) << record.message;
		SharedImageSet* reloaded = (back.sets().empty() ? nullptr : back.sets().front());
		ASSERT_TRUE(reloaded);
		MemImage const* pixels = reloaded->get(0)->mem();
		ASSERT_TRUE(pixels);
		ASSERT_EQ(pixels->descriptor().byteSize(), original->descriptor().byteSize());
		ASSERT_EQ(pixels->typeSize(), 1);
		auto const* a = static_cast<unsigned char const*>(original->data());
		auto const* b = static_cast<unsigned char const*>(pixels->data());
		int largest = 0;
		for (std::size_t i = 0; i < std::size_t(original->descriptor().byteSize()); ++i)
			largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
		EXPECT_LE(largest, c.tolerance);
	}
}
