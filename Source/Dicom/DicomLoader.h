#pragma once
// The step between parsed datasets and image sets: one IOD per dataset, datasets grouped into series,
// repeated instances split into copies, frames sorted and grouped into images, and the images filled,
// posed, time-stamped and handed to the metadata extensions.
#include "Dicom/DicomCompressedPixelData.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Data/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;
class DcmPixelSequence;

namespace Vexaluma {

class Data;
class Progress;
class SharedImageSet;

namespace Dicom {
class DatasetCache;
class ExtensionErrorForwarding;
class IOD_Registry;
} // namespace Dicom

/// Turns datasets into image sets.
///
/// Datasets are given once, when the loader is made; each gets its IOD from the registry (DICOMDIRs and
/// datasets without a loader are left aside with a record). Problems of the loader, its IODs and the
/// registry's extensions arrive on the loader's recorder: register a handler (or forwardErrors) before
/// describing or loading; records made during construction are held back for the first handler.
/// A loader is used by one thread at a time; it fills the slices of an image on several threads itself.
class DicomLoader : public Dicom::ErrorRecorder, public Utils::NotCopyable
{
public:
	/// A complete DICOM file in memory; read only while the loader is constructed.
	struct RawBuffer
	{
		std::uint8_t const* data = nullptr;
		std::uint64_t size = 0;
	};

	/// Series Instance UID to the IODs of one series entry; equal keys keep their insertion order.
	using SeriesMap = std::multimap<std::string, std::vector<Dicom::IOD*>>;
	/// Image sets, each a list of images, each a list of frames.
	using ImageSetFrames = std::vector<Dicom::FrameGroups>;
	using ImageSetWithData = std::pair<std::unique_ptr<SharedImageSet>, OwningDataList>;

