// The Modality LUT module (rescale into the image descriptor, the Modality LUT Sequence) and the pixel
// spacing calibration.
//
// The framework maps a stored value v to v / scale - shift, so shift = -intercept and scale = 1 / slope
// reproduce the DICOM rescale v * slope + intercept.
#include "Dicom/DicomModule.h"

#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Vexaluma::Dicom {

namespace {

using i64 = std::int64_t;
// Tables are applied to whole images; smaller ones stay on the calling thread (see the pixel conversion).
constexpr i64 parallelThreshold = i64(1) << 20;

// Applies the table to every sample: index = trunc(v - first), clamped into the table; the entry plus
// `offset` is stored with the image's own rounding and clamping.
template <typename T>
void applyLut(T* samples, i64 count, std::vector<unsigned short> const& table, double first, double offset)
{
	double const last = double(table.size() - 1);
#pragma omp parallel for if (count >= parallelThreshold)
	for (i64 i = 0; i < count; ++i)
	{
		double const k = std::clamp(std::trunc(double(samples[i]) - first), 0.0, last);
		samples[i] = saturateCast<T>(double(table[std::size_t(k)]) + offset);
	}
}

} // namespace

// ---- ModalityLUT ------------------------------------------------------------------------------------------

ModalityLUT::LutItem::LutItem(DcmItem& item, bool)
	: SequenceItem(item)
	, m_lutDescriptor(*this, DCM_LUTDescriptor, ElementBase::Mandatory)
	, m_lutData(*this, DCM_LUTData, ElementBase::Mandatory)
{
	m_lutDescriptor.setValidator([](std::vector<int> const& values) { return values.size() == 3; });
	m_lutData.setValidator([this](std::vector<unsigned short> const& data) {
		std::vector<int> const descriptor = m_lutDescriptor.value(std::vector<int>());
		if (descriptor.empty())
			return false;
		return std::size_t(descriptor[0]) == data.size() || (data.size() == 65536 && descriptor[0] == 0);
	});
}

ModalityLUT::LutItem::~LutItem() = default;

ModalityLUT::ModalityLUT(ModuleList& list, Type type, bool searchIntoSub)
	: Module(list, type)
	, m_rescaleIntercept(*this, DCM_RescaleIntercept, ElementBase::Conditional, searchIntoSub)
	, m_rescaleSlope(*this, DCM_RescaleSlope, ElementBase::Conditional, searchIntoSub)
	, m_rescaleType(*this, DCM_RescaleType, ElementBase::Conditional, searchIntoSub)
	, m_pixelRepresentation(*this, DCM_PixelRepresentation, ElementBase::Mandatory, false)
	, m_modalityLutSequence(*this, DCM_ModalityLUTSequence, ElementBase::Conditional)
{
	m_rescaleIntercept.setCondition([this] { return !m_modalityLutSequence.exists(); });
	m_rescaleSlope.setCondition([this] { return m_rescaleIntercept.exists(); });
	m_rescaleType.setCondition([this] { return m_rescaleIntercept.exists(); });
	m_modalityLutSequence.setCondition([this] { return !m_rescaleIntercept.exists(); });
}

ModalityLUT::~ModalityLUT() = default;

bool ModalityLUT::load(ImageDescriptor& descriptor) const
{
	try
	{
		bool const hasIntercept = m_rescaleIntercept.isValid();
		bool const hasSlope = m_rescaleSlope.isValid();
		if (hasIntercept && hasSlope)
		{
			double intercept = m_rescaleIntercept.value();
			double slope = m_rescaleSlope.value();
			// A slope of 0 would map every stored value to one real value (and make the scale infinite).
			if (slope == 0.0 || !std::isfinite(slope))
			{
				registerError(Error::InvalidValue, Error::Warning,
					fmt::format("Invalid RescaleSlope of {}: the rescale slope 1 is used instead",
						m_rescaleSlope.valueString()),
					TagProxy(DCM_RescaleSlope));
				slope = 1.0;
			}
			if (!std::isfinite(intercept))
			{
				registerError(Error::InvalidValue, Error::Warning,
					fmt::format("Invalid RescaleIntercept of {}: the rescale intercept 0 is used instead",
						m_rescaleIntercept.valueString()),
					TagProxy(DCM_RescaleIntercept));
				intercept = 0.0;
			}
			descriptor.shift = -intercept;
			descriptor.scale = 1.0 / slope;
			return true;
		}
		if (!hasIntercept && !hasSlope)
			return false;
		DcmTag const missing = hasIntercept ? m_rescaleSlope.tag() : m_rescaleIntercept.tag();
		registerError(Error::MissingAttribute, Error::Warning,
			fmt::format(
				"RescaleIntercept and RescaleSlope must appear together but {} is missing. The rescaling will not be "
				"applied and displayed values might be wrong",
				missing.toString().c_str()),
			TagProxy(missing));
		return false;
	}
	catch (std::exception const& e)
	{
		registerError(
			Error::UnexpectedFailure, Error::Warning, std::string("Failed to loading modality LUT: ") + e.what());
		return false;
	}
}

void ModalityLUT::save(ImageDescriptor const& descriptor)
{
	m_rescaleIntercept.setValue(-descriptor.shift);
	m_rescaleSlope.setValue(1.0 / descriptor.scale);
}

void ModalityLUT::loadRescaleType(SharedImageSet& set) const
{
	if (m_rescaleType.isValid())
		set.components().getOrCreate<RealWorldMappingDataComponent>().setRescaleType(m_rescaleType.value());
}

