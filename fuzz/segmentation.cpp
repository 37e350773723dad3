// A Segmentation Storage or Label Map Segmentation Storage dataset in memory through its importer into a label
// map, as the IO algorithm hands it over: selected by SOP class, exceptions of the importer caught and recorded
// by the caller.
#include "FuzzSupport.h"

#include <Dicom/DicomIOD_SegmentationStorage.h>
#include <Dicom/DicomSegIoAlgorithm.h>
#include <Dicom/DicomUtils.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstring>
#include <exception>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	std::shared_ptr<DcmDataset> const dataset = Vexaluma::Dicom::Utils::datasetFromBuffer(data, size);
	if (!dataset)
		return 0;
	OFString sopClass;
	if (dataset->findAndGetOFString(DCM_SOPClassUID, sopClass).bad() ||
		(sopClass != UID_SegmentationStorage && sopClass != Vexaluma::Dicom::labelMapSegmentationStorageUid))
		return 0;
	Vexaluma::Dicom::ErrorRecorder recorder;
	recorder.registerErrorHandler([](Vexaluma::Dicom::Error const&) {});
	try
	{
		Vexaluma::Dicom::DicomSegIoAlgorithm importer;
		std::unique_ptr<Vexaluma::SharedImageSet> const set = importer.loadFromDataset(*dataset, nullptr, &recorder);
	}
	catch (std::exception const&)
	{}
	return 0;
}
