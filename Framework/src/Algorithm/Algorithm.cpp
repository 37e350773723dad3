/*
 * Gives every algorithm its default output, status, progress and data-deletion behaviour, and
 * builds its user options. userOptions asks the algorithm for its full configuration, then
 * copyUserOptions keeps only the parameters marked as user options, walking every sub-block the
 * same way, under a root named by the factory id.
 */
#include <VexalumaFramework/Algorithm/Algorithm.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Vexaluma {

namespace {
// Keeps the parameters of `source` whose "useroption" attribute is wanted, and the sub-blocks that keep one.
bool copyUserOptions(Properties const& source, Properties& target, bool readOnly, bool readWrite)
{
	std::vector<std::string> wanted;
	for (auto const& name : source.paramNames())
	{
		auto const option = source.paramAttribute(name, "useroption");
		// Only the exact attribute values "r" and "rw" count; a parameter with any other value, or
		// with none, is left out.
		if (option && ((readOnly && *option == "r") || (readWrite && *option == "rw")))
			wanted.push_back(name);
	}
	// A sub-block is added only when something below it was kept, so branches with nothing wanted
	// disappear while kept blocks keep their name and attributes.
	bool kept = !wanted.empty();
	target.copyFrom(source, Properties::ParamsOnly,
		[&wanted](std::string const& n) { return std::find(wanted.begin(), wanted.end(), n) != wanted.end(); });
	for (Properties const* sub : source.subProperties())
	{
		Properties block(sub->name());
		block.setAttributes(sub->attributes());
		if (copyUserOptions(*sub, block, readOnly, readWrite))
		{
			target.addSubProperties(block);
			kept = true;
		}
	}
	return kept;
}
} // namespace

Algorithm::Algorithm() = default;
Algorithm::~Algorithm() = default;

OwningDataList Algorithm::takeOutput()
{
	return OwningDataList();
}

void Algorithm::setProgress(Progress* progress)
{
	m_progress = progress;
}

int Algorithm::status() const
{
	return m_status;
}

bool Algorithm::survivesDataDeletion(Data const* /*data*/) const
{
	return false;
}

std::unique_ptr<Properties> Algorithm::userOptions(bool readOnly, bool readWrite) const
{
	Properties all;
	configuration(&all);
	// The returned root is named by the factory id, so it is empty-named when the algorithm was
	// not made by a factory.
	auto options = std::make_unique<Properties>(m_factoryInfo.id);
	copyUserOptions(all, *options, readOnly, readWrite);
	return options;
}

} // namespace Vexaluma
