/*
 * Turns RT Structure Set datasets into point clouds and back. Loading reads the Structure Set ROI
 * items first, making one cloud per ROI Number with its name, patient information, referenced
 * instances, frame and algorithm. Each ROI Contour item then appends its contours' points to the
 * cloud of the ROI it references and records them as runs in an RTStructureDataComponent. Export
 * goes the other way: each cloud gives one item in each of the three ROI sequences, tied by a
 * shared ROI Number. Both directions read and write the dataset in place through
 * RTStructureSetStorage and report to the caller's ErrorRecorder.
 */
#include "Dicom/RTStructureDatasetHandler.h"

#include "Dicom/DicomElement.h"
#include "Dicom/DicomModule.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/ReferencedInstancesExtension.h"
#include "Dicom/RTStructureDataComponent.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/ofstd/ofdatime.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

namespace Vexaluma::Dicom {

namespace {

// Selects datasets in selectDatasets and is written as the SOP class of every exported set.
char const* const rtStructureSetStorage = UID_RTStructureSetStorage;

// Each item class binds its Element members to the wrapped item; the unnamed bool is ignored.
class StructureSetROISequenceItem : public SequenceItem
{
public:
	explicit StructureSetROISequenceItem(DcmItem& item, bool = false)
		: SequenceItem(item)
	{}
	Element<int> roiNumber{*this, DCM_ROINumber, ElementBase::Mandatory};
	Element<std::string> roiName{*this, DCM_ROIName, ElementBase::Mandatory};
	Element<std::string> roiGenerationAlgorithm{*this, DCM_ROIGenerationAlgorithm, ElementBase::Mandatory};
	Element<std::string> referencedFrameOfReferenceUid{
		*this, DCM_ReferencedFrameOfReferenceUID, ElementBase::Mandatory};
};

class ContourSequenceItem : public SequenceItem
{
public:
	explicit ContourSequenceItem(DcmItem& item, bool = false)
		: SequenceItem(item)
	{}
	// Contour Data is read through readContourData, while Number of Contour Points is only checked
	// against the size of that data.
	Element<std::string> contourGeometricType{*this, DCM_ContourGeometricType, ElementBase::Mandatory};
	Element<int> numberOfContourPoints{*this, DCM_NumberOfContourPoints, ElementBase::Mandatory};
	Element<std::vector<double>> contourData{*this, DCM_ContourData, ElementBase::Mandatory};
};

class ROIContourSequenceItem : public SequenceItem
{
public:
	explicit ROIContourSequenceItem(DcmItem& item, bool = false)
		: SequenceItem(item)
	{}
	Element<int> referencedRoiNumber{*this, DCM_ReferencedROINumber, ElementBase::Mandatory};
	// Optional: the loader uses white when the colour is missing and 1.0 for each missing
	// component.
	Element<std::vector<int>> roiDisplayColor{*this, DCM_ROIDisplayColor, ElementBase::Optional};
	Sequence<ContourSequenceItem> contours{*this, DCM_ContourSequence, ElementBase::Mandatory};
};

class RTROIObservationsSequenceItem : public SequenceItem
{
public:
	explicit RTROIObservationsSequenceItem(DcmItem& item, bool = false)
		: SequenceItem(item)
	{}
	// Written on export, one item per ROI; loadFromDataset reads nothing from these items.
	Element<int> observationNumber{*this, DCM_ObservationNumber, ElementBase::Optional};
	Element<int> referencedRoiNumber{*this, DCM_ReferencedROINumber, ElementBase::Optional};
	Element<std::string> rtRoiInterpretedType{*this, DCM_RTROIInterpretedType, ElementBase::Optional};
	Element<std::string> roiInterpreter{*this, DCM_ROIInterpreter, ElementBase::Optional};
};

/// The accessor for one RT Structure Set dataset (not owned).
class RTStructureSetStorage : public ElementList, public ModuleList, public ErrorRecorder
{
public:
	// The dataset must outlive the storage. In the export, the dataset lives in the unique_ptr
	// that is returned.
	explicit RTStructureSetStorage(DcmDataset& dataset)
		: m_dataset(&dataset)
	{}
	~RTStructureSetStorage() override = default;

