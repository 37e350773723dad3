#pragma once
// Information object definitions over one dataset: the frame descriptor that loaders, volume reconstruction
// and the metadata extensions pass around, the abstract IOD with the operations a loader and a writer drive,
// and the two image IODs (frame-by-frame images, and cross-sectional series reconstructed into volumes).
#include "Dicom/DicomElement.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomLossyCompression.h"
#include "Dicom/DicomModule.h"

#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Data/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Vexaluma {
class MemImage;
class SharedImageSet;
} // namespace Vexaluma

namespace Vexaluma::Dicom {

class IOD;

/// One frame of a dataset, as a plain value.
struct FrameDescriptor
{
	/// The IOD whose dataset holds the frame (not owned; it must outlive the descriptor).
	IOD* iod = nullptr;
	/// 0-based number of the frame in the dataset's Pixel Data.
	int frameIndex = 0;
	/// Pixel type, size, one slice, channels, pixel spacing and rescale of the frame.
	ImageDescriptor imageDescriptor;
	/// Image to patient: columns are the unit row direction, the unit column direction, the normal and the
	/// patient position of the centre of the pixel grid.
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	/// True when the pose comes from the dataset's plane information.
	bool hasPose = false;
	/// One unit of the last place written in each value of the frame's Image Position (Patient), which bounds
	/// how far rounding moved it (0: written as a whole number, or computed). Negative when not read: the
	/// decimal places of the dataset stand in.
	Eigen::Vector3d positionUnit = Eigen::Vector3d::Constant(-1.0);
	/// Output image and slice that the frame fills; -1 until the loader assigns them.
	int imageIndex = -1;
	int sliceIndex = -1;
};

using FrameGroups = std::vector<std::vector<FrameDescriptor>>;

/// One dataset and the modules of one information object definition over it.
///
/// A loader IOD answers loadFrames once, sortAndGroupFrames once when its dataset is the first of a
/// series, then loadFrameData and loadFrameProperties once per frame. A writer IOD gets save and
/// savePixelData per slice that goes into its dataset, then checkErrors. Problems become error records on
/// the IOD (its modules forward theirs to it); nothing throws for bad input except value_error from the
/// attribute reads inside loadFrames and sortAndGroupFrames, which the loader catches.
class IOD : public ModuleList, public ElementList, public ErrorRecorder, public ::Vexaluma::Utils::NotCopyable
{
public:
	/// Stores the dataset (not owned: it must outlive the IOD) and the SOP Class UID, and builds the common
	/// module, the image pixel module and Number of Frames. Reads nothing from the dataset.
	IOD(DcmDataset& dataset, std::string const& sopClassUid);
	~IOD() override;

	/// The dataset that the modules and elements bind to.
	DcmDataset& dataset() override;

