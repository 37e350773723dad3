#pragma once
// The image modules of a dataset item and the conversion of pixel data between DICOM and framework images.
//
// A module is one group of attributes of one item (a dataset, a functional group item, a detector item),
// declared as typed elements and registered with the list that supplies the item (an IOD, an item or a
// DatasetModuleList). Modules read their attributes into the framework's image descriptor and data
// components, and write them back. ImagePixel also converts the frames of Pixel Data into image slices
// (samples side by side, colour as RGB, palettes looked up, 1-bit data as one byte per sample) and image
// slices back into frames.
#include "Dicom/DicomElement.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomSequence.h"

#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Data/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;
class DcmItem;
class DcmObject;
class DcmPixelData;

namespace Vexaluma {
class ImageInfoDataComponent;
class MemImage;
class SharedImageSet;
} // namespace Vexaluma

namespace Vexaluma::Dicom {

namespace Utils {
enum class WordConversion;
} // namespace Utils

class Module;

/// Whatever modules register with: it supplies their item and keeps them in registration order (not
/// owned). When the list object is also an ErrorRecorder, it receives every record its modules make.
class ModuleList
{
public:
	ModuleList() = default;
	ModuleList(ModuleList const&) = delete;
	ModuleList& operator=(ModuleList const&) = delete;
	virtual ~ModuleList();

	/// The item the modules bind to. A reference, so that a class that is also an ElementList (an IOD, a
	/// sequence item) answers both with one override.
	virtual DcmItem& dataset() = 0;
	/// Appends the module (no test for duplicates).
	virtual void addModule(Module const& module);
	/// Removes every entry of the module, keeping the order of the others.
	virtual void removeModule(Module const& module);

	std::vector<Module const*> const& modules() const { return m_modules; }

protected:
	std::vector<Module const*> m_modules;
};

/// A module list over any item, for programs. It is not an error recorder: the records of its modules are
/// held back on the modules until a handler is registered on them.
class DatasetModuleList : public ModuleList
{
public:
	explicit DatasetModuleList(DcmItem& item)
		: m_dataset(&item)
	{}
	DcmItem& dataset() override { return *m_dataset; }

private:
	DcmItem* m_dataset;
};

/// One DICOM module of one item: an element list whose elements are the concrete module's members.
class Module : public ElementList, public ErrorRecorder, public Vexaluma::Utils::NotCopyable
{
public:
	/// Whether the module as a whole must be present (unlike ElementBase::Type, which says it of one attribute).
	enum Type : std::int32_t
	{
		Mandatory = 0,
		Optional = 1,
		Conditional = 2 ///< mandatory while the condition holds
	};

	/// Binds to list.dataset(), registers with the list and, when the list is an ErrorRecorder, forwards
	/// every record to it.
	Module(ModuleList& list, Type type);
	~Module() override;

	DcmItem& dataset() override { return *m_dataset; }

	/// Type 0 true, type 1 false, type 2 the condition's result (false for an empty condition).
	virtual bool isMandatory() const;
	/// Records missing mandatory elements (unless skipMandatory) and invalid elements; sequences check
	/// their items themselves and keep their records.
	virtual void checkErrors(bool skipMandatory) const;

	/// Replaces the condition of a conditional module.
	void setCondition(std::function<bool()> condition);

	Type type() const { return m_type; }
	ModuleList& moduleList() const { return *m_moduleList; }

	using ErrorRecorder::registerError;

protected:
	ModuleList* m_moduleList;
	DcmItem* m_dataset;
	Type m_type;
	std::function<bool()> m_condition;
};

/// SOP common, patient, study, series, general image and frame of reference attributes that every image
/// dataset carries; loaded into and saved from the image information component of an image set.
class CommonModule : public Module
{
public:
	CommonModule(ModuleList& list, Type type);
	~CommonModule() override;

	/// Fills every field of `info` from the dataset (an absent attribute clears its field).
	void load(ImageInfoDataComponent& info) const;
	/// Loads into the set's image information component and adds the body part's anatomies.
	void load(SharedImageSet& set) const;
	/// Writes the attributes held by `info`; null stands for an empty component, in which case new Study and
	/// Series Instance UIDs are generated rather than leaving these Type 1 attributes empty.
	void save(ImageInfoDataComponent const* info);
	/// Writes the common attributes of image `imageIndex` of the set, with a new SOP Instance UID.
	void save(SharedImageSet const& set, int imageIndex, int instanceNumber, std::string const& sopClassUid);
	/// SOP Class UID, a new SOP Instance UID, "ISO_IR 192", empty Referring Physician's Name and Accession
	/// Number.
	void saveMandatory(std::string const& sopClassUid);

