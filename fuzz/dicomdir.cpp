// A DICOMDIR file read through the location reader: the file is parsed into the cache, its directory
// records are walked and every image record's file ID is resolved below the DICOMDIR's folder.
#include "FuzzSupport.h"

#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/RTStructureRegistration.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	Vexaluma::Dicom::registerRTStructureTypes();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	static std::string const path = Vexaluma::Fuzz::writeScratchFile("DICOMDIR", nullptr, 0);
	Vexaluma::Fuzz::writeScratchFile("DICOMDIR", data, size);
	Vexaluma::DicomIOAlgorithmFile algorithm(nullptr, Vexaluma::IoAlgorithm::Read);
	algorithm.setLocation(path);
	algorithm.compute();
	return 0;
}
