/*
 * Holds a byte block that is either owned in a vector or a read-only private mapping of a regular
 * file, behind a Storage pointer whose absence marks the null buffer. Copies end up as owned
 * vectors, while moves just pass the pointer on. mutableData turns a mapping into an owned vector
 * before it hands out a writable address. data() of a null buffer is nullptr, but an empty buffer
 * that has Storage yields the address of a static byte.
 */
#include <VexalumaFramework/Core/ByteBuffer.h>

#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vexaluma {

// Either a vector of bytes or a read-only mapping of a file. An absent Storage is the null buffer.
struct ByteBuffer::Storage
{
	std::vector<std::uint8_t> bytes;
	void* map = nullptr;
	std::size_t mapSize = 0;
	static inline std::uint8_t emptyByte = 0; // gives empty buffers a non-null address

	~Storage()
	{
		if (map)
			::munmap(map, mapSize);
	}
	void const* data() const
	{
		if (map)
			return map;
		return bytes.empty() ? static_cast<void const*>(&emptyByte) : static_cast<void const*>(bytes.data());
	}
	// The size comes from the mapping when one exists, otherwise from the vector.
	std::size_t size() const { return map ? mapSize : bytes.size(); }
};

ByteBuffer::ByteBuffer() = default;

// If allocation fails, the buffer stays null instead of throwing, so callers test data() or size()
// rather than catching.
ByteBuffer::ByteBuffer(std::size_t size)
{
	try
	{
		auto storage = std::make_unique<Storage>();
		storage->bytes.resize(size);
		m_storage = std::move(storage);
	}
	catch (std::bad_alloc const&)
	{
		m_storage.reset();
	}
}

ByteBuffer::ByteBuffer(std::vector<std::uint8_t> bytes)
	: m_storage(std::make_unique<Storage>())
{
	m_storage->bytes = std::move(bytes);
}

// A null pointer or a zero size gives an empty buffer that is not null.
ByteBuffer::ByteBuffer(void const* data, std::size_t size)
	: m_storage(std::make_unique<Storage>())
{
	if (size > 0 && data)
		m_storage->bytes.assign(static_cast<std::uint8_t const*>(data), static_cast<std::uint8_t const*>(data) + size);
}

// Copying a null buffer leaves this one null. Otherwise the bytes, mapped or not, are copied into
// an owned vector, so a copy is never mapped.
ByteBuffer::ByteBuffer(ByteBuffer const& other)
{
	if (other.m_storage)
		*this = ByteBuffer(other.data(), other.size());
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept = default;

ByteBuffer& ByteBuffer::operator=(ByteBuffer const& other)
{
	if (this != &other)
	{
		// The copy is built before anything is replaced, so this buffer keeps its old contents if
		// building the copy throws.
		ByteBuffer copy(other);
		m_storage = std::move(copy.m_storage);
	}
	return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept = default;

ByteBuffer::~ByteBuffer() = default;

ByteBuffer ByteBuffer::mapFile(std::string const& path)
{
	ByteBuffer result;
	// Only regular files: opening a FIFO or a device could block or never end.
	struct stat before
	{};
	if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
		return result;
	// O_NONBLOCK keeps open from waiting if the path has become a FIFO since the stat.
	int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return result;
	struct stat st
	{};
	// Checking again with fstat on the open descriptor catches a path that was replaced between
	// stat and open.
	if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
	{
		::close(fd);
		return result;
	}
	auto storage = std::make_unique<Storage>();
	// An empty regular file gets Storage with no mapping, because a zero-length mmap fails. The
	// result is an empty buffer that is not null.
	if (st.st_size > 0)
	{
		void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
		if (map == MAP_FAILED)
		{
			::close(fd);
			return result;
		}
		storage->map = map;
		storage->mapSize = static_cast<std::size_t>(st.st_size);
	}
	::close(fd);
	result.m_storage = std::move(storage);
	return result;
}

void const* ByteBuffer::data() const
{
	return m_storage ? m_storage->data() : nullptr;
}

std::uint8_t* ByteBuffer::mutableData()
{
	if (!m_storage)
		return nullptr;
	// After this the buffer is no longer mapped. Addresses from an earlier data() call pointed
	// into the old mapping, which is unmapped when the old Storage is destroyed.
	if (m_storage->map)
	{
		// Copy the mapping into memory of our own before the first write.
		std::vector<std::uint8_t> copy(static_cast<std::uint8_t const*>(m_storage->map),
			static_cast<std::uint8_t const*>(m_storage->map) + m_storage->mapSize);
		auto storage = std::make_unique<Storage>();
		storage->bytes = std::move(copy);
		m_storage = std::move(storage);
	}
	return m_storage->bytes.empty() ? &Storage::emptyByte : m_storage->bytes.data();
}

std::size_t ByteBuffer::size() const
{
	return m_storage ? m_storage->size() : 0;
}

bool ByteBuffer::isMapped() const
{
	return m_storage && m_storage->map;
}

} // namespace Vexaluma
