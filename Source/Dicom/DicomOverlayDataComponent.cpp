/*
 * Keeps the overlays of an image set as three parallel lists of images, origins and types, which
 * only addOverlay grows. The getters check the index and give null, (0, 0) or empty outside the
 * lists. clone fills an empty component through assign.
 */
#include "Dicom/DicomOverlayDataComponent.h"

#include <VexalumaFramework/Data/SharedImage.h>

#include <typeinfo>

namespace Vexaluma::Dicom {

OverlayDataComponent::OverlayDataComponent() = default;
OverlayDataComponent::~OverlayDataComponent() = default;

SharedImage* OverlayDataComponent::overlay(int index) const
{
	if (index < 0 || index >= numOverlays())
		return nullptr;
	return m_overlays[std::size_t(index)].get();
}

Eigen::Vector2i OverlayDataComponent::overlayOrigin(int index) const
{
	if (index < 0 || std::size_t(index) >= m_origins.size())
		return Eigen::Vector2i::Zero();
	return m_origins[std::size_t(index)];
}

std::string OverlayDataComponent::overlayType(int index) const
{
	if (index < 0 || std::size_t(index) >= m_types.size())
		return {};
	return m_types[std::size_t(index)];
}

void OverlayDataComponent::addOverlay(
	std::unique_ptr<SharedImage> image, Eigen::Vector2i const& origin, std::string type)
{
	// A null image is dropped before any list grows, so the three lists stay the same length.
	if (!image)
		return;
	image->prepare(false);
	m_overlays.push_back(std::move(image));
	m_origins.push_back(origin);
	m_types.push_back(std::move(type));
}

std::unique_ptr<DataComponentBase> OverlayDataComponent::clone() const
{
	auto copy = std::make_unique<OverlayDataComponent>();
	copy->assign(*this);
	return copy;
}

bool OverlayDataComponent::assign(DataComponentBase const& other)
{
	// Compared by name, so that a component made by another copy of the library still counts.
	if (std::string(typeid(other).name()) != typeid(OverlayDataComponent).name())
		return false;
	auto const& source = static_cast<OverlayDataComponent const&>(other);
	// Assigning to itself changes nothing: the loop reads numOverlays() on each pass, so appending
	// to the lists it walks would never end.
	if (&source == this)
		return true;
	// Entries go after those already held: a component that has overlays grows rather than being
	// replaced.
	for (int i = 0; i < source.numOverlays(); ++i)
		addOverlay(source.m_overlays[std::size_t(i)]->clone(), source.overlayOrigin(i), source.overlayType(i));
	return true;
}

} // namespace Vexaluma::Dicom
