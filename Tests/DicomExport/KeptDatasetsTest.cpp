// The datasets a write run keeps for the next run of the same algorithm write what they were made from, whatever
// the caller does with the input's samples between the runs, by every road it has to them.
#include "ExportSupport.h"

#include "Common/FileBytes.h"
#include "Common/ScratchDir.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomIOAlgorithm.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace Vexaluma::Dicom::Test {
namespace {

namespace fs = std::filesystem;
using Vexaluma::Test::ScratchDir;
using Samples = TypedImage<std::int16_t>;

constexpr int width = 16;
constexpr int height = 8;
constexpr int slices = 3;
constexpr std::size_t count = std::size_t(width) * height * slices;

// The input of a run, and what the caller holds of its samples from before the run.
struct Input
{
	std::unique_ptr<std::vector<std::int16_t>> buffer; // the caller's, where the image works on one
	std::unique_ptr<SharedImageSet> set;
	MemImage* held = nullptr; // mem() before the run
	std::unique_ptr<Samples> slice; // a view of the second slice, made before the run
	std::vector<double> values; // the real values the run starts from
};

// A signed CT volume of one image (a plane where `plane`: metric spacing), its samples in memory of its own or in a
// buffer of the caller's.
Input makeInput(bool plane, bool callerBuffer)
{
	Input input;
	ImageDescriptor descriptor(PixelType::Int16, width, height, slices, 1);
	descriptor.setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), plane);
	std::shared_ptr<Samples> image;
	if (callerBuffer)
	{
		input.buffer = std::make_unique<std::vector<std::int16_t>>(count);
		image = std::make_shared<Samples>(descriptor, input.buffer->data());
	}
	else
		image = std::make_shared<Samples>(descriptor);
	for (std::size_t k = 0; k < count; ++k)
	{
		image->setValue(k, std::int16_t(int(k * 37 % 2000) - 1000));
		input.values.push_back(double(image->value(k)));
	}
	input.set = std::make_unique<SharedImageSet>();
	input.set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(image)));
	input.set->setModality(plane ? Data::Modality::CT : Data::Modality::NA);
	input.held = input.set->get(0)->mem();
	input.slice = image->getSliceView(1);
	return input;
}

// Every sample of the memory at `samples` changed (count of them, from the start, or of one slice).
void scramble(void* samples, std::size_t n)
{
	auto* values = static_cast<std::int16_t*>(samples);
	for (std::size_t k = 0; k < n; ++k)
		values[k] = std::int16_t(values[k] ^ 0x5a5a);
}

// Blocks of the size just freed, filled, so that freed samples are likely given out and written again.
void reuseFreedMemory()
{
	std::vector<std::unique_ptr<std::int16_t[]>> blocks;
	for (int k = 0; k < 64; ++k)
	{
		blocks.emplace_back(new std::int16_t[count]);
		std::memset(blocks.back().get(), 0x77, count * sizeof(std::int16_t));
	}
}

// The image freed, and the caller's buffer under it where there is one; what was freed is likely given out again.
void freeInput(Input& input)
{
	input.held = nullptr;
	input.slice.reset();
	input.set->clear();
	input.buffer.reset();
	reuseFreedMemory();
}

// A road the caller has to the samples between the runs. `change` false is the control: the same road taken,
// nothing written or freed. Where the caller's image lives on, the change must show in it.
struct Way
{
	char const* name;
	bool callerBuffer;
	std::function<void(Input&, bool change)> take;
	bool changeShowsInTheImage;
};