	/// The datasets behind each path or URL, through the cache (a cache of its own that keeps nothing when
	/// none is given), each named by the path of its own file (or by its location where the cache names
	/// none). Progress: one step per location; cancelling stops before the next location.
	DicomLoader(std::vector<std::string> const& locations, Progress* progress,
		std::shared_ptr<Dicom::DatasetCache> cache, std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
	DicomLoader(std::string const& location, Progress* progress, std::shared_ptr<Dicom::DatasetCache> cache,
		std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
	/// Datasets given by the caller, named by `names` when both lists have the same length (else "").
	DicomLoader(std::vector<std::shared_ptr<DcmDataset>> const& datasets, Progress* progress,
		std::vector<std::string> const& names, std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
	/// One dataset, named "".
	DicomLoader(std::shared_ptr<DcmDataset> dataset, Progress* progress,
		std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
	/// Files held in memory; a buffer that does not parse gives no dataset.
	DicomLoader(std::vector<RawBuffer> const& buffers, Progress* progress, std::vector<std::string> const& names,
		std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
	~DicomLoader() override;

	void setSplitVolumes(bool split) { m_splitVolumes = split; }
	bool splitsVolumes() const { return m_splitVolumes; }
	void setReconstructVolumes(bool reconstruct) { m_reconstructVolumes = reconstruct; }
	bool reconstructionVolumes() const { return m_reconstructVolumes; }
	void setIgnoreDuplicateFrames(bool ignore) { m_ignoreDuplicateFrames = ignore; }
	bool ignoreDuplicateFrames() const { return m_ignoreDuplicateFrames; }
	/// The datasets are this load's alone (nothing caches them): the Pixel Data value of a dataset whose frames
	/// are all in an image is dropped, so that a series read into memory is not held twice.
	void setReleaseCopiedPixelData(bool release) { m_releaseCopiedPixelData = release; }
	/// Only series whose UID contains this text (anywhere) are described or loaded; empty: all.
	void setSeriesUidFilter(std::string const& filter) { m_seriesUidFilter = filter; }

	std::vector<Dicom::DatasetIodPair> const& datasets() const { return m_datasets; }
	Dicom::IOD_Registry& registry() const { return *m_registry; }

	/// Admits one dataset: null is ignored, a DICOMDIR is recorded and left aside, otherwise the registry's
	/// IOD is made over it and named `name`.
	void addDataset(std::shared_ptr<DcmDataset> dataset, std::string const& name);
	/// Admits one dataset with an IOD the caller made over it (for programs that know better than the registry
	/// which class reads their data): its records reach this loader and it is named `name`. Null is ignored.
	void addDataset(std::shared_ptr<DcmDataset> dataset, std::unique_ptr<Dicom::IOD> iod, std::string const& name);
	/// Passes the records of the registry's extensions on to this loader while it lives.
	void setupErrorForwarding();

	/// Groups IODs into series entries: by Series Instance UID; single-frame datasets of one IOD class whose
	/// first three Image Type values agree share an entry, every multi-frame dataset heads its own.
	static SeriesMap groupSeries(std::vector<Dicom::DatasetIodPair> const& pairs, Dicom::ErrorRecorder const& recorder);
	SeriesMap groupSeries();

	/// Descriptors of the images of every image set of every series that passes the filter, without reading
	/// pixel data: slices are the image's frame count, z spacing from the frames' positions.
	std::vector<std::vector<ImageDescriptor>> loadDescriptors();
	std::vector<std::vector<ImageDescriptor>> loadDescriptors(std::vector<Dicom::IOD*> const& iods);

	/// Copy k holds occurrence k of every instance (same position, orientation, patient and SOP Instance
	/// UID), in input order. One copy of everything when an instance has no SOP Instance UID.
	static std::vector<std::vector<Dicom::IOD*>> splitDuplicatedFrames(
		std::vector<Dicom::IOD*> const& iods, Dicom::ErrorRecorder const* recorder);
	/// The frames of all IODs, sorted and grouped by the first IOD, arranged into image sets by the options. Frames
	/// that would be images of their own are at most what their dataset's bytes allow (the rest are refused, with a
	/// record).
	ImageSetFrames sortAndGroupSeries(std::vector<Dicom::IOD*> const& iods, int& frameCount);

	/// One image set from frame groups (one image per group, one slice per frame); null on failure or
	/// cancellation. `isCanceled` is asked once per loaded frame. Extra data objects of the extensions are
	/// appended to `extraData` and belong to whoever owns that list afterwards (destroyed when it is null).
	std::unique_ptr<SharedImageSet> constructSharedImageSet(
		Dicom::IOD& seriesIod, Dicom::FrameGroups& groups, DataList* extraData, std::function<bool()> isCanceled);

	std::vector<std::unique_ptr<SharedImageSet>> loadImages();
	/// Each image set with the extra data objects that the extensions made for it.
	std::vector<ImageSetWithData> loadImagesWithAdditionalData();
	/// Loads every series copy; with `extraDataLists`, one list per attempted image set is appended, whose
	/// objects the caller then owns.
	std::vector<std::unique_ptr<SharedImageSet>> loadImagesImpl(std::vector<DataList>* extraDataLists);
	/// The image sets of one copy of a series (null where construction failed or was cancelled).
	std::vector<std::unique_ptr<SharedImageSet>> loadSeries(
		std::vector<Dicom::IOD*> const& iods, std::vector<DataList>* extraDataLists);

private:
	using OwnedData = std::vector<std::unique_ptr<Data>>;

	void construct(std::vector<std::shared_ptr<DcmDataset>> const& datasets, std::vector<std::string> const& names);
	/// sortAndGroupSeries before images of one frame are bounded.
	ImageSetFrames groupFrames(std::vector<Dicom::IOD*> const& iods, int& frameCount);
	/// Drops the images of one frame each that their dataset's bytes do not allow; how many it dropped.
	static std::size_t keepFramesApartWithinBytes(ImageSetFrames& sets);
	/// addDataset for many datasets, their IODs made in parallel; records come out in the datasets' order.
	void addDatasets(std::vector<std::shared_ptr<DcmDataset>> const& datasets, std::vector<std::string> const& names);
	/// The IOD addDataset makes for a dataset, its records going to `recorder`; null where none is made.
	std::unique_ptr<Dicom::IOD> makeIod(
		DcmDataset& dataset, std::string const& name, Dicom::ErrorRecorder const& recorder) const;
	std::unique_ptr<SharedImageSet> buildImageSet(Dicom::IOD& seriesIod, Dicom::FrameGroups& groups,
		OwnedData* extraData, std::function<bool()> const& isCanceled);
	std::vector<std::unique_ptr<SharedImageSet>> loadAll(std::vector<OwnedData>* extraData);
	std::vector<std::unique_ptr<SharedImageSet>> loadCopy(
		std::vector<Dicom::IOD*> const& iods, std::vector<OwnedData>* extraData);
	/// Fills the images of the groups; false when the set cannot be built (recorded) or was cancelled.
	bool fillImages(SharedImageSet& set, Dicom::FrameGroups& groups, Dicom::IOD& seriesIod,
		std::function<bool()> const& isCanceled);
	/// Burns the differing rescale values of group `index` into its image, or turns the set into float when
	/// they do not fit, rescaling then every group still `pending` (holding stored values); clears the flag of
	/// each group it rescaled and returns the set to go on with.
	std::unique_ptr<SharedImageSet> burnInRescale(std::unique_ptr<SharedImageSet> set, Dicom::FrameGroups const& groups,
		std::size_t index, std::vector<bool>& pending);

	/// Shares the slacks of frames that a load's datasets may build beyond their bytes among its datasets, in their
	/// order (IOD::shareFrameSlacks), once for the datasets the loader holds.
	void shareFrameSlacks();

	std::vector<Dicom::DatasetIodPair> m_datasets;
	bool m_frameSlacksShared = false;
	Progress* m_progress = nullptr;
	std::shared_ptr<Dicom::IOD_Registry> m_registry;
	std::string m_seriesUidFilter;
	bool m_splitVolumes = true;
	bool m_reconstructVolumes = true;
	bool m_ignoreDuplicateFrames = true;
	bool m_releaseCopiedPixelData = false;
	std::unique_ptr<Dicom::ExtensionErrorForwarding> m_extensionForwarding;
};

} // namespace Vexaluma
