#pragma once
// Toolkit input streams over bytes in memory.
#include "Dicom/DicomUtils_Inflation.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomReadWork.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Vexaluma::Dicom::Utils {

/// A toolkit input stream that passes over the bytes from `start` up to `end` as if they were not there: the
/// reader parses what comes before and after them, and the offsets it keeps (where values left in the source are
/// read from later) still count every byte. The bytes hidden must be whole elements.
///
/// A stream over bytes that came from outside is bounded by the code that parses them (bound(), measureWith()): a
/// bound belongs to such an input, not to the stream type. Bytes the plug-in made itself (an image's samples, items
/// it encoded, datasets it keeps) are read without one, however long the reader takes over them: the toolkit
/// deflates what it writes between its reads of a value.
///
/// A bounded stream measures a read as it goes. The toolkit's reader recurses once per level of nesting and looks at
/// its stream at each level: once the stack has grown maxReadStackBytes below where the bound was attached, the
/// stream ends, its status is the refusal of data nested too deep, and the reader returns from every level. Once the
/// read took more processor time than ReadWork allows for the bytes it parsed so far, or touched more memory than it
/// allows for the bytes it took, the stream ends so too, with the refusal of a read too costly.
///
/// The stream ends a read the way the toolkit expects an end: avail() and eos() decide, and from then on report that
/// nothing is left, with status() the refusal. The toolkit reads a tag, its VR and its length after one avail() that
/// granted their bytes, without checking what read() gives: so read() and skip() never end a read, and a read() after
/// an avail() delivers every byte that avail() promised.
template <class Base>
class HidingInputStream : public Base
{
public:
	using Base::Base;

	void hide(std::uint64_t start, std::uint64_t end)
	{
		m_start = start;
		m_end = end;
	}

	/// Whether a read from this stream went deeper than the stack allows (status() then says so).
	bool tooDeep() const { return m_tooDeep; }
	/// Whether this stream ended a read, for its depth or its cost (status() says which).
	bool refused() const { return m_tooDeep || (m_work && m_work->exceeded()); }
	/// Bounds the reads from this stream, which parse bytes that came from outside, with a budget of its own; the
	/// stack is measured from the caller's frame.
	void bound() { measureWith(m_ownWork); }
	/// As bound(), with `work` instead of a budget of its own: several parses of the same bytes share one budget.
	/// `work` outlives the reads.
	void measureWith(ReadWork& work)
	{
		m_work = &work;
		m_stackStart = stackHere();
	}
	/// Notes the processor time of the reading thread when a read first reaches `position`; sinceMark() then tells
	/// what the read spent from there on.
	void markFrom(std::uint64_t position) { m_markPosition = position; }
	std::uint64_t sinceMark() const
	{
		if (m_markClock < 0)
			return 0;
		std::int64_t const now = threadProcessorNanoseconds();
		return now > m_markClock ? std::uint64_t(now - m_markClock) : 0;
	}

