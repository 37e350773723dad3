#pragma once
// Where a data object was read from, and with which IO algorithm and configuration.
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Data/DataComponent.h>

#include <string>
#include <vector>

namespace Vexaluma {

class DataSourceComponent : public DataComponent<DataSourceComponent>
{
public:
	struct DataSourceInfo
	{
		DataSourceInfo(std::string source, std::string ioAlgorithm, Properties configuration, int index,
			std::vector<DataSourceInfo> history);
		std::string source; ///< the location text
		std::string ioAlgorithm; ///< id of the IO algorithm that read it
		Properties configuration; ///< that algorithm's configuration
		int index = 0; ///< index of the object among the algorithm's output
		std::vector<DataSourceInfo> history; ///< earlier sources this one was derived from
		bool operator==(DataSourceInfo const& o) const;
	};

	DataSourceComponent() = default;
	DataSourceComponent(DataSourceComponent const&) = default;
	DataSourceComponent& operator=(DataSourceComponent const&) = default;
	~DataSourceComponent() override;

	std::string id() const override { return "DataSourceComponent"; }
	/// One sub-block "DataSource" per entry (source, ioAlgorithm, index, sub-blocks "configuration" and "history").
	/// configure replaces the entries when the block has any "DataSource" sub-block.
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	/// Appends an entry.
	DataSourceComponent& operator+=(DataSourceInfo info);
	std::vector<DataSourceInfo> const& sources() const { return m_sources; }

	bool operator==(DataSourceComponent const& o) const { return m_sources == o.m_sources; }

private:
	std::vector<DataSourceInfo> m_sources;
};

} // namespace Vexaluma
