#pragma once
// Carries the VOI LUT module (window centre and width, VOI LUT) between datasets and the display options.
#include "Dicom/DicomElement.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomSequence.h"

#include <string>
#include <vector>

class DcmItem;

namespace Vexaluma {
class DisplayOptions2d;
}

namespace Vexaluma::Dicom {

class ImagePixel;

/// On load, the window pairs of the dataset become window/level presets of the set's display options (the
/// first one current), or a VOI LUT Sequence becomes the lookup table of the display's transfer function with
/// a window over its entries; MONOCHROME1 data is shown inverted, and data whose Bits Stored is below Bits
/// Allocated gets a default window over the stored range. On save, the display's window goes back as one
/// LINEAR_EXACT pair: into each dataset of a single-frame writer, once into the shared functional group of an
/// enhanced writer, never into a segmentation.
class VOILUTExtension : public ExtensionOf<VOILUTExtension, true>
{
public:
	static constexpr char const* extensionName = "VOI LUT";

	/// The attributes of the VOI LUT module of one item (a dataset, or a functional group item searched into
	/// its sub-sequences).
	class VOILUT
	{
	public:
		/// One item of the VOI LUT Sequence: its descriptor (entries, first mapped value, bits) and its data.
		class LutItem : public SequenceItem
		{
		public:
			explicit LutItem(DcmItem& item, bool = false);
			~LutItem() override;

			Element<std::vector<int>> m_lutDescriptor;
			Element<std::vector<unsigned short>> m_lutData;
		};

		VOILUT(DcmItem& item, bool searchIntoSubSequences);

		Element<std::vector<double>> m_windowCenter;
		Element<std::vector<double>> m_windowWidth;
		Element<std::vector<std::string>> m_windowExplanation;
		Element<std::string> m_voiLutFunction;
		Element<double> m_rescaleIntercept;
		Element<double> m_rescaleSlope;
		/// Never searched for inside sub-sequences.
		Sequence<LutItem> m_voiLutSequence;
	};

	/// Longest lookup table handed to a display; longer ones are resampled to this many entries.
	static constexpr std::size_t maxLutEntries = 8192;

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;

	/// Applies the module to the set's display options; true when a window or a lookup table was applied.
	bool load(VOILUT const& voiLut, SharedImageSet& set, ImagePixel const& imagePixel) const;
	/// Writes the display's window into the module; nothing for a set without display options, for images of
	/// more than one channel and for colour data. An inverted display becomes MONOCHROME1; where the IOD
	/// admits only MONOCHROME2 (`allowMonochrome1` false) the interpretation and the pixel values stay as
	/// they are and the inversion is not stored.
	void save(VOILUT& voiLut, SharedImageSet const& set, ImagePixel& imagePixel, bool allowMonochrome1 = true) const;

	/// The table sampled at `maxLutEntries` evenly spaced positions from the first to the last entry, with
	/// linear interpolation truncated toward zero. `maxDifference` and `meanDifference` (when given) receive
	/// the largest and the mean absolute difference between each stored entry and the resampled table read
	/// back at that entry's position.
	static std::vector<unsigned short> resampleLut(
		std::vector<unsigned short> const& data, double* maxDifference = nullptr, double* meanDifference = nullptr);

private:
	void loadWindowPairs(VOILUT const& voiLut, DisplayOptions2d& display, bool makeCurrent) const;
	bool loadLut(VOILUT const& voiLut, SharedImageSet& set, ImagePixel const& imagePixel) const;
};

} // namespace Vexaluma::Dicom
