#pragma once
// A bound on how deep sequences nest in bytes that the toolkit is about to parse. The toolkit's reader recurses
// once per level (and so do the walks over what it builds), so data nested some thousands of levels deep ends
// the process on its stack. The check here walks the bytes once, without recursion, skipping long values by
// their lengths, and refuses such data before the toolkit sees it.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DcmInputStream;
class OFCondition;

namespace Vexaluma::Dicom {

/// Sequences may nest this deep (a sequence of the dataset itself is level 1) on every road, a search's DICOM
/// JSON included: no real object comes near it, and every reader and walk of a dataset stays far from the end
/// of its stack.
constexpr std::size_t maxSequenceDepth = 64;

/// The stack that one read of the toolkit may take on the roads that hand it their own stream (files, folders,
/// DICOMDIRs, bytes in memory): a bound on its recursion that holds whatever the walk here predicts. A level of
/// nesting takes the toolkit's reader well under 4 KiB (more with sanitizers), so data nested to maxSequenceDepth is
/// read far within it, and every thread that reads has many times more.
constexpr std::size_t maxReadStackBytes = std::size_t(1) << 20;

/// The refusal of data nested too deep, with its record.
OFCondition nestingTooDeep();

/// Where the dataset's own Per-frame Functional Groups Sequence lies in the bytes walked: from the first byte of its
/// header up to the end of its value (its delimitation item included), in the syntax the meta information names.
struct FrameItemsRange
{
	std::uint64_t start = 0;
	std::uint64_t end = 0;
	E_TransferSyntax syntax = EXS_Unknown;
};

/// EC_Normal unless sequences nest deeper than maxSequenceDepth in the `size` bytes at `data`, read as the
/// toolkit reads a file: preamble and meta information optional, the dataset in the syntax the meta
/// information names (inflated first when it is deflated), or in each syntax the toolkit could detect when it
/// names none. Data that ends early or does not parse passes: the toolkit's reader reports that itself.
/// `frameItems`, when given, gets where the dataset's Per-frame Functional Groups Sequence lies, or a range that
/// is empty when the meta information names no syntax or a deflated one, when the dataset has no such sequence, has
/// two, or its bytes end before it does.
OFCondition checkNestingDepth(void const* data, std::size_t size, FrameItemsRange* frameItems = nullptr);

/// The same for the file at `path`, read in pieces: long values are skipped, not read. What the toolkit then opens
/// at that path may be another file: a reader opens the file once and checks it with checkOpenFileNestingDepth.
OFCondition checkFileNestingDepth(std::string const& path, FrameItemsRange* frameItems = nullptr);

/// The same for the file open at `fd` (which stays open): the toolkit reads the same file through
/// openFilePath(fd), whatever becomes of its path.
OFCondition checkOpenFileNestingDepth(int fd, FrameItemsRange* frameItems = nullptr);

/// The transfer syntax that the meta information at the start of `stream` names, found as the toolkit's reader of
/// files finds it (the first Transfer Syntax UID, in sequences too), or EXS_Unknown; `datasetStart` gets where the
/// dataset starts. The toolkit parses the meta information for it: it must have passed checkMetaNestingDepth.
E_TransferSyntax metaTransferSyntax(DcmInputStream& stream, std::uint64_t& datasetStart);

/// A name of the file open at `fd` that opens that file, not whatever its path names now.
std::string openFilePath(int fd);

/// The same for the meta information alone: what a look at the transfer syntax that a file's head names parses.
OFCondition checkMetaNestingDepth(void const* data, std::size_t size);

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

/// Follows the messages of one association through the bytes that pass its connection, both ways, and looks at each
/// command set (and, when asked to, each data set) that arrives, as it arrives: the toolkit parses a message while
/// it receives it, so a connection must hand it nothing more once a message nests deeper than maxSequenceDepth.
/// The bytes must start at the start of the association. A data set is walked in the transfer syntax that the
/// A-ASSOCIATE-AC accepted for its presentation context, read as the toolkit reads that PDU; one on a context that
/// was not accepted, or in a syntax the walk cannot follow (a deflated one), is refused.
class MessageNestingGate
{
public:
	explicit MessageNestingGate(bool dataSets);
	~MessageNestingGate();
	MessageNestingGate(MessageNestingGate const&) = delete;
	MessageNestingGate& operator=(MessageNestingGate const&) = delete;

	/// What this side sent: an A-ASSOCIATE-AC it sent names the transfer syntaxes of the data sets to come.
	void sent(void const* data, std::size_t size);
	/// What arrived; false from the bytes on that make a message nest too deep (none of them may be handed on).
	bool received(void const* data, std::size_t size);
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
