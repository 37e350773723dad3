#pragma once
// What every fuzz target needs before its first input: a quiet toolkit and framework log (a fuzzer runs
// millions of inputs, and most of them are reported as broken), one thread per loop so that a fault
// reproduces with its input, the codecs in the toolkit's list, and settings kept in a folder of this
// process instead of the user's own.
#include <cstddef>
#include <cstdint>
#include <string>

class DcmDataset;

namespace Vexaluma::Fuzz {

/// Called once from LLVMFuzzerInitialize.
void initialise();

/// A folder of this process that is removed at exit; created on first use.
std::string const& scratchFolder();

/// Writes the bytes to a file in the scratch folder and returns its path.
std::string writeScratchFile(std::string const& name, std::uint8_t const* data, std::size_t size);

/// Whether the pixels that the dataset claims are cheap enough to decode in one run: a small file that asks
/// for gigabytes of pixels would spend every run clearing memory, and large images start threads of the
/// decoders' own, whose faults would not reproduce with their input.
bool claimsCheapPixels(DcmDataset& dataset);

} // namespace Vexaluma::Fuzz