std::vector<Way> ways()
{
	return {
		{"mem() after the run", false,
			[](Input& input, bool change) {
				MemImage* mem = input.set->get(0)->mem();
				if (change)
					scramble(mem->data(), count);
			},
			true},
		{"mem() held from before the run, written after a later mem() call", false,
			[](Input& input, bool change) {
				input.set->get(0)->mem();
				input.set->mem(0);
				if (change)
					scramble(input.held->data(), count);
			},
			true},
		{"img()", false,
			[](Input& input, bool change) {
				auto* image = dynamic_cast<MemImage*>(input.set->get(0)->img());
				ASSERT_NE(image, nullptr);
				for (std::size_t k = 0; change && k < count; ++k)
					image->setValueDouble(k, image->valueDouble(k) + 1000);
			},
			true},
		{"slice view from before the run", false,
			[](Input& input, bool change) {
				if (change)
					scramble(input.slice->pointer(), std::size_t(width) * height);
			},
			true},
		{"second SharedImage over the samples", false,
			[](Input& input, bool change) {
				SharedImage second(input.set->get(0)->sharedMem());
				if (change)
					scramble(second.mem()->data(), count);
			},
			true},
		{"sharedMem()", false,
			[](Input& input, bool change) {
				std::shared_ptr<MemImage> const samples = input.set->getShared(0)->sharedMem();
				if (change)
					scramble(samples->data(), count);
			},
			true},
		{"image freed", false,
			[](Input& input, bool change) {
				if (change)
					freeInput(input);
			},
			false},
		{"caller's buffer written", true,
			[](Input& input, bool change) {
				if (change)
					scramble(input.buffer->data(), count);
			},
			true},
		{"caller's buffer freed", true,
			[](Input& input, bool change) {
				if (change)
					freeInput(input);
			},
			false},
	};
}

// A CT volume of nine 1000 x 1000 slices (18 MB, several pieces of a kept copy), added to the set.
std::shared_ptr<Samples> addLargeVolume(SharedImageSet& set)
{
	ImageDescriptor descriptor(PixelType::Int16, 1000, 1000, 9, 1);
	descriptor.setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
	auto image = std::make_shared<Samples>(descriptor);
	for (std::size_t k = 0; k < descriptor.numElements(); ++k)
		image->setValue(k, std::int16_t(k % 4093));
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(image)));
	set.setModality(Data::Modality::CT);
	return image;
}

struct Road
{
	char const* name;
	bool folder;
	bool plane;
	char const* sopClass;
};

// A run in code 1 keeps its datasets; the caller reaches the input's samples by one road and changes them (or only
// reaches them: the control); a second run of the same algorithm in code 1 (the same datasets again) or in code 6
// (encoded anew) writes the real values the first run started from, with success, on one-file saves, folder saves
// and the word secondary capture. A change that the caller's image lives on to hold shows there.
TEST(KeptDatasets, WriteWhatTheyWereMadeFromWhateverTheCallerDoesWithTheSamples)
{
	registerCodecs();
	ScratchDir scratch("kept");
	Road const roads[] = {
		{"one file, Enhanced CT", false, true, "1.2.840.10008.5.1.4.1.1.2.1"},
		{"folder, CT images", true, true, "1.2.840.10008.5.1.4.1.1.2"},
		{"one file, word secondary capture", false, false, "1.2.840.10008.5.1.4.1.1.7.3"},
	};
	int run = 0;
	for (Road const& road : roads)
		for (Way const& way : ways())
			for (int const second : {1, 6})
				for (bool const change : {false, true})
				{
					SCOPED_TRACE(fmt::format("{}; {}; then code {}{}", road.name, way.name, second,
						change ? "" : "; control, nothing changed"));
					Input input = makeInput(road.plane, way.callerBuffer);
					std::vector<double> const source = input.values;
					std::string const location =
						fmt::format("{}/{}{}", scratch.path(), ++run, road.folder ? "" : ".dcm");
					std::unique_ptr<DicomIoAlgorithm> writer;
					if (road.folder)
						writer = std::make_unique<DicomIOAlgorithmFolder>(input.set.get(), IoAlgorithm::Write);
					else
						writer = std::make_unique<DicomIOAlgorithmFile>(input.set.get(), IoAlgorithm::Write);
					writer->setLocation(location);
					writer->setCompression(1);
					writer->compute();
					ASSERT_EQ(writer->status(), 0);
					std::vector<std::string> const files = writtenFiles(location);
					ASSERT_FALSE(files.empty());
					{
						DcmFileFormat first;
						OFString sopClass;
						ASSERT_TRUE(first.loadFile(files.front().c_str()).good());
						first.getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClass);
						ASSERT_EQ(std::string(sopClass.c_str()), road.sopClass);
					}
					ASSERT_EQ(largestError(realValuesAt(location), source), 0.0);

					way.take(input, change);
					if (change && way.changeShowsInTheImage)
					{
						MemImage const* now = static_cast<SharedImageSet const&>(*input.set).mem(0);
						bool changed = false;
						for (std::size_t k = 0; k < count; ++k)
							changed = changed || now->valueDouble(k) != source[k];
						EXPECT_TRUE(changed) << "the caller's change is not in the caller's image";
					}

					// The first run's files stay: the datasets may read what they wrote.
					std::string const again =
						fmt::format("{}/{}-again{}", scratch.path(), run, road.folder ? "" : ".dcm");
					writer->setLocation(again);
					writer->setCompression(second);
					writer->compute();
					EXPECT_EQ(writer->status(), 0);
					EXPECT_EQ(largestError(realValuesAt(again), source), 0.0);
					fs::remove_all(location);
					fs::remove_all(again);
				}
}

