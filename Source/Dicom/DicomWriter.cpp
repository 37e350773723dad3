/*
 * Writes one image set as DICOM. The constructor asks the registry which writer IODs accept the
 * set and picks one by type. It also hooks error handlers onto the registry's extensions, so their
 * records reach this writer. createDatasets builds every dataset with fresh study and series UIDs
 * and keeps them with their IODs. save builds them if needed and checks the target: a local path
 * is prepared, and a PACS must answer a C-ECHO. It then picks a transfer syntax from the
 * compression, the quality and the first dataset's Bits Allocated, and writes numbered files or
 * sends one C-STORE.
 */
#include "Dicom/DicomWriter.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomPacsCommunication.h"

#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <algorithm>

namespace Vexaluma {

using namespace Dicom::ExportDetail;

namespace {

// The writer's study and series UIDs both come from the study root.
constexpr char const* writerUidRoot = "1.2.276.0.7230010.3.1.2";

} // namespace

DicomWriter::DicomWriter(
	SharedImageSet* set, Type type, Progress* progress, std::shared_ptr<Dicom::IOD_Registry> registry)
	: m_imageSet(set)
	, m_progress(progress)
	, m_registry(std::move(registry))
{
	// A null registry is replaced by a default one the writer owns alone.
	if (!m_registry)
		m_registry = Dicom::IOD_Registry::createDefault();
	// A null set leaves no writer name and no handlers; createDatasets later refuses it.
	if (!m_imageSet)
		return;

	// Asked before any handler goes onto the registry: a constructor that throws runs no destructor, and a
	// shared registry would keep handlers that call into a writer that never was.
	std::vector<std::string> const names = Dicom::IOD_Registry::availableWriterIODs(*m_imageSet, this);
	if (names.empty())
		throw "DicomWriter not quite capable of handling that data";

	// Null extensions are skipped, and each handle is stored with its extension so the destructor
	// can remove it.
	for (Dicom::Extension* extension : m_registry->extensions())
		if (extension)
			m_extensionHandlers.emplace_back(extension,
				extension->registerErrorHandler([this](Dicom::Error const& error) { registerError(error); }));

	m_writerName = pickWriter(names, int(type));
	if (m_writerName.empty())
	{
		registerError(Dicom::Error::DataNotCreated, Dicom::Error::Warning,
			std::string("Could not find writer for type '") + (type == File ? "File" : "Folder") +
				"'. Using first available writer.");
		// The fallback still produces a record, which later callers can read through the recorder.
		m_writerName = names.front();
	}
}

DicomWriter::~DicomWriter()
{
	m_datasets.clear();
	// The handlers capture this; a shared registry would otherwise keep calling into a destroyed
	// writer.
	for (auto const& [extension, handle] : m_extensionHandlers)
		extension->unregisterErrorHandler(handle);
	m_extensionHandlers.clear();
}

void DicomWriter::registerError(Dicom::Error const& error) const
{
	if (error.code == 1 && error.tag == Dicom::TagProxy(DCM_PixelData))
		return;
	ErrorRecorder::registerError(error);
}

void DicomWriter::configure(Properties const* properties)
{
	Configurable::configure(properties);
	if (!properties)
		return;
	std::string format;
	// Each key is read on its own, so one invalid or missing key does not block the others.
	if (properties->param("filenameFormat", format))
		setFilenameFormat(format);
	int compression = 0;
	if (properties->param("compression", compression))
		setCompression(Compression(compression));
	int quality = 0;
	if (properties->param("compressionQuality", quality))
		setCompressionQuality(quality);
}

void DicomWriter::configuration(Properties* properties) const
{
	Configurable::configuration(properties);
	if (!properties)
		return;
	properties->setParam("filenameFormat", filenameFormat());
	properties->setParam("compression", int(m_compression));
	properties->setParam("compressionQuality", m_compressionQuality);
}

void DicomWriter::setCompressionQuality(int quality)
{
	m_compressionQuality = clampQuality(quality);
}

void DicomWriter::setFilenameFormat(std::string const& format)
{
	std::size_t open = std::string::npos;
	std::size_t close = std::string::npos;
	// Example: "IMG_$000$.dcm" finds "$" at 4, zeros at 5..7 and "$" at 8. That gives prefix
	// "IMG_", three digits and suffix ".dcm". In "a$b$00$" the first "$" is skipped, and the
	// prefix becomes "a$b" with two digits. "$$" gives zero digits.
	for (std::size_t dollar = format.find('$'); dollar != std::string::npos; dollar = format.find('$', dollar + 1))
	{
		std::size_t end = dollar + 1;
		while (end < format.size() && format[end] == '0')
			++end;
		if (end < format.size() && format[end] == '$')
		{
			open = dollar;
			close = end;
			break;
		}
	}
	if (open == std::string::npos)
	{
		VEXALUMA_LOG(Log::Level::Error, "",
			"The chosen DICOM filename format is invalid: {}. The syntax is \"prefix$0....0$suffix\".", format);
		return;
	}
	std::string const prefix = format.substr(0, open);
	std::string const suffix = format.substr(close + 1);
	if (!isSafeFileNamePart(prefix) || !isSafeFileNamePart(suffix))
	{
		VEXALUMA_LOG(Log::Level::Error, "",
			"The chosen DICOM filename format is invalid: {}. Prefix and suffix must not contain '/' or '..'.", format);
		registerError(Dicom::Error::BadLocation, Dicom::Error::Failure,
			"The DICOM filename format '" + format + "' names files outside the target folder.");
		return;
	}
	m_prefix = prefix;
	// Zero digits is allowed: writeFilesystem then sizes the number from the dataset count.
	m_digits = int(close - open - 1);
	m_suffix = suffix;

	std::size_t const characters = m_prefix.size() + std::size_t(m_digits) + m_suffix.size();
	// Only a warning: the example "IMG_$000$.dcm" counts 4 + 3 + 4 = 11 characters and is still
	// accepted.
	if (characters > 8)
		VEXALUMA_LOG(Log::Level::Warning, "",
			"The number of characters used in the DICOM filename format is greater than 8 which does not comply with the DICOM standard. "
			"Number of characters is: {}",
			characters);
	VEXALUMA_LOG(Log::Level::Debug, "", "DICOM fileformat is set to - {}", filenameFormat());
}

std::string DicomWriter::filenameFormat() const
{
	return m_prefix + "$" + std::string(std::size_t(m_digits), '0') + "$" + m_suffix;
}

void DicomWriter::createDatasets()
{
	if (!m_imageSet)
	{
		registerError(
			Dicom::Error::DataNotCreated, Dicom::Error::Failure, "The DICOM writer has no image set to write");
		return;
	}
	// Asked again against the set as it is now, with no recorder passed.
	std::vector<std::string> const names = Dicom::IOD_Registry::availableWriterIODs(*m_imageSet, nullptr);
	if (std::find(names.begin(), names.end(), m_writerName) == names.end())
	{
		registerError(
			Dicom::Error::DataNotCreated, Dicom::Error::Warning, "Unknown or incompatible writer: " + m_writerName);
		return;
	}
	// Cleared only after the check, so an incompatible writer keeps the earlier datasets.
	m_datasets.clear();

	std::string const studyUid = Dicom::Utils::generateUID(writerUidRoot);
	std::string const seriesUid = Dicom::Utils::generateUID(writerUidRoot);
	std::vector<BuiltDataset> built;
	bool const complete = buildDatasets(
		*m_imageSet, m_writerName, m_registry->extensions(), *this, studyUid, seriesUid, m_progress, built);
	for (BuiltDataset& pair : built)
		m_datasets.emplace_back(std::shared_ptr<DcmDataset>(pair.dataset.release()), std::move(pair.iod));
	// A partial build keeps nothing, so save then fails with "nothing was saved" instead of
	// writing part of the set.
	if (!complete)
		m_datasets.clear();
}

bool DicomWriter::save(std::string const& location)
{
	return save(Dicom::Utils::parseUserInput(location));
}

bool DicomWriter::save(Filesystem::Url const& url)
{
	// Built once; later saves reuse the same datasets and UIDs until createDatasets is called
	// again.
	if (m_datasets.empty())
		createDatasets();
	// Nothing to store is a failed save, not a successful one that wrote nothing.
	if (m_datasets.empty())
	{
		registerError(Dicom::Error::DataNotCreated, Dicom::Error::Failure,
			"No DICOM dataset could be built from the image set; nothing was saved");
		return false;
	}

	std::string const& scheme = url.scheme();
	if (scheme == "file")
	{
		if (!prepareLocalTarget(url.toLocalFile(), m_datasets.size(), *this))
			return false;
	}
	else if (scheme == "pacs")
	{
		DicomPacsConfiguration const configuration = DicomPacsConfiguration::fromUri(url);
		if (!configuration.isValid())
		{
			registerError(Dicom::Error::BadLocation, Dicom::Error::Failure, "Invalid format of PACS URI.");
			return false;
		}
		// A new client replaces the previous one, and forwardErrors makes its records arrive at
		// this writer.
		m_pacs = std::make_unique<DicomPacsCommunication>(configuration);
		m_pacs->forwardErrors(this);
		if (!m_pacs->sendEchoRequest())
		{
			registerError(Dicom::Error::NoPacsConnection, Dicom::Error::Failure, "The C-STORE was not sent: the PACS did not answer a C-ECHO.");
			return false;
		}
	}
	else
	{
		registerError(Dicom::Error::BadLocation, Dicom::Error::Failure, "Invalid format/scheme of the given URI.");
		return false;
	}

	Uint16 bitsAllocated = 16;
	// Only the first dataset is read; 16 is used when it has no Bits Allocated.
	if (m_datasets.front().dataset->findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad())
		bitsAllocated = 16;
	TransferSyntaxChoice choice =
		chooseTransferSyntax(Dicom::Compression(int(m_compression)), m_compressionQuality, bitsAllocated, "DICOM");
	if (scheme == "pacs")
		return writePacs(url, int(choice.transferSyntax), std::move(choice.parameter));
	return writeFilesystem(url.toLocalFile(), int(choice.transferSyntax), std::move(choice.parameter));
}

bool DicomWriter::writeFilesystem(
	std::string const& path, int transferSyntax, std::unique_ptr<DcmRepresentationParameter> parameter)
{
	std::size_t const count = m_datasets.size();
	int width = m_digits;
	// With zero placeholders the width comes from decimalDigits(count). Too few placeholders only
	// warns, and the names are still written at m_digits width.
	if (count > 0)
	{
		int const needed = decimalDigits(count);
		if (m_digits == 0)
			width = needed;
		else if (m_digits < needed)
			VEXALUMA_LOG(Log::Level::Warning, "",
				"The number of digit placeholders in the chosen DICOM fileformat is not sufficient. Number of digit placeholders is:{}, needed are:{}.",
				m_digits, needed);
	}

	TransferSyntaxChoice choice;
	choice.transferSyntax = E_TransferSyntax(transferSyntax);
	choice.parameter = std::move(parameter);
	std::vector<DcmDataset*> datasets;
	datasets.reserve(count);
	for (auto const& pair : m_datasets)
		datasets.push_back(pair.dataset.get());
	auto const name = [&](std::size_t i) {
		// A single dataset goes to the path itself; with several, the path is taken as the folder.
		return count == 1 ? path : path + "/" + numberedFileName(m_prefix, i, width, m_suffix);
	};
	return writeDatasetFiles(datasets, name, choice, m_progress, *this, "DICOM");
}

bool DicomWriter::writePacs(
	Filesystem::Url const&, int transferSyntax, std::unique_ptr<DcmRepresentationParameter> parameter)
{
	// Only a save to a "pacs" URL creates m_pacs, so a direct call before that returns false.
	if (!m_pacs)
		return false;
	std::vector<DcmDataset*> datasets;
	datasets.reserve(m_datasets.size());
	for (auto const& pair : m_datasets)
		datasets.push_back(pair.dataset.get());
	// The client encodes each dataset as a file save does, with the same parameter.
	return m_pacs->sendStoreRequest(datasets, transferSyntax, nullptr, parameter.get());
}

} // namespace Vexaluma
