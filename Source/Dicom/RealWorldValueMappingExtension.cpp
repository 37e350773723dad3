/*
 * Turns the real-world value attributes of a loaded DICOM dataset into mappings on the image set's
 * RealWorldMappingDataComponent. The frame-level load does its work only for the frame that
 * becomes slice 0 of image 0, so each set is handled once. For enhanced datasets it reads the Real
 * World Value Mapping Sequence from the shared functional groups, falling back to the first
 * frame's per-frame group. For the PET SOP classes it finds a Radiopharmaceutical Information
 * Sequence and hands it, with the patient weight and acquisition times, to the SUV overload. Most
 * problems become warnings through registerError; only a missing first per-frame item throws.
 */
#include "Dicom/RealWorldValueMappingExtension.h"

#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Enhanced.h"

#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace Vexaluma::Dicom {

namespace {

char const* const refusedMessage =
	"Real World Value Mapping is not supported on images with different rescale slope/intercept per frame";
char const* const stopTimeMessage = "Using AcquisitionTime because RadiopharmaceuticalStopTime was empty";

// Creates the component on first use, and it stays on the set even when the add that follows is
// refused.
RealWorldMappingDataComponent& mappingComponentOf(SharedImageSet& set)
{
	return set.components().getOrCreate<RealWorldMappingDataComponent>();
}

// A Radiopharmaceutical Information Sequence with at least one item in `item`, or nothing.
std::unique_ptr<Sequence<RealWorldValueMappingExtension::RadiopharmaceuticalInformationSequence>> radiopharmaceuticals(
	DcmItem& item)
{
	// The sequence is Optional, so a dataset without the attribute yields an empty sequence;
	// returning null for that lets the caller try the next place it may sit.
	auto sequence = std::make_unique<Sequence<RealWorldValueMappingExtension::RadiopharmaceuticalInformationSequence>>(
		item, DCM_RadiopharmaceuticalInformationSequence, ElementBase::Optional);
	if (sequence->empty())
		return nullptr;
	return sequence;
}

} // namespace

RealWorldValueMappingExtension::RealWorldValueMappingMacro::RealWorldValueMappingMacro(DcmItem& item, bool)
	: SequenceItem(item)
	, m_codeValue(item, DCM_CodeValue, ElementBase::Optional, true)
	, m_longCodeValue(item, DCM_LongCodeValue, ElementBase::Optional, true)
	, m_urnCodeValue(item, DCM_URNCodeValue, ElementBase::Optional, true)
	, m_codingSchemeDesignator(item, DCM_CodingSchemeDesignator, ElementBase::Optional, true)
	, m_realWorldValueIntercept(item, DCM_RealWorldValueIntercept, ElementBase::Optional, true)
	, m_realWorldValueSlope(item, DCM_RealWorldValueSlope, ElementBase::Optional, true)
{}

RealWorldValueMappingExtension::RealWorldValueMappingMacro::~RealWorldValueMappingMacro() = default;

RealWorldValueMappingExtension::RadiopharmaceuticalInformationSequence::RadiopharmaceuticalInformationSequence(
	DcmItem& item, bool)
	: SequenceItem(item)
	, m_radionuclideHalfLife(item, DCM_RadionuclideHalfLife, ElementBase::Optional)
	, m_radionuclideTotalDose(item, DCM_RadionuclideTotalDose, ElementBase::Optional)
	, m_radiopharmaceuticalStartTime(item, DCM_RadiopharmaceuticalStartTime, ElementBase::Optional)
	, m_radiopharmaceuticalStopTime(item, DCM_RadiopharmaceuticalStopTime, ElementBase::Optional)
	, m_radiopharmaceuticalStartDateTime(item, DCM_RadiopharmaceuticalStartDateTime, ElementBase::Optional)
	, m_radiopharmaceuticalStopDateTime(item, DCM_RadiopharmaceuticalStopDateTime, ElementBase::Optional)
{}

RealWorldValueMappingExtension::RadiopharmaceuticalInformationSequence::~RadiopharmaceuticalInformationSequence() =
	default;

