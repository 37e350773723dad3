// Loading single files (and DICOMDIR files) through the cache.
#include "Support.h"

#include <VexalumaFramework/Core/String.h>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

using namespace Vexaluma;
namespace vt = Vexaluma::Test;
using Vexaluma::Dicom::DatasetCache;
using Vexaluma::Filesystem::Url;

namespace {

// Reads the whole file as raw bytes. A path that cannot be opened yields an empty string, and the
// caller then fails to find what it searches for.
std::string readAll(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates the file and writes the bytes back. The fixture writer uses it to replace the file the
// toolkit saved with the patched bytes.
void writeAll(std::string const& path, std::string const& bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), std::streamsize(bytes.size()));
}

} // namespace

namespace Vexaluma::Test {

// A file that parses only when undefined-length UN attributes are read as explicit VR: a private sequence
// whose items are encoded in explicit VR is stored as UN of undefined length. Read as the standard says
// (implicit VR inside), the item's element lengths come out larger than the item.
std::string writeCp246Fixture(std::string const& path)
{
	// Builds a small Secondary Capture dataset with one private sequence holding one item, so the
	// file has exactly one element for the byte patch below to find.
	DcmFileFormat file;
	DcmDataset* dataset = file.getDataset();
	dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.246.1");
	dataset->putAndInsertString(DCM_PatientName, "Cp246^Fixture");
	// The private creator at (0009,0010) reserves the block (0009,10xx), so the sequence
	// (0009,1010) and the string (0009,1011) inside its item belong to this creator.
	dataset->putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "VEXALUMA TEST");
	auto* sequence = new DcmSequenceOfItems(DcmTag(0x0009, 0x1010, EVR_SQ));
	auto* item = new DcmItem();
	item->putAndInsertString(DcmTag(0x0009, 0x1011, EVR_LO), "ABCD");
	sequence->append(item);
	dataset->insert(sequence);
	// Explicit VR little endian with explicit lengths gives the sequence and its item defined
	// lengths and writes the item's elements in explicit VR. That is the encoding the patch then
	// relabels as UN.
	OFCondition const saved = file.saveFile(path.c_str(), EXS_LittleEndianExplicit, EET_ExplicitLength);
	if (saved.bad())
		throw std::runtime_error(saved.text());

	std::string bytes = readAll(path);
	// This is the sequence element as saved: its tag, the letters SQ and two reserved zero bytes.
	// Its 4-byte length follows at offset 8 from the match.
	std::string const header("\x09\x00\x10\x10SQ\x00\x00", 8);
	std::size_t const at = bytes.find(header);
	if (at == std::string::npos)
		throw std::runtime_error("sequence not found in the fixture");
	std::uint32_t length = 0;
	// Keeps the sequence's defined length so the end of its value can still be found after the
	// length field is overwritten.
	std::memcpy(&length, bytes.data() + at + 8, 4);
	// In explicit VR, UN has the same reserved bytes and 4-byte length as SQ, so only the two VR
	// letters change and no later offset moves.
	bytes.replace(at + 4, 2, "UN");
	// All bits set is the undefined length, so a reader must find the end of the value through a
	// delimiter instead of a count.
	bytes.replace(at + 8, 4, std::string(4, '\xff'));
	// The delimiter goes right after the old value, which starts 12 bytes past the header. For
	// example, with a length of 26 the value ends at at + 37 and the delimiter is inserted at at +
	// 38.
	bytes.insert(at + 12 + length, std::string("\xfe\xff\xdd\xe0\x00\x00\x00\x00", 8));
	writeAll(path, bytes);
	// Returns the path so callers can write the fixture and take its path in one expression.
	return path;
}

} // namespace Vexaluma::Test

