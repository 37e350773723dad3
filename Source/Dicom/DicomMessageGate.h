#pragma once
// A gate on the bytes that arrive on an association, in front of the toolkit's message layer.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OFCondition;

namespace Vexaluma::Dicom {

/// Follows the messages of one association through the bytes that pass its connection, both ways, and holds each
/// command set and data set that arrives until it is whole: the toolkit parses a message while it receives it, with
/// streams of its own, so nothing of a message reaches it before the message was parsed here, through a stream of
/// ours that ends a read once it took maxReadStackBytes of stack (or too much processor time or memory), and what that
/// parse built was counted without recursion. A message nested deeper than maxSequenceDepth, or whose read cost more
/// than ReadWork allows (elements far out of tag order, a great many empty items), is refused, and none of its bytes
/// are handed on. Every parse of a message counts against the one budget of its bytes: those here, and the toolkit's
/// own, which take() measures on the thread that reads the connection as the toolkit parses a data set PDU by PDU
/// (a command set, which the toolkit parses once it is whole in the same reading as here, gets a third). The bytes must
/// start at the start of the association. A data set is parsed in the transfer syntax that the A-ASSOCIATE-AC
/// accepted for its presentation context; one on a context that was not accepted, or in a deflated syntax, is
/// refused. `dataSets` false (the storage SCP): the data set of a C-STORE request passes as it arrives, since it is
/// received unparsed and read by our own reader (see Utils::readWrittenInMemory); every other message is held.
class MessageNestingGate
{
public:
	explicit MessageNestingGate(bool dataSets);
	~MessageNestingGate();
	MessageNestingGate(MessageNestingGate const&) = delete;
	MessageNestingGate& operator=(MessageNestingGate const&) = delete;

	/// What this side sent: an A-ASSOCIATE-AC it sent names the transfer syntaxes of the data sets to come.
	void sent(void const* data, std::size_t size);
	/// What arrived; false once a message is refused (none of its bytes is handed on).
	bool received(void const* data, std::size_t size);
	/// Copies up to `size` bytes of what arrived that may be handed on (every message they are part of passed),
	/// in the order they arrived; 0 when there are none yet, or once the toolkit's parse of a data set handed on
	/// cost more than its bytes allow (refused() then says so). Called on the thread that parses what it hands on.
	std::size_t take(void* buffer, std::size_t size);
	/// How many bytes take() can hand on now.
	std::size_t releasable() const;
	/// Whether any byte that arrived was not taken yet (handed on or held).
	bool holds() const;
	bool refused() const;
	/// Why, as the end of a sentence that begins with the peer ("nests sequences deeper than 64 levels"); empty
	/// while nothing is refused.
	std::string const& refusal() const;
	/// Whether an A-ASSOCIATE-AC passed, either way: the association is negotiated.
	bool associated() const;
	/// Whether what was refused cost too much to read, in time or memory (see ReadWork), rather than nested too deep.
	bool tooCostly() const;

private:
	struct State;
	std::unique_ptr<State> m_state;
};

class ReadWork;

/// Parses a whole command set or data set as the toolkit's message layer will, within `work`: the gate's measure of
/// a message. The toolkit may read UN content either way (a process-wide setting that a re-read of a file switches
/// while it reads), so a message that one reading may read otherwise is parsed in both, the two readings spending the
/// one budget `work`. EC_Normal, or why the message is refused; `commandField` gets the command field of a command set;
/// `tailCost` gets the most processor time that either reading spent on the bytes from `tailFrom` on.
OFCondition measureMessage(std::vector<unsigned char> const& bytes, E_TransferSyntax syntax, ReadWork& work,
	std::uint16_t* commandField = nullptr, std::size_t tailFrom = 0, std::uint64_t* tailCost = nullptr);

} // namespace Vexaluma::Dicom
