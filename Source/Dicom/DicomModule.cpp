// Modules and module lists, the common module, and the search for a toolkit object's dataset.
#include "Dicom/DicomModule.h"

#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Components/AnatomyDataComponent.h>
#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/Anatomy.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Vexaluma::Dicom {

// ---- ModuleList -------------------------------------------------------------------------------------------

ModuleList::~ModuleList() = default;

// Only the address is stored, and ~Module removes it again. Adding the same module twice leaves
// two entries.
void ModuleList::addModule(Module const& module)
{
	m_modules.push_back(&module);
}

void ModuleList::removeModule(Module const& module)
{
	// Erase-remove drops every entry equal to this address, so a module added twice is fully
	// removed. The remaining entries keep their order.
	m_modules.erase(std::remove(m_modules.begin(), m_modules.end(), &module), m_modules.end());
}

// ---- Module -----------------------------------------------------------------------------------------------

Module::Module(ModuleList& list, Type type)
	: m_moduleList(&list)
	, m_dataset(&list.dataset())
	, m_type(type)
	, m_condition([] { return false; })
{
	// The list keeps this address until ~Module removes it, so a list must outlive every module
	// registered with it.
	m_moduleList->addModule(*this);
	// Records are forwarded only when the list is also an ErrorRecorder. The handler holds the
	// recorder as a raw pointer.
	if (auto* recorder = dynamic_cast<ErrorRecorder*>(m_moduleList))
		registerErrorHandler([recorder](Error const& error) { recorder->registerError(error); });
}

Module::~Module()
{
	// Removal is by address and dereferences the list, which must still exist at this point.
	m_moduleList->removeModule(*this);
}

bool Module::isMandatory() const
{
	switch (m_type)
	{
		case Mandatory:
			return true;
		case Conditional:
			// An empty condition counts as false: it must not throw out of the error checks of an IOD.
			return m_condition ? m_condition() : false;
		// Optional, and any value outside the three listed, is never mandatory.
		default:
			return false;
	}
}

void Module::setCondition(std::function<bool()> condition)
{
	m_condition = std::move(condition);
}

void Module::checkErrors(bool skipMandatory) const
{
	for (ElementBase const* element : elements())
	{
		if (auto const* sequence = dynamic_cast<SequenceBase const*>(element))
		{
			// A sequence checks its own items. It skips mandatory checks when the sequence itself
			// is not mandatory, and the caller's skipMandatory is not passed down to it.
			sequence->checkErrors(!sequence->isMandatory());
			continue;
		}
		// Each lookup is a walk over the item's elements: presence is asked once.
		bool const present = element->exists();
		// A missing element that is not mandatory is accepted without a record. An absent element
		// is never validated.
		if (!skipMandatory && !present && element->isMandatory())
		{
			// Both records are minor warnings that carry the tag, and checking continues with the
			// next element.
			DcmTag tag = element->tag();
			registerError(Error::MissingAttribute, Error::MinorWarning,
				"Missing mandatory element: " + tag.toString() + " " + tag.getTagName(), TagProxy(tag));
		}
		if (present && !element->isValid())
		{
			DcmTag tag = element->tag();
			registerError(Error::InvalidValue, Error::MinorWarning,
				"Element has invalid value: " + tag.toString() + " " + tag.getTagName() + " (" +
					element->valueString() + ")",
				TagProxy(tag));
		}
	}
}

// ---- getDataset -------------------------------------------------------------------------------------------

DcmDataset* getDataset(DcmObject const& object, int depth)
{
	DcmObject const* current = &object;
	// level starts at the caller's depth, so a deeper start leaves fewer steps. With depth 0 the
	// object and up to 100 parents are examined; with depth 95 only six objects are examined.
	for (int level = depth; current; ++level)
	{
		// This bounds the walk when a parent chain is unexpectedly long or loops.
		if (level > 100)
			return nullptr;
		if (auto const* dataset = dynamic_cast<DcmDataset const*>(current))
			return const_cast<DcmDataset*>(dataset);
		current = current->getParent();
	}
	return nullptr;
}

// ---- CommonModule -----------------------------------------------------------------------------------------

