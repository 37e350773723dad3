/*
 * Describes an image's sample type and extent, and maps between pixel and world coordinates. Sizes
 * flow from pixelTypeSize through typeSize into byteSize, and isValid needs a known sample type
 * and positive extents. ImageDescriptorWorld pairs a descriptor with a matrix that takes world
 * points to image-centred physical coordinates. Its pixelToWorld and worldToPixel undo each other,
 * and bounds runs pixelToWorld over the corners of the grid.
 */
#include <VexalumaFramework/Data/ImageDescriptor.h>

#include <Eigen/LU>

namespace Vexaluma {

// Bytes per sample; an unknown type gives 0, which makes isValid false and byteSize 0.
int pixelTypeSize(int pixelType)
{
	switch (pixelType)
	{
		case PixelType::Int8:
		case PixelType::UInt8:
			return 1;
		case PixelType::Int16:
		case PixelType::UInt16:
		case PixelType::TwoBytes:
		case PixelType::HalfFloat:
			return 2;
		case PixelType::ThreeBytes:
			return 3;
		case PixelType::Int32:
		case PixelType::UInt32:
		case PixelType::Float:
		case PixelType::FourBytes:
			return 4;
		case PixelType::Double:
			return 8;
		default:
			return 0;
	}
}

ImageDescriptor::ImageDescriptor(int pixelType_, int width_, int height_, int slices_, int channels_)
	: pixelType(pixelType_)
	, width(width_)
	, height(height_)
	, slices(slices_)
	, channels(channels_)
{}

void ImageDescriptor::setSpacing(Eigen::Vector3d const& spacing_, bool isMetric_)
{
	spacing = spacing_;
	isMetric = isMetric_;
}

int ImageDescriptor::typeSize() const
{
	return pixelTypeSize(pixelType);
}

std::uint64_t ImageDescriptor::numElements() const
{
	// A negative extent counts as empty rather than wrapping to a huge value when widened to
	// unsigned.
	if (width < 0 || height < 0 || slices < 0 || channels < 0)
		return 0;
	// Each factor is widened before multiplying: 4096 x 4096 x 600 x 3 samples do not fit in 32 bits.
	return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(slices) *
		static_cast<std::uint64_t>(channels);
}

std::uint64_t ImageDescriptor::byteSize() const
{
	// Example: a 256 x 256 x 1 x 1 Float image is 65536 samples times 4 bytes, so 262144 bytes.
	return numElements() * static_cast<std::uint64_t>(typeSize());
}

bool ImageDescriptor::isValid() const
{
	return typeSize() > 0 && width > 0 && height > 0 && slices > 0 && channels > 0;
}

bool ImageDescriptor::isSigned() const
{
	switch (pixelType)
	{
		case PixelType::Int8:
		case PixelType::Int16:
		case PixelType::Int32:
		// Floating-point types count as signed here, while isInteger leaves them out.
		case PixelType::Float:
		case PixelType::Double:
		case PixelType::HalfFloat:
			return true;
		default:
			return false;
	}
}

bool ImageDescriptor::isInteger() const
{
	switch (pixelType)
	{
		case PixelType::Int8:
		case PixelType::UInt8:
		case PixelType::Int16:
		case PixelType::UInt16:
		case PixelType::Int32:
		case PixelType::UInt32:
			return true;
		default:
			return false;
	}
}

bool ImageDescriptor::operator==(ImageDescriptor const& o) const
{
	// Spacing, the metric flag, shift and scale take part too, so two descriptors with the same
	// type and size but different spacing compare unequal.
	return pixelType == o.pixelType && width == o.width && height == o.height && slices == o.slices &&
		channels == o.channels && spacing == o.spacing && isMetric == o.isMetric && shift == o.shift &&
		scale == o.scale;
}

namespace {
Eigen::Vector3d gridCentre(ImageDescriptor const& d)
{
	// Centre of the pixel grid in pixel units, e.g. width 5 gives x = 2, so pixels 0..4 sit at
	// -2..2 once it is subtracted.
	return Eigen::Vector3d(d.width - 1, d.height - 1, d.slices - 1) * 0.5;
}
} // namespace

Eigen::Vector3d ImageDescriptorWorld::pixelToWorld(Eigen::Vector3d const& pixel) const
{
	// Pixel to physical: move the origin to the grid centre, then scale by spacing; the matrix is
	// inverted on every call.
	Eigen::Vector3d const image = (pixel - gridCentre(descriptor)).cwiseProduct(descriptor.spacing);
	Eigen::Vector4d const world = matrix.inverse() * image.homogeneous();
	// Dividing by w undoes a projective last row; for an affine matrix w is 1.
	return world.head<3>() / world.w();
}

Eigen::Vector3d ImageDescriptorWorld::worldToPixel(Eigen::Vector3d const& world) const
{
	Eigen::Vector4d const image = matrix * world.homogeneous();
	// Reverses pixelToWorld step by step: apply the matrix, dehomogenise, divide by spacing, then
	// move back to grid indices.
	return (image.head<3>() / image.w()).cwiseQuotient(descriptor.spacing) + gridCentre(descriptor);
}

Eigen::AlignedBox3d ImageDescriptorWorld::bounds() const
{
	Eigen::AlignedBox3d box;
	// An invalid descriptor gives the empty box.
	if (!descriptor.isValid())
		return box;
	// The outer edges of the first and last pixels along each axis.
	Eigen::Vector3d const lo = Eigen::Vector3d::Constant(-0.5);
	Eigen::Vector3d const hi = Eigen::Vector3d(descriptor.width, descriptor.height, descriptor.slices) + lo;
	// Bits 0, 1 and 2 of corner choose lo or hi on x, y and z, so all eight corners are visited,
	// e.g. corner 5 is (hi.x, lo.y, hi.z). Corners are transformed one by one because the matrix
	// may rotate the grid.
	for (int corner = 0; corner < 8; ++corner)
	{
		Eigen::Vector3d const p(
			(corner & 1) ? hi.x() : lo.x(), (corner & 2) ? hi.y() : lo.y(), (corner & 4) ? hi.z() : lo.z());
		box.extend(pixelToWorld(p));
	}
	return box;
}

} // namespace Vexaluma
