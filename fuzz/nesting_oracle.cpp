// The nesting guard beside the toolkit's own read of the same bytes. Whatever the guard passes as bytes in memory
// (memory buffers and multipart parts), as an open file (files, folders and DICOMDIRs) or as the head that a look at
// the transfer syntax reads, the toolkit must not parse into a tree nested deeper than the bound, in either of its
// readings of UN content. The toolkit reads on a thread with a large stack: a miss of the guard is a failed run, not a
// crash of the fuzzer.
#include "FuzzSupport.h"

#include "Common/NestingOracle.h"

#include <Dicom/DicomNestingDepth.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

using Vexaluma::Dicom::maxSequenceDepth;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

namespace {

[[noreturn]] void missed(char const* road, std::size_t depth)
{
	std::fprintf(stderr, "nesting guard: %s passed bytes the toolkit nests %zu levels deep\n", road, depth);
	__builtin_trap();
}

// The bytes as an open file, as the file road reads them.
bool filePasses(std::uint8_t const* data, std::size_t size)
{
	static int const fd = ::memfd_create("nesting-oracle", MFD_CLOEXEC);
	if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size))
		__builtin_trap();
	return Vexaluma::Dicom::checkOpenFileNestingDepth(fd).good();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	bool const memory = Vexaluma::Dicom::checkNestingDepth(data, size).good();
	bool const file = filePasses(data, size);
	if (memory != file)
	{
		std::fprintf(stderr, "nesting guard: bytes in memory %s, the same bytes in a file %s\n",
			memory ? "passed" : "refused", file ? "passed" : "refused");
		__builtin_trap();
	}
	if (Vexaluma::Dicom::checkMetaNestingDepth(data, size).good())
		if (std::size_t const depth = Vexaluma::Test::toolkitMetaDepth(data, size); depth > maxSequenceDepth)
			missed("the head", depth);
	if (memory)
		if (std::size_t const depth = Vexaluma::Test::toolkitDepth(data, size); depth > maxSequenceDepth)
			missed("the walk", depth);
	return 0;
}
