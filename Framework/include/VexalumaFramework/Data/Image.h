#pragma once
// Images: the descriptor-only base, memory images with a sample buffer, and the typed memory image.
#include <VexalumaFramework/Data/ImageDescriptor.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace Vexaluma {

namespace detail {
/// Zero-filled sample memory of `bytes` bytes; null when it cannot be had. Large buffers are asked for in huge
/// pages where the system offers them, so that filling a volume for the first time faults a few hundred times
/// instead of once per 4 KB page.
void* allocateSamples(std::size_t bytes);
/// Gives back what allocateSamples returned for the same byte count.
void freeSamples(void* memory, std::size_t bytes);
/// Calls part(begin, end, merge) for consecutive parts of [0, count): on the calling thread for small counts,
/// on several threads at once for large ones (`merge` is a mutex for combining their results). Returns
/// whether count is above zero.
bool forEachPart(std::uint64_t count, std::function<void(std::uint64_t, std::uint64_t, std::mutex&)> const& part);
} // namespace detail

class Image
{
public:
	explicit Image(ImageDescriptor const& descriptor)
		: m_descriptor(descriptor)
	{}
	virtual ~Image();

	ImageDescriptor const& descriptor() const { return m_descriptor; }
	int pixelType() const { return m_descriptor.pixelType; }
	int width() const { return m_descriptor.width; }
	int height() const { return m_descriptor.height; }
	int slices() const { return m_descriptor.slices; }
	int channels() const { return m_descriptor.channels; }
	int typeSize() const { return m_descriptor.typeSize(); }
	bool isSigned() const { return m_descriptor.isSigned(); }
	Eigen::Vector3d const& spacing() const { return m_descriptor.spacing; }
	void setSpacing(Eigen::Vector3d const& spacing, bool isMetric) { m_descriptor.setSpacing(spacing, isMetric); }
	double shift() const { return m_descriptor.shift; }
	double scale() const { return m_descriptor.scale; }
	void setShift(double shift) { m_descriptor.shift = shift; }
	void setScale(double scale) { m_descriptor.scale = scale; }

protected:
	ImageDescriptor m_descriptor;
};

/// An image whose samples are in memory: samples of a pixel side by side, then x, then y, then slice.
class MemImage : public Image
{
public:
	using Image::Image;

	/// A zero-filled image of the descriptor's pixel type; null when the type has no typed image (5127..5129,
	/// 5131), the descriptor is not valid, or the memory cannot be allocated.
	static std::unique_ptr<MemImage> create(ImageDescriptor const& descriptor);
	/// Whether create() can make images of a pixel type.
	static bool hasTypedImage(int pixelType);

	virtual void* data() = 0;
	virtual void const* data() const = 0;
	std::uint64_t numElements() const { return m_descriptor.numElements(); }
	/// The sample at flat index i as a double (0 outside the image).
	virtual double valueDouble(std::size_t i) const = 0;
	/// Stores a double at flat index i: integer types round to nearest and clamp to their range (NaN gives 0).
	/// Indices outside the image are ignored.
	virtual void setValueDouble(std::size_t i, double value) = 0;
	/// The smallest and largest stored sample among `count` samples from flat index `first` (to the end of the
	/// image by default), NaN left out; {+inf, -inf} when there is none.
	virtual std::pair<double, double> valueRange(
		std::uint64_t first = 0, std::uint64_t count = std::numeric_limits<std::uint64_t>::max()) const = 0;
	/// A deep copy that owns its samples (also when this image is a view).
	virtual std::unique_ptr<MemImage> clone() const = 0;
};