	Element<std::string> m_sopClassUid;
	Element<std::string> m_sopInstanceUid;
	Element<std::string> m_specificCharacterSet;
	Element<std::string> m_patientName;
	Element<std::string> m_patientId;
	Element<std::string> m_patientPosition;
	Element<std::string> m_patientBirthDate;
	Element<std::string> m_patientSex;
	Element<std::string> m_responsiblePerson;
	Element<std::string> m_patientComments;
	Element<std::string> m_studyInstanceUid;
	Element<std::string> m_studyId;
	Element<std::string> m_studyDate;
	Element<std::string> m_studyTime;
	Element<std::string> m_studyDescription;
	Element<std::string> m_seriesInstanceUid;
	Element<std::string> m_seriesNumber;
	Element<std::string> m_seriesDate;
	Element<std::string> m_seriesTime;
	Element<std::string> m_seriesDescription;
	Element<Data::Modality> m_modality;
	Element<std::string> m_modalityText;
	Element<std::string> m_photometricInterpretation;
	Element<std::string> m_bodyPartExamined;
	Element<std::string> m_laterality;
	Element<std::string> m_anatomicalOrientationType;
	Element<int> m_instanceNumber;
	Element<std::vector<std::string>> m_imageType;
	Element<std::string> m_acquisitionTime;
	Element<std::string> m_frameOfReferenceUid;
	Element<std::string> m_referringPhysicianName;
	Element<std::string> m_accessionNumber;

private:
	std::string loadDate(Element<std::string> const& element) const;
	std::string loadTime(Element<std::string> const& element, std::int64_t& microseconds) const;
};

/// What a LUT Descriptor says (of a Modality, VOI or palette LUT): the number of entries, the first stored
/// value mapped and the bits of an entry. The standard lets the descriptor be US or SS; either reads here.
struct LutDescriptor
{
	std::int64_t entries = 0;
	std::int64_t firstMapped = 0;
	int bits = 0;

	/// From the three values as read in the VR the file holds. The number of entries and the bits are
	/// unsigned in either VR (0 entries standing for 65536); the first value mapped is the value as read from
	/// SS, and as a signed 16-bit number when `signedInput` (the values looked up can be negative). Empty,
	/// with the reason in `why`, when there are not three values or the bits are not 1 to 16.
	static std::optional<LutDescriptor> from(std::vector<int> const& values, bool signedInput, std::string& why);
};

/// The colour lookup tables of a PALETTE COLOR dataset: the red descriptor and the three tables, one value per
/// entry for tables given as segments (8-bit entries of plain tables may still be packed two to a word).
struct PaletteTables
{
	std::vector<int> descriptor;
	std::vector<int> red;
	std::vector<int> green;
	std::vector<int> blue;
	/// Why the tables cannot be used (segments that do not expand to the descriptor's entries); empty when
	/// they were read.
	std::string error;
};

/// Expands Segmented Palette Color Lookup Table Data into one value per entry: discrete segments give their
/// values, linear ones run from the value before them to their end value, indirect ones repeat segments found
/// at a byte offset. 8-bit entries come two to a word, the first in the low byte. Empty, with the reason in
/// `why`, unless the segments give exactly the descriptor's entries. The work is bounded by the words and
/// entries.
std::vector<int> expandSegmentedPalette(
	std::vector<int> const& words, LutDescriptor const& descriptor, std::string& why);

/// What converting a frame needs to know of how the dataset lays its samples out. Read once per dataset
/// (ImagePixel::loadLayout) and handed to every frame's conversion, which then reads no attribute again.
struct PixelLayout
{
	/// The palette of a PALETTE COLOR dataset (null for every other interpretation).
	std::shared_ptr<PaletteTables const> palette;
	int bitsAllocated = 0;
	/// Bits Stored, or Bits Allocated when it cannot be read.
	int bitsStored = 0;
	PhotometricInterpretation photometricInterpretation = PhotometricOther;
	/// Whether the interpretation is present and suits Samples per Pixel.
	bool photometricInterpretationValid = false;
	/// Planar Configuration is present, valid and 1 (colour by plane) / and not 0.
	bool planar = false;
	bool planarFlagSet = false;
	/// The syntax the Pixel Data was read in (EXS_Unknown for a dataset built in memory).
	E_TransferSyntax originalTransferSyntax = EXS_Unknown;
	/// Whether YBR samples are still as stored (native or RLE data), so that they need converting to RGB.
	bool colorConversion = false;
	/// Pixel Representation 1: the stored values (palette indices among them) are signed.
	bool isSigned = false;
};

/// The Image Pixel module: how the pixels are laid out, the Pixel Data element, and the conversion of its
/// frames into image slices and back.
class ImagePixel : public Module
{
public:
	ImagePixel(ModuleList& list, Type type);
	~ImagePixel() override;

