#pragma once
// The toolkit's own read of bytes, the judge of every guard that predicts how deep the toolkit's reader will
// recurse: the bytes are read as the toolkit reads a file (preamble and meta information optional, the dataset in
// the syntax the meta information names or the one it detects), on a thread whose stack holds tens of thousands of
// levels, and the depth of the tree it parsed is counted without recursion. The tree is destroyed on that thread too:
// its destructor recurses as the reader does.
#include <cstddef>
#include <functional>

class DcmInputStream;
class DcmItem;

namespace Vexaluma::Test {

struct ToolkitRead
{
	/// Sequences nested in the meta information and in the dataset (a sequence of the dataset itself is level 1).
	std::size_t metaDepth = 0;
	std::size_t datasetDepth = 0;
	std::size_t depth() const { return metaDepth > datasetDepth ? metaDepth : datasetDepth; }
};

/// How deep the sequences of what `item` holds nest, counted without recursion.
std::size_t sequenceDepth(DcmItem& item);

/// Runs `work` on a thread with a stack of a gigabyte (one for the process, started on first use) and waits for it.
void onLargeStack(std::function<void()> const& work);

/// The toolkit's read of the `size` bytes at `data` as a file, with its reading of UN content of undefined length
/// as implicit VR switched on (`cp246`) or off, on a large stack.
ToolkitRead toolkitRead(void const* data, std::size_t size, bool cp246 = true);

/// The deeper of the toolkit's two readings: what a guard must bound whatever the process-wide setting is.
std::size_t toolkitDepth(void const* data, std::size_t size);

/// The toolkit's read of meta information alone from the start of the bytes, as a look at the transfer syntax that
/// the head of a file names reads it: the depth of what it parsed.
std::size_t toolkitMetaDepth(void const* data, std::size_t size);

} // namespace Vexaluma::Test