std::vector<std::unique_ptr<Data>> RealWorldValueMappingExtension::load(
	FrameDescriptor const& frame, SharedImageSet& set) const
{
	// The mappings belong to the whole set, so the work below happens once per loaded set rather
	// than once per frame.
	if (frame.imageIndex != 0 || frame.sliceIndex != 0)
		return {};
	IOD& iod = *frame.iod;
	auto* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD*>(&iod);

	// The per-frame item of the dataset's first frame, when the frame loaded first is that frame.
	std::shared_ptr<DcmItem> firstItem;
	// Fetched lazily and cached in firstItem, so the mapping lookup and the radiopharmaceutical
	// lookup share one item. It is only called where enhanced is non-null, and it throws when the
	// dataset has no item for frame 0.
	auto firstPerFrameItem = [&]() -> DcmItem& {
		if (!firstItem)
			firstItem = enhanced->m_perFrameFunctionalGroups.toolkitItem(0);
		if (!firstItem)
			throw std::out_of_range("the dataset has no per-frame functional group item for its first frame");
		return *firstItem;
	};

	if (enhanced)
	{
		// An enhanced dataset without shared groups ends the whole load here, so its PET data is
		// not read either.
		if (enhanced->m_sharedFunctionalGroups.empty())
			return {};
		Sequence<RealWorldValueMappingMacro> shared(enhanced->m_sharedFunctionalGroups.at(0)->dataset(),
			DCM_RealWorldValueMappingSequence, ElementBase::Optional);
		// Tiles of a slide laid out in full may leave out the per-frame groups: their mapping is in the shared ones
		// or nowhere. Any other dataset without them lacks what its class requires.
		OFString organisation;
		iod.dataset().findAndGetOFString(DCM_DimensionOrganizationType, organisation);
		// Example: a slide with DimensionOrganizationType TILED_FULL and no per-frame groups skips
		// the fallback below, while the same value with per-frame groups present still uses them.
		bool const tiledFull = organisation == "TILED_FULL" && enhanced->m_perFrameFunctionalGroups.empty();
		// The per-frame fallback reads only the dataset's first frame, and only when the loading
		// frame is that frame and the shared groups added no mapping.
		if (!load(shared, set) && frame.frameIndex == 0 && !tiledFull)
		{
			Sequence<RealWorldValueMappingMacro> perFrame(
				firstPerFrameItem(), DCM_RealWorldValueMappingSequence, ElementBase::Optional);
			load(perFrame, set);
		}
	}

	Element<std::string> const sopClass(iod.dataset(), DCM_SOPClassUID, ElementBase::Optional);
	std::string const sopClassUid = sopClass.value(std::string());
	// Only the three PET storage classes go on to the SUV mapping; every other class stops here,
	// keeping whatever linear mappings were added above.
	if (sopClassUid != UID_PositronEmissionTomographyImageStorage && sopClassUid != UID_EnhancedPETImageStorage &&
		sopClassUid != UID_LegacyConvertedEnhancedPETImageStorage)
		return {};

	// Search order is the top-level dataset, then the first shared functional group, then the
	// first frame's per-frame group; the first non-empty sequence wins.
	auto sequence = radiopharmaceuticals(iod.dataset());
	if (!sequence && enhanced && !enhanced->m_sharedFunctionalGroups.empty())
		sequence = radiopharmaceuticals(enhanced->m_sharedFunctionalGroups.at(0)->dataset());
	if (!sequence && enhanced && frame.frameIndex == 0 && !enhanced->m_perFrameFunctionalGroups.empty())
		sequence = radiopharmaceuticals(firstPerFrameItem());
	if (!sequence)
		return {};

	Element<double> const weight(iod.dataset(), DCM_PatientWeight, ElementBase::Optional);
	Element<std::string> const acquisitionDateTime(iod.dataset(), DCM_AcquisitionDateTime, ElementBase::Optional);
	Element<std::string> const acquisitionTime(iod.dataset(), DCM_AcquisitionTime, ElementBase::Optional);
	// A missing weight defaults to 0.0, which the check below rejects, so a missing and a zero
	// weight give the same warning.
	double const patientWeight = weight.value(0.0);
	// A weight of zero or below (or not a number) is no weight: the SUV would be meaningless.
	if (!(patientWeight > 0.0))
	{
		registerError(Error::InvalidValue, Error::MinorWarning,
			"RadiopharmaceuticalInformationSequence is not loaded because PatientWeight is missing.",
			DCM_PatientWeight);
		return {};
	}
	// The .first of each parse result is the optional that the SUV overload takes; when it is
	// empty, that overload cannot use it as a stop-time fallback.
	load(patientWeight, Utils::parseDICOMDateTime(acquisitionDateTime.value(std::string())).first,
		Utils::parseDICOMTime(acquisitionTime.value(std::string())).first, *sequence, set);
	return {};
}

void RealWorldValueMappingExtension::save(FrameDescriptor const&, SharedImageSet const&) const {}

bool RealWorldValueMappingExtension::showInWriterUI() const
{
	return false;
}

bool RealWorldValueMappingExtension::load(Sequence<RealWorldValueMappingMacro>& sequence, SharedImageSet& set) const
{
	bool added = false;
	// The unit comes from the first present of long code value, code value and URN code value, in
	// that order.
	for (auto const& entry : sequence.m_items)
	{
		RealWorldValueMappingMacro const& item = *entry;
		std::string unit;
		if (item.m_longCodeValue.isValid())
			unit = item.m_longCodeValue.value();
		else if (item.m_codeValue.isValid())
			unit = item.m_codeValue.value();
		else if (item.m_urnCodeValue.isValid())
			unit = item.m_urnCodeValue.value();

		// A designator other than UCUM, including a missing one, only warns; the item is still
		// used.
		std::string const designator = item.m_codingSchemeDesignator.value(std::string());
		if (designator != "UCUM")
			registerError(Error::UnsupportedFeature, Error::Warning,
				"Unsupported Coding Scheme Designator: '" + designator + "'", DCM_CodingSchemeDesignator);

		// Only the linear form: an item that maps through a table adds nothing.
		if (unit.empty() || !item.m_realWorldValueIntercept.exists() || !item.m_realWorldValueSlope.exists())
			continue;
		if (unit == "1")
			unit.clear(); // the unit of a dimensionless quantity

		double const slope = item.m_realWorldValueSlope.value(1.0);
		double const intercept = item.m_realWorldValueIntercept.value(0.0);
		// A refused mapping warns and the loop goes on, so one bad item does not stop later ones.
		// The return value counts only accepted items, and it decides whether the caller's
		// per-frame fallback runs.
		if (mappingComponentOf(set).addRealWorldValueMapping(set, unit, intercept, slope))
			added = true;
		else
			registerError(Error::UnsupportedFeature, Error::Warning, refusedMessage, DCM_RealWorldValueMappingSequence);
	}
	return added;
}