	OFBool good() const override { return !refused() && Base::good(); }
	OFCondition status() const override
	{
		return m_tooDeep ? nestingTooDeep() : refused() ? m_work->refusal() : Base::status();
	}
	OFBool eos() override
	{
		if (ends())
			return OFTrue;
		pass();
		return Base::eos();
	}
	offile_off_t avail() override
	{
		if (ends())
			return 0;
		pass();
		m_promised = clamp(Base::avail());
		return m_promised;
	}
	offile_off_t read(void* buffer, offile_off_t length) override
	{
		length = withinPromise(length);
		if (length <= 0)
			return 0;
		pass();
		offile_off_t const n = Base::read(buffer, clamp(length));
		delivered(n);
		if (n > 0 && m_work)
			m_work->took(std::uint64_t(n));
		return n;
	}
	offile_off_t skip(offile_off_t length) override
	{
		length = withinPromise(length);
		if (length <= 0)
			return 0;
		pass();
		offile_off_t const n = Base::skip(clamp(length));
		delivered(n);
		return n;
	}
	// The toolkit's inflating filter reads every value at once and inflates without a bound: deflated datasets are
	// inflated by readFromBuffer, within the bound, and never through the toolkit.
	OFCondition installCompressionFilter(E_StreamCompression) override { return toolkitInflationRefusal(); }

private:
	static std::uintptr_t stackHere() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }
	// Whether the read is to end here, on a bounded stream: the stack grows down from where the bound was attached,
	// and the read's processor time and memory are measured against the bytes it parsed and took (what it skips, or
	// what is hidden, is neither).
	bool ends()
	{
		if (!m_work)
			return false;
		std::uintptr_t const here = stackHere();
		if (!m_tooDeep && here < m_stackStart && m_stackStart - here > maxReadStackBytes)
			m_tooDeep = true;
		if (m_markClock < 0 && m_markPosition != noMark &&
			std::uint64_t(std::max<offile_off_t>(this->tell(), 0)) >= m_markPosition)
			m_markClock = threadProcessorNanoseconds();
		return m_tooDeep || m_work->tooCostly();
	}
	// Once the read has ended, only what avail() promised before is still delivered.
	offile_off_t withinPromise(offile_off_t length) const
	{
		return refused() ? std::min(length, m_promised) : length;
	}
	void delivered(offile_off_t n)
	{
		if (n > 0)
			m_promised = n < m_promised ? m_promised - n : 0;
	}
	bool hiding() const { return m_end > m_start; }
	// At the first hidden byte, the stream moves past the last.
	void pass()
	{
		if (hiding() && std::uint64_t(this->tell()) == m_start)
			Base::skip(offile_off_t(m_end - m_start));
	}
	// Before the hidden bytes, no more than the bytes up to them.
	offile_off_t clamp(offile_off_t length) const
	{
		std::uint64_t const at = std::uint64_t(this->tell());
		if (hiding() && length > 0 && at < m_start && at + std::uint64_t(length) > m_start)
			return offile_off_t(m_start - at);
		return length;
	}

	std::uint64_t m_start = 0;
	std::uint64_t m_end = 0;
	std::uintptr_t m_stackStart = 0;
	bool m_tooDeep = false;
	ReadWork m_ownWork;
	ReadWork* m_work = nullptr; // none: the bytes are the plug-in's own
	offile_off_t m_promised = 0; // what avail() last promised, less what was delivered since
	static constexpr std::uint64_t noMark = ~std::uint64_t(0);
	std::uint64_t m_markPosition = noMark;
	std::int64_t m_markClock = -1;
};

/// Reads `size` bytes at `data`. `owner` keeps the bytes alive for as long as the stream, and every factory made
/// from it, lives; without one the caller keeps them alive.
class MemoryInputStream : public HidingInputStream<DcmInputStream>
{
public:
	MemoryInputStream(void const* data, offile_off_t size, std::shared_ptr<void const> owner = nullptr);

	// No factory once a compression filter is installed: offsets then count inflated bytes, which the buffer does
	// not hold.
	DcmInputStreamFactory* newFactory() const override;

private:
	DcmBufferProducer m_producer;
	void const* m_data;
	offile_off_t m_size;
	std::shared_ptr<void const> m_owner;
};

/// Makes memory streams over the same bytes, each from `offset` on: what a value left unread reads from later.
class MemoryInputStreamFactory : public DcmInputStreamFactory
{
public:
	MemoryInputStreamFactory(
		void const* data, offile_off_t size, offile_off_t offset = 0, std::shared_ptr<void const> owner = nullptr);
	DcmInputStream* create() const override;
	DcmInputStreamFactory* clone() const override { return new MemoryInputStreamFactory(*this); }
	/// The bytes that a stream made by this factory reads.
	offile_off_t bytes() const { return m_size - m_offset; }
	// The toolkit knows only file factories; nothing it does with one depends on a file behind it.
	DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

	/// The bytes after the offset: what a value read from here can hold at most.
	offile_off_t remaining() const { return m_size > m_offset ? m_size - m_offset : 0; }
	/// Where the bytes that a stream made by this factory reads begin.
	void const* begin() const { return static_cast<char const*>(m_data) + m_offset; }
	/// What keeps the bytes alive (null where the caller does).
	std::shared_ptr<void const> const& owner() const { return m_owner; }

private:
	void const* m_data;
	offile_off_t m_size;
	offile_off_t m_offset;
	std::shared_ptr<void const> m_owner;
};

