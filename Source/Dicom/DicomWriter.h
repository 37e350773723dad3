#pragma once
// A self-contained writer for programs: one image set in, DICOM files (or a PACS) out, with its own
// settings and its own record of what went wrong.
#include "Dicom/DicomError.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Filesystem/Url.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcmRepresentationParameter;

namespace Vexaluma {

class Progress;
class SharedImageSet;

class DicomPacsCommunication;

namespace Dicom {
class Extension;
class IOD_Registry;
} // namespace Dicom

/// Builds the datasets of one image set through a writer IOD of the registry, lets the registry's
/// switched-on extensions add their modules, and stores the datasets as one file, as numbered files in a
/// folder, or on a PACS.
///
/// The writer is the recorder of everything that goes wrong while it works: its own problems and those of
/// its writer IODs and of the registry's extensions, except that a missing Pixel Data (code 1 on
/// (7FE0,0010)), which writer IODs report before the pixels are written, is dropped. Records made before a
/// handler is registered are held back for the first one.
///
/// Datasets are built once (by createDatasets, or by the first save) and kept with their writer IODs; a
/// save converts them in place to its transfer syntax, and later saves in that syntax write them again as they
/// are; a save in another one starts from what they were built with (see Dicom::ExportedDataset).
class DicomWriter : public Dicom::ErrorRecorder, public Utils::NotCopyable, public Configurable
{
public:
	/// Which writer IOD the constructor picks among those that accept the set.
	enum Type : int
	{
		File = 0, ///< the first that writes the whole set into one dataset
		Folder = 1, ///< the first that writes one dataset per slice
		Any = 2 ///< the first offered
	};

	/// Output transfer syntax; the same codes and meanings as Dicom::Compression.
	enum Compression : int
	{
		LittleEndianImplicit = 0,
		LittleEndianExplicit = 1,
		DeflatedLittleEndianExplicit = 2,
		BigEndianExplicit = 3,
		JpegLossy = 4,
		JpegLossless = 5,
		JpegLsLossless = 6,
		JpegLsNearLossless = 7,
		Jpeg2000 = 8,
		Jpeg2000Lossless = 9
	};

	/// Picks the writer IOD for the set. A null registry stands for a default-filled one of the writer's
	/// own; a shared registry gets error handlers on its extensions for the writer's life. When no writer
	/// IOD fits `type`, the first offered one is used (with a warning record). Throws the bare text
	/// "DicomWriter not quite capable of handling that data" (a char const*) when the registry offers no
	/// writer IOD for the set; it then leaves nothing behind on the registry. A null set gives a writer
	/// that refuses to build and to save.
	DicomWriter(SharedImageSet* set, Type type = Any, Progress* progress = nullptr,
		std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
	~DicomWriter() override;

	using ErrorRecorder::registerError;
	/// Drops code 1 on Pixel Data, passes everything else on.
	void registerError(Dicom::Error const& error) const override;

	/// Reads "filenameFormat", "compression" and "compressionQuality" (missing keys change nothing).
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	/// (Re)builds the datasets from the image set: new study and series UIDs shared by all of them unless
	/// the writer IOD wrote valid ones, then the extensions. Keeps the earlier datasets when the writer IOD
	/// no longer accepts the set.
	void createDatasets();

	/// Stores the datasets (built first when there are none) at a location text: a local path or a
	/// "file"/"pacs" URL. One dataset goes to the path itself, several into the folder of that path; a PACS
	/// is verified (C-ECHO) before anything is sent.
	bool save(std::string const& location);
	bool save(Filesystem::Url const& url);

	/// Writes every dataset as a file: the path itself for one dataset, else numbered files in that folder.
	/// `transferSyntax` is an E_TransferSyntax value.
	bool writeFilesystem(
		std::string const& path, int transferSyntax, std::unique_ptr<DcmRepresentationParameter> parameter);
	/// Sends every dataset, as it is, to the writer's PACS client (made by the last save to a "pacs" URL) in
	/// one C-STORE; false when there is no client.
	bool writePacs(
		Filesystem::Url const& url, int transferSyntax, std::unique_ptr<DcmRepresentationParameter> parameter);

	/// "prefix$0....0$suffix": the text between the first "$" that is followed by zero or more "0" and a
	/// second "$" gives the number of digits. An invalid text, or a prefix or suffix that would leave the
	/// target folder ("/" or ".."), is refused with an error log and the format stays as it was.
	void setFilenameFormat(std::string const& format);
	std::string filenameFormat() const;

	void setCompression(Compression compression) { m_compression = compression; }
	Compression compression() const { return m_compression; }
	/// Clamped to 1..100.
	void setCompressionQuality(int quality);
	int compressionQuality() const { return m_compressionQuality; }

	SharedImageSet* imageSet() const { return m_imageSet; }
	std::vector<Dicom::DatasetIodPair> const& datasets() const { return m_datasets; }
	std::shared_ptr<Dicom::IOD_Registry> iodRegistry() const { return m_registry; }
	bool isMultiFile() const { return m_datasets.size() > 1; }
	std::string const& currentWriterName() const { return m_writerName; }

private:
	SharedImageSet* m_imageSet = nullptr;
	Compression m_compression = LittleEndianImplicit;
	int m_compressionQuality = 90;
	Progress* m_progress = nullptr;
	std::shared_ptr<Dicom::IOD_Registry> m_registry;
	std::string m_writerName;
	std::vector<Dicom::DatasetIodPair> m_datasets;
	/// The client of the last save to a PACS; kept until the next one or the writer's end.
	std::unique_ptr<DicomPacsCommunication> m_pacs;
	int m_digits = 0;
	std::string m_prefix = "IMG_";
	std::string m_suffix;
	/// Handlers put on the registry's extensions; removed before the registry reference goes.
	std::vector<std::pair<Dicom::Extension*, void*>> m_extensionHandlers;
};

} // namespace Vexaluma
