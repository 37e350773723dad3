// Reading locations: several entries with progress and cancellation, DICOMDIR records that try to leave their
// folder, and hostile location texts.
#include "Common/DatasetFile.h"
#include "Common/LogCapture.h"
#include "Common/ScratchDir.h"
#include "Common/SmallEnhancedMr.h"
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
#include <set>
#include <sstream>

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

TEST_F(DicomIoRead, EnhancedAndMultiFrameClassesTheRegistryLacksAreNotGivenAMadeUpGeometry)
{
	// An Enhanced MR Color Image (RGB, made by pydicom from three frames of nibabel's philips_mprage) and the same
	// grey Enhanced MR under every enhanced class of the toolkit's dictionary that the registry has no loader for:
	// each lies where its functional groups say, as the grey Enhanced MR does, never with a spacing and position
	// of the fall-back loader's making. Multi-frame classes without a patient plane (an XA made of pydicom's
	// CT_small without Image Position and Orientation) are images without a position, not a volume made up.
	std::string const grey = m_dir.file("enhanced-mr.dcm");
	ASSERT_NO_THROW(Vexaluma::Test::writeSmallEnhancedMr(grey));
	auto const load = [](std::string const& path, std::vector<std::string>& records) {
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		algorithm.setLocation(path);
		algorithm.compute();
		for (auto const& e : algorithm.caughtErrors())
			records.push_back(e.message);
		OwningDataList output = algorithm.takeOutput();
		auto const images = output.dataListView().getImages();
		std::unique_ptr<SharedImageSet> set;
		if (algorithm.status() == 0 && images.size() == 1)
			set = images[0]->clone();
		return set;
	};
	std::vector<std::string> greyRecords;
	auto const reference = load(grey, greyRecords);
	ASSERT_TRUE(reference) << ::testing::PrintToString(greyRecords);
	ASSERT_EQ(reference->get(0)->descriptor().slices, 3);
	ASSERT_TRUE(reference->get(0)->descriptor().isMetric);

	std::string const color = m_dir.file("enhanced-mr-color.dcm");
	ASSERT_NO_THROW(Vexaluma::Test::writeEnhancedMrColor(grey, color));
	static char const* const relabel = R"(
import sys
import pydicom
source, out, sop = sys.argv[1], sys.argv[2], sys.argv[3]
ds = pydicom.dcmread(source)
if sys.argv[4] == 'noplane':
    del ds.ImagePositionPatient
    del ds.ImageOrientationPatient
ds.SOPClassUID = sop
ds.file_meta.MediaStorageSOPClassUID = sop
ds.save_as(out, write_like_original=False)
print('ok')
)";
	struct Case
	{
		char const* sopClass;
		char const* form; // "rgb", "grey", or "noplane" (pydicom's CT_small without a plane)
	};
	Case const cases[] = {
		{UID_EnhancedMRColorImageStorage, "rgb"},
		{UID_EnhancedUSVolumeStorage, "grey"},
		{UID_EnhancedXAImageStorage, "grey"},
		{UID_EnhancedXRFImageStorage, "grey"},
		{UID_BreastTomosynthesisImageStorage, "grey"},
		{UID_BreastProjectionXRayImageStorageForPresentation, "grey"},
		{UID_BreastProjectionXRayImageStorageForProcessing, "grey"},
		{UID_IntravascularOpticalCoherenceTomographyImageStorageForPresentation, "grey"},
		{UID_IntravascularOpticalCoherenceTomographyImageStorageForProcessing, "grey"},
		{UID_OphthalmicTomographyImageStorage, "grey"},
		{UID_OphthalmicOpticalCoherenceTomographyEnFaceImageStorage, "grey"},
		{UID_OphthalmicOpticalCoherenceTomographyBscanVolumeAnalysisStorage, "grey"},
		{UID_ParametricMapStorage, "grey"},
		{UID_VLWholeSlideMicroscopyImageStorage, "grey"},
		{UID_XRayAngiographicImageStorage, "noplane"},
		{UID_XRayRadiofluoroscopicImageStorage, "noplane"},
		{UID_OphthalmicPhotography8BitImageStorage, "noplane"},
		{UID_OphthalmicPhotography16BitImageStorage, "noplane"},
	};
	int number = 0;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(std::string(dcmFindNameOfUID(c.sopClass, c.sopClass)) + ", " + c.form);
		std::string const path = m_dir.file("relabelled" + std::to_string(number++) + ".dcm");
		bool const noPlane = std::strcmp(c.form, "noplane") == 0;
		int status = -1;
		std::string const written = Vexaluma::Test::runPython(relabel,
			{noPlane ? Vexaluma::Test::pydicomFile("CT_small.dcm") : std::strcmp(c.form, "rgb") == 0 ? color : grey, path,
				c.sopClass, c.form},
			&status);
		ASSERT_EQ(written, "ok\n");
		std::vector<std::string> records;
		auto const set = load(path, records);
		ASSERT_TRUE(set) << ::testing::PrintToString(records);
		for (std::string const& record : records)
			EXPECT_EQ(record.find("Missing mandatory element"), std::string::npos) << record;
		ImageDescriptor const& d = set->get(0)->descriptor();
		if (noPlane)
		{
			bool withoutPlane = false;
			set->properties().param(Dicom::MultiFrameImageIOD::withoutPlaneProperty, withoutPlane);
			EXPECT_TRUE(withoutPlane) << "a plane was made up";
			continue;
		}
		EXPECT_EQ(set->mem(0)->channels(), std::strcmp(c.form, "rgb") == 0 ? 3 : 1);
		EXPECT_EQ(d.slices, 3);
		EXPECT_TRUE(d.isMetric);
		EXPECT_TRUE(d.spacing.isApprox(reference->get(0)->descriptor().spacing)) << d.spacing.transpose();
		EXPECT_TRUE(set->matrix(0).isApprox(reference->matrix(0))) << set->matrix(0);
	}
}