// The bytes of a file with the last two flipped (a sample of the Pixel Data, the last element of a written file).
std::string withLastSampleChanged(std::string const& file)
{
	std::string bytes = Vexaluma::Test::readFileBytes(file);
	bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x21);
	bytes[bytes.size() - 2] = char(bytes[bytes.size() - 2] ^ 0x5a);
	return bytes;
}

void writeBytes(std::string const& file, std::string const& bytes, std::ios::openmode mode)
{
	std::ofstream out(file, std::ios::binary | mode);
	out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A run in code 0, 1, 2 or 3 keeps datasets that read their samples from the files it wrote, not from the input (which
// the caller changes here) nor from a copy. One of those files is then changed, truncated, replaced, moved or deleted,
// and a second run (in the same code, or encoded anew in code 6) to another location either fails loudly, saying
// which file and how to save the input as it is now, and writes nothing, or writes the first run's values. The control,
// a file left as written, writes; a file that no longer holds what was written fails (a copy of the samples would let
// it write). A change that keeps the file's size and puts its time back is told by its bytes.
TEST(KeptDatasets, SecondRunsAfterTheWrittenFilesChangedFailLoudlyOrWriteTheFirstRunsValues)
{
	registerCodecs();
	enum class Outcome
	{
		Writes, ///< the first run's values
		Fails, ///< loudly, writing nothing: the file no longer holds what was written
		Either
	};
	struct Change
	{
		char const* name;
		std::function<void(std::string const& file)> apply;
		Outcome outcome;
	};
	std::vector<Change> const changes = {
		{"nothing (control)", [](std::string const&) {}, Outcome::Writes},
		{"a sample changed in place",
			[](std::string const& file) { writeBytes(file, withLastSampleChanged(file), std::ios::in | std::ios::out); },
			Outcome::Fails},
		{"a sample changed in place, its time put back",
			[](std::string const& file) {
				fs::file_time_type const before = fs::last_write_time(file);
				writeBytes(file, withLastSampleChanged(file), std::ios::in | std::ios::out);
				fs::last_write_time(file, before);
			},
			Outcome::Fails},
		{"truncated", [](std::string const& file) { fs::resize_file(file, fs::file_size(file) / 2); }, Outcome::Fails},
		{"replaced by a file with another sample",
			[](std::string const& file) {
				writeBytes(file + ".new", withLastSampleChanged(file), std::ios::trunc);
				fs::rename(file + ".new", file);
			},
			Outcome::Fails},
		{"replaced by a file of the same bytes",
			[](std::string const& file) {
				writeBytes(file + ".new", Vexaluma::Test::readFileBytes(file), std::ios::trunc);
				fs::rename(file + ".new", file);
			},
			Outcome::Either},
		{"moved", [](std::string const& file) { fs::rename(file, file + ".moved"); }, Outcome::Fails},
		{"deleted", [](std::string const& file) { fs::remove(file); }, Outcome::Fails},
	};
	struct Save
	{
		char const* name;
		bool folder;
		int code;
	};
	Save const saves[] = {
		{"one file, Enhanced CT, code 1", false, 1},
		{"folder, CT images, code 0", true, 0},
		{"folder, CT images, code 2", true, 2},
		{"folder, CT images, code 3", true, 3},
	};
	ScratchDir scratch("kept-files");
	int run = 0;
	for (Save const& save : saves)
		for (Change const& change : changes)
			for (int const second : {save.code, 6})
			{
				SCOPED_TRACE(fmt::format("{}; {}; then code {}", save.name, change.name, second));
				Input input = makeInput(true, false);
				std::vector<double> const source = input.values;
				++run;
				std::string const location = fmt::format("{}/{}{}", scratch.path(), run, save.folder ? "" : ".dcm");
				std::string const again = fmt::format("{}/{}-again{}", scratch.path(), run, save.folder ? "" : ".dcm");
				std::unique_ptr<DicomIoAlgorithm> writer;
				if (save.folder)
					writer = std::make_unique<DicomIOAlgorithmFolder>(input.set.get(), IoAlgorithm::Write);
				else
					writer = std::make_unique<DicomIOAlgorithmFile>(input.set.get(), IoAlgorithm::Write);
				writer->setLocation(location);
				writer->setCompression(save.code);
				writer->compute();
				ASSERT_EQ(writer->status(), 0);
				ASSERT_EQ(largestError(realValuesAt(location), source), 0.0);

				scramble(input.set->get(0)->mem()->data(), count);
				std::string const changed = writtenFiles(location).back();
				change.apply(changed);

				writer->setLocation(again);
				writer->setCompression(second);
				writer->compute();
				if (writer->status() == 0)
					EXPECT_EQ(largestError(realValuesAt(again), source), 0.0);
				else
				{
					EXPECT_EQ(writer->status(), -1);
					EXPECT_FALSE(fs::exists(again));
					std::size_t loud = 0;
					for (Error const& error : writer->caughtErrors())
						loud += error.type == Error::Failure &&
							error.message.find("clearDatasetsToWrite") != std::string::npos &&
							error.message.find(changed) != std::string::npos;
					EXPECT_EQ(loud, 1u);
				}
				if (change.outcome == Outcome::Writes)
				{
					EXPECT_EQ(writer->status(), 0);
				}
				else if (change.outcome == Outcome::Fails)
				{
					EXPECT_EQ(writer->status(), -1) << "the datasets did not read the file the first run wrote";
				}
				fs::remove_all(location);
				fs::remove_all(again);
			}
}

// Images of the input whose copies straddle the pieces that the copy is filled in on several threads (a lossy first
// run sets the samples aside, and they are copied): one volume larger than a piece (the last piece shorter), and many
// small images of sizes that are no whole number of pages around one larger than a piece, so that pieces begin and
// end inside images and hold several. A second run in code 1 writes the first run's values after the input changed:
// after a first run in code 1 (whose files the datasets read), every byte of every file is the first run's.
TEST(KeptDatasets, AnInputOfManyPiecesIsKeptWhole)
{
	struct Case
	{
		char const* name;
		std::function<std::vector<std::shared_ptr<Samples>>(SharedImageSet&)> make;
	};
	std::vector<Case> const cases = {
		{"one volume", [](SharedImageSet& set) { return std::vector<std::shared_ptr<Samples>>{addLargeVolume(set)}; }},
		{"small images around a large one",
			[](SharedImageSet& set) {
				std::vector<std::shared_ptr<Samples>> images;
				auto add = [&](int width, int height, int slices) {
					ImageDescriptor descriptor(PixelType::Int16, width, height, slices, 1);
					descriptor.setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
					auto image = std::make_shared<Samples>(descriptor);
					for (std::size_t k = 0; k < descriptor.numElements(); ++k)
						image->setValue(k, std::int16_t((k + images.size() * 7) % 4093));
					set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(image)));
					images.push_back(image);
				};
				for (int k = 0; k < 23; ++k)
					add(311, 293, 1);
				add(1000, 1000, 5);
				for (int k = 0; k < 31; ++k)
					add(257, 241, 1);
				set.setModality(Data::Modality::CT);
				return images;
			}},
	};
	for (Case const& c : cases)
		for (int const first : {1, 4})
		{
			SCOPED_TRACE(fmt::format("{}; first run in code {}", c.name, first));
			ScratchDir scratch("kept-large");
			SharedImageSet set;
			std::vector<std::shared_ptr<Samples>> const images = c.make(set);
			std::vector<double> source;
			for (std::shared_ptr<Samples> const& image : images)
				for (std::size_t k = 0; k < std::size_t(image->descriptor().numElements()); ++k)
					source.push_back(double(image->value(k)));
			std::string const location = scratch.file("out");
			DicomIOAlgorithmFolder writer(&set, IoAlgorithm::Write);
			writer.setLocation(location);
			writer.setCompression(first);
			writer.compute();
			ASSERT_EQ(writer.status(), 0);
			std::vector<std::string> written;
			for (std::string const& file : writtenFiles(location))
				written.push_back(Vexaluma::Test::readFileBytes(file));
			std::size_t slices = 0;
			for (std::shared_ptr<Samples> const& image : images)
				slices += std::size_t(image->descriptor().slices);
			ASSERT_EQ(written.size(), slices);

			for (std::shared_ptr<Samples> const& image : images)
				scramble(image->data(), std::size_t(image->descriptor().numElements()));
			std::string const again = scratch.file("again");
			writer.setLocation(again);
			writer.setCompression(1);
			writer.compute();
			ASSERT_EQ(writer.status(), 0);
			std::vector<std::string> const files = writtenFiles(again);
			ASSERT_EQ(files.size(), written.size());
			if (first == 1)
				for (std::size_t k = 0; k < files.size(); ++k)
					EXPECT_TRUE(Vexaluma::Test::readFileBytes(files[k]) == written[k]) << files[k];
			else
				EXPECT_EQ(largestError(realValuesAt(again), source), 0.0);
		}
}