	/// The descriptor of one frame: pixel type by Bits Allocated and Pixel Representation (unsigned for
	/// palette images, whose samples are colours), width, height, channels (3 for palette images), one slice. Throws value_error when Rows, Columns or Bits Allocated
	/// cannot be read; an unsupported Bits Allocated gives a record and an empty (invalid) descriptor.
	ImageDescriptor loadDescriptor() const;
	/// Writes Bits Allocated, Bits Stored, High Bit, Pixel Representation, Rows, Columns, Samples per Pixel,
	/// Photometric Interpretation (and Planar Configuration for colour). `bitplane` asks for 1-bit samples
	/// (unsigned 8-bit images only).
	void saveDescriptor(ImageDescriptor const& descriptor, bool bitplane);
	/// Replaces Pixel Data by a zero-filled value for `frameCount` frames of the descriptor's width, height
	/// and channels; with `bitplane` (unsigned 8-bit) the frames are packed one bit per sample, back to back.
	/// False (with a record) when the size is beyond what a Pixel Data value can hold.
	bool createPixelData(ImageDescriptor const& descriptor, int frameCount, bool bitplane) const;
	/// Replaces Pixel Data by a copy of slice `imageSlice` of the image (the image's start when out of range),
	/// samples as they are: the one pass over the pixels of a single-frame write, where createPixelData and
	/// convertAndStorePixelData would fill the value with zeros first. With `shared` (an image of the same
	/// descriptor) the slice is copied into its place there and the value reads it from there (an odd
	/// number of bytes still gets a copy of its own, padded). False (with a record) for samples that are not
	/// integers or a slice larger than a Pixel Data value can hold.
	bool storeSingleFramePixelData(
		MemImage const& image, int imageSlice, std::shared_ptr<MemImage> const& shared = nullptr) const;
	/// Replaces Pixel Data by a value that reads every slice of `image`, back to back, where they are: the frames
	/// of a multi-frame write of one image whose datasets are written before the image can change. False (and
	/// nothing replaced) for samples that are not integers of an even size or a value larger than Pixel Data holds.
	bool storeSharedFrames(std::shared_ptr<MemImage> const& image) const;
	/// The same for the 16-bit words that `conversion` makes of the samples of every slice of `images` in turn,
	/// each converted as it is read. The images have one pixel type; false (and nothing replaced) otherwise.
	bool storeConvertedFrames(
		std::vector<std::shared_ptr<MemImage>> const& images, Utils::WordConversion conversion) const;

	/// Number of complete frames that the Pixel Data value holds for images of this descriptor (the frame
	/// size as copyAndConvertPixelData counts it); 0 when there is no readable Pixel Data.
	std::int64_t framesInPixelData(ImageDescriptor const& descriptor) const;

	/// The layout of the frames as the attributes give it now. Throws value_error when Bits Allocated cannot
	/// be read. Decompressing the Pixel Data may change it (Planar Configuration, Photometric Interpretation).
	PixelLayout loadLayout() const;
	/// The palette tables of a PALETTE COLOR dataset, segmented ones expanded.
	std::shared_ptr<PaletteTables const> loadPalette() const;

	/// Copies frame `sourceFrame` of Pixel Data into slice `targetSlice` of the image (the image's start when
	/// the slice is out of range), laid out as `layout` says. True only when the conversion filled the slice:
	/// a frame it cannot convert (a palette that cannot be used, a layout it refuses, too few samples) gives
	/// false with a record, and such a slice is never delivered. `pixelData`: the dataset's Pixel Data where the
	/// caller found it already (a look-up walks the dataset), null to look it up.
	bool copyAndConvertPixelData(MemImage& image, int targetSlice, int sourceFrame, PixelLayout const& layout,
		DcmPixelData* pixelData = nullptr) const;
	/// The same with the layout read for this one frame.
	bool copyAndConvertPixelData(MemImage& image, int targetSlice, int sourceFrame) const;
	/// Converts one frame of `source` into `target` for T = unsigned char, unsigned short, unsigned int. The
	/// source must hold the frame as copyAndConvertPixelData counts it for the descriptor (one sample per
	/// pixel for palettes, two for YBR_FULL_422, else one per channel); exactly width * height pixels are
	/// written, or false (with a record) when the frame cannot be converted.
	template <typename T>
	bool copyAndConvertPixelData(T const* source, ImageDescriptor const& descriptor, T* target) const;

