// References from exported datasets back to the data they were derived from.
#include "Dicom/ClinicalTrialSubjectDataComponent.h"
#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomUtils_Values.h"
#include "Dicom/DicomWorkers.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrui.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace Vexaluma::Dicom {

namespace {

// Log channel for the problems found in SourceInfoComponents, which are logged rather than
// recorded.
constexpr char const* exportChannel = "Dicom.Export";

// Returns an empty string both when the element is absent and when it holds no value, so callers
// cannot tell these apart.
std::string textOf(DcmDataset& dataset, DcmTagKey const& key)
{
	return Element<std::string>(dataset, DcmTag(key), ElementBase::Optional).value(std::string());
}

// The text of a UID in a toolkit item, empty where absent.
std::string itemText(DcmItem& item, DcmTagKey const& key)
{
	OFString value;
	if (Utils::findAndGetValuesText(item, key, value).bad())
		return {};
	return std::string(value.c_str(), value.length());
}

// This key is used twice: to drop duplicate input pairs, and to match items already in a
// Referenced Instance Sequence against the input.
std::string instanceKey(std::string const& sopClass, std::string const& sopInstance)
{
	// A backslash never occurs in a UID, so the pair maps to one string.
	return sopClass + '\\' + sopInstance;
}

// The Referenced Instance Sequence of the dataset's Referenced Series item for `seriesUid` (the last such item
// when there are several); the item and the sequences are made where they are missing.
DcmSequenceOfItems& instanceSequenceOf(DcmDataset& dataset, std::string const& seriesUid)
{
	DcmItem* seriesItem = nullptr;
	DcmSequenceOfItems* series = nullptr;
	// When the dataset has no Referenced Series Sequence yet, the loop is skipped and a new item
	// is made below.
	if (dataset.findAndGetSequence(DCM_ReferencedSeriesSequence, series).good() && series)
		for (DcmObject* object = series->nextInContainer(nullptr); object; object = series->nextInContainer(object))
			if (itemText(static_cast<DcmItem&>(*object), DCM_SeriesInstanceUID) == seriesUid)
				seriesItem = static_cast<DcmItem*>(object);
	if (!seriesItem)
	{
		// An item number of -2 appends a fresh item, so an existing item of another series is
		// never reused for this one.
		dataset.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, seriesItem, -2);
		// The new item gets its Series Instance UID at once, so a later call for the same series
		// finds it by the search above.
		seriesItem->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
	}
	DcmSequenceOfItems* instances = nullptr;
	if (seriesItem->findAndGetSequence(DCM_ReferencedInstanceSequence, instances).bad() || !instances)
	{
		// The sequence is handed to the series item with insert, which takes ownership; the
		// reference returned stays owned by the dataset.
		instances = new DcmSequenceOfItems(DCM_ReferencedInstanceSequence);
		seriesItem->insert(instances, true);
	}
	return *instances;
}

// One Referenced Instance item. The tags are made once: a dictionary look-up per element would be most of
// the cost of a million references.
DcmItem* instanceItem(std::string const& sopClass, std::string const& sopInstance)
{
	static DcmTag const classTag(DCM_ReferencedSOPClassUID);
	static DcmTag const instanceTag(DCM_ReferencedSOPInstanceUID);
	// The caller appends the item to a sequence, which then owns it; the two elements are owned by
	// the item once inserted.
	auto* item = new DcmItem();
	auto* classElement = new DcmUniqueIdentifier(classTag);
	classElement->putString(sopClass.c_str());
	item->insert(classElement);
	auto* instanceElement = new DcmUniqueIdentifier(instanceTag);
	instanceElement->putString(sopInstance.c_str());
	item->insert(instanceElement);
	return item;
}

