#include "Dicom/DicomIOD_Registry.h"

#include "Dicom/ClinicalTrialSubjectExtension.h"
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomIOD_GE.h"
#include "Dicom/DicomOverlayExtension.h"
#include "Dicom/EncryptedAttributesExtension.h"
#include "Dicom/GeneralEquipmentExtension.h"
#include "Dicom/NuclearMedicineImageIOD.h"
#include "Dicom/PhilipsQLabIOD.h"
#include "Dicom/RealWorldValueMappingExtension.h"
#include "Dicom/SourceInfoExtension.h"
#include "Dicom/VOILUTExtension.h"

#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace Vexaluma::Dicom {

namespace {

using Modality = Data::Modality;
using Kind = Data::Kind;

// The image whose size and type the writer rules look at: the set's focus image.
Image const* ruleImage(SharedImageSet& set)
{
	return set.img(-1);
}

int kindNumber(SharedImageSet const& set)
{
	return static_cast<int>(set.kind());
}

// Whether every image of the set knows where it lies (metric spacing, and a pose where it was loaded): the
// classes with a mandatory image plane are chosen only then, so that no position or spacing is made up for an
// image that had none.
bool holdsGeometry(SharedImageSet& set)
{
	bool withoutPlane = false;
	set.properties().param(MultiFrameImageIOD::withoutPlaneProperty, withoutPlane);
	if (set.size() == 0 || withoutPlane)
		return false;
	for (int i = 0; i < set.size(); ++i)
	{
		SharedImage const* image = set.get(i);
		if (!image || !image->descriptor().isMetric)
			return false;
	}
	return true;
}

// Whether the set holds the acquisition attributes that an MR image cannot do without (Scanning Sequence and
// Sequence Variant, kept from the source).
bool holdsMrAcquisition(SharedImageSet& set)
{
	auto const& carried = MultiFrameImageIOD::carriedAcquisitionProperties;
	for (char const* property : {carried[0].second, carried[1].second})
	{
		std::string value;
		if (!set.properties().param(property, value) || value.empty())
			return false;
	}
	return true;
}

// The storage class of two-dimensional images: ultrasound and X-ray by modality, secondary capture for
// other images, image sets and the slices of volumes; none for label maps.
std::string twoDimensionalSopClass(SharedImageSet& set)
{
	switch (set.modality())
	{
		case Modality::Ultrasound:
			return UID_UltrasoundImageStorage;
		case Modality::XRay:
			return UID_ComputedRadiographyImageStorage;
		case Modality::Label:
			return {};
		default:
			break;
	}
	int const kind = kindNumber(set);
	if (kind >= 1 && kind <= 4)
		return UID_SecondaryCaptureImageStorage;
	return {};
}

// "Enhanced Multi-Frame": Enhanced CT and MR for images that know where they lie (their plane is required),
// else one of the multi-frame secondary capture classes.
std::string enhancedMultiFrameRule(SharedImageSet& set)
{
	switch (set.modality())
	{
		case Modality::CT:
			if (holdsGeometry(set))
				return UID_EnhancedCTImageStorage;
			break;
		case Modality::MRI:
			if (holdsGeometry(set))
				return UID_EnhancedMRImageStorage;
			break;
		case Modality::Label:
			return {};
		default:
			break;
	}
	Image const* image = ruleImage(set);
	if (!image)
		return {};
	if (image->channels() != 1)
		return UID_MultiframeTrueColorSecondaryCaptureImageStorage;
	// The byte class takes unsigned samples and no rescale (not even one to offset signed ones): signed bytes and
	// rescaled ones go into the word class.
	bool rescaled = false;
	for (int i = 0; i < set.size(); ++i)
		if (SharedImage const* each = set.get(i))
			rescaled = rescaled || each->descriptor().scale != 1.0 || each->descriptor().shift != 0.0;
	if (image->descriptor().pixelType == PixelType::UInt8 && !rescaled)
		return UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage;
	return UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage;
}

// "Multi-Frame": one dataset per slice with its image plane, for sets whose images know where they lie: CT
// image storage for CT, MR image storage for MR that holds its acquisition attributes, secondary capture
// (the plane written as an extension) for the volumes of other modalities. Images without a plane are left
// to "Single-Frame", which writes none.
std::string multiFrameRule(SharedImageSet& set)
{
	if (set.modality() == Modality::Label || !holdsGeometry(set))
		return {};
	switch (set.modality())
	{
		case Modality::CT:
			return UID_CTImageStorage;
		case Modality::MRI:
			if (holdsMrAcquisition(set))
				return UID_MRImageStorage;
			break;
		default:
			break;
	}
	int const kind = kindNumber(set);
	if (kind == 2 || kind == 4)
		return UID_SecondaryCaptureImageStorage;
	return {};
}

// "Single-Frame": one dataset per slice in the class of two-dimensional images, for every set that the
// cross-sectional writer does not take (one image of one slice too, which then is the folder's only file).
std::string singleFrameRule(SharedImageSet& set)
{
	if (!ruleImage(set) || !multiFrameRule(set).empty())
		return {};
	return twoDimensionalSopClass(set);
}

// "Single-Frame ": exactly one image of one slice, in one file.
std::string singleImageRule(SharedImageSet& set)
{
	if (set.size() > 1)
		return {};
	Image const* image = ruleImage(set);
	if (!image || image->slices() > 1)
		return {};
	return twoDimensionalSopClass(set);
}

// The SOP Class UID as text. Data written with the VR UN keeps its bytes unconverted, and the toolkit's text
// of such an element is not the UID; its bytes are the UID's characters, so they are read as text.
OFCondition readSopClassUid(DcmDataset& dataset, std::string& uid)
{
	DcmElement* element = nullptr;
	OFCondition const found = dataset.findAndGetElement(DCM_SOPClassUID, element, false);
	if (found.good() && element && element->ident() == EVR_UN)
	{
		Uint8* bytes = nullptr;
		if (element->getUint8Array(bytes).good() && bytes)
		{
			uid.assign(reinterpret_cast<char const*>(bytes), element->getLength());
			while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' '))
				uid.pop_back();
			return EC_Normal;
		}
	}
	OFString text;
	OFCondition const read = dataset.findAndGetOFString(DCM_SOPClassUID, text);
	uid = text.c_str();
	return read;
}

} // namespace

