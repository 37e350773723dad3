#pragma once
// Base of the handlers that take datasets of non-image SOP classes (RT Structure Sets) and turn them into
// data, so that a reader can pass such datasets on without knowing their kind. The IOD registry keeps
// factories of handlers; each reader owns one handler per factory.
#include "Dicom/DicomError.h"

#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Data/DataList.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;

namespace Vexaluma {
class Progress;
}

namespace Vexaluma::Dicom {

class DatasetHandler : public Configurable
{
public:
	using DatasetList = std::vector<std::shared_ptr<DcmDataset>>;

	~DatasetHandler() override;

	/// (taken, rest): the datasets this handler loads, then every other non-null dataset, both in input
	/// order. Null entries land in neither list; the input is not changed.
	virtual std::pair<DatasetList, DatasetList> selectDatasets(DatasetList const& datasets) const = 0;
	/// The data made from one dataset that selectDatasets took; problems go to `recorder`. `progress` may be
	/// null.
	virtual OwningDataList loadFromDataset(DcmDataset& dataset, ErrorRecorder* recorder, Progress* progress) const = 0;
	/// Unique among the handlers of one reader and stable: it keys the handler and its block of properties.
	virtual std::string displayName() const = 0;

	/// selectDatasets by exact SOP Class UID (top level, first value; a dataset without one reads as "").
	std::pair<DatasetList, DatasetList> selectDatasetsBySopClass(
		DatasetList const& datasets, std::string const& sopClassUid) const;
};

} // namespace Vexaluma::Dicom