namespace {

// Matches Patient's Sex without regard to case: "M"/"male" gives 1, "F"/"female" gives 2, and
// "O"/"other" gives 3. Anything else, including empty, gives 0.
int sexFromText(std::string const& text)
{
	std::string const lower = String::toLowerCopy(text);
	if (lower == "m" || lower == "male")
		return 1;
	if (lower == "f" || lower == "female")
		return 2;
	if (lower == "o" || lower == "other")
		return 3;
	return 0;
}

// Inverse of sexFromText. An empty value is written for 0 and for any unknown code, so a round
// trip keeps 1 to 3 and turns everything else into 0.
char const* sexToText(int sex)
{
	switch (sex)
	{
		case 1:
			return "M";
		case 2:
			return "F";
		case 3:
			return "O";
		default:
			return "";
	}
}

// Study and Series Instance UIDs generated for image sets that carry none, kept per set so that every
// dataset written from one set lands in one series. An entry goes when its set is destroyed.
class GeneratedSetUids
{
public:
	static GeneratedSetUids& instance()
	{
		static auto* uids = new GeneratedSetUids(); // never destroyed: sets may outlive static destruction
		return *uids;
	}

	// Keyed by the set's address. The first call for a set generates a study and series UID pair
	// and subscribes to signalDeleted, and later calls return the stored pair. For example, two
	// datasets written one after the other from one set get identical Study and Series Instance
	// UIDs.
	std::pair<std::string, std::string> uidsFor(SharedImageSet const& set)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = m_uids.find(static_cast<void const*>(&set));
		if (it != m_uids.end())
			return it->second;
		auto uids = std::make_pair(Utils::generateUID(SITE_STUDY_UID_ROOT), Utils::generateUID(SITE_SERIES_UID_ROOT));
		m_uids.emplace(static_cast<void const*>(&set), uids);
		// The set object is never a true constant (sets are created by loaders and programs); the signal is the
		// only way to learn of its end.
		const_cast<SharedImageSet&>(set).signalDeleted.connect(
			[this, key = static_cast<void const*>(&set)](Data const*) { forget(key); });
		return uids;
	}

private:
	// Runs from the deletion signal under the same mutex as uidsFor. Erasing the entry means that
	// a later set at a reused address gets fresh UIDs instead of the old pair.
	void forget(void const* key)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_uids.erase(key);
	}

	std::mutex m_mutex;
	// The keys are only compared as addresses and are never dereferenced.
	std::map<void const*, std::pair<std::string, std::string>> m_uids;
};

// Whether the body part term names a part of the body that has no left and right.
bool isUnpairedBodyPart(std::string const& term)
{
	// A term that names no known anatomy counts as paired, so Laterality is still written for it.
	std::optional<Anatomy> const anatomy = Anatomy::fromName(term);
	if (!anatomy)
		return false;
	using Region = Anatomy::Region;
	switch (anatomy->region())
	{
		case Region::Head:
		case Region::Brain:
		case Region::Neck:
		case Region::Chest:
		case Region::Abdomen:
		case Region::Pelvis:
		case Region::Spine:
		case Region::CSpine:
		case Region::TSpine:
		case Region::LSpine:
		case Region::Heart:
		case Region::Liver:
		case Region::WholeBody:
			return true;
		default:
			return false;
	}
}

// The Modality that the storage class demands; null where it admits several (the secondary captures).
char const* modalityOfClass(std::string const& sopClassUid)
{
	// The table is searched linearly by exact UID string. Classes not listed, the secondary
	// captures among them, give null.
	static std::pair<char const*, char const*> const classes[] = {{UID_CTImageStorage, "CT"},
		{UID_EnhancedCTImageStorage, "CT"}, {UID_LegacyConvertedEnhancedCTImageStorage, "CT"},
		{UID_MRImageStorage, "MR"}, {UID_EnhancedMRImageStorage, "MR"},
		{UID_LegacyConvertedEnhancedMRImageStorage, "MR"}, {UID_UltrasoundImageStorage, "US"},
		{UID_UltrasoundMultiframeImageStorage, "US"}, {UID_ComputedRadiographyImageStorage, "CR"},
		{UID_PositronEmissionTomographyImageStorage, "PT"}, {UID_EnhancedPETImageStorage, "PT"},
		{UID_NuclearMedicineImageStorage, "NM"}};
	for (auto const& [uid, modality] : classes)
		if (sopClassUid == uid)
			return modality;
	return nullptr;
}

} // namespace