namespace {

// Secondary captures of 4 x 4 pixels, one series each, in one study, written at the given relative paths below a
// folder, with a DICOMDIR of them made by the toolkit's dcmmkdir. Prints each file's SOP Instance UID.
constexpr char const* makeMedia = R"PY(
import os, subprocess, sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

root, names = sys.argv[1], sys.argv[2:]
study = generate_uid()
for k, name in enumerate(names):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID = generate_uid()
    ds.StudyInstanceUID, ds.SeriesInstanceUID = study, generate_uid()
    ds.PatientName, ds.PatientID, ds.Modality, ds.ConversionType = 'MEDIA^TEST', 'MEDIA', 'OT', 'WSD'
    ds.StudyDate, ds.StudyTime, ds.AccessionNumber, ds.StudyID, ds.SeriesNumber, ds.InstanceNumber = \
        '20260101', '120000', '', '1', k + 1, 1
    ds.Rows = ds.Columns = 4
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    ds.PixelData = bytes(range(16))
    path = os.path.join(root, *name.split('/'))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ds.save_as(path, write_like_original=False)
    print(ds.SOPInstanceUID)
subprocess.run(['dcmmkdir', '-q', '+r'] + names, cwd=root, check=True, stdout=subprocess.DEVNULL)
)PY";

// Edits the records of a DICOMDIR, given by their stored index: "type:I:T" gives record I the type T, "lower:I:J"
// links record J (or nothing for -1) below record I. Every offset is then made right for the file as written, except
// that "root:N" sets the offsets of the root's first and last records to N. "deflate" writes the directory's dataset
// deflated at the end.
constexpr char const* editRecords = R"PY(
import os, sys, pydicom
path, edits = sys.argv[1], sys.argv[2:]
ds = pydicom.dcmread(path)
records = list(ds.DirectoryRecordSequence)
index = {r.seq_item_tell: i for i, r in enumerate(records)}
def links(r):
    return [t for t in ('OffsetOfTheNextDirectoryRecord', 'OffsetOfReferencedLowerLevelDirectoryEntity') if t in r]