namespace {

// The toolkit's own view of each file: its SOP Instance UID, or the condition text of a failed read.
struct Reference
{
	// Empty when dcmdump printed no (0008,0018) line under the file's header.
	std::string uid;
	// The text between "E: dcmdump: " and ": reading file: " on the error line. It stays empty
	// when the toolkit read the file.
	std::string failure;
};

std::map<std::string, Reference> dcmdumpReferences(std::string const& folder)
{
	// One run over all files: values on standard output under a header per file, failures on standard error
	// naming their file.
	std::string const command = "cd " + vt::shellQuote(folder) + " && dcmdump +F +uc +P SOPInstanceUID *.dcm";
	std::string const values = vt::runCommand(command + " 2>/dev/null");
	// Both runs use the same command. Here 2>&1 sends standard error into the captured pipe before
	// standard output is sent to /dev/null, so only error lines are captured. The run above keeps
	// only standard output.
	std::string const errors = vt::runCommand(command + " 2>&1 >/dev/null");

	// Keyed by full path. The std::map makes the test below visit the files in sorted path order.
	std::map<std::string, Reference> references;
	std::string current;
	for (std::string const& line : String::split(values, "\n", String::SkipEmpty))
	{
		if (String::startsWith(line, "# dcmdump ("))
		{
			// The name after "): " is relative to folder, because the command ran there.
			// operator[] creates the entry, so a file without a UID still appears.
			current = folder + "/" + line.substr(line.find("): ") + 3);
			references[current];
		}
		else if (!current.empty() && String::startsWith(line, "(0008,0018)") && references[current].uid.empty())
		{
			// Only the first (0008,0018) line after a header counts. The UID is the text between
			// the brackets.
			std::size_t const open = line.find('[');
			std::size_t const close = line.find(']', open);
			if (open != std::string::npos && close != std::string::npos)
				references[current].uid = line.substr(open + 1, close - open - 1);
		}
	}
	std::string const marker = ": reading file: ";
	for (std::string const& line : String::split(errors, "\n", String::SkipEmpty))
	{
		std::size_t const at = line.find(marker);
		// Warnings and any other line without both the prefix and the marker are skipped.
		if (!String::startsWith(line, "E: dcmdump: ") || at == std::string::npos)
			continue;
		std::string const file = folder + "/" + line.substr(at + marker.size());
		// 12 is the length of "E: dcmdump: ". For example, with the marker found at 40, the
		// failure is the 28 characters from offset 12.
		references[file].failure = line.substr(12, at - 12);
	}
	return references;
}

TEST(DatasetCacheFile, EveryPydicomFileLoadsAsTheToolkitReadsIt)
{
	std::string const folder = vt::dataPath("pydicom/test_files");
	auto const references = dcmdumpReferences(folder);
	// With dcmdump missing or the folder empty, the map would be empty and the loop would check
	// nothing. This bound turns that into a failure.
	ASSERT_GT(references.size(), 60u);

	DatasetCache cache(512);
	vt::Records records(cache);
	std::size_t failures = 0;
	std::set<std::string> loaded;
	for (auto const& [path, reference] : references)
	{
		SCOPED_TRACE(path);
		// Cleared for each file, so the checks below see only the records of this load.
		records.clear();
		std::shared_ptr<DcmDataset> dataset = cache.loadFromFile(path);
		auto const all = records.all();
		// When the toolkit fails on the file, the cache must also fail. It must leave exactly one
		// record (code 6, type 2) that embeds the toolkit's own condition text, and it must cache
		// nothing.
		if (!reference.failure.empty())
		{
			++failures;
			EXPECT_FALSE(dataset);
			ASSERT_EQ(all.size(), 1u);
			EXPECT_EQ(int(all[0].code), 6);
			EXPECT_EQ(int(all[0].type), 2);
			// The path is passed through Url, so the expected message uses the same local form the
			// cache reports.
			EXPECT_EQ(all[0].message,
				"Could not load file: " + Url::fromLocalFile(path).toLocalFile() + " (" + reference.failure + ")");
			EXPECT_FALSE(cache.contains(Url::fromLocalFile(path)));
			continue;
		}
		ASSERT_TRUE(dataset);
		// Other records are allowed on a successful load, but none with the failure code 6.
		for (auto const& e : all)
			EXPECT_NE(int(e.code), 6) << e.message;
		std::string const uid = vt::textOf(*dataset, DCM_SOPInstanceUID);
		// An empty reference means dcmdump printed no UID, which textOf reports as "<absent>".
		EXPECT_EQ(uid, reference.uid.empty() ? "<absent>" : reference.uid);
		// A successful load is cached: the very same shared_ptr comes back.
		EXPECT_EQ(cache.loadFromCache(Url::fromLocalFile(path)), dataset);
		loaded.insert(path.substr(path.rfind('/') + 1));
	}
	// At least three failing files keep the failure branch exercised.
	EXPECT_GE(failures, 3u);
	// These files must land in the success branch, not among the failures.
	for (char const* name : {"image_dfl.dcm", "MR_small_bigendian.dcm", "CT_small.dcm", "rtdose_rle.dcm"})
		EXPECT_EQ(loaded.count(name), 1u) << name;
}

TEST(DatasetCacheFile, ASecondLoadServesTheCachedObjectWithoutTouchingTheFile)
{
	vt::ScratchDir dir("cache-file");
	std::string const path = dir.file("ct.dcm");
	std::filesystem::copy_file(vt::pydicomFile("CT_small.dcm"), path);

	DatasetCache cache(64);
	vt::Records records(cache);
	auto const first = cache.loadFromFile(path, nullptr, true);
	ASSERT_TRUE(first);
	// With the file gone, the following loads can only succeed from the cache.
	std::filesystem::remove(path);
	EXPECT_EQ(cache.loadFromFile(path), first);
	// The sub folder does not exist, so this path can only match if it is normalized as text, not
	// resolved on disk.
	EXPECT_EQ(cache.loadFromFile(dir.path() + "/./sub/../ct.dcm"), first) << "the same file by another spelling";
	// Cache hits leave no records.
	EXPECT_TRUE(records.all().empty());

	// Without a cache every call reads the file again.
	std::filesystem::copy_file(vt::pydicomFile("CT_small.dcm"), path);
	// With a capacity of 0 nothing is kept, so each call parses again and returns a distinct
	// object while size stays 0.
	DatasetCache none(0);
	auto const a = none.loadFromFile(path);
	auto const b = none.loadFromFile(path);
	ASSERT_TRUE(a && b);
	EXPECT_NE(a, b);
	EXPECT_EQ(none.size(), 0u);
}

TEST(DatasetCacheFile, FailuresGiveOneRecordAndAHintForOddPaths)
{
	struct PathCase
	{
		std::string path;
		bool hint;
	};
	// The hint is expected only for paths that start with two slashes or two backslashes.
	// README.txt exists but is not DICOM, so it fails without a hint.
	std::vector<PathCase> const cases = {
		{"/no/such/folder/file.dcm", false},
		{"//no/such/share/file.dcm", true},
		{"\\no\\such\\file.dcm", true},
		{vt::dataPath("pydicom/test_files/README.txt"), false},
	};
	for (PathCase const& c : cases)
	{
		SCOPED_TRACE(c.path);
		DatasetCache cache(16);
		vt::Records records(cache);
		EXPECT_FALSE(cache.loadFromFile(c.path));
		auto const all = records.all();
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(int(all[0].code), 6);
		EXPECT_EQ(int(all[0].type), 2);
		EXPECT_TRUE(String::startsWith(all[0].message, "Could not load file: ")) << all[0].message;
		// In the source the literal holds two backslashes. The hint sits before the closing
		// parenthesis of the message, so it must be the message's exact suffix.
		std::string const hint = " - File path starts with '//' or '\\\\')";
		// The size test keeps compare from starting before the message when the message is shorter
		// than the hint.
		bool const hasHint = all[0].message.size() > hint.size() &&
			all[0].message.compare(all[0].message.size() - hint.size(), hint.size(), hint) == 0;
		EXPECT_EQ(hasHint, c.hint) << all[0].message;
		// With or without the hint, the message ends with the closing parenthesis.
		EXPECT_EQ(all[0].message.back(), ')');
		EXPECT_EQ(cache.size(), 0u);
	}
}

TEST(DatasetCacheFile, DicomdirGivesTheDirectoryDataset)
{
	DatasetCache cache(16);
	vt::Records records(cache);
	// A DICOMDIR loads like any other file and yields its directory dataset.
	auto const dataset = cache.loadFromFile(vt::dataPath("pydicom/test_files/dicomdirtests/DICOMDIR"));
	ASSERT_TRUE(dataset);
	// Named with a trailing underscore so it does not hide the records collector above.
	DcmSequenceOfItems* records_ = nullptr;
	ASSERT_TRUE(dataset->findAndGetSequence(DCM_DirectoryRecordSequence, records_).good());
	ASSERT_NE(records_, nullptr);
	EXPECT_GT(records_->card(), 30u);
	EXPECT_TRUE(records.all().empty());
}

TEST(DatasetCacheFile, Cp246FileIsReadAgainWithoutCp246Support)
{
	vt::ScratchDir dir("cache-cp246");
	std::string const path = vt::writeCp246Fixture(dir.file("cp246.dcm"));
	{
		DcmFileFormat plain;
		// Only the codes are compared. A plain toolkit read must fail with "element length larger
		// than item", or the fixture would not exercise the retry.
		ASSERT_EQ(plain.loadFile(path.c_str()).code(), OFCondition(EC_ElemLengthLargerThanItem).code())
			<< "the fixture must fail as intended";
	}

	DatasetCache cache(16);
	vt::Records records(cache);
	auto const dataset = cache.loadFromFile(path);
	ASSERT_TRUE(dataset);
	// The retry turns the process-wide CP 246 flag off for its read and must leave it on again.
	EXPECT_TRUE(dcmEnableCP246Support.get());
	EXPECT_EQ(vt::textOf(*dataset, DCM_PatientName), "Cp246^Fixture");
	auto const all = records.all();
	// The retry is reported by one record with code 11 and type 0, and the dataset is still
	// returned.
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(int(all[0].code), 11);
	EXPECT_EQ(int(all[0].type), 0);
	EXPECT_EQ(all[0].message,
		path + " was loaded without CP 246 support. This might affect the values of certain private tags.");

	// With the support switched off by the host, the first read succeeds and nothing is recorded.
	DatasetCache other(16);
	vt::Records otherRecords(other);
	// Restored right after the load, because the flag is process-wide and the following checks and
	// tests expect it on.
	dcmEnableCP246Support.set(OFFalse);
	auto const again = other.loadFromFile(path);
	dcmEnableCP246Support.set(OFTrue);
	EXPECT_TRUE(again);
	EXPECT_TRUE(otherRecords.all().empty());
}

// The same file with its dataset deflated gets the same retry, from a file and in a folder.
TEST(DatasetCacheFile, DeflatedCp246FileIsReadAgainOnBothRoads)
{
	vt::ScratchDir dir("cache-cp246-deflated");
	// Written one level above the scratch folder, so the folder load below finds only the deflated
	// file. It is removed once the script has read it.
	std::string const plain = vt::writeCp246Fixture(dir.path() + "/../cp246-plain.dcm");
	std::string const path = dir.file("cp246.dcm");
	int exitCode = -1;
	// The script copies the bytes up to the meta header and swaps the transfer syntax UID in the
	// meta header for the deflated one. The old UID takes 20 bytes with its pad and the new one
	// 22, so the element length is rewritten and the meta group length grows by 2. The dataset
	// after the meta header is raw-deflated (wbits -15, no zlib header).
	std::string const output = vt::runPython(R"(
import struct, sys, zlib
src, dst = sys.argv[1], sys.argv[2]
b = open(src, 'rb').read()
length = struct.unpack_from('<I', b, 140)[0]
meta_end = 144 + length
meta = bytearray(b[132:meta_end])
old, new = b'1.2.840.10008.1.2.1\x00', b'1.2.840.10008.1.2.1.99'
i = meta.index(old)
struct.pack_into('<H', meta, i - 2, len(new))
meta[i:i + len(old)] = new
struct.pack_into('<I', meta, 8, length + len(new) - len(old))
z = zlib.compressobj(9, zlib.DEFLATED, -15)
open(dst, 'wb').write(b[:132] + bytes(meta) + z.compress(b[meta_end:]) + z.flush())
)",
		{plain, path}, &exitCode);
	std::filesystem::remove(plain);
	ASSERT_EQ(exitCode, 0) << output;
	// Checks that the rewritten meta header names the deflated transfer syntax.
	ASSERT_NE(readAll(path).find(UID_DeflatedExplicitVRLittleEndianTransferSyntax), std::string::npos);