// m_modality and m_modalityText both address DCM_Modality: one handles it as Data::Modality, the
// other as the stored text.
CommonModule::CommonModule(ModuleList& list, Type type)
	: Module(list, type)
	, m_sopClassUid(*this, DCM_SOPClassUID, ElementBase::Mandatory)
	, m_sopInstanceUid(*this, DCM_SOPInstanceUID, ElementBase::Mandatory)
	, m_specificCharacterSet(*this, DCM_SpecificCharacterSet, ElementBase::Mandatory)
	, m_patientName(*this, DCM_PatientName, ElementBase::Mandatory)
	, m_patientId(*this, DCM_PatientID, ElementBase::Optional)
	, m_patientPosition(*this, DCM_PatientPosition, ElementBase::Optional)
	, m_patientBirthDate(*this, DCM_PatientBirthDate, ElementBase::Optional)
	, m_patientSex(*this, DCM_PatientSex, ElementBase::Optional)
	, m_responsiblePerson(*this, DCM_ResponsiblePerson, ElementBase::Optional)
	, m_patientComments(*this, DCM_PatientComments, ElementBase::Optional)
	, m_studyInstanceUid(*this, DCM_StudyInstanceUID, ElementBase::Mandatory)
	, m_studyId(*this, DCM_StudyID, ElementBase::Optional)
	, m_studyDate(*this, DCM_StudyDate, ElementBase::Optional)
	, m_studyTime(*this, DCM_StudyTime, ElementBase::Optional)
	, m_studyDescription(*this, DCM_StudyDescription, ElementBase::Optional)
	, m_seriesInstanceUid(*this, DCM_SeriesInstanceUID, ElementBase::Mandatory)
	, m_seriesNumber(*this, DCM_SeriesNumber, ElementBase::Optional)
	, m_seriesDate(*this, DCM_SeriesDate, ElementBase::Optional)
	, m_seriesTime(*this, DCM_SeriesTime, ElementBase::Optional)
	, m_seriesDescription(*this, DCM_SeriesDescription, ElementBase::Optional)
	, m_modality(*this, DCM_Modality, ElementBase::Mandatory)
	, m_modalityText(*this, DCM_Modality, ElementBase::Mandatory)
	, m_photometricInterpretation(*this, DCM_PhotometricInterpretation, ElementBase::Mandatory)
	, m_bodyPartExamined(*this, DCM_BodyPartExamined, ElementBase::Optional)
	, m_laterality(*this, DCM_Laterality, ElementBase::Optional)
	, m_anatomicalOrientationType(*this, DCM_AnatomicalOrientationType, ElementBase::Optional)
	, m_instanceNumber(*this, DCM_InstanceNumber, ElementBase::Optional)
	, m_imageType(*this, DCM_ImageType, ElementBase::Optional)
	, m_acquisitionTime(*this, DCM_AcquisitionTime, ElementBase::Optional)
	, m_frameOfReferenceUid(*this, DCM_FrameOfReferenceUID, ElementBase::Optional)
	, m_referringPhysicianName(*this, DCM_ReferringPhysicianName, ElementBase::Optional)
	, m_accessionNumber(*this, DCM_AccessionNumber, ElementBase::Optional)
{
	// Only the study and series instance UIDs get a validator here. checkErrors reports a present
	// but invalid value as a minor warning.
	m_studyInstanceUid.setValidator(DefaultValidators::validatorStringIsUID);
	m_seriesInstanceUid.setValidator(DefaultValidators::validatorStringIsUID);
}

CommonModule::~CommonModule() = default;

// The date is parsed and then reformatted through Utils, so the result is normalised. A parse
// problem is recorded as a minor warning tagged with this element, and an unparsable date becomes
// an empty string.
std::string CommonModule::loadDate(Element<std::string> const& element) const
{
	auto result = Utils::parseDICOMDate(element.value(std::string()));
	if (result.second && static_cast<int>(result.second->type) != 0)
	{
		Error error = *result.second;
		error.type = Error::MinorWarning;
		error.tag = TagProxy(element.tag());
		registerError(error);
	}
	return result.first ? Utils::formatDICOMDate(*result.first) : std::string();
}

