#include "Dicom/DicomMessageGate.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomReadWork.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Vexaluma::Dicom {

namespace {

// The fields of PDUs are big endian.
std::uint16_t read16(unsigned char const* p)
{
	return std::uint16_t(p[0] << 8 | p[1]);
}

std::uint32_t read32(unsigned char const* p)
{
	return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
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
					m_left = read32(m_header + 2);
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
					m_left = read16(m_head + 2);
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
				std::size_t const length = read16(&item[at + 2]);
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
/// The most bytes held at once that no whole message has passed: a held message of the largest size, with the headers
/// of its PDUs and PDVs, and a command set beside it. A peer that keeps sending past it (a PDU that states gigabytes, a
/// command set left open while a C-STORE's data set streams in) is refused, as the toolkit refuses a PDU longer than it
/// takes at its header.
constexpr std::size_t mostHeldBytes = mostHeldDataSetBytes + mostCommandBytes + (std::size_t(1) << 20);
/// The command field of a C-STORE request.
constexpr Uint16 storeRequest = 0x0001;

/// Parses a whole command set or data set as the toolkit's message layer will parse it, through a stream of ours that
/// ends the read once it took maxReadStackBytes of stack, or more processor time or memory than `work` allows, and
/// counts how deep what it built nests. EC_Normal, or why the message is refused; `commandField` gets the command
/// field of a command set.
OFCondition measureOnce(std::vector<unsigned char> const& bytes, E_TransferSyntax syntax, ReadWork& work,
	Uint16* commandField, std::size_t tailFrom, std::uint64_t* tailCost)
{
	Utils::MemoryInputStream stream(bytes.data(), offile_off_t(bytes.size()));
	stream.measureWith(work);
	stream.markFrom(tailFrom);
	DcmDataset message;
	message.transferInit();
	OFCondition const read = message.read(stream, syntax, EGL_noChange);
	message.transferEnd();
	if (tailCost)
		*tailCost = std::max(*tailCost, stream.sinceMark());
	if (stream.refused())
		return stream.status();
	if (OFCondition const depth = checkBuiltDepth(message); depth.bad())
		return depth;
	if (commandField && read.good())
		message.findAndGetUint16(DcmTagKey(0x0000, 0x0100), *commandField);
	return EC_Normal;
}

/// Whether the toolkit may read some of `bytes` otherwise in the other reading of UN content: in an explicit VR
/// syntax, a header of undefined length whose VR is not SQ (UN, or a VR the toolkit does not know). The toolkit
/// reads such a header as a tag, two bytes of VR, two reserved bytes that it passes over whatever they hold, and the
/// length; so every undefined length counts here but those of a sequence and of an item (whose tag comes right
/// before its length, with no VR). Any other four bytes before an undefined length count, whatever they are: a
/// doubtful case costs a second parse, never a miss. In implicit VR little endian both readings are the same.
bool readsUnknownContent(std::vector<unsigned char> const& bytes, E_TransferSyntax syntax)
{
	DcmXfer const xfer(syntax);
	if (!xfer.isExplicitVR())
		return false;
	bool const bigEndian = xfer.getByteOrder() == EBO_BigEndian;
	static constexpr unsigned char undefined[] = {0xFF, 0xFF, 0xFF, 0xFF};
	static constexpr unsigned char itemLittle[] = {0xFE, 0xFF, 0x00, 0xE0};
	static constexpr unsigned char itemBig[] = {0xFF, 0xFE, 0xE0, 0x00};
	unsigned char const* const item = bigEndian ? itemBig : itemLittle;
	for (auto at = bytes.begin() + std::min<std::ptrdiff_t>(4, std::ptrdiff_t(bytes.size()));;)
	{
		auto const found = std::search(at, bytes.end(), std::begin(undefined), std::end(undefined));
		if (found == bytes.end())
			return false;
		bool const sequence = found[-4] == 'S' && found[-3] == 'Q';
		if (!sequence && !std::equal(found - 4, found, item))
			return true;
		at = found + 1;
	}
}

} // namespace

OFCondition measureMessage(std::vector<unsigned char> const& bytes, E_TransferSyntax syntax, ReadWork& work,
	Uint16* commandField, std::size_t tailFrom, std::uint64_t* tailCost)
{
	OFCondition measured = EC_Normal;
	{
		SteadyUnknownContent const steady;
		measured = measureOnce(bytes, syntax, work, commandField, tailFrom, tailCost);
	}
	if (measured.good() && readsUnknownContent(bytes, syntax))
	{
		work.again();
		readWithoutCp246([&] { measured = measureOnce(bytes, syntax, work, nullptr, tailFrom, tailCost); });
	}
	return measured;
}


struct MessageNestingGate::State
{
	bool dataSets;
	std::string refusal; // empty while the connection is not refused
	bool associated = false;
	bool tooCostly = false; // refused for what its read cost, not its nesting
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
	bool commandOpen = false;
	Uint16 lastCommand = 0;
	// The data set that arrives on each presentation context: held until it is whole, or passed on as it arrives
	// where our own reader receives it unparsed (see MessageNestingGate).
	struct DataSet
	{
		bool held = true;
		std::vector<unsigned char> bytes;
		E_TransferSyntax syntax = EXS_Unknown;
		std::size_t firstPdv = 0; // where its first PDV lies in `pending`
		std::uint64_t pdu = 0; // the PDU its last piece came in (see `pdus`)
		std::size_t lastPduFrom = 0; // where the pieces of that PDU begin in `bytes`
	};
	std::map<unsigned char, DataSet> dataSets_;