std::vector<IOD_Registry::ContainerFactory> IOD_Registry::m_containerFactories;
std::vector<IOD_Registry::LoaderFactory> IOD_Registry::m_loaderFactories;
std::vector<IOD_Registry::DatasetHandlerFactory> IOD_Registry::m_defaultDatasetHandlerFactories;
std::vector<std::unique_ptr<Extension const>> IOD_Registry::m_defaultExtensions;
std::vector<IOD_Registry::WriterIodFactory> IOD_Registry::m_writerFactories;
std::function<void()> IOD_Registry::m_defaultExtensionAdded;
// Defined after the tables, so that they exist when the defaults go in at library load.
bool IOD_Registry::m_defaultsAreRegistered = IOD_Registry::registerDefaults();

IOD_Registry::~IOD_Registry()
{
	for (auto& extension : m_extensions)
		extension.reset();
	m_datasetHandlerFactories.clear();
}

std::unique_ptr<IOD_Registry> IOD_Registry::createEmpty()
{
	return std::unique_ptr<IOD_Registry>(new IOD_Registry());
}

std::unique_ptr<IOD_Registry> IOD_Registry::createDefault()
{
	std::unique_ptr<IOD_Registry> registry = createEmpty();
	for (auto const& extension : m_defaultExtensions)
		registry->addExtension(extension->clone());
	for (auto const& factory : m_defaultDatasetHandlerFactories)
		registry->addDatasetHandler(factory);
	return registry;
}

