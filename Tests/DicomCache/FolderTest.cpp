// Folder scans: candidates, natural order, records per file, cancellation, eviction order, hostile folders.
#include "Support.h"

#include "Common/NestingWays.h"

#include <Dicom/DicomUtils.h>

#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace Vexaluma;
namespace vt = Vexaluma::Test;
using Vexaluma::Dicom::DatasetCache;
using Vexaluma::Filesystem::Url;

namespace Vexaluma::Test {
// Defined in FileLoadTest.cpp.
std::string writeCp246Fixture(std::string const& path);
}

namespace {

std::string dicomDirTests()
{
	// Lexically normal, as the paths of a location are.
	return Url::fromLocalFile(vt::dataPath("pydicom/test_files/dicomdirtests")).toLocalFile();
}

// The files of a folder that carry the DICM marker, in natural order, as Python sorts them with a key that
// compares digit runs by value.
std::vector<std::string> dicomFilesInNaturalOrder(std::string const& folder, bool recursive)
{
	// The script takes a file whose marker sits at byte 128 or at the start. The key turns each
	// digit run into (0, value, length) and each text run into (1, text), so ints and strings are
	// never compared. For example, "IM2" sorts before "IM10", and "7" before "07".
	std::string const script = R"(
import os, re, sys
root, recursive = sys.argv[1], sys.argv[2] == '1'
paths = []
for dirpath, dirs, files in os.walk(root):
    for f in files:
        p = os.path.join(dirpath, f)
        with open(p, 'rb') as h:
            head = h.read(132)
        if head[128:132] == b'DICM' or head[:4] == b'DICM':
            paths.append(p)
    if not recursive:
        break
key = lambda s: [(0, int(t), len(t)) if t.isdigit() else (1, t) for t in re.split(r'(\d+)', s)]
print('\n'.join(sorted(paths, key=key)))
)";
	// Empty lines are dropped, so empty output gives an empty list.
	return String::split(vt::runPython(script, {folder, recursive ? "1" : "0"}), "\n", String::SkipEmpty);
}

std::string sopInstanceUidOf(std::string const& path)
{
	// A read independent of the cache. The "<unreadable>" sentinel makes a mismatch visible rather
	// than comparing two empty strings.
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		return "<unreadable>";
	return vt::textOf(*file.getDataset(), DCM_SOPInstanceUID);
}

