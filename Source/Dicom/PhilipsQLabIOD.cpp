#include "Dicom/PhilipsQLabIOD.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace Vexaluma {

using Dicom::Element;
using Dicom::ElementBase;
using Dicom::FrameDescriptor;
using Dicom::TagProxy;

namespace {

// The three private attributes have no dictionary entry, so their VR is given here.
DcmTag slicesPerVolumeTag()
{
	return DcmTag(0x3001, 0x1001, EVR_UL);
}
DcmTag unitsZTag()
{
	return DcmTag(0x3001, 0x1002, EVR_US);
}
DcmTag deltaZTag()
{
	return DcmTag(0x3001, 0x1003, EVR_FD);
}

// A private value. In implicit-VR data the toolkit cannot know the VR of these attributes and keeps their
// bytes untyped (as it does for UN in explicit-VR data), which the typed read refuses; the bytes are little
// endian and are decoded here by the declared VR, so that such files group and scale like explicit-VR ones.
template <typename T>
std::optional<T> privateValue(Element<T> const& element, DcmItem& item)
{
	try
	{
		return element.value();
	}
	catch (Dicom::value_error const&)
	{}
	DcmElement* raw = nullptr;
	if (item.findAndGetElement(element.tag(), raw, false).bad() || !raw)
		return std::nullopt;
	DcmEVR const stored = raw->ident();
	if (stored != EVR_UN && stored != EVR_UNKNOWN && stored != EVR_UNKNOWN2B && stored != EVR_OB)
		return std::nullopt;
	Uint8* bytes = nullptr;
	if (raw->getUint8Array(bytes).bad() || !bytes)
		return std::nullopt;
	std::size_t const length = raw->getLength();
	auto littleEndian = [bytes](std::size_t count) {
		std::uint64_t value = 0;
		for (std::size_t i = count; i-- > 0;)
			value = (value << 8) | bytes[i];
		return value;
	};
	switch (element.tag().getEVR())
	{
		case EVR_UL:
			if (length == 4)
				return static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(littleEndian(4))));
			break;
		case EVR_US:
			if (length == 2)
				return static_cast<T>(littleEndian(2));
			break;
		case EVR_FD:
			if (length == 8)
			{
				std::uint64_t const bits = littleEndian(8);
				double value = 0;
				std::memcpy(&value, &bits, sizeof value);
				return static_cast<T>(value);
			}
			break;
		default:
			break;
	}
	return std::nullopt;
}

} // namespace

PhilipsQLabIOD::PhilipsQLabIOD(DcmDataset& dataset, std::string const& sopClassUid)
	: IOD(dataset, sopClassUid)
	, m_slicesPerVolume(*this, slicesPerVolumeTag(), ElementBase::Mandatory, false)
	, m_numberOfVolumes(*this, DCM_NumberOfFrames, ElementBase::Mandatory, false)
	, m_physicalUnitsXDirection(*this, DCM_PhysicalUnitsXDirection, ElementBase::Optional, false)
	, m_physicalUnitsYDirection(*this, DCM_PhysicalUnitsYDirection, ElementBase::Optional, false)
	, m_physicalUnitsZDirection(*this, unitsZTag(), ElementBase::Optional, false)
	, m_physicalDeltaX(*this, DCM_PhysicalDeltaX, ElementBase::Optional, false)
	, m_physicalDeltaY(*this, DCM_PhysicalDeltaY, ElementBase::Optional, false)
	, m_physicalDeltaZ(*this, deltaZTag(), ElementBase::Optional, false)
	, m_frameTime(*this, DCM_FrameTime, ElementBase::Optional, false)
{
	auto const positive = [](int const& value) { return value > 0; };
	auto const notZero = [](double const& value) { return !(value == 0.0); };
	m_slicesPerVolume.setValidator(positive);
	m_numberOfVolumes.setValidator(positive);
	m_physicalDeltaX.setValidator(notZero);
	m_physicalDeltaY.setValidator(notZero);
	m_physicalDeltaZ.setValidator(notZero);
}

PhilipsQLabIOD::~PhilipsQLabIOD() = default;

int PhilipsQLabIOD::slicesPerVolume() const
{
	return privateValue(m_slicesPerVolume, m_dataset).value_or(1);
}

