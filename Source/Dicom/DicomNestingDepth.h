#pragma once
// A bound on how deep sequences nest in what the toolkit parses of outside bytes. The toolkit's reader recurses once
// per level (and so do the walks over what it builds), so data nested some thousands of levels deep ends the process
// on its stack. The bound is measured, not predicted: every parse of outside bytes reads through a stream of ours
// that ends the read once it took maxReadStackBytes of stack (see HidingInputStream), and what it built is counted
// without recursion (checkBuiltDepth) before anything of ours walks it. On the association, whose messages the toolkit
// parses with streams of its own, each message is held until it is whole and parsed so first (MessageNestingGate).
//
// Beside that, a walk of the bytes before the toolkit reads them gives what no parse gives beforehand: what sorting
// the elements into tag order will cost (ElementOrder), and where the per-frame items lie, to be held unparsed.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DcmInputStream;
class DcmObject;
class OFCondition;

namespace Vexaluma::Dicom {

/// Sequences may nest this deep (a sequence of the dataset itself is level 1) on every road, a search's DICOM
/// JSON included: no real object comes near it, and every reader and walk of a dataset stays far from the end
/// of its stack.
constexpr std::size_t maxSequenceDepth = 64;

/// The stack that one read of the toolkit may take: a bound on its recursion measured as it reads. A level of nesting
/// takes the toolkit's reader well under 4 KiB (more with sanitizers), so data nested to maxSequenceDepth is read far
/// within it, and every thread that reads has many times more.
constexpr std::size_t maxReadStackBytes = std::size_t(1) << 20;

/// The refusal of data nested too deep, with its record.
OFCondition nestingTooDeep();

/// How deep the sequences of what the toolkit built nest below `object` (a sequence of `object` itself is level 1),
/// counted with a list of open containers instead of recursion. A sequence whose items are still held (see
/// HeldSequence) counts as one level: its items were counted when they were held.
std::size_t builtSequenceDepth(DcmObject& object);

/// nestingTooDeep() when the sequences built below `object` nest deeper than maxSequenceDepth less `levelsAbove`
/// (the levels of sequences `object` is in), else EC_Normal. Every parse of outside bytes ends with it, before
/// anything of ours walks what was built: the stack bound of our streams stops a read that goes far deeper, this
/// refuses what went deeper than the bound within it.
OFCondition checkBuiltDepth(DcmObject& object, std::size_t levelsAbove = 0);

/// Where the dataset's own Per-frame Functional Groups Sequence lies in the bytes walked: from the first byte of its
/// header up to the end of its value (its delimitation item included), in the syntax the meta information names.
struct FrameItemsRange
{
	std::uint64_t start = 0;
	std::uint64_t end = 0;
	E_TransferSyntax syntax = EXS_Unknown;
};

/// EC_Normal unless the elements of the `size` bytes at `data` are so far out of tag order that the toolkit's sort
/// would cost more than ElementOrder allows, walked as the toolkit reads a file: preamble and meta information
/// optional, the dataset in the syntax the meta information names (inflated first when it is deflated), or in each
/// syntax the toolkit could detect when it names none. Data that ends early or does not parse passes: the toolkit's
/// reader reports that itself. How deep the data nests is not judged here: the read measures it.
/// `frameItems`, when given, gets where the dataset's Per-frame Functional Groups Sequence lies, or a range that
/// is empty when the meta information names no syntax or a deflated one, when the dataset has no such sequence, has
/// two, or its bytes end before it does.
OFCondition walkBeforeRead(void const* data, std::size_t size, FrameItemsRange* frameItems = nullptr);

/// The same for the file at `path`, read in pieces: long values are skipped, not read. What the toolkit then opens
/// at that path may be another file: a reader opens the file once and checks it with walkOpenFileBeforeRead.
OFCondition walkFileBeforeRead(std::string const& path, FrameItemsRange* frameItems = nullptr);

/// The same for the file open at `fd` (which stays open): the toolkit reads the same file through
/// openFilePath(fd), whatever becomes of its path.
OFCondition walkOpenFileBeforeRead(int fd, FrameItemsRange* frameItems = nullptr);

/// The transfer syntax that the meta information at the start of `stream` names, found as the toolkit's reader of
/// files finds it (the first Transfer Syntax UID, in sequences too), or EXS_Unknown; `datasetStart` gets where the
/// dataset starts. The toolkit parses the meta information for it: `stream` must be one of ours, which bounds the
/// read's stack.
E_TransferSyntax metaTransferSyntax(DcmInputStream& stream, std::uint64_t& datasetStart);

/// A name of the file open at `fd` that opens that file, not whatever its path names now.
std::string openFilePath(int fd);

/// The same for the meta information alone: what a look at the transfer syntax that a file's head names parses.
OFCondition walkMetaBeforeRead(void const* data, std::size_t size);

/// The toolkit reads the content of UN of undefined length in implicit VR little endian (its CP 246 support) or,
/// with that switched off, in the syntax around it: one setting for the whole process, which it reads at each such
/// element. The walks here take both readings; a read of a file or of bytes in memory holds the setting steady from
/// its walk to the end of its parse, so that no parse reads some elements one way and some the other.
class SteadyUnknownContent
{
public:
	SteadyUnknownContent();
	~SteadyUnknownContent();
	SteadyUnknownContent(SteadyUnknownContent const&) = delete;
	SteadyUnknownContent& operator=(SteadyUnknownContent const&) = delete;

private:
	bool m_held;
};

/// Runs `read` with that support switched off, once the reads under way ended and before the next begin (they wait
/// for it), and switches it on again. False, without running `read`, when it is off already.
bool readWithoutCp246(std::function<void()> const& read);

/// Called on the waiting thread, under the setting's own lock, each time a read (`reRead` false) or a re-read
/// (`reRead` true) finds that it has to wait for the setting: tests learn so that a thread waits, not only that it
/// has not gone on yet. It must not take the setting itself. Null: none.
void setUnknownContentWaitObserver(std::function<void(bool reRead)> observer);

/// Follows the messages of one association through the bytes that pass its connection, both ways, and holds each
/// command set and data set that arrives until it is whole: the toolkit parses a message while it receives it, with
/// streams of its own, so nothing of a message reaches it before the message was parsed here, through a stream of
/// ours that ends a read once it took maxReadStackBytes of stack, and what that parse built was counted without
/// recursion. A message nested deeper than maxSequenceDepth, or whose elements are too far out of tag order (see
/// ElementOrder), is refused, and none of its bytes are handed on. The bytes must start at the start of the
/// association. A data set is parsed in the transfer syntax that the A-ASSOCIATE-AC accepted for its presentation
/// context; one on a context that was not accepted, or in a deflated syntax, is refused. `dataSets` false (the storage
/// SCP): the data set of a C-STORE request passes as it arrives, since it is received unparsed and read by our own
/// reader (see Utils::readWrittenInMemory); every other message is held.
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
	/// in the order they arrived; 0 when there are none yet.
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
	/// Whether what was refused holds elements too far out of tag order (see ElementOrder) rather than nested too deep.
	bool outOfOrder() const;

private:
	struct State;
	std::unique_ptr<State> m_state;
};

} // namespace Vexaluma::Dicom
