#pragma once
// One image of an image set: a memory image with its matrix, modality and attached mask/deformation.
#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/ImageDescriptor.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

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

	MemImage* mem() { return m_mem.get(); }
	MemImage const* mem() const { return m_mem.get(); }
	Image* img() { return m_mem.get(); }
	Image const* img() const { return m_mem.get(); }
	std::shared_ptr<MemImage> sharedMem() const { return m_mem; }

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
	std::shared_ptr<MemImage> m_mem;
	Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	Data::Modality m_modality = Data::Modality::NA;
	std::shared_ptr<Mask> m_mask;
	std::shared_ptr<Deformation> m_deformation;
	int m_memRevision = 0;
	mutable unsigned m_textureId = 0;
};

} // namespace Vexaluma