	/// One descriptor per loadable frame, each with iod = this; empty when nothing can be loaded.
	virtual std::vector<FrameDescriptor> loadFrames() = 0;
	/// Sorts and groups the frames of a whole series (every frame from an IOD of this class): each group
	/// becomes one image, in group order, its frames in slice order.
	virtual FrameGroups sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const = 0;
	/// Copies the pixels of the frame into slice `slice` of the image; false when nothing was copied.
	virtual bool loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice) = 0;
	/// Properties of the set that come from this frame's dataset: the base loads the common module for the
	/// first frame of the first image (also when the indices were never assigned), and for every frame the
	/// lossy compression its dataset's values went through (LossyCompressionHistory).
	virtual void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set);
	/// Writes the common module, the set's lossy compression history and the pixel description of slice `slice`
	/// of image `image`.
	virtual void save(SharedImageSet& set, int image, int slice);
	/// Writes the pixels of that slice.
	virtual void savePixelData(SharedImageSet& set, int image, int slice) = 0;
	/// A copy of the whole image (same descriptor, not yet filled) that the single-frame datasets of its slices
	/// share: a writer that takes it copies its slice there, and the dataset's Pixel Data reads that slice when
	/// it is written or read, so each slice is copied once into memory that all of them share. Null (the
	/// default): each dataset holds a copy of its own.
	void shareImageCopy(std::shared_ptr<MemImage> copy) { m_imageCopy = std::move(copy); }
	/// The images of the set itself, for a multi-frame writer whose dataset is written before they can change:
	/// its Pixel Data reads their slices where they are. Empty (the default): the dataset holds a copy.
	void shareSetImages(std::vector<std::shared_ptr<MemImage>> images) { m_setImages = std::move(images); }
	/// Records the missing and invalid elements of every module (those of optional and unmet conditional
	/// modules only when present and invalid).
	virtual void checkErrors() const;

	std::string const& sopClassUid() const { return m_sopClassUid; }
	std::string const& sourceName() const { return m_sourceName; }
	void setSourceName(std::string const& name) { m_sourceName = name; }

	/// The pose of an image of the set: the inverse of its matrix under matrix convention 0, else the matrix.
	static Eigen::Matrix4d poseOfImage(SharedImageSet const& set, int image);

	/// How the dataset lays out the samples of its frames, read on first use and again only after the Pixel
	/// Data changed representation (decompression rewrites Planar Configuration and the like). Every frame
	/// of the dataset is converted with it. Throws value_error when Bits Allocated cannot be read.
	PixelLayout const& pixelLayout();
	/// Largest number of decimal places among the values of Image Position (Patient), searched into
	/// sequences too; read on first use.
	int positionDigits();
	/// Spacing Between Slices of the dataset's top level, 0 when absent or unreadable; read on first use.
	double spacingBetweenSlices();
	/// The padding the dataset states of its stored values, the same for every frame: Pixel Padding Value and its
	/// Range Limit where readable, and whether a Modality LUT Sequence maps them; read on first use.
	/// (No member initialisers: the class holds an optional of it, which a nested class with them cannot be, complete
	/// only after its enclosing class is. Every member is set where it is made.)
	struct StoredPadding
	{
		bool modalityLutSequence;
		std::optional<int> value;
		std::optional<int> limit;
	};
	StoredPadding const& storedPadding();
	/// The dataset's Pixel Data element (null: none), looked up once for all its frames. A change of
	/// representation keeps the element; whoever replaces it calls forgetPixelDataElement.
	DcmPixelData* pixelDataElement();
	void forgetPixelDataElement() { m_pixelDataElement.reset(); }

	/// The bytes the dataset takes encoded, as it arrived (the longest element headers, every value, held items by
	/// their bytes). Counted once, on first use.
	std::uint64_t datasetBytes();
	static std::uint64_t datasetBytes(DcmItem& dataset);
	/// The bytes that pay for what a load builds of the dataset after its read: its encoded bytes, or, where it was
	/// decoded from fewer that arrived (deflated, or in a content encoding), no more than those pay for, at the
	/// rate they paid for its read (ReadWork::takenPerArrivedByte).
	std::uint64_t payingBytes();

	/// A frame costs its descriptor and its steps through sorting and grouping whatever its size (about a kilobyte):
	/// a dataset describes at most one frame per bytesPerFrameDescribed of its bytes (8 bytes of memory per byte),
	/// beyond a slack of some 16 MiB of them.
	static constexpr std::uint64_t slackFramesDescribed = 16384;
	static constexpr std::uint64_t bytesPerFrameDescribed = 128;
	static std::uint64_t framesDescribedFor(std::uint64_t bytes, std::uint64_t slack = slackFramesDescribed);
	/// A frame kept apart, an image of its own, costs its image, its entry in the set and what describes it there
	/// (about three kilobytes more): a dataset gives at most one such image per bytesPerFrameApart of its bytes (6
	/// bytes of memory per byte), beyond a slack that holds some 48 MiB of them; with the frames described, a load
	/// builds at most some 64 MiB and 14 bytes per byte of a dataset. Real frames (a tile of a slide, a frame of a
	/// cine) take kilobytes each.
	static constexpr std::uint64_t slackFramesApart = 16384;
	static constexpr std::uint64_t bytesPerFrameApart = 512;
	static std::uint64_t framesApartFor(std::uint64_t bytes, std::uint64_t slack = slackFramesApart);
	static_assert(slackFramesApart == slackFramesDescribed, "one slack of frames is shared out for both bounds");
	/// The slacks are a load's, not each dataset's: a folder of many small datasets of many frames each would
	/// otherwise build a slack's worth of each. Each dataset of a load takes what its frames need beyond what its own
	/// bytes pay for, those that need least first, until the slacks are spent; a dataset not given a share by its
	/// load has them whole. Every dataset may still give one frame: what it describes of itself costs more.
	static void shareFrameSlacks(std::vector<IOD*> const& load);
	/// What this dataset's frames need of the slacks beyond what its bytes pay for.
	std::uint64_t frameSlackNeeded();
	/// This dataset's share of what is `left` of its load's slacks (taken from it), for a load that gives shares as
	/// its datasets come.
	void takeFrameSlack(std::uint64_t& left);
	/// Of `apart` frames of this dataset that would be images of their own, how many its bytes allow (the first
	/// ones are kept); the refusal of the rest is recorded, once.
	std::size_t framesApartWithinBytes(std::size_t apart);

	/// Set properties that keep a grey source's Pixel Padding Value and Pixel Padding Range Limit as the real
	/// values they pad, so that a save can state them in whatever samples it writes.
	static constexpr char const* pixelPaddingValueProperty = "pixelPaddingValue";
	static constexpr char const* pixelPaddingRangeLimitProperty = "pixelPaddingRangeLimit";
	/// Set property present when the source's frames pad different real values (or some pad and others do
	/// not): a save then states no padding, with a record.
	static constexpr char const* pixelPaddingDiffersProperty = "pixelPaddingDiffers";