// Runs `work` on every dataset. Each dataset is its own tree of toolkit objects, so distinct datasets are
// spread over the cores once the items to make are many: most of the time then goes into the kernel's
// first touch of the memory they take, which the cores do side by side. A dataset given twice keeps the
// work on one thread.
void forEachDataset(
	std::vector<DcmDataset*> const& datasets, std::size_t itemsPerDataset, std::function<void(DcmDataset&)> const& work)
{
	// The threshold counts the items over all datasets. For example, 4 datasets × 10000 instances
	// = 40000 runs serially, while 8 × 10000 = 80000 is spread over the threads.
	constexpr std::size_t parallelItems = std::size_t(1) << 16;
	// There are never more threads than datasets, and a single dataset always runs on the calling
	// thread.
	std::size_t const threads = std::min<std::size_t>(datasets.size(), std::size_t(Platform::hardwareThreads()));
	// A repeated pointer would let two threads change one toolkit tree at once, so any duplicate
	// forces the serial path.
	bool const distinct = std::unordered_set<DcmDataset*>(datasets.begin(), datasets.end()).size() == datasets.size();
	if (threads <= 1 || !distinct || datasets.size() * itemsPerDataset < parallelItems)
	{
		for (DcmDataset* dataset : datasets)
			work(*dataset);
		return;
	}
	forEachIndex(datasets.size(), threads, [&](std::size_t i) { work(*datasets[i]); });
}

void recordNullTarget(ErrorRecorder const& recorder)
{
	recorder.registerError(
		Error::IncompleteExportInput, Error::Warning, "A null dataset was given as a reference target. It is skipped.");
}

} // namespace

void addReference(std::vector<DcmDataset*> const& datasets, AddReferenceArgs const& args, ErrorRecorder& recorder)
{
	// Both the series and the clinical-trial passes skip null datasets, and this flag keeps the
	// warning to one per call.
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
		// Each instance once, in the order given, with its position for the look-ups below.
		std::vector<std::pair<std::string, std::string>> instances;
		// Maps each key to its index in `instances`; emplace fails on a repeat, so the first
		// occurrence wins. For example, (A,1),(B,2),(A,1) gives two instances with positions 0 and
		// 1.
		std::unordered_map<std::string, std::size_t> positions;
		for (auto const& pair : args.referencedInstances)
			if (positions.emplace(instanceKey(pair.first, pair.second), instances.size()).second)
				instances.push_back(pair);

		std::string frameOfReference = args.frameOfReferenceUID;
		if (frameOfReference.empty())
		{
			recorder.registerError(Error::UnsupportedFeature, Error::Warning,
				"The reference image does not provide a Frame Of Reference UID. A new UID will be generated. Since the reference and "
				"the exported DICOM files won't be in the same frame of reference, this might lead to problems in other software.",
				DCM_FrameOfReferenceUID);
			// The UID is made once, so every target dataset of this call shares the same generated
			// frame of reference.
			frameOfReference = Utils::generateUID(Utils::instanceUidRoot);
		}

		std::vector<DcmDataset*> targets;
		for (DcmDataset* dataset : datasets)
		{
			if (skipNull(dataset))
				continue;
			Element<std::string> frameOfReferenceElement(
				*dataset, DcmTag(DCM_FrameOfReferenceUID), ElementBase::Optional);
			std::string const existing = frameOfReferenceElement.value(std::string());
			// A different Frame Of Reference UID that is already present is never overwritten. The
			// warning is given only when the caller supplied a UID: a generated one yields
			// silently to an existing value.
			if (existing.empty() || existing == frameOfReference)
				frameOfReferenceElement.setValue(frameOfReference);
			else if (!args.frameOfReferenceUID.empty())
				recorder.registerError(Error::IncompleteExportInput, Error::Warning,
					"The dataset already contains a FrameOfReferenceUID that is different from the referenced dataset. The UID will "
					"not be changed. This might lead issues with other software.",
					DCM_FrameOfReferenceUID);

			// Only non-null datasets reach forEachDataset, which dereferences every pointer it
			// gets.
			targets.push_back(dataset);
		}
		// The instance count is the number of items that may be made per dataset, and it is what
		// sets the threshold for going parallel.
		forEachDataset(targets, instances.size(), [&](DcmDataset& dataset) {
			DcmSequenceOfItems& referenced = instanceSequenceOf(dataset, args.seriesInstanceUID);
			// Marks of what the sequence holds already keep the work linear in the instances: a look through
			// the items for every instance made many references to many instances grow with the cube.
			std::vector<bool> present(instances.size(), false);
			// Walked with the list's cursor: reaching item i by its index walks the list from its start.
			for (DcmObject* object = referenced.nextInContainer(nullptr); object;
				 object = referenced.nextInContainer(object))
			{
				// Every member of a Referenced Instance Sequence is taken to be an item.
				auto& item = static_cast<DcmItem&>(*object);
				auto const found = positions.find(instanceKey(
					itemText(item, DCM_ReferencedSOPClassUID), itemText(item, DCM_ReferencedSOPInstanceUID)));
				if (found != positions.end())
					present[found->second] = true;
			}
			// Missing instances are appended in input order after the items already there, so a
			// second call with the same list appends nothing.
			for (std::size_t i = 0; i < instances.size(); ++i)
				if (!present[i])
					referenced.append(instanceItem(instances[i].first, instances[i].second));
		});
	}

	// The subject is written into every non-null dataset whether or not the series pass ran or
	// succeeded.
	if (args.modules.testFlag(ReferenceModules::ClinicalTrialSubject) && args.clinicalTrialSubject)
		for (DcmDataset* dataset : datasets)
			if (!skipNull(dataset))
				args.clinicalTrialSubject->saveToDicom(*dataset);
}