at = {i: {t: index.get(getattr(r, t), -1) for t in links(r)} for i, r in enumerate(records)}
first, last = index[ds.OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity], \
    index[ds.OffsetOfTheLastDirectoryRecordOfTheRootDirectoryEntity]
root, deflate = None, False
for edit in edits:
    kind, i, value = (edit.split(':') + ['', ''])[:3]
    if kind == 'type':
        records[int(i)].DirectoryRecordType = value
    elif kind == 'lower':
        at[int(i)]['OffsetOfReferencedLowerLevelDirectoryEntity'] = int(value)
    elif kind == 'root':
        root = int(i)
    else:
        deflate = True
# Written once without links to learn where each record lands, then with the links to those places.
for i, r in enumerate(records):
    for t in at[i]:
        setattr(r, t, 0)
ds.save_as(path, write_like_original=True)
tells = [r.seq_item_tell for r in pydicom.dcmread(path).DirectoryRecordSequence]
for i, r in enumerate(records):
    for t, j in at[i].items():
        setattr(r, t, tells[j] if j >= 0 else 0)
ds.OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity = tells[first] if root is None else root
ds.OffsetOfTheLastDirectoryRecordOfTheRootDirectoryEntity = tells[last] if root is None else root
ds.save_as(path, write_like_original=True)
print(' '.join(r.DirectoryRecordType for r in pydicom.dcmread(path).DirectoryRecordSequence))
if deflate:
    import subprocess
    subprocess.run(['dcmconv', '+td', path, path + '.deflated'], check=True)
    os.replace(path + '.deflated', path)
)PY";

std::vector<std::string> lines(std::string const& text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (!line.empty())
			out.push_back(line);
	return out;
}

// Which of the files a read took into its cache.
std::set<std::string> filesRead(DicomIoAlgorithm const& algorithm, std::vector<std::string> const& candidates)
{
	std::set<std::string> read;
	for (std::string const& path : candidates)
		if (algorithm.cache()->contains(Filesystem::Url::fromLocalFile(path)))
			read.insert(path);
	return read;
}

} // namespace