std::vector<FrameDescriptor> PhilipsQLabIOD::loadFrames()
{
	ImageDescriptor descriptor = m_imagePixel.loadDescriptor();

	int const unitsX = m_physicalUnitsXDirection.value(0);
	int const unitsY = m_physicalUnitsYDirection.value(0);
	int const unitsZ = privateValue(m_physicalUnitsZDirection, m_dataset).value_or(0);
	double sliceDistance = 1.0;
	if (unitsX == 3 && unitsY == 3 && unitsZ == 3)
	{
		// Centimetres; the framework works in millimetres.
		std::optional<double> const deltaZ = privateValue(m_physicalDeltaZ, m_dataset);
		if (m_physicalDeltaX.isValid() && m_physicalDeltaY.isValid() && deltaZ && !(*deltaZ == 0.0))
		{
			descriptor.setSpacing(
				Eigen::Vector3d(m_physicalDeltaX.value() * 10.0, m_physicalDeltaY.value() * 10.0, 1.0), true);
			sliceDistance = *deltaZ * 10.0;
		}
	}
	else if (m_physicalUnitsXDirection.exists() || m_physicalUnitsYDirection.exists() ||
		m_physicalUnitsZDirection.exists())
	{
		registerError(Dicom::Error::UnsupportedFeature, Dicom::Error::MinorWarning,
			fmt::format("Unsupported PhysicalUnits*Direction: {}, {}, {}", unitsX, unitsY, unitsZ),
			TagProxy(DCM_PhysicalUnitsXDirection));
	}

	std::int64_t volumes = m_numberOfVolumes.value(1);
	std::int64_t const slices = slicesPerVolume();
	if (volumes <= 0 || slices <= 0)
		return {};

	// Both counts come from the file: describe only the complete volumes that the Pixel Data holds, so that
	// bad values cannot make the loader allocate what the file merely claims.
	std::int64_t const present = std::min<std::int64_t>(framesInPixelData(descriptor), std::numeric_limits<int>::max());
	if (volumes * slices > present)
	{
		std::int64_t const complete = present / slices;
		registerError(Dicom::Error::InvalidValue, Dicom::Error::Warning,
			fmt::format(
				"{} volumes of {} slices do not fit into the {} frames that Pixel Data holds. {} volumes are loaded.",
				volumes, slices, present, complete),
			TagProxy(DCM_NumberOfFrames));
		volumes = complete;
	}

	// The volumes are stacked by their slice distance from a place and an orientation that the dataset does not
	// state: say so, as for any image placed without a plane.
	if (volumes > 0)
		registerError(Dicom::Error::MissingAttribute, Dicom::Error::MinorWarning,
			fmt::format("{}/{} images have no position and orientation in the file: they are placed at the origin, "
						"unrotated",
				volumes, volumes),
			TagProxy(DCM_ImagePositionPatient));
	std::vector<FrameDescriptor> frames;
	frames.reserve(std::size_t(volumes * slices));
	for (std::int64_t v = 0; v < volumes; ++v)
	{
		for (std::int64_t s = 0; s < slices; ++s)
		{
			FrameDescriptor frame;
			frame.iod = this;
			frame.frameIndex = int(v * slices + s);
			frame.imageDescriptor = descriptor;
			frame.pose(2, 3) = double(s) * sliceDistance;
			frame.hasPose = true;
			frames.push_back(std::move(frame));
		}
	}
	return frames;
}

Dicom::FrameGroups PhilipsQLabIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
{
	std::size_t const slices = std::size_t(std::max(1, slicesPerVolume()));
	Dicom::FrameGroups groups;
	std::vector<FrameDescriptor> open;
	for (FrameDescriptor const& frame : frames)
	{
		open.push_back(frame);
		if (open.size() >= slices)
		{
			groups.push_back(std::move(open));
			open.clear();
		}
	}
	return groups;
}

bool PhilipsQLabIOD::loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice)
{
	return m_imagePixel.copyAndConvertPixelData(image, slice, frame.frameIndex, pixelLayout());
}

void PhilipsQLabIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
{
	if (frame.sliceIndex > 0 || frame.imageIndex < 0 || !m_frameTime.isValid())
		return;
	// Frame Time is in milliseconds: image t starts t frame times after the first.
	set.setTimestamp(frame.imageIndex, m_frameTime.value() / 1000.0 * frame.imageIndex);
}

void PhilipsQLabIOD::save(SharedImageSet&, int, int)
{
	throw std::runtime_error("Not implemented");
}

void PhilipsQLabIOD::savePixelData(SharedImageSet&, int, int)
{
	throw std::runtime_error("Not implemented");
}

} // namespace Vexaluma