template <class T>
struct PixelTypeOf;
template <>
struct PixelTypeOf<signed char>
{
	static constexpr int value = PixelType::Int8;
};
template <>
struct PixelTypeOf<unsigned char>
{
	static constexpr int value = PixelType::UInt8;
};
template <>
struct PixelTypeOf<short>
{
	static constexpr int value = PixelType::Int16;
};
template <>
struct PixelTypeOf<unsigned short>
{
	static constexpr int value = PixelType::UInt16;
};
template <>
struct PixelTypeOf<int>
{
	static constexpr int value = PixelType::Int32;
};
template <>
struct PixelTypeOf<unsigned int>
{
	static constexpr int value = PixelType::UInt32;
};
template <>
struct PixelTypeOf<float>
{
	static constexpr int value = PixelType::Float;
};
template <>
struct PixelTypeOf<double>
{
	static constexpr int value = PixelType::Double;
};

/// Converts a double to sample type T: integers round to nearest and clamp to their range, NaN gives 0.
template <class T>
T saturateCast(double value)
{
	if constexpr (std::is_floating_point_v<T>)
	{
		return static_cast<T>(value);
	}
	else
	{
		if (std::isnan(value))
			return T(0);
		double const r = std::nearbyint(value);
		if (r <= static_cast<double>(std::numeric_limits<T>::lowest()))
			return std::numeric_limits<T>::lowest();
		if (r >= static_cast<double>(std::numeric_limits<T>::max()))
			return std::numeric_limits<T>::max();
		return static_cast<T>(r);
	}
}

template <class T>
class TypedImage : public MemImage
{
	static_assert(std::is_arithmetic_v<T>, "TypedImage holds arithmetic samples");

public:
	/// Allocates a zero-filled buffer for the descriptor (its pixel type is set to T's), or, with `external`,
	/// works on that buffer without owning it (the caller keeps it alive). Throws std::bad_alloc when the buffer
	/// cannot be allocated.
	explicit TypedImage(ImageDescriptor const& descriptor, T* external = nullptr)
		: MemImage(withType(descriptor))
	{
		if (external)
		{
			m_buffer = std::shared_ptr<T>(std::shared_ptr<T>(), external); // aliasing an empty owner: not owned
		}
		else
		{
			allocate();
		}
	}
	/// An image of size (width, height, slices) with `channels` samples per pixel, zero-filled.
	TypedImage(Eigen::Vector3i const& size, int channels)
		: TypedImage(ImageDescriptor(PixelTypeOf<T>::value, size.x(), size.y(), size.z(), channels))
	{}

	/// New zero-filled images; null when the size is not valid or the memory cannot be allocated.
	static std::unique_ptr<TypedImage> create(int width, int height, int slices = 1, int channels = 1)
	{
		return zeros(ImageDescriptor(PixelTypeOf<T>::value, width, height, slices, channels));
	}
	static std::unique_ptr<TypedImage> zeros(int width, int height, int slices = 1, int channels = 1)
	{
		return zeros(ImageDescriptor(PixelTypeOf<T>::value, width, height, slices, channels));
	}
	static std::unique_ptr<TypedImage> zeros(ImageDescriptor const& descriptor)
	{
		ImageDescriptor const d = withType(descriptor);
		if (!d.isValid() || d.byteSize() > maxBytes())
			return nullptr;
		try
		{
			return std::make_unique<TypedImage>(d);
		}
		catch (std::bad_alloc const&)
		{
			return nullptr;
		}
	}

	T* pointer() { return m_buffer.get(); }
	T const* pointer() const { return m_buffer.get(); }
	void* data() override { return m_buffer.get(); }
	void const* data() const override { return m_buffer.get(); }

	/// The sample at flat index i (0 outside the image).
	T value(std::size_t i) const { return i < numElements() ? m_buffer.get()[i] : T(0); }
	void setValue(std::size_t i, T v)
	{
		if (i < numElements())
			m_buffer.get()[i] = v;
	}
	void fill(T v) { std::fill_n(m_buffer.get(), static_cast<std::size_t>(numElements()), v); }

	double valueDouble(std::size_t i) const override { return static_cast<double>(value(i)); }
	void setValueDouble(std::size_t i, double v) override { setValue(i, saturateCast<T>(v)); }