// A DICOMDIR lists what its hierarchy reaches from the root record: an image record that no series record links to,
// and one below a PRIVATE record, name files the directory does not list (the toolkit's directory model and other
// readers skip them), whatever order the records are stored in; a record says how many were left out. A directory
// whose hierarchy reaches none of its image records (the root's offset is 0 or names an image, or the dataset is
// deflated so that no offset names a record) cannot say where its files are: a record says so and the files below
// its folder are read as a folder's, whether the location is the directory or its folder; so are they where the
// directory holds no image record. Image records below PRIVATE records only are left out on purpose: nothing is read.
TEST_F(DicomIoRead, ADicomDirGivesTheImagesItsHierarchyReachesFromTheRoot)
{
	std::string const media = m_dir.file("hierarchy");
	int rc = -1;
	ASSERT_EQ(lines(Vexaluma::Test::runPython(makeMedia, {media, "A/IMG1", "A/IMG2", "A/IMG3", "A/IMG4"}, &rc)).size(),
		4u);
	ASSERT_EQ(rc, 0);
	std::vector<std::string> files; // by their place in the directory
	for (char const* name : {"/A/IMG1", "/A/IMG2", "/A/IMG3", "/A/IMG4"})
		files.push_back(media + name);
	std::set<std::string> const all(files.begin(), files.end());
	std::string const dicomdir = media + "/DICOMDIR";
	std::string const noneReached = "The hierarchy of the DICOMDIR " + dicomdir + " reaches none of its 4 image record(s)";
	std::string const readInstead = "the files below its folder are read as a folder's instead";
	// dcmmkdir stores PATIENT, STUDY, then SERIES and IMAGE for each file.
	struct Case
	{
		char const* name;
		std::vector<std::string> edits;
		std::set<std::string> listed;
		std::vector<std::string> records; // texts that some record holds
		int status = 0;
	};
	std::vector<Case> const cases = {
		{"as made", {}, all, {}},
		{"the second series links no image", {"lower:4:-1"}, {files[0], files[2], files[3]},
			{"1 of the 4 image record(s) of the DICOMDIR " + dicomdir + " are not under a SERIES record"}},
		{"the third series is PRIVATE", {"type:6:PRIVATE"}, {files[0], files[1], files[3]},
			{"1 image record(s) of the DICOMDIR " + dicomdir + " are below a PRIVATE record"}},
		{"both, and the study links the fourth series first", {"lower:4:-1", "type:6:PRIVATE", "lower:1:8"},
			{files[3]}, {"3 of the 4 image record(s)"}},
		{"every series is PRIVATE", {"type:2:PRIVATE", "type:4:PRIVATE", "type:6:PRIVATE", "type:8:PRIVATE"}, {},
			{"4 image record(s) of the DICOMDIR " + dicomdir + " are below a PRIVATE record"}, 1},
		{"the root's offset is 0", {"root:0"}, all, {noneReached, "the offset of its first root record is 0", readInstead}},
		{"the study links no series", {"lower:1:-1"}, all,
			{noneReached, "no IMAGE or RT STRUCTURE SET record sits below a SERIES record", readInstead}},
		{"the patient is no patient and links nothing", {"type:0:UNKNOWN", "lower:0:-1"}, all, {noneReached}},
		{"deflated", {"deflate"}, all, {noneReached, "its dataset is deflated", readInstead}},
		{"no image record", {"type:3:SR DOCUMENT", "type:5:SR DOCUMENT", "type:7:SR DOCUMENT", "type:9:SR DOCUMENT"},
			all, {"The DICOMDIR " + dicomdir + " lists no image: none of its 10 record(s)", readInstead}},
	};
	// Kept beside the media, not in it: in it, it would be a second directory of the folder.
	std::string const original = m_dir.file("hierarchy-DICOMDIR.made");
	std::filesystem::copy_file(dicomdir, original);
	for (Case const& c : cases)
		for (std::string const& location : {dicomdir, media})
		{
			SCOPED_TRACE(std::string(c.name) + " at " + location);
			std::filesystem::copy_file(original, dicomdir, std::filesystem::copy_options::overwrite_existing);
			std::vector<std::string> arguments = {dicomdir};
			arguments.insert(arguments.end(), c.edits.begin(), c.edits.end());
			std::string const types = Vexaluma::Test::runPython(editRecords, arguments, &rc);
			ASSERT_EQ(rc, 0) << types;
			DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
			algorithm.setLocation(location);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), c.status);
			EXPECT_EQ(filesRead(algorithm, files), c.listed) << types;
			for (std::string const& record : c.records)
				EXPECT_TRUE(hasError(algorithm, record)) << "no record holds: " << record;
			// Nothing is said of the directory where nothing was left out, and nothing is read twice. (The images
			// state no plane and no pixel spacing, which records of their own say.)
			if (c.records.empty())
			{
				for (auto const& e : algorithm.caughtErrors())
					EXPECT_NE(e.message.find(" in the file: "), std::string::npos) << e.message;
			}
			OwningDataList const output = algorithm.takeOutput();
			std::size_t images = 0;
			for (int k = 0; k < output.size(); ++k)
				if (auto const* set = dynamic_cast<SharedImageSet const*>(output[k]))
					images += std::size_t(set->size());
			EXPECT_EQ(images, c.listed.size());
		}
}