void addReference(::Vexaluma::Utils::Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	SharedImageSet const& source, ErrorRecorder& recorder)
{
	// args starts with no modules, and each module is set only when its data is usable, so the
	// flags asked for may shrink here.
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
		// Bounded by both counts, so a set with fewer per-element component lists than images
		// reads no further than the lists go.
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
		// Also warns when some images have no SourceInfoComponent at all, even though references
		// are still added for the rest.
		if (int(kept.size()) != source.size())
			recorder.registerError(Error::IncompleteExportInput, Error::Warning,
				"The referenced dataset does not contain one Dicom::SourceInfoComponent per image. References might be incomplete.");
		// fill holds only if info is non-null with a series UID and at least one component was
		// kept, so info is safe to dereference below.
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
					// An empty UID pair is dropped on its own; the other pairs of the same
					// component are still referenced.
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
			// Points into the source's components, which outlive the nested addReference call made
			// below.
			args.clinicalTrialSubject = subject;
		}
	// With no usable module the main overload is not called, so it adds neither a frame of
	// reference nor any warnings.
	if (args.modules)
		addReference(datasets, args, recorder);
}

void addReference(::Vexaluma::Utils::Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	std::vector<DcmDataset*> const& references, ErrorRecorder& recorder)
{
	// Null references are left out up front, so that "the first reference" is always a dataset.
	std::vector<DcmDataset*> sources;
	// Null entries are removed here and warned about once; a list of only nulls returns without
	// adding anything.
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
		// The frame of reference and series are those of the first non-null reference; an empty
		// frame of reference leads the main overload to generate one.
		args.frameOfReferenceUID = textOf(first, DCM_FrameOfReferenceUID);
		args.seriesInstanceUID = textOf(first, DCM_SeriesInstanceUID);
		bool complete = true;
		for (DcmDataset* reference : sources)
		{
			// A different frame of reference only warns and the loop goes on, while a different
			// series stops it below.
			if (textOf(*reference, DCM_FrameOfReferenceUID) != args.frameOfReferenceUID)
				recorder.registerError(Error::IncompleteExportInput, Error::Warning,
					"The given references have different FrameOfReferenceUIDs. Only the first UID will be used. This might lead to "
					"inconsistent references.",
					DCM_FrameOfReferenceUID);
			// A second series aborts the whole series module; references to several series need
			// one call per series.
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
		// All or nothing: a single missing UID or a foreign series clears the instances gathered
		// so far, and no Referenced Series is written.
		if (complete)
			args.modules.setFlag(ReferenceModules::ReferencedSeries);
		else
			args.referencedInstances.clear();
	}
	// Local to this call, and args points at it only until the nested addReference call below
	// returns.
	ClinicalTrialSubjectDataComponent subject;
	if (modules.testFlag(ReferenceModules::ClinicalTrialSubject))
	{
		subject.loadFromDicom(first);
		// A subject read from the first reference that equals the default one holds no data, and
		// it is not written to the datasets.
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
