#include "Dicom/VOILUTExtension.h"

#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomModule.h"

#include <VexalumaFramework/Components/DisplayOptions2d.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace Vexaluma::Dicom {

namespace {

// The display options of a set: the first component of exactly that type, else a new one for the set. A new
// one starts with a window over the image's value range, which takes a pass over every sample; a caller that
// sets the window at once (`windowFollows`) spares that pass.
DisplayOptions2d& displayOptionsOf(SharedImageSet& set, bool windowFollows = false)
{
	if (DisplayOptions2d* existing = set.components().get<DisplayOptions2d>())
		return *existing;
	return set.components().add(
		windowFollows ? std::make_unique<DisplayOptions2d>() : std::make_unique<DisplayOptions2d>(&set));
}

int slicesOf(SharedImageSet const& set, int image)
{
	SharedImage const* shared = set.get(image);
	return shared ? shared->descriptor().slices : 0;
}

// IODs whose image pixel description admits MONOCHROME2 only (of the two monochrome interpretations).
bool admitsOnlyMonochrome2(std::string const& sopClassUid)
{
	static char const* const uids[] = {UID_EnhancedCTImageStorage, UID_EnhancedMRImageStorage,
		UID_EnhancedPETImageStorage, UID_LegacyConvertedEnhancedCTImageStorage,
		UID_LegacyConvertedEnhancedMRImageStorage, UID_LegacyConvertedEnhancedPETImageStorage,
		UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage,
		UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, UID_UltrasoundImageStorage,
		UID_UltrasoundMultiframeImageStorage};
	return std::any_of(std::begin(uids), std::end(uids), [&](char const* uid) { return sopClassUid == uid; });
}

// The display options whose window a written image states: none where nobody chose a window (writing one
// would invent it), for images of several channels and for interpretations other than the monochrome ones.
DisplayOptions2d const* windowToStore(SharedImageSet const& set, ImagePixel const& imagePixel)
{
	SharedImage const* image = set.get(-1);
	if (!image || !image->img() || image->descriptor().channels != 1)
		return nullptr;
	if (imagePixel.m_photometricInterpretation.exists())
	{
		PhotometricInterpretation const interpretation = imagePixel.m_photometricInterpretation.value(PhotometricOther);
		if (interpretation != Monochrome1 && interpretation != Monochrome2)
			return nullptr;
	}
	return set.components().get<DisplayOptions2d>();
}

unsigned short blend(unsigned short a, unsigned short b, double t)
{
	return static_cast<unsigned short>(static_cast<long>(a * (1.0 - t) + b * t));
}

} // namespace

VOILUTExtension::VOILUT::LutItem::LutItem(DcmItem& item, bool)
	: SequenceItem(item)
	, m_lutDescriptor(*this, DCM_LUTDescriptor, ElementBase::Mandatory)
	, m_lutData(*this, DCM_LUTData, ElementBase::Mandatory)
{
	m_lutDescriptor.setValidator([](std::vector<int> const& descriptor) { return descriptor.size() == 3; });
	// The first descriptor value counts the entries; 0 stands for 65536.
	m_lutData.setValidator([this](std::vector<unsigned short> const& data) {
		std::string why;
		std::optional<LutDescriptor> const descriptor =
			LutDescriptor::from(m_lutDescriptor.value(std::vector<int>()), false, why);
		return descriptor && std::uint64_t(descriptor->entries) == data.size();
	});
}

VOILUTExtension::VOILUT::LutItem::~LutItem() = default;

VOILUTExtension::VOILUT::VOILUT(DcmItem& item, bool search)
	: m_windowCenter(item, DCM_WindowCenter, ElementBase::Optional, search)
	, m_windowWidth(item, DCM_WindowWidth, ElementBase::Optional, search)
	, m_windowExplanation(item, DCM_WindowCenterWidthExplanation, ElementBase::Optional, search)
	, m_voiLutFunction(item, DCM_VOILUTFunction, ElementBase::Optional, search)
	, m_rescaleIntercept(item, DCM_RescaleIntercept, ElementBase::Optional, search)
	, m_rescaleSlope(item, DCM_RescaleSlope, ElementBase::Optional, search)
	, m_voiLutSequence(item, DCM_VOILUTSequence, ElementBase::Optional)
{}

