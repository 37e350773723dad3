/*
 * Keeps a list of mappings from an image set's values to real-world units, either linear or
 * standardized-uptake, plus a rescale type. Both add methods first require every image of the set
 * to turn stored values into real values the same way, and reject results that are not finite.
 * configure and configuration store each mapping as a "Mapping" block.
 */
#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <cmath>

namespace Vexaluma {

namespace {
// One mapping applies to every image of the set, so the images must agree on how stored values become real values.
bool sameValueMapping(SharedImageSet const& set)
{
	// Every image is compared with the first, so a set of zero or one image always passes.
	for (int i = 1; i < set.size(); ++i)
	{
		ImageDescriptor const& a = set.get(0)->descriptor();
		ImageDescriptor const& b = set.get(i)->descriptor();
		if (a.shift != b.shift || a.scale != b.scale)
			return false;
	}
	return true;
}
} // namespace

RealWorldMappingDataComponent::~RealWorldMappingDataComponent() = default;

bool RealWorldMappingDataComponent::addRealWorldValueMapping(
	SharedImageSet const& set, std::string unit, double intercept, double slope)
{
	if (!sameValueMapping(set) || !std::isfinite(intercept) || !std::isfinite(slope))
		return false;
	m_mappings.push_back(Mapping{Mapping::Type::Linear, std::move(unit), intercept, slope});
	return true;
}

bool RealWorldMappingDataComponent::addStandardizedUptakeValueMapping(
	SharedImageSet const& set, double weight, double halfLife, double dose, std::chrono::seconds decay)
{
	if (!sameValueMapping(set))
		return false;
	// The dose halves once per half-life of decay; for example dose 370e6, half-life 6000 and
	// decay 6000 give 185e6, and with weight 70 the factor is 70 * 1000 / 185e6, about 3.78e-4.
	double const decayedDose = dose * std::exp2(-static_cast<double>(decay.count()) / halfLife);
	double const factor = weight * 1000.0 / decayedDose;
	// A zero half-life or zero dose gives an infinite or NaN factor, and the negated comparison
	// also rejects NaN, so such input adds nothing and returns false.
	if (!std::isfinite(factor) || !(factor > 0.0))
		return false;
	m_mappings.push_back(Mapping{Mapping::Type::StandardizedUptakeValue, "g/ml", 0.0, factor});
	return true;
}

void RealWorldMappingDataComponent::configure(Properties const* p)
{
	if (!p)
		return;
	p->param("rescaleType", m_rescaleType);
	auto blocks = p->subPropertiesAll("Mapping");
	// The rescale type is read either way, but without "Mapping" blocks the current mappings are
	// kept.
	if (blocks.empty())
		return;
	m_mappings.clear();
	for (Properties const* b : blocks)
	{
		Mapping m;
		int type = 0;
		b->param("type", type);
		// Type 1 reads as standardized uptake and every other number as linear; configuration
		// writes the type as its enum number.
		m.type = type == 1 ? Mapping::Type::StandardizedUptakeValue : Mapping::Type::Linear;
		b->param("unit", m.unit);
		b->param("intercept", m.intercept);
		b->param("slope", m.slope);
		m_mappings.push_back(m);
	}
}

void RealWorldMappingDataComponent::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("rescaleType", m_rescaleType);
	for (auto const& m : m_mappings)
	{
		Properties* b = p->addSubProperties("Mapping");
		b->setParam("type", static_cast<int>(m.type));
		b->setParam("unit", m.unit);
		b->setParam("intercept", m.intercept);
		b->setParam("slope", m.slope);
	}
}

} // namespace Vexaluma
