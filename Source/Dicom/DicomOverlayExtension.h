#pragma once
// Carries the overlay planes (60xx groups) of the datasets into the loaded image sets.
#include "Dicom/DicomElement.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomModule.h"

#include <VexalumaFramework/Data/Image.h>

#include <memory>
#include <string>
#include <vector>

namespace Vexaluma::Dicom {

/// The Overlay Plane module of one dataset: every overlay group present, 6000 to 601E in steps of two (odd
/// groups are private, not overlays).
class OverlayPlane : public Module
{
public:
	/// The groups an overlay may use.
	static constexpr int maxOverlays = 16;

	/// One overlay group: rows, columns, type, origin and the bit data, all required.
	class Overlay : public ElementList
	{
		// First: the elements bind to dataset(), which needs the plane.
		OverlayPlane& m_plane;
		int m_index;

	public:
		/// The accessors of overlay `index` (group 0x6000 + 2 * index).
		Overlay(OverlayPlane& plane, int index);
		~Overlay() override;

		DcmItem& dataset() override;

		/// All five attributes are present.
		bool exists() const;
		/// Frame `frame` of the overlay as an 8-bit image of values 0 and 1; null when an attribute is not
		/// valid, and null with the warning "Not enough overlay data" when the bits of that frame are not all
		/// in the data. Frames follow each other in the data without padding.
		std::unique_ptr<TypedImage<unsigned char>> convertToImage(int frame) const;
		/// The same from the overlay's size and bit data, read once by a caller that converts many frames.
		std::unique_ptr<TypedImage<unsigned char>> convertToImage(
			int frame, int columns, int rows, std::vector<unsigned short> const& words) const;

		int index() const { return m_index; }
		std::uint16_t group() const { return std::uint16_t(0x6000 + 2 * m_index); }

		Element<int> m_rows;
		Element<int> m_columns;
		Element<std::string> m_type;
		Element<std::vector<int>> m_origin;
		Element<std::vector<unsigned short>> m_data;
	};

	/// Registers as an optional module of the list and keeps the overlays that exist.
	explicit OverlayPlane(ModuleList& list);
	~OverlayPlane() override;

	/// Converts every frame of every overlay (as many frames as the image has) and hands them to the set's
	/// OverlayDataComponent, overlay by overlay and frame by frame.
	void load(SharedImageSet& set) const;

	std::vector<std::unique_ptr<Overlay>> const& overlays() const { return m_overlays; }

	Element<int> m_numberOfFrames;

private:
	std::vector<std::unique_ptr<Overlay>> m_overlays;
};

/// Reads the overlays of each loaded dataset once, at its first frame.
class OverlayExtension : public ExtensionOf<OverlayExtension>
{
public:
	static constexpr char const* extensionName = "DICOM Overlays";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	/// False: not among a writer's options.
	bool showInWriterUI() const override;
};

} // namespace Vexaluma::Dicom
