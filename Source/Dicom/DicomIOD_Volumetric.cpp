#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_SecondaryCapture.h"
#include "Dicom/DicomUtils_Values.h"
#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>

namespace Vexaluma::Dicom {

namespace {

// The third value of Image Type of the CT and MR images written: the image's kind.
constexpr char const* axialImage = "AXIAL";
constexpr char const* otherImage = "OTHER";

void logDebug(char const* text)
{
	if (Log::isAccepted(Log::Level::Debug, ""))
		Log::log(Log::Level::Debug, "", text);
}

// The partition keys live in the volumetric IOD of each frame. A frame of another IOD class has none: that
// series cannot be grouped here, which the loader records like any other failed read.
VolumetricImageIOD const& volumetricOf(IOD* iod)
{
	auto const* volumetric = dynamic_cast<VolumetricImageIOD const*>(iod);
	if (!volumetric)
		throw value_error(DcmTag(DCM_SOPClassUID), "frames of different IOD classes cannot be grouped into one series");
	return *volumetric;
}

Element<int> const& echoNumbersOf(IOD* iod)
{
	return volumetricOf(iod).m_echoNumbers;
}
Element<int> const& acquisitionNumberOf(IOD* iod)
{
	return volumetricOf(iod).m_acquisitionNumber;
}

void append(FrameGroups& result, FrameGroups&& groups)
{
	for (auto& group : groups)
		result.push_back(std::move(group));
}

} // namespace

VolumetricImageIOD::VolumetricImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
	: MultiFrameImageIOD(dataset, sopClassUid)
	, m_imagePlane(*this, Module::Mandatory, false)
	, m_echoNumbers(*this, DcmTag(DCM_EchoNumbers), ElementBase::Optional, false)
	, m_acquisitionNumber(*this, DcmTag(DCM_AcquisitionNumber), ElementBase::Optional, false)
	, m_sliceVector(*this, DcmTag(DCM_SliceVector), ElementBase::Optional, false)
	, m_angularViewVector(*this, DcmTag(DCM_AngularViewVector), ElementBase::Optional, false)
{
	m_sliceVector.setValidator([this](std::vector<int> const& values) {
		return static_cast<long long>(values.size()) == static_cast<long long>(m_numberOfFrames.value(1));
	});
	m_imagePixel.m_samplesPerPixel.setValidator([](int const& samples) { return samples == 1; });
	m_imagePixel.m_bitsAllocated.setValidator([](int const& bits) { return bits == 16; });
	if (sopClassUid == UID_CTImageStorage)
	{
		m_modalityLut.setCondition([] { return true; });
		m_modalityLut.m_rescaleIntercept.setCondition([] { return true; });
		m_modalityLut.m_rescaleSlope.setCondition([] { return true; });
		m_modalityLut.m_rescaleType.setCondition([] { return false; });
	}
}

VolumetricImageIOD::~VolumetricImageIOD() = default;

std::vector<FrameDescriptor> VolumetricImageIOD::loadFrames()
{
	std::vector<FrameDescriptor> frames = MultiFrameImageIOD::loadFrames();
	if (frames.empty())
		return frames;

	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	bool const hasPose = m_imagePlane.computeTransformation(frames.front().imageDescriptor, pose);
	if (!hasPose)
		pose = Eigen::Matrix4d::Identity();
	Eigen::Vector3d const units = hasPose ? m_imagePlane.positionUnits() : Eigen::Vector3d::Constant(-1.0);
	for (auto& frame : frames)
	{
		frame.pose = pose;
		frame.hasPose = hasPose;
		frame.positionUnit = units;
	}

	// Frames beyond what the Pixel Data holds were not described; spread only those that were.
	if (m_numberOfFrames.value(1) <= 1 || frames.size() <= 1)
		return frames;

	double spacing = 0.0;
	if (m_imagePlane.m_spacingBetweenSlices.isValid())
		spacing = m_imagePlane.m_spacingBetweenSlices.value();
	else if (m_imagePlane.m_sliceThickness.isValid())
	{
		spacing = m_imagePlane.m_sliceThickness.value();
		if (hasPose)
			registerError(Error::NonStandardData, Error::MinorWarning,
				"The dataset does not provide plane information but only 'Slice Thickness'. Spacing in z-direction might be incorrect.",
				TagProxy(DCM_SliceThickness));
	}
	else
		registerError(Error::MissingAttribute, Error::Warning,
			"The dataset has multiple frames but no explicit spacing between slices and cannot be loaded as a volume.",
			TagProxy(DCM_SpacingBetweenSlices));
	// Without a plane the frames have no place to be spread from: the grouping keeps them apart.
	if (!hasPose)
		return frames;

	bool const sliceVectorValid = m_sliceVector.isValid();
	bool const angularViewVectorValid = !sliceVectorValid && m_angularViewVector.isValid();
	std::vector<int> const sliceVector = sliceVectorValid ? m_sliceVector.value() : std::vector<int>{};
	std::vector<int> const angularViewVector =
		angularViewVectorValid ? m_angularViewVector.value() : std::vector<int>{};

	Eigen::Vector3d const origin = pose.block<3, 1>(0, 3);
	Eigen::Vector3d const normal = pose.block<3, 1>(0, 2);
	for (std::size_t i = 1; i < frames.size(); ++i)
	{
		// Offsets in slices from frame 0, which keeps its position: a Slice Vector counts from the slice of
		// frame 0 (whatever number that slice has); an Angular View Vector counts from view 1 and, where it
		// ends early, the frame index stands in.
		double offset = static_cast<double>(i);
		if (sliceVectorValid && i < sliceVector.size())
			offset = static_cast<double>(sliceVector[i]) - static_cast<double>(sliceVector[0]);
		else if (angularViewVectorValid && i < angularViewVector.size())
			offset = static_cast<double>(angularViewVector[i]) - 1.0;
		frames[i].pose.block<3, 1>(0, 3) = origin + offset * spacing * normal;
	}
	return frames;
}

FrameGroups VolumetricImageIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
{
	std::vector<FrameDescriptor> const sorted = sortedByInstanceNumber(frames);
	auto const modality = static_cast<int>(m_commonModule.m_modality.value(Data::Modality(0)));

	if (modality == 3) // MR: volumes per echo, each by its positions or its acquisitions
	{
		FrameGroups result;
		for (auto const& echo : VolumeReconstruction::partitionFramesByTag(echoNumbersOf, sorted, this))
			append(result, groupByPositionsOrAcquisition(echo));
		return result;
	}
	if (modality == 2) // CT
		return groupByPositionsOrAcquisition(sorted);
	return VolumeReconstruction::groupVolumes(sorted, this);
}

// Acquisition Number splits the frames only where its parts make fewer images than the positions alone do: a
// stack scanned in several acquisitions stays one volume (with its gaps recorded as such), while acquisitions
// whose slices mix into no stack each make their own. The records of the grouping kept are passed on.
FrameGroups VolumetricImageIOD::groupByPositionsOrAcquisition(std::vector<FrameDescriptor> const& frames) const
{
	ErrorRecorder whole;
	FrameGroups volumes = VolumeReconstruction::groupVolumes(frames, &whole);
	if (volumes.size() > 1)
	{
		ErrorRecorder split;
		FrameGroups const parts = VolumeReconstruction::partitionFramesByTag(acquisitionNumberOf, frames, &split);
		if (parts.size() > 1 && parts.size() < volumes.size())
		{
			FrameGroups result;
			for (auto const& part : parts)
				append(result, VolumeReconstruction::groupVolumes(part, &split));
			if (result.size() < volumes.size())
			{
				for (Error const& error : split.heldBackErrors())
					registerError(error);
				return result;
			}
			logDebug("Ignoring Acquisition Number: its parts make more images than the positions");
		}
	}
	for (Error const& error : whole.heldBackErrors())
		registerError(error);
	return volumes;
}

void VolumetricImageIOD::save(SharedImageSet& set, int image, int slice)
{
	MultiFrameImageIOD::save(set, image, slice);
	MemImage const* mem = image >= 0 ? set.mem(image) : nullptr;
	if (!mem)
	{
		registerError(Error::UnexpectedFailure, Error::Failure, "Failed to retrieve MemImage");
		return;
	}
	ImageDescriptor const& descriptor = mem->descriptor();
	m_imagePlane.saveTransformation(descriptor, poseOfImage(set, image), slice);
	bool const ct = m_sopClassUid == UID_CTImageStorage;
	bool const mr = m_sopClassUid == UID_MRImageStorage;
	// The plane stated the spacing as thickness; the thickness the slices were loaded with replaces it. How far
	// apart they lie is a separate attribute, which the MR image has a place for and the CT image has not.
	SliceMeasures const measures = sliceMeasures(set, descriptor);
	if (measures.thickness > 0.0)
		m_imagePlane.m_sliceThickness.setValue(measures.thickness);
	if (mr && measures.spacing > 0.0)
		m_imagePlane.m_spacingBetweenSlices.setValue(measures.spacing);

	if (!ct && !mr)
		return;
	// The image is this system's product, not the scanner's; the third value is required by both classes.
	if (!m_commonModule.m_imageType.exists())
		m_commonModule.m_imageType.setValue(std::vector<std::string>{
			SecondaryCapture::derivedImage, SecondaryCapture::secondaryImage, ct ? axialImage : otherImage});
	// What the acquisition was is not known from the image set: Type 2 attributes stay empty.
	saveEmptyUnlessPresent({DCM_PositionReferenceIndicator, DCM_SliceThickness});
	if (ct)
		saveEmptyUnlessPresent({DCM_KVP, DCM_AcquisitionNumber});
	else
	{
		auto const carried = [&](std::size_t index) {
			std::string value;
			set.properties().param(carriedAcquisitionProperties[index].second, value);
			return value;
		};
		for (std::size_t index : {0, 1, 3})
			if (DcmTagKey const tag = carriedAcquisitionProperties[index].first; !m_dataset.tagExists(tag))
				if (std::string const value = carried(index); !value.empty())
					m_dataset.putAndInsertString(tag, value.c_str());
		// Inversion Time goes with an inversion-recovery sequence and with nothing else: its value where the
		// source had one, empty where not.
		std::vector<std::string> const scanning = Utils::findAndGetValues(m_dataset, DCM_ScanningSequence);
		bool const inversionRecovery = std::find(scanning.begin(), scanning.end(), "IR") != scanning.end();
		if (!inversionRecovery)
			m_dataset.findAndDeleteElement(DCM_InversionTime);
		else if (!m_dataset.tagExists(DCM_InversionTime))
			m_dataset.putAndInsertString(DCM_InversionTime, carried(2).c_str());
		saveEmptyUnlessPresent(
			{DCM_ScanOptions, DCM_MRAcquisitionType, DCM_RepetitionTime, DCM_EchoTime, DCM_EchoTrainLength});
	}
}

} // namespace Vexaluma::Dicom