void copyFile(std::string const& from, std::string const& to)
{
	std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

void writeText(std::string const& path, std::string const& text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// Records every step reported and asks for cancellation once a reported step reaches the
// threshold. The report that triggers the cancel is still recorded.
class CancelAtStep : public Progress
{
public:
	explicit CancelAtStep(int step)
		: m_step(step)
	{}
	std::vector<int> steps;

protected:
	void onTaskChanged(TaskState const& state) override
	{
		steps.push_back(state.currentStep);
		if (state.currentStep >= m_step)
			cancel();
	}

private:
	int m_step;
};

TEST(DatasetCacheFolder, RecursiveScanGivesEveryDicomFileInNaturalOrder)
{
	std::vector<std::string> const expected = dicomFilesInNaturalOrder(dicomDirTests(), true);
	// 89 guards the script: if it found fewer files, the comparison would prove less.
	ASSERT_EQ(expected.size(), 89u);

	DatasetCache cache(256);
	vt::Records records(cache);
	std::vector<std::string> fileNames;
	Url url = Url::fromLocalFile(dicomDirTests());
	// Only the value 1 turns recursion on, as the options test below shows.
	url.setQuery("recursive=1");
	auto const datasets = cache.load(url, &fileNames);
	EXPECT_EQ(fileNames, expected);
	ASSERT_EQ(datasets.size(), expected.size());
	for (std::size_t i = 0; i < expected.size(); ++i)
	{
		SCOPED_TRACE(expected[i]);
		// Datasets and names are index-aligned with the expected order, and each dataset must
		// match an independent toolkit read.
		EXPECT_EQ(vt::textOf(*datasets[i], DCM_SOPInstanceUID), sopInstanceUidOf(expected[i]));
		EXPECT_EQ(cache.loadFromCache(Url::fromLocalFile(expected[i])), datasets[i]);
	}
	// gtest builds the streamed message only when the expectation fails, so front() is never
	// called on an empty list.
	EXPECT_TRUE(records.all().empty()) << records.all().front().message;

	// Loaded again: every dataset comes from the cache.
	std::vector<std::string> again;
	// A second load must return the same objects in the same order.
	auto const second = cache.load(url, &again);
	EXPECT_EQ(second, datasets);
	EXPECT_EQ(again, expected);
}

TEST(DatasetCacheFolder, FlatScanAndReportedNonDicomFiles)
{
	std::vector<std::string> const topLevel = dicomFilesInNaturalOrder(dicomDirTests(), false);
	ASSERT_GE(topLevel.size(), 6u);
	{
		DatasetCache cache(64);
		std::vector<std::string> fileNames;
		auto const datasets = cache.loadFromFolder(dicomDirTests(), false, &fileNames);
		EXPECT_EQ(fileNames, topLevel);
		EXPECT_EQ(datasets.size(), topLevel.size());
	}
	{
		// Not ignoring non-DICOM files: the two README files are read and reported.
		DatasetCache cache(64);
		vt::Records records(cache);
		// Recursive, with ignoreNonDicom cleared. The two README files add records but no
		// datasets, so the count stays 89.
		auto const datasets = cache.loadFromFolder(dicomDirTests(), true, nullptr, nullptr, false, false);
		EXPECT_EQ(datasets.size(), 89u);
		auto const all = records.all();
		ASSERT_EQ(all.size(), 2u);
		for (auto const& e : all)
		{
			EXPECT_EQ(int(e.code), 14);
			EXPECT_EQ(int(e.type), 2);
			EXPECT_TRUE(String::startsWith(e.message, "Could not read file: " + dicomDirTests())) << e.message;
			EXPECT_NE(e.message.find("README"), std::string::npos) << e.message;
		}
	}
}

TEST(DatasetCacheFolder, FolderOptionsOfTheLocation)
{
	struct OptionCase
	{
		char const* query;
		std::size_t datasets;
		char const* loggedError; // on channel "Dicom", or null
	};
	// Other integers such as 2 leave the scan flat without an error. A non-integer is logged and
	// treated as flat. A bad ignoreNonDicom value is logged but does not stop recursion.
	std::vector<OptionCase> const cases = {
		{"", 7, nullptr},
		{"recursive=1", 89, nullptr},
		{"recursive=2", 7, nullptr},
		{"recursive=yes", 7, "'recursive' subquery must be an integer (got another value)"},
		{"recursive=1&ignoreNonDicom=maybe", 89, "'ignoreNonDicom' subquery must be either 0 or 1 (got another value)"},
	};
	for (OptionCase const& c : cases)
	{
		SCOPED_TRACE(c.query);
		DatasetCache cache(64);
		vt::LogCapture log(Log::Level::Error);
		Url url = Url::fromLocalFile(dicomDirTests());
		url.setQuery(c.query);
		EXPECT_EQ(cache.load(url).size(), c.datasets);
		EXPECT_EQ(log.count(Log::Level::Error, "Dicom"), c.loggedError ? 1u : 0u);
		if (c.loggedError)
		{
			EXPECT_EQ(log.count(Log::Level::Error, "Dicom", c.loggedError), 1u);
		}
	}
}

TEST(DatasetCacheFolder, CandidatesEmptyFilesAndHeaderTest)
{
	vt::ScratchDir dir("cache-candidates");
	std::string const ct = vt::pydicomFile("CT_small.dcm");
	// The .PDF and .txt copies hold DICOM content under other names. IM0001 has no extension,
	// empty has no bytes, and junk.dcm has a DICOM extension but no marker.
	copyFile(ct, dir.file("scan.PDF"));
	copyFile(ct, dir.file("notes.txt"));
	copyFile(ct, dir.file("IM0001"));
	copyFile(dicomDirTests() + "/DICOMDIR", dir.file("DICOMDIR"));
	writeText(dir.file("empty"), "");
	writeText(dir.file("junk.dcm"),
		"This is not a DICOM file, only a short text of about a hundred bytes, no marker at all.\n");

	struct CandidateCase
	{
		bool ignoreNonDicom;
		std::vector<std::string> files; // returned, by name
		std::vector<int> codes; // records, in order
	};
	// With ignoreNonDicom set, the two renamed DICOM copies are left out along with the empty and
	// junk files. With it cleared, the copies load, and the empty and junk files each give a
	// code-14 record, in that order.
	std::vector<CandidateCase> const cases = {
		{true, {"DICOMDIR", "IM0001"}, {}},
		{false, {"DICOMDIR", "IM0001", "notes.txt", "scan.PDF"}, {14, 14}},
	};
	for (CandidateCase const& c : cases)
	{
		SCOPED_TRACE(c.ignoreNonDicom);
		DatasetCache cache(64);
		vt::Records records(cache);
		// Pre-filled to show that loadFromFolder appends to the list and does not clear it.
		std::vector<std::string> fileNames = {"kept"};
		cache.loadFromFolder(dir.path(), false, &fileNames, nullptr, false, c.ignoreNonDicom);
		std::vector<std::string> expected = {"kept"};
		for (auto const& name : c.files)
			expected.push_back(dir.file(name));
		EXPECT_EQ(fileNames, expected);
		std::vector<int> codes;
		for (auto const& e : records.all())
			codes.push_back(int(e.code));
		EXPECT_EQ(codes, c.codes);
		// The guard keeps the indexing in range when the codes check above has already failed.
		if (!c.ignoreNonDicom && records.all().size() == 2)
		{
			// The empty-file message has no colon and no parenthesis, unlike the read failure.
			EXPECT_EQ(records.all()[0].message, "File is empty " + dir.file("empty"));
			EXPECT_TRUE(
				String::startsWith(records.all()[1].message, "Could not read file: " + dir.file("junk.dcm") + " ("));
		}
	}
}

TEST(DatasetCacheFolder, AFileGivenAsFolderIsLoadedAsFile)
{
	std::string const file = vt::pydicomFile("MR_small.dcm");
	DatasetCache cache(16);
	vt::Records records(cache);
	std::vector<std::string> fileNames = {"kept"};
	// A file passed as the folder is loaded as one dataset. Its path is not appended to fileNames,
	// and one notice (code 8, type 0) records the fallback.
	auto const datasets = cache.loadFromFolder(file, true, &fileNames);
	ASSERT_EQ(datasets.size(), 1u);
	EXPECT_EQ(fileNames, std::vector<std::string>{"kept"});
	auto const all = records.all();
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(int(all[0].code), 8);
	EXPECT_EQ(int(all[0].type), 0);
	EXPECT_EQ(all[0].message, "Path '" + file + "' is not a folder. Loading as file.");
}

TEST(DatasetCacheFolder, EmptyFolderGivesNothing)
{
	vt::ScratchDir dir("cache-empty");
	DatasetCache cache(16);
	cache.setParseThreads(3);
	vt::Records records(cache);
	vt::LogCapture log;
	std::vector<std::string> fileNames = {"kept"};
	EXPECT_TRUE(cache.loadFromFolder(dir.path(), true, &fileNames).empty());
	EXPECT_EQ(fileNames, std::vector<std::string>{"kept"});
	EXPECT_TRUE(records.all().empty());
	EXPECT_EQ(cache.size(), 0u);
	// The thread count is logged even when the folder is empty, on channel "DICOM" rather than the
	// "Dicom" channel of the option errors.
	EXPECT_EQ(log.count(Log::Level::Trace, "DICOM", "Using 3 threads for loading."), 1u);
}

TEST(DatasetCacheFolder, CancelKeepsWhatWasHandedOnAndCachesIt)
{
	DatasetCache cache(256);
	// Progress is expected at steps 0, 8 and 16. The cancel at 16 leaves exactly 16 datasets
	// returned, named and cached.
	CancelAtStep progress(16);
	std::vector<std::string> fileNames;
	auto const datasets = cache.loadFromFolder(dicomDirTests(), true, &fileNames, &progress);
	EXPECT_TRUE(progress.isCanceled());
	EXPECT_EQ(datasets.size(), 16u);
	EXPECT_EQ(fileNames.size(), 16u);
	EXPECT_EQ(cache.size(), 16u);
	for (auto const& name : fileNames)
		EXPECT_TRUE(cache.contains(Url::fromLocalFile(name))) << name;
	EXPECT_EQ(progress.steps, (std::vector<int>{0, 8, 16}));
}

TEST(DatasetCacheFolder, TheFirstFilesSurviveEvictionAndCachedFilesAreNotReadAgain)
{
	vt::ScratchDir dir("cache-evict");
	std::string const ct = vt::pydicomFile("CT_small.dcm");
	for (int i = 1; i <= 40; ++i)
		copyFile(ct, dir.file("ct" + std::to_string(i)));

	// A capacity of 1 cannot hold all 40 files, so some are evicted.
	DatasetCache cache(1);
	auto const first = cache.loadFromFolder(dir.path(), false);
	ASSERT_EQ(first.size(), 40u);
	std::uint64_t const kept = cache.size();
	ASSERT_GT(kept, 1u);
	ASSERT_LT(kept, 40u);
	// The cached files must be a prefix in natural order. For example, with kept = 5, ct1 to ct5
	// are cached and ct6 to ct40 are not.
	for (int i = 1; i <= 40; ++i)
		EXPECT_EQ(cache.contains(Url::fromLocalFile(dir.file("ct" + std::to_string(i)))), std::uint64_t(i) <= kept)
			<< i;

	// The cached files are served without parsing them again (the very objects come back), as long as they are
	// the files they were read from: a file replaced since is read again.
	std::filesystem::remove(dir.file("ct1"));
	copyFile(vt::pydicomFile("MR_small.dcm"), dir.file("ct1"));
	vt::Records records(cache);
	auto const second = cache.loadFromFolder(dir.path(), false);
	ASSERT_EQ(second.size(), 40u);
	EXPECT_NE(second[0], first[0]);
	EXPECT_EQ(vt::textOf(*second[0], DCM_Modality), "MR");
	// Indices 1 to kept-1 are ct2 to ct{kept}, still cached, so the same objects come back.
	for (std::size_t i = 1; i < kept; ++i)
		EXPECT_EQ(second[i], first[i]) << i;
	EXPECT_TRUE(records.all().empty());
}

TEST(DatasetCacheFolder, SymlinkLoopsAndFifosNeitherHangNorCrash)
{
	vt::ScratchDir dir("cache-hostile");
	copyFile(vt::pydicomFile("CT_small.dcm"), dir.file("ct.dcm"));
	std::filesystem::create_directory(dir.file("sub"));
	copyFile(vt::pydicomFile("MR_small.dcm"), dir.file("sub/mr.dcm"));
	// sub/loop leads back to the scratch folder, a and b point at each other, and the two FIFOs
	// would block a reader that has no writer. The scan must return only the two real files, with
	// mr.dcm once.
	std::filesystem::create_directory_symlink(dir.path(), dir.file("sub/loop"));
	std::filesystem::create_symlink(dir.file("b"), dir.file("a"));
	std::filesystem::create_symlink(dir.file("a"), dir.file("b"));
	ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
	ASSERT_EQ(::mkfifo(dir.file("sub/pipe.dcm").c_str(), 0600), 0);

	for (bool ignoreNonDicom : {true, false})
	{
		SCOPED_TRACE(ignoreNonDicom);
		DatasetCache cache(16);
		vt::Records records(cache);
		std::vector<std::string> fileNames;
		auto const datasets = cache.loadFromFolder(dir.path(), true, &fileNames, nullptr, false, ignoreNonDicom);
		EXPECT_EQ(fileNames, (std::vector<std::string>{dir.file("ct.dcm"), dir.file("sub/mr.dcm")}));
		EXPECT_TRUE(records.all().empty());
	}
}

// Only a load of whole files (loadAll) holds file bytes in flight. A bound below every file's size lets one file
// through at a time; a bound of the largest file also hands the read buffers on from file to file. Either way
// every file loads whole, as the toolkit reads it.
TEST(DatasetCacheFolder, ABoundOnBytesInFlightStillLoadsEveryFileWhole)
{
	std::vector<std::string> const expected = dicomFilesInNaturalOrder(dicomDirTests(), true);
	std::uintmax_t largest = 0;
	for (std::string const& path : expected)
		largest = std::max(largest, std::filesystem::file_size(path));
	// A bound of 1 is below every file's size. A bound equal to the largest file lets its buffers
	// be handed on.
	for (std::uint64_t bound : {std::uint64_t(1), std::uint64_t(largest)})
	{
		SCOPED_TRACE(bound);
		DatasetCache cache(0);
		cache.setParseThreads(2);
		cache.setMaxBytesInFlight(bound);
		std::vector<std::string> fileNames;
		// The fifth argument, true, requests whole files. A capacity of 0 leaves the cache empty
		// afterwards.
		auto const datasets = cache.loadFromFolder(dicomDirTests(), true, &fileNames, nullptr, true);
		ASSERT_EQ(datasets.size(), 89u);
		ASSERT_EQ(fileNames, expected);
		for (std::size_t i = 0; i < datasets.size(); ++i)
		{
			// A good result with 0 is taken as every value having been read into memory.
			EXPECT_TRUE(Dicom::Utils::checkUnreadValueLengths(*datasets[i], 0).good()) << "not whole: " << fileNames[i];
			EXPECT_EQ(vt::textOf(*datasets[i], DCM_SOPInstanceUID), sopInstanceUidOf(fileNames[i])) << fileNames[i];
		}
		EXPECT_EQ(cache.size(), 0u);
	}
}

TEST(DatasetCacheFolder, Cp246FileInAFolderIsReadAgain)
{
	vt::ScratchDir dir("cache-cp246-folder");
	std::string const path = vt::writeCp246Fixture(dir.file("cp246.dcm"));
	copyFile(vt::pydicomFile("CT_small.dcm"), dir.file("ct.dcm"));
	DatasetCache cache(16);
	vt::Records records(cache);
	auto const datasets = cache.loadFromFolder(dir.path(), false);
	ASSERT_EQ(datasets.size(), 2u);
	// cp246.dcm sorts before ct.dcm ('p' before 't'), so it is the first dataset. The CT file adds
	// no record.
	EXPECT_EQ(vt::textOf(*datasets[0], DCM_PatientName), "Cp246^Fixture");
	EXPECT_TRUE(dcmEnableCP246Support.get());
	auto const all = records.all();
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(int(all[0].code), 11);
	EXPECT_EQ(all[0].message,
		path + " was loaded without CP 246 support. This might affect the values of certain private tags.");
}

// Files that parse only with the toolkit's reading of UN content switched off are read again so, while the other
// files of the folder are read on other threads. A file nested too deep in that reading alone (its UN content in the
// dataset's syntax) is refused with a record however the reads fall: in the reading in force the toolkit fails on it,
// and a read of it that falls within the other reading is ended by the stack it takes.
TEST(DatasetCacheFolder, ReadsBesideAReadWithoutCp246AreWalkedAsTheyAreParsed)
{
	vt::ScratchDir dir("cache-cp246-beside");
	std::string const deep =
		vt::nestingWayFile(vt::NestingWay::UnContentInOuterSyntax, vt::WayEncoding::ExplicitLittle, 10000);
	// Eight files of each kind let the threads mix retries of cp246 files with reads of deep
	// files.
	for (int i = 0; i < 8; ++i)
	{
		vt::writeCp246Fixture(dir.file("cp246-" + std::to_string(i) + ".dcm"));
		std::ofstream(dir.file("deep-" + std::to_string(i) + ".dcm"), std::ios::binary)
			.write(deep.data(), std::streamsize(deep.size()));
	}
	// Ten rounds, because which reads overlap depends on thread timing.
	for (int load = 0; load < 10; ++load)
	{
		SCOPED_TRACE(load);
		DatasetCache cache(0);
		vt::Records records(cache);
		auto const datasets = cache.loadFromFolder(dir.path(), false);
		// Only the eight cp246 files load; every deep file is refused.
		EXPECT_EQ(datasets.size(), 8u);
		std::size_t refused = 0;
		// Only records naming a deep file are counted, so the cp246 retry notices do not change
		// the tally.
		for (auto const& record : records.all())
			refused += record.message.find("deep-") != std::string::npos;
		EXPECT_EQ(refused, 8u);
		EXPECT_TRUE(dcmEnableCP246Support.get());
	}
}

} // namespace
