#pragma once
// One image of an image set: a memory image with its matrix, modality and attached mask/deformation.
#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/ImageDescriptor.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <atomic>
#include <memory>

namespace Vexaluma {

namespace GL {
class Texture;
}

/// Opaque per-image mask and deformation: carried along with an image, never interpreted here.
class Mask
{
public:
	virtual ~Mask();
};
class Deformation
{
public:
	virtual ~Deformation();
};

class SharedImage
{
public:
	/// Wraps a memory image (shared). A null image gives an empty SharedImage whose descriptor is all zero.
	explicit SharedImage(std::shared_ptr<MemImage> image);
	/// A new zero-filled memory image of the descriptor, with its matrix. Throws std::bad_alloc when the image
	/// cannot be allocated and std::invalid_argument when the pixel type has no memory image.
	explicit SharedImage(ImageDescriptorWorld const& descriptorWorld);
	virtual ~SharedImage();

	ImageDescriptor const& descriptor() const;
	ImageDescriptorWorld descriptorWorld() const { return {descriptor(), m_matrix}; }

	/// The samples for reading and writing: while samples lent by lendSamples() are still read, the image first
	/// gets a copy of its own (throws std::bad_alloc when it cannot), so that a change never reaches them.
	MemImage* mem() { return ownSamples(); }
	MemImage const* mem() const { return m_mem.get(); }
	Image* img() { return ownSamples(); }
	Image const* img() const { return m_mem.get(); }
	/// The memory image itself, for readers that share it; writes go through mem() or img().
	std::shared_ptr<MemImage> sharedMem() const { return m_mem; }
	/// Lends the samples as they are now to readers that outlive the work that gave them out (datasets kept for a
	/// later save): the handle keeps them alive when this image is freed, and while any copy of it lives, the next
	/// access through mem() or img() gives this image a copy of its own first, so that the readers keep reading
	/// what they were lent. Nothing is copied when the readers are gone before the image changes. Null when the
	/// image does not own its samples (a view of a caller's buffer): the readers then need a copy of their own.
	std::shared_ptr<MemImage const> lendSamples();

	/// World-to-image matrix.
	Eigen::Matrix4d const& matrix() const { return m_matrix; }
	void setMatrix(Eigen::Matrix4d const& matrix) { m_matrix = matrix; }

	Data::Modality modality() const { return m_modality; }
	void setModality(Data::Modality modality) { m_modality = modality; }

	std::shared_ptr<Mask> mask() const { return m_mask; }
	void setMask(std::shared_ptr<Mask> mask) { m_mask = std::move(mask); }
	std::shared_ptr<Deformation> deformation() const { return m_deformation; }
	void setDeformation(std::shared_ptr<Deformation> deformation) { m_deformation = std::move(deformation); }

	/// Marks the memory image as changed (counted; a display would upload it again).
	void setDirtyMem() { ++m_memRevision; }
	int memRevision() const { return m_memRevision; }
	/// Makes the image ready for display. The headless framework keeps everything in memory: a no-op.
	void prepare(bool force = false) { (void)force; }
	/// The image's texture for drawing: the same id for the life of this object, unique in the process.
	GL::Texture gl() const;
	/// A deep copy (own copy of the samples, same matrix, modality, mask and deformation). Options are unused.
	std::unique_ptr<SharedImage> clone(int options = 0) const;

	/// See ImageDescriptorWorld: pixel (x column, y row, z slice) to world and back.
	Eigen::Vector3d pixelToWorld(Eigen::Vector3d const& pixel) const { return descriptorWorld().pixelToWorld(pixel); }
	Eigen::Vector3d worldToPixel(Eigen::Vector3d const& world) const { return descriptorWorld().worldToPixel(world); }
	Eigen::AlignedBox3d bounds() const { return descriptorWorld().bounds(); }

private:
	MemImage* ownSamples();

	std::shared_ptr<MemImage> m_mem;
	// What lendSamples() last gave out; while it lives, the samples are not this image's alone.
	std::weak_ptr<void const> m_lent;
	// Whether m_lent may live: mem() and img() look no further when it is false (they are called from workers).
	std::atomic<bool> m_lending{false};
	Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	Data::Modality m_modality = Data::Modality::NA;
	std::shared_ptr<Mask> m_mask;
	std::shared_ptr<Deformation> m_deformation;
	int m_memRevision = 0;
	mutable unsigned m_textureId = 0;
};

} // namespace Vexaluma
