#pragma once
// Base of plug-ins that hand algorithm and annotation factories to the host.
#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Factory/DataAnnotationFactory.h>
#include <VexalumaFramework/Plugin/PluginBase.h>

#include <memory>

namespace Vexaluma {

class VexalumaLibPlugin : public PluginBase
{
public:
	~VexalumaLibPlugin() override;

protected:
	/// Hands the factories to the FactoryRegistry, which owns them from then on. Null factories are ignored.
	static void registerFactories(std::unique_ptr<AlgorithmFactory> algorithmFactory,
		std::unique_ptr<AlgorithmControllerFactory> controllerFactory,
		std::unique_ptr<DataAnnotationFactory> annotationFactory);
};

} // namespace Vexaluma
