/*
 * Wraps a memory image together with its matrix, modality, mask and deformation, and hands them
 * out through descriptor, a lazily numbered texture and clone.
 */
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/GL/Program.h>

#include <atomic>

#include <stdexcept>

namespace Vexaluma {

Mask::~Mask() = default;
Deformation::~Deformation() = default;

SharedImage::SharedImage(std::shared_ptr<MemImage> image)
	: m_mem(std::move(image))
{}

// Builds a zero-filled image from the descriptor. It throws invalid_argument when the descriptor
// is invalid or its pixel type has no memory image, and bad_alloc when creation returns null.
SharedImage::SharedImage(ImageDescriptorWorld const& descriptorWorld)
	: m_matrix(descriptorWorld.matrix)
{
	ImageDescriptor const& d = descriptorWorld.descriptor;
	if (!d.isValid() || !MemImage::hasTypedImage(d.pixelType))
		throw std::invalid_argument("SharedImage: no memory image for this descriptor");
	m_mem = MemImage::create(d);
	if (!m_mem)
		throw std::bad_alloc();
}

SharedImage::~SharedImage() = default;

ImageDescriptor const& SharedImage::descriptor() const
{
	// Without a memory image an all-zero descriptor is returned, which isValid rejects.
	static ImageDescriptor const empty(0, 0, 0, 0, 0);
	return m_mem ? m_mem->descriptor() : empty;
}

namespace {
// Shared by all images so that texture ids differ; counting starts at 1 because gl() treats 0 as
// not yet assigned.
std::atomic<unsigned> nextTextureId{1};
}

GL::Texture SharedImage::gl() const
{
	// Ids are handed out on first use; a display would upload the samples at that point.
	if (m_textureId == 0)
		m_textureId = nextTextureId++;
	return GL::Texture(m_textureId);
}

std::unique_ptr<SharedImage> SharedImage::clone(int /*options*/) const
{
	// The memory image is cloned, while mask and deformation are assigned as they are. The texture
	// id is not copied here, so the copy keeps its own default.
	auto copy = std::make_unique<SharedImage>(m_mem ? std::shared_ptr<MemImage>(m_mem->clone()) : nullptr);
	copy->m_matrix = m_matrix;
	copy->m_modality = m_modality;
	copy->m_mask = m_mask;
	copy->m_deformation = m_deformation;
	return copy;
}

} // namespace Vexaluma
