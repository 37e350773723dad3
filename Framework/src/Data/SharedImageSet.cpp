/*
 * Holds an ordered list of shared images with per-image timestamps, an optional set-wide modality,
 * a selection and per-element data components. Each change to the list calls elementInserted,
 * elementRemoved or elementsCleared plus the matching selection update, so components and
 * selection follow the images' order. Accessors resolve index -1 to the focused image. For an
 * index out of range they return null, the identity matrix or 0.
 */
#include <VexalumaFramework/Data/SharedImageSet.h>

namespace Vexaluma {

namespace {
// Components without an id live only in memory (display state and the like) and are not copied.
bool hasId(DataComponentBase const& component)
{
	return !component.id().empty();
}
} // namespace

SharedImageSet::SharedImageSet() = default;

SharedImageSet::SharedImageSet(std::shared_ptr<Image> image)
{
	// An image that is not a memory image is dropped, leaving the set empty.
	if (auto mem = std::dynamic_pointer_cast<MemImage>(image))
		add(std::make_shared<SharedImage>(std::move(mem)));
}

SharedImageSet::~SharedImageSet() = default;

SharedImage* SharedImageSet::get(int i)
{
	// -1 means the focused image; when the selection has no focus its negative focus() makes this
	// return null.
	if (i == -1)
		i = m_selection.focus();
	if (i < 0 || i >= size())
		return nullptr;
	return m_images[static_cast<std::size_t>(i)].get();
}

SharedImage const* SharedImageSet::get(int i) const
{
	// Reuses the non-const lookup, which only reads the set.
	return const_cast<SharedImageSet*>(this)->get(i);
}

// Same lookup as get, but hands out shared ownership.
std::shared_ptr<SharedImage> SharedImageSet::getShared(int i) const
{
	if (i == -1)
		i = m_selection.focus();
	if (i < 0 || i >= size())
		return nullptr;
	return m_images[static_cast<std::size_t>(i)];
}

Image* SharedImageSet::img(int i)
{
	SharedImage* image = get(i);
	return image ? image->img() : nullptr;
}

Image const* SharedImageSet::img(int i) const
{
	SharedImage const* image = get(i);
	return image ? image->img() : nullptr;
}

MemImage* SharedImageSet::mem(int i)
{
	SharedImage* image = get(i);
	return image ? image->mem() : nullptr;
}

MemImage const* SharedImageSet::mem(int i) const
{
	SharedImage const* image = get(i);
	return image ? image->mem() : nullptr;
}

void SharedImageSet::add(std::shared_ptr<SharedImage> image)
{
	if (!image)
		return;
	// A set-wide modality is pushed onto each added image so all images agree with it.
	if (m_modality)
		image->setModality(*m_modality);
	m_images.push_back(std::move(image));
	// The component list for the new element is created before the selection learns of it; adding
	// to an empty set creates list 0 and sets the focus to 0.
	elementInserted(size() - 1);
	m_selection.elementAdded(size());
}

void SharedImageSet::remove(int i)
{
	if (i < 0 || i >= size())
		return;
	m_images.erase(m_images.begin() + i);
	// Timestamps may be shorter than the image list, so only an existing entry is erased.
	if (static_cast<std::size_t>(i) < m_timestamps.size())
		m_timestamps.erase(m_timestamps.begin() + i);
	// Components and selection are shifted after the image is gone, so size() already gives the
	// new size.
	elementRemoved(i);
	m_selection.elementRemoved(i, size());
}

void SharedImageSet::clear()
{
	m_images.clear();
	m_timestamps.clear();
	elementsCleared();
	m_selection.clearAll();
}

Eigen::Matrix4d SharedImageSet::matrix(int i) const
{
	SharedImage const* image = get(i);
	// A missing image reports the identity matrix.
	return image ? image->matrix() : Eigen::Matrix4d::Identity();
}

void SharedImageSet::setMatrix(int i, Eigen::Matrix4d const& matrix, bool /*keepWorld*/)
{
	if (SharedImage* image = get(i))
		image->setMatrix(matrix);
}

Eigen::Matrix4d SharedImageSet::matrix() const
{
	// Matrix of the focused image.
	return matrix(-1);
}

void SharedImageSet::setMatrix(Eigen::Matrix4d const& matrix)
{
	// Applies one matrix to every image.
	for (auto& image : m_images)
		image->setMatrix(matrix);
}

int SharedImageSet::matrixConvention() const
{
	return 0;
}

double SharedImageSet::timestamp(int i) const
{
	if (i == -1)
		i = m_selection.focus();
	// An image without a set timestamp reports 0, so hasTimestamp is the way to tell 0 apart from
	// none.
	if (i < 0 || static_cast<std::size_t>(i) >= m_timestamps.size() || !m_timestamps[static_cast<std::size_t>(i)])
		return 0.0;
	return *m_timestamps[static_cast<std::size_t>(i)];
}

bool SharedImageSet::hasTimestamp(int i) const
{
	if (i == -1)
		i = m_selection.focus();
	return i >= 0 && static_cast<std::size_t>(i) < m_timestamps.size() && m_timestamps[static_cast<std::size_t>(i)];
}

void SharedImageSet::setTimestamp(int i, double seconds)
{
	if (i == -1)
		i = m_selection.focus();
	if (i < 0 || i >= size())
		return;
	if (static_cast<std::size_t>(i) >= m_timestamps.size())
		m_timestamps.resize(static_cast<std::size_t>(i) + 1);
	m_timestamps[static_cast<std::size_t>(i)] = seconds;
}

Data::Kind SharedImageSet::kind() const
{
	if (m_images.empty())
		return Kind::Unknown;
	bool anyVolume = false;
	// One volume among the images makes the whole set a volume kind, e.g. two 2D images and one
	// with 40 slices give VolumeSet.
	for (auto const& image : m_images)
		anyVolume = anyVolume || image->descriptor().slices > 1;
	if (m_images.size() == 1)
		return anyVolume ? Kind::Volume : Kind::Image;
	return anyVolume ? Kind::VolumeSet : Kind::ImageSet;
}

Data::Modality SharedImageSet::modality() const
{
	// A set-wide modality wins; otherwise the focused image's own modality is used.
	if (m_modality)
		return *m_modality;
	if (SharedImage const* focus = get(-1))
		return focus->modality();
	return Modality::NA;
}

void SharedImageSet::setModality(Modality modality)
{
	m_modality = modality;
	for (auto& image : m_images)
		image->setModality(modality);
}

std::unique_ptr<SharedImageSet> SharedImageSet::clone(int options) const
{
	auto copy = std::make_unique<SharedImageSet>();
	copy->setName(name());
	copy->m_modality = m_modality;
	copy->m_properties = m_properties;
	copy->m_timestamps = m_timestamps;
	// Only components with an id are cloned, both the set-wide ones here and the per-element ones
	// below.
	copy->components().addClonesOf(components(), &hasId);
	// With CloneWithoutImages the copy keeps set-wide state but has no images, element components
	// or selection.
	if (options & CloneWithoutImages)
		return copy;

	for (int i = 0; i < size(); ++i)
	{
		copy->m_images.push_back(std::shared_ptr<SharedImage>(m_images[static_cast<std::size_t>(i)]->clone()));
		// elementInserted creates the empty list for element i before that element's components
		// are cloned into it.
		copy->elementInserted(i);
		copy->mutableComponents(i).addClonesOf(elementwiseComponents().element(i), &hasId);
	}
	// The selection is copied last, once all images exist, so its indices and focus refer to the
	// copied images.
	copy->m_selection = m_selection;
	return copy;
}

Eigen::AlignedBox3d SharedImageSet::bounds() const
{
	Eigen::AlignedBox3d box;
	// Union of each image's world bounds; an empty set gives an empty box.
	for (auto const& image : m_images)
		box.extend(image->bounds());
	return box;
}

} // namespace Vexaluma
