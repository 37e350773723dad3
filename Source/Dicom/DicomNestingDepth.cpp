#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomElementOrder.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomUtils_Inflation.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Vexaluma::Dicom {

namespace {

// The code of the conditions that refuse data nested too deep.
constexpr unsigned short tooDeepCode = 0x0F03;

} // namespace

OFCondition nestingTooDeep()
{
	std::string const text =
		fmt::format("Sequences are nested deeper than {} levels, deeper than any real object; the data is refused",
			maxSequenceDepth);
	return makeOFCondition(OFM_dcmdata, tooDeepCode, OF_error, text.c_str());
}

std::size_t builtSequenceDepth(DcmObject& object)
{
	// Each frame is a container and the last object of it visited: the toolkit's lists keep their place, so the next
	// object of a container is found at once.
	struct Frame
	{
		DcmObject* container;
		DcmObject* last;
		std::size_t depth; ///< of the sequences the container is in, itself included
	};
	std::vector<Frame> frames{{&object, nullptr, 0}};
	std::size_t deepest = 0;
	while (!frames.empty())
	{
		Frame& frame = frames.back();
		DcmObject* const next = frame.container->nextInContainer(frame.last);
		if (!next)
		{
			frames.pop_back();
			continue;
		}
		frame.last = next;
		std::size_t const depth = frame.depth;
		DcmEVR const kind = next->ident();
		if (kind == EVR_SQ)
		{
			deepest = std::max(deepest, depth + 1);
			if (!isHeld(next))
				frames.push_back({next, nullptr, depth + 1});
		}
		else if (kind == EVR_item || kind == EVR_dirRecord || kind == EVR_metainfo || kind == EVR_dataset ||
			kind == EVR_fileFormat || kind == EVR_dicomDir)
			frames.push_back({next, nullptr, depth});
	}
	return deepest;
}

OFCondition checkBuiltDepth(DcmObject& object, std::size_t levelsAbove)
{
	return levelsAbove + builtSequenceDepth(object) > maxSequenceDepth ? nestingTooDeep() : OFCondition(EC_Normal);
}

namespace {

struct Syntax
{
	bool explicitVr = true;
	bool bigEndian = false;
};
constexpr Syntax explicitLittle{true, false};
constexpr Syntax implicitLittle{false, false};
constexpr Syntax explicitBig{true, true};
constexpr Syntax implicitBig{false, true};
// Every syntax in which the toolkit may read meta information, or a dataset when nothing names its syntax: it tells
// them apart by the first tag and VR.
constexpr Syntax everySyntax[] = {explicitLittle, implicitLittle, explicitBig, implicitBig};

constexpr std::uint32_t itemTag = 0xFFFEE000;
constexpr std::uint32_t itemEndTag = 0xFFFEE00D;
constexpr std::uint32_t sequenceEndTag = 0xFFFEE0DD;
constexpr std::uint32_t pixelDataTag = 0x7FE00010;
constexpr std::uint32_t metaGroupLengthTag = 0x00020000;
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

/// Follows the elements of a dataset through its bytes, handed over in pieces of any size, as the toolkit's
/// reader would descend into them, keeping the open levels in a list instead of on the stack. Every byte is
/// looked at once at most; the bytes of values that cannot hold items are passed over by their lengths.
///
/// Where the toolkit parses a value as a sequence: VR SQ; undefined length, but Pixel Data of VR OB or OW (its
/// items are fragments), whatever group the tag is in; and, where the VR comes from its dictionary (implicit VR, or
/// UN re-read as implicit), a value of any length of an element that the dictionary names a sequence, or cannot
/// name (private or unknown elements), when the value begins with an item: the toolkit reads whole items from
/// there, however short the length. The content of UN, or of a VR it does not know, of undefined length is read
/// in implicit VR little endian or, with that reading switched off, in the dataset's syntax: the walk is told
/// which. Where the toolkit's reader stops (anything but an item inside a sequence), the walk ends too; where
/// it cannot tell, it goes on.
class ElementWalk
{
public:
	/// How the walk of meta information ends, as the toolkit's reader of it ends.
	enum class Meta
	{
		None, ///< a dataset: the walk goes on to the end
		ByGroup, ///< meta information: the first element at the top decides (see header())
	};

	/// `cp246`: whether the content of UN of undefined length is read in implicit VR little endian.
	ElementWalk(Syntax syntax, bool cp246, Meta meta = Meta::None)
		: m_syntax(syntax)
		, m_cp246(cp246)
		, m_meta(meta)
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
			{
				if (m_readingMetaLength)
					metaLength();
				else
					header();
			}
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
	/// Why the data is refused: nested too deep, or out of tag order beyond what the toolkit's reader sorts cheaply.
	OFCondition refusal() const
	{
		return m_order.tooCostly() ? elementOrderRefusal() : OFCondition(EC_Normal);
	}
	/// Whether the walk read some content in another syntax than it would with the other reading of UN content.
	bool readUnknownContent() const { return m_readUnknownContent; }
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
		if (m_frameItems.end > 0 || m_tracking)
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