	DcmItem& dataset() override { return *m_dataset; }

	using ErrorRecorder::registerError;

private:
	// Declared before the public members below, so it is set before they are constructed with
	// *this. Moving it below them would leave it unset while they are built.
	DcmDataset* m_dataset;

public:
	CommonModule common{*this, Module::Mandatory};
	Element<std::string> manufacturer{*this, DCM_Manufacturer, ElementBase::Optional};
	Element<std::string> softwareVersions{*this, DCM_SoftwareVersions, ElementBase::Optional};
	Element<std::string> operatorsName{*this, DCM_OperatorsName, ElementBase::Optional};
	Sequence<StructureSetROISequenceItem> structureSetRois{*this, DCM_StructureSetROISequence, ElementBase::Mandatory};
	Sequence<ROIContourSequenceItem> roiContours{*this, DCM_ROIContourSequence, ElementBase::Mandatory};
	Sequence<RTROIObservationsSequenceItem> roiObservations{
		*this, DCM_RTROIObservationsSequence, ElementBase::Mandatory};
};

/// Forwards the storage's records (those of its sequences and their items included) to the caller's recorder.
void connectRecorder(RTStructureSetStorage& storage, ErrorRecorder const* recorder)
{
	if (!recorder)
		return;
	storage.forwardErrors(recorder);
	storage.structureSetRois.forwardErrors(recorder);
	storage.roiContours.forwardErrors(recorder);
	storage.roiObservations.forwardErrors(recorder);
}

// Trims whitespace and compares upper-cased, so " manual " gives MANUAL. Empty text and any other
// term give NONE.
std::int32_t parseGenerationAlgorithm(std::string text)
{
	String::trim(text, " \t\f\v\r\n");
	String::toUpper(text);
	if (text == "AUTOMATIC")
		return RTStructureDataComponent::AUTOMATIC;
	if (text == "SEMIAUTOMATIC")
		return RTStructureDataComponent::SEMIAUTOMATIC;
	if (text == "MANUAL")
		return RTStructureDataComponent::MANUAL;
	return RTStructureDataComponent::NONE;
}

// The text is upper-cased but not trimmed. An unknown term logs an error and becomes POINT, so
// "Closed_Planar" maps to CLOSED_PLANAR but "CLOSED" maps to POINT.
RTStructureDataComponent::Contour::GeometricType parseGeometricType(std::string const& text)
{
	using Contour = RTStructureDataComponent::Contour;
	std::string const upper = String::toUpperCopy(text);
	if (upper == "POINT")
		return Contour::POINT;
	if (upper == "OPEN_PLANAR")
		return Contour::OPEN_PLANAR;
	if (upper == "CLOSED_PLANAR")
		return Contour::CLOSED_PLANAR;
	if (upper == "OPEN_NONPLANAR")
		return Contour::OPEN_NONPLANAR;
	VEXALUMA_LOG(Log::Level::Error, "DICOM", "Unknown ContourGeometricType '{}', using POINT instead", text);
	return Contour::POINT;
}

/// Contour Data as doubles. Decimal strings are split in one pass over the raw value: the toolkit's
/// per-value access recounts the values for each one, which is quadratic in the number of points.
std::vector<double> readContourData(Element<std::vector<double>> const& element)
{
	// When the element is missing or not DS, the typed read is used instead, with an empty vector
	// as its default.
	DcmElement* found = nullptr;
	if (element.item().findAndGetElement(DCM_ContourData, found, false).bad() || !found || found->ident() != EVR_DS)
		return element.value(std::vector<double>());
	char* text = nullptr;
	Uint32 length = 0;
	// This is the raw value: decimal strings separated by backslashes, length bytes long. A
	// failing read gives no points at all.
	if (static_cast<DcmByteString*>(found)->getString(text, length).bad() || !text)
		return {};
	std::vector<double> values;
	// The reserve assumes about eight characters per value; longer values only make the vector
	// grow.
	values.reserve(length / 8);
	char const* p = text;
	char const* const end = text + length;
	while (p < end)
	{
		char const* stop = static_cast<char const*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
		if (!stop)
			stop = end;
		char const* a = p;
		char const* b = stop;
		// Leading spaces and '+' are skipped, since from_chars does not accept a leading plus.
		// Trailing spaces and NUL padding are cut, so " +12.5 " parses as 12.5.
		while (a < b && (*a == ' ' || *a == '+'))
			++a;
		while (b > a && (b[-1] == ' ' || b[-1] == '\0'))
			--b;
		double v = 0.0;
		// from_chars must consume the whole token, so "1.5e" ends the list. An empty token between
		// two adjacent backslashes also ends it, so 1, an empty token, then 2 yields only 1.
		auto const result = std::from_chars(a, b, v);
		// A value that is not a number ends the list where the toolkit's reader would refuse it.
		if (result.ec != std::errc() || result.ptr != b)
			break;
		values.push_back(v);
		// A trailing backslash leaves p at end, so it adds no empty value.
		p = stop + 1;
	}
	return values;
}

// Holds what a Structure Set ROI item gives until its contours are read. The frame and algorithm
// reach the component only when a contour item references the ROI.
struct RoiRecord
{
	std::unique_ptr<PointCloud> cloud;
	std::string frameOfReferenceUid;
	std::int32_t generationAlgorithm = RTStructureDataComponent::NONE;
};

} // namespace

RTStructureDatasetHandler::~RTStructureDatasetHandler() = default;

std::pair<DatasetHandler::DatasetList, DatasetHandler::DatasetList> RTStructureDatasetHandler::selectDatasets(
	DatasetList const& datasets) const
{
	return selectDatasetsBySopClass(datasets, rtStructureSetStorage);
}

std::string RTStructureDatasetHandler::displayName() const
{
	return "RTStructure";
}

OwningDataList RTStructureDatasetHandler::loadFromDataset(
	DcmDataset& dataset, ErrorRecorder* recorder, Progress* progress) const
{
	// Reads the caller's dataset in place; records go to recorder when one is given.
	RTStructureSetStorage storage(dataset);
	connectRecorder(storage, recorder);

	// Keyed by ROI Number, so clouds come out in ascending number order: ROIs numbered 7 and 2 are
	// returned with 2 first.
	std::map<int, RoiRecord> records;
	ReferencedInstancesExtension const references;
	for (auto const& roi : storage.structureSetRois.m_items)
	{
		// An item without an ROI Number is keyed 0, so several such items end as one cloud, the
		// last one's.
		RoiRecord record;
		record.cloud = std::make_unique<PointCloud>(0, 0, "");
		record.cloud->setName(roi->roiName.value(std::string()));
		// Each cloud's own ImageInfoDataComponent is filled from the set's common module.
		storage.common.load(record.cloud->components().getOrCreate<ImageInfoDataComponent>());
		record.frameOfReferenceUid = roi->referencedFrameOfReferenceUid.value(std::string());
		record.generationAlgorithm = parseGenerationAlgorithm(roi->roiGenerationAlgorithm.value(std::string()));
		// Referenced instances are read from the whole dataset, so every ROI cloud gets the same
		// references.
		references.load(dataset, *record.cloud);
		// A repeated ROI Number: the later item wins and the earlier cloud goes.
		records[roi->roiNumber.value(0)] = std::move(record);
	}

	// One progress step per ROI Contour item.
	Progress::Task task(progress, static_cast<int>(storage.roiContours.size()), "Loading RTStructureSet...");
	for (std::size_t p = 0; p < storage.roiContours.size(); ++p)
	{
		task.setCurrentStep(static_cast<int>(p));
		ROIContourSequenceItem& item = storage.roiContours[p];
		// A missing Referenced ROI Number reads as -1, which matches only an ROI numbered -1.
		// Unmatched items are reported and skipped.
		int const referenced = item.referencedRoiNumber.value(-1);
		auto found = records.find(referenced);
		if (found == records.end())
		{
			storage.registerError(Error::InvalidValue, Error::Warning,
				fmt::format("Contour #{} references an non-existing roi ({}). Contour will be ignored", p, referenced),
				item.referencedRoiNumber.tag());
			continue;
		}
		PointCloud& cloud = *found->second.cloud;
		// The component is added on the first contour item of an ROI. An ROI that no item
		// references therefore comes back as a cloud without an RTStructureDataComponent, and
		// RTStructureDataDisplayHandler::handlesType does not accept such a cloud.
		auto* component = cloud.components().get<RTStructureDataComponent>();
		if (!component)
			component = &cloud.components().add(std::make_unique<RTStructureDataComponent>());
		// Set again for each item of the same ROI, with the same values from its record.
		component->referencedFrameOfReferenceUID = found->second.frameOfReferenceUid;
		component->generationAlgorithm = found->second.generationAlgorithm;

		// The 0..255 display colour is scaled to 0..1, and each missing component becomes 1.0:
		// {255, 128} gives (1.0, 0.502, 1.0), and no element gives white. A later item of the same
		// ROI overwrites the colour.
		std::vector<int> const color = item.roiDisplayColor.value(std::vector<int>{255, 255, 255});
		for (int c = 0; c < 3; ++c)
			component->color[c] = c < static_cast<int>(color.size()) ? color[static_cast<std::size_t>(c)] / 255.0 : 1.0;

		// A second ROI Contour item of the same ROI adds its contours after the points already there, so that
		// every run keeps pointing at its own points.
		std::vector<Eigen::Vector3d> points = cloud.points();
		for (auto const& contour : item.contours.m_items)
		{
			std::vector<double> const data = readContourData(contour->contourData);
			int const declared = contour->numberOfContourPoints.value(0);
			// Computed in long long so that 3 times a large declared count cannot overflow int. A
			// mismatch is only logged; the points always come from the data itself.
			if (static_cast<long long>(data.size()) != 3LL * declared)
			{
				VEXALUMA_LOG(Log::Level::Warning, "DICOM",
					"Size of ContourData ({}) does not match 3 * NumberOfContourPoints ({}). Resulting contour might "
					"miss points or have additional points.",
					data.size(), 3LL * declared);
				if (data.size() % 3 != 0)
					VEXALUMA_LOG(Log::Level::Warning, "DICOM",
						"ContourData does not contain a multiple of 3 coordinates. The last point might be missing or "
						"points might be at the wrong location.");
			}
			// Only whole triples are used: 10 values give 3 points and the tenth value is dropped,
			// whatever Number of Contour Points says.
			std::size_t const count = data.size() / 3;
			RTStructureDataComponent::Contour run;
			// Runs follow each other: a 4-point contour on an empty cloud is [0, 4) and the next
			// starts at 4. A second item of the same ROI continues from the cloud's size.
			run.startIndex = points.size();
			run.length = count;
			run.type = parseGeometricType(contour->contourGeometricType.value(std::string()));
			component->contours.push_back(run);
			points.reserve(points.size() + count);
			for (std::size_t i = 0; i < count; ++i)
				points.emplace_back(data[3 * i], data[3 * i + 1], data[3 * i + 2]);
		}
		// The cloud's points are replaced once per ROI Contour item with the copy grown above.
		cloud.setPoints(std::move(points));
	}
	task.end();

	std::vector<std::unique_ptr<Data>> clouds;
	clouds.reserve(records.size());
	// Clouds are handed out in map order, leaving the records with emptied pointers.
	for (auto& [number, record] : records)
		clouds.push_back(std::move(record.cloud));
	return OwningDataList(std::move(clouds));
}

// Always returns a dataset. Failures are reported to recorder as Error::Failure and leave the
// dataset only as far as it was filled, which for empty or null input means no attributes.
std::unique_ptr<DcmDataset> exportRTStructToDataset(
	std::vector<PointCloud*> const& pointClouds, ErrorRecorder& recorder, Progress*)
{
	auto dataset = std::make_unique<DcmDataset>();
	RTStructureSetStorage storage(*dataset);
	connectRecorder(storage, &recorder);

	if (pointClouds.empty())
	{
		storage.registerError(
			Error::IncompleteExportInput, Error::Failure, "Need at least one point cloud for export", TagProxy());
		return dataset;
	}
	for (PointCloud const* cloud : pointClouds)
	{
		if (!cloud)
		{
			storage.registerError(
				Error::IncompleteExportInput, Error::Failure, "PointCloud list must not contain nullptrs!", TagProxy());
			return dataset;
		}
	}

	// Patient and study tags come only from the first cloud. Another cloud is compared only when
	// both carry info, and the first difference gives a single warning.
	auto const* info = pointClouds.front()->components().get<ImageInfoDataComponent>();
	if (info)
	{
		for (std::size_t i = 1; i < pointClouds.size(); ++i)
		{
			auto const* other = pointClouds[i]->components().get<ImageInfoDataComponent>();
			if (other &&
				(other->patientID != info->patientID || other->patientName != info->patientName ||
					other->studyInstanceUID != info->studyInstanceUID ||
					other->seriesInstanceUID != info->seriesInstanceUID))
			{
				storage.registerError(Error::IncompleteExportInput, Error::Warning,
					"PointClouds seem to have different ImageInfoDataComponents. Only the first PointCloud is used to set "
					"patient and study tags.",
					TagProxy());
				break;
			}
		}
	}

	// save fills the common module from the first cloud's info and saveMandatory adds the class
	// UID. The lines after then fix what an RT Structure Set needs: no Laterality, Image Type
	// DERIVED and PRIMARY, Modality RTSTRUCT, and Series Number 1 when it is empty.
	storage.common.save(info);
	storage.common.saveMandatory(rtStructureSetStorage);
	storage.common.m_laterality.remove();
	storage.common.m_imageType.setValue(std::vector<std::string>{"DERIVED", "PRIMARY"});
	storage.common.m_modalityText.setValue(std::string("RTSTRUCT"));
	if (storage.common.m_seriesNumber.value(std::string()).empty())
		storage.common.m_seriesNumber.setValue(std::string("1"));
	// Manufacturer and Software Versions are fixed texts. Operators' Name is written present but
	// empty.
	storage.manufacturer.setValue(std::string("Vexaluma GmbH"));
	storage.softwareVersions.setValue(std::string("4.4.6"));
	storage.operatorsName.setValue(std::string());

	// Structure Set Label is Type 1 and Structure Set Date and Time are Type 2: an object without them is
	// refused by strict readers.
	Element<std::string> label(*dataset, DCM_StructureSetLabel, ElementBase::Mandatory);
	Element<std::string> date(*dataset, DCM_StructureSetDate, ElementBase::Mandatory);
	Element<std::string> time(*dataset, DCM_StructureSetTime, ElementBase::Mandatory);
	// The structure set is dated at export time. The date is written as YYYYMMDD and the time as
	// HHMMSS, without fraction, zone or delimiters.
	OFDateTime now;
	now.setCurrentDateTime();
	OFString dateText, timeText;
	now.getDate().getISOFormattedDate(dateText, false);
	now.getTime().getISOFormattedTime(timeText, true, false, false, false);
	label.setValue(std::string("RTSTRUCT"));
	date.setValue(std::string(dateText.c_str()));
	time.setValue(std::string(timeText.c_str()));

	// The Frame of Reference module is required: without one from the patient information, the frame the
	// first ROI is defined in is the structure set's frame.
	if (storage.common.m_frameOfReferenceUid.value(std::string()).empty())
	{
		// The first RT component's frame is taken, or the next one's while the frame is still
		// empty. For clouds with no component, with an empty UID and with UID F, the result is F.
		// With no frame at all, a new UID is generated.
		std::string frame;
		for (PointCloud const* cloud : pointClouds)
			if (auto const* component = cloud->components().get<RTStructureDataComponent>())
				if (frame.empty())
					frame = component->referencedFrameOfReferenceUID;
		storage.common.m_frameOfReferenceUid.setValue(
			frame.empty() ? Utils::generateUID(Utils::instanceUidRoot) : frame);
	}
	// Written empty only when absent, so a value already in the dataset is kept.
	Element<std::string> positionReference(*dataset, DCM_PositionReferenceIndicator, ElementBase::Optional);
	if (!dataset->tagExists(DCM_PositionReferenceIndicator))
		positionReference.setValue(std::string());

	for (std::size_t i = 0; i < pointClouds.size(); ++i)
	{
		PointCloud const& cloud = *pointClouds[i];
		// ROI Number is the cloud's index, counted from 0. The same number ties together the ROI,
		// its ROI Contour item and its observation.
		int const number = static_cast<int>(i);
		StructureSetROISequenceItem* roi = storage.structureSetRois.insertItem();
		auto const* component = cloud.components().get<RTStructureDataComponent>();
		if (!component)
		{
			storage.registerError(Error::IncompleteExportInput, Error::Warning,
				"PointCloud is missing a RTStructureDataComponent. Resulting dataset will most likely be invalid.",
				TagProxy());
			continue;
		}
		roi->roiName.setValue(cloud.name());
		roi->roiNumber.setValue(number);
		roi->referencedFrameOfReferenceUid.setValue(component->referencedFrameOfReferenceUID);
		roi->roiGenerationAlgorithm.setValue(generationAlgorithmText(component->generationAlgorithm));

		ROIContourSequenceItem* contourItem = storage.roiContours.insertItem();
		contourItem->referencedRoiNumber.setValue(number);
		std::vector<int> color(3);
		for (int c = 0; c < 3; ++c)
		{
			// Converts 0..1 back to 0..255, rounded and clamped: 0.5 gives 128, 1.2 gives 255 and
			// -0.1 gives 0.
			double const scaled = component->color[c] * 255.0;
			// A non-finite component has no colour value; it is written as 0 instead of an undefined conversion.
			color[static_cast<std::size_t>(c)] =
				std::isfinite(scaled) ? static_cast<int>(std::clamp(std::round(scaled), 0.0, 255.0)) : 0;
		}
		contourItem->roiDisplayColor.setValue(color);

		RTROIObservationsSequenceItem* observation = storage.roiObservations.insertItem();
		observation->observationNumber.setValue(number);
		observation->referencedRoiNumber.setValue(number);
		observation->rtRoiInterpretedType.setValue(std::string());
		observation->roiInterpreter.setValue(std::string());

		for (auto const& contour : component->contours)
		{
			// The result is empty both for a run outside the cloud and for a run of length 0, so
			// either is reported and skipped.
			std::vector<Eigen::Vector3d> const points = contour.extractPoints(cloud);
			if (points.empty())
			{
				// Contour Data is Type 1: a contour whose run does not fit the cloud cannot be written.
				storage.registerError(Error::IncompleteExportInput, Error::Warning,
					fmt::format("Contour ({}, {}) of '{}' does not fit its point cloud of {} points and is not written",
						contour.startIndex, contour.length, cloud.name(), cloud.points().size()),
					TagProxy(DCM_ContourData));
				continue;
			}
			// Contour Data holds x, y, z per point in the cloud's coordinates, the layout the
			// loader reads back.
			std::vector<double> data;
			data.reserve(points.size() * 3);
			for (auto const& p : points)
			{
				data.push_back(p.x());
				data.push_back(p.y());
				data.push_back(p.z());
			}
			ContourSequenceItem* item = contourItem->contours.insertItem();
			// A type outside the four terms is reported and written as empty text.
			std::string const type = geometricTypeText(contour.type);
			if (type.empty())
				storage.registerError(Error::DataNotCreated, Error::Warning, "Invalid Contour::GeometricType",
					item->contourGeometricType.tag());
			item->contourGeometricType.setValue(type);
			// Number of Contour Points is the count actually written, so it always equals the size
			// of Contour Data divided by 3.
			item->numberOfContourPoints.setValue(static_cast<int>(points.size()));
			item->contourData.setValue(data);
		}
	}
	return dataset;
}

} // namespace Vexaluma::Dicom
