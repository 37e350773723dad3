#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/GL/Program.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace Vexaluma {

Mask::~Mask() = default;
Deformation::~Deformation() = default;

SharedImage::SharedImage(std::shared_ptr<MemImage> image)
	: m_mem(std::move(image))
{}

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

namespace {
// Guards the hand-off of lent samples: several threads may ask one image for its samples at once.
std::mutex lending;
} // namespace

std::shared_ptr<MemImage const> SharedImage::lendSamples()
{
	std::lock_guard<std::mutex> lock(lending);
	if (!m_mem || !m_mem->ownsSamples())
		return nullptr;
	// While a loan lives, another is the same loan: the image copies before a write for as long as any reader reads.
	if (auto const live = std::static_pointer_cast<std::shared_ptr<MemImage const> const>(m_lent.lock()))
		return std::shared_ptr<MemImage const>(live, live->get());
	// A handle of its own (its own count), which holds the memory image: m_lent expires exactly when the last
	// reader lets go, whoever else shares the memory image.
	auto holder = std::make_shared<std::shared_ptr<MemImage const>>(m_mem);
	m_lent = holder;
	m_lending = true;
	return std::shared_ptr<MemImage const>(holder, holder->get());
}

MemImage* SharedImage::ownSamples()
{
	if (!m_lending.load(std::memory_order_acquire))
		return m_mem.get();
	std::lock_guard<std::mutex> lock(lending);
	if (!m_lent.expired())
		m_mem = std::shared_ptr<MemImage>(m_mem->clone());
	m_lent.reset();
	m_lending = false;
	return m_mem.get();
}

ImageDescriptor const& SharedImage::descriptor() const
{
	static ImageDescriptor const empty(0, 0, 0, 0, 0);
	return m_mem ? m_mem->descriptor() : empty;
}

namespace {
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
	auto copy = std::make_unique<SharedImage>(m_mem ? std::shared_ptr<MemImage>(m_mem->clone()) : nullptr);
	copy->m_matrix = m_matrix;
	copy->m_modality = m_modality;
	copy->m_mask = m_mask;
	copy->m_deformation = m_deformation;
	return copy;
}

} // namespace Vexaluma