bool IOD_Registry::registerDefaults()
{
	registerLoaderIOD<MultiFrameImageIOD>(UID_SecondaryCaptureImageStorage);
	registerLoaderIOD<MultiFrameImageIOD>(UID_ComputedRadiographyImageStorage);
	registerLoaderIOD<MultiFrameImageIOD>(UID_DigitalXRayImageStorageForProcessing);
	registerLoaderIOD<MultiFrameImageIOD>(UID_DigitalXRayImageStorageForPresentation);
	registerLoaderIOD<MultiFrameImageIOD>(UID_DigitalIntraOralXRayImageStorageForPresentation);
	registerLoaderIOD<MultiFrameImageIOD>(UID_DigitalIntraOralXRayImageStorageForProcessing);
	registerLoaderIOD<MultiFrameImageIOD>(UID_UltrasoundImageStorage);
	registerLoaderIOD<MultiFrameImageIOD>(UID_UltrasoundMultiframeImageStorage);
	// Multi-frame classes without a patient plane: their frames are images without a position, not a volume.
	registerLoaderIOD<MultiFrameImageIOD>(UID_XRayAngiographicImageStorage);
	registerLoaderIOD<MultiFrameImageIOD>(UID_XRayRadiofluoroscopicImageStorage);
	registerLoaderIOD<MultiFrameImageIOD>(UID_OphthalmicPhotography8BitImageStorage);
	registerLoaderIOD<MultiFrameImageIOD>(UID_OphthalmicPhotography16BitImageStorage);
	registerLoaderIOD<VolumetricImageIOD>(UID_PositronEmissionTomographyImageStorage);
	registerLoaderIOD<VolumetricImageIOD>(UID_CTImageStorage);
	registerLoaderIOD<VolumetricImageIOD>(UID_MRImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_EnhancedCTImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_EnhancedMRImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_EnhancedMRColorImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_EnhancedPETImageStorage);
	// Single-frame series converted into one object keep the enhanced layout: functional groups and all.
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_LegacyConvertedEnhancedCTImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_LegacyConvertedEnhancedMRImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_LegacyConvertedEnhancedPETImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_XRay3DCraniofacialImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_XRay3DAngiographicImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage);
	registerLoaderIOD<EnhancedMultiFrameImageIOD>(UID_MultiframeTrueColorSecondaryCaptureImageStorage);
	registerLoaderIOD(&DicomGeSignaExciteIOD::canLoad);
	registerLoaderIOD<NuclearMedicineImageIOD>(UID_NuclearMedicineImageStorage);
	registerLoaderIOD<PhilipsQLabIOD>("1.2.840.113543.6.6.1.3.10002");

	registerDefaultExtension(std::make_unique<GeneralEquipmentExtension>());
	registerDefaultExtension(std::make_unique<VOILUTExtension>());
	registerDefaultExtension(std::make_unique<OverlayExtension>());
	registerDefaultExtension(std::make_unique<RealWorldValueMappingExtension>());
	registerDefaultExtension(std::make_unique<EncryptedAttributesExtension>());
	registerDefaultExtension(std::make_unique<SourceInfoExtension>());
	registerDefaultExtension(std::make_unique<ClinicalTrialSubjectExtension>());

	registerWriterIOD<EnhancedMultiFrameImageIOD>("Enhanced Multi-Frame", true, enhancedMultiFrameRule);
	registerWriterIOD<MultiFrameImageIOD>("Single-Frame", false, singleFrameRule);
	registerWriterIOD<VolumetricImageIOD>("Multi-Frame", false, multiFrameRule);
	registerWriterIOD<MultiFrameImageIOD>("Single-Frame ", true, singleImageRule);
	return true;
}

bool IOD_Registry::defaultsAreRegistered()
{
	return m_defaultsAreRegistered;
}

void IOD_Registry::registerLoaderIOD(LoaderFactory factory)
{
	m_loaderFactories.push_back(std::move(factory));
}

void IOD_Registry::registerWriter(WriterIodFactory writer)
{
	for (auto const& existing : m_writerFactories)
	{
		if (existing.name == writer.name)
		{
			VEXALUMA_LOG(Log::Level::Error, "DICOM", "There is already a writer with that name: {}", writer.name);
			return;
		}
	}
	m_writerFactories.push_back(std::move(writer));
}

void IOD_Registry::registerContainerFactory(ContainerFactory factory)
{
	m_containerFactories.push_back(std::move(factory));
}

void IOD_Registry::registerDefaultExtension(std::unique_ptr<Extension const> extension)
{
	if (!extension)
		return;
	m_defaultExtensions.push_back(std::move(extension));
	if (m_defaultExtensionAdded)
		m_defaultExtensionAdded();
}

void IOD_Registry::setDefaultExtensionAddedHandler(std::function<void()> handler)
{
	m_defaultExtensionAdded = std::move(handler);
}

void IOD_Registry::registerDefaultDatasetHandler(DatasetHandlerFactory factory)
{
	if (factory)
		m_defaultDatasetHandlerFactories.push_back(std::move(factory));
}

bool IOD_Registry::isMultiFrameIOD(std::string const& name)
{
	for (auto const& writer : m_writerFactories)
		if (writer.name == name)
			return writer.multiFrame;
	VEXALUMA_LOG(Log::Level::Error, "DICOM", "No writer with that name: {}", name);
	return false;
}

std::vector<std::string> IOD_Registry::availableWriterIODs(SharedImageSet& set, ErrorRecorder const*)
{
	std::vector<std::string> names;
	for (auto const& writer : m_writerFactories)
		if (!writer.sopClassUid(set).empty())
			names.push_back(writer.name);
	std::reverse(names.begin(), names.end());
	return names;
}

std::unique_ptr<IOD> IOD_Registry::createWriterIOD(
	std::string const& name, DcmDataset& dataset, SharedImageSet& set, ErrorRecorder const* recorder)
{
	for (auto const& writer : m_writerFactories)
		if (writer.name == name)
			return writer.create(dataset, set);
	if (recorder)
		recorder->registerError(Error::DataNotCreated, Error::Failure, "No writer with that name: " + name);
	return nullptr;
}

