#pragma once
// Owned byte blocks, views on bytes, and byte counts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vexaluma {

/// An owned, copyable block of bytes. A buffer read from a file may be memory-mapped (read-only; a write
/// through mutableData() first copies it). A default-constructed buffer has a null data() and size 0; an
/// empty buffer that exists (an empty file) has a non-null data() and size 0.
class ByteBuffer
{
public:
	ByteBuffer();
	explicit ByteBuffer(std::size_t size); ///< zero-filled; data() is null when the allocation failed
	explicit ByteBuffer(std::vector<std::uint8_t> bytes);
	ByteBuffer(void const* data, std::size_t size);
	ByteBuffer(ByteBuffer const& other);
	ByteBuffer(ByteBuffer&& other) noexcept;
	ByteBuffer& operator=(ByteBuffer const& other);
	ByteBuffer& operator=(ByteBuffer&& other) noexcept;
	~ByteBuffer();

	/// Maps a file read-only; a null buffer when that fails. An empty file gives an empty, non-null buffer.
	static ByteBuffer mapFile(std::string const& path);

	void const* data() const;
	std::uint8_t* mutableData();
	std::size_t size() const;
	bool isNull() const { return data() == nullptr; }
	bool isMapped() const;
	std::uint8_t const* begin() const { return static_cast<std::uint8_t const*>(data()); }
	std::uint8_t const* end() const { return begin() + size(); }
	std::string_view toStringView() const { return {static_cast<char const*>(data()), size()}; }

private:
	struct Storage;
	std::unique_ptr<Storage> m_storage;
};

/// A non-owning pointer and length.
struct ByteBufferView
{
	void const* data = nullptr;
	std::size_t size = 0;

	ByteBufferView() = default;
	ByteBufferView(void const* d, std::size_t s)
		: data(d)
		, size(s)
	{}
	ByteBufferView(ByteBuffer const& buffer)
		: data(buffer.data())
		, size(buffer.size())
	{}
	explicit ByteBufferView(std::string_view text)
		: data(text.data())
		, size(text.size())
	{}
	std::string_view toStringView() const { return {static_cast<char const*>(data), size}; }
};

/// A count of bytes. 1 KB = 1024 B and 1 MB = 1024 KB.
class ByteSize
{
public:
	constexpr ByteSize() = default;
	static constexpr ByteSize fromBytes(std::int64_t bytes) { return ByteSize(bytes); }
	static constexpr ByteSize fromKB(std::int64_t kb) { return ByteSize(kb * 1024); }
	static constexpr ByteSize fromMB(std::int64_t mb) { return ByteSize(mb * 1024 * 1024); }

	constexpr std::int64_t numBytes() const { return m_bytes; }
	/// Whole KB and whole MB, truncated toward zero.
	constexpr std::int64_t numKB() const { return m_bytes / 1024; }
	constexpr std::int64_t numMB() const { return m_bytes / (1024 * 1024); }

	constexpr ByteSize operator+(ByteSize o) const { return ByteSize(m_bytes + o.m_bytes); }
	constexpr ByteSize operator-(ByteSize o) const { return ByteSize(m_bytes - o.m_bytes); }
	constexpr ByteSize& operator+=(ByteSize o)
	{
		m_bytes += o.m_bytes;
		return *this;
	}
	constexpr ByteSize& operator-=(ByteSize o)
	{
		m_bytes -= o.m_bytes;
		return *this;
	}
	constexpr bool operator<(ByteSize o) const { return m_bytes < o.m_bytes; }
	constexpr bool operator<=(ByteSize o) const { return m_bytes <= o.m_bytes; }
	constexpr bool operator>(ByteSize o) const { return m_bytes > o.m_bytes; }
	constexpr bool operator>=(ByteSize o) const { return m_bytes >= o.m_bytes; }
	constexpr bool operator==(ByteSize o) const { return m_bytes == o.m_bytes; }
	constexpr bool operator!=(ByteSize o) const { return m_bytes != o.m_bytes; }

private:
	constexpr explicit ByteSize(std::int64_t bytes)
		: m_bytes(bytes)
	{}
	std::int64_t m_bytes = 0;
};

} // namespace Vexaluma
