// The measured bound on nesting beside the toolkit's own read of the same bytes. Whatever the roads that parse outside
// bytes pass, as bytes in memory (memory buffers, multipart parts, received data sets) or as a file (files, folders and
// DICOMDIRs), the toolkit must not parse into a tree nested deeper than the bound in the same reading of UN content;
// each is tried in both. The toolkit reads on a thread with a large stack: a miss of the bound is a failed run, not a
// crash of the fuzzer; the roads read on this thread, bounded by their own streams.
#include "FuzzSupport.h"

#include "Common/NestingOracle.h"

#include <Dicom/DicomArrivedDataset.h>
#include <Dicom/DicomFileIdentity.h>
#include <Dicom/DicomNestingDepth.h>
#include <Dicom/DicomUtils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using Vexaluma::Dicom::maxSequenceDepth;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

namespace {

[[noreturn]] void missed(char const* road, bool cp246, std::size_t depth)
{
	std::fprintf(stderr, "nesting bound: %s passed bytes the toolkit nests %zu levels deep (CP 246 support %s)\n",
		road, depth, cp246 ? "on" : "off");
	__builtin_trap();
}

// The bytes as a file, as the file road reads them.
bool filePasses(std::uint8_t const* data, std::size_t size)
{
	static int const fd = ::memfd_create("nesting-oracle", MFD_CLOEXEC);
	if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size))
		__builtin_trap();
	Vexaluma::Dicom::ArrivingFileFormat fileFormat;
	Vexaluma::Dicom::FileIdentity identity;
	return Vexaluma::Dicom::readFileLeavingValues(fileFormat, "/proc/self/fd/" + std::to_string(fd), 4096, identity)
		.good();
}

bool memoryPasses(std::uint8_t const* data, std::size_t size)
{
	Vexaluma::Dicom::ArrivingFileFormat fileFormat;
	return Vexaluma::Dicom::Utils::readFromBuffer(fileFormat, data, size).good();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	for (bool cp246 : {true, false})
	{
		bool memory = false;
		bool file = false;
		auto const read = [&] {
			memory = memoryPasses(data, size);
			file = filePasses(data, size);
		};
		if (cp246)
			read();
		else if (!Vexaluma::Dicom::readWithoutCp246(read))
			continue;
		if (!memory && !file)
			continue;
		std::size_t const depth = Vexaluma::Test::toolkitRead(data, size, cp246).depth();
		if (depth > maxSequenceDepth)
			missed(memory ? "bytes in memory" : "the file", cp246, depth);
	}
	return 0;
}
