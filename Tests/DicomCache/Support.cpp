#include "Support.h"

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <stdexcept>
#include <vector>

namespace Vexaluma::Test {

std::shared_ptr<DcmDataset> datasetOfCost(std::uint32_t bytes)
{
	auto dataset = std::make_shared<DcmDataset>();
	// One OB element: its header takes 12 bytes in explicit little endian.
	std::uint32_t const header = 12;
	if (bytes < header + 4 || bytes % 2)
		throw std::invalid_argument("datasetOfCost: odd or too small");
	std::vector<Uint8> value(bytes - header, 0x5a);
	dataset->putAndInsertUint8Array(DcmTag(0x0009, 0x1001, EVR_OB), value.data(), value.size());
	std::uint32_t const cost = dataset->calcElementLength(dataset->getCurrentXfer(), EET_UndefinedLength);
	if (cost != bytes)
		throw std::logic_error("datasetOfCost: cost " + std::to_string(cost) + " instead of " + std::to_string(bytes));
	return dataset;
}

std::string textOf(DcmDataset& dataset, DcmTagKey const& tag)
{
	OFString value;
	if (dataset.findAndGetOFStringArray(tag, value).bad())
		return "<absent>";
	return value.c_str();
}

std::shared_ptr<DcmDataset> loadOneFile(
	Dicom::DatasetCache& cache, std::string const& folder, std::string const& path, bool folderRoad)
{
	if (!folderRoad)
		return cache.loadFromFile(path);
	auto const all = cache.loadFromFolder(folder, false);
	return all.size() == 1 ? all.front() : nullptr;
}

} // namespace Vexaluma::Test
