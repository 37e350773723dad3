#pragma once
// A bound on how deep sequences nest in what the toolkit parses of outside bytes. The toolkit's reader recurses once
// per level (and so do the walks over what it builds), so data nested some thousands of levels deep ends the process
// on its stack. The bound is measured, not predicted: every parse of outside bytes reads through a stream of ours
// that ends the read once it took maxReadStackBytes of stack (see HidingInputStream), and what it built is counted
// without recursion (checkBuiltDepth) before anything of ours walks it. On the association, whose messages the toolkit
// parses with streams of its own, each message is held until it is whole and parsed so first (MessageNestingGate).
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

/// The transfer syntax that the meta information at the start of `stream` names, found as the toolkit's reader of
/// files finds it (the first Transfer Syntax UID, in sequences too), or EXS_Unknown; `datasetStart` gets where the
/// dataset starts. The toolkit parses the meta information for it: `stream` must be one of ours, which bounds the
/// read's stack.
E_TransferSyntax metaTransferSyntax(DcmInputStream& stream, std::uint64_t& datasetStart);

/// A name of the file open at `fd` that opens that file, not whatever its path names now.
std::string openFilePath(int fd);

/// The toolkit reads the content of UN of undefined length in implicit VR little endian (its CP 246 support) or,
/// with that switched off, in the syntax around it: one setting for the whole process, which it reads at each such
/// element. A read of a file or of bytes in memory holds the setting steady from the look for its per-frame items
/// (see DicomFrameItems.h) to the end of its parse, so that no parse reads some elements one way and some the
/// other.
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
/// for it), and switches it on again. False, without running `read`, when it is off already or this thread holds the
/// setting (a read or a re-read under way on it).
bool readWithoutCp246(std::function<void()> const& read);

/// Called on the waiting thread, under the setting's own lock, each time a read (`reRead` false) or a re-read
/// (`reRead` true) finds that it has to wait for the setting: tests learn so that a thread waits, not only that it
/// has not gone on yet. It must not take the setting itself. Null: none.
void setUnknownContentWaitObserver(std::function<void(bool reRead)> observer);

} // namespace Vexaluma::Dicom
