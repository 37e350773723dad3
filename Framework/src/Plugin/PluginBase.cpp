/*
 * Gives plugins empty defaults for author, description and dependencies. A helper hands a library
 * plugin's three factories to the process-wide FactoryRegistry. A guard registers a plugin id with
 * the PluginManager for as long as it lives and unregisters it when destroyed.
 */
#include <VexalumaFramework/Factory/FactoryRegistry.h>
#include <VexalumaFramework/Plugin/PluginAutoRegistrationGuard.h>
#include <VexalumaFramework/Plugin/PluginBase.h>
#include <VexalumaFramework/Plugin/PluginManager.h>
#include <VexalumaFramework/Plugin/VexalumaLibPlugin.h>

namespace Vexaluma {

PluginBase::PluginBase() = default;
PluginBase::~PluginBase() = default;

std::string PluginBase::author() const
{
	return {};
}

std::string PluginBase::description() const
{
	return {};
}

std::vector<std::string> PluginBase::dependencies() const
{
	return {};
}

void PluginBase::setApplicationController(ApplicationController& /*controller*/) {}

VexalumaLibPlugin::~VexalumaLibPlugin() = default;

void VexalumaLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithmFactory,
	std::unique_ptr<AlgorithmControllerFactory> controllerFactory,
	std::unique_ptr<DataAnnotationFactory> annotationFactory)
{
	FactoryRegistry& registry = FactoryRegistry::get();
	// The registry takes ownership of each factory.
	registry.addAlgorithmFactory(std::move(algorithmFactory));
	registry.addAlgorithmControllerFactory(std::move(controllerFactory));
	registry.addDataAnnotationFactory(std::move(annotationFactory));
}

PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(char const* (*idFunction)())
	: m_idFunction(idFunction)
{
	// A null function, or one that returns null, registers nothing.
	if (char const* id = m_idFunction ? m_idFunction() : nullptr)
		PluginManager::get().registerAutoRegisteredId(id);
}

PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
{
	// The id function is called again here, so it must return the same id as at construction for
	// the unregistration to match.
	if (char const* id = m_idFunction ? m_idFunction() : nullptr)
		PluginManager::get().unregisterAutoRegisteredId(id);
}

} // namespace Vexaluma