	void openSequence(std::uint32_t length, Syntax content) { m_levels.push_back({Kind::Sequence, endOf(length), content}); }

	// Passes over the value of an element. The toolkit's reader stops at a value that runs past the end of the item
	// of defined length it is in; the walk goes on there instead, as it would after a value that holds it (a
	// private element the walk took for a sequence may be a value to the toolkit).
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
			m_levels.push_back({Kind::Undecided, endOf(length), content});
	}

	void nextHeader()
	{
		m_have = 0;
		m_need = 8;
	}

	// The content of an undefined-length UN value: the toolkit reads it in implicit VR little endian, unless it
	// was told to read it in the dataset's syntax.
	Syntax unknownContent(Syntax outer)
	{
		Syntax const content = m_cp246 ? implicitLittle : outer;
		if (content.explicitVr != outer.explicitVr || content.bigEndian != outer.bigEndian)
			m_readUnknownContent = true;
		return content;
	}

	// Whether the toolkit's dictionary cannot name the VR of the element (in implicit VR): it then makes a UN of it,
	// and of undefined length a sequence of UN content. A private element may be named or not, depending on its
	// creator: where the two readings differ, the walk takes the one of UN.
	static bool dictionaryUnknown(std::uint32_t tag)
	{
		auto const group = std::uint16_t(tag >> 16);
		if ((group & 1) != 0)
			return true;
		DcmEVR const known = DcmTag(group, std::uint16_t(tag & 0xFFFF)).getEVR();
		return known == EVR_UNKNOWN || known == EVR_UNKNOWN2B || known == EVR_UN;
	}

	// Whether the toolkit's dictionary may make a sequence of the element: it names it one, or it is private (the
	// private dictionary goes by the creator). An element it does not know is a value to it.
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
			{
				m_levels.push_back({Kind::Item, endOf(length), syntax});
				m_order.open(m_levels.size());
			}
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
		if (m_levels.empty() && m_meta == Meta::ByGroup && !metaGoesOn(headerStart))
		{
			end();
			return;
		}
		if (!m_order.element(m_levels.size(), tag, m_position))
		{
			end();
			return;
		}

