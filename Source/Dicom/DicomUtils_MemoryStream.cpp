/*
 * Gives the toolkit input streams over bytes in memory and factories that reopen them at an
 * offset, so a value left unread can be read later from a fresh stream. A MemoryInputStream reads
 * a fixed buffer through its own buffer producer, and its factory records the buffer, the current
 * position and the owner that keeps the bytes alive. A ConvertedSamplesFactory shows several parts
 * of samples back to back as one value of 16-bit words and converts each word as it is read. Its
 * streams use a private producer that calls readValue at a running position, and copies of the
 * factory share the parts vector.
 */
#include "Dicom/DicomUtils_MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Vexaluma::Dicom::Utils {

MemoryInputStream::MemoryInputStream(void const* data, offile_off_t size, std::shared_ptr<void const> owner)
	: HidingInputStream<DcmInputStream>(&m_producer)
	, m_data(data)
	, m_size(size)
	, m_owner(std::move(owner))
{
	// Marking end of stream at once means the producer holds exactly these bytes: nothing is ever
	// appended, so it reports the end after the last one.
	m_producer.setBuffer(data, size);
	m_producer.setEos();
}

DcmInputStreamFactory* MemoryInputStream::newFactory() const
{
	if (currentProducer() != &m_producer)
		return nullptr;
	// The factory starts where the reader now stands and carries the owner, so the bytes outlive
	// this stream for as long as the factory lives.
	return new MemoryInputStreamFactory(m_data, m_size, tell(), m_owner);
}

MemoryInputStreamFactory::MemoryInputStreamFactory(
	void const* data, offile_off_t size, offile_off_t offset, std::shared_ptr<void const> owner)
	: m_data(data)
	, m_size(size)
	, m_offset(offset)
	, m_owner(std::move(owner))
{}

DcmInputStream* MemoryInputStreamFactory::create() const
{
	auto* stream = new MemoryInputStream(m_data, m_size, m_owner);
	// The stream starts at byte 0 and then skips the offset: with an offset of 128, the first read
	// gives byte 128.
	stream->skip(m_offset);
	return stream;
}

void SharedSliceFactory::readSamples(void* target, std::uint64_t offset, std::uint64_t count) const
{
	// `offset` counts from begin(), which already lies m_offset bytes into the buffer.
	std::memcpy(target, static_cast<char const*>(begin()) + offset, count);
}

namespace {

// Reads the converted words of a ConvertedSamplesFactory's value from a position on.
class ConvertedSamplesProducer : public DcmProducer
{
public:
	ConvertedSamplesProducer(ConvertedSamplesFactory const& factory, std::uint64_t position)
		: m_factory(factory)
		, m_position(position)
	{}
	OFBool good() const override { return OFTrue; }
	OFCondition status() const override { return EC_Normal; }
	OFBool eos() override { return m_position >= size(); }
	offile_off_t avail() override { return offile_off_t(size() - m_position); }
	offile_off_t read(void* buffer, offile_off_t length) override
	{
		// A negative length becomes 0, and a read never runs past the value: with a size of 10, a
		// position of 8 and a length of 4, it copies 2.
		std::uint64_t const count =
			std::min<std::uint64_t>(std::uint64_t(std::max<offile_off_t>(length, 0)), size() - m_position);
		m_factory.readValue(buffer, m_position, count);
		m_position += count;
		return offile_off_t(count);
	}
	offile_off_t skip(offile_off_t length) override
	{
		std::uint64_t const count =
			std::min<std::uint64_t>(std::uint64_t(std::max<offile_off_t>(length, 0)), size() - m_position);
		m_position += count;
		return offile_off_t(count);
	}
	void putback(offile_off_t count) override
	{
		// Putting back more than was read stops at position 0.
		m_position -= std::min<std::uint64_t>(std::uint64_t(std::max<offile_off_t>(count, 0)), m_position);
	}
	std::uint64_t position() const { return m_position; }

private:
	std::uint64_t size() const { return m_factory.totalBytes(); }
	ConvertedSamplesFactory m_factory;
	std::uint64_t m_position;
};

class ConvertedSamplesStream : public DcmInputStream
{
public:
	explicit ConvertedSamplesStream(ConvertedSamplesFactory const& factory)
		: DcmInputStream(&m_producer)
		, m_producer(factory, 0)
		, m_factory(factory)
	{}
	// The new factory keeps this value and only moves its start: with tell() at 6, it is at(6).
	DcmInputStreamFactory* newFactory() const override { return new ConvertedSamplesFactory(m_factory.at(tell())); }

private:
	ConvertedSamplesProducer m_producer;
	ConvertedSamplesFactory m_factory;
};

} // namespace

ConvertedSamplesFactory::ConvertedSamplesFactory(
	std::vector<Part> parts, WordConversion conversion, offile_off_t offset)
	: m_conversion(conversion)
	, m_offset(offset)
{
	for (Part const& part : parts)
	{
		// With parts of 3, 5 and 2 samples, m_firsts becomes {0, 3, 8} and m_samples becomes 10.
		m_firsts.push_back(m_samples);
		m_samples += part.samples;
	}
	// Copies made by at() and clone() share this vector instead of copying it.
	m_parts = std::make_shared<std::vector<Part> const>(std::move(parts));
}

