#include "Dicom/DicomOverlayExtension.h"

#include "Dicom/DicomIOD.h"
#include "Dicom/DicomOverlayDataComponent.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctag.h>

#include <array>
#include <cstdint>

namespace Vexaluma::Dicom {

namespace {

// Whether the item has any element of an overlay group (even groups 6000-601E). Most datasets have none:
// a walk over the item's top level spares making the sixteen overlays' elements for every frame.
bool hasOverlayGroup(DcmItem& item)
{
	for (DcmObject* object = item.nextInContainer(nullptr); object; object = item.nextInContainer(object))
	{
		Uint16 const group = object->getGTag();
		if (group > 0x601E)
			return false; // elements are ordered by tag
		if (group >= 0x6000 && group % 2 == 0)
			return true;
	}
	return false;
}

// The tags of one overlay group.
struct OverlayTags
{
	DcmTag rows, columns, type, origin, data;
};

// Built once, on first use; the toolkit's dictionary must be loaded by then.
std::array<OverlayTags, OverlayPlane::maxOverlays> const& overlayDicomTags()
{
	static std::array<OverlayTags, OverlayPlane::maxOverlays> const overlayTagsCache = [] {
		std::array<OverlayTags, OverlayPlane::maxOverlays> tags;
		for (int i = 0; i < OverlayPlane::maxOverlays; ++i)
		{
			auto const group = Uint16(0x6000 + 2 * i);
			tags[std::size_t(i)] = OverlayTags{DcmTag(group, 0x0010), DcmTag(group, 0x0011), DcmTag(group, 0x0040),
				DcmTag(group, 0x0050), DcmTag(group, 0x3000)};
		}
		return tags;
	}();
	return overlayTagsCache;
}

OverlayTags const& tagsOf(int index)
{
	return overlayDicomTags()[std::size_t(index)];
}

} // namespace

OverlayPlane::Overlay::Overlay(OverlayPlane& plane, int index)
	: m_plane(plane)
	, m_index(index)
	, m_rows(*this, tagsOf(index).rows, ElementBase::Mandatory)
	, m_columns(*this, tagsOf(index).columns, ElementBase::Mandatory)
	, m_type(*this, tagsOf(index).type, ElementBase::Mandatory)
	, m_origin(*this, tagsOf(index).origin, ElementBase::Mandatory)
	, m_data(*this, tagsOf(index).data, ElementBase::Mandatory)
{
	m_rows.setValidator([](int rows) { return rows > 0; });
	m_columns.setValidator([](int columns) { return columns > 0; });
	m_origin.setValidator([](std::vector<int> const& origin) { return origin.size() >= 2; });
}

OverlayPlane::Overlay::~Overlay() = default;

DcmItem& OverlayPlane::Overlay::dataset()
{
	return m_plane.dataset();
}

bool OverlayPlane::Overlay::exists() const
{
	for (ElementBase const* element : elements())
		if (element->isMandatory() && !element->exists())
			return false;
	return true;
}

std::unique_ptr<TypedImage<unsigned char>> OverlayPlane::Overlay::convertToImage(int frame) const
{
	if (!m_columns.isValid() || !m_rows.isValid() || !m_data.isValid() || frame < 0)
		return nullptr;
	return convertToImage(frame, m_columns.value(), m_rows.value(), m_data.value());
}

std::unique_ptr<TypedImage<unsigned char>> OverlayPlane::Overlay::convertToImage(
	int frame, int columns, int rows, std::vector<unsigned short> const& words) const
{
	if (frame < 0)
		return nullptr;
	// Bit positions in 64 bits: rows x columns x frames overflows 32 bits well within what the VRs allow.
	std::uint64_t const count = std::uint64_t(columns) * std::uint64_t(rows);
	std::uint64_t const start = std::uint64_t(frame) * count;
	if (count == 0 || (start + count - 1) / 16 >= words.size())
	{
		m_plane.registerError(Error::InvalidValue, Error::Warning, "Not enough overlay data", m_data.tag());
		return nullptr;
	}

	auto image = TypedImage<unsigned char>::create(columns, rows, 1, 1);
	if (!image)
		return nullptr;
	unsigned char* pixels = image->pointer();
	for (std::uint64_t j = 0; j < count; ++j)
	{
		std::uint64_t const bit = start + j;
		pixels[j] = static_cast<unsigned char>((words[bit / 16] >> (bit % 16)) & 1u);
	}
	return image;
}

OverlayPlane::OverlayPlane(ModuleList& list)
	: Module(list, Module::Optional)
	, m_numberOfFrames(*this, DCM_NumberOfFrames, ElementBase::Conditional)
{
	for (int i = 0; i < maxOverlays; ++i)
	{
		auto overlay = std::make_unique<Overlay>(*this, i);
		if (overlay->exists())
			m_overlays.push_back(std::move(overlay));
	}
}

OverlayPlane::~OverlayPlane()
{
	// The overlays' elements refer to this module's item; they go first.
	m_overlays.clear();
}

void OverlayPlane::load(SharedImageSet& set) const
{
	if (m_overlays.empty())
		return;
	checkErrors(false);
	VEXALUMA_LOG(Log::Level::Debug, "DICOM", "Loading {} overlay(s)", m_overlays.size());

	auto component = std::make_unique<OverlayDataComponent>();
	int const frames = std::max(1, m_numberOfFrames.value(1));
	for (auto const& overlay : m_overlays)
	{
		Eigen::Vector2i origin(1, 1);
		if (overlay->m_origin.isValid())
		{
			std::vector<int> const values = overlay->m_origin.value();
			origin = Eigen::Vector2i(values[0], values[1]);
		}
		std::string const type = overlay->m_type.value(std::string());
		if (!overlay->m_columns.isValid() || !overlay->m_rows.isValid() || !overlay->m_data.isValid())
			continue;
		// The bits of all frames are read once: reading them per frame made the load grow with the square of
		// the frame count.
		int const columns = overlay->m_columns.value();
		int const rows = overlay->m_rows.value();
		std::vector<unsigned short> const words = overlay->m_data.value();
		// The data ends where its frames end: the first frame beyond it is reported once, not every later one.
		for (int frame = 0; frame < frames; ++frame)
		{
			auto image = overlay->convertToImage(frame, columns, rows, words);
			if (!image)
				break;
			component->addOverlay(
				std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::move(image))), origin, type);
		}
	}
	if (component->numOverlays() == 0)
		return;
	if (auto* existing = set.components().get<OverlayDataComponent>())
		existing->assign(*component);
	else
		set.components().add(std::move(component));
}

std::vector<std::unique_ptr<Data>> OverlayExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
{
	// Every frame of a dataset shares its overlays: read them once, at the dataset's first frame.
	if (frame.frameIndex != 0 || !frame.iod || !hasOverlayGroup(frame.iod->dataset()))
		return {};
	OverlayPlane const plane(*frame.iod);
	plane.load(set);
	return {};
}

void OverlayExtension::save(FrameDescriptor const&, SharedImageSet const&) const {}

bool OverlayExtension::showInWriterUI() const
{
	return false;
}

} // namespace Vexaluma::Dicom
