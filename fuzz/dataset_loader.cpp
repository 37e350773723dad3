// A file in memory through the whole loading road: parsing, the IOD registry, series grouping, frame
// sorting and pixel conversion with every registered codec, and the metadata extensions.
#include "FuzzSupport.h"

#include <Dicom/DicomLoader.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	using Vexaluma::DicomLoader;
	DicomLoader loader(std::vector<DicomLoader::RawBuffer>{{data, size}}, nullptr, {"input"});
	loader.registerErrorHandler([](Vexaluma::Dicom::Error const&) {});
	loader.loadDescriptors();
	auto const sets = loader.loadImagesWithAdditionalData();
	return 0;
}
