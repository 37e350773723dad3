// Sequences nested far deeper than any real object. The toolkit's reader recurses once per level, so a quarter of a
// megabyte nested 7,000 levels deep ends the process on its stack: every road that hands bytes to it refuses data
// nested deeper than the bound, with a record, and reads data up to the bound as before.
#include "Common/EncapsulatedPixels.h"
#include "Common/NestedData.h"
#include "Common/NestingOracle.h"
#include "Common/NestingWays.h"
#include "Common/ReadRefusal.h"
#include "Common/ProcessorTime.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomArrivedDataset.h>
#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomFileIdentity.h>
#include <Dicom/DicomFrameItems.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomNestingDepth.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/DicomUtils_MemoryStream.h>
#include <Dicom/WebClient_Multipart.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
namespace VT = Vexaluma::Test;
using VT::Nesting;
using VT::ScratchDir;

namespace {

// Where the per-frame items of the file at `path` lie, as the file road looks for them.
FrameItemsRange frameItemsInFile(std::string const& path)
{
	int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	FrameItemsRange const found = frameItemsInOpenFile(fd);
	if (fd >= 0)
		::close(fd);
	return found;
}

std::string readFile(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(std::string const& path, std::string const& bytes)
{
	std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool anyContains(std::vector<std::string> const& texts, std::string const& part)
{
	for (std::string const& text : texts)
		if (text.find(part) != std::string::npos)
			return true;
	return false;
}

// What a refusal says.
std::string const tooDeep = "nested deeper than " + std::to_string(maxSequenceDepth) + " levels";

// What one road made of a file: whether it gave a dataset, and the records and errors it gave.
struct Outcome
{
	bool read = false;
	std::vector<std::string> records;
};

struct Road
{
	char const* name;
	std::function<Outcome(std::string const& path, std::string const& bytes)> load;
};

Outcome fromMultipart(std::string const& bytes, Threading::ThreadPool* pool)
{
	MultipartDicomReader reader("B", 1 << 20, pool);
	std::string const body = "--B\r\nContent-Type: application/dicom\r\n\r\n" + bytes + "\r\n--B--\r\n";
	Outcome outcome;
	outcome.read = reader.consume(body) && reader.finish() && reader.takeDatasets().size() == 1;
	if (reader.failed())
		outcome.records.push_back(reader.error());
	return outcome;
}

std::vector<Road> everyRoad()
{
	return {
		{"memory buffer",
			[](std::string const&, std::string const& bytes) {
				Vexaluma::Dicom::ArrivingFileFormat file;
				OFCondition const read = Dicom::Utils::readFromBuffer(file, bytes.data(), bytes.size());
				return Outcome{read.good() && file.getDataset(), {read.text()}};
			}},
		{"file",
			[](std::string const& path, std::string const&) {
				DatasetCache cache(100);
				Outcome outcome;
				cache.registerErrorHandler([&](Error const& e) { outcome.records.push_back(e.message); });
				auto const dataset = cache.loadFromFile(path, nullptr, true);
				// The innermost item was read, not only the levels above it.
				OFString leaf;
				outcome.read =
					dataset && dataset->findAndGetOFString(DCM_CodeValue, leaf, 0, OFTrue).good() && leaf == "AB";
				return outcome;
			}},
		{"folder",
			[](std::string const& path, std::string const&) {
				DatasetCache cache(100);
				Outcome outcome;
				cache.registerErrorHandler([&](Error const& e) { outcome.records.push_back(e.message); });
				outcome.read = cache
								   .loadFromFolder(std::filesystem::path(path).parent_path().string(), false, nullptr,
									   nullptr, false, false)
								   .size() == 1;
				return outcome;
			}},
		{"multipart part", [](std::string const&, std::string const& bytes) { return fromMultipart(bytes, nullptr); }},
		{"multipart part read on a pool",
			[](std::string const&, std::string const& bytes) {
				Threading::ThreadPool pool(2);
				return fromMultipart(bytes, &pool);
			}},
	};
}

} // namespace

TEST(NestingDepth, EveryParsingRoadRefusesDataNestedBeyondTheBoundWithARecordAndReadsItUpToTheBound)
{
	std::vector<std::size_t> const depths{maxSequenceDepth - 1, maxSequenceDepth, maxSequenceDepth + 1, 7000, 10000};
	for (Nesting nesting : VT::everyNesting())
		for (std::size_t depth : depths)
		{
			SCOPED_TRACE(std::string(VT::nestingName(nesting)) + ", " + std::to_string(depth) + " levels");
			std::string const bytes = VT::nestedFile(depth, nesting);
			ScratchDir dir("nesting");
			std::string const path = dir.file("nested.dcm");
			writeFile(path, bytes);
			bool const refused = depth > maxSequenceDepth;
			for (Road const& road : everyRoad())
			{
				SCOPED_TRACE(road.name);
				Outcome const outcome = road.load(path, bytes);
				EXPECT_EQ(outcome.read, !refused);
				if (refused)
				{
					EXPECT_TRUE(anyContains(outcome.records, tooDeep)) << "no record says why";
				}
			}
		}
}

// Real objects nest a few levels: pydicom's structured reports and private and UN sequences, and every other file
// it ships, are looked at alike in memory and on disk, and load.
TEST(NestingDepth, RealNestedObjectsPassAndLoadOnEveryRoad)
{
	std::string const folder = std::filesystem::path(VT::pydicomFile("CT_small.dcm")).parent_path().string();
	std::size_t checked = 0;
	for (auto const& entry : std::filesystem::recursive_directory_iterator(folder))
	{
		if (!entry.is_regular_file())
			continue;
		std::string const path = entry.path().string();
		std::string const bytes = readFile(path);
		Dicom::Utils::MemoryInputStream head(bytes.data(), offile_off_t(bytes.size()));
		std::uint64_t datasetStart = 0;
		E_TransferSyntax const named = metaTransferSyntax(head, datasetStart);
		FrameItemsRange const inMemory = frameItemsInMemory(bytes.data(), bytes.size(), named, datasetStart);
		FrameItemsRange const onDisk = frameItemsInFile(path);
		EXPECT_EQ(inMemory.start, onDisk.start) << path;
		EXPECT_EQ(inMemory.end, onDisk.end) << path;
		++checked;
	}
	EXPECT_GT(checked, 100u);

	for (char const* name :
		{"test-SR.dcm", "reportsi.dcm", "priv_SQ.dcm", "UN_sequence.dcm", "rtplan.dcm", "image_dfl.dcm"})
	{
		SCOPED_TRACE(name);
		ScratchDir dir("nesting-real");
		std::string const path = dir.file(name);
		std::string const bytes = readFile(VT::pydicomFile(name));
		writeFile(path, bytes);
		for (Road const& road : everyRoad())
		{
			if (std::string(road.name) == "file")
				continue; // it looks for the innermost item of the crafted objects
			SCOPED_TRACE(road.name);
			Outcome const outcome = road.load(path, bytes);
			EXPECT_TRUE(outcome.read) << (outcome.records.empty() ? "" : outcome.records.front());
		}
		DatasetCache cache(100);
		EXPECT_NE(cache.loadFromFile(path, nullptr, true), nullptr);
	}
}

// A DICOMDIR hands the toolkit its own file and every file it names: an image of it nested too deep is refused with a
// record, the other images load; a DICOMDIR whose records link deeper than any real one is read without recursion; a
// DICOMDIR nested too deep gives a record and nothing else.
TEST(NestingDepth, ADicomDirOrAnImageItNamesNestedTooDeepGivesARecord)
{
	ScratchDir dir("nesting-dicomdir");
	GlobalSettings::setStorageFile(dir.file("settings.json"));
	std::string const copy = dir.file("dd");
	std::filesystem::copy(std::filesystem::path(VT::pydicomFile("dicomdirtests/DICOMDIR")).parent_path(), copy,
		std::filesystem::copy_options::recursive);
	auto records = [](DicomIoAlgorithm const& algorithm) {
		std::vector<std::string> texts;
		for (auto const& e : algorithm.caughtErrors())
			texts.push_back(e.message);
		return texts;
	};
	std::size_t allImages = 0;
	{
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		algorithm.setLocation(copy + "/DICOMDIR");
		algorithm.compute();
		allImages = std::size_t(algorithm.cache()->size());
		ASSERT_GT(allImages, 2u);
	}
	writeFile(copy + "/77654033/CR1/6154", VT::nestedFile(7000, Nesting::ExplicitUndefined));
	{
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		algorithm.setLocation(copy + "/DICOMDIR");
		algorithm.compute();
		EXPECT_TRUE(anyContains(records(algorithm), tooDeep));
		EXPECT_TRUE(anyContains(records(algorithm), "6154"));
		EXPECT_EQ(std::size_t(algorithm.cache()->size()), allImages - 1);
	}
	{
		// Records linked 100,000 levels deep by their lower-level offsets, each a study: the toolkit's directory
		// model follows such links one recursion per level.
		std::size_t const chain = 100000;
		VT::nested_detail::Writer records;
		std::size_t const recordSize = 8 + 12 + 10 + 12 + 14;
		VT::nested_detail::Writer meta;
		meta.element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
		meta.element(0x0002, 0x0002, "UI", "1.2.840.10008.1.3.10");
		meta.element(0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.2.1143.77.9");
		meta.element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
		VT::nested_detail::Writer file;
		file.out.assign(128, '\0');
		file.out.append("DICM");
		file.tag(0x0002, 0x0000, false);
		file.out.append("UL");
		file.u16(4, false);
		file.u32(std::uint32_t(meta.out.size()), false);
		file.out += meta.out;
		auto const ul = [](std::uint32_t value) {
			return std::string{
				char(value & 0xFF), char(value >> 8 & 0xFF), char(value >> 16 & 0xFF), char(value >> 24)};
		};
		std::size_t const first = file.out.size() + 8 + 12 + 12 + 10 + 12;
		file.element(0x0004, 0x1130, "CS", "");
		file.element(0x0004, 0x1200, "UL", ul(std::uint32_t(first)));
		file.element(0x0004, 0x1202, "UL", ul(std::uint32_t(first)));
		file.element(0x0004, 0x1212, "US", std::string(2, '\0'));
		file.tag(0x0004, 0x1220, false);
		file.out.append("SQ").append(2, '\0');
		file.u32(std::uint32_t(chain * recordSize), false);
		ASSERT_EQ(file.out.size(), first);
		for (std::size_t k = 0; k < chain; ++k)
		{
			file.tag(0xFFFE, 0xE000, false);
			file.u32(std::uint32_t(recordSize - 8), false);
			file.element(0x0004, 0x1400, "UL", ul(0));
			file.element(0x0004, 0x1410, "US", std::string(2, '\xFF'));
			file.element(0x0004, 0x1420, "UL", ul(k + 1 < chain ? std::uint32_t(first + (k + 1) * recordSize) : 0));
			file.element(0x0004, 0x1430, "CS", "STUDY");
		}
		writeFile(copy + "/DICOMDIR", file.out);
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		algorithm.setLocation(copy + "/DICOMDIR");
		algorithm.compute();
		// A directory of studies only lists no image: read whole, it gives the files below its folder instead. Each
		// record of 56 bytes costs the toolkit's directory model far more memory than its bytes, so the read may meet
		// the bound on what a read builds first (whether it does depends on how much freed memory the process holds
		// for reuse): then the directory is refused with that record. Either way the load ends with a record.
		std::vector<std::string> said;
		for (auto const& e : algorithm.caughtErrors())
			said.push_back(e.message);
		bool const refusedForMemory = std::any_of(
			said.begin(), said.end(), [](std::string const& e) { return VT::statesMeasuredCost(e, "memory"); });
		if (!refusedForMemory)
		{
			EXPECT_TRUE(anyContains(said, "lists no image: none of its 100000 record(s)"));
			EXPECT_TRUE(anyContains(said, "the files below its folder are read as a folder's instead"));
		}
	}
	writeFile(copy + "/DICOMDIR", VT::nestedFile(10000, Nesting::ImplicitDefined));
	{
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		algorithm.setLocation(copy + "/DICOMDIR");
		algorithm.compute();
		EXPECT_NE(algorithm.status(), 0);
		EXPECT_TRUE(anyContains(records(algorithm), tooDeep));
	}
	GlobalSettings::setStorageFile({});
}

// The look for per-frame items and the read of a file pass over long values by their lengths: a file with a value of
// 3 GiB (sparse on disk) before its nested sequences is looked at, and read up to the bound or refused past it with the
// record, in the time of a few small reads.
TEST(NestingDepth, TheFileRoadPassesOverLongValuesToTheSequencesAfterThem)
{
	ScratchDir dir("nesting-long");
	std::uint32_t const longValue = 0xC0000000;
	for (std::size_t depth : {maxSequenceDepth, maxSequenceDepth + 1})
	{
		SCOPED_TRACE(depth);
		std::string const file = VT::nestedFile(depth, Nesting::ExplicitUndefined);
		std::size_t const sequence = file.find(std::string("\x40\x00\x30\xA7SQ", 6));
		ASSERT_NE(sequence, std::string::npos);
		std::string const path = dir.file("long-" + std::to_string(depth) + ".dcm");
		{
			std::ofstream out(path, std::ios::binary);
			out.write(file.data(), std::streamsize(sequence));
			// (0029,1010) OB of 3 GiB, left as a hole.
			std::string header{'\x29', '\x00', '\x10', '\x10', 'O', 'B', '\0', '\0'};
			for (int i = 0; i < 4; ++i)
				header.push_back(char(longValue >> (8 * i) & 0xFF));
			out.write(header.data(), std::streamsize(header.size()));
			out.seekp(std::streamoff(longValue), std::ios::cur);
			out.write(file.data() + sequence, std::streamsize(file.size() - sequence));
			ASSERT_TRUE(out.good());
		}
		FrameItemsRange found{1, 2, EXS_Unknown};
		OFCondition read;
		double const seconds = VT::processorSecondsOf([&] {
			found = frameItemsInFile(path);
			Vexaluma::Dicom::ArrivingFileFormat fileFormat;
			FileIdentity identity;
			read = readFileLeavingValues(fileFormat, path, 4096, identity);
		});
		EXPECT_TRUE(found.empty());
		EXPECT_EQ(read.bad(), depth > maxSequenceDepth) << read.text();
		if (read.bad())
		{
			EXPECT_NE(std::string(read.text()).find(tooDeep), std::string::npos) << read.text();
		}
		EXPECT_LT(seconds, 0.2 * VT::sanitizerSlowdown) << "the long value was read";
		std::filesystem::remove(path);
	}
}

namespace {

// Each way into a sequence in each encoding it applies to, as a file of the given depth.
struct WayCase
{
	std::string name;
	std::string bytes;
};

std::vector<WayCase> everyWayCase(std::size_t depth)
{
	std::vector<WayCase> cases;
	for (VT::NestingWay way : VT::everyNestingWay())
		for (VT::WayEncoding encoding : VT::wayEncodings(way))
			cases.push_back({std::string(VT::nestingWayName(way)) + ", " + VT::wayEncodingName(encoding) + ", " +
					std::to_string(depth) + " levels",
				VT::nestingWayFile(way, encoding, depth)});
	return cases;
}

// The measured bound against the toolkit's own read of the same bytes (on a stack for any depth): bytes in memory and
// a file must be refused whenever the toolkit, in the same reading of UN content, parses a tree nested deeper than the
// bound, and read as the toolkit reads them a few levels deep. Each way is real (the toolkit nests by it in one of its
// readings at least), and so is each shape that a walk of the bytes once passed: "px" and "ox", and the eight before.
TEST(NestingDepth, TheRoadsRefuseWhateverTheToolkitNestsDeeperThanTheBound)
{
	ScratchDir dir("nesting-oracle");
	std::vector<WayCase> cases;
	for (std::size_t depth : {std::size_t(10), maxSequenceDepth + 1, std::size_t(10000)})
	{
		for (WayCase& c : everyWayCase(depth))
			cases.push_back(std::move(c));
		for (Nesting nesting : VT::everyNesting())
			cases.push_back({std::string(VT::nestingName(nesting)) + ", " + std::to_string(depth) + " levels",
				VT::nestedFile(depth, nesting)});
		for (VT::InternalVr way : VT::everyInternalVr())
			for (bool big : {false, true})
				cases.push_back({std::string(VT::internalVrName(way)) + (big ? ", big, " : ", little, ") +
						std::to_string(depth) + " levels",
					VT::internalVrFile(depth, way, big)});
	}
	for (WayCase const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const path = dir.file("case.dcm");
		writeFile(path, c.bytes);
		bool const deep = c.name.find(", 10 levels") == std::string::npos;
		EXPECT_EQ(VT::toolkitDepth(c.bytes.data(), c.bytes.size()) > maxSequenceDepth, deep);
		bool readSomeWay = false;
		for (bool cp246 : {true, false})
		{
			SCOPED_TRACE(cp246 ? "CP 246 support on" : "CP 246 support off");
			std::size_t const toolkit = VT::toolkitRead(c.bytes.data(), c.bytes.size(), cp246).depth();
			OFCondition memory;
			OFCondition file;
			auto const read = [&] {
				Vexaluma::Dicom::ArrivingFileFormat fromMemory;
				memory = Dicom::Utils::readFromBuffer(fromMemory, c.bytes.data(), c.bytes.size());
				Vexaluma::Dicom::ArrivingFileFormat fromFile;
				FileIdentity identity;
				file = readFileLeavingValues(fromFile, path, 4096, identity);
			};
			if (cp246)
				read();
			else
				readWithoutCp246(read);
			for (auto const& [road, condition] : {std::pair{"bytes in memory", memory}, std::pair{"the file", file}})
			{
				SCOPED_TRACE(road);
				if (toolkit > maxSequenceDepth)
				{
					EXPECT_TRUE(condition.bad()) << "passed, the toolkit nests " << toolkit;
					EXPECT_NE(std::string(condition.text()).find(tooDeep), std::string::npos) << condition.text();
				}
				else
					EXPECT_EQ(std::string(condition.text()).find(tooDeep), std::string::npos) << condition.text();
			}
			readSomeWay = readSomeWay || (memory.good() && file.good());
		}
		// A few levels deep, each reads in one of the readings at least (some are built for the other one).
		EXPECT_TRUE(deep || readSomeWay);
	}
}

// Each way into a sequence, 10,000 levels deep, is refused with the record on every road that hands bytes to the
// toolkit: a file, a folder, a DICOMDIR, bytes in memory and multipart parts.
TEST(NestingDepth, EveryRoadRefusesEachWayIntoASequenceWithTheRecord)
{
	ScratchDir dir("nesting-ways");
	GlobalSettings::setStorageFile(dir.file("settings.json"));
	std::string const dicomDir = dir.file("dd");
	std::filesystem::copy(std::filesystem::path(VT::pydicomFile("dicomdirtests/DICOMDIR")).parent_path(), dicomDir,
		std::filesystem::copy_options::recursive);
	for (WayCase const& c : everyWayCase(10000))
	{
		SCOPED_TRACE(c.name);
		ScratchDir folder("nesting-way");
		std::string const path = folder.file("nested.dcm");
		writeFile(path, c.bytes);
		// Where the toolkit, in the reading of UN content in force, does not nest that deep, it fails on what it
		// reads instead: a record says that.
		bool const nests = VT::toolkitRead(c.bytes.data(), c.bytes.size()).depth() > maxSequenceDepth;
		for (Road const& road : everyRoad())
		{
			SCOPED_TRACE(road.name);
			Outcome const outcome = road.load(path, c.bytes);
			EXPECT_FALSE(outcome.read);
			EXPECT_FALSE(outcome.records.empty());
			EXPECT_TRUE(!nests || anyContains(outcome.records, tooDeep)) << "no record says why";
		}
		writeFile(dicomDir + "/DICOMDIR", c.bytes);
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		algorithm.setLocation(dicomDir + "/DICOMDIR");
		algorithm.compute();
		EXPECT_NE(algorithm.status(), 0);
		std::vector<std::string> records;
		for (auto const& e : algorithm.caughtErrors())
			records.push_back(e.message);
		EXPECT_FALSE(records.empty());
		EXPECT_TRUE(!nests || anyContains(records, tooDeep)) << "DICOMDIR: no record says why";
	}
	GlobalSettings::setStorageFile({});
}

// An element whose VR bytes name one of the toolkit's internal VRs ("px" on any element, "ox" on Pixel Data), of
// undefined length, is pixel data to the toolkit, whose fragments it passes over: the sequences after it nest as
// deep as they are. Whatever a walk of the bytes makes of such an element, every road refuses them nested past the
// bound with the record, in either byte order, and reads them nested a few levels.
TEST(NestingDepth, AnElementOfAnInternalVrHidesNoLevelFromAnyRoad)
{
	ScratchDir dir("nesting-internal-vr");
	GlobalSettings::setStorageFile(dir.file("settings.json"));
	std::string const dicomDir = dir.file("dd");
	std::filesystem::copy(std::filesystem::path(VT::pydicomFile("dicomdirtests/DICOMDIR")).parent_path(), dicomDir,
		std::filesystem::copy_options::recursive);
	for (VT::InternalVr way : VT::everyInternalVr())
		for (bool big : {false, true})
			for (std::size_t depth : {std::size_t(10), std::size_t(100), std::size_t(600), std::size_t(20000)})
			{
				SCOPED_TRACE(std::string(VT::internalVrName(way)) + (big ? ", big endian, " : ", little endian, ") +
					std::to_string(depth) + " levels");
				std::string const bytes = VT::internalVrFile(depth, way, big);
				bool const deep = depth > maxSequenceDepth;
				ScratchDir folder("nesting-internal-vr-case");
				std::string const path = folder.file("nested.dcm");
				writeFile(path, bytes);
				for (Road const& road : everyRoad())
				{
					SCOPED_TRACE(road.name);
					Outcome const outcome = road.load(path, bytes);
					EXPECT_EQ(outcome.read, !deep) << (outcome.records.empty() ? "" : outcome.records.front());
					EXPECT_EQ(anyContains(outcome.records, tooDeep), deep) << "the record does not say why";
				}
				writeFile(dicomDir + "/DICOMDIR", bytes);
				DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
				algorithm.setLocation(dicomDir + "/DICOMDIR");
				algorithm.compute();
				std::vector<std::string> records;
				for (auto const& e : algorithm.caughtErrors())
					records.push_back(e.message);
				if (deep)
				{
					EXPECT_NE(algorithm.status(), 0);
					EXPECT_TRUE(anyContains(records, tooDeep)) << "DICOMDIR: no record says why";
				}
				else
					EXPECT_FALSE(anyContains(records, tooDeep));
			}
	GlobalSettings::setStorageFile({});
}

// A file replaced at its path while it loads, over and over, between one of a few levels and one nested 10,000 deep:
// the check and the toolkit's read see one file, so each load gives the shallow dataset or a record, and the process
// lives.
TEST(NestingDepth, AFileReplacedWhileItLoadsIsCheckedAsItIsRead)
{
	ScratchDir dir("nesting-replaced");
	std::string const path = dir.file("replaced.dcm");
	std::string const shallow = dir.file("shallow.dcm");
	std::string const deep = dir.file("deep.dcm");
	writeFile(shallow, VT::nestedFile(3, Nesting::ExplicitUndefined));
	writeFile(deep, VT::nestedFile(10000, Nesting::ExplicitUndefined));
	writeFile(path, VT::nestedFile(3, Nesting::ExplicitUndefined));
	std::atomic<bool> stop{false};
	std::thread replacer([&] {
		std::string const next = dir.file("next.dcm");
		for (std::size_t i = 0; !stop; ++i)
		{
			std::filesystem::remove(next);
			std::filesystem::create_hard_link(i % 2 ? deep : shallow, next);
			std::filesystem::rename(next, path);
		}
	});
	std::size_t loaded = 0;
	for (int load = 0; load < 40; ++load)
	{
		DatasetCache cache(0);
		std::vector<std::string> records;
		cache.registerErrorHandler([&](Error const& e) { records.push_back(e.message); });
		auto const dataset = cache.loadFromFile(path, nullptr, true);
		OFString leaf;
		if (dataset)
		{
			EXPECT_TRUE(dataset->findAndGetOFString(DCM_CodeValue, leaf, 0, OFTrue).good() && leaf == "AB");
			++loaded;
		}
		else
			EXPECT_FALSE(records.empty());
	}
	stop = true;
	replacer.join();
	RecordProperty("loaded", int(loaded));
}

// The stream the toolkit reads from bounds the stack of the read itself: handed straight to the
// toolkit, data nested 10,000 deep by any way ends the read with the record, and the same data at the bound reads.
TEST(NestingDepth, TheStreamEndsAReadThatOutgrowsItsStackWithTheRecord)
{
	dcmEnableUnknownVRConversion.set(OFTrue); // as the plug-in sets the toolkit up
	std::vector<std::pair<std::string, std::function<std::string(std::size_t)>>> kinds;
	for (Nesting nesting : VT::everyNesting())
		kinds.emplace_back(
			VT::nestingName(nesting), [nesting](std::size_t depth) { return VT::nestedFile(depth, nesting); });
	for (VT::NestingWay way : VT::everyNestingWay())
		for (VT::WayEncoding encoding : VT::wayEncodings(way))
			kinds.emplace_back(std::string(VT::nestingWayName(way)) + ", " + VT::wayEncodingName(encoding),
				[way, encoding](std::size_t depth) { return VT::nestingWayFile(way, encoding, depth); });
	for (auto const& [name, file] : kinds)
		for (std::size_t depth : {maxSequenceDepth, std::size_t(10000)})
		{
			// Our streams refuse the toolkit's inflating reader: a deflated dataset is inflated within its bound
			// first and read from those bytes, as the other kinds are.
			if (name.find("deflated") != std::string::npos)
				continue;
			SCOPED_TRACE(name + ", " + std::to_string(depth) + " levels");
			std::string const bytes = file(depth);
			bool const deep = depth > maxSequenceDepth;
			// In whichever reading of UN content the toolkit nests that deep.
			bool ended = false;
			for (bool cp246 : {true, false})
			{
				auto const read = [&] {
					Dicom::Utils::MemoryInputStream stream(bytes.data(), offile_off_t(bytes.size()));
					stream.bound();
					DcmFileFormat fileFormat;
					fileFormat.transferInit();
					fileFormat.read(stream, EXS_Unknown, EGL_noChange, 4096);
					fileFormat.transferEnd();
					EXPECT_FALSE(!deep && stream.tooDeep()) << "the stream ended a read at the bound";
					if (stream.tooDeep())
					{
						ended = true;
						EXPECT_NE(std::string(stream.status().text()).find(tooDeep), std::string::npos);
						// What the reader kept as it returned is not deeper than the stack allowed.
						EXPECT_LT(VT::sequenceDepth(*fileFormat.getDataset()), depth);
					}
				};
				if (cp246)
					read();
				else
					readWithoutCp246(read);
			}
			EXPECT_EQ(ended, deep);
		}
}

} // namespace

namespace {

// The bytes this process has read through system calls so far (/proc/self/io "rchar"); -1 where it cannot be read.
long long bytesReadByProcess()
{
	std::ifstream io("/proc/self/io");
	std::string key;
	long long value = -1;
	while (io >> key >> value)
		if (key == "rchar:")
			return value;
	return -1;
}

} // namespace

namespace {

/// Opens once; a wait for it is bounded only so that a test that already failed ends instead of hanging.
class Latch
{
public:
	void open()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_open = true;
		m_opened.notify_all();
	}
	bool waitOpen()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		return m_opened.wait_for(lock, std::chrono::minutes(1), [this] { return m_open; });
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_opened;
	bool m_open = false;
};

/// Calls `observer` for each thread that has to wait for the setting of UN content while it exists.
struct WaitObserver
{
	explicit WaitObserver(std::function<void(bool reRead)> observer)
	{
		setUnknownContentWaitObserver(std::move(observer));
	}
	~WaitObserver() { setUnknownContentWaitObserver(nullptr); }
};

} // namespace

// The setting of UN content is switched only between parses: a re-read without it waits for the reads under way, a
// read that begins while the re-read waits or runs waits for it, and reads again with it. Each step is judged by
// what happened first: a thread either waits (the setting says so) or has gone on, whatever the load.
TEST(NestingDepth, TheSettingOfUnknownContentIsSwitchedOnlyBetweenParses)
{
	{
		SCOPED_TRACE("a re-read while a read is under way, and a read that begins while the re-read waits");
		auto read = std::make_unique<SteadyUnknownContent>();
		std::atomic<bool> readHeld{true};
		std::atomic<bool> reReadRan{false};
		std::atomic<bool> reReadRanDuringTheRead{false};
		Latch reReadWaitsOrRan;
		std::optional<WaitObserver> observer(std::in_place, [&](bool reRead) {
			if (reRead)
				reReadWaitsOrRan.open();
		});
		std::thread reRead([&] {
			readWithoutCp246([&] {
				reReadRanDuringTheRead = readHeld.load();
				reReadRan = true;
				reReadWaitsOrRan.open();
			});
		});
		reReadWaitsOrRan.waitOpen();
		EXPECT_FALSE(reReadRan.load()) << "the re-read switched the setting while a read held it";

		std::atomic<bool> laterHeld{false};
		std::atomic<bool> laterSawItOff{false};
		std::atomic<bool> laterAfterTheReRead{false};
		Latch laterWaitsOrHolds;
		observer.emplace([&](bool reRead) {
			if (!reRead)
				laterWaitsOrHolds.open();
		});
		std::thread later([&] {
			SteadyUnknownContent const steady;
			laterSawItOff = !dcmEnableCP246Support.get();
			laterAfterTheReRead = reReadRan.load();
			laterHeld = true;
			laterWaitsOrHolds.open();
		});
		laterWaitsOrHolds.waitOpen();
		EXPECT_FALSE(laterHeld.load()) << "a read began before the re-read that waited";

		readHeld = false;
		read.reset();
		reRead.join();
		later.join();
		EXPECT_TRUE(reReadRan.load());
		EXPECT_FALSE(reReadRanDuringTheRead.load());
		EXPECT_TRUE(laterAfterTheReRead.load());
		EXPECT_FALSE(laterSawItOff.load());
	}
	{
		SCOPED_TRACE("a read that begins while the re-read runs");
		std::atomic<bool> inside{false};
		std::atomic<bool> heldInside{false};
		std::atomic<bool> sawItOff{false};
		std::thread read;
		Latch waitsOrHolds;
		ASSERT_TRUE(readWithoutCp246([&] {
			inside = true;
			WaitObserver const observer([&](bool reRead) {
				if (!reRead)
					waitsOrHolds.open();
			});
			read = std::thread([&] {
				SteadyUnknownContent const steady;
				heldInside = inside.load();
				sawItOff = !dcmEnableCP246Support.get();
				waitsOrHolds.open();
			});
			waitsOrHolds.waitOpen();
			inside = false;
		}));
		read.join();
		EXPECT_FALSE(heldInside.load()) << "a read began while the setting was switched";
		EXPECT_FALSE(sawItOff.load());
	}
	EXPECT_TRUE(dcmEnableCP246Support.get());
}

// The look for per-frame items in an image file reads its head once and ends at the pixels: on a slice of 512 x 512
// words it reads little beside the head (the load reads the file after it all the same). In a file nested deeper than
// any read takes, it ends where the nesting passes that depth.
TEST(NestingDepth, TheFileCheckReadsTheHeadOfAnImageOnce)
{
	ScratchDir dir("nesting-head");
	std::string const path = dir.file("slice.dcm");
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.8.9");
		dataset.putAndInsertString(DCM_Modality, "CT");
		VT::describeGrey(dataset, 512, 512, 16, 16);
		std::vector<Uint16> pixels(512 * 512);
		for (std::size_t i = 0; i < pixels.size(); ++i)
			pixels[i] = Uint16(i * 2654435761u >> 16);
		dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
		DcmFileFormat file(&dataset);
		ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
	}
	long long const before = bytesReadByProcess();
	if (before < 0)
		GTEST_SKIP() << "/proc/self/io cannot be read here";
	ASSERT_TRUE(frameItemsInFile(path).empty());
	long long const read = bytesReadByProcess() - before;
	// The head (64 KiB) once.
	EXPECT_LE(read, 65536 + 4096) << "of a file of " << std::filesystem::file_size(path) << " bytes";

	// A file nested far deeper than any read takes: the look ends within the head too, and keeps no level for every
	// few bytes of the file (the read that follows refuses it by its own measure).
	std::string const deep = dir.file("deep.dcm");
	writeFile(deep, VT::nestedFile(500000, Nesting::ExplicitUndefined));
	long long const beforeDeep = bytesReadByProcess();
	ASSERT_TRUE(frameItemsInFile(deep).empty());
	EXPECT_LE(bytesReadByProcess() - beforeDeep, 65536 + 4096)
		<< "of a file of " << std::filesystem::file_size(deep) << " bytes";
}

// A per-frame item is held below the Per-frame Functional Groups Sequence: what it holds may nest one level less than
// the bound. An item whose sequences reach the bound counted from the dataset loads; one level more is refused on the
// roads that hold per-frame items, though the held sequence counts as one level in the count of the whole read.
TEST(NestingDepth, APerFrameItemNestedToTheBoundLoadsAndOneLevelMoreIsRefused)
{
	ScratchDir dir("per-frame-depth");
	for (std::size_t depth : {maxSequenceDepth, maxSequenceDepth + 1})
	{
		SCOPED_TRACE(std::to_string(depth) + " levels");
		DcmFileFormat file;
		DcmDataset& dataset = *file.getDataset();
		dataset.putAndInsertString(DCM_SOPClassUID, UID_EnhancedMRImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7791.65");
		DcmItem* at = nullptr;
		ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, at, -2).good());
		for (std::size_t level = 2; level <= depth; ++level)
		{
			DcmItem* next = nullptr;
			ASSERT_TRUE(at->findOrCreateSequenceItem(DCM_FrameContentSequence, next, -2).good());
			at = next;
		}
		at->putAndInsertUint32(DCM_FrameAcquisitionNumber, 1);
		std::string const path = dir.file("per-frame.dcm");
		ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
		std::ifstream in(path, std::ios::binary);
		std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
		ASSERT_FALSE(frameItemsInFile(path).empty()) << "the roads do not hold these items";

		Vexaluma::Dicom::ArrivingFileFormat read;
		OFCondition const memory = Dicom::Utils::readFromBuffer(read, bytes.data(), bytes.size());
		DatasetCache cache(100);
		std::vector<std::string> records;
		cache.registerErrorHandler([&records](Error const& e) { records.push_back(e.message); });
		bool const loaded = cache.loadFromFile(path, nullptr, true) != nullptr;
		if (depth <= maxSequenceDepth)
		{
			EXPECT_TRUE(memory.good()) << memory.text();
			EXPECT_TRUE(loaded);
		}
		else
		{
			EXPECT_NE(std::string(memory.text()).find("nested deeper"), std::string::npos) << memory.text();
			EXPECT_FALSE(loaded);
			ASSERT_FALSE(records.empty());
			EXPECT_NE(records[0].find("nested deeper"), std::string::npos) << records[0];
		}
	}
}
