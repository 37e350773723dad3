#pragma once
// Helpers of the export tests: image sets from real series and from memory, small datasets, a progress
// object that records its tasks, and reference tools run on what we wrote.
#include "Common/LogCapture.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"
#include "IodTestDriver.h"

#include "Dicom/DicomError.h"

#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {

/// Every record made on a recorder, kept for the test.
struct Records
{
	ErrorLog log;
	ErrorRecorder recorder;
	Records() { recorder.registerErrorHandler(log.handler()); }
	std::vector<Error> const& all() const { return log.errors; }
	std::size_t count(int code, std::string const& text = {}) const { return log.find(code, text).size(); }
};

/// The five CT slices of the pydicom DICOMDIR sample, loaded as one volume.
std::unique_ptr<SharedImageSet> loadCt5n(TestLoader& loader);
std::string ct5nFolder();

/// A set of images of the given slice counts (4x3 pixels each, 1 mm apart, increasing values).
std::unique_ptr<SharedImageSet> makeSet(Data::Modality modality, std::vector<int> const& slicesPerImage, int pixelType);

/// A minimal secondary-capture dataset without pixel data, for file-name tests.
std::unique_ptr<DcmDataset> tinyDataset(int index);

/// A dataset of `frames` frames of `size` x `size` 12-bit noise (MONOCHROME2, unsigned 16-bit).
std::unique_ptr<DcmDataset> noiseDataset(int size, int frames, unsigned seed);

std::vector<DcmDataset*> pointers(std::vector<std::unique_ptr<DcmDataset>> const& datasets);

/// Sorted file names (not paths) of a folder.
std::vector<std::string> fileNames(std::string const& folder);

/// The transfer syntax UID of a file, as dcmdump reads it.
std::string transferSyntaxOf(std::string const& file);

/// Writes the real values of the set (stored x slope + intercept, image after image, frame after frame) as float64.
void writeRealValues(SharedImageSet const& set, std::string const& path);

/// dciodvfy's lines that start with "Error" for a file.
std::vector<std::string> dciodvfyErrors(std::string const& file);

/// A set of two slices of 32 x 32 over a range of stored values (both ends reached), real = stored x slope +
/// intercept, for saves that must hold the real values.
struct RangeSource
{
	char const* name;
	Data::Modality modality;
	int pixelType; ///< Int16 or UInt16
	int lowest;
	int highest;
	double slope;
	double intercept;
};
std::unique_ptr<SharedImageSet> rangeSet(RangeSource const& source);
/// The real values of rangeSet(source), slice after slice.
std::vector<double> rangeValues(RangeSource const& source);

/// The real values of a written file of 16-bit words, frame after frame, with the rescale from wherever the object
/// states it (top level or functional groups); empty when it cannot be read.
std::vector<double> realValuesOf(std::string const& path);
/// The files a save wrote: the file itself, or the folder's files in name order.
std::vector<std::string> writtenFiles(std::string const& location);
/// realValuesOf every file of writtenFiles, one after the other.
std::vector<double> realValuesAt(std::string const& location);
/// The largest difference between two lists of values (infinity when their sizes differ).
double largestError(std::vector<double> const& real, std::vector<double> const& expected);

/// Writes the set with the write mode as the host does, into a folder (single-frame objects) or one file (one
/// object), at a local path or a PACS ("pacs://host:port/AE"); the write's status.
int writeSet(SharedImageSet* set, std::string const& location, bool folder, int compression);

/// Reads with the read mode and writes with the write mode, as a user of the plug-in does; what was read stays
/// with the fixture, the settings go to a file of its scratch folder.
class WriteFixture : public ::testing::Test
{
protected:
	explicit WriteFixture(std::string const& tag = "write")
		: m_dir(tag)
	{}
	void SetUp() override;
	void TearDown() override;

	/// The image sets that a read of the file (or of the folder) gives.
	std::vector<SharedImageSet*> read(std::string const& location, bool folder = false);
	/// Writes the set into a folder or one file with the compression code; the files written (the test fails
	/// when the write reports a failure). A folder save of one slice writes the target itself.
	std::vector<std::string> write(SharedImageSet* set, std::string const& name, bool folder, int compression = 0);

	Vexaluma::Test::ScratchDir m_dir;
	std::vector<OwningDataList> m_outputs;
};

/// Records tasks: every change of every task, and cancels when `cancelWhen` says so.
class RecordingProgress : public Progress
{
public:
	std::function<bool(TaskState const&)> cancelWhen;
	std::vector<TaskState> started() const;
	std::vector<TaskState> changes() const;

protected:
	void onTaskStarted(TaskState const& state) override;
	void onTaskChanged(TaskState const& state) override;

private:
	mutable std::mutex m_mutex;
	std::vector<TaskState> m_started;
	std::vector<TaskState> m_changes;
};

/// While it lives, the worker of a save or an export that takes index `held` waits there, before working on it,
/// until the workers are told to stop (because another index failed): an index taken just before a failure is
/// seen, every time.
class HoldTakenIndex
{
public:
	explicit HoldTakenIndex(std::size_t held);
	~HoldTakenIndex();
	HoldTakenIndex(HoldTakenIndex const&) = delete;
	HoldTakenIndex& operator=(HoldTakenIndex const&) = delete;
};

} // namespace Vexaluma::Dicom::Test
