#pragma once
// The process-wide registry of the factories plug-ins hand to the host.
#include <VexalumaFramework/Algorithm/Algorithm.h>
#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Factory/DataAnnotationFactory.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexaluma {

class FactoryRegistry
{
public:
	/// The registry; created on first use and never destroyed.
	static FactoryRegistry& get();

	/// Takes the factory; it goes in front when it asks to (addAlgorithmFactoryToFront), else at the end.
	/// Null is ignored.
	void addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory);
	/// Gives a factory back to the caller; null when it is not registered.
	std::unique_ptr<AlgorithmFactory> removeAlgorithmFactory(AlgorithmFactory const* factory);
	/// The algorithm factories in registry order.
	std::vector<AlgorithmFactory*> getAlgorithmFactories() const;

	/// Creates the algorithm through the first factory that has the id; null when none has it or the input is not
	/// accepted.
	std::unique_ptr<Algorithm> instantiateAlgorithm(std::string const& id, DataList const& data) const;
	std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(std::string const& id, DataList const& data) const;

	void addDataAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory); ///< null is ignored
	std::vector<DataAnnotationFactory*> getDataAnnotationFactories() const;
	void addAlgorithmControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory); ///< null is ignored
	std::vector<AlgorithmControllerFactory*> getAlgorithmControllerFactories() const;

	/// Destroys every factory.
	void clear();

private:
	FactoryRegistry() = default;
	AlgorithmFactory const* factoryWithId(std::string const& id) const;

	mutable std::mutex m_mutex;
	std::vector<std::unique_ptr<AlgorithmFactory>> m_algorithmFactories;
	std::vector<std::unique_ptr<DataAnnotationFactory>> m_annotationFactories;
	std::vector<std::unique_ptr<AlgorithmControllerFactory>> m_controllerFactories;
};

} // namespace Vexaluma
