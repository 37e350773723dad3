#pragma once
// A bound on how deep sequences nest in bytes that the toolkit is about to parse. The toolkit's reader recurses
// once per level (and so do the walks over what it builds), so data nested some thousands of levels deep ends
// the process on its stack. The check here walks the bytes once, without recursion, skipping long values by
// their lengths, and refuses such data before the toolkit sees it.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class OFCondition;

namespace Vexaluma::Dicom {

/// Sequences may nest this deep (a sequence of the dataset itself is level 1) on every road, a search's DICOM
/// JSON included: no real object comes near it, and every reader and walk of a dataset stays far from the end
/// of its stack.
constexpr std::size_t maxSequenceDepth = 64;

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

/// The same for the file at `path`, read in pieces: long values are skipped, not read.
OFCondition checkFileNestingDepth(std::string const& path, FrameItemsRange* frameItems = nullptr);

/// The same for the meta information alone: what a look at the transfer syntax that a file's head names parses.
OFCondition checkMetaNestingDepth(void const* data, std::size_t size);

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
