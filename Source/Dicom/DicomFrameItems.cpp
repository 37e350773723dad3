#include "Dicom/DicomFrameItems.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace Vexaluma::Dicom {

namespace {

struct Syntax
{
	bool explicitVr = true;
	bool bigEndian = false;
};
constexpr Syntax implicitLittle{false, false};

constexpr std::uint32_t itemTag = 0xFFFEE000;
constexpr std::uint32_t itemEndTag = 0xFFFEE00D;
constexpr std::uint32_t sequenceEndTag = 0xFFFEE0DD;
constexpr std::uint32_t pixelDataTag = 0x7FE00010;
constexpr std::uint32_t perFrameGroupsTag = 0x52009230;
constexpr std::uint32_t undefinedLength = 0xFFFFFFFF;
constexpr std::uint64_t noEnd = std::numeric_limits<std::uint64_t>::max();

std::uint16_t read16(unsigned char const* p, bool bigEndian)
{
	return bigEndian ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
}

std::uint32_t read32(unsigned char const* p, bool bigEndian)
{
	return bigEndian ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
					 : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

/// Follows the elements of a dataset through its bytes, handed over in pieces of any size, as the toolkit's reader
/// descends into them, keeping the open levels in a list instead of on the stack, up to where the dataset's own
/// Per-frame Functional Groups Sequence has ended: the first element of the dataset of a greater tag. Every byte is
/// looked at once at most; the bytes of values that cannot hold items are passed over by their lengths.
///
/// Where the toolkit parses a value as a sequence: VR SQ; undefined length, but Pixel Data of VR OB or OW (its items
/// are fragments); and, where the VR comes from its dictionary (implicit VR, or UN re-read as implicit), a value of
/// any length of an element that the dictionary names a sequence, or cannot name (private or unknown elements), when
/// the value begins with an item. The content of UN, or of a VR it does not know, of undefined length is read in
/// implicit VR little endian or, with that reading switched off, in the dataset's syntax. Where the toolkit's reader
/// stops (anything but an item inside a sequence), the walk ends too; holdFrameItems checks what it is given.
class FrameItemsWalk
{
public:
	/// `cp246`: whether the content of UN of undefined length is read in implicit VR little endian.
	FrameItemsWalk(Syntax syntax, bool cp246)
		: m_syntax(syntax)
		, m_cp246(cp246)
	{}

	/// Takes the next bytes; false once the walk has ended.
	bool feed(unsigned char const* data, std::size_t size)
	{
		while (size > 0 && !m_ended)
		{
			if (m_skip > 0)
			{
				std::size_t const n = std::size_t(std::min<std::uint64_t>(m_skip, size));
				skip(n);
				data += n;
				size -= n;
				continue;
			}
			if (m_have == 0)
				closeEnded();
			std::size_t const n = std::min(m_need - m_have, size);
			std::memcpy(m_head + m_have, data, n);
			m_have += n;
			m_position += n;
			data += n;
			size -= n;
			if (m_have == m_need)
				header();
		}
		return !m_ended;
	}

	/// The bytes from here on that the walk passes over without looking: a reader may skip them.
	std::uint64_t skippable() const { return m_skip; }
	void skip(std::uint64_t n)
	{
		m_skip -= n;
		m_position += n;
	}
	bool ended() const { return m_ended; }
	/// The bytes ended here: levels of defined length that end with them are closed.
	void finish()
	{
		if (m_have == 0 && m_skip == 0)
			closeEnded();
	}
	/// Where the dataset's own Per-frame Functional Groups Sequence lies, once the walk passed its end; an empty
	/// range while it did not, or when the dataset has two.
	FrameItemsRange frameItems() const { return m_twoFrameItems ? FrameItemsRange{} : m_frameItems; }

private:
	enum class Kind
	{
		Sequence,
		Item,
		Fragments, ///< encapsulated pixel data: its items are values
		Undecided, ///< a value that is a sequence if it begins with an item
	};
	struct Level
	{
		Kind kind;
		std::uint64_t end; ///< noEnd for undefined length
		Syntax syntax; ///< of what the level holds
	};

	void end() { m_ended = true; }

	void pop()
	{
		if (m_levels.size() == 1 && m_tracking)
		{
			// The tracked sequence ends here; it counts only where its length and its bytes agree.
			Level const& level = m_levels.back();
			if (level.kind == Kind::Sequence && (level.end == noEnd || level.end == m_position))
				m_frameItems = FrameItemsRange{m_trackedStart, m_position, EXS_Unknown};
			m_tracking = false;
		}
		m_levels.pop_back();
	}

	// The level just opened is the dataset's own Per-frame Functional Groups Sequence, whose header began at
	// `start`.
	void track(std::uint64_t start)
	{
		if (m_ended || m_levels.size() != 1)
			return;
		if (!m_frameItems.empty() || m_tracking)
			m_twoFrameItems = true;
		m_tracking = true;
		m_trackedStart = start;
	}

	// Levels of defined length end where their length says, whether or not an element inside ran over.
	void closeEnded()
	{
		while (!m_levels.empty() && m_levels.back().end != noEnd && m_position >= m_levels.back().end)
			pop();
	}

	std::uint64_t endOf(std::uint32_t length) const { return length == undefinedLength ? noEnd : m_position + length; }

	// A level more. Past the deepest nesting any read takes (the read refuses deeper data by its own measure), the
	// look ends without a range, instead of keeping a level for every few bytes of crafted data.
	void open(Level level)
	{
		if (m_levels.size() >= 2 * maxSequenceDepth + 2)
			return end();
		m_levels.push_back(level);
	}

	void openSequence(std::uint32_t length, Syntax content) { open({Kind::Sequence, endOf(length), content}); }

	// Passes over the value of an element. The toolkit's reader stops at a value that runs past the end of the item
	// of defined length it is in; the walk goes on there instead, as it would after a value that holds it.
	void skipValue(std::uint32_t length)
	{
		m_skip = length;
		if (!m_levels.empty() && m_levels.back().kind == Kind::Item && m_levels.back().end != noEnd &&
			m_position + length > m_levels.back().end)
			m_skip = m_levels.back().end > m_position ? m_levels.back().end - m_position : 0;
	}

	// A value that the toolkit may make a sequence of: it is one if it begins with an item.
	void openUndecided(std::uint32_t length, Syntax content)
	{
		if (length > 0)
			open({Kind::Undecided, endOf(length), content});
	}

	void nextHeader()
	{
		m_have = 0;
		m_need = 8;
	}

	// The content of an undefined-length UN value.
	Syntax unknownContent(Syntax outer) const { return m_cp246 ? implicitLittle : outer; }

	// Whether the toolkit's dictionary cannot name the VR of the element (in implicit VR): it then makes a UN of it,
	// and of undefined length a sequence of UN content.
	static bool dictionaryUnknown(std::uint32_t tag)
	{
		auto const group = std::uint16_t(tag >> 16);
		if ((group & 1) != 0)
			return true;
		DcmEVR const known = DcmTag(group, std::uint16_t(tag & 0xFFFF)).getEVR();
		return known == EVR_UNKNOWN || known == EVR_UNKNOWN2B || known == EVR_UN;
	}

	// Whether the toolkit's dictionary may make a sequence of the element: it names it one, or it is private (the
	// private dictionary goes by the creator).
	static bool dictionaryMayNameSequence(std::uint32_t tag)
	{
		if (tag == pixelDataTag)
			return false;
		auto const group = std::uint16_t(tag >> 16);
		if ((group & 1) != 0)
			return true;
		return DcmTag(group, std::uint16_t(tag & 0xFFFF)).getEVR() == EVR_SQ;
	}

	void header()
	{
		Syntax const syntax = m_levels.empty() ? m_syntax : m_levels.back().syntax;
		std::uint16_t const group = read16(m_head, syntax.bigEndian);
		std::uint16_t const element = read16(m_head + 2, syntax.bigEndian);
		std::uint32_t const tag = std::uint32_t(group) << 16 | element;
		bool const frameItems = m_levels.empty() && tag == perFrameGroupsTag;
		std::uint64_t const headerStart = m_position - m_need;
		Kind context = m_levels.empty() ? Kind::Item : m_levels.back().kind;

		if (context == Kind::Undecided)
		{
			if (tag != itemTag && tag != sequenceEndTag)
			{
				// A value after all: the rest of it is passed over.
				std::uint64_t const valueEnd = m_levels.back().end;
				if (m_levels.size() == 1)
					m_tracking = false;
				m_levels.pop_back();
				nextHeader();
				if (valueEnd >= m_position)
				{
					m_skip = valueEnd - m_position;
					return;
				}
				// A value shorter than a header: the bytes read past its end begin the next element.
				closeEnded();
				std::size_t const past = std::size_t(std::min<std::uint64_t>(m_position - valueEnd, 8));
				std::memmove(m_head, m_head + 8 - past, past);
				m_have = past;
				return;
			}
			m_levels.back().kind = Kind::Sequence;
			context = Kind::Sequence;
		}

		if (context == Kind::Sequence || context == Kind::Fragments)
		{
			std::uint32_t const length = read32(m_head + 4, syntax.bigEndian);
			nextHeader();
			if (tag == sequenceEndTag)
				pop();
			else if (tag != itemTag)
				end(); // the toolkit's reader stops at anything but an item here
			else if (context == Kind::Fragments)
			{
				if (length == undefinedLength)
					end();
				else
					m_skip = length;
			}
			else
				open({Kind::Item, endOf(length), syntax});
			return;
		}

		// An element of a dataset or an item. Of group FFFE, only the item and the two delimiters have no VR: the
		// toolkit reads any other tag of that group as an element like any other.
		if (tag == itemTag || tag == itemEndTag || tag == sequenceEndTag)
		{
			nextHeader();
			if (tag == itemEndTag)
			{
				if (!m_levels.empty())
					pop();
			}
			else if (tag == sequenceEndTag)
			{
				// An item that was not closed ends with its sequence.
				if (!m_levels.empty())
					pop();
				if (!m_levels.empty() && m_levels.back().kind == Kind::Sequence)
					pop();
			}
			else
				end(); // the toolkit's reader stops at an item outside a sequence
			return;
		}
		// Past the sequence in the dataset: what follows is read as it is (a second one out of order is the toolkit's
		// to drop, or makes the holding fail).
		if (m_levels.empty() && tag > perFrameGroupsTag)
		{
			end();
			return;
		}

		if (!syntax.explicitVr)
		{
			std::uint32_t const length = read32(m_head + 4, syntax.bigEndian);
			nextHeader();
			if (tag == pixelDataTag)
			{
				// The dictionary names it OB or OW: of undefined length, fragments.
				if (length == undefinedLength)
					open({Kind::Fragments, noEnd, syntax});
				else
					skipValue(length);
				return;
			}
			if (length == undefinedLength)
				openSequence(length, dictionaryUnknown(tag) ? unknownContent(syntax) : syntax);
			else if (dictionaryMayNameSequence(tag))
				openUndecided(length, syntax);
			else
				skipValue(length);
			if (frameItems && m_skip == 0)
				track(headerStart);
			return;
		}

		char const vrName[3] = {char(m_head[4]), char(m_head[5]), 0};
		DcmVR const vr(vrName);
		bool const extended = vr.usesExtendedLengthEncoding();
		if (extended && m_need == 8)
		{
			m_need = 12; // two reserved bytes, then a length of four
			return;
		}
		std::uint32_t const length =
			extended ? read32(m_head + 8, syntax.bigEndian) : read16(m_head + 6, syntax.bigEndian);
		nextHeader();
		DcmEVR const evr = vr.getEVR();
		if (evr == EVR_SQ)
		{
			openSequence(length, syntax);
			if (frameItems)
				track(headerStart);
			return;
		}
		if (length == undefinedLength)
		{
			// Pixel Data of OB or OW (or the OX some writers use) holds fragments; of UN or of a VR the toolkit
			// does not know, it is a sequence like any other element.
			bool const pixelVr = evr == EVR_OB || evr == EVR_OW || std::strncmp(vrName, "OX", 2) == 0;
			if (tag == pixelDataTag && pixelVr)
				open({Kind::Fragments, noEnd, syntax});
			else
				openSequence(length, evr == EVR_UN || evr == EVR_UNKNOWN ? unknownContent(syntax) : syntax);
			return;
		}
		// UN of defined length is read again with the dictionary's VR, in implicit VR little endian; a VR the
		// toolkit does not know is taken from its dictionary.
		if (evr == EVR_UN && dictionaryMayNameSequence(tag))
			openUndecided(length, implicitLittle);
		else
			skipValue(length);
	}

	Syntax const m_syntax;
	bool const m_cp246;
	std::vector<Level> m_levels;
	std::uint64_t m_position = 0;
	std::uint64_t m_skip = 0;
	unsigned char m_head[12] = {};
	std::size_t m_have = 0;
	std::size_t m_need = 8;
	bool m_ended = false;
	bool m_tracking = false;
	bool m_twoFrameItems = false;
	std::uint64_t m_trackedStart = 0;
	FrameItemsRange m_frameItems;
};

/// Bytes to walk: in memory, or in a file read in pieces.
class Source
{
public:
	virtual ~Source() = default;
	virtual std::uint64_t size() const = 0;
	/// Up to `wanted` bytes at `offset`; none at or past the end, or when they cannot be read.
	virtual std::pair<unsigned char const*, std::size_t> at(std::uint64_t offset, std::size_t wanted) = 0;
};

class MemorySource : public Source
{
public:
	MemorySource(void const* data, std::size_t size)
		: m_data(static_cast<unsigned char const*>(data))
		, m_size(size)
	{}
	std::uint64_t size() const override { return m_size; }
	std::pair<unsigned char const*, std::size_t> at(std::uint64_t offset, std::size_t wanted) override
	{
		if (offset >= m_size)
			return {nullptr, 0};
		return {m_data + offset, std::min<std::size_t>(wanted, std::size_t(m_size - offset))};
	}
private:
	unsigned char const* m_data;
	std::size_t m_size;
};

class FileSource : public Source
{
public:
	/// The file open at `fd`, which the caller keeps open: the toolkit reads it through the name of that
	/// descriptor, so what it reads is what was walked whatever happens to the file's path meanwhile.
	explicit FileSource(int fd)
		: m_fd(fd)
		, m_path(openFilePath(fd))
	{
		struct stat status
		{};
		if (m_fd >= 0 && ::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode))
			m_size = std::uint64_t(status.st_size);
	}
	FileSource(FileSource const&) = delete;
	FileSource& operator=(FileSource const&) = delete;

	std::uint64_t size() const override { return m_size; }
	// The meta information and the walk begin within the head of the file and pass over long values without
	// reading them: the head is read once and serves every request inside it, so that the look costs one read of
	// the head beside the toolkit's own read of the file. What lies beyond goes through a buffer of its own.
	std::pair<unsigned char const*, std::size_t> at(std::uint64_t offset, std::size_t wanted) override
	{
		if (offset >= m_size)
			return {nullptr, 0};
		if (!m_headRead && offset < headBytes)
		{
			m_headRead = true;
			m_head.resize(std::size_t(std::min<std::uint64_t>(headBytes, m_size)));
			m_head.resize(readAt(0, m_head.data(), m_head.size()));
		}
		if (offset < m_head.size())
			return {m_head.data() + offset, std::min(wanted, m_head.size() - std::size_t(offset))};
		std::size_t const got =
			readAt(offset, m_buffer, std::size_t(std::min<std::uint64_t>(sizeof m_buffer, m_size - offset)));
		return {m_buffer, std::min(wanted, got)};
	}
	/// The transfer syntax that the meta information names (EXS_Unknown for none), read by the toolkit, and
	/// where the dataset starts.
	E_TransferSyntax metaSyntax(std::uint64_t& datasetStart)
	{
		// Meta information within the head is read from there, as from the file.
		if (at(0, 1).second == 1)
		{
			Utils::MemoryInputStream head(m_head.data(), offile_off_t(m_head.size()));
			head.bound();
			E_TransferSyntax const syntax = metaTransferSyntax(head, datasetStart);
			if (syntax != EXS_Unknown && datasetStart < m_head.size())
				return syntax;
		}
		Utils::HidingInputStream<DcmInputFileStream> stream(OFFilename(m_path.c_str()));
		stream.bound();
		if (stream.status().bad())
		{
			datasetStart = 0;
			return EXS_Unknown;
		}
		return metaTransferSyntax(stream, datasetStart);
	}

private:
	int m_fd;
	std::string m_path;
	std::uint64_t m_size = 0;
	unsigned char m_buffer[1 << 16];
	static constexpr std::uint64_t headBytes = std::uint64_t(1) << 16;
	bool m_headRead = false;
	std::vector<unsigned char> m_head;

	std::size_t readAt(std::uint64_t offset, unsigned char* into, std::size_t n) const
	{
		ssize_t got = -1;
		do
			got = ::pread(m_fd, into, n, off_t(offset));
		while (got < 0 && errno == EINTR);
		return got > 0 ? std::size_t(got) : 0;
	}
};

/// The range in `source`, whose meta information names `named` and whose dataset starts at `start` (see
/// FrameItemsRange).
FrameItemsRange findFrameItems(Source& source, E_TransferSyntax named, std::uint64_t start)
{
	if (named == EXS_Unknown)
		return {};
	DcmXfer const xfer(named);
	if (xfer.getStreamCompression() != ESC_none)
		return {};
	// The toolkit reads UN content as the process-wide setting says, which the caller holds steady until its read ends.
	FrameItemsWalk walk(Syntax{xfer.isExplicitVR() != OFFalse, xfer.getByteOrder() == EBO_BigEndian},
		dcmEnableCP246Support.get() != OFFalse);
	std::uint64_t offset = start;
	while (!walk.ended() && offset < source.size())
	{
		if (std::uint64_t const skippable = walk.skippable(); skippable > 0)
		{
			std::uint64_t const n = std::min(skippable, source.size() - offset);
			walk.skip(n);
			offset += n;
			continue;
		}
		auto const [data, size] = source.at(offset, std::numeric_limits<std::size_t>::max());
		if (size == 0)
			break;
		walk.feed(data, size);
		offset += size;
	}
	walk.finish();
	FrameItemsRange found = walk.frameItems();
	if (found.empty())
		return {};
	found.start += start;
	found.end += start;
	found.syntax = named;
	return found;
}

} // namespace

FrameItemsRange frameItemsInMemory(void const* data, std::size_t size, E_TransferSyntax named, std::uint64_t start)
{
	if (!data || size == 0)
		return {};
	MemorySource source(data, size);
	return findFrameItems(source, named, start);
}

FrameItemsRange frameItemsInOpenFile(int fd)
{
	// A file that cannot be opened is the toolkit's to report when it opens it.
	if (fd < 0)
		return {};
	FileSource source(fd);
	std::uint64_t start = 0;
	E_TransferSyntax const named = source.metaSyntax(start);
	return findFrameItems(source, named, start);
}

} // namespace Vexaluma::Dicom