std::unique_ptr<IOD> IOD_Registry::createLoaderIOD(
	DcmDataset& dataset, ErrorRecorder const* recorder, std::string const& source)
{
	std::string uid;
	if (readSopClassUid(dataset, uid).bad())
	{
		if (!m_enableFallbackLoader)
		{
			if (recorder)
				recorder->registerError(Error::MissingAttribute, Error::Failure,
					"Dicom file is missing the SOP Class UID", TagProxy(DCM_SOPClassUID));
			return nullptr;
		}
		uid = UID_CTImageStorage;
		if (recorder)
			recorder->registerError(Error::MissingAttribute, Error::Warning,
				"Missing dicom SOP in " + source + ". Using fall-back loader with CTImageStorage.");
	}

	for (auto factory = m_loaderFactories.rbegin(); factory != m_loaderFactories.rend(); ++factory)
		if (std::unique_ptr<IOD> iod = (*factory)(dataset, uid))
			return iod;

	char const* const known = dcmFindNameOfUID(uid.c_str(), nullptr);
	std::string const displayName = known ? known : uid;
	if (!m_enableFallbackLoader)
	{
		if (recorder)
			recorder->registerError(Error::UnsupportedSopClass, Error::Failure,
				fmt::format("Unsupported dicom SOP ({}) in {}.", displayName, source));
		return nullptr;
	}
	// An enhanced class keeps its frames' geometry in its functional groups: read there, as for the enhanced
	// classes the registry knows, and never made up from a plane the dataset does not have. Samples of whole bytes
	// only: the enhanced loader converts no packed bits (a binary segmentation, which has a reader of its own, is
	// read here as before).
	Uint16 bitsAllocated = 0;
	bool const wholeBytes = dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).good() &&
		(bitsAllocated == 8 || bitsAllocated == 16 || bitsAllocated == 32);
	if (wholeBytes &&
		(dataset.tagExists(DCM_SharedFunctionalGroupsSequence) || dataset.tagExists(DCM_PerFrameFunctionalGroupsSequence)))
	{
		if (recorder)
			recorder->registerError(Error::UnsupportedSopClass, Error::Warning,
				fmt::format("Unsupported dicom SOP ({}) in {}. Using fall-back loader, which places the frames by "
							"their functional groups as for the enhanced classes; other attributes may be "
							"incomplete/invalid.",
					displayName, source));
		return std::make_unique<EnhancedMultiFrameImageIOD>(dataset, uid);
	}
	if (recorder)
		recorder->registerError(Error::UnsupportedSopClass, Error::Warning,
			fmt::format("Unsupported dicom SOP ({}) in {}. Using fall-back loader; result may be incomplete/invalid.",
				displayName, source));
	return std::make_unique<VolumetricImageIOD>(dataset, uid);
}

std::unique_ptr<SharedImageSet> IOD_Registry::createContainer(DcmDataset& dataset) const
{
	std::string uid;
	if (readSopClassUid(dataset, uid).bad())
		uid.clear();
	for (auto const& factory : m_containerFactories)
		if (std::unique_ptr<SharedImageSet> set = factory(dataset, uid))
			return set;
	return std::make_unique<SharedImageSet>();
}

std::vector<std::unique_ptr<DatasetHandler>> IOD_Registry::createDatasetHandlers()
{
	std::vector<std::unique_ptr<DatasetHandler>> handlers;
	for (auto const& factory : m_datasetHandlerFactories)
		handlers.push_back(factory());
	return handlers;
}

std::vector<Extension*> IOD_Registry::extensions()
{
	std::vector<Extension*> result;
	for (auto const& extension : m_extensions)
		result.push_back(extension.get());
	return result;
}

std::vector<Extension const*> IOD_Registry::extensions() const
{
	std::vector<Extension const*> result;
	for (auto const& extension : m_extensions)
		result.push_back(extension.get());
	return result;
}

void IOD_Registry::addExtension(std::unique_ptr<Extension> extension)
{
	if (extension)
		m_extensions.push_back(std::move(extension));
}

void IOD_Registry::addDatasetHandler(DatasetHandlerFactory factory)
{
	if (factory)
		m_datasetHandlerFactories.push_back(std::move(factory));
}

void IOD_Registry::configure(Properties const* properties)
{
	if (!properties)
		return;
	for (auto const& extension : m_extensions)
	{
		bool enabled = extension->enabled;
		if (properties->param(extension->name(), enabled))
			extension->enabled = enabled;
	}
}

void IOD_Registry::configuration(Properties* properties) const
{
	if (!properties)
		return;
	std::map<std::string, bool> defaults;
	{
		std::unique_ptr<IOD_Registry> const reference = createDefault();
		for (Extension const* extension : reference->extensions())
			defaults[extension->name()] = extension->enabled;
	}
	for (auto const& extension : m_extensions)
	{
		std::string const name = extension->name();
		auto const found = defaults.emplace(name, false).first;
		properties->setParam(name, extension->enabled, found->second);
	}
}

} // namespace Vexaluma::Dicom