// Where the one copy that the kept datasets need cannot be had (here the address space is bounded once the save has
// ended), the run that made them ends as its save did, with a warning, and keeps no list that reads the input. The
// next run writes nothing and says why and how to save the input as it is now, rather than writing what the input
// became; once the list is cleared, a run saves the input as it is then.
TEST(KeptDatasets, DatasetsThatCouldNotBeKeptFailTheNextRunLoudly)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "a sanitizer's own mappings leave no room for a bound on the address space";
#else
	struct BoundAfterTheSave : Progress
	{
		rlimit before{};
		bool bounded = false;
		void onTaskEnded(TaskState const& state) override
		{
			if (bounded || state.description != "Saving Files...")
				return;
			std::ifstream status("/proc/self/status");
			std::uint64_t mapped = 0;
			for (std::string line; std::getline(status, line);)
				if (line.rfind("VmSize:", 0) == 0)
					mapped = std::uint64_t(std::atoll(line.c_str() + 7)) * 1024;
			::getrlimit(RLIMIT_AS, &before);
			rlimit const bound{mapped + (std::uint64_t(4) << 20), before.rlim_max};
			bounded = mapped > 0 && ::setrlimit(RLIMIT_AS, &bound) == 0;
		}
		void release()
		{
			if (bounded)
				::setrlimit(RLIMIT_AS, &before);
		}
	} progress;

	ScratchDir scratch("kept-lost");
	SharedImageSet set;
	std::shared_ptr<Samples> const image = addLargeVolume(set);
	std::size_t const n = std::size_t(image->numElements());
	std::string const location = scratch.file("out");
	DicomIOAlgorithmFolder writer(&set, IoAlgorithm::Write);
	writer.setLocation(location);
	// A lossy save sets the samples it encodes aside, and only a copy keeps them.
	writer.setCompression(4);
	writer.setProgress(&progress);
	writer.compute();
	progress.release();
	writer.setProgress(nullptr);
	ASSERT_TRUE(progress.bounded);
	EXPECT_EQ(writer.status(), 0);
	auto const records = [&](int type, std::string const& text) {
		std::size_t found = 0;
		for (Error const& error : writer.caughtErrors())
			found += int(error.type) == type && error.message.find(text) != std::string::npos;
		return found;
	};
	EXPECT_EQ(records(Error::Warning, "not kept for a later run"), 1u);
	EXPECT_TRUE(writer.datasetsToWrite().empty());

	scramble(image->data(), n);
	std::vector<double> changed;
	for (std::size_t k = 0; k < n; ++k)
		changed.push_back(image->valueDouble(k));
	fs::remove_all(location);
	writer.compute();
	EXPECT_EQ(writer.status(), -1);
	EXPECT_EQ(records(Error::Failure, "clearDatasetsToWrite"), 1u);
	EXPECT_FALSE(fs::exists(location));

	writer.clearDatasetsToWrite();
	writer.setCompression(1);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	EXPECT_EQ(largestError(realValuesAt(location), changed), 0.0);
#endif
}

} // namespace
} // namespace Vexaluma::Dicom::Test
