#pragma once
// Where the per-frame items of a dataset lie in its bytes, found before the toolkit reads them: the items of an
// enhanced object's Per-frame Functional Groups Sequence are held encoded (see HeldSequence) instead of parsed, and
// only a look at the bytes ahead of the read can tell the reader to pass over them. The look judges nothing: the read
// that follows bounds itself (see HidingInputStream), and holdFrameItems checks that the bytes found are the sequence,
// whole, before it holds them; where they are not, the dataset is read as the toolkit reads it.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>

namespace Vexaluma::Dicom {

/// Where the dataset's own Per-frame Functional Groups Sequence lies in its bytes: from the first byte of its header
/// up to the end of its value (its delimitation item included), in the syntax the meta information names. Empty when
/// the meta information names no syntax or a deflated one, when the dataset has no such sequence, has two before its
/// first element of a greater tag, or its bytes end before it does.
struct FrameItemsRange
{
	std::uint64_t start = 0;
	std::uint64_t end = 0;
	E_TransferSyntax syntax = EXS_Unknown;

	bool empty() const { return end <= start; }
};

/// The range in the `size` bytes at `data`, laid out as a file (preamble and meta information optional) whose meta
/// information names `named` (EXS_Unknown for none; see metaTransferSyntax) and whose dataset starts at `start`:
/// the reader has read them already.
FrameItemsRange frameItemsInMemory(void const* data, std::size_t size, E_TransferSyntax named, std::uint64_t start);

/// The range in the file open at `fd` (which stays open), read in pieces: long values are passed over, not read.
FrameItemsRange frameItemsInOpenFile(int fd);

} // namespace Vexaluma::Dicom
