#pragma once
// Video in DICOM: a dataset whose pixel data is an H.264 High Profile / Level 4.1 stream is not decoded here.
// Its stream is written unchanged to a private temporary file, which the framework's video-file stream
// algorithm ("Stream.VideoStreamIoFile", from another plug-in) opens; the file lives as long as the stream
// object that comes back.
#include "Dicom/DicomError.h"

#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Data/DataList.h>

#include <functional>
#include <memory>

class DcmDataset;
class DcmObject;
class DcmPixelItem;

namespace Vexaluma {

namespace Dicom {
class DatasetCache;
class IOD_Registry;
} // namespace Dicom

class DicomVideoIOAlgorithm : public IoAlgorithm
{
public:
	DicomVideoIOAlgorithm();
	~DicomVideoIOAlgorithm() override;
	DicomVideoIOAlgorithm(DicomVideoIOAlgorithm const&) = delete;
	DicomVideoIOAlgorithm& operator=(DicomVideoIOAlgorithm const&) = delete;

	/// Creates the algorithm for an empty input only; true without creating anything when `out` is null.
	static bool createCompatible(DataList const& input, Algorithm** out);

	/// The framework's keys and the sub-block "extensions" (the registry's switches, shown read-only).
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	/// Loads the one dataset at the location as a stream. Status 0 when a stream came out, 1 otherwise (also
	/// when the location holds no dataset or several), -1 when the run failed unexpectedly.
	void compute() override;
	OwningDataList takeOutput() override;

	/// The stream of one H.264 dataset, or null (the reason is logged on channel "DicomVideoIOAlgorithm").
	static std::unique_ptr<Data> loadVideoStream(std::shared_ptr<DcmDataset> dataset);
	/// The first non-empty fragment of an encapsulated Pixel Data element; it stays owned by the dataset.
	static DcmPixelItem* getPixelItem(DcmObject* element);

	/// Adds a handler for every record the algorithm's dataset cache makes from now on; the returned handle
	/// unregisters it from the cache (cache()->unregisterErrorHandler).
	void* registerErrorHandler(std::function<void(Dicom::Error const&)> handler);
	void collectError(Dicom::Error const& error);
	/// Logs each distinct collected record once on channel "DICOM" with its count, then forgets them.
	void printErrors();

	std::shared_ptr<Dicom::DatasetCache> cache() const { return m_cache; }

private:
	struct Impl;
	std::unique_ptr<Impl> m_impl;
	OwningDataList m_output;
	std::shared_ptr<Dicom::DatasetCache> m_cache;
	std::shared_ptr<Dicom::IOD_Registry> m_registry;
};

} // namespace Vexaluma