std::vector<std::unique_ptr<Data>> VOILUTExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
{
	IOD& iod = *frame.iod;

	// Stored bits below the allocated ones: without a better window, show the range the stored bits can hold.
	if (frame.imageIndex == 0 && frame.sliceIndex == 0)
	{
		int const bitsAllocated = iod.m_imagePixel.m_bitsAllocated.value(0);
		int const bitsStored = iod.m_imagePixel.m_bitsStored.value(0);
		Image const* image = set.img(-1);
		if (image && bitsAllocated != bitsStored && bitsAllocated > 0 && bitsStored > 0 && bitsStored <= 32 &&
			!iod.dataset().tagExists(DCM_ModalityLUTSequence, false))
		{
			double const range = std::ldexp(1.0, bitsStored);
			double lo = 0.0;
			double hi = range;
			if (image->isSigned())
			{
				lo = -range / 2;
				hi = range - range / 2;
			}
			lo = lo / image->scale() - image->shift();
			hi = hi / image->scale() - image->shift();
			DisplayOptions2d& display = displayOptionsOf(set, true);
			// A negative rescale slope turns the range around; the window is its width either way.
			display.setWindow(std::abs(hi - lo));
			display.setLevel((hi + lo) * 0.5);
		}
	}

	DcmItem* item = nullptr;
	std::shared_ptr<DcmItem> perFrame; // owns the frame's item where the sequence holds its items encoded
	bool search = false;
	if (auto* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD*>(&iod))
	{
		// Frame VOI LUT values sit in a functional group: the shared one once, at the dataset's first frame,
		// or the per-frame one of the frame that is the middle slice of its image.
		search = true;
		int const middle = slicesOf(set, frame.imageIndex) / 2;
		if (!enhanced->m_sharedFunctionalGroups.empty() && frame.frameIndex == 0)
			item = &enhanced->m_sharedFunctionalGroups.at(0)->dataset();
		else if (frame.frameIndex >= 0 && std::size_t(frame.frameIndex) < enhanced->m_perFrameFunctionalGroups.size() &&
			frame.frameIndex == middle)
		{
			perFrame = enhanced->m_perFrameFunctionalGroups.toolkitItem(std::size_t(frame.frameIndex));
			item = perFrame.get();
		}
	}
	else if (frame.imageIndex == 0 && frame.sliceIndex == slicesOf(set, 0) / 2)
	{
		item = &iod.dataset();
	}
	if (item)
	{
		VOILUT const voiLut(*item, search);
		load(voiLut, set, iod.m_imagePixel);
	}
	return {};
}

bool VOILUTExtension::load(VOILUT const& voiLut, SharedImageSet& set, ImagePixel const& imagePixel) const
{
	if (set.size() == 0)
		return false;
	try
	{
		if (imagePixel.m_photometricInterpretation.exists() &&
			imagePixel.m_photometricInterpretation.value() == Monochrome1)
			displayOptionsOf(set).setInvert(true);

		bool const lutUsable = !voiLut.m_voiLutSequence.empty() && voiLut.m_voiLutSequence.isValid();
		bool const windowPresent = !voiLut.m_windowCenter.value(std::vector<double>()).empty() &&
			!voiLut.m_windowWidth.value(std::vector<double>()).empty();
		// The table only shapes the display; the samples are loaded either way, but not with a silent change.
		if (!voiLut.m_voiLutSequence.empty() && !lutUsable)
			registerError(Error::InvalidValue, Error::Warning,
				std::string("The VOI LUT Sequence cannot be read (a LUT Descriptor of three values and as many LUT "
							"Data entries as it gives are needed): ") +
					(windowPresent ? "the window is shown instead." : "the full range is shown instead."),
				TagProxy(DCM_VOILUTSequence));

		if (windowPresent && lutUsable)
		{
			registerError(Error::NonStandardData, Error::MinorWarning,
				"Found both LUT Sequence and Window Center/Width definition in DICOM VOI LUT module. Only the LUT "
				"Sequence will be used and Center/Width are added as presets.",
				DCM_LUTData);
			loadWindowPairs(voiLut, displayOptionsOf(set), false);
			return loadLut(voiLut, set, imagePixel);
		}
		if (windowPresent)
		{
			loadWindowPairs(voiLut, displayOptionsOf(set, true), true);
			return true;
		}
		if (lutUsable)
			return loadLut(voiLut, set, imagePixel);
		return false;
	}
	catch (std::exception const& e)
	{
		registerError(Error::UnexpectedFailure, Error::Warning, std::string("Failed to loading VOI LUT: ") + e.what());
		return false;
	}
}

