#pragma once
// The DICOM overlays of an image set: one 0/1 image per overlay frame, with the overlay's origin and type.
#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Data/DataComponent.h>

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Vexaluma {
class SharedImage;
}

namespace Vexaluma::Dicom {

/// Overlay loading fills it; nothing writes overlays back to DICOM. Entry i is the overlay drawn on image i
/// of the set. The three lists (images, origins, types) stay parallel: every operation grows them together.
class OverlayDataComponent : public TemporaryDataComponent, public ::Vexaluma::Utils::NotCopyable
{
public:
	OverlayDataComponent();
	~OverlayDataComponent() override;

	int numOverlays() const { return static_cast<int>(m_overlays.size()); }
	/// The overlay image of an entry (8-bit, one slice, values 0 and 1), null outside the list.
	SharedImage* overlay(int index) const;
	/// Overlay Origin of an entry as the file gives it: row, then column, 1-based; (0, 0) outside the list.
	Eigen::Vector2i overlayOrigin(int index) const;
	/// Overlay Type of an entry ("G", "R" or empty); empty outside the list.
	std::string overlayType(int index) const;

	/// Appends an entry; the image is made ready for display.
	void addOverlay(std::unique_ptr<SharedImage> image, Eigen::Vector2i const& origin, std::string type);

	std::unique_ptr<DataComponentBase> clone() const override;
	/// Appends copies of every entry of another overlay component (images, origins and types alike); false,
	/// changing nothing, for a component of another type.
	bool assign(DataComponentBase const& other) override;

private:
	std::vector<std::unique_ptr<SharedImage>> m_overlays;
	std::vector<Eigen::Vector2i> m_origins;
	std::vector<std::string> m_types;
};

} // namespace Vexaluma::Dicom
