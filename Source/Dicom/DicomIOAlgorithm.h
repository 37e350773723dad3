#pragma once
// The DICOM IO algorithm the host drives: reads a location ("##"-joined files, folders, DICOMDIRs, PACS and
// DICOMweb URLs with study and series selectors) into image sets and other data, or writes data as DICOM. Three
// variants are registered with the host: File, Folder and Browser.
#include "Dicom/DicomError.h"

#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Filesystem/Url.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class DcmDataset;

namespace Vexaluma {

class PointCloud;
class SharedImageSet;

namespace Dicom {
class DatasetCache;
class DatasetHandler;
class IOD_Registry;
} // namespace Dicom

class DicomIoAlgorithm : public IoAlgorithm
{
public:
	/// Output transfer-syntax code of write mode (0..9; see the writer).
	using Compression = std::int32_t;

	DicomIoAlgorithm(DataList const& data, std::vector<SharedImageSet*> const& referencedImages, IoMode mode,
		bool exportToFolder, std::unique_ptr<Dicom::IOD_Registry> registry);
	DicomIoAlgorithm(std::vector<SharedImageSet*> const& images, std::vector<SharedImageSet*> const& referencedImages,
		IoMode mode, bool exportToFolder);
	DicomIoAlgorithm(
		SharedImageSet* image, std::vector<SharedImageSet*> const& referencedImages, IoMode mode, bool exportToFolder);
	DicomIoAlgorithm(SharedImageSet* image, IoMode mode, bool exportToFolder);
	explicit DicomIoAlgorithm(std::vector<PointCloud*> const& pointClouds);
	DicomIoAlgorithm();
	~DicomIoAlgorithm() override;
	DicomIoAlgorithm(DicomIoAlgorithm const&) = delete;
	DicomIoAlgorithm& operator=(DicomIoAlgorithm const&) = delete;

	/// Keys "reconstructVolume", "ignoreDuplicateFrames", "autoCropSegmentations", "filenameFormat",
	/// "compression", "compressionQuality", "referencedFiles" (write mode only), "groupDataSetsBy", and the
	/// sub-blocks "extensions", "Tags" and one per dataset handler. Absent keys keep their values; every call
	/// with a block replaces the whole "Tags" block.
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	/// Read mode: status 0 data loaded, 1 nothing loaded, 8 cancelled; -1 when the run failed unexpectedly.
	void compute() override;
	OwningDataList takeOutput() override;
	int status() const override;

	/// The data the algorithm writes in write mode (non-null objects only).
	DataList const& inputList() const { return m_input; }
	SharedImageSet* inputImage() const;

	std::shared_ptr<Dicom::DatasetCache> cache() const { return m_cache; }
	/// Reads through another cache (an empty pointer is ignored); the old cache's records stop arriving.
	void setCache(std::shared_ptr<Dicom::DatasetCache> cache);
	Dicom::IOD_Registry* registry() { return m_registry.get(); }
	Dicom::IOD_Registry const* registry() const { return m_registry.get(); }
	std::shared_ptr<Dicom::IOD_Registry> sharedRegistry() const { return m_registry; }

	bool ignoreTransform() const { return m_ignoreTransform; }
	void setIgnoreTransform(bool ignore) { m_ignoreTransform = ignore; }
	bool reconstructVolume() const { return m_reconstructVolume; }
	bool ignoreDuplicateFrames() const { return m_ignoreDuplicateFrames; }
	bool isAutoCropSegmentationsEnabled() const { return m_autoCropSegmentations; }
	void setAutoCropSegmentations(bool enabled) { m_autoCropSegmentations = enabled; }
	Compression compression() const { return m_compression; }
	void setCompression(Compression compression) { m_compression = compression; }
	int compressionQuality() const { return m_compressionQuality; }
	void setCompressionQuality(int quality) { m_compressionQuality = quality; }
	std::string const& filenameFormat() const { return m_filenameFormat; }
	void setFilenameFormat(std::string const& format) { m_filenameFormat = format; }
	int groupDataSetsBy() const { return m_groupDataSetsBy; }
	bool exportsToFolder() const { return m_exportToFolder; }

	/// Image sets the written datasets reference (series, instances, frame of reference and clinical-trial
	/// subject); null entries are skipped. They also join the algorithm's input data after the data it writes.
	std::vector<SharedImageSet*> const& referencedImages() const { return m_referencedImages; }
	void setReferencedImages(std::vector<SharedImageSet*> const& images);
	/// Files whose datasets the written datasets reference. They pass the pseudonymisation profile in force as
	/// loaded files do, so that the references name the instances as a load gives them in this process and bring
	/// nothing that the profile removes.
	std::vector<std::string> const& referencedFiles() const { return m_referencedFiles; }
	void setReferencedFiles(std::vector<std::string> const& files) { m_referencedFiles = files; }
	/// The extra attributes every written dataset gets (the "Tags" block).
	Properties const& tags() const;
	/// Builds the datasets of write mode afresh from the input data: the image sets (only the first is
	/// written), the label maps or the RT-structure point clouds, never a mix; then the "Tags" and the
	/// references. Problems are records of the algorithm; the list is empty when nothing could be built.
	std::vector<std::shared_ptr<DcmDataset>> const& createDatasetsToWrite();
	/// The datasets write mode stores. They survive a run: a later compute stores the same datasets again
	/// until this list is cleared or rebuilt.
	std::vector<std::shared_ptr<DcmDataset>>& datasetsToWrite() { return m_datasetsToWrite; }
	void clearDatasetsToWrite()
	{
		m_datasetsToWrite.clear();
		m_keptDatasetsLost = false;
	}

