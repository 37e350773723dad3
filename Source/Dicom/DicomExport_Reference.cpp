// References from exported datasets back to the data they were derived from.
#include "Dicom/ClinicalTrialSubjectDataComponent.h"
#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

namespace Vexaluma::Dicom {

namespace {

constexpr char const* exportChannel = "Dicom.Export";

class ReferencedInstanceSequenceItem : public SequenceItem
{
public:
	explicit ReferencedInstanceSequenceItem(DcmItem& item, bool = false)
		: SequenceItem(item)
	{}
	Element<std::string> referencedSopClassUid{*this, DCM_ReferencedSOPClassUID, ElementBase::Optional};
	Element<std::string> referencedSopInstanceUid{*this, DCM_ReferencedSOPInstanceUID, ElementBase::Optional};
};

class ReferencedSeriesSequenceItem : public SequenceItem
{
public:
	explicit ReferencedSeriesSequenceItem(DcmItem& item, bool = false)
		: SequenceItem(item)
	{
		referencedInstances.registerErrorHandler([this](Error const& error) { registerError(error); });
	}
	Element<std::string> seriesInstanceUid{*this, DCM_SeriesInstanceUID, ElementBase::Optional};
	Sequence<ReferencedInstanceSequenceItem> referencedInstances{
		*this, DCM_ReferencedInstanceSequence, ElementBase::Optional};
};

std::string textOf(DcmDataset& dataset, DcmTagKey const& key)
{
	return Element<std::string>(dataset, DcmTag(key), ElementBase::Optional).value(std::string());
}

void recordNullTarget(ErrorRecorder const& recorder)
{
	recorder.registerError(
		Error::IncompleteExportInput, Error::Warning, "A null dataset was given as a reference target. It is skipped.");
}

} // namespace

void addReference(std::vector<DcmDataset*> const& datasets, AddReferenceArgs const& args, ErrorRecorder& recorder)
{
	bool nullReported = false;
	auto skipNull = [&](DcmDataset const* dataset) {
		if (dataset)
			return false;
		if (!nullReported)
			recordNullTarget(recorder);
		nullReported = true;
		return true;
	};

	if (args.modules.testFlag(ReferenceModules::ReferencedSeries))
	{
		std::vector<std::pair<std::string, std::string>> instances;
		for (auto const& pair : args.referencedInstances)
			if (instances.empty() || instances.back() != pair)
				instances.push_back(pair);

		std::string frameOfReference = args.frameOfReferenceUID;
		if (frameOfReference.empty())
		{
			recorder.registerError(Error::UnsupportedFeature, Error::Warning,
				"The reference image does not provide a Frame Of Reference UID. A new UID will be generated. Since the reference and "
				"the exported DICOM files won't be in the same frame of reference, this might lead to problems in other software.",
				DCM_FrameOfReferenceUID);
			frameOfReference = Utils::generateUID(Utils::instanceUidRoot);
		}

		for (DcmDataset* dataset : datasets)
		{
			if (skipNull(dataset))
				continue;
			Element<std::string> frameOfReferenceElement(
				*dataset, DcmTag(DCM_FrameOfReferenceUID), ElementBase::Optional);
			std::string const existing = frameOfReferenceElement.value(std::string());
			if (existing.empty() || existing == frameOfReference)
				frameOfReferenceElement.setValue(frameOfReference);
			else if (!args.frameOfReferenceUID.empty())
				recorder.registerError(Error::IncompleteExportInput, Error::Warning,
					"The dataset already contains a FrameOfReferenceUID that is different from the referenced dataset. The UID will "
					"not be changed. This might lead issues with other software.",
					DCM_FrameOfReferenceUID);

			Sequence<ReferencedSeriesSequenceItem> series(
				*dataset, DcmTag(DCM_ReferencedSeriesSequence), ElementBase::Optional);
			ReferencedSeriesSequenceItem* seriesItem = nullptr;
			for (auto const& item : series.m_items)
				if (item->seriesInstanceUid.value(std::string()) == args.seriesInstanceUID)
					seriesItem = item.get();
			if (!seriesItem)
			{
				seriesItem = series.insertItem();
				seriesItem->seriesInstanceUid.setValue(args.seriesInstanceUID);
			}
			for (auto const& [sopClass, sopInstance] : instances)
			{
				bool present = false;
				for (auto const& item : seriesItem->referencedInstances.m_items)
					present = present ||
						(item->referencedSopClassUid.value(std::string()) == sopClass &&
							item->referencedSopInstanceUid.value(std::string()) == sopInstance);
				if (present)
					continue;
				ReferencedInstanceSequenceItem* instance = seriesItem->referencedInstances.insertItem();
				instance->referencedSopClassUid.setValue(sopClass);
				instance->referencedSopInstanceUid.setValue(sopInstance);
			}
		}
	}

	if (args.modules.testFlag(ReferenceModules::ClinicalTrialSubject) && args.clinicalTrialSubject)
		for (DcmDataset* dataset : datasets)
			if (!skipNull(dataset))
				args.clinicalTrialSubject->saveToDicom(*dataset);
}

void addReference(::Vexaluma::Utils::Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	SharedImageSet const& source, ErrorRecorder& recorder)
{
	AddReferenceArgs args;
	if (modules.testFlag(ReferenceModules::ReferencedSeries))
	{
		auto const* info = source.components().get<ImageInfoDataComponent>();
		bool fill = true;
		if (!info || info->seriesInstanceUID.empty())
		{
			recorder.registerError(Error::IncompleteExportInput, Error::Warning,
				"The referenced dataset does not contain a ImageInfoDataComponent or has an empty SeriesInstanceUID. No reference to "
				"this dataset could be added.");
			fill = false;
		}
		std::vector<SourceInfoComponent const*> kept;
		auto const& lists = source.elementwiseComponents();
		for (int i = 0; i < source.size() && i < lists.size(); ++i)
		{
			auto const* sourceInfo = lists.element(i).get<SourceInfoComponent>();
			if (!sourceInfo)
				continue;
			if (sourceInfo->sopClassUIDs.empty() || sourceInfo->sopInstanceUIDs.empty())
			{
				VEXALUMA_LOG(Log::Level::Error, exportChannel,
					"The Dicom::SourceInfoComponent contains empty UIDs. This this should not happen and the component should be "
					"removed if it doesn't contain any values.");
				continue;
			}
			if (sourceInfo->sopClassUIDs.size() != sourceInfo->sopInstanceUIDs.size())
			{
				VEXALUMA_LOG(Log::Level::Error, exportChannel,
					"The Dicom::SourceInfoComponent contains a different number of sopClassUIDs and sopInstanceUIDs. The component "
					"will be ignored.");
				continue;
			}
			kept.push_back(sourceInfo);
		}
		if (kept.empty())
		{
			recorder.registerError(Error::IncompleteExportInput, Error::Warning,
				"The referenced dataset does not contain Dicom::SourceInfoComponents with non-empty SOPClassUIDs. No reference to "
				"this dataset could be added.");
			fill = false;
		}
		if (int(kept.size()) != source.size())
			recorder.registerError(Error::IncompleteExportInput, Error::Warning,
				"The referenced dataset does not contain one Dicom::SourceInfoComponent per image. References might be incomplete.");
		if (fill)
		{
			args.modules.setFlag(ReferenceModules::ReferencedSeries);
			args.frameOfReferenceUID = info->frameOfReferenceUID;
			args.seriesInstanceUID = info->seriesInstanceUID;
			for (SourceInfoComponent const* sourceInfo : kept)
				for (std::size_t j = 0; j < sourceInfo->sopClassUIDs.size(); ++j)
				{
					std::string const& sopClass = sourceInfo->sopClassUIDs[j];
					std::string const& sopInstance = sourceInfo->sopInstanceUIDs[j];
					if (sopClass.empty() || sopInstance.empty())
					{
						VEXALUMA_LOG(Log::Level::Error, exportChannel,
							"A Dicom::SourceInfoComponent contains empty UIDs. Empty UIDs will be ignored and should never be added!");
						continue;
					}
					args.referencedInstances.emplace_back(sopClass, sopInstance);
				}
		}
	}
	if (modules.testFlag(ReferenceModules::ClinicalTrialSubject))
		if (auto const* subject = source.components().get<ClinicalTrialSubjectDataComponent>())
		{
			args.modules.setFlag(ReferenceModules::ClinicalTrialSubject);
			args.clinicalTrialSubject = subject;
		}
	if (args.modules)
		addReference(datasets, args, recorder);
}

void addReference(::Vexaluma::Utils::Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	std::vector<DcmDataset*> const& references, ErrorRecorder& recorder)
{
	// Null references are left out up front, so that "the first reference" is always a dataset.
	std::vector<DcmDataset*> sources;
	for (DcmDataset* reference : references)
		if (reference)
			sources.push_back(reference);
	if (sources.size() != references.size())
		recorder.registerError(
			Error::IncompleteExportInput, Error::Warning, "A null dataset was given as a reference. It is skipped.");
	if (sources.empty())
		return;

	AddReferenceArgs args;
	DcmDataset& first = *sources.front();
	if (modules.testFlag(ReferenceModules::ReferencedSeries))
	{
		args.frameOfReferenceUID = textOf(first, DCM_FrameOfReferenceUID);
		args.seriesInstanceUID = textOf(first, DCM_SeriesInstanceUID);
		bool complete = true;
		for (DcmDataset* reference : sources)
		{
			if (textOf(*reference, DCM_FrameOfReferenceUID) != args.frameOfReferenceUID)
				recorder.registerError(Error::IncompleteExportInput, Error::Warning,
					"The given references have different FrameOfReferenceUIDs. Only the first UID will be used. This might lead to "
					"inconsistent references.",
					DCM_FrameOfReferenceUID);
			if (textOf(*reference, DCM_SeriesInstanceUID) != args.seriesInstanceUID)
			{
				recorder.registerError(Error::IncompleteExportInput, Error::Warning,
					"The given references have different SeriesInstanceUID. If you want to add reference to multiple series, call this "
					"addReference multiple times.",
					DCM_SeriesInstanceUID);
				complete = false;
				break;
			}
			std::string const sopClass = textOf(*reference, DCM_SOPClassUID);
			std::string const sopInstance = textOf(*reference, DCM_SOPInstanceUID);
			if (sopClass.empty())
			{
				recorder.registerError(Error::IncompleteExportInput, Error::Warning,
					"At least one reference dataset is missing a SOPClassUID. This values is mandatory!",
					DCM_SOPClassUID);
				complete = false;
				break;
			}
			if (sopInstance.empty())
			{
				recorder.registerError(Error::IncompleteExportInput, Error::Warning,
					"At least one reference dataset is missing a SOPInstanceUID. This values is mandatory!",
					DCM_SOPInstanceUID);
				complete = false;
				break;
			}
			args.referencedInstances.emplace_back(sopClass, sopInstance);
		}
		if (complete)
			args.modules.setFlag(ReferenceModules::ReferencedSeries);
		else
			args.referencedInstances.clear();
	}
	ClinicalTrialSubjectDataComponent subject;
	if (modules.testFlag(ReferenceModules::ClinicalTrialSubject))
	{
		subject.loadFromDicom(first);
		if (subject != ClinicalTrialSubjectDataComponent())
		{
			args.modules.setFlag(ReferenceModules::ClinicalTrialSubject);
			args.clinicalTrialSubject = &subject;
		}
	}
	if (args.modules)
		addReference(datasets, args, recorder);
}

} // namespace Vexaluma::Dicom