	std::pair<double, double> valueRange(
		std::uint64_t first = 0, std::uint64_t count = std::numeric_limits<std::uint64_t>::max()) const override
	{
		std::uint64_t const n = numElements();
		first = std::min(first, n);
		count = std::min(count, n - first);
		T const* p = m_buffer.get() + first;
		std::pair<T, T> range{highest(), lowest()};
		bool const any = detail::forEachPart(count, [&](std::uint64_t begin, std::uint64_t end, std::mutex& merge) {
			auto const [lo, hi] = rangeOf(p + begin, end - begin);
			std::lock_guard<std::mutex> lock(merge);
			range.first = std::min(range.first, lo);
			range.second = std::max(range.second, hi);
		});
		if (!any || range.first > range.second)
			return {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
		return {static_cast<double>(range.first), static_cast<double>(range.second)};
	}

	std::unique_ptr<MemImage> clone() const override
	{
		auto copy = std::make_unique<TypedImage>(m_descriptor);
		std::copy_n(pointer(), static_cast<std::size_t>(numElements()), copy->pointer());
		return copy;
	}

	/// A one-slice image that shares slice z's memory (writes reach this image, and the memory stays alive as
	/// long as the view does); null when z is outside the image.
	std::unique_ptr<TypedImage> getSliceView(int z)
	{
		if (z < 0 || z >= slices())
			return nullptr;
		ImageDescriptor d = m_descriptor;
		d.slices = 1;
		std::size_t const offset = static_cast<std::size_t>(d.numElements()) * static_cast<std::size_t>(z);
		return std::unique_ptr<TypedImage>(new TypedImage(d, std::shared_ptr<T>(m_buffer, m_buffer.get() + offset)));
	}

private:
	TypedImage(ImageDescriptor const& d, std::shared_ptr<T> shared)
		: MemImage(d)
		, m_buffer(std::move(shared))
	{}

	static ImageDescriptor withType(ImageDescriptor d)
	{
		d.pixelType = PixelTypeOf<T>::value;
		return d;
	}
	// Where a search for the smallest and largest sample starts: the infinities where T has them, so that
	// samples of +inf or -inf alone are found as they are.
	static constexpr T highest()
	{
		if constexpr (std::numeric_limits<T>::has_infinity)
			return std::numeric_limits<T>::infinity();
		else
			return std::numeric_limits<T>::max();
	}
	static constexpr T lowest()
	{
		if constexpr (std::numeric_limits<T>::has_infinity)
			return -std::numeric_limits<T>::infinity();
		else
			return std::numeric_limits<T>::lowest();
	}
	// Smallest and largest of n samples, NaN left out ({highest, lowest} when none is left).
	static std::pair<T, T> rangeOf(T const* p, std::uint64_t n)
	{
		T lo = highest(), hi = lowest();
		if constexpr (std::is_floating_point_v<T>)
		{
			for (std::uint64_t i = 0; i < n; ++i)
				if (!std::isnan(p[i]))
				{
					lo = std::min(lo, p[i]);
					hi = std::max(hi, p[i]);
				}
		}
		else
		{
			// Branch-free, so that the compiler keeps whole vectors of samples in flight.
			for (std::uint64_t i = 0; i < n; ++i)
			{
				lo = p[i] < lo ? p[i] : lo;
				hi = p[i] > hi ? p[i] : hi;
			}
		}
		return {lo, hi};
	}
	static std::uint64_t maxBytes() { return static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()); }

	void allocate()
	{
		std::uint64_t const n = m_descriptor.numElements();
		if (m_descriptor.byteSize() > maxBytes())
			throw std::bad_alloc();
		// Large buffers come zeroed from the system without being touched page by page.
		std::size_t const bytes = std::max<std::size_t>(static_cast<std::size_t>(n), 1) * sizeof(T);
		void* memory = detail::allocateSamples(bytes);
		if (!memory)
			throw std::bad_alloc();
		m_buffer = std::shared_ptr<T>(static_cast<T*>(memory), [bytes](T* p) { detail::freeSamples(p, bytes); });
	}

	std::shared_ptr<T> m_buffer;
};

} // namespace Vexaluma