void RealWorldValueMappingExtension::load(double patientWeight, std::optional<Utils::DateTime> acquisitionDateTime,
	std::optional<Utils::TimeOfDay> acquisitionTime, Sequence<RadiopharmaceuticalInformationSequence>& sequence,
	SharedImageSet& set) const
{
	using std::chrono::microseconds;
	for (auto const& entry : sequence.m_items)
	{
		RadiopharmaceuticalInformationSequence const& item = *entry;
		// Rejects a missing, zero or negative value and logs the element's tag name; a missing
		// value reads as 0.0.
		auto positive = [this](Element<double> const& element) {
			double const value = element.value(0.0);
			if (value > 0.0)
				return true;
			registerError(Error::InvalidValue, Error::MinorWarning,
				fmt::format(
					"{} is invalid or missing. No value mapping will be loaded.", DcmTag(element.tag()).getTagName()),
				element.tag());
			return false;
		};
		// Short-circuit: when the half-life fails, the dose is neither checked nor reported.
		if (!positive(item.m_radionuclideHalfLife) || !positive(item.m_radionuclideTotalDose))
			continue;
		double const halfLife = item.m_radionuclideHalfLife.value(0.0);
		double const dose = item.m_radionuclideTotalDose.value(0.0);

		std::optional<microseconds> difference;
		// Date-times are preferred, and the stop date-time falls back to the acquisition
		// date-time, so a start date-time alone still gives a difference when an acquisition
		// date-time exists.
		auto start = Utils::parseDICOMDateTime(item.m_radiopharmaceuticalStartDateTime.value(std::string())).first;
		auto stop = Utils::parseDICOMDateTime(item.m_radiopharmaceuticalStopDateTime.value(std::string())).first;
		if (!stop && acquisitionDateTime)
		{
			VEXALUMA_LOG(Log::Level::Debug, "DICOM", stopTimeMessage);
			stop = acquisitionDateTime;
		}
		if (start && stop)
		{
			// Truncated to whole milliseconds before it is stored as microseconds.
			difference = std::chrono::duration_cast<std::chrono::milliseconds>(*stop - *start);
		}
		else
		{
			// Reached when either date-time is still missing; times of day are tried the same way,
			// with the acquisition time as the stop fallback.
			auto startTime = Utils::parseDICOMTime(item.m_radiopharmaceuticalStartTime.value(std::string())).first;
			auto stopTime = Utils::parseDICOMTime(item.m_radiopharmaceuticalStopTime.value(std::string())).first;
			if (!stopTime && acquisitionTime)
			{
				VEXALUMA_LOG(Log::Level::Debug, "DICOM", stopTimeMessage);
				stopTime = acquisitionTime;
			}
			if (startTime && stopTime)
			{
				// Example: start 23:30:00 and stop 00:15:00 give minus 23 h 15 min, which the wrap
				// below turns into 45 min.
				difference = *stopTime - *startTime;
				// Times of day without dates: a stop before the start lies on the next day.
				if (*difference < microseconds::zero())
					*difference += std::chrono::hours(24);
			}
		}
		if (!difference)
		{
			registerError(Error::InvalidValue, Error::MinorWarning,
				"Could not determine a start and end time for the RadiopharmaceuticalInformationSequence. No value "
				"mapping will be loaded.",
				DCM_RadiopharmaceuticalInformationSequence);
			continue;
		}
		// A zero difference only warns; the mapping is still added, with a decay time of zero
		// seconds.
		if (difference->count() == 0)
			registerError(Error::InvalidValue, Error::MinorWarning,
				"The time difference in the RadiopharmaceuticalInformationSequence is 0. The value mapping is probably "
				"incorrect.",
				DCM_RadiopharmaceuticalInformationSequence);

		// Truncated to whole seconds, so 90.9 s becomes 90 s.
		auto const decay = std::chrono::duration_cast<std::chrono::seconds>(*difference);
		if (!mappingComponentOf(set).addStandardizedUptakeValueMapping(set, patientWeight, halfLife, dose, decay))
			registerError(Error::UnsupportedFeature, Error::Warning, refusedMessage, DCM_RealWorldValueMappingSequence);
	}
}

} // namespace Vexaluma::Dicom