	for (bool folder : {true, false})
	{
		SCOPED_TRACE(folder ? "folder" : "file");
		// A capacity of 0 keeps each road's load from being served by a cache.
		DatasetCache cache(0);
		vt::Records records(cache);
		std::shared_ptr<DcmDataset> const dataset = vt::loadOneFile(cache, dir.path(), path, folder);
		// On failure, the first record's message is shown.
		ASSERT_TRUE(dataset) << (records.all().empty() ? "" : records.all().front().message);
		EXPECT_EQ(vt::textOf(*dataset, DCM_PatientName), "Cp246^Fixture");
		EXPECT_TRUE(dcmEnableCP246Support.get());
		auto const all = records.all();
		// On both roads the only record is the retry notice.
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(all[0].message,
			path + " was loaded without CP 246 support. This might affect the values of certain private tags.");
	}
}

} // namespace

namespace {

// A failed stat leaves the zeroed struct, so the time returned is zero.
timespec modifiedOf(std::string const& path)
{
	struct stat status
	{};
	::stat(path.c_str(), &status);
	return status.st_mtim;
}

void setModified(std::string const& path, timespec when)
{
	// The first entry is the access time and the second the modification time; both are set to the
	// given time. A flag of 0 follows symlinks.
	timespec const times[2] = {when, when};
	::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Reads the pixel data of a dataset (from its file when it stayed there).
OFCondition readPixels(DcmDataset& dataset, std::vector<Uint16>& pixels)
{
	DcmElement* element = nullptr;
	// The condition of the first failing step is returned. On any failure, or when the array comes
	// back null, pixels is left unchanged.
	OFCondition condition = dataset.findAndGetElement(DCM_PixelData, element);
	Uint16* values = nullptr;
	if (condition.good())
		condition = element->getUint16Array(values);
	if (condition.good() && values)
		pixels.assign(values, values + element->getLength() / sizeof(Uint16));
	return condition;
}

// A dataset whose pixels stayed in its file reads them only from the version of the file it was parsed from.
// However the file changed, a later read of the old dataset's pixels is refused, and the next load parses the
// file again: the new header comes with the new pixels. A file that is gone is a failed load.
TEST(DatasetCacheFile, AChangedFileIsReadAgainAndTheOldVersionsValuesAreRefused)
{
	struct Change
	{
		char const* name;
		std::function<void(std::string const&)> apply;
		// The patient name the next load must show.
		std::string newName; ///< empty: the file is gone
	};
	// The cases change the size, only the time, or neither. The third case keeps size and time
	// equal, so the new file differs only in being another file at the same path. The last case
	// removes the file.
	Change const changes[] = {
		{"rewritten in place with another size",
			[](std::string const& path) { vt::saveCtSlice(path, "New^Patient^Name", 2000); }, "New^Patient^Name"},
		{"rewritten in place with the same size, a second later",
			[](std::string const& path) {
				// Taken before the rewrite. The new name is as long as Old^Name, and the time is
				// moved one second past the old one.
				timespec later = modifiedOf(path);
				vt::saveCtSlice(path, "New^Name", 2000);
				later.tv_sec += 1;
				setModified(path, later);
			},
			"New^Name"},
		{"replaced by a file of the same size and time",
			[](std::string const& path) {
				timespec const same = modifiedOf(path);
				// Written beside the old file and renamed over it, with the old modification time
				// copied onto it first.
				vt::saveCtSlice(path + ".new", "New^Name", 2000);
				setModified(path + ".new", same);
				std::filesystem::rename(path + ".new", path);
			},
			"New^Name"},
		{"removed", [](std::string const& path) { std::filesystem::remove(path); }, ""},
	};
	for (bool folder : {false, true})
		for (Change const& change : changes)
		{
			SCOPED_TRACE(std::string(folder ? "folder, " : "file, ") + change.name);
			vt::ScratchDir dir("cache-changed");
			std::string const path = dir.file("ct.dcm");
			vt::saveCtSlice(path, "Old^Name", 100);
			DatasetCache cache(64);
			vt::Records records(cache);
			// The folder road takes the first dataset of a flat scan of the scratch folder, which
			// holds only ct.dcm when a load runs.
			auto const load = [&]() -> std::shared_ptr<DcmDataset> {
				if (!folder)
					return cache.loadFromFile(path);
				auto const all = cache.loadFromFolder(dir.path(), false);
				return all.empty() ? nullptr : all.front();
			};
			auto const old = load();
			ASSERT_TRUE(old);
			// Before the change, the second load must be a cache hit.
			ASSERT_EQ(load(), old) << "an unchanged file is served from the cache";
			change.apply(path);

			std::vector<Uint16> pixels;
			OFCondition const refused = readPixels(*old, pixels);
			EXPECT_TRUE(refused.bad());
			// For a removed file the message carries the system's error text; for any other change
			// it says the file was changed.
			EXPECT_EQ(std::string(refused.text()),
				path +
					(change.newName.empty() ? " is gone or cannot be read (No such file or directory)"
											: " was changed after it was read"));
			EXPECT_TRUE(pixels.empty());

			auto const fresh = load();
			if (change.newName.empty())
			{
				EXPECT_FALSE(fresh);
				EXPECT_FALSE(cache.loadFromCache(Url::fromLocalFile(path)));
				EXPECT_EQ(cache.size(), 0u);
				// A removed file makes the file road record one failure. The folder scan finds no
				// file, so it records nothing.
				EXPECT_EQ(records.count(6), folder ? 0u : 1u);
				continue;
			}
			ASSERT_TRUE(fresh);
			EXPECT_NE(fresh, old);
			EXPECT_EQ(vt::textOf(*fresh, DCM_PatientName), change.newName);
			ASSERT_TRUE(readPixels(*fresh, pixels).good());
			// The file was rewritten with 2000 where the original used 100, so matching these
			// pixels proves that the new header and the new pixels came together.
			EXPECT_EQ(pixels, vt::slicePixels(2000));
			EXPECT_TRUE(records.all().empty());
		}
}

} // namespace
