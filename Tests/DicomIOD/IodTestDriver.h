#pragma once
// Drives IODs the way the loader and the export do (same calls, same order), so that the IODs can be tested
// before the loader and the export exist. Not a loader: no registry, no cache, no extensions, no time stamps.
#include "Common/LogCapture.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {

using IodFactory = std::function<std::unique_ptr<IOD>(DcmDataset&, std::string const&)>;

template <class T>
IodFactory iodFactory()
{
	return [](DcmDataset& dataset, std::string const& sopClassUid) { return std::make_unique<T>(dataset, sopClassUid); };
}

/// Collects the error records of whatever it is registered on.
struct ErrorLog
{
	std::vector<Error> errors;

	ErrorRecorder::Handler handler()
	{
		return [this](Error const& error) { errors.push_back(error); };
	}
	/// Records with this code whose text contains `text`.
	std::vector<Error> find(int code, std::string const& text = {}) const;
	std::string describe() const;
};

/// One series: datasets with their IODs, grouped and turned into one image set.
class TestLoader
{
public:
	explicit TestLoader(IodFactory factory);
	~TestLoader();

	/// Reads a file (fails the test with an exception when it cannot be read) and adds its dataset.
	void addFile(std::string const& path);
	/// Every file of a folder, in name order.
	void addFolder(std::string const& path);
	/// Builds the IOD over the dataset, registers the error handler on it and stores the source name.
	void addDataset(std::unique_ptr<DcmFileFormat> file, std::string const& sourceName);

	/// loadFrames on every IOD (a value_error becomes a record and the dataset gives no frames), then
	/// sortAndGroupFrames once on the first IOD with all frames.
	FrameGroups sortAndGroupSeries();
	/// Decompresses, fills one image per group frame by frame, sets matrices, then loadFrameProperties per
	/// frame, group by group. Null when an image cannot be allocated or decompression fails.
	std::unique_ptr<SharedImageSet> constructSharedImageSet(FrameGroups& groups);
	/// Both steps.
	std::unique_ptr<SharedImageSet> load();

	std::vector<std::unique_ptr<IOD>> const& iods() const { return m_iods; }
	std::vector<Error> const& errors() const { return m_log.errors; }
	ErrorLog const& log() const { return m_log; }

private:
	IodFactory m_factory;
	std::vector<std::unique_ptr<DcmFileFormat>> m_files;
	std::vector<std::unique_ptr<IOD>> m_iods;
	ErrorLog m_log;
};

/// Writes an image set through writer IODs in the export's order: a multi-frame writer gets one dataset for
/// the whole set; a single-frame writer a new dataset and IOD per slice (checkErrors after each).
std::vector<std::unique_ptr<DcmFileFormat>> exportImageSet(SharedImageSet& set, IodFactory const& writer, bool multiFrame,
															 std::string const& sopClassUid, ErrorLog& log);

/// A scratch folder that is removed with everything in it when the object goes, also after a failure.
struct ScratchDir
{
	explicit ScratchDir(std::string const& tag);
	~ScratchDir();
	ScratchDir(ScratchDir const&) = delete;
	ScratchDir& operator=(ScratchDir const&) = delete;
	std::string const path;
};

using Vexaluma::Test::LogCapture;

/// The raw bytes of every frame of every file as pydicom's pixel_array gives them (C order, native byte
/// order), by path. One Python run for all files.
std::map<std::string, std::vector<std::vector<unsigned char>>> pydicomFrames(std::vector<std::string> const& paths);

/// The bytes of slice `slice` of a memory image.
std::vector<unsigned char> sliceBytes(MemImage const& image, int slice);

} // namespace Vexaluma::Dicom::Test