protected:
	/// Whether the set asks for 1-bit output ("interpretAsBitplane", false when absent).
	static bool wantsBitplane(SharedImageSet const& set);

	/// Samples of one image that the dataset is written with: slices [firstSlice, firstSlice + slices) of
	/// `image`, each stored as its value plus `offset`, and `stored` the rescale of the stored samples.
	struct WrittenSamples
	{
		MemImage const* image = nullptr;
		int firstSlice = 0;
		int slices = 1;
		ImageDescriptor stored;
		std::int64_t offset = 0;
	};
	/// Smallest and Largest Image Pixel Value of the written samples and the set's pixel padding, in the VR
	/// and range of the Pixel Representation and Bits Stored already written; grey images only. Padding that
	/// no written sample can hold is left out with a warning.
	void saveSampleValues(SharedImageSet const& set, std::vector<WrittenSamples> const& written);

	/// Writes each attribute empty unless the dataset already holds it: the Type 2 attributes whose values
	/// the set does not know.
	void saveEmptyUnlessPresent(std::initializer_list<DcmTagKey> tags);

	/// Frames that the Pixel Data holds for the descriptor: the complete frames of native data; for encapsulated
	/// data an upper bound, the fragments after the offset table (a fragment never holds data of two frames).
	std::int64_t framesInPixelData(ImageDescriptor const& descriptor);

	/// The frames to describe of the `declared` ones: never more than the Pixel Data holds, nor than the dataset's
	/// bytes allow (records the cut).
	int capFrameCount(int declared, ImageDescriptor const& descriptor);
	/// Of `frames` frames, those the dataset's bytes allow describing (records the cut).
	int describedWithinBytes(int frames);

	DcmDataset& m_dataset;
	std::shared_ptr<MemImage> m_imageCopy;
	std::vector<std::shared_ptr<MemImage>> m_setImages;

private:
	std::optional<PixelLayout> m_pixelLayout;
	E_TransferSyntax m_pixelLayoutXfer = EXS_Unknown;
	std::optional<int> m_positionDigits;
	std::optional<double> m_spacingBetweenSlices;
	std::optional<StoredPadding> m_storedPadding;
	std::optional<std::uint64_t> m_datasetBytes;
	std::optional<std::uint64_t> m_payingBytes;
	std::uint64_t m_frameSlack = slackFramesDescribed; // the share of the slacks this dataset was given
	std::optional<DcmPixelData*> m_pixelDataElement;
	// The lossy compression the dataset's values went through, found once for all its frames.
	bool m_lossyHistoryRead = false;
	std::optional<LossyCompressionHistory> m_lossyHistory;

public:
	std::string m_sopClassUid;
	/// File path or location of the dataset; set by the loader right after creating the IOD.
	std::string m_sourceName;
	CommonModule m_commonModule;
	ImagePixel m_imagePixel;
	Element<int> m_numberOfFrames;
};