	/// Stores slice `imageSlice` of the image (the image's start when out of range) into frame `frame` of
	/// Pixel Data, samples as they are or, with `bitplane` and an unsigned 8-bit image, one bit per sample.
	bool convertAndStorePixelData(MemImage const& image, int imageSlice, int frame, bool bitplane);

	Element<int> m_rows;
	Element<int> m_columns;
	Element<int> m_samplesPerPixel;
	Element<int> m_bitsAllocated;
	Element<int> m_bitsStored;
	Element<int> m_highBit;
	Element<bool> m_pixelRepresentation;
	Element<int> m_planarConfiguration;
	Element<std::string> m_transferSyntaxUid;
	Element<PhotometricInterpretation> m_photometricInterpretation;
	Element<std::vector<int>> m_redPaletteDescriptor;
	Element<std::vector<int>> m_redPaletteData;
	Element<std::vector<int>> m_greenPaletteData;
	Element<std::vector<int>> m_bluePaletteData;
	Element<std::vector<int>> m_segmentedRedPaletteData;
	Element<std::vector<int>> m_segmentedGreenPaletteData;
	Element<std::vector<int>> m_segmentedBluePaletteData;
	Element<std::vector<double>> m_pixelAspectRatio;
	Element<DcmPixelData*> m_pixelData;

private:
	/// Converts one frame; false (with a record) when the target was not filled.
	template <typename T>
	bool convertFrame(T const* source, std::uint64_t sourceSamples, ImageDescriptor const& descriptor,
		PixelLayout const& layout, T* target) const;
	template <typename T>
	bool paletteLookup(T const* source, std::uint64_t sourceSamples, ImageDescriptor const& descriptor,
		PixelLayout const& layout, T* target) const;
	/// Whether the pixel data was read in a syntax that keeps YBR samples as they are (native or RLE).
	bool xferNeedsColorConversion() const;
	/// Source samples per pixel of a frame as stored.
	static int sourceSamplesPerPixel(ImageDescriptor const& descriptor, PixelLayout const& layout);
	/// Reads a grey frame of a value that is still in the file straight into the slice; false (nothing
	/// read) for any other layout.
	bool readFrameFromFile(
		DcmPixelData& pixelData, MemImage& image, int targetSlice, int sourceFrame, PixelLayout const& layout) const;
};

/// The Image Plane module: where the first pixel lies and which way rows and columns run (for nuclear
/// medicine, in the first item of the Detector Information Sequence).
class ImagePlane : public Module
{
public:
	/// An item of the Detector Information Sequence; modules may be attached to it.
	class DetectorInformationSequence : public SequenceItem, public ModuleList
	{
	public:
		explicit DetectorInformationSequence(DcmItem& item, bool = false);
		~DetectorInformationSequence() override;
		DcmItem& dataset() override { return SequenceItem::dataset(); }

		Element<std::vector<double>> m_imagePositionPatient;
		Element<std::vector<double>> m_imageOrientationPatient;
	};

	ImagePlane(ModuleList& list, Type type, bool searchIntoSub);
	~ImagePlane() override;

	/// The pose of a frame of the descriptor's size and spacing (identity and false when the geometry is
	/// missing or invalid).
	bool computeTransformation(ImageDescriptor const& descriptor, Eigen::Matrix4d& matrix) const;
	/// The unit of the last written place of each value of the position that computeTransformation reads.
	Eigen::Vector3d positionUnits() const;
	/// Writes Slice Thickness (volumes with metric spacing), Image Position and Image Orientation of slice
	/// `slice` of an image with this pose; a non-rigid pose is recorded and not written.
	void saveTransformation(ImageDescriptor const& descriptor, Eigen::Matrix4d const& matrix, int slice);

	bool isNuclearMedicine() const { return m_isNuclearMedicine; }

