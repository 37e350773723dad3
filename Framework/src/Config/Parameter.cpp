/*
 * Ties a named parameter with key/value attributes to an optional owning Configurable, registering
 * on construction and unregistering on destruction.
 */
#include <VexalumaFramework/Config/Parameter.h>

namespace Vexaluma {

ParameterBase::ParameterBase(std::string name, Configurable* parent)
	: m_name(std::move(name))
{
	if (parent)
		parent->registerParameter(this);
}

// A copy takes the name, attributes and type but no parent, so it is registered nowhere.
ParameterBase::ParameterBase(ParameterBase const& other)
	: m_name(other.m_name)
	, m_attributes(other.m_attributes)
	, m_type(other.m_type)
{}

ParameterBase::~ParameterBase()
{
	if (m_parent)
		m_parent->unregisterParameter(this);
}

std::string ParameterBase::label() const
{
	for (auto const& [k, v] : m_attributes)
		if (k == "label")
			return v;
	return {};
}

void ParameterBase::setAttribute(std::string const& name, std::string const& value)
{
	// Existing keys are updated in place, which keeps attribute order; new keys are appended.
	for (auto& [k, v] : m_attributes)
	{
		if (k == name)
		{
			v = value;
			return;
		}
	}
	m_attributes.emplace_back(name, value);
}

} // namespace Vexaluma