std::uint16_t ConvertedSamplesFactory::word(std::uint64_t index) const
{
	// The part is the last one whose first index is at most `index`. For index 4 with m_firsts {0,
	// 3, 8}, upper_bound stops at 8, so the part is 1 and `at` is 1. An empty part shares its
	// first index with the next part, and upper_bound passes over it.
	std::size_t const part =
		std::size_t(std::upper_bound(m_firsts.begin(), m_firsts.end(), index) - m_firsts.begin()) - 1;
	void const* data = (*m_parts)[part].data;
	std::uint64_t const at = index - m_firsts[part];
	switch (m_conversion)
	{
		case WordConversion::None:
		{
			std::uint16_t value;
			std::memcpy(&value, static_cast<std::uint8_t const*>(data) + 2 * at, 2);
			return value;
		}
		case WordConversion::WidenUnsigned:
			return static_cast<std::uint8_t const*>(data)[at];
		case WordConversion::WidenSignedWithOffset:
			// The sign bit is flipped after widening: -128 becomes 0x7F80, -1 becomes 0x7FFF and
			// 127 becomes 0x807F, so the order of the samples is kept.
			return std::uint16_t(std::uint16_t(std::int16_t(static_cast<std::int8_t const*>(data)[at])) ^ 0x8000u);
		case WordConversion::SignedWithOffset:
		default:
			// The same flip on 16-bit samples maps -32768 to 0x0000 and 32767 to 0xFFFF.
			return std::uint16_t(std::uint16_t(static_cast<std::int16_t const*>(data)[at]) ^ 0x8000u);
	}
}

DcmInputStream* ConvertedSamplesFactory::create() const
{
	auto* stream = new ConvertedSamplesStream(*this);
	stream->skip(m_offset);
	return stream;
}

ConvertedSamplesFactory ConvertedSamplesFactory::at(offile_off_t offset) const
{
	ConvertedSamplesFactory moved(*this);
	moved.m_offset = offset;
	return moved;
}

ConvertedSamplesFactory ConvertedSamplesFactory::withParts(std::function<Part(Part const&)> const& replace) const
{
	std::vector<Part> parts;
	parts.reserve(m_parts->size());
	for (Part const& part : *m_parts)
		parts.push_back(replace(part));
	// The constructor rebuilds m_firsts and m_samples from the new parts, and the offset is kept.
	return ConvertedSamplesFactory(std::move(parts), m_conversion, m_offset);
}

void ConvertedSamplesFactory::readSamples(void* target, std::uint64_t offset, std::uint64_t count) const
{
	// Samples are counted from the factory's own start, m_offset bytes into the value.
	readValue(target, std::uint64_t(m_offset) + offset, count);
}

void ConvertedSamplesFactory::readValue(void* target, std::uint64_t from, std::uint64_t count) const
{
	auto* bytes = static_cast<std::uint8_t*>(target);
	std::uint64_t position = from;
	std::uint64_t const end = from + count;
	// A byte of a word read alone (at an odd start or end) is taken from the word in the machine's byte order.
	auto byteOf = [&](std::uint64_t at) {
		std::uint16_t const value = word(at / 2);
		std::uint8_t pair[2];
		std::memcpy(pair, &value, 2);
		return pair[at % 2];
	};
	// For from 3 and count 4, byte 3 comes alone from word 1, one whole word covers bytes 4 and 5,
	// and byte 6 comes alone from word 3.
	if (position < end && position % 2 != 0)
		*bytes++ = byteOf(position++);
	// Whole words part by part, each part's run converted in one loop.
	std::uint64_t index = position / 2;
	std::uint64_t const wholeWords = (end - position) / 2;
	std::uint64_t words = wholeWords;
	while (words > 0)
	{
		std::size_t const part =
			std::size_t(std::upper_bound(m_firsts.begin(), m_firsts.end(), index) - m_firsts.begin()) - 1;
		Part const& piece = (*m_parts)[part];
		std::uint64_t const at = index - m_firsts[part];
		// A run never crosses the end of a part, so the next pass looks up the following part.
		std::uint64_t const run = std::min(words, piece.samples - at);
		auto* out = bytes;
		switch (m_conversion)
		{
			case WordConversion::None:
				std::memcpy(out, static_cast<std::uint8_t const*>(piece.data) + 2 * at, 2 * run);
				break;
			case WordConversion::WidenUnsigned:
				for (std::uint64_t k = 0; k < run; ++k)
				{
					std::uint16_t const value = static_cast<std::uint8_t const*>(piece.data)[at + k];
					std::memcpy(out + 2 * k, &value, 2);
				}
				break;
			case WordConversion::WidenSignedWithOffset:
				for (std::uint64_t k = 0; k < run; ++k)
				{
					std::uint16_t const value = std::uint16_t(
						std::uint16_t(std::int16_t(static_cast<std::int8_t const*>(piece.data)[at + k])) ^ 0x8000u);
					std::memcpy(out + 2 * k, &value, 2);
				}
				break;
			case WordConversion::SignedWithOffset:
				for (std::uint64_t k = 0; k < run; ++k)
				{
					std::int16_t sample;
					std::memcpy(&sample, static_cast<std::uint8_t const*>(piece.data) + 2 * (at + k), 2);
					std::uint16_t const value = std::uint16_t(std::uint16_t(sample) ^ 0x8000u);
					std::memcpy(out + 2 * k, &value, 2);
				}
				break;
		}
		bytes += 2 * run;
		index += run;
		words -= run;
	}
	// Only the whole words advance the position here, which leaves one trailing byte at most for
	// the lone-byte read below.
	position += 2 * wholeWords;
	if (position < end)
		*bytes = byteOf(position);
}

} // namespace Vexaluma::Dicom::Utils