	Element<double> m_sliceThickness;
	Element<double> m_spacingBetweenSlices;
	Element<std::vector<double>> m_imagePositionPatient;
	Element<std::vector<double>> m_imageOrientationPatient;
	Sequence<DetectorInformationSequence> m_detectorInformationSequence;

private:
	bool m_isNuclearMedicine;
};

/// The Modality LUT module: rescale slope and intercept (carried in the image descriptor's shift and
/// scale), rescale type, and the Modality LUT Sequence applied to pixel values.
class ModalityLUT : public Module
{
public:
	class LutItem : public SequenceItem
	{
	public:
		explicit LutItem(DcmItem& item, bool = false);
		~LutItem() override;

		Element<std::vector<int>> m_lutDescriptor;
		Element<std::vector<unsigned short>> m_lutData;
	};

	ModalityLUT(ModuleList& list, Type type, bool searchIntoSub);
	~ModalityLUT() override;

	/// shift = -intercept and scale = 1 / slope; false when the rescale is absent or incomplete.
	bool load(ImageDescriptor& descriptor) const;
	/// RescaleIntercept = -shift, RescaleSlope = 1 / scale.
	void save(ImageDescriptor const& descriptor);
	/// Passes the Rescale Type on to the set's real-world mapping component.
	void loadRescaleType(SharedImageSet& set) const;
	/// The first item's LUT as stored (a value that cannot be read is left empty).
	struct Table
	{
		std::vector<int> descriptor;
		std::vector<unsigned short> data;
	};
	/// The first item's LUT; null when the dataset has none (no sequence, one without items, or an item that
	/// holds neither descriptor nor data, which is recorded as ignored). A table that is there is given whatever
	/// it holds: burnInLut judges it.
	std::shared_ptr<Table const> loadTable() const;
	/// Replaces every sample by the output of the first item's LUT; true without a change when there is none.
	bool burnInLut(MemImage& image) const;
	/// The same with a table read before (loadTable), so that the frames of a dataset read it once. A table
	/// that cannot be applied (a descriptor without three values, data that is not as long as the descriptor
	/// says, entries wider than the samples) leaves the image untouched and gives false with a failure record:
	/// an image is never delivered without the LUT its dataset gives.
	bool burnInLut(MemImage& image, Table const& table) const;

	Element<double> m_rescaleIntercept;
	Element<double> m_rescaleSlope;
	Element<std::string> m_rescaleType;
	Element<bool> m_pixelRepresentation;
	Sequence<LutItem> m_modalityLutSequence;
};

/// Pixel spacing into and out of the image descriptor.
class PixelSpacingCalibration : public Module
{
public:
	PixelSpacingCalibration(ModuleList& list, Type type, bool searchIntoSub);
	~PixelSpacingCalibration() override;

	/// Spacing (column, row, 1), metric; a zero spacing gives (1, 1, 1), not metric, with a record.
	bool load(ImageDescriptor& descriptor) const;
	/// Pixel Spacing (row, column) for metric descriptors; for Segmentation Storage also Slice Thickness
	/// and Spacing Between Slices.
	void save(ImageDescriptor const& descriptor, std::string const& sopClassUid);

	Element<Eigen::Vector2d> m_pixelSpacing;
	Element<Eigen::Vector2d> m_imagerPixelSpacing;
	Element<double> m_sliceThickness;
	Element<double> m_spacingBetweenSlices;
};

/// The nearest enclosing dataset of a toolkit object (the object itself when it is one); null past depth
/// 100 or when there is none.
DcmDataset* getDataset(DcmObject const& object, int depth);

namespace Utils {
/// The pose of an image from Image Position and Image Orientation (identity and false when either is
/// missing or invalid; a zero direction vector is recorded on `recorder` when given).
bool computeTransformation(Element<std::vector<double>> const& position,
	Element<std::vector<double>> const& orientation, ImageDescriptor const& descriptor, Eigen::Matrix4d& matrix,
	ErrorRecorder const* recorder);
/// One unit of the last place written in each of the three values of Image Position (see
/// FrameDescriptor::positionUnit); negative values when the position is not three values.
Eigen::Vector3d positionUnits(Element<std::vector<double>> const& position);
/// Image Position of slice `slice` and Image Orientation of a pose; false (vectors untouched) for a
/// non-rigid pose.
bool saveTransformation(std::vector<double>& position, std::vector<double>& orientation,
	ImageDescriptor const& descriptor, Eigen::Matrix4d const& matrix, int slice);
/// The same, written into the two elements.
bool saveTransformation(Element<std::vector<double>>& position, Element<std::vector<double>>& orientation,
	ImageDescriptor const& descriptor, Eigen::Matrix4d const& matrix, int slice);
} // namespace Utils

} // namespace Vexaluma::Dicom