	// Where the bytes that received() feeds lie in `pending`: the byte at `feeding` is at index `feedingAt`.
	unsigned char const* feeding = nullptr;
	std::size_t feedingAt = 0;
	std::size_t at(unsigned char const* data) const { return feedingAt + std::size_t(data - feeding); }
	std::size_t pdvAt = 0; // where the PDV under way lies in `pending` (its header)

	// The toolkit parses a data set while it receives it, PDU by PDU, on the thread that reads the connection and so
	// calls take(): the processor time that thread spends from the take() that hands it the data set's first PDU to
	// the one that hands it the last is its parse of all but the last PDU, which this gate measures there. What its
	// parse of the last PDU costs, after the last take(), is what the gate's own parse of those bytes cost: the time
	// the gate's parses left of the budget of the data set's bytes, less that, is what the toolkit's may take before.
	struct Watch
	{
		std::size_t start; // where the data set's first PDV lies in `pending`
		std::size_t last; // where its last PDU begins in `pending`
		std::uint64_t allowed; // processor time of the toolkit's parse, in nanoseconds
		std::int64_t began = -1; // the clock of the reading thread at the take() that handed the first PDV
	};
	std::deque<Watch> watches;
	std::uint64_t pdus = 0; // P-DATA-TF PDUs whole so far

	void acceptBody(unsigned char const* data, std::size_t size) { accept.feed(data, size); }

	void acceptWhole()
	{
		syntaxes = accept.accepted();
		accept = AcceptReader{};
		associated = true;
	}

