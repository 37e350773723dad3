#pragma once
// Mappings from stored image values to real-world quantities (with units), and the modality's rescale type.
#include <VexalumaFramework/Data/DataComponent.h>

#include <chrono>
#include <string>
#include <vector>

namespace Vexaluma {

class SharedImageSet;

class RealWorldMappingDataComponent : public DataComponent<RealWorldMappingDataComponent>
{
public:
	/// One mapping: real-world value = slope * (real value of the image) + intercept, in `unit`.
	struct Mapping
	{
		enum class Type : int
		{
			Linear = 0,
			StandardizedUptakeValue = 1
		};
		Type type = Type::Linear;
		std::string unit;
		double intercept = 0.0;
		double slope = 1.0;
		bool operator==(Mapping const& o) const
		{
			return type == o.type && unit == o.unit && intercept == o.intercept && slope == o.slope;
		}
	};

	RealWorldMappingDataComponent() = default;
	RealWorldMappingDataComponent(RealWorldMappingDataComponent const&) = default;
	RealWorldMappingDataComponent& operator=(RealWorldMappingDataComponent const&) = default;
	~RealWorldMappingDataComponent() override;

	std::string id() const override { return "RealWorldMappingDataComponent"; }
	/// Key "rescaleType", and one sub-block "Mapping" per mapping (type, unit, intercept, slope).
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	void setRescaleType(std::string rescaleType) { m_rescaleType = std::move(rescaleType); }
	std::string const& rescaleType() const { return m_rescaleType; }

	/// Adds a linear mapping for the images of `set`. Refused (false, nothing added) when the images of the set
	/// do not all share one shift and scale, or when slope or intercept is not finite.
	bool addRealWorldValueMapping(SharedImageSet const& set, std::string unit, double intercept, double slope);
	/// Adds the body-weight standardized uptake value (unit "g/ml"): slope = weight [kg] * 1000 / (dose [Bq] *
	/// 2^(-decay / halfLife [s])). Refused like addRealWorldValueMapping, and when the inputs give no finite,
	/// positive factor.
	bool addStandardizedUptakeValueMapping(
		SharedImageSet const& set, double weight, double halfLife, double dose, std::chrono::seconds decay);

	std::vector<Mapping> const& mappings() const { return m_mappings; }

	bool operator==(RealWorldMappingDataComponent const& o) const
	{
		return m_rescaleType == o.m_rescaleType && m_mappings == o.m_mappings;
	}

private:
	std::string m_rescaleType;
	std::vector<Mapping> m_mappings;
};

} // namespace Vexaluma
