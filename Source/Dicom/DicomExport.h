#pragma once
// Writing image sets as DICOM: datasets built through a writer IOD of the registry, compression to a chosen
// transfer syntax, and storing as one file, as numbered files in a folder, or on a PACS.
#include "Dicom/DicomError.h"
#include "Dicom/DicomFileIdentity.h"

#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Filesystem/Url.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;
class DcmOutputStream;
class DcmPixelData;
class DcmRepresentationParameter;

namespace Vexaluma {
class SharedImageSet;
} // namespace Vexaluma

namespace Vexaluma::Dicom {

class Extension;
class IOD;
class IOD_Registry;

/// Which kind of writer IOD an export picks among those the registry offers for a set.
enum class ExportFileType : int
{
	File = 0, ///< the first writer that puts the whole set into one dataset
	Folder = 1, ///< the first writer that writes one dataset per slice
	Any = 2 ///< the first writer offered
};

/// Output transfer syntax. The numbers are what settings store.
enum class Compression : int
{
	LittleEndianImplicit = 0,
	LittleEndianExplicit = 1,
	DeflatedLittleEndianExplicit = 2,
	BigEndianExplicit = 3,
	JpegLossy = 4, ///< JPEG baseline for 8 bits allocated, else JPEG extended; uses the quality
	JpegLossless = 5, ///< JPEG lossless, first-order prediction
	JpegLsLossless = 6,
	JpegLsNearLossless = 7, ///< JPEG-LS with an allowed deviation of 2
	Jpeg2000 = 8, ///< JPEG 2000 at the compression ratio 101 - quality (quality 100 is lossless)
	Jpeg2000Lossless = 9
};

/// Whether the code keeps every pixel value: true for 0, 1, 2, 3, 5, 6 and 9; false for the lossy codes and
/// for every value outside 0 to 9 (which store as code 0 after a warning).
bool isLosslessCompression(Compression compression);

/// The qualities of the lossy codes; saving clamps others into this range.
constexpr int minimumQuality = 1;
constexpr int maximumQuality = 100;

/// Turns one image set into new datasets through the first writer IOD of the registry that fits `type`,
/// image by image and slice by slice; all datasets share one new study and series UID unless the writer
/// wrote valid ones. Then every switched-on extension of the registry saves every slice. A null registry
/// stands for a default-filled one made for the call. Label maps are refused (they go through the
/// segmentation export). Problems are records on `recorder`; an empty result means nothing was exported.
std::vector<std::unique_ptr<DcmDataset>> exportToDataset(SharedImageSet& set, ErrorRecorder& recorder,
	ExportFileType type, IOD_Registry* registry = nullptr, Progress* progress = nullptr);

/// Stores the datasets at a "file" URL (one dataset: the file itself; several: numbered files in that
/// folder, named by `filenameFormat` "prefix$0*$suffix", empty for "IMG_" and as many digits as the last
/// index needs) or a "pacs" URL (one C-STORE). The datasets stay the caller's; they are converted to the
/// transfer syntax of `compression` in place (datasets that exportToDataset made start from what they were made
/// with, see ExportedDataset). With a progress object the conversion runs on a worker thread
/// and the progress can cancel between datasets and while one is compressed. True when every dataset was
/// stored; the first failure ends the call.
bool saveDatasets(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder& recorder,
	Compression compression, int quality, std::string const& filenameFormat, Progress* progress = nullptr);

/// What addReference writes into exported datasets.
enum class ReferenceModules : int
{
	ReferencedSeries = 1, ///< the source's Frame of Reference UID and a Referenced Series Sequence of its instances
	ClinicalTrialSubject = 2 ///< the source's Clinical Trial Subject module
};

class ClinicalTrialSubjectDataComponent;

/// What the front ends of addReference gathered from a source, for the worker to write.
struct AddReferenceArgs
{
	/// The modules that could be filled; the worker writes exactly these.
	::Vexaluma::Utils::Flags<ReferenceModules> modules;
	/// May be empty: a new one is generated then.
	std::string frameOfReferenceUID;
	std::string seriesInstanceUID;
	/// (SOP Class UID, SOP Instance UID) of each referenced instance, in the order found.
	std::vector<std::pair<std::string, std::string>> referencedInstances;
	/// Not owned; set when ClinicalTrialSubject is among the modules.
	ClinicalTrialSubjectDataComponent const* clinicalTrialSubject = nullptr;
};

/// Writes the modules of `args` into every dataset: the Frame of Reference UID (a dataset that has another one
/// keeps it), one Referenced Series Sequence item for the source series holding one Referenced Instance item
/// per distinct instance (existing references are kept and extended, never duplicated, so repeating the call
/// changes nothing), and the Clinical Trial Subject module. Null datasets are skipped with a record. Throws
/// value_error when the toolkit cannot create a sequence item.
void addReference(std::vector<DcmDataset*> const& datasets, AddReferenceArgs const& args, ErrorRecorder& recorder);
/// References a set loaded from DICOM: its series and frame of reference (ImageInfoDataComponent), the
/// instances of its slices (each image's SourceInfoComponent) and its ClinicalTrialSubjectDataComponent.
void addReference(::Vexaluma::Utils::Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	SharedImageSet const& source, ErrorRecorder& recorder);
/// References source datasets of one series; null references are skipped with a record.
void addReference(::Vexaluma::Utils::Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	std::vector<DcmDataset*> const& references, ErrorRecorder& recorder);

/// Pieces that both writers of this library (saveDatasets and DicomWriter) share.
namespace ExportDetail {

/// A transfer syntax with the codec parameter to convert to it (null when the syntax needs none).
struct TransferSyntaxChoice
{
	E_TransferSyntax transferSyntax = EXS_LittleEndianImplicit;
	std::unique_ptr<DcmRepresentationParameter> parameter;
};

/// Quality clamped to 1..100.
int clampQuality(int quality);

/// The transfer syntax and parameter of a code (quality already clamped); `bitsAllocated` of the first
/// dataset decides between JPEG baseline and extended. An unknown code warns on `logChannel` and gives
/// implicit little endian.
TransferSyntaxChoice chooseTransferSyntax(
	Compression compression, int quality, int bitsAllocated, std::string const& logChannel);

/// The name part of a file name format: no path separators and no "..", so that every file stays in the
/// target folder.
bool isSafeFileNamePart(std::string const& part);

/// Checks a local target for `count` datasets: an empty path, an existing file for several datasets or an
/// existing folder for one is refused with a record. Missing folders are made by the save (and go again when
/// it fails).
bool prepareLocalTarget(std::string const& path, std::size_t count, ErrorRecorder const& recorder);

/// Decimal digits of a number (1 for 0 to 9).
int decimalDigits(std::size_t value);

/// Sends the datasets to the PACS of a "pacs" URL (host, port, called AE title as the path) in one C-STORE
/// in the chosen transfer syntax, each dataset encoded as a file save encodes it (with the choice's codec
/// parameter); an invalid endpoint and an unreachable PACS are records (codes 8 and 12).
bool storeOnPacs(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder const& recorder,
	TransferSyntaxChoice const& choice);

/// "prefix" + index padded with zeros to `width` digits + "suffix".
std::string numberedFileName(std::string const& prefix, std::size_t index, int width, std::string const& suffix);

/// Converts every dataset to the choice's transfer syntax and writes it as a Part 10 file with a new meta
/// header, in list order, under the name `fileName(i)`; true when all were written. The task "Saving
/// Files..." of one step per dataset runs on `progress`. With a progress object each conversion runs on a
/// worker thread while this thread shows "Compression..." (no step count) when it has to wait and watches
/// for a cancel every 10 ms; the worker is always waited for before the call returns. Without one
/// everything runs on this thread. Every target is checked first (see refusedTarget): one refusal and nothing
/// is written. The files go through a SaveTransaction: the first failure (a record naming the file and the
/// cause) ends the call and leaves the targets as they were; a cancel ends it with the files written before
/// in place. The datasets stay the caller's.
/// With `written`, it gets one entry per dataset when every file was written and put in place: where the dataset's
/// top-level Pixel Data lies in its file, when it is there as the element holds it (a syntax that is not
/// encapsulated), else an entry without a path.
bool writeDatasetFiles(std::vector<DcmDataset*> const& datasets,
	std::function<std::string(std::size_t)> const& fileName, TransferSyntaxChoice const& choice, Progress* progress,
	ErrorRecorder const& recorder, std::string const& logChannel, std::vector<WrittenValue>* written = nullptr);

/// saveDatasets, telling for a local target where the files hold each dataset's Pixel Data (see writeDatasetFiles).
bool saveDatasetsTelling(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder& recorder,
	Compression compression, int quality, std::string const& filenameFormat, Progress* progress,
	std::vector<WrittenValue>* written);

/// Called, when set, by every worker of writeDatasetFiles and buildDatasets with the index it has just taken
/// and the flag that stops the workers, before it works on that index: a test holds a worker there. Set it
/// only while no save or export runs.
extern std::function<void(std::size_t, std::atomic<bool> const&)> indexTaken;

/// Why a save may not put a file at `path`, or none: an existing target that is not a regular file (a symbolic
/// link, a folder, a device, a pipe) or that the caller may not write (by the effective ids, as opening it
/// would decide) is refused.
std::optional<std::string> refusedTarget(std::string const& path);

/// The files of one save. Each file is written whole and synced under a hidden temporary name (a leading dot)
/// beside its target; commit() puts them all in place by renaming and syncs their folders. Until then nothing
/// under a final name has changed: a save that is not committed (a failure, a full disk) removes its temporary
/// files and the folders it made, and never touches what was there before. A replaced file keeps its
/// permission bits.
class SaveTransaction
{
public:
	explicit SaveTransaction(ErrorRecorder const& recorder);
	/// Rolls back what was not committed.
	~SaveTransaction();
	SaveTransaction(SaveTransaction const&) = delete;
	SaveTransaction& operator=(SaveTransaction const&) = delete;

