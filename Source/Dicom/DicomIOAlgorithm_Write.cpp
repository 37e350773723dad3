// Write mode of the DICOM IO algorithm: the datasets built from the input data (image sets, label maps or RT
// structures), the extra "Tags", the references to other image sets and files, and the hand-over to storing.
#include "Dicom/ClinicalTrialSubjectDataComponent.h"
#include "Dicom/DicomAnonymization.h"
#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomSegIoAlgorithm.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/RTStructureDataComponent.h"
#include "Dicom/RTStructureDatasetHandler.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <new>

namespace Vexaluma {

namespace {

using Dicom::Error;

constexpr char const* kMixedKinds =
	"DicomIoAlgorithm cannot export labelmaps, rtstructs and/or images at the same time.";

// References name the series, instances and frame of reference of their source and its clinical-trial subject.
::Vexaluma::Utils::Flags<Dicom::ReferenceModules> referenceModules()
{
	return ::Vexaluma::Utils::Flags<Dicom::ReferenceModules>(Dicom::ReferenceModules::ReferencedSeries) |
		Dicom::ReferenceModules::ClinicalTrialSubject;
}

// Whether what the set's clinical-trial subject writes is as the profile leaves it. Values written empty are
// no one's (the profile gives some of them a dummy) and are not compared.
bool subjectPassedProfile(Dicom::ClinicalTrialSubjectDataComponent const& subject, Dicom::AnonymizationProfile profile)
{
	DcmDataset written;
	subject.saveToDicom(written);
	for (unsigned long i = written.card(); i-- > 0;)
		if (DcmElement* element = written.getElement(i); element->ident() != EVR_SQ && element->getLength() == 0)
			delete written.remove(i);
	DcmDataset treated(written);
	Dicom::Utils::anonymize(treated, profile, false);
	return treated.compare(written) == 0;
}

// Whether the set's UIDs and clinical-trial subject came through the profile: its series, frame of reference and
// instance UIDs are replacements the profile handed out, and its subject holds nothing the profile changes.
bool passedProfile(SharedImageSet const& set, Dicom::AnonymizationProfile profile)
{
	auto const pseudonymised = [](std::string const& uid) {
		return uid.empty() || Dicom::Utils::isReplacementUid(uid);
	};
	bool through = true;
	if (auto const* info = set.components().get<ImageInfoDataComponent>())
		through = pseudonymised(info->seriesInstanceUID) && pseudonymised(info->frameOfReferenceUID);
	auto const& lists = set.elementwiseComponents();
	for (int i = 0; through && i < set.size() && i < lists.size(); ++i)
		if (auto const* source = lists.element(i).get<Dicom::SourceInfoComponent>())
			through = std::all_of(source->sopInstanceUIDs.begin(), source->sopInstanceUIDs.end(), pseudonymised);
	if (auto const* subject = set.components().get<Dicom::ClinicalTrialSubjectDataComponent>(); through && subject)
		through = subjectPassedProfile(*subject, profile);
	return through;
}

// The referenced sets that may be named under the profile in force. A profile that replaces UIDs names instances
// only by the replacements a load gave them: a set whose UIDs or clinical-trial subject did not come through it
// (loaded under another profile, or made with values of its own) would be named by values that may identify the
// patient, and replacements made now would name nothing the set holds. Such a set is left out, with a record.
std::vector<SharedImageSet*> nameableReferences(
	std::vector<SharedImageSet*> const& sets, Dicom::AnonymizationProfile profile, Dicom::ErrorRecorder& recorder)
{
	if (profile != Dicom::AnonymizationProfile::Strict)
		return sets;
	std::vector<SharedImageSet*> nameable;
	for (SharedImageSet* set : sets)
	{
		if (!set || passedProfile(*set, profile))
			nameable.push_back(set);
		else
			recorder.registerError(Error::IncompleteExportInput, Error::Warning,
				"The referenced image set" + (set->name().empty() ? std::string() : " '" + set->name() + "'") +
					" carries UIDs or a clinical-trial subject that did not pass the pseudonymisation profile (it was "
					"loaded under another profile or made elsewhere): no reference to it is written, so that none of "
					"them reaches the output.");
	}
	return nameable;
}

} // namespace

void DicomIoAlgorithm::setReferencedImages(std::vector<SharedImageSet*> const& images)
{
	if (&images != &m_referencedImages)
		m_referencedImages = images;
	// The framework counts the referenced images among the algorithm's inputs.
	DataList inputs;
	for (Data* data : m_input.data())
		inputs.add(data);
	for (SharedImageSet* image : m_referencedImages)
		inputs.add(image);
	setInputData(std::move(inputs));
}

std::vector<std::shared_ptr<DcmDataset>> const& DicomIoAlgorithm::createDatasetsToWrite()
{
	m_keptDatasetsLost = false;
	buildDatasetsToWrite();
	printErrors();
	return m_datasetsToWrite;
}

void DicomIoAlgorithm::buildDatasetsToWrite(bool shareSamples)
{
	m_datasetsToWrite.clear();

	// Extra attributes are the caller's values: one that cannot be written as given fails the save before
	// anything is built, rather than leaving a dataset without it or with a value that readers refuse.
	std::vector<std::string> const refusedTags = Dicom::Utils::refusedExtraTags(tags());
	for (std::string const& refusal : refusedTags)
		m_recorder.registerError(Error::InvalidValue, Error::Failure, refusal);
	if (!refusedTags.empty())
		return;

	std::vector<SharedImageSet*> labelMaps;
	std::vector<SharedImageSet*> images;
	for (SharedImageSet* set : m_input.getImages())
		(set->modality() == Data::Modality::Label ? labelMaps : images).push_back(set);
	std::vector<PointCloud*> structures;
	for (PointCloud* cloud : m_input.getPointClouds())
		if (cloud->components().get<Dicom::RTStructureDataComponent>())
			structures.push_back(cloud);

	std::vector<SharedImageSet*> const referencedImages = m_referencedImages.empty()
		? m_referencedImages
		: nameableReferences(m_referencedImages, DicomPluginSettings().p_anonymisePatients.value(), m_recorder);

	// The referenced files are read first: a segmentation's frames name the slices of them that they lie on. They
	// are loaded as every file is, through the cache, and so pass the pseudonymisation profile in force once: the
	// output takes from them (the clinical-trial subject, the UIDs of their series, instances and frame of
	// reference) what a load of them in this process gives. The profile maps each UID to one replacement for the
	// life of the process, so the references name the instances as they were loaded here, and a set loaded from
	// these files and its segmentation name each other. Pixel data is not needed for a reference and stays in the
	// file.
	std::vector<std::shared_ptr<DcmDataset>> referenced;
	std::vector<DcmDataset*> references;
	for (std::string const& path : m_referencedFiles)
	{
		std::shared_ptr<DcmDataset> dataset = m_cache->loadFromFile(path, nullptr, false);
		if (dataset && dataset->card() > 0)
		{
			references.push_back(dataset.get());
			referenced.push_back(std::move(dataset));
		}
		else
			m_recorder.registerError(Error::FileNotLoadable, Error::Warning,
				"Could not add file as a reference because it cannot be loaded: " + path);
	}

	int const kinds = int(!labelMaps.empty()) + int(!structures.empty()) + int(!images.empty());
	if (kinds != 1)
		Log::log(Log::Level::Error, "DICOM", kMixedKinds);
	else if (!labelMaps.empty())
	{
		if (std::unique_ptr<DcmDataset> dataset = Dicom::exportSegmentationsToDataset(
				labelMaps, m_recorder, false, progress(), referencedImages, references))
			m_datasetsToWrite.emplace_back(std::move(dataset));
	}
	else if (!structures.empty())
	{
		if (std::unique_ptr<DcmDataset> dataset = Dicom::exportRTStructToDataset(structures, m_recorder, progress()))
			m_datasetsToWrite.emplace_back(std::move(dataset));
	}
	else if (images.size() > 1 && !m_exportToFolder)
		m_recorder.registerError(Error::NotExportable, Error::Failure,
			std::to_string(images.size()) +
				" image sets cannot go into one file; nothing was written (a folder takes each set under its own file names).");
	else
	{
		// Every set is written; their datasets are numbered on in one folder, so that no set's files take the
		// names of another's. A set that cannot be written fails the whole save.
		Dicom::ExportFileType const type =
			m_exportToFolder ? Dicom::ExportFileType::Folder : Dicom::ExportFileType::File;
		Dicom::AnonymizationProfile const profile = DicomPluginSettings().p_anonymisePatients.value();
		for (std::size_t k = 0; k < images.size(); ++k)
		{
			// The set is written as it is, identity included: under Strict a set that did not come through the
			// profile says so, as it does where it is referenced.
			if (profile == Dicom::AnonymizationProfile::Strict && !passedProfile(*images[k], profile))
				m_recorder.registerError(Error::GeneralNotice, Error::Warning,
					"The image set" + (images[k]->name().empty() ? std::string() : " '" + images[k]->name() + "'") +
						" carries UIDs or a clinical-trial subject that did not pass the pseudonymisation profile (it "
						"was loaded under another profile or made elsewhere): its identity is written as loaded.");
			std::vector<std::unique_ptr<DcmDataset>> datasets = Dicom::ExportDetail::exportImageSet(
				*images[k], m_recorder, type, m_registry.get(), progress(), shareSamples);
			if (datasets.empty())
			{
				if (images.size() > 1)
					m_recorder.registerError(Error::NotExportable, Error::Failure,
						"Image set " + std::to_string(k + 1) + " of " + std::to_string(images.size()) +
							(images[k]->name().empty() ? std::string() : " ('" + images[k]->name() + "')") +
							" could not be exported; nothing was written.");
				m_datasetsToWrite.clear();
				break;
			}
			for (auto& dataset : datasets)
				if (dataset)
					m_datasetsToWrite.emplace_back(std::move(dataset));
		}
	}

	std::vector<DcmDataset*> targets;
	targets.reserve(m_datasetsToWrite.size());
	for (auto const& dataset : m_datasetsToWrite)
		targets.push_back(dataset.get());

	if (!targets.empty())
	{
		for (DcmDataset* dataset : targets)
			Dicom::Utils::convertPropertiesToDataset(tags(), *dataset);

		for (SharedImageSet* image : referencedImages)
		{
			if (!image)
				continue;
			Log::log(Log::Level::Info, "", "Adding a reference to " + image->name());
			Dicom::addReference(referenceModules(), targets, *image, m_recorder);
		}

		if (!references.empty())
			Dicom::addReference(referenceModules(), targets, references, m_recorder);
	}
}

void DicomIoAlgorithm::computeWrite()
{
	// Datasets built for this run are stored before the input can change: they read its samples where they are
	// while they are stored. The list survives the run, and what the caller then does with the input (writes through
	// any pointer or view of its samples, frees it or the buffer under it) must not reach a later run: the datasets
	// then read their samples from the files the run wrote, where it wrote them as they are, and else from one copy
	// of their own.
	bool const built = m_datasetsToWrite.empty();
	std::vector<Dicom::WrittenValue> written;
	auto const listed = [&] {
		std::vector<DcmDataset*> all;
		all.reserve(m_datasetsToWrite.size());
		for (auto const& dataset : m_datasetsToWrite)
			all.push_back(dataset.get());
		return all;
	};
	auto const handOff = [&] {
		bool handedOff = false;
		try
		{
			handedOff = Dicom::ExportDetail::handOffInput(listed(), m_input.getImages(), written);
		}
		catch (std::bad_alloc const&)
		{
			// No memory for the lists that find what the datasets read: as with none for the copy itself.
		}
		if (handedOff)
			return;
		m_datasetsToWrite.clear();
		m_keptDatasetsLost = true;
		m_recorder.registerError(Error::DataNotCreated, Error::Warning,
			"The datasets of this run are not kept for a later run: there was no memory for a copy of their "
			"samples.");
	};
	auto const refuseKept = [&](std::string const& why) {
		m_recorder.registerError(Error::DataNotCreated, Error::Failure,
			"Nothing was written: the datasets of the last run could not be kept (" + why +
				"), and the input may have changed since. To save the input as it is now, clear the datasets "
				"(clearDatasetsToWrite) or build them again (createDatasetsToWrite) first.");
		m_status = -1;
		printErrors();
	};
	if (m_datasetsToWrite.empty() && m_keptDatasetsLost)
	{
		refuseKept("there was no memory for a copy of their samples");
		return;
	}
	// Kept datasets that read their samples from files an earlier run wrote write nothing once one of those files is
	// gone or changed: what it holds now is not what they were made from.
	if (!built)
		if (std::optional<std::string> const changed = Dicom::ExportDetail::keptFilesChanged(listed()))
		{
			refuseKept("they read their samples from the files it wrote, and " + *changed);
			return;
		}
	bool whole = !built;
	try
	{
		if (built)
			buildDatasetsToWrite(true);
		whole = true;
		if (m_datasetsToWrite.empty())
		{
			m_status = 2;
			printErrors();
			return;
		}

		Filesystem::Url const url = Dicom::Utils::parseUserInput(location());
		Dicom::ErrorRecorder local;
		void* forwarding = local.forwardErrors(&m_recorder);
		struct Unregister
		{
			Dicom::ErrorRecorder& recorder;
			void* handler;
			~Unregister() { recorder.unregisterErrorHandler(handler); }
		} const unregister{local, forwarding};
		std::vector<DcmDataset*> datasets;
		datasets.reserve(m_datasetsToWrite.size());
		for (auto const& dataset : m_datasetsToWrite)
			datasets.push_back(dataset.get());
		bool const stored = Dicom::ExportDetail::saveDatasetsTelling(datasets, url, local,
			Dicom::Compression(m_compression), m_compressionQuality, m_filenameFormat, progress(), &written);
		if (built)
			handOff();
		else if (!written.empty())
		{
			// Values that read the files of an earlier run that this run replaced read the ones it wrote for them:
			// nothing is copied for them.
			(void)Dicom::ExportDetail::handOffInput(datasets, {}, written);
		}
		m_status = stored ? 0 : -1;
		printErrors();
	}
	catch (...)
	{
		// A run that failed leaves no list behind that reads the input's own samples, nor a part of one: a list it
		// built whole is handed off as after a run that ended, and one it did not (or that cannot be handed off) is
		// dropped, so that a later run builds anew.
		if (built)
		{
			try
			{
				if (whole)
					handOff();
				else
					m_datasetsToWrite.clear();
			}
			catch (...)
			{
				m_datasetsToWrite.clear();
			}
		}
		throw;
	}
}

} // namespace Vexaluma
