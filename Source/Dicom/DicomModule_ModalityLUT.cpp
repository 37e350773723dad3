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
#include <dcmtk/dcmdata/dcitem.h>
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
	// The caller refuses an empty table before this runs, so `last` is at least 0 and the clamp
	// below always has a valid upper bound.
	double const last = double(table.size() - 1);
#pragma omp parallel for if (count >= parallelThreshold)
	// Every sample is read and written only at its own index, so the iterations need no
	// synchronisation; images under `parallelThreshold` samples run serially.
	for (i64 i = 0; i < count; ++i)
	{
		// Values below `first` map to entry 0 and values past the table map to the last entry. For
		// example, with first = -1024 and 4096 entries, -1000 gives index 24, -2000 gives 0 and
		// 5000 gives 4095.
		double const k = std::clamp(std::trunc(double(samples[i]) - first), 0.0, last);
		// With offset -32768, an entry of 40000 is stored as 7232.
		samples[i] = saturateCast<T>(double(table[std::size_t(k)]) + offset);
	}
}

// Whether the element's item lacks the attribute or holds it without a value.
bool holdsNoValue(ElementBase const& element)
{
	// Passing OFFalse looks only in the element's own item, not in nested sequences.
	DcmElement* found = nullptr;
	// A failed lookup, a null element and an element of length 0 all count as holding no value.
	return element.item().findAndGetElement(element.tag(), found, OFFalse).bad() || !found ||
		found->getLength() == 0;
}

} // namespace

// ---- LutDescriptor ----------------------------------------------------------------------------------------

std::optional<LutDescriptor> LutDescriptor::from(std::vector<int> const& values, bool signedInput, std::string& why)
{
	// The three values are the entry count, the first stored value mapped, and the bits per entry.
	if (values.size() != 3)
	{
		why = fmt::format("the LUT Descriptor holds {} values where 3 are needed", values.size());
		return std::nullopt;
	}
	LutDescriptor descriptor;
	// Read as SS, 4096 entries are 4096 but 40000 entries are -25536: the count is the 16 bits either way.
	descriptor.entries = values[0] & 0xFFFF;
	// An entry count of 0 stands for 65536 entries, which 16 bits cannot otherwise express.
	if (descriptor.entries == 0)
		descriptor.entries = 65536;
	// For signed input, the low 16 bits are reinterpreted as a signed number, so 64536 becomes
	// -1000; unsigned input is taken as given.
	descriptor.firstMapped = signedInput
		? std::int64_t(static_cast<std::int16_t>(static_cast<std::uint16_t>(values[1] & 0xFFFF)))
		: std::int64_t(values[1]);
	descriptor.bits = values[2] & 0xFFFF;
	// Entries are at most 16 bits wide because LUT Data is held as unsigned shorts.
	if (descriptor.bits < 1 || descriptor.bits > 16)
	{
		why = fmt::format("the LUT Descriptor gives {} bits per entry", descriptor.bits);
		return std::nullopt;
	}
	return descriptor;
}

// ---- ModalityLUT ------------------------------------------------------------------------------------------

ModalityLUT::LutItem::LutItem(DcmItem& item, bool)
	: SequenceItem(item)
	, m_lutDescriptor(*this, DCM_LUTDescriptor, ElementBase::Mandatory)
	, m_lutData(*this, DCM_LUTData, ElementBase::Mandatory)
{
	// This validator checks only the multiplicity; LutDescriptor::from does the full parsing.
	m_lutDescriptor.setValidator([](std::vector<int> const& values) { return values.size() == 3; });
	// LUT Data is valid only when its length equals the entry count of the same item's descriptor.
	m_lutData.setValidator([this](std::vector<unsigned short> const& data) {
		std::string why;
		std::optional<LutDescriptor> const descriptor =
			LutDescriptor::from(m_lutDescriptor.value(std::vector<int>()), false, why);
		return descriptor && std::uint64_t(descriptor->entries) == data.size();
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
	// Together these conditions make the rescale attributes and the sequence alternatives. The
	// intercept is expected only without a sequence, the slope and type follow the intercept, and
	// the sequence is expected only without an intercept.
	m_rescaleIntercept.setCondition([this] { return !m_modalityLutSequence.exists(); });
	m_rescaleSlope.setCondition([this] { return m_rescaleIntercept.exists(); });
	m_rescaleType.setCondition([this] { return m_rescaleIntercept.exists(); });
	m_modalityLutSequence.setCondition([this] { return !m_rescaleIntercept.exists(); });
}

ModalityLUT::~ModalityLUT() = default;

// This returns true only when a rescale was written into the descriptor.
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
			// For example, slope 2 and intercept -1024 give shift 1024 and scale 0.5. The stored
			// value 100 then maps to 100 / 0.5 - 1024 = -824, which equals 100 * 2 - 1024.
			descriptor.shift = -intercept;
			descriptor.scale = 1.0 / slope;
			return true;
		}
		// When neither attribute is present, there is no rescale, and no warning is raised.
		if (!hasIntercept && !hasSlope)
			return false;
		// Exactly one of the two is valid here, and the warning names the other.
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
		// Any exception from reading the values is reported as a warning, and the descriptor is
		// left as it was.
		registerError(
			Error::UnexpectedFailure, Error::Warning, std::string("Failed to loading modality LUT: ") + e.what());
		return false;
	}
}

// This inverts load: shift 1024 and scale 0.5 are written as intercept -1024 and slope 2.
void ModalityLUT::save(ImageDescriptor const& descriptor)
{
	m_rescaleIntercept.setValue(-descriptor.shift);
	m_rescaleSlope.setValue(1.0 / descriptor.scale);
}