	/// False with a record (code 8) when refusedTarget refuses the path.
	bool checkTarget(std::string const& path) const;
	/// Checks the target, makes its missing folders and writes what `write` puts into the stream under a
	/// temporary name; false with a record to `recorder` naming `path` and the system's reason when any of it
	/// fails. Several threads may add files at once, each with a recorder of its own.
	/// With `writtenFile`, its path, identity and digest are those of the file written.
	bool addFile(std::string const& path, ErrorRecorder const& recorder,
		std::function<OFCondition(DcmOutputStream&)> const& write, WrittenValue* writtenFile = nullptr);
	/// Removes the temporary file written for `path`: that file is not put in place by commit().
	void discard(std::string const& path);
	/// Renames every file into place, checking each target again, keeping each file it replaces until every
	/// one is placed; false with a record when one cannot be placed: then the files placed before it go again
	/// and the files they replaced come back. A target's name is whole at every moment, also where the file
	/// system cannot swap names. Hidden files that killed saves left in the target folders go first. The
	/// commit owns its target folders while it runs: a commit of another save into one of them waits for it
	/// (at most the folder wait limit, then fails with a record and leaves the folder as that save left it).
	bool commit();
	/// Removes the temporary files and the folders this save made (those that are empty).
	void rollBack();
	/// How long commit() waits for another save's commit into one of its folders to end before it fails
	/// with a record.
	void setFolderWaitLimit(std::chrono::milliseconds limit);
	static constexpr std::chrono::milliseconds defaultFolderWaitLimit{30000};

private:
	struct File
	{
		std::string path;
		std::string temporary;
		std::string previous; ///< where the commit keeps the file it replaced until the save succeeds
	};
	bool createFolders(std::string const& folder, ErrorRecorder const& recorder);
	/// Removes the file of the list whose temporary name is `temporary`, and that temporary file.
	void discardTemporary(std::string const& temporary);
	bool undoCommit(std::size_t placed);
	void removeCreatedFolders();