void VOILUTExtension::loadWindowPairs(VOILUT const& voiLut, DisplayOptions2d& display, bool makeCurrent) const
{
	std::vector<double> centers = voiLut.m_windowCenter.value(std::vector<double>());
	std::vector<double> widths = voiLut.m_windowWidth.value(std::vector<double>());
	std::string const function = voiLut.m_voiLutFunction.value(std::string("LINEAR"));
	std::vector<std::string> const explanations = voiLut.m_windowExplanation.value(std::vector<std::string>());
	std::size_t const count = std::min(centers.size(), widths.size());

	if (centers.size() != widths.size())
		registerError(Error::InvalidValue, Error::MinorWarning,
			fmt::format("Inconsistent number of window center/widths in VOI LUT. Only {} window center/widths pairs "
						"will be loaded instead of {}.",
				count, std::max(centers.size(), widths.size())));
	if (std::any_of(widths.begin(), widths.end(), [](double width) { return width < 1.0; }))
		registerError(Error::InvalidValue, Error::MinorWarning,
			"Window Width smaller than 1 are not supported and will be clamped to 1.");

	// LINEAR maps centre - 0.5 and width - 1 the way LINEAR_EXACT maps the values given; the display works
	// with the exact form.
	if (function == "LINEAR")
	{
		for (double& center : centers)
			center -= 0.5;
		for (double& width : widths)
			width -= 1.0;
	}
	else if (function != "LINEAR_EXACT")
	{
		registerError(
			Error::UnsupportedFeature, Error::MinorWarning, function + " is not a supported VOI LUT Function.");
	}

	for (std::size_t i = 0; i < count; ++i)
	{
		DisplayOptions2d::WindowLevelPreset preset;
		preset.window = std::max(widths[i], 1.0);
		preset.level = centers[i];
		preset.name = i < explanations.size() ? explanations[i] : "DICOM Preset #" + std::to_string(i);
		display.addWindowLevelPreset(preset);
		if (i == 0 && makeCurrent)
		{
			display.setWindow(preset.window);
			display.setLevel(preset.level);
		}
	}
}

std::vector<unsigned short> VOILUTExtension::resampleLut(
	std::vector<unsigned short> const& data, double* maxDifference, double* meanDifference)
{
	std::size_t const n = data.size();
	std::vector<double> positions(n);
	for (std::size_t j = 0; j < n; ++j)
		positions[j] = double(j);
	double const step = n > 1 ? double(n - 1) / double(maxLutEntries - 1) : 0.0;

	std::vector<unsigned short> resampled(maxLutEntries);
	std::vector<double> newPositions(maxLutEntries);
	for (std::size_t i = 0; i < maxLutEntries; ++i)
	{
		newPositions[i] = double(i);
		resampled[i] = Utils::sampleFromSequence(positions, data, double(i) * step, blend);
	}

	double largest = 0.0;
	double sum = 0.0;
	for (std::size_t j = 0; j < n && step > 0.0; ++j)
	{
		unsigned short const back = Utils::sampleFromSequence(newPositions, resampled, double(j) / step, blend);
		double const difference = std::abs(int(data[j]) - int(back));
		largest = std::max(largest, difference);
		sum += difference;
	}
	if (maxDifference)
		*maxDifference = largest;
	if (meanDifference)
		*meanDifference = n ? sum / double(n) : 0.0;
	return resampled;
}

