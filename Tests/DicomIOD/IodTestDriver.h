#pragma once
// Loads series through the loader with the IOD class a test names, and drives writer IODs the way the export
// does (same calls, same order).
#include "Common/LogCapture.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomLoader.h"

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
	return
		[](DcmDataset& dataset, std::string const& sopClassUid) { return std::make_unique<T>(dataset, sopClassUid); };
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

/// One series through the loader, with IODs of the test's choosing: datasets admitted with the IOD the factory
/// makes, grouped as one image set (volumes reconstructed, not split into sets) and built by the loader. No
/// extensions run (the loader's registry is empty).
class TestLoader
{
public:
	explicit TestLoader(IodFactory factory);
	~TestLoader();

	/// Reads a file (fails the test with an exception when it cannot be read) and adds its dataset.
	void addFile(std::string const& path);
	/// Every file of a folder, in name order.
	void addFolder(std::string const& path);
	/// Builds the IOD over the dataset and admits both to the loader under the source name.
	void addDataset(std::unique_ptr<DcmFileFormat> file, std::string const& sourceName);

	/// The loader's frame grouping of all datasets as one image set.
	FrameGroups sortAndGroupSeries();
	/// The loader's image set construction for the groups (the first dataset's IOD leads). Null when an image
	/// cannot be allocated or decompression fails.
	std::unique_ptr<SharedImageSet> constructSharedImageSet(FrameGroups& groups);
	/// Both steps.
	std::unique_ptr<SharedImageSet> load();

	std::vector<IOD*> iods() const;
	std::vector<Error> const& errors() const { return m_log.errors; }
	ErrorLog const& log() const { return m_log; }
	DicomLoader& loader() { return *m_loader; }

private:
	IodFactory m_factory;
	ErrorLog m_log;
	std::unique_ptr<DicomLoader> m_loader;
};

/// Writes an image set through writer IODs in the export's order: a multi-frame writer gets one dataset for
/// the whole set; a single-frame writer a new dataset and IOD per slice (checkErrors after each).
std::vector<std::unique_ptr<DcmFileFormat>> exportImageSet(
	SharedImageSet& set, IodFactory const& writer, bool multiFrame, std::string const& sopClassUid, ErrorLog& log);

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
