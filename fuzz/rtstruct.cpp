// An RT Structure Set in memory through its importer: ROIs, their contours and colours into point clouds.
#include "FuzzSupport.h"

#include <Dicom/DicomUtils.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/RTStructureRegistration.h>

#include <VexalumaFramework/Data/DataList.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	Vexaluma::Dicom::registerRTStructureTypes();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	std::shared_ptr<DcmDataset> const dataset = Vexaluma::Dicom::Utils::datasetFromBuffer(data, size);
	if (!dataset)
		return 0;
	Vexaluma::Dicom::RTStructureDatasetHandler handler;
	Vexaluma::Dicom::ErrorRecorder recorder;
	recorder.registerErrorHandler([](Vexaluma::Dicom::Error const&) {});
	// Only what the reader would hand it: datasets of its SOP class.
	if (handler.selectDatasets({dataset}).first.empty())
		return 0;
	Vexaluma::OwningDataList clouds = handler.loadFromDataset(*dataset, &recorder, nullptr);
	return 0;
}
