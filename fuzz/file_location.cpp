// A file on disk through the road that every host load of a file or folder takes: the folder scan, the cache's
// own parse (with its retry of sequences stored as UN), the character-set conversion, the IOD registry, the
// loader with every codec, and the metadata extensions (overlays, VOI LUT, real-world values and SUV,
// vendor and NM objects). Inputs of odd size are loaded as a folder, the others as a file.
#include "FuzzSupport.h"

#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomUtils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <filesystem>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	// What a file claims is checked the way the dataset target checks it; a file that the buffer reader
	// cannot parse still goes to the file road, which has ways of its own to read it.
	if (std::shared_ptr<DcmDataset> const dataset = Vexaluma::Dicom::Utils::datasetFromBuffer(data, size))
		if (!Vexaluma::Fuzz::claimsCheapPixels(*dataset))
			return 0;
	static std::string const folder = [] {
		std::string const path = Vexaluma::Fuzz::scratchFolder() + "/location";
		std::filesystem::create_directories(path);
		return path;
	}();
	std::string const file = Vexaluma::Fuzz::writeScratchFile("location/input.dcm", data, size);
	bool const asFolder = size % 2 == 1;
	Vexaluma::DicomIOAlgorithmFile algorithm(nullptr, Vexaluma::IoAlgorithm::Read);
	algorithm.setLocation(asFolder ? folder : file);
	algorithm.compute();
	Vexaluma::OwningDataList const output = algorithm.takeOutput();
	return 0;
}