void ModalityLUT::loadRescaleType(SharedImageSet& set) const
{
	// The component is created on the set only when a valid Rescale Type is present.
	if (m_rescaleType.isValid())
		set.components().getOrCreate<RealWorldMappingDataComponent>().setRescaleType(m_rescaleType.value());
}

std::shared_ptr<ModalityLUT::Table const> ModalityLUT::loadTable() const
{
	// Only the first item of the sequence is read; an empty or absent sequence yields no table.
	LutItem const* item = m_modalityLutSequence.at(0);
	if (!item)
		return nullptr;
	// An item that holds neither a descriptor nor data describes no table at all (writers leave such an item
	// behind when they map nothing); the stored values are the values. A table with only one of the two is
	// there but cannot be read, and burnInLut refuses it.
	if (holdsNoValue(item->m_lutDescriptor) && holdsNoValue(item->m_lutData))
	{
		registerError(Error::InvalidValue, Error::Warning,
			"The Modality LUT Sequence item holds no LUT Descriptor and no LUT Data: it is ignored and the stored "
			"values are used as they are.",
			TagProxy(DCM_ModalityLUTSequence));
		return nullptr;
	}
	auto table = std::make_shared<Table>();
	// Unreadable values become empty vectors, and burnInLut then refuses them instead of applying
	// them.
	table->descriptor = item->m_lutDescriptor.value(std::vector<int>());
	table->data = item->m_lutData.value(std::vector<unsigned short>());
	return table;
}

bool ModalityLUT::burnInLut(MemImage& image) const
{
	std::shared_ptr<Table const> const table = loadTable();
	// With no table, the image is left unchanged and counts as loaded.
	return !table || burnInLut(image, *table);
}

bool ModalityLUT::burnInLut(MemImage& image, Table const& lut) const
{
	auto const refuse = [this](std::string const& why) {
		// A refused table is reported as a failure, and the caller receives false.
		registerError(Error::InvalidValue, Error::Failure,
			"The Modality LUT cannot be applied (" + why + "): the image is not loaded.",
			TagProxy(DCM_ModalityLUTSequence));
		return false;
	};
	std::string why;
	// The first stored value mapped is a signed 16-bit number for signed pixels.
	std::optional<LutDescriptor> const descriptor =
		LutDescriptor::from(lut.descriptor, m_pixelRepresentation.value(false), why);
	if (!descriptor)
		return refuse(why);
	std::vector<unsigned short> const& table = lut.data;
	// This check must come before applyLut, which computes `table.size() - 1`.
	if (table.empty())
		return refuse("its LUT Data is empty or cannot be read");
	if (std::uint64_t(descriptor->entries) != table.size())
		return refuse(fmt::format(
			"its LUT Data holds {} entries where the descriptor gives {}", table.size(), descriptor->entries));

	// Entries of up to 8 bits take one byte, and wider entries take two. For example, 12-bit
	// entries need 2 bytes and are refused for an 8-bit image.
	int const entrySize = descriptor->bits <= 8 ? 1 : 2;
	if (entrySize > image.typeSize())
		return refuse(
			fmt::format("its {}-bit entries do not fit {}-bit samples", descriptor->bits, 8 * image.typeSize()));
	double const first = double(descriptor->firstMapped);
	double offset = 0.0;
	// For example, with 16-bit entries in Int16 samples, entry 65535 is stored as 65535 - 32768 =
	// 32767.
	if (m_pixelRepresentation.value(false) && entrySize == image.typeSize())
	{
		// Unsigned entries as wide as signed samples are stored shifted into the samples' range.
		offset = entrySize == 1 ? -128.0 : -32768.0;
		// The shift grows by offset / scale, so v / scale - shift gives the same real values as
		// before the offset was applied.
		image.setShift(image.shift() + offset / image.scale());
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
		// Pixel types without a case here go through the per-sample double accessors, serially.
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
	// Negative spacings fail validation, while a spacing of zero passes and is handled in load.
	m_pixelSpacing.setValidator([](Eigen::Vector2d const& value) { return value[0] >= 0.0 && value[1] >= 0.0; });
}

PixelSpacingCalibration::~PixelSpacingCalibration() = default;

bool PixelSpacingCalibration::load(ImageDescriptor& descriptor) const
{
	try
	{
		// An absent or invalid Pixel Spacing leaves the descriptor untouched and returns false.
		if (!m_pixelSpacing.isValid())
			return false;
		Eigen::Vector2d const spacing = m_pixelSpacing.value();
		double const row = spacing[0];
		double const column = spacing[1];
		// A zero in either value gives unit spacing with false as setSpacing's second argument,
		// where a usable spacing passes true.
		if (row == 0.0 || column == 0.0)
		{
			registerError(Error::InvalidValue, Error::Warning,
				"Invalid pixel spacing value of 0 found. Defaulting to pixel spacing of (1.0, 1.0).");
			descriptor.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), false);
			return true;
		}
		// The two values are stored in the opposite order to x and y: (0.5, 0.8) gives x 0.8 and y
		// 0.5. The save method swaps them back.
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
	// A spacing not marked metric is not written at all.
	if (!descriptor.isMetric)
		return;
	m_pixelSpacing.setValue(Eigen::Vector2d(descriptor.spacing.y(), descriptor.spacing.x()));
	// Only segmentation objects also receive the z spacing, as both the slice thickness and the
	// spacing between slices.
	if (sopClassUid == UID_SegmentationStorage)
	{
		m_sliceThickness.setValue(descriptor.spacing.z());
		m_spacingBetweenSlices.setValue(descriptor.spacing.z());
	}
}

} // namespace Vexaluma::Dicom