/// Two-dimensional images (secondary capture, radiography, ultrasound, ...): every frame of every dataset of
/// a series is an image of its own, in Instance Number order. As a writer, one image slice per dataset.
class MultiFrameImageIOD : public IOD
{
public:
	MultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid);
	~MultiFrameImageIOD() override;

	/// Descriptors of all frames in frame order, sharing one image descriptor; without a pose, except for a
	/// secondary capture that carries a valid Image Position and Orientation (Patient).
	std::vector<FrameDescriptor> loadFrames() override;
	/// One group per frame, sorted stably by Instance Number (missing numbers sort as 0).
	FrameGroups sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;
	/// The frame's pixels into the slice, then the Modality LUT Sequence when the dataset has one.
	bool loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice) override;
	/// The base's, the property "imagerSpacing", `withoutPlaneProperty` for a frame without a pose, and for
	/// image 0, slice 0 the rescale type and the properties "sliceThickness", "bitsStored" (only when fewer bits
	/// than allocated hold the samples) and those of `carriedAcquisitionProperties`.
	void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) override;
	/// The base's, then pixel spacing and rescale of the image, the set's "bitsStored" when every sample of
	/// the slice fits into it, and what the storage class asks for beyond that: a secondary capture gets its
	/// conversion type, rescale type and the slice's image plane (position, orientation, thickness) as an
	/// extension; unknown Type 2 attributes are written empty.
	void save(SharedImageSet& set, int image, int slice) override;

	/// Set properties that keep what a set of one slice per image cannot hold in its descriptor.
	static constexpr char const* sliceThicknessProperty = "sliceThickness";
	/// Slice Thickness and Spacing Between Slices of a written image, 0 where unknown: the thickness the set
	/// was loaded with, else the spacing between the image's slices standing in for it; the spacing only for
	/// an image of several metric slices.
	struct SliceMeasures
	{
		double thickness = 0.0;
		double spacing = 0.0;
	};
	static SliceMeasures sliceMeasures(SharedImageSet const& set, ImageDescriptor const& descriptor);
	static constexpr char const* bitsStoredProperty = "bitsStored";
	/// Set property (true) of a set of which some frame was loaded without an image plane: however metric its
	/// spacing, where it lies is not known.
	static constexpr char const* withoutPlaneProperty = "withoutPlane";
	/// The attributes of an MR acquisition that a written MR image needs and no image can tell: Scanning
	/// Sequence and Sequence Variant (Type 1), Inversion Time, which the image must have exactly when the
	/// scanning sequence is an inversion recovery, and Scan Options, from which an enhanced object's MR
	/// modifiers follow. Kept from the first dataset as set properties of these names.
	static inline std::pair<DcmTagKey, char const*> const carriedAcquisitionProperties[] = {
		{DCM_ScanningSequence, "scanningSequence"}, {DCM_SequenceVariant, "sequenceVariant"},
		{DCM_InversionTime, "inversionTime"}, {DCM_ScanOptions, "scanOptions"}};
	/// The slice as the dataset's only frame.
	void savePixelData(SharedImageSet& set, int image, int slice) override;

	/// Instance Number of the frame's dataset (0 when missing or unreadable).
	static int instanceNumberOf(FrameDescriptor const& frame);

protected:
	/// Sorts a copy of the frames stably by Instance Number.
	static std::vector<FrameDescriptor> sortedByInstanceNumber(std::vector<FrameDescriptor> const& frames);
	/// The number of frames to describe: Number of Frames, checked for validity and against the frames that
	/// the Pixel Data actually holds.
	int frameCount(ImageDescriptor const& descriptor);
	/// Bits Stored and High Bit narrowed to the set's "bitsStored" when every sample of the slice fits.
	void saveStoredBits(SharedImageSet const& set, MemImage const& image, int slice);

public:
	PixelSpacingCalibration m_pixelSpacingCalibration;
	ModalityLUT m_modalityLut;

private:
	// The Modality LUT of the dataset, read at its first frame and used for every frame (null: none).
	std::optional<std::shared_ptr<ModalityLUT::Table const>> m_lutTable;
	// Imager Pixel Spacing, read at the first frame whose properties are loaded (empty inside: none valid).
	std::optional<std::optional<Eigen::Vector2d>> m_imagerSpacing;
};

/// Cross-sectional series (CT, MR, PET and the like), also the fall-back for SOP classes without a loader of
/// their own: frames get poses from the image plane, multi-frame datasets are spread along the normal, and a
/// series is grouped into volumes (MR by echo; MR and CT by acquisition where that makes fewer images than
/// the positions alone).
/// As a writer it adds each slice's position and orientation.
class VolumetricImageIOD : public MultiFrameImageIOD
{
public:
	VolumetricImageIOD(DcmDataset& dataset, std::string const& sopClassUid);
	~VolumetricImageIOD() override;

	std::vector<FrameDescriptor> loadFrames() override;
	FrameGroups sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;
	void save(SharedImageSet& set, int image, int slice) override;

	ImagePlane m_imagePlane;
	Element<int> m_echoNumbers;
	Element<int> m_acquisitionNumber;
	Element<std::vector<int>> m_sliceVector;
	Element<std::vector<int>> m_angularViewVector;

private:
	FrameGroups groupByPositionsOrAcquisition(std::vector<FrameDescriptor> const& frames) const;
};

} // namespace Vexaluma::Dicom
