#include "Dicom/DatasetHandler.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

namespace Vexaluma::Dicom {

DatasetHandler::~DatasetHandler() = default;

std::pair<DatasetHandler::DatasetList, DatasetHandler::DatasetList> DatasetHandler::selectDatasetsBySopClass(
	DatasetList const& datasets, std::string const& sopClassUid) const
{
	std::pair<DatasetList, DatasetList> result;
	for (auto const& dataset : datasets)
	{
		if (!dataset)
			continue;
		OFString uid;
		dataset->findAndGetOFString(DCM_SOPClassUID, uid, 0, false);
		// Compared with the length: a UID that merely starts with the given one is another class.
		bool const taken = uid.length() == sopClassUid.size() &&
			sopClassUid.compare(0, std::string::npos, uid.c_str(), uid.length()) == 0;
		(taken ? result.first : result.second).push_back(dataset);
	}
	return result;
}

} // namespace Vexaluma::Dicom