bool VOILUTExtension::loadLut(VOILUT const& voiLut, SharedImageSet& set, ImagePixel const& imagePixel) const
{
	VOILUT::LutItem const& item = voiLut.m_voiLutSequence[0];
	// The first value mapped is a signed number when the values looked up can be negative.
	bool const signedValues = imagePixel.m_pixelRepresentation.value(false) ||
		(voiLut.m_rescaleSlope.isValid() && voiLut.m_rescaleSlope.value() < 0.0) ||
		(voiLut.m_rescaleIntercept.isValid() && voiLut.m_rescaleIntercept.value() < 0.0);
	std::string why;
	std::optional<LutDescriptor> const descriptor =
		LutDescriptor::from(item.m_lutDescriptor.value(), signedValues, why);
	std::vector<unsigned short> data = item.m_lutData.value();
	if (!descriptor || data.empty())
		return false;
	std::size_t const storedEntries = data.size();

	if (data.size() > maxLutEntries)
	{
		double largest = 0.0;
		double mean = 0.0;
		data = resampleLut(data, &largest, &mean);
		if (largest > 1.0)
		{
			VEXALUMA_LOG(Log::Level::Warning, "DICOM", "Accuracy loss from LUT downsampling");
			std::ostringstream text;
			text << "Maximum difference: " << largest << ", average " << mean;
			VEXALUMA_LOG(Log::Level::Warning, "DICOM", "{}", text.str());
		}
	}

	// Entries of fewer than 16 bits are spread over the full 16-bit range.
	unsigned short const largestEntry = *std::max_element(data.begin(), data.end());
	std::uint32_t scale = 65536;
	if (largestEntry > 1)
	{
		std::uint32_t power = 2;
		while (power < largestEntry)
			power *= 2;
		scale = 65536 / power;
	}

	auto lut = std::make_shared<TypedImage<float>>(Eigen::Vector3i(int(data.size()), 1, 1), 4);
	float* rgba = lut->pointer();
	for (unsigned short const entry : data)
	{
		float const value = float(std::uint32_t(entry) * scale) / 65535.0f;
		*rgba++ = value;
		*rgba++ = value;
		*rgba++ = value;
		*rgba++ = 1.0f;
	}

	double const firstMapped = double(descriptor->firstMapped);
	double const window = double(storedEntries);
	double const level = window * 0.5 + firstMapped;
	DisplayOptions2d& display = displayOptionsOf(set, true);
	display.setWindow(window);
	display.setLevel(level);
	display.addWindowLevelPreset({"DICOM LUT Windowing", window, level});
	display.transferFunction().setLUT(std::make_unique<SharedImage>(std::move(lut)));
	display.transferFunction().setPresetName("DICOM LUT");
	display.setOriginalTransferFunction(display.transferFunction());
	return true;
}

void VOILUTExtension::save(FrameDescriptor const& frame, SharedImageSet const& set) const
{
	IOD& iod = *frame.iod;
	if (iod.sopClassUid() == UID_SegmentationStorage)
		return;

	if (dynamic_cast<EnhancedMultiFrameImageIOD*>(&iod))
	{
		if (frame.imageIndex != 0 || frame.sliceIndex != 0)
			return;
		DcmItem* shared = nullptr;
		if (iod.dataset().findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).bad() || !shared)
			throw std::out_of_range("the dataset has no shared functional group item");
		// The Frame VOI LUT item holds a window or is not there at all: an empty one lacks what it must hold.
		if (!windowToStore(set, iod.m_imagePixel))
			return;
		DcmItem* frameVoiLut = nullptr;
		if (shared->findOrCreateSequenceItem(DCM_FrameVOILUTSequence, frameVoiLut, 0).bad() || !frameVoiLut)
		{
			registerError(
				Error::DataNotCreated, Error::Warning, "Could not create sequence item", DCM_FrameVOILUTSequence);
			return;
		}
		VOILUT voiLut(*frameVoiLut, false);
		save(voiLut, set, iod.m_imagePixel, !admitsOnlyMonochrome2(iod.sopClassUid()));
		return;
	}

	VOILUT voiLut(iod.dataset(), false);
	save(voiLut, set, iod.m_imagePixel, !admitsOnlyMonochrome2(iod.sopClassUid()));
}

void VOILUTExtension::save(
	VOILUT& voiLut, SharedImageSet const& set, ImagePixel& imagePixel, bool allowMonochrome1) const
{
	DisplayOptions2d const* display = windowToStore(set, imagePixel);
	if (!display)
		return;

	voiLut.m_voiLutFunction.setValue("LINEAR_EXACT");
	voiLut.m_windowCenter.setValue(std::vector<double>{display->level()});
	voiLut.m_windowWidth.setValue(std::vector<double>{display->window()});
	// Where the storage class has no MONOCHROME1, the stored values stay as they are (MONOCHROME2): turning
	// them over would change the data for the sake of a display setting.
	if (display->invert() && allowMonochrome1)
		imagePixel.m_photometricInterpretation.setValue(Monochrome1);
	else if (display->invert())
		VEXALUMA_LOG(Log::Level::Info, "DICOM",
			"The inverted display is not stored: the storage class admits MONOCHROME2 only, and the pixel values are written as they are");
}

} // namespace Vexaluma::Dicom
