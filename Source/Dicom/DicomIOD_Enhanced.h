#pragma once
// Enhanced multi-frame image objects (Enhanced CT, MR and PET, X-Ray 3D, multi-frame secondary capture):
// all frames in one Pixel Data element, described by a shared functional group, one functional group per
// frame and the dimension index values of each frame's Frame Content.
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomSequence.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <string>
#include <vector>

class DcmItem;

namespace Vexaluma::Dicom {

class EnhancedMultiFrameImageIOD : public IOD
{
public:
	/// One item of the shared or the per-frame functional groups sequence. Its modules search below the item,
	/// so they read their attributes inside the functional group sub-sequences (Pixel Measures, Pixel Value
	/// Transformation, Plane Position, Plane Orientation).
	class FunctionalGroupMacro : public SequenceItem, public ModuleList
	{
	public:
		class FrameContentSequenceItem : public SequenceItem
		{
		public:
			explicit FrameContentSequenceItem(DcmItem& item, bool = false);
			~FrameContentSequenceItem() override;

			/// Required while the dataset has a Dimension Index Sequence with items; valid with exactly one
			/// value per item of that sequence (none when there is no such sequence).
			Element<std::vector<int>> m_dimensionIndexValues;
		};

		class SegmentIdentificationSequenceItem : public SequenceItem
		{
		public:
			explicit SegmentIdentificationSequenceItem(DcmItem& item, bool = false);
			~SegmentIdentificationSequenceItem() override;

			Element<int> m_referencedSegmentNumber;
		};

		/// With `bindSubSequences` (an item being written), writes of the modules go into the standard
		/// sub-sequences, which are created with one empty item when missing. Items read from a dataset
		/// are built without it, so that reading never adds anything to the dataset.
		explicit FunctionalGroupMacro(DcmItem& item, bool bindSubSequences = false);
		~FunctionalGroupMacro() override;

		DcmItem& dataset() override { return SequenceItem::dataset(); }

		PixelSpacingCalibration m_pixelSpacingCalibration;
		ModalityLUT m_modalityLut;
		ImagePlane m_imagePlane;
		Element<int> m_temporalPositionIndex;
		/// Both required only in Segmentation Storage datasets.
		Sequence<SegmentIdentificationSequenceItem> m_segmentIdentificationSequence;
		Sequence<FrameContentSequenceItem> m_frameContentSequence;
	};

	/// One dimension of the dataset; loaded and validated, not used for ordering.
	class DimensionIndexSequenceItem : public SequenceItem
	{
	public:
		explicit DimensionIndexSequenceItem(DcmItem& item, bool = false);
		~DimensionIndexSequenceItem() override;

		Element<std::string> m_dimensionOrganizationUid;
		Element<std::vector<int>> m_dimensionIndexPointer;
		Element<std::vector<int>> m_functionalGroupPointer;
		Element<std::string> m_dimensionDescriptionLabel;
	};

	EnhancedMultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid);
	~EnhancedMultiFrameImageIOD() override;

	/// One descriptor per frame: spacing and rescale from the shared group (overridden per frame), pose from
	/// the frame's plane position and orientation (the shared group's as fall-back, a stack by Slice
	/// Thickness as last resort), ordered by dimension index values. Never more frames than Pixel Data holds.
	std::vector<FrameDescriptor> loadFrames() override;
	/// Volumes by position (volume reconstruction).
	FrameGroups sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;
	/// The frame's pixels into the slice; the rescale travels in the descriptor (no LUT is burnt in).
	bool loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice) override;
	/// The base's, and for image 0, slice 0 the Rescale Type, the slice thickness and, for MR, the acquisition
	/// that a written MR image needs (see loadMrAcquisition).
	void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) override;
	/// Dataset-level attributes and the shared group at image 0, slice 0; one per-frame group per call.
	void save(SharedImageSet& set, int image, int slice) override;
	/// Pixel Data for every slice of the set at image 0, slice 0; then the slice into its frame.
	void savePixelData(SharedImageSet& set, int image, int slice) override;
	/// The shared group must have exactly one item where it is required; then the base's checks.
	void checkErrors() const override;

	/// Orders frames lexicographically by their dimension values (first dimension most significant, stable).
	/// Expects one list per frame, all of one length; otherwise logs and leaves the frames as they are. The
	/// frame's index is appended to each list.
	void sortByDimensionValues(std::vector<FrameDescriptor>& frames, std::vector<std::vector<int>>& dimensionValues);

	Sequence<FunctionalGroupMacro> m_sharedFunctionalGroups;
	/// One item per frame, typed when asked for: a dataset may have a million frames of a few bytes each.
	LazySequence<FunctionalGroupMacro> m_perFrameFunctionalGroups;
	Sequence<DimensionIndexSequenceItem> m_dimensionIndexSequence;
	PixelSpacingCalibration m_pixelSpacingCalibration;
	ModalityLUT m_modalityLut;
	Element<double> m_sliceThickness;
	Element<double> m_spacingBetweenSlices;