	/// The recorder that everything the algorithm drives reports to.
	Dicom::ErrorRecorder& errorRecorder() { return m_recorder; }
	/// A handler that sees every record as it arrives (an empty function removes it).
	void registerErrorHandler(std::function<void(Dicom::Error const&)> handler);
	/// The distinct records of the last run (type and message decide what is distinct), first of each kind.
	std::vector<Dicom::Error> caughtErrors() const;
	/// Logs every distinct record of the table once, with its count, on channel "DICOM".
	void printErrors() const;
	void collectError(Dicom::Error const& error);

	/// Marks an image set with where it was read from ("filename", "algorithm" and a data source entry).
	void createDataSourceComponent(SharedImageSet& set, Filesystem::Url const& url);

	/// The dataset handlers, keyed by display name.
	std::unordered_map<std::string, std::unique_ptr<Dicom::DatasetHandler>> const& datasetHandlers() const
	{
		return m_handlers;
	}

protected:
	/// The write branch of compute (the status is -1 when it is entered): status 0 when every dataset was
	/// stored, 2 when there was nothing to write, -1 when storing failed.
	virtual void computeWrite();

private:
	void computeRead();
	// createDatasetsToWrite without logging, so that a write run logs each of its records once, at its end. With
	// `shareSamples` the datasets read the input's samples where they are (see Dicom::ExportDetail::buildDatasets)
	// while they are stored, and after the run the files it wrote or a copy of them of their own (see
	// Dicom::ExportDetail::handOffInput).
	void buildDatasetsToWrite(bool shareSamples = false);
	// Reads one entry of the location into the output; false when the run was cancelled before its data was read.
	bool readEntry(std::string const& entry, bool severalEntries);
	// Replaces DICOMDIR datasets by the datasets of their image records; where a directory's hierarchy reaches none
	// of the image records it holds, by the files below its folder.
	void expandDicomDirs(std::vector<std::shared_ptr<DcmDataset>>& datasets, std::vector<std::string>& paths);
	// Adds the datasets of the files below the folder (its subfolders included) that are not DICOMDIRs and are not
	// among `paths` yet.
	void readFolderInstead(std::string const& folder, std::vector<std::shared_ptr<DcmDataset>>& datasets,
		std::vector<std::string>& paths);

	struct Impl;
	std::unique_ptr<Impl> m_impl;
	DataList m_input;
	std::vector<SharedImageSet*> m_referencedImages;
	std::vector<std::string> m_referencedFiles;
	OwningDataList m_output;
	bool m_exportToFolder = false;
	std::vector<std::shared_ptr<DcmDataset>> m_datasetsToWrite;
	// The datasets of the last run could not be kept (no memory for a copy of their samples): a later run must not
	// build them silently from an input that may have changed since, until the list is cleared or built.
	bool m_keptDatasetsLost = false;
	std::shared_ptr<Dicom::DatasetCache> m_cache;
	std::shared_ptr<Dicom::IOD_Registry> m_registry;
	std::unordered_map<std::string, std::unique_ptr<Dicom::DatasetHandler>> m_handlers;
	std::vector<std::string> m_handlerOrder;
	Dicom::ErrorRecorder m_recorder;
	std::function<void(Dicom::Error const&)> m_externalHandler;
	void* m_forwardingHandle = nullptr;
	bool m_cancelled = false;
	bool m_ignoreTransform = false;
	bool m_reconstructVolume = true;
	bool m_ignoreDuplicateFrames = true;
	Compression m_compression = 0;
	int m_compressionQuality = 90;
	std::string m_filenameFormat;
	bool m_autoCropSegmentations = false;
	int m_groupDataSetsBy = 0;
};

/// Reads files (and writes one file per image set).
class DicomIOAlgorithmFile : public DicomIoAlgorithm
{
public:
	DicomIOAlgorithmFile(SharedImageSet* image, IoMode mode);
	DicomIOAlgorithmFile(std::vector<SharedImageSet*> const& images, IoMode mode);
	explicit DicomIOAlgorithmFile(std::vector<PointCloud*> const& pointClouds);
	~DicomIOAlgorithmFile() override;
	int supportedLocations() const override;
	static bool createCompatible(DataList const& data, Algorithm** algorithm);
};

/// Reads folders (and writes into a folder).
class DicomIOAlgorithmFolder : public DicomIoAlgorithm
{
public:
	DicomIOAlgorithmFolder(SharedImageSet* image, IoMode mode);
	DicomIOAlgorithmFolder(std::vector<SharedImageSet*> const& images, IoMode mode);
	~DicomIOAlgorithmFolder() override;
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;
	int supportedLocations() const override;
	static bool createCompatible(DataList const& data, Algorithm** algorithm);
};

/// Reads what a browser of DICOM files selected.
class DicomIOAlgorithmBrowser : public DicomIoAlgorithm
{
public:
	DicomIOAlgorithmBrowser();
	~DicomIOAlgorithmBrowser() override;
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;
	int supportedLocations() const override;
	static bool createCompatible(DataList const& data, Algorithm** algorithm);
};

} // namespace Vexaluma
