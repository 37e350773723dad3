// A file in memory through the whole loading road: parsing, the IOD registry, series grouping, frame
// sorting and pixel conversion with every registered codec, and the metadata extensions.
#include "FuzzSupport.h"

#include <Dicom/DicomLoader.h>
#include <Dicom/DicomUtils.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	using Vexaluma::DicomLoader;
	// Parsed once here, the way the loader parses a buffer, so that the claimed size is known before loading.
	std::shared_ptr<DcmDataset> dataset = Vexaluma::Dicom::Utils::datasetFromBuffer(data, size);
	if (!dataset || !Vexaluma::Fuzz::claimsCheapPixels(*dataset))
		return 0;
	DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{std::move(dataset)}, nullptr, {"input"});
	loader.registerErrorHandler([](Vexaluma::Dicom::Error const&) {});
	loader.loadDescriptors();
	auto const sets = loader.loadImagesWithAdditionalData();
	return 0;
}
