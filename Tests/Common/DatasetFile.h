#pragma once
// Reading and writing Part 10 files with the toolkit alone, for expected values and fixtures.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace Vexaluma::Test {

/// The dataset of a Part 10 file; throws when the file cannot be read.
inline std::shared_ptr<DcmDataset> loadDataset(std::string const& path)
{
	DcmFileFormat file;
	OFCondition const status = file.loadFile(path.c_str());
	if (status.bad())
		throw std::runtime_error("cannot read " + path + ": " + status.text());
	file.loadAllDataIntoMemory();
	return std::shared_ptr<DcmDataset>(file.getAndRemoveDataset());
}

/// Writes a dataset as a Part 10 file in its current transfer syntax.
inline void saveDataset(DcmDataset& dataset, std::string const& path)
{
	DcmFileFormat file(&dataset);
	OFCondition const status = file.saveFile(
		path.c_str(), dataset.getCurrentXfer() == EXS_Unknown ? EXS_LittleEndianExplicit : dataset.getCurrentXfer());
	if (status.bad())
		throw std::runtime_error("cannot write " + path + ": " + status.text());
}

} // namespace Vexaluma::Test