private:
	/// What a multi-frame secondary capture needs beyond the enhanced modules (nothing for other classes):
	/// written once, at image 0, slice 0, for `frames` frames of the descriptor's layout.
	void saveSecondaryCapture(ImageDescriptor const& descriptor, int frames);
	/// Scanning Sequence, Sequence Variant and Inversion Time of an MR source, as the set properties a written MR
	/// image takes them from: where a converted series keeps them, else described by the pulse sequence
	/// attributes (the first of the Inversion Times).
	void loadMrAcquisition(FrameDescriptor const& frame, SharedImageSet& set);
	/// Spacing, the slice thickness (the loaded one, else the spacing) and the spacing between slices into the
	/// group's Pixel Measures item.
	void saveMeasures(FunctionalGroupMacro& group, SharedImageSet const& set, ImageDescriptor const& descriptor);
	/// Slope and intercept into the group's Pixel Value Transformation item; for Enhanced CT and MR also the
	/// Rescale Type (the set's, else Hounsfield units for CT and unspecified for MR).
	void saveRescale(FunctionalGroupMacro& group, SharedImageSet const& set, ImageDescriptor const& descriptor);
	/// Content date and time (now), the frame of reference (made when the set has none) and, for secondary
	/// captures whose frame increment pointer saveSecondaryCapture did not choose, the per-frame groups as it.
	void saveContent();
	/// Enhanced CT and MR: Image Type and the frame type item of the shared group (derived images: the writer
	/// cannot tell whether the set still holds acquired pixels), presentation and an empty acquisition context.
	void saveImageDescription(FunctionalGroupMacro& shared, MemImage const& image);
	/// Enhanced MR: the pulse sequence that the set's Scanning Sequence and Sequence Variant describe (the MR Pulse
	/// Sequence attributes, and an MR Modifier item in the shared group with the inversion and its time), as far
	/// as they tell it; what they leave open stays out, which the derived frames allow.
	void saveMrAcquisition(SharedImageSet const& set, FunctionalGroupMacro& shared);
	/// Enhanced CT and MR: the dimensions of the frames, stack (image of the set) and in-stack position (slice).
	void saveDimensions();
	/// Enhanced CT and MR: the frame's Frame Content item, stack, position in it, and both as dimension index
	/// values.
	void saveFrameContent(FunctionalGroupMacro& group, int image, int slice);

	/// Whether the writer found a consistent set at image 0, slice 0 (same frame layout in every image).
	bool m_writable = true;
	/// Whether Pixel Data exists for the frames being written.
	bool m_pixelDataCreated = false;
	// The Pixel Data reads the frames from the shared image (see IOD::shareImageCopy).
	bool m_framesShared = false;
	/// Whether spacing and rescale are the same for every image and go into the shared group.
	bool m_sharedMeasures = true;
	bool m_sharedRescale = true;
};

namespace Utils {
/// Makes the first item of the sub-sequence `sequence` of `item` (created with its first item when missing)
/// the write target of every element of `elements`. False, with a record on `recorder` when given, when the
/// item cannot be created.
bool assignToSequence(DcmItem& item, ElementList& elements, DcmTagKey const& sequence, ErrorRecorder* recorder);
} // namespace Utils

} // namespace Vexaluma::Dicom