// Works like loadDate and also returns the parsed time of day in microseconds. The text is cut to
// the first six characters of the formatted time, while microseconds keeps the whole parsed
// duration.
std::string CommonModule::loadTime(Element<std::string> const& element, std::int64_t& microseconds) const
{
	auto result = Utils::parseDICOMTime(element.value(std::string()));
	if (result.second && static_cast<int>(result.second->type) != 0)
	{
		Error error = *result.second;
		error.type = Error::MinorWarning;
		error.tag = TagProxy(element.tag());
		registerError(error);
	}
	if (!result.first)
	{
		// An absent or unparsable time gives 0 microseconds and an empty text.
		microseconds = 0;
		return std::string();
	}
	microseconds = result.first->count();
	return Utils::formatDICOMTime(*result.first).substr(0, 6);
}

void CommonModule::load(ImageInfoDataComponent& info) const
{
	// Every field is assigned, so an absent attribute overwrites an earlier value with an empty
	// string or 0.
	std::string const empty;
	info.patientID = m_patientId.value(empty);
	info.patientName = m_patientName.value(empty);
	info.responsiblePerson = m_responsiblePerson.value(empty);
	info.birthDate = loadDate(m_patientBirthDate);
	info.sex = sexFromText(m_patientSex.value(empty));
	info.patientComments = m_patientComments.value(empty);
	info.patientPosition = m_patientPosition.value(empty);
	info.studyID = m_studyId.value(empty);
	info.studyDate = loadDate(m_studyDate);
	// us is reused for the series time. That is sound because loadTime assigns it on both of its
	// paths.
	std::int64_t us = 0;
	info.studyTime = loadTime(m_studyTime, us);
	info.studyTimeDuration = std::chrono::microseconds(us);
	info.studyDescription = m_studyDescription.value(empty);
	info.studyInstanceUID = m_studyInstanceUid.value(empty);
	info.seriesNumber = m_seriesNumber.value(empty);
	info.seriesDate = loadDate(m_seriesDate);
	info.seriesTime = loadTime(m_seriesTime, us);
	info.seriesTimeDuration = std::chrono::microseconds(us);
	info.seriesDescription = m_seriesDescription.value(empty);
	info.seriesInstanceUID = m_seriesInstanceUid.value(empty);
	info.modality = m_modalityText.value(empty);
	std::string const laterality = String::toLowerCopy(m_laterality.value(empty));
	// Matched without regard to case: "L" gives 1, "R" gives 2, anything else 0. save writes 1 and
	// 2 back as "L" and "R".
	info.laterality = laterality == "l" ? 1 : laterality == "r" ? 2 : 0;
	info.photometricInterpretation = m_photometricInterpretation.value(empty);
	info.frameOfReferenceUID = m_frameOfReferenceUid.value(empty);
	std::string const orientation = String::toLowerCopy(m_anatomicalOrientationType.value(empty));
	// "QUADRUPED" gives 2, "BIPED" gives 1, and anything else 0, again without regard to case.
	info.anatomicalOrientationType = orientation == "quadruped" ? 2 : orientation == "biped" ? 1 : 0;
}

void CommonModule::load(SharedImageSet& set) const
{
	// The image information component is created when the set has none.
	load(set.components().getOrCreate<ImageInfoDataComponent>());
	// The body part text may yield several anatomies, and all are added. Nothing is added when
	// none is recognised.
	std::vector<Anatomy> const anatomies = Anatomy::fromText(m_bodyPartExamined.value(std::string()));
	if (!anatomies.empty())
		set.components().getOrCreate<AnatomyDataComponent>().add(anatomies);
}