	void refuse(OFCondition const& why)
	{
		if (isReadWorkRefusal(why))
		{
			tooCostly = true;
			// The record states what was measured, not what the message may hold: real data can cost as much.
			refusal = fmt::format("costs more processor time to read than its size allows ({})", why.text());
		}
		else if (isReadMemoryRefusal(why))
		{
			tooCostly = true;
			refusal = fmt::format("builds more in memory than its size allows ({})", why.text());
		}
		else
			refusal = fmt::format("nests sequences deeper than {} levels", maxSequenceDepth);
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

	// The first piece of a data set on `context`: held and parsed in the syntax accepted for its context, unless our
	// own reader receives it. One on a context that was not accepted, or in a syntax our parse does not take (a
	// deflated one), is not handed on.
	void openDataSet(unsigned char context)
	{
		DataSet& dataSet = dataSets_[context];
		dataSet.held = dataSets || lastCommand != storeRequest;
		dataSet.firstPdv = pdvAt;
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
	}

	// A piece of a PDV's value, of a command set or a data set.
	void value(unsigned char const* data, std::size_t size)
	{
		unsigned char const context = pdv[4];
		if ((pdv[5] & 1) != 0)
		{
			commandOpen = true;
			if (command.size() + size > mostCommandBytes)
			{
				refusal = fmt::format("sends a command set larger than {} MiB", mostCommandBytes >> 20);
				return;
			}
			command.insert(command.end(), data, data + size);
			return;
		}
		if (dataSets_.find(context) == dataSets_.end())
			openDataSet(context);
		if (!refusal.empty())
			return;
		DataSet& dataSet = dataSets_[context];
		if (!dataSet.held)
			return;
		if (dataSet.bytes.empty() || dataSet.pdu != pdus)
		{
			dataSet.pdu = pdus;
			dataSet.lastPduFrom = dataSet.bytes.size();
		}
		if (dataSet.bytes.size() + size > mostHeldDataSetBytes)
		{
			refusal =
				fmt::format("sends a data set larger than {} MiB where an answer was due", mostHeldDataSetBytes >> 20);
			return;
		}
		dataSet.bytes.insert(dataSet.bytes.end(), data, data + size);
	}

	// A piece of the body of a P-DATA-TF: PDV items, each a 4-byte length, a context ID, a message control header
	// (bit 0: command, bit 1: last piece of the message) and a piece of the message.
	void dataBody(unsigned char const* data, std::size_t size)
	{
		while (size > 0 && refusal.empty())
		{
			if (pdvHave < sizeof pdv)
			{
				if (pdvHave == 0)
					pdvAt = at(data);
				pdv[pdvHave++] = *data++;
				--size;
				if (pdvHave == sizeof pdv)
				{
					std::uint32_t const length = read32(pdv);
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
			// The toolkit parses a command set once it is whole, in implicit VR little endian as here, where both
			// readings of UN content are the same, and after the last byte was handed on: its parse cannot be
			// measured on the way, only foreseen from this one. Elements far out of tag order cost its message layer
			// up to about twice what they cost this parse (its parse copies what it sorts, and shares the processor
			// with whatever else runs), so this parse takes a third of what the bytes allow and leaves it the rest.
			lastCommand = 0;
			ReadWork work(3);
			if (OFCondition const measured = measureMessage(command, EXS_LittleEndianImplicit, work, &lastCommand);
				measured.bad())
				refuse(measured);
			command.clear();
			commandOpen = false;
			return;
		}
		auto const found = dataSets_.find(pdv[4]);
		if (found == dataSets_.end())
			return;
		DataSet const& dataSet = found->second;
		if (dataSet.held)
		{
			ReadWork work;
			std::uint64_t lastPduCost = 0;
			if (OFCondition const measured =
					measureMessage(dataSet.bytes, dataSet.syntax, work, nullptr, dataSet.lastPduFrom, &lastPduCost);
				measured.bad())
				refuse(measured);
			else if (std::uint64_t const left = work.leftNanoseconds(); left <= lastPduCost)
				refuse(readWorkRefusal());
			else
				watches.push_back({dataSet.firstPdv, std::size_t(in.pduStart() - pendingStart), left - lastPduCost});
		}
		dataSets_.erase(found);
	}

	// The first `count` bytes of `pending` were dropped: what lies after them moves to the front.
	void moved(std::size_t count)
	{
		auto const less = [count](std::size_t& index) { index = index > count ? index - count : 0; };
		for (Watch& watch : watches)
		{
			less(watch.start);
			less(watch.last);
		}
		less(pdvAt);
		for (auto& [context, dataSet] : dataSets_)
			less(dataSet.firstPdv);
	}

	// A take() of `n` bytes from `taken` on: false where the toolkit's parse of a data set handed on cost more than
	// its watch allows (the connection is then refused); else `n` is cut where the last PDU of a watched data set
	// begins, so that the take() that hands it comes after the toolkit parsed the rest.
	bool watchTake(std::size_t& n)
	{
		while (!watches.empty())
		{
			Watch& watch = watches.front();
			if (watch.began >= 0)
			{
				std::int64_t const now = threadProcessorNanoseconds();
				if (now > watch.began && std::uint64_t(now - watch.began) > watch.allowed)
				{
					refuse(readWorkRefusal());
					pending.clear();
					taken = 0;
					releasable = 0;
					watches.clear();
					return false;
				}
			}
			if (taken >= watch.last)
			{
				watches.pop_front();
				continue;
			}
			if (watch.began < 0 && taken + n > watch.start)
				watch.began = threadProcessorNanoseconds();
			n = std::min(n, watch.last - taken);
			break;
		}
		return true;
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
			commandOpen = false;
			dataSets_.clear();
		}
		if (type == dataPdu)
			++pdus;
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

bool MessageNestingGate::tooCostly() const
{
	return m_state->tooCostly;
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
		s.moved(s.taken);
		s.taken = 0;
	}
	auto const* bytes = static_cast<unsigned char const*>(data);
	s.pending.insert(s.pending.end(), bytes, bytes + size);
	s.feeding = bytes;
	s.feedingAt = s.pending.size() - size;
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
	if (!refused() && s.pending.size() - s.taken - s.releasable > mostHeldBytes)
		s.refusal = fmt::format("sends more than {} MiB that no whole message ends", mostHeldBytes >> 20);
	if (refused())
	{
		s.pending.clear();
		s.taken = 0;
		s.releasable = 0;
		s.watches.clear();
	}
	return !refused();
}

std::size_t MessageNestingGate::take(void* buffer, std::size_t size)
{
	State& s = *m_state;
	std::size_t n = std::min(size, s.releasable);
	if (n == 0 || !s.watchTake(n))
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

} // namespace Vexaluma::Dicom