	ErrorRecorder const& m_recorder;
	std::mutex m_mutex; ///< guards the files and folders while workers add files
	std::vector<File> m_files;
	std::vector<std::string> m_createdFolders;
	bool m_finished = false;
	std::chrono::milliseconds m_folderWaitLimit = defaultFolderWaitLimit;
};

/// One dataset made by a writer IOD.
struct BuiltDataset
{
	std::unique_ptr<DcmDataset> dataset;
	std::unique_ptr<IOD> iod; ///< goes before its dataset
	/// The set the dataset was made from when it is not the caller's: a copy with integer samples in place of
	/// floating-point ones.
	std::shared_ptr<SharedImageSet> source;
	BuiltDataset();
	BuiltDataset(BuiltDataset&&) noexcept;
	BuiltDataset& operator=(BuiltDataset&&) noexcept;
	~BuiltDataset();
};

/// Builds the datasets of a set through the named writer IOD: one dataset for a multi-frame writer, else
/// one per slice; UIDs that the writer did not write validly get `studyUid` and `seriesUid`; the IODs
/// report to `recorder`. The slices of a single-frame writer are made side by side on all cores, into one
/// copy of each image that their datasets share (see IOD::shareImageCopy); their records, the steps of the
/// task "Creating Datasets..." and the datasets still come in slice order on the calling thread, as if the
/// slices had been made one by one. Then the switched-on extensions of `extensions` save every slice. False
/// (with a record) when a writer IOD could not be made; `out` then holds what was made before. An exception
/// of a writer IOD comes out of the call after the records of the slices before it. A set of floating-point
/// samples is written from a copy of 16-bit samples with one rescale for the set (every real value within half a
/// step). A dataset left without its pixels (a record of pixels not created) fails the call with a record.
/// With `shareSamples` the datasets read the samples of the set's own images instead of a copy (the single
/// frames of each slice, and the frames of a multi-frame writer of a one-image set): for a caller that writes
/// and drops the datasets before the set can change.
bool buildDatasets(SharedImageSet& set, std::string const& writerName, std::vector<Extension*> const& extensions,
	ErrorRecorder const& recorder, std::string const& studyUid, std::string const& seriesUid, Progress* progress,
	std::vector<BuiltDataset>& out, bool shareSamples = false);

/// After a run whose datasets read the samples of `sets`' images where they are (see buildDatasets), for datasets
/// that outlive the run: one whose current form is encapsulated keeps that form only (it is what was stored). A
/// dataset whose Pixel Data the run left in a file it wrote (an entry of `written` with a path, in the order of
/// `datasets`) reads it from that file from then on, while the file is still the one written (see
/// writtenValueFactory): no copy of its samples is made. Every other value that reads an image's samples (a Pixel
/// Data a save set aside, or one that no file holds) reads them from then on from one copy of that image that the
/// datasets own, made in one pass on all cores, so that nothing the caller then does with the images or their memory
/// reaches what the datasets write. A value that reads a file an earlier run wrote goes on reading it while that
/// file is as written, and reads the file this run wrote for it where this run replaced that file. False when a copy could not be had: values may then still read the images, and the datasets must go.
[[nodiscard]] bool handOffInput(std::vector<DcmDataset*> const& datasets, std::vector<SharedImageSet*> const& sets,
	std::vector<WrittenValue> const& written = {});

/// Why the datasets cannot be written as they were kept: a file that an earlier run wrote, and that a value reads
/// its samples from, is gone or is no longer the file written. Nothing when every such file is as written.
std::optional<std::string> keptFilesChanged(std::vector<DcmDataset*> const& datasets);

/// exportToDataset, with the datasets reading the set's own samples when `shareSamples` (see buildDatasets).
std::vector<std::unique_ptr<DcmDataset>> exportImageSet(SharedImageSet& set, ErrorRecorder& recorder,
	ExportFileType type, IOD_Registry* registry, Progress* progress, bool shareSamples);

/// The writer name that fits the type among the offered names (in their order), or the empty text.
std::string pickWriter(std::vector<std::string> const& names, int type);

} // namespace ExportDetail

} // namespace Vexaluma::Dicom