// Image records below PRIVATE records give no file through the directory. Where the files they name lie beside the
// directory, a load of the folder reads them as the folder's own files, and the record says that, not that they
// are left unread; a load of the directory reads nothing.
TEST_F(DicomIoRead, FilesOfPrivateRecordsBesideTheDicomDirAreReadOnlyAsTheFolders)
{
	std::string const media = m_dir.file("beside");
	int rc = -1;
	ASSERT_EQ(lines(Vexaluma::Test::runPython(makeMedia, {media, "IMG1", "IMG2"}, &rc)).size(), 2u);
	ASSERT_EQ(rc, 0);
	std::string const dicomdir = media + "/DICOMDIR";
	// dcmmkdir stores PATIENT, STUDY, then SERIES and IMAGE for each file.
	Vexaluma::Test::runPython(editRecords, {dicomdir, "type:2:PRIVATE", "type:4:PRIVATE"}, &rc);
	ASSERT_EQ(rc, 0);
	std::vector<std::string> const files = {media + "/IMG1", media + "/IMG2"};
	std::string const given = "2 image record(s) of the DICOMDIR " + dicomdir +
		" are below a PRIVATE record: the DICOMDIR gives none of their files";
	std::string const readAsOwn = "2 of those files lie in the folder that is read, and are read as its own";
	struct Case
	{
		std::string location;
		std::set<std::string> read;
		int status;
	};
	for (Case const& c : {Case{media, {files[0], files[1]}, 0}, Case{dicomdir, {}, 1}})
	{
		SCOPED_TRACE(c.location);
		DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
		algorithm.setLocation(c.location);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), c.status);
		EXPECT_EQ(filesRead(algorithm, files), c.read);
		EXPECT_TRUE(hasError(algorithm, given));
		EXPECT_EQ(hasError(algorithm, readAsOwn), !c.read.empty());
		for (auto const& e : algorithm.caughtErrors())
			EXPECT_EQ(e.message.find("are not read"), std::string::npos) << e.message;
	}
}

namespace {

// Replaces a DICOMDIR with one that lists nothing: "empty" holds an empty record sequence (as a file set written
// before any instance was added), "bare" no record sequence at all.
constexpr char const* emptyDirectory = R"PY(
import sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
path, kind = sys.argv[1], sys.argv[2]
ds = Dataset()
ds.file_meta = FileMetaDataset()
ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds.file_meta.MediaStorageSOPClassUID = '1.2.840.10008.1.3.10'
ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
ds.FileSetID = 'EMPTY'
ds.OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity = 0
ds.OffsetOfTheLastDirectoryRecordOfTheRootDirectoryEntity = 0
ds.FileSetConsistencyFlag = 0
if kind == 'empty':
    ds.DirectoryRecordSequence = []
ds.save_as(path, write_like_original=False)
print('ok')
)PY";

} // namespace

// A DICOMDIR that lists no image (no record at all, no record sequence, or records of other kinds only) names none
// of the files beside it, as one whose hierarchy reaches none: the files below its folder are read as a folder's,
// in a subfolder too, with a record that says so, whether the location is the directory or its folder.
TEST_F(DicomIoRead, ADicomDirThatListsNoImageGivesTheFilesBelowItsFolder)
{
	std::string const media = m_dir.file("unlisted");
	int rc = -1;
	ASSERT_EQ(lines(Vexaluma::Test::runPython(makeMedia, {media, "DWI/IM1", "DWI/IM2", "DWI/IM3"}, &rc)).size(), 3u);
	ASSERT_EQ(rc, 0);
	std::set<std::string> const all = {media + "/DWI/IM1", media + "/DWI/IM2", media + "/DWI/IM3"};
	std::string const dicomdir = media + "/DICOMDIR";
	std::string const original = m_dir.file("unlisted-DICOMDIR.made");
	std::filesystem::copy_file(dicomdir, original);
	std::string const readInstead = "the files below its folder are read as a folder's instead";
	struct Case
	{
		char const* name;
		char const* kind; // of emptyDirectory, or "other" for records of the kind SR DOCUMENT where images were
		std::string record;
	};
	Case const cases[] = {
		{"no record", "empty", "The DICOMDIR " + dicomdir + " lists no image: none of its 0 record(s)"},
		{"no record sequence", "bare", "The DICOMDIR " + dicomdir + " lists no image: none of its 0 record(s)"},
		{"records of other kinds", "other", "The DICOMDIR " + dicomdir + " lists no image: none of its 8 record(s)"},
	};
	for (Case const& c : cases)
		for (std::string const& location : {dicomdir, media})
		{
			SCOPED_TRACE(std::string(c.name) + " at " + location);
			std::filesystem::copy_file(original, dicomdir, std::filesystem::copy_options::overwrite_existing);
			std::string const made = std::strcmp(c.kind, "other") == 0
				? Vexaluma::Test::runPython(
					  editRecords, {dicomdir, "type:3:SR DOCUMENT", "type:5:SR DOCUMENT", "type:7:SR DOCUMENT"}, &rc)
				: Vexaluma::Test::runPython(emptyDirectory, {dicomdir, c.kind}, &rc);
			ASSERT_EQ(rc, 0) << made;
			DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
			algorithm.setLocation(location);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), 0);
			EXPECT_EQ(filesRead(algorithm, {all.begin(), all.end()}), all);
			EXPECT_TRUE(hasError(algorithm, c.record)) << "no record holds: " << c.record;
			EXPECT_TRUE(hasError(algorithm, readInstead)) << "no record holds: " << readInstead;
			EXPECT_FALSE(hasError(algorithm, "No DICOM data found"));
			OwningDataList const output = algorithm.takeOutput();
			std::size_t images = 0;
			for (int k = 0; k < output.size(); ++k)
				if (auto const* set = dynamic_cast<SharedImageSet const*>(output[k]))
					images += std::size_t(set->size());
			EXPECT_EQ(images, all.size());
		}
}

