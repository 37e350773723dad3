/*
 * Keeps a list of non-owning parameter pointers and forwards configure, configuration and reset
 * calls to each one in registration order. A parameter records the first Configurable that
 * registers it as its parent. That parent link is cleared when the parameter is unregistered or
 * when the Configurable is destroyed, so the parameter's own destructor does not call back into a
 * dead object.
 */
#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Config/Parameter.h>

#include <algorithm>

namespace Vexaluma {

Configurable::~Configurable()
{
	// Parameters that outlive this object must not unregister from it later.
	for (auto const& p : m_params)
		if (p.param->m_parent == this)
			p.param->m_parent = nullptr;
}

void Configurable::configure(Properties const* p)
{
	if (!p)
		return;
	// A parameter's change signal may register or unregister parameters: walk a copy.
	auto const params = m_params;
	for (auto const& param : params)
		param.param->configure(p);
}

void Configurable::configuration(Properties* p) const
{
	if (!p)
		return;
	for (auto const& param : m_params)
		param.param->configuration(p);
}

void Configurable::configureDefaults()
{
	auto const params = m_params;
	for (auto const& param : params)
		param.param->resetToDefault();
}

void Configurable::registerParameter(ParameterBase* param)
{
	// Null and already-registered parameters are ignored, so each pointer appears at most once.
	if (!param || std::any_of(m_params.begin(), m_params.end(), [&](Param const& p) { return p.param == param; }))
		return;
	m_params.push_back(Param{param});
	// A parameter registered with several objects keeps the first one as its parent.
	if (!param->m_parent)
		param->m_parent = this;
}

void Configurable::unregisterParameter(ParameterBase* param)
{
	m_params.erase(std::remove_if(m_params.begin(), m_params.end(), [&](Param const& p) { return p.param == param; }),
		m_params.end());
	if (param && param->m_parent == this)
		param->m_parent = nullptr;
}

ParameterBase* Configurable::findParam(std::string_view name) const
{
	for (auto const& p : m_params)
		if (p.param->name() == name)
			return p.param;
	return nullptr;
}

} // namespace Vexaluma