		if (!syntax.explicitVr)
		{
			std::uint32_t const length = read32(m_head + 4, syntax.bigEndian);
			nextHeader();
			if (metaElement(tag, length, headerStart, true))
				return;
			if (tag == pixelDataTag)
			{
				// The dictionary names it OB or OW: of undefined length, fragments.
				if (length == undefinedLength)
					m_levels.push_back({Kind::Fragments, noEnd, syntax});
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
		if (metaElement(tag, length, headerStart, evr == EVR_UL))
			return;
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
				m_levels.push_back({Kind::Fragments, noEnd, syntax});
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

	// Whether the toolkit's reader of meta information reads the element whose header starts at `start`: while the
	// group length that the first element gives lasts, any element; without one, elements whose first two bytes
	// say group 2 in either byte order.
	bool metaGoesOn(std::uint64_t start) const
	{
		if (m_metaEnd != noEnd)
			return start < m_metaEnd;
		if (m_metaElements > 0 && m_metaLengthGiven)
			return true; // a group length the walk cannot tell: any length
		return (m_head[0] == 0x02 && m_head[1] == 0x00) || (m_head[0] == 0x00 && m_head[1] == 0x02);
	}

	// The first element of meta information at the top: when it is the group length, its value says where the meta
	// information ends; its bytes are read for that (true: the walk reads them next). `unsignedLong`: its VR is UL.
	bool metaElement(std::uint32_t tag, std::uint32_t length, std::uint64_t headerStart, bool unsignedLong)
	{
		if (m_meta != Meta::ByGroup || !m_levels.empty() || m_metaElements++ > 0)
			return false;
		if (tag != metaGroupLengthTag || length == 0)
			return false;
		m_metaLengthGiven = true;
		if (!unsignedLong || length == undefinedLength || length < 4)
			return false; // the toolkit's reading of it is not defined: the meta information may go on to the end
		m_metaValueStart = m_position;
		m_metaValueLength = length;
		m_metaHeaderSize = m_position - headerStart;
		m_need = 4;
		m_readingMetaLength = true;
		return true;
	}

	void metaLength()
	{
		std::uint32_t const value = read32(m_head, m_levels.empty() ? m_syntax.bigEndian : false);
		m_readingMetaLength = false;
		// The toolkit counts the group length's own header and value, then what it says.
		std::uint64_t const headerAndValue = (m_metaHeaderSize + m_metaValueLength) & 0xFFFFFFFF;
		m_metaEnd = m_metaValueStart - m_metaHeaderSize + ((headerAndValue + value) & 0xFFFFFFFF);
		nextHeader();
		m_skip = m_metaValueLength - 4;
	}

	Syntax const m_syntax;
	bool const m_cp246;
	Meta const m_meta;
	bool m_readUnknownContent = false;
	// Meta information: how many elements were seen at the top, and where the group length says it ends.
	std::size_t m_metaElements = 0;
	bool m_metaLengthGiven = false;
	bool m_readingMetaLength = false;
	std::uint64_t m_metaEnd = noEnd;
	std::uint64_t m_metaValueStart = 0;
	std::uint64_t m_metaValueLength = 0;
	std::uint64_t m_metaHeaderSize = 0;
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
	ElementOrder m_order;
};

/// Bytes to walk: in memory, or in a file read in pieces.
class Source
{
public:
	virtual ~Source() = default;
	virtual std::uint64_t size() const = 0;
	/// Up to `wanted` bytes at `offset`; none at or past the end, or when they cannot be read.
	virtual std::pair<unsigned char const*, std::size_t> at(std::uint64_t offset, std::size_t wanted) = 0;
	/// The transfer syntax that the meta information names (EXS_Unknown for none), read by the toolkit, and
	/// where the dataset starts.
	virtual E_TransferSyntax metaSyntax(std::uint64_t& datasetStart) = 0;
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
	E_TransferSyntax metaSyntax(std::uint64_t& datasetStart) override
	{
		Utils::MemoryInputStream stream(m_data, offile_off_t(m_size));
		return metaTransferSyntax(stream, datasetStart);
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
	// The walks of one check all begin within the head of the file (the marker, the meta information in each
	// syntax, the dataset) and pass over long values without reading them: the head is read once and serves every
	// request inside it, so that the check costs one read of the head beside the toolkit's own read of the file.
	// What lies beyond (where a walk in a syntax the meta information is not in lands) goes through a buffer of
	// its own.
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
	E_TransferSyntax metaSyntax(std::uint64_t& datasetStart) override
	{
		// Meta information within the head is read from there, as from the file.
		if (at(0, 1).second == 1)
		{
			Utils::MemoryInputStream head(m_head.data(), offile_off_t(m_head.size()));
			E_TransferSyntax const syntax = metaTransferSyntax(head, datasetStart);
			if (syntax != EXS_Unknown && datasetStart < m_head.size())
				return syntax;
		}
		Utils::HidingInputStream<DcmInputFileStream> stream(OFFilename(m_path.c_str()));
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

/// What one walk found.
struct WalkResult
{
	OFCondition refusal = EC_Normal; ///< nested too deep, or too far out of tag order
	bool readUnknownContent = false; ///< the other reading of UN content would read some bytes otherwise
};

/// Why `walk(cp246)` refuses the data in either reading of UN content of undefined length (EC_Normal when neither
/// does): the toolkit's reading is a process-wide setting that a re-read switches, so the walk does not depend on
/// it. The second walk runs only where the first read such content.
template <class Walk>
OFCondition refusalInEitherReading(Walk const& walk)
{
	WalkResult const first = walk(true);
	if (first.refusal.bad() || !first.readUnknownContent)
		return first.refusal;
	return walk(false).refusal;
}

/// Why the elements from `start` on are refused (nested too deep, or too far out of order). `frameItems`, when given, gets where the dataset's own
/// Per-frame Functional Groups Sequence lies.
WalkResult walkElements(Source& source, std::uint64_t start, Syntax syntax, bool cp246,
	ElementWalk::Meta meta = ElementWalk::Meta::None, FrameItemsRange* frameItems = nullptr)
{
	ElementWalk walk(syntax, cp246, meta);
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
	if (frameItems)
	{
		*frameItems = walk.frameItems();
		frameItems->start += start;
		frameItems->end += start;
	}
	return {walk.refusal(), walk.readUnknownContent()};
}

/// Why the deflated dataset from `start` on is refused (see walkElements), inflated piece by piece (raw deflate, or
/// the zlib format that some writers use instead). The walk stops where the dataset inflates past its bound: the
/// reader refuses it there.
WalkResult deflatedWalk(Source& source, std::uint64_t start, bool cp246)
{
	std::uint64_t const bound = Utils::mostInflatedBytes();
	WalkResult result;
	for (int windowBits : {-MAX_WBITS, MAX_WBITS})
	{
		std::uint64_t inflated = 0;
		z_stream zs{};
		if (inflateInit2(&zs, windowBits) != Z_OK)
			return result;
		ElementWalk walk(explicitLittle, cp246);
		std::uint64_t offset = start;
		bool broken = false;
		unsigned char out[1 << 16];
		while (!walk.ended())
		{
			if (zs.avail_in == 0)
			{
				auto const [data, size] = source.at(offset, std::size_t(1) << 20);
				if (size == 0)
					break;
				zs.next_in = const_cast<Bytef*>(data);
				zs.avail_in = uInt(size);
				offset += size;
			}
			zs.next_out = out;
			zs.avail_out = sizeof out;
			int const status = inflate(&zs, Z_NO_FLUSH);
			walk.feed(out, sizeof out - zs.avail_out);
			inflated += sizeof out - zs.avail_out;
			if (status == Z_STREAM_END || inflated > bound)
				break;
			if ((status != Z_OK && status != Z_BUF_ERROR) || (status == Z_BUF_ERROR && zs.avail_in != 0))
			{
				broken = true;
				break;
			}
		}
		inflateEnd(&zs);
		result.readUnknownContent = result.readUnknownContent || walk.readUnknownContent();
		result.refusal = walk.refusal();
		if (result.refusal.bad() || !broken)
			return result;
	}
	return result;
}

OFCondition check(Source& source, bool metaOnly, FrameItemsRange* frameItems = nullptr)
{
	if (frameItems)
		*frameItems = FrameItemsRange{};
	// The meta information follows the preamble when there is one; in whichever syntax the toolkit takes it to
	// be in, it must not nest too deep before the toolkit reads the transfer syntax from it.
	auto const marker = source.at(128, 4);
	std::uint64_t const metaStart = marker.second == 4 && std::memcmp(marker.first, "DICM", 4) == 0 ? 132 : 0;
	for (Syntax syntax : everySyntax)
		if (OFCondition const refusal = refusalInEitherReading([&](bool cp246) {
				return walkElements(source, metaStart, syntax, cp246, ElementWalk::Meta::ByGroup);
			});
			refusal.bad())
			return refusal;
	if (metaOnly)
		return EC_Normal;

	std::uint64_t start = 0;
	E_TransferSyntax const named = source.metaSyntax(start);
	if (named == EXS_Unknown)
	{
		for (Syntax syntax : everySyntax)
			if (OFCondition const refusal =
					refusalInEitherReading([&](bool cp246) { return walkElements(source, start, syntax, cp246); });
				refusal.bad())
				return refusal;
		return EC_Normal;
	}
	DcmXfer const xfer(named);
	if (xfer.getStreamCompression() != ESC_none)
		return refusalInEitherReading([&](bool cp246) { return deflatedWalk(source, start, cp246); });
	Syntax const syntax{xfer.isExplicitVR() != OFFalse, xfer.getByteOrder() == EBO_BigEndian};
	FrameItemsRange found;
	if (OFCondition const refusal = refusalInEitherReading([&](bool cp246) {
			return walkElements(source, start, syntax, cp246, ElementWalk::Meta::None, cp246 ? &found : nullptr);
		});
		refusal.bad())
		return refusal;
	if (frameItems && found.end > found.start)
	{
		*frameItems = found;
		frameItems->syntax = named;
	}
	return EC_Normal;
}

/// The PDUs of one direction of an association, in pieces of any size: each is a 6-byte header (type, reserved, the
/// length of the rest in 32 bits) and its body.
class PduStream
{
public:
	/// `body` gets each piece of a PDU's body with the PDU's type; `whole` each PDU once it passed, with its type.
	template <class Body, class Whole>
	void feed(unsigned char const* data, std::size_t size, Body const& body, Whole const& whole)
	{
		while (size > 0)
		{
			if (m_have < sizeof m_header)
			{
				if (m_have == 0)
					m_start = m_consumed;
				m_header[m_have++] = *data++;
				--size;
				++m_consumed;
				if (m_have == sizeof m_header)
				{
					m_left = read32(m_header + 2, true);
					if (m_left == 0)
						finish(whole);
				}
				continue;
			}
			std::size_t const n = std::size_t(std::min<std::uint64_t>(m_left, size));
			if (!body(m_header[0], data, n))
				return;
			data += n;
			size -= n;
			m_left -= n;
			m_consumed += n;
			if (m_left == 0)
				finish(whole);
		}
	}
	/// The bytes that passed so far.
	std::uint64_t consumed() const { return m_consumed; }
	/// Where the PDU under way (or the last one) began, counted as consumed() counts.
	std::uint64_t pduStart() const { return m_start; }

private:
	template <class Whole>
	void finish(Whole const& whole)
	{
		m_have = 0;
		whole(m_header[0]);
	}

	unsigned char m_header[6] = {};
	std::size_t m_have = 0;
	std::uint64_t m_left = 0;
	std::uint64_t m_consumed = 0;
	std::uint64_t m_start = 0;
};

constexpr unsigned char acceptPdu = 0x02;
constexpr unsigned char dataPdu = 0x04;

/// The presentation contexts that an A-ASSOCIATE-AC accepts, read from its body in pieces of any size as the
/// toolkit's reader of the PDU reads them: after the fixed fields, items of a type, a reserved byte and a 16-bit
/// length. An item of either presentation context type (0x20 or 0x21) holds the context's ID, a reserved byte, its
/// result and a reserved byte, then sub-items in any order: abstract syntax (0x30), transfer syntax (0x40) or any
/// other, each passed over by its length. Where the same ID comes again, the last item decides. One item is held
/// at a time, so the PDU may be of any length.
class AcceptReader
{
public:
	void feed(unsigned char const* data, std::size_t size)
	{
		while (size > 0 && !m_broken)
		{
			if (m_fixed < fixedFields)
			{
				std::size_t const n = std::min(fixedFields - m_fixed, size);
				m_fixed += n;
				data += n;
				size -= n;
				continue;
			}
			if (m_headHave < sizeof m_head)
			{
				m_head[m_headHave++] = *data++;
				--size;
				if (m_headHave == sizeof m_head)
				{
					m_left = read16(m_head + 2, true);
					m_item.clear();
					if (m_left == 0)
						itemDone();
				}
				continue;
			}
			std::size_t const n = std::min(m_left, size);
			if (isContext(m_head[0]))
				m_item.insert(m_item.end(), data, data + n);
			data += n;
			size -= n;
			m_left -= n;
			if (m_left == 0)
				itemDone();
		}
	}

	/// Once the whole body passed: the transfer syntax of each accepted context by its ID (EXS_Unknown for one the
	/// toolkit does not know); none when the toolkit's reader refuses the PDU (and so the association).
	std::map<unsigned char, E_TransferSyntax> accepted() const
	{
		if (m_broken || m_fixed < fixedFields || m_headHave != 0)
			return {};
		return m_accepted;
	}

private:
	// Protocol version, reserved, the called and calling AE titles, reserved.
	static constexpr std::size_t fixedFields = 2 + 2 + 16 + 16 + 32;
	// The longest abstract or transfer syntax sub-item the toolkit takes.
	static constexpr std::size_t longestUid = 64;

	static bool isContext(unsigned char type) { return type == 0x20 || type == 0x21; }

	void itemDone()
	{
		m_headHave = 0;
		if (isContext(m_head[0]))
			context(m_head[0]);
	}

	void context(unsigned char type)
	{
		std::vector<unsigned char> const& item = m_item;
		if (item.size() < 4)
		{
			m_broken = true;
			return;
		}
		unsigned char const id = item[0];
		bool const accepted = item[2] == 0;
		std::vector<std::string> syntaxes;
		// The sub-items of a context the item refuses are not read.
		if (type == 0x20 || accepted)
			for (std::size_t at = 4; at < item.size();)
			{
				if (item.size() - at < 4)
				{
					m_broken = true;
					return;
				}
				unsigned char const subType = item[at];
				std::size_t const length = read16(&item[at + 2], true);
				if (item.size() - at - 4 < length || ((subType == 0x30 || subType == 0x40) && length > longestUid))
				{
					m_broken = true;
					return;
				}
				if (subType == 0x40)
				{
					// The UID ends at its first NUL; the toolkit compares the rest exactly.
					char const* uid = reinterpret_cast<char const*>(&item[at + 4]);
					syntaxes.emplace_back(uid, std::find(uid, uid + length, '\0'));
				}
				at += 4 + length;
			}
		if (!accepted)
		{
			m_accepted.erase(id);
			return;
		}
		// An accepted context names exactly one transfer syntax, or the toolkit refuses the association.
		if (syntaxes.size() != 1)
		{
			m_broken = true;
			return;
		}
		m_accepted[id] = DcmXfer(syntaxes.front().c_str()).getXfer();
	}

	std::size_t m_fixed = 0;
	unsigned char m_head[4] = {};
	std::size_t m_headHave = 0;
	std::size_t m_left = 0;
	std::vector<unsigned char> m_item;
	std::map<unsigned char, E_TransferSyntax> m_accepted;
	bool m_broken = false;
};

/// The most bytes of a command set held until it is whole: real ones hold some hundred bytes.
constexpr std::size_t mostCommandBytes = std::size_t(1) << 20;
/// The most bytes of a data set held until it is whole: far more than any answer to a query or a retrieval holds.
constexpr std::size_t mostHeldDataSetBytes = std::size_t(64) << 20;
/// The command field of a C-STORE request.
constexpr Uint16 storeRequest = 0x0001;

/// Parses a whole command set or data set as the toolkit's message layer will parse it, through a stream of ours that
/// ends the read once it took maxReadStackBytes of stack, and counts how deep what it built nests. EC_Normal, or why
/// the message is refused; `commandField` gets the command field of a command set.
OFCondition measureMessage(std::vector<unsigned char> const& bytes, E_TransferSyntax syntax, Uint16* commandField)
{
	Utils::MemoryInputStream stream(bytes.data(), offile_off_t(bytes.size()));
	DcmDataset message;
	message.transferInit();
	OFCondition const read = message.read(stream, syntax, EGL_noChange);
	message.transferEnd();
	if (stream.tooDeep())
		return stream.status();
	if (OFCondition const depth = checkBuiltDepth(message); depth.bad())
		return depth;
	if (commandField && read.good())
		message.findAndGetUint16(DcmTagKey(0x0000, 0x0100), *commandField);
	return EC_Normal;
}

} // namespace

struct MessageNestingGate::State
{
	bool dataSets;
	std::string refusal; // empty while the connection is not refused
	bool associated = false;
	bool outOfOrder = false; // refused for the order of its elements, not their nesting
	PduStream in;
	PduStream out;
	// The A-ASSOCIATE-AC that passes, either way.
	AcceptReader accept;
	std::map<unsigned char, E_TransferSyntax> syntaxes; // accepted, by presentation context
	// The PDV that arrives: its header, and what is left of it.
	unsigned char pdv[6] = {};
	std::size_t pdvHave = 0;
	std::uint64_t pdvLeft = 0;
	// What arrived and was not taken yet: the bytes from `taken` on, of which `releasable` may be handed on.
	std::vector<unsigned char> pending;
	std::size_t taken = 0;
	std::size_t releasable = 0;
	std::uint64_t pendingStart = 0; // what `pending[0]` is of all that arrived
	// The command set that arrives, held until it is whole, and the command field of the last one.
	std::vector<unsigned char> command;
	std::optional<ElementWalk> commandWalk; // for the order of its elements
	bool commandOpen = false;
	Uint16 lastCommand = 0;
	// The data set that arrives on each presentation context: held until it is whole (and walked for the order of its
	// elements), or passed on as it arrives where our own reader receives it unparsed (see MessageNestingGate).
	struct DataSet
	{
		bool held = true;
		std::vector<unsigned char> bytes;
		std::optional<ElementWalk> walk;
		E_TransferSyntax syntax = EXS_Unknown;
	};
	std::map<unsigned char, DataSet> dataSets_;

	void acceptBody(unsigned char const* data, std::size_t size) { accept.feed(data, size); }

	void acceptWhole()
	{
		syntaxes = accept.accepted();
		accept = AcceptReader{};
		associated = true;
	}

	void refuse(OFCondition const& why)
	{
		if (why.code() == tooDeepCode)
			refusal = fmt::format("nests sequences deeper than {} levels", maxSequenceDepth);
		else
		{
			outOfOrder = true;
			refusal = "holds elements so far out of tag order that sorting them would cost time quadratic in their "
					  "number";
		}
	}

	bool holding() const
	{
		if (commandOpen)
			return true;
		for (auto const& [context, dataSet] : dataSets_)
			if (dataSet.held)
				return true;
		return false;
	}

	// The first piece of a data set on `context`: held and walked in the syntax accepted for its context, unless our
	// own reader receives it. One on a context that was not accepted, or in a syntax our parse does not take (a
	// deflated one), is not handed on.
	void openDataSet(unsigned char context)
	{
		DataSet& dataSet = dataSets_[context];
		dataSet.held = dataSets || lastCommand != storeRequest;
		if (!dataSet.held)
			return;
		auto const found = syntaxes.find(context);
		E_TransferSyntax const syntax = found == syntaxes.end() ? EXS_Unknown : found->second;
		DcmXfer const xfer(syntax);
		if (syntax == EXS_Unknown || xfer.getStreamCompression() != ESC_none)
		{
			refusal = found == syntaxes.end()
				? fmt::format("sends a data set on presentation context {}, which was not accepted", int(context))
				: fmt::format("sends a data set on presentation context {}, whose transfer syntax ({}) is not "
							  "taken for data sets that arrive",
					  int(context), syntax == EXS_Unknown ? "unknown" : xfer.getXferName());
			return;
		}
		dataSet.syntax = syntax;
		// The toolkit reads UN content as the process-wide setting says when it reads the message.
		bool const cp246 = dcmEnableCP246Support.get() != OFFalse;
		dataSet.walk.emplace(Syntax{xfer.isExplicitVR() != OFFalse, xfer.getByteOrder() == EBO_BigEndian}, cp246);
	}

	// A piece of a PDV's value, of a command set or a data set.
	void value(unsigned char const* data, std::size_t size)
	{
		unsigned char const context = pdv[4];
		if ((pdv[5] & 1) != 0)
		{
			if (!commandOpen)
				commandWalk.emplace(implicitLittle, dcmEnableCP246Support.get() != OFFalse);
			commandOpen = true;
			if (command.size() + size > mostCommandBytes)
			{
				refusal = fmt::format("sends a command set larger than {} MiB", mostCommandBytes >> 20);
				return;
			}
			command.insert(command.end(), data, data + size);
			commandWalk->feed(data, size);
			if (OFCondition const order = commandWalk->refusal(); order.bad())
				refuse(order);
			return;
		}
		if (dataSets_.find(context) == dataSets_.end())
			openDataSet(context);
		if (!refusal.empty())
			return;
		DataSet& dataSet = dataSets_[context];
		if (!dataSet.held)
			return;
		if (dataSet.bytes.size() + size > mostHeldDataSetBytes)
		{
			refusal = fmt::format("sends a data set larger than {} MiB where an answer was due", mostHeldDataSetBytes >> 20);
			return;
		}
		dataSet.bytes.insert(dataSet.bytes.end(), data, data + size);
		dataSet.walk->feed(data, size);
		if (OFCondition const order = dataSet.walk->refusal(); order.bad())
			refuse(order);
	}

	// A piece of the body of a P-DATA-TF: PDV items, each a 4-byte length, a context ID, a message control header
	// (bit 0: command, bit 1: last piece of the message) and a piece of the message.
	void dataBody(unsigned char const* data, std::size_t size)
	{
		while (size > 0 && refusal.empty())
		{
			if (pdvHave < sizeof pdv)
			{
				pdv[pdvHave++] = *data++;
				--size;
				if (pdvHave == sizeof pdv)
				{
					std::uint32_t const length = read32(pdv, true);
					pdvLeft = length >= 2 ? length - 2 : 0;
					if (pdvLeft == 0)
						endPdv();
				}
				continue;
			}
			std::size_t const n = std::size_t(std::min<std::uint64_t>(pdvLeft, size));
			value(data, n);
			data += n;
			size -= n;
			pdvLeft -= n;
			if (pdvLeft == 0)
				endPdv();
		}
	}

	// The end of a PDV: the last piece of a message is measured before any byte of it is handed on.
	void endPdv()
	{
		pdvHave = 0;
		if ((pdv[5] & 2) == 0 || !refusal.empty())
			return;
		if ((pdv[5] & 1) != 0)
		{
			lastCommand = 0;
			if (OFCondition const measured = measureMessage(command, EXS_LittleEndianImplicit, &lastCommand);
				measured.bad())
				refuse(measured);
			command.clear();
			commandWalk.reset();
			commandOpen = false;
			return;
		}
		auto const found = dataSets_.find(pdv[4]);
		if (found == dataSets_.end())
			return;
		if (found->second.held)
			if (OFCondition const measured = measureMessage(found->second.bytes, found->second.syntax, nullptr);
				measured.bad())
				refuse(measured);
		dataSets_.erase(found);
	}

	// Once a PDU passed whole: what arrived up to its end may be handed on unless a message it holds a part of is
	// still being held. Any other PDU (a release, an abort) ends the messages under way, as it ends them for the
	// toolkit: it is handed on at once.
	void pduWhole(unsigned char type)
	{
		pdvHave = 0;
		pdvLeft = 0;
		if (type != dataPdu && holding())
		{
			// What was held of them is dropped unparsed: the toolkit never gets a part of a message.
			std::size_t const from = taken + releasable;
			std::size_t const to = std::size_t(in.pduStart() - pendingStart);
			if (to > from)
			{
				pending.erase(pending.begin() + std::ptrdiff_t(from), pending.begin() + std::ptrdiff_t(to));
				pendingStart += to - from;
			}
			command.clear();
			commandWalk.reset();
			commandOpen = false;
			dataSets_.clear();
		}
		if (!holding())
			releasable = std::size_t(in.consumed() - pendingStart) - taken;
	}
};

MessageNestingGate::MessageNestingGate(bool dataSets)
	: m_state(std::make_unique<State>())
{
	m_state->dataSets = dataSets;
}

MessageNestingGate::~MessageNestingGate() = default;

bool MessageNestingGate::refused() const
{
	return !m_state->refusal.empty();
}

std::string const& MessageNestingGate::refusal() const
{
	return m_state->refusal;
}

bool MessageNestingGate::associated() const
{
	return m_state->associated;
}

bool MessageNestingGate::outOfOrder() const
{
	return m_state->outOfOrder;
}

void MessageNestingGate::sent(void const* data, std::size_t size)
{
	State& s = *m_state;
	s.out.feed(
		static_cast<unsigned char const*>(data), size,
		[&s](unsigned char type, unsigned char const* body, std::size_t n) {
			if (type == acceptPdu)
				s.acceptBody(body, n);
			return true;
		},
		[&s](unsigned char type) {
			if (type == acceptPdu)
				s.acceptWhole();
		});
}

bool MessageNestingGate::received(void const* data, std::size_t size)
{
	State& s = *m_state;
	if (refused())
		return false;
	// What was taken goes, once it is most of what is kept.
	if (s.taken > 0 && s.taken >= s.pending.size() / 2)
	{
		s.pending.erase(s.pending.begin(), s.pending.begin() + std::ptrdiff_t(s.taken));
		s.pendingStart += s.taken;
		s.taken = 0;
	}
	auto const* bytes = static_cast<unsigned char const*>(data);
	s.pending.insert(s.pending.end(), bytes, bytes + size);
	s.in.feed(
		bytes, size,
		[&s](unsigned char type, unsigned char const* body, std::size_t n) {
			if (type == acceptPdu)
				s.acceptBody(body, n);
			else if (type == dataPdu)
				s.dataBody(body, n);
			return s.refusal.empty();
		},
		[&s](unsigned char type) {
			if (type == acceptPdu)
				s.acceptWhole();
			s.pduWhole(type);
		});
	if (refused())
	{
		s.pending.clear();
		s.releasable = 0;
	}
	return !refused();
}

std::size_t MessageNestingGate::take(void* buffer, std::size_t size)
{
	State& s = *m_state;
	std::size_t const n = std::min(size, s.releasable);
	if (n == 0)
		return 0;
	std::memcpy(buffer, s.pending.data() + s.taken, n);
	s.taken += n;
	s.releasable -= n;
	return n;
}

std::size_t MessageNestingGate::releasable() const
{
	return m_state->releasable;
}

bool MessageNestingGate::holds() const
{
	return m_state->pending.size() > m_state->taken;
}


OFCondition walkBeforeRead(void const* data, std::size_t size, FrameItemsRange* frameItems)
{
	if (frameItems)
		*frameItems = FrameItemsRange{};
	if (!data || size == 0)
		return EC_Normal;
	MemorySource source(data, size);
	return check(source, false, frameItems);
}

OFCondition walkMetaBeforeRead(void const* data, std::size_t size)
{
	if (!data || size == 0)
		return EC_Normal;
	MemorySource source(data, size);
	return check(source, true);
}

namespace {

/// Reads share the setting of UN content; a re-read that switches it takes it alone. A re-read that waits holds
/// off reads that have not begun, so a folder of many reads cannot keep it waiting. A thread that holds it already
/// (a re-read reads through the same functions) does not take it again.
class UnknownContentSetting
{
public:
	static UnknownContentSetting& instance()
	{
		static UnknownContentSetting setting;
		return setting;
	}

	bool lockShared()
	{
		if (t_held > 0)
		{
			++t_held;
			return false;
		}
		std::unique_lock<std::mutex> lock(m_mutex);
		m_changed.wait(lock, [&] { return free(!m_switching && m_waiting == 0, false); });
		++m_readers;
		t_held = 1;
		return true;
	}
	void unlockShared(bool held)
	{
		--t_held;
		if (!held)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		if (--m_readers == 0)
			m_changed.notify_all();
	}
	void lock()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		++m_waiting;
		m_changed.wait(lock, [&] { return free(!m_switching && m_readers == 0, true); });
		--m_waiting;
		m_switching = true;
		++t_held;
	}
	void unlock()
	{
		--t_held;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_switching = false;
		m_changed.notify_all();
	}

	void setObserver(std::function<void(bool)> observer)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_observer = std::move(observer);
	}

private:
	/// `isFree`, told to the observer when it is not.
	bool free(bool isFree, bool reRead) const
	{
		if (!isFree && m_observer)
			m_observer(reRead);
		return isFree;
	}

	std::mutex m_mutex;
	std::condition_variable m_changed;
	std::function<void(bool)> m_observer;
	std::size_t m_readers = 0;
	std::size_t m_waiting = 0;
	bool m_switching = false;
	static thread_local std::size_t t_held;
};

thread_local std::size_t UnknownContentSetting::t_held = 0;

} // namespace

SteadyUnknownContent::SteadyUnknownContent()
	: m_held(UnknownContentSetting::instance().lockShared())
{}

SteadyUnknownContent::~SteadyUnknownContent()
{
	UnknownContentSetting::instance().unlockShared(m_held);
}

void setUnknownContentWaitObserver(std::function<void(bool reRead)> observer)
{
	UnknownContentSetting::instance().setObserver(std::move(observer));
}

bool readWithoutCp246(std::function<void()> const& read)
{
	UnknownContentSetting& setting = UnknownContentSetting::instance();
	setting.lock();
	struct Unlock
	{
		UnknownContentSetting& setting;
		~Unlock()
		{
			dcmEnableCP246Support.set(OFTrue);
			setting.unlock();
		}
	};
	if (!dcmEnableCP246Support.get())
	{
		setting.unlock();
		return false;
	}
	Unlock const unlock{setting};
	dcmEnableCP246Support.set(OFFalse);
	read();
	return true;
}

E_TransferSyntax metaTransferSyntax(DcmInputStream& stream, std::uint64_t& datasetStart)
{
	DcmMetaInfo meta;
	meta.transferInit();
	OFCondition const condition = meta.read(stream, EXS_Unknown, EGL_noChange, 4096);
	meta.transferEnd();
	datasetStart = std::uint64_t(std::max<offile_off_t>(stream.tell(), 0));
	if (condition.bad())
		return EXS_Unknown;
	// The toolkit takes the first Transfer Syntax UID it finds, looking into sequences too.
	DcmStack stack;
	if (meta.search(DCM_TransferSyntaxUID, stack).bad() || stack.top()->ident() != EVR_UI)
		return EXS_Unknown;
	char* uid = nullptr;
	if (static_cast<DcmElement*>(stack.top())->getString(uid).bad() || !uid)
		return EXS_Unknown;
	return DcmXfer(uid).getXfer();
}

std::string openFilePath(int fd)
{
	return "/proc/self/fd/" + std::to_string(fd);
}

OFCondition walkOpenFileBeforeRead(int fd, FrameItemsRange* frameItems)
{
	if (frameItems)
		*frameItems = FrameItemsRange{};
	// A file that cannot be opened is the toolkit's to report when it opens it.
	if (fd < 0)
		return EC_Normal;
	FileSource source(fd);
	return check(source, false, frameItems);
}

OFCondition walkFileBeforeRead(std::string const& path, FrameItemsRange* frameItems)
{
	int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	OFCondition const condition = walkOpenFileBeforeRead(fd, frameItems);
	if (fd >= 0)
		::close(fd);
	return condition;
}

} // namespace Vexaluma::Dicom