/// What the factory of a value made from an image's samples gives an encoder that reads the value frame by
/// frame: the value's bytes, as the element would hold them (words in the machine's byte order), without the
/// element reading all of them into memory of its own.
class SampleReader
{
public:
	virtual ~SampleReader() = default;
	/// The bytes of the value that a stream made by the factory reads.
	virtual std::uint64_t valueBytes() const = 0;
	/// Copies `count` of those bytes from `offset` on; the range lies within valueBytes().
	virtual void readSamples(void* target, std::uint64_t offset, std::uint64_t count) const = 0;
};

/// The factory of a value that is one slice (or every slice) of an image which several datasets share (see
/// IOD::shareImageCopy): bytes in the machine's byte order that stay as they are for as long as a factory lives,
/// so the value can always be read from them again, and an encoder can read them where they lie.
class SharedSliceFactory : public MemoryInputStreamFactory, public SampleReader
{
public:
	using MemoryInputStreamFactory::MemoryInputStreamFactory;
	DcmInputStreamFactory* clone() const override { return new SharedSliceFactory(*this); }
	std::uint64_t valueBytes() const override { return std::uint64_t(remaining()); }
	void readSamples(void* target, std::uint64_t offset, std::uint64_t count) const override;
};

/// How each sample of an image becomes a 16-bit word of a value: words as they are, bytes widened to words, or
/// signed samples offset by half the word range into unsigned words (the sign bit flipped).
enum class WordConversion
{
	None, ///< 16-bit samples of either sign
	WidenUnsigned, ///< unsigned 8-bit samples
	WidenSignedWithOffset, ///< signed 8-bit samples
	SignedWithOffset ///< signed 16-bit samples
};

/// The factory of a value that holds the samples of several images back to back after a WordConversion, each
/// converted as it is read: the value of a dataset that is written before the images can change, without a
/// (converted) copy of them.
class ConvertedSamplesFactory : public DcmInputStreamFactory, public SampleReader
{
public:
	/// Samples at `data`, `samples` of them, kept alive by `owner`.
	struct Part
	{
		void const* data = nullptr;
		std::uint64_t samples = 0;
		std::shared_ptr<void const> owner;
	};
	/// Streams start at byte `offset` of the value.
	ConvertedSamplesFactory(std::vector<Part> parts, WordConversion conversion, offile_off_t offset = 0);
	DcmInputStream* create() const override;
	DcmInputStreamFactory* clone() const override { return new ConvertedSamplesFactory(*this); }
	// The toolkit knows only file factories; nothing it does with one depends on a file behind it.
	DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }
	std::uint64_t valueBytes() const override { return 2 * m_samples - std::uint64_t(m_offset); }
	void readSamples(void* target, std::uint64_t offset, std::uint64_t count) const override;

	/// Copies the value's bytes [from, from + count) (from the value's start) into `target`.
	void readValue(void* target, std::uint64_t from, std::uint64_t count) const;
	/// The bytes of the whole value.
	std::uint64_t totalBytes() const { return 2 * m_samples; }
	/// The same value, its streams starting at byte `offset`.
	ConvertedSamplesFactory at(offile_off_t offset) const;
	/// The images whose samples the value holds, in order.
	std::vector<Part> const& parts() const { return *m_parts; }
	/// The same value over the parts that `replace` gives for each part (as many samples each, read the same way).
	ConvertedSamplesFactory withParts(std::function<Part(Part const&)> const& replace) const;

private:
	std::uint16_t word(std::uint64_t index) const;

	std::shared_ptr<std::vector<Part> const> m_parts;
	std::vector<std::uint64_t> m_firsts; // the index of each part's first sample in the value
	std::uint64_t m_samples = 0;
	WordConversion m_conversion;
	offile_off_t m_offset;
};

} // namespace Vexaluma::Dicom::Utils
