#include <VexalumaFramework/Data/Image.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace Vexaluma {

namespace detail {

namespace {
constexpr std::size_t hugePage = std::size_t(2) << 20;
// Below this, the allocator's own zeroed memory is as fast and wastes nothing.
constexpr std::size_t hugePageThreshold = std::size_t(8) << 20;

std::size_t mappedSize(std::size_t bytes)
{
	return (bytes + hugePage - 1) / hugePage * hugePage;
}
} // namespace

void* allocateSamples(std::size_t bytes)
{
	if (bytes < hugePageThreshold || bytes > std::numeric_limits<std::size_t>::max() - 2 * hugePage)
		return std::calloc(bytes, 1);
	// Map one huge page more than needed and keep the part that starts on a huge-page boundary: only aligned
	// huge pages can back the buffer. Anonymous mappings come zero-filled.
	std::size_t const size = mappedSize(bytes);
	void* const mapped = ::mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mapped == MAP_FAILED)
		return nullptr;
	auto const start = reinterpret_cast<std::uintptr_t>(mapped);
	std::uintptr_t const aligned = (start + hugePage - 1) / hugePage * hugePage;
	std::size_t const head = aligned - start;
	if (head)
		::munmap(mapped, head);
	if (hugePage - head)
		::munmap(reinterpret_cast<void*>(aligned + size), hugePage - head);
#ifdef MADV_HUGEPAGE
	::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE); // advice only: plain pages work as well
#endif
	return reinterpret_cast<void*>(aligned);
}

void freeSamples(void* memory, std::size_t bytes)
{
	if (!memory)
		return;
	if (bytes < hugePageThreshold || bytes > std::numeric_limits<std::size_t>::max() - 2 * hugePage)
		std::free(memory);
	else
		::munmap(memory, mappedSize(bytes));
}

bool forEachPart(std::uint64_t count, std::function<void(std::uint64_t, std::uint64_t, std::mutex&)> const& part)
{
	if (count == 0)
		return false;
	std::mutex merge;
	// Below a few million samples a scan takes about a millisecond: starting threads would cost more.
	constexpr std::uint64_t perThread = std::uint64_t(1) << 22;
	unsigned const cores = std::max(1u, std::thread::hardware_concurrency());
	auto const parts = static_cast<unsigned>(std::min<std::uint64_t>(cores, (count + perThread - 1) / perThread));
	if (parts <= 1)
	{
		part(0, count, merge);
		return true;
	}
	std::uint64_t const size = (count + parts - 1) / parts;
	std::vector<std::thread> threads;
	threads.reserve(parts - 1);
	for (unsigned k = 1; k < parts; ++k)
	{
		std::uint64_t const begin = std::min(count, k * size), end = std::min(count, begin + size);
		try
		{
			threads.emplace_back([&, begin, end] { part(begin, end, merge); });
		}
		catch (std::system_error const&)
		{
			part(begin, end, merge); // no thread to be had: this one does the part
		}
	}
	part(0, std::min(count, size), merge);
	for (std::thread& thread : threads)
		thread.join();
	return true;
}

} // namespace detail

Image::~Image() = default;

std::unique_ptr<MemImage> MemImage::create(ImageDescriptor const& descriptor)
{
	switch (descriptor.pixelType)
	{
		case PixelType::Int8:
			return TypedImage<signed char>::zeros(descriptor);
		case PixelType::UInt8:
			return TypedImage<unsigned char>::zeros(descriptor);
		case PixelType::Int16:
			return TypedImage<short>::zeros(descriptor);
		case PixelType::UInt16:
			return TypedImage<unsigned short>::zeros(descriptor);
		case PixelType::Int32:
			return TypedImage<int>::zeros(descriptor);
		case PixelType::UInt32:
			return TypedImage<unsigned int>::zeros(descriptor);
		case PixelType::Float:
			return TypedImage<float>::zeros(descriptor);
		case PixelType::Double:
			return TypedImage<double>::zeros(descriptor);
		default:
			return nullptr;
	}
}

bool MemImage::hasTypedImage(int pixelType)
{
	switch (pixelType)
	{
		case PixelType::Int8:
		case PixelType::UInt8:
		case PixelType::Int16:
		case PixelType::UInt16:
		case PixelType::Int32:
		case PixelType::UInt32:
		case PixelType::Float:
		case PixelType::Double:
			return true;
		default:
			return false;
	}
}

// The sample types a memory image can hold are compiled once here.
template class TypedImage<signed char>;
template class TypedImage<unsigned char>;
template class TypedImage<short>;
template class TypedImage<unsigned short>;
template class TypedImage<int>;
template class TypedImage<unsigned int>;
template class TypedImage<float>;
template class TypedImage<double>;

} // namespace Vexaluma
