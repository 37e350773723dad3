// Two copies of an instance arriving at the storage SCP one after the other: the first is kept as it was
// encoded and read back, the second compared with it by content on the comparing thread, whatever each holds
// (group lengths at any depth, sequences, encapsulated or native pixel data in any syntax). The input is a
// 4-byte little-endian length, the first copy's bytes and the second copy's; a length beyond the input makes
// both copies the same bytes. Each copy is parsed as the loader parses a buffer.
#include "FuzzSupport.h"

#include <Dicom/DicomInstanceArrivals.h>
#include <Dicom/DicomUtils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	if (size < 4)
		return 0;
	std::size_t const claimed = std::size_t(data[0]) | (std::size_t(data[1]) << 8) | (std::size_t(data[2]) << 16) |
		(std::size_t(data[3]) << 24);
	data += 4;
	size -= 4;
	std::size_t const firstSize = claimed <= size ? claimed : size;
	std::uint8_t const* second = claimed <= size ? data + firstSize : data;
	std::size_t const secondSize = claimed <= size ? size - firstSize : size;
	auto first = Vexaluma::Dicom::Utils::datasetFromBuffer(data, firstSize);
	auto other = Vexaluma::Dicom::Utils::datasetFromBuffer(second, secondSize);
	if (!first || !other || !Vexaluma::Fuzz::claimsCheapPixels(*first) || !Vexaluma::Fuzz::claimsCheapPixels(*other))
		return 0;
	Vexaluma::InstanceArrivals arrivals(Vexaluma::Fuzz::scratchFolder(), {});
	auto firstCopy = std::make_unique<DcmDataset>(*first);
	auto secondCopy = std::make_unique<DcmDataset>(*other);
	using Arrival = Vexaluma::InstanceArrivals::Arrival;
	if (arrivals.arrive("1.2.3", firstCopy) != Arrival::First || arrivals.arrive("1.2.3", secondCopy) != Arrival::Again)
		__builtin_trap(); // the first copy is handed on, the second taken
	arrivals.conflicting();
	return 0;
}