// Media whose file IDs are upper case while the names on disk are not (a disc without extensions as Linux mounts
// it): each file is found when only the case of its name differs, and a record says so; a name that two entries
// match in other cases is refused, and a name that nothing matches is the usual missing file.
TEST_F(DicomIoRead, ADicomDirFindsFilesWhoseNamesDifferOnlyInCase)
{
	std::string const media = m_dir.file("case");
	int rc = -1;
	ASSERT_EQ(lines(Vexaluma::Test::runPython(
					  makeMedia, {media, "DIR1/IMG1", "DIR2/IMG2", "DIR3/IMG3", "DIR4/IMG4", "DIR5/IMG5"}, &rc))
				  .size(),
		5u);
	ASSERT_EQ(rc, 0);
	namespace fs = std::filesystem;
	fs::rename(media + "/DIR1", media + "/dir1"); // folder and file in lower case
	fs::rename(media + "/dir1/IMG1", media + "/dir1/img1");
	fs::rename(media + "/DIR2/IMG2", media + "/DIR2/Img2"); // the file alone, in mixed case
	fs::rename(media + "/DIR3/IMG3", media + "/DIR3/img3"); // two names that differ from the ID only in case
	fs::copy_file(media + "/DIR3/img3", media + "/DIR3/Img3");
	fs::remove(media + "/DIR4/IMG4"); // gone
	// DIR5/IMG5 stays as its ID names it.

	DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
	algorithm.setLocation(media + "/DICOMDIR");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	std::vector<std::string> caseRecords, refused, missing;
	for (auto const& e : algorithm.caughtErrors())
	{
		if (e.message.find("differs only in case") != std::string::npos)
			caseRecords.push_back(e.message);
		if (e.message.find("several names differ from it only in case") != std::string::npos)
			refused.push_back(e.message);
		if (e.message.find("DIR4/IMG4") != std::string::npos)
			missing.push_back(e.message);
	}
	std::vector<std::string> const onDisk = {media + "/dir1/img1", media + "/DIR2/Img2", media + "/DIR3/img3",
		media + "/DIR3/Img3", media + "/DIR5/IMG5"};
	EXPECT_EQ(filesRead(algorithm, onDisk), (std::set<std::string>{onDisk[0], onDisk[1], onDisk[4]}));
	ASSERT_EQ(caseRecords.size(), 1u);
	EXPECT_EQ(caseRecords[0].rfind("2 file ID(s) of the DICOMDIR " + media + "/DICOMDIR name no file", 0), 0u)
		<< caseRecords[0];
	ASSERT_EQ(refused.size(), 1u);
	EXPECT_NE(refused[0].find("DIR3\\IMG3"), std::string::npos) << refused[0];
	EXPECT_EQ(missing.size(), 1u);
}
