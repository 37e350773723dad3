#pragma once
// Size, sample type, spacing and value mapping of an image.
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstddef>
#include <cstdint>

namespace Vexaluma {

/// Pixel types are numbered by the OpenGL data-type codes.
namespace PixelType {
constexpr int Int8 = 5120;
constexpr int UInt8 = 5121;
constexpr int Int16 = 5122;
constexpr int UInt16 = 5123;
constexpr int Int32 = 5124;
constexpr int UInt32 = 5125;
constexpr int Float = 5126;
constexpr int TwoBytes = 5127;
constexpr int ThreeBytes = 5128;
constexpr int FourBytes = 5129;
constexpr int Double = 5130;
constexpr int HalfFloat = 5131;
} // namespace PixelType

struct ImageDescriptor
{
	int pixelType = PixelType::UInt8;
	int width = 0;
	int height = 0;
	int slices = 0;
	int channels = 1;
	Eigen::Vector3d spacing{1.0, 1.0, 1.0}; ///< millimetres when isMetric
	bool isMetric = false;
	/// Value mapping: the real value of a stored value v is v / scale - shift.
	double shift = 0.0;
	double scale = 1.0;

	ImageDescriptor() = default;
	ImageDescriptor(int pixelType, int width, int height, int slices = 1, int channels = 1);

	void setSpacing(Eigen::Vector3d const& spacing, bool isMetric);

	/// Bytes of one sample (0 for an unknown pixel type).
	int typeSize() const;
	/// Number of samples: width * height * slices * channels, in 64-bit arithmetic; 0 when a dimension is negative.
	std::uint64_t numElements() const;
	/// Bytes of the whole image: numElements() * typeSize(), in 64-bit arithmetic.
	std::uint64_t byteSize() const;
	/// Known pixel type and every dimension > 0.
	bool isValid() const;
	bool isSigned() const;
	bool isInteger() const;
	/// The real value of a stored value (v / scale - shift), and back.
	double storageToReal(double stored) const { return stored / scale - shift; }
	double realToStorage(double real) const { return (real + shift) * scale; }

	bool operator==(ImageDescriptor const& other) const;
	bool operator!=(ImageDescriptor const& other) const { return !(*this == other); }
};

/// Bytes of one sample of a pixel type code (0 when unknown).
int pixelTypeSize(int pixelType);

/// A descriptor together with the image's matrix (world to image coordinates).
struct ImageDescriptorWorld
{
	ImageDescriptor descriptor;
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();

	ImageDescriptorWorld() = default;
	ImageDescriptorWorld(ImageDescriptor const& d, Eigen::Matrix4d const& m)
		: descriptor(d)
		, matrix(m)
	{}

	/// World position of a pixel position (x column, y row, z slice). Image coordinates are millimetres centred
	/// on the pixel grid: image = (pixel - (size - 1) / 2) * spacing, world = matrix^-1 * image.
	Eigen::Vector3d pixelToWorld(Eigen::Vector3d const& pixel) const;
	/// The inverse of pixelToWorld.
	Eigen::Vector3d worldToPixel(Eigen::Vector3d const& world) const;
	/// The image's corners in world coordinates (pixel edges included).
	Eigen::AlignedBox3d bounds() const;
};

} // namespace Vexaluma
