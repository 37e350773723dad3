/*
 * Records where data came from as a list of DataSourceInfo entries, each with a source, an IO
 * algorithm name, that algorithm's configuration, an index and the earlier sources it came from,
 * nested to any depth. configuration writes one "DataSource" block per entry through write, and
 * configure turns the blocks back into entries through read, so the two round-trip.
 */
#include <VexalumaFramework/Components/DataSourceComponent.h>

namespace Vexaluma {

namespace {
// Writes the block layout that read expects: three parameters, a copy of the configuration renamed
// "configuration", and a "history" block holding one nested "DataSource" block per earlier source,
// written recursively.
void write(DataSourceComponent::DataSourceInfo const& info, Properties& block)
{
	block.setParam("source", info.source);
	block.setParam("ioAlgorithm", info.ioAlgorithm);
	block.setParam("index", info.index);
	Properties* configuration = block.addSubProperties(info.configuration);
	configuration->setName("configuration");
	Properties* history = block.addSubProperties("history");
	for (auto const& h : info.history)
		write(h, *history->addSubProperties("DataSource"));
}

DataSourceComponent::DataSourceInfo read(Properties const& block)
{
	DataSourceComponent::DataSourceInfo info({}, {}, Properties(), 0, {});
	block.param("source", info.source);
	block.param("ioAlgorithm", info.ioAlgorithm);
	block.param("index", info.index);
	if (Properties const* configuration = block.subProperties("configuration"))
	{
		info.configuration = *configuration;
		// The name given by write is cleared again, so a stored and reloaded entry compares equal
		// under operator==.
		info.configuration.setName({});
	}
	if (Properties const* history = block.subProperties("history"))
		for (Properties const* h : history->subPropertiesAll("DataSource"))
			info.history.push_back(read(*h));
	return info;
}
} // namespace

DataSourceComponent::DataSourceInfo::DataSourceInfo(std::string source_, std::string ioAlgorithm_,
	Properties configuration_, int index_, std::vector<DataSourceInfo> history_)
	: source(std::move(source_))
	, ioAlgorithm(std::move(ioAlgorithm_))
	, configuration(std::move(configuration_))
	, index(index_)
	, history(std::move(history_))
{}

bool DataSourceComponent::DataSourceInfo::operator==(DataSourceInfo const& o) const
{
	return source == o.source && ioAlgorithm == o.ioAlgorithm && configuration == o.configuration && index == o.index &&
		history == o.history;
}

DataSourceComponent::~DataSourceComponent() = default;

// Appends without checking for an equal entry, so the same source can be listed twice.
DataSourceComponent& DataSourceComponent::operator+=(DataSourceInfo info)
{
	m_sources.push_back(std::move(info));
	return *this;
}

void DataSourceComponent::configure(Properties const* p)
{
	if (!p)
		return;
	auto blocks = p->subPropertiesAll("DataSource");
	// With no "DataSource" blocks the current list is kept; otherwise it is replaced in full.
	if (blocks.empty())
		return;
	m_sources.clear();
	for (Properties const* b : blocks)
		m_sources.push_back(read(*b));
}

void DataSourceComponent::configuration(Properties* p) const
{
	if (!p)
		return;
	for (auto const& s : m_sources)
		write(s, *p->addSubProperties("DataSource"));
}

} // namespace Vexaluma
