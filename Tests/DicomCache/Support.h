#pragma once
// Helpers of the cache tests: collecting a cache's records, scratch folders, datasets of a chosen size.
#include "Common/DatasetFile.h"
#include "Common/LogCapture.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomError.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexaluma::Test {

/// Every record a cache delivers, in order (handlers may run on worker threads).
class Records
{
public:
	explicit Records(Dicom::ErrorRecorder& recorder)
		: m_recorder(recorder)
	{
		m_handle = recorder.registerErrorHandler([this](Dicom::Error const& e) {
			std::lock_guard<std::mutex> lock(m_mutex);
			m_errors.push_back(e);
		});
	}
	~Records() { m_recorder.unregisterErrorHandler(m_handle); }
	Records(Records const&) = delete;
	Records& operator=(Records const&) = delete;

	std::vector<Dicom::Error> all() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_errors;
	}
	std::size_t count(int code) const
	{
		std::size_t n = 0;
		for (auto const& e : all())
			n += int(e.code) == code ? 1 : 0;
		return n;
	}
	void clear()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_errors.clear();
	}

private:
	Dicom::ErrorRecorder& m_recorder;
	void* m_handle = nullptr;
	mutable std::mutex m_mutex;
	std::vector<Dicom::Error> m_errors;
};

/// A dataset whose cache cost is exactly `bytes` (an even count of at least 16).
std::shared_ptr<DcmDataset> datasetOfCost(std::uint32_t bytes);

/// The text of one attribute (all values), or "<absent>".
std::string textOf(DcmDataset& dataset, DcmTagKey const& tag);

/// The one file of `folder`, `path`, read through the cache on the folder road (which must give exactly one
/// dataset) or on the file road; null when it gave none.
std::shared_ptr<DcmDataset> loadOneFile(
	Dicom::DatasetCache& cache, std::string const& folder, std::string const& path, bool folderRoad);

} // namespace Vexaluma::Test