std::shared_ptr<ModalityLUT::Table const> ModalityLUT::loadTable() const
{
	if (!m_modalityLutSequence.isValid() || m_modalityLutSequence.size() == 0)
		return nullptr;
	LutItem const& item = *m_modalityLutSequence.m_items.at(0);
	auto table = std::make_shared<Table>();
	table->descriptor = item.m_lutDescriptor.value(std::vector<int>());
	table->data = item.m_lutData.value(std::vector<unsigned short>());
	return table;
}

bool ModalityLUT::burnInLut(MemImage& image) const
{
	LutItem const& item = *m_modalityLutSequence.m_items.at(0);
	return burnInLut(image,
		Table{item.m_lutDescriptor.value(std::vector<int>()), item.m_lutData.value(std::vector<unsigned short>())});
}

bool ModalityLUT::burnInLut(MemImage& image, Table const& lut) const
{
	std::vector<int> const& descriptor = lut.descriptor;
	std::vector<unsigned short> const& table = lut.data;
	if (table.empty())
	{
		registerError(Error::InvalidValue, Error::MinorWarning, "Empty Modality LUT Data is ignored.");
		return false;
	}
	if (descriptor.size() < 3)
	{
		registerError(Error::InvalidValue, Error::Warning,
			"Modality LUT Descriptor without its three values is ignored.", TagProxy(DCM_LUTDescriptor));
		return false;
	}

	int const entrySize = descriptor[2] == 8 ? 1 : 2;
	double first = descriptor[1];
	double offset = 0.0;
	if (m_pixelRepresentation.value())
	{
		// The first stored value mapped is a signed 16-bit number for signed pixels.
		first = static_cast<std::int16_t>(static_cast<std::uint16_t>(descriptor[1]));
		if (entrySize == image.typeSize())
		{
			offset = entrySize == 1 ? -128.0 : -32768.0;
			image.setShift(image.shift() + offset / image.scale());
		}
	}
	if (entrySize > image.typeSize())
	{
		registerError(Error::UnexpectedFailure, Error::Warning,
			"Cannot apply Modality LUT sequence: Image type size is smaller than LUT type size.");
		return false;
	}

	i64 const count = i64(image.numElements());
	void* data = image.data();
	switch (image.pixelType())
	{
		case PixelType::Int8:
			applyLut(static_cast<signed char*>(data), count, table, first, offset);
			break;
		case PixelType::UInt8:
			applyLut(static_cast<unsigned char*>(data), count, table, first, offset);
			break;
		case PixelType::Int16:
			applyLut(static_cast<short*>(data), count, table, first, offset);
			break;
		case PixelType::UInt16:
			applyLut(static_cast<unsigned short*>(data), count, table, first, offset);
			break;
		case PixelType::Int32:
			applyLut(static_cast<int*>(data), count, table, first, offset);
			break;
		case PixelType::UInt32:
			applyLut(static_cast<unsigned int*>(data), count, table, first, offset);
			break;
		case PixelType::Float:
			applyLut(static_cast<float*>(data), count, table, first, offset);
			break;
		case PixelType::Double:
			applyLut(static_cast<double*>(data), count, table, first, offset);
			break;
		default:
			for (i64 i = 0; i < count; ++i)
			{
				double const k =
					std::clamp(std::trunc(image.valueDouble(std::size_t(i)) - first), 0.0, double(table.size() - 1));
				image.setValueDouble(std::size_t(i), double(table[std::size_t(k)]) + offset);
			}
			break;
	}
	return true;
}

// ---- PixelSpacingCalibration ------------------------------------------------------------------------------

PixelSpacingCalibration::PixelSpacingCalibration(ModuleList& list, Type type, bool searchIntoSub)
	: Module(list, type)
	, m_pixelSpacing(*this, DCM_PixelSpacing, ElementBase::Conditional, searchIntoSub)
	, m_imagerPixelSpacing(*this, DCM_ImagerPixelSpacing, ElementBase::Conditional, searchIntoSub)
	, m_sliceThickness(*this, DCM_SliceThickness, ElementBase::Conditional, searchIntoSub)
	, m_spacingBetweenSlices(*this, DCM_SpacingBetweenSlices, ElementBase::Conditional, searchIntoSub)
{
	m_pixelSpacing.setValidator([](Eigen::Vector2d const& value) { return value[0] >= 0.0 && value[1] >= 0.0; });
}

PixelSpacingCalibration::~PixelSpacingCalibration() = default;

bool PixelSpacingCalibration::load(ImageDescriptor& descriptor) const
{
	try
	{
		if (!m_pixelSpacing.isValid())
			return false;
		Eigen::Vector2d const spacing = m_pixelSpacing.value();
		double const row = spacing[0];
		double const column = spacing[1];
		if (row == 0.0 || column == 0.0)
		{
			registerError(Error::InvalidValue, Error::Warning,
				"Invalid pixel spacing value of 0 found. Defaulting to pixel spacing of (1.0, 1.0).");
			descriptor.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), false);
			return true;
		}
		descriptor.setSpacing(Eigen::Vector3d(column, row, 1.0), true);
		return true;
	}
	catch (std::exception const& e)
	{
		registerError(Error::DataNotCreated, Error::Warning, std::string("Failed to loading spacing: ") + e.what());
		return false;
	}
}

void PixelSpacingCalibration::save(ImageDescriptor const& descriptor, std::string const& sopClassUid)
{
	if (!descriptor.isMetric)
		return;
	m_pixelSpacing.setValue(Eigen::Vector2d(descriptor.spacing.y(), descriptor.spacing.x()));
	if (sopClassUid == UID_SegmentationStorage)
	{
		m_sliceThickness.setValue(descriptor.spacing.z());
		m_spacingBetweenSlices.setValue(descriptor.spacing.z());
	}
}

} // namespace Vexaluma::Dicom