void CommonModule::save(ImageInfoDataComponent const* info)
{
	// A default component stands in for null, so every attribute below is still written, mostly
	// empty.
	ImageInfoDataComponent const empty;
	ImageInfoDataComponent const& i = info ? *info : empty;
	m_patientId.setValue(i.patientID);
	m_patientName.setValue(i.patientName);
	m_responsiblePerson.setValue(i.responsiblePerson);
	m_patientBirthDate.setValue(i.birthDate);
	m_patientSex.setValue(sexToText(i.sex));
	m_patientComments.setValue(i.patientComments);
	m_patientPosition.setValue(i.patientPosition);
	m_studyId.setValue(i.studyID);
	m_studyDate.setValue(i.studyDate);
	m_studyTime.setValue(i.studyTime);
	m_studyDescription.setValue(i.studyDescription);
	// Study and Series Instance UID are Type 1: an empty one would make the dataset invalid.
	m_studyInstanceUid.setValue(
		i.studyInstanceUID.empty() ? Utils::generateUID(SITE_STUDY_UID_ROOT) : i.studyInstanceUID);
	m_seriesNumber.setValue(i.seriesNumber);
	m_seriesDate.setValue(i.seriesDate);
	m_seriesTime.setValue(i.seriesTime);
	m_seriesDescription.setValue(i.seriesDescription);
	m_seriesInstanceUid.setValue(
		i.seriesInstanceUID.empty() ? Utils::generateUID(SITE_SERIES_UID_ROOT) : i.seriesInstanceUID);
	// Laterality is asked for only where the body part may be a paired one: unknown, it is written empty there
	// and left out for a body part that has no sides.
	if (i.laterality == 1 || i.laterality == 2)
		m_laterality.setValue(i.laterality == 1 ? "L" : "R");
	else if (!isUnpairedBodyPart(m_bodyPartExamined.value(std::string())))
		m_laterality.setValue(std::string());
	// Frame of Reference UID is written only when known; otherwise the item's existing value is
	// left as it is.
	if (!i.frameOfReferenceUID.empty())
		m_frameOfReferenceUid.setValue(i.frameOfReferenceUID);
}

void CommonModule::save(SharedImageSet const& set, int imageIndex, int instanceNumber, std::string const& sopClassUid)
{
	// When image is null, the set's own modality is used further down.
	SharedImage const* image = set.get(imageIndex);
	ImageInfoDataComponent const* info = set.components().get<ImageInfoDataComponent>();
	// The body part first: whether Laterality is asked for depends on it.
	if (auto const* anatomy = set.components().get<AnatomyDataComponent>())
		if (!anatomy->anatomies().empty())
			m_bodyPartExamined.setValue(Anatomy(anatomy->anatomies().front()).name());
	// With both UIDs present they are written as they are. Otherwise the missing ones come from
	// GeneratedSetUids, so successive datasets of one set share a study and series. Calling save
	// with an empty component would generate new UIDs on every call.
	if (info && !info->studyInstanceUID.empty() && !info->seriesInstanceUID.empty())
	{
		save(info);
	}
	else
	{
		// Every dataset of one set shares the UIDs generated for it.
		ImageInfoDataComponent withUids = info ? *info : ImageInfoDataComponent();
		auto const uids = GeneratedSetUids::instance().uidsFor(set);
		if (withUids.studyInstanceUID.empty())
			withUids.studyInstanceUID = uids.first;
		if (withUids.seriesInstanceUID.empty())
			withUids.seriesInstanceUID = uids.second;
		save(&withUids);
	}
	// Each call generates a new SOP Instance UID, even when the same image is written again.
	saveMandatory(sopClassUid);
	m_instanceNumber.setValue(instanceNumber);
	// The class decides where it names one modality; elsewhere the source's own term stands, as long as it is
	// still the modality of the image (a set whose modality changed gets the term of the new one).
	Data::Modality const modality = image ? image->modality() : set.modality();
	// For example, CT Image Storage always gets "CT", whatever the image's modality. A secondary
	// capture gets null here and falls to the else branch.
	if (char const* required = modalityOfClass(sopClassUid))
		m_modalityText.setValue(required);
	else
	{
		bool sourceTerm = false;
		if (info && !info->modality.empty())
		{
			m_modalityText.setValue(info->modality);
			// The term just written is read back as Data::Modality, with a default when it cannot
			// be converted. If it matches the image's modality the source term stays; otherwise
			// the enum write below replaces it.
			sourceTerm = m_modality.value(Data::Modality(0)) == modality;
		}
		if (!sourceTerm)
			m_modality.setValue(modality);
	}
}

void CommonModule::saveMandatory(std::string const& sopClassUid)
{
	m_sopClassUid.setValue(sopClassUid);
	// Instance UIDs use Utils::instanceUidRoot rather than the site roots used for study and
	// series.
	m_sopInstanceUid.setValue(Utils::generateUID(Utils::instanceUidRoot));
	// ISO_IR 192 is the DICOM term for UTF-8, declaring how the text values are encoded.
	m_specificCharacterSet.setValue("ISO_IR 192");
	// Both attributes are written present but empty on every call, replacing any value the item
	// held.
	m_referringPhysicianName.setValue(std::string());
	m_accessionNumber.setValue(std::string());
}

} // namespace Vexaluma::Dicom
