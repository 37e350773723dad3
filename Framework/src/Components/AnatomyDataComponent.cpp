/*
 * Keeps a list of anatomies in the order they were first added, without duplicates, stored as a
 * list of names under the key "anatomies".
 */
#include <VexalumaFramework/Components/AnatomyDataComponent.h>

#include <algorithm>

namespace Vexaluma {

AnatomyDataComponent::~AnatomyDataComponent() = default;

void AnatomyDataComponent::add(std::vector<Anatomy> const& anatomies)
{
	for (auto const& a : anatomies)
		if (std::find(m_anatomies.begin(), m_anatomies.end(), a) == m_anatomies.end())
			m_anatomies.push_back(a);
}

void AnatomyDataComponent::configure(Properties const* p)
{
	std::vector<std::string> names;
	// A missing key leaves the list as it is; a present one replaces it, and names that
	// Anatomy::fromName cannot resolve are dropped.
	if (!p || !p->param("anatomies", names))
		return;
	m_anatomies.clear();
	for (auto const& n : names)
		if (auto a = Anatomy::fromName(n))
			add({*a});
}

void AnatomyDataComponent::configuration(Properties* p) const
{
	if (!p)
		return;
	std::vector<std::string> names;
	for (auto const& a : m_anatomies)
		names.push_back(a.name());
	p->setParam("anatomies", names);
}

} // namespace Vexaluma
