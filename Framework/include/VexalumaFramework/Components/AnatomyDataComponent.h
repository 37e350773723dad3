#pragma once
// The anatomical regions a data object shows.
#include <VexalumaFramework/Data/Anatomy.h>
#include <VexalumaFramework/Data/DataComponent.h>

#include <vector>

namespace Vexaluma {

class AnatomyDataComponent : public DataComponent<AnatomyDataComponent>
{
public:
	AnatomyDataComponent() = default;
	AnatomyDataComponent(AnatomyDataComponent const&) = default;
	AnatomyDataComponent& operator=(AnatomyDataComponent const&) = default;
	~AnatomyDataComponent() override;

	std::string id() const override { return "AnatomyDataComponent"; }
	/// Key "anatomies": the list of body part terms.
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	std::vector<Anatomy> const& anatomies() const { return m_anatomies; }
	/// Appends the anatomies not yet listed, in order.
	void add(std::vector<Anatomy> const& anatomies);
	void clear() { m_anatomies.clear(); }

	bool operator==(AnatomyDataComponent const& o) const { return m_anatomies == o.m_anatomies; }

private:
	std::vector<Anatomy> m_anatomies;
};

} // namespace Vexaluma
