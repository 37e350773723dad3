/*
 * Holds the process's algorithm, annotation and controller factories, owning each of them, behind
 * one mutex. Algorithm lookups walk the algorithm factories in order and the first that knows an
 * id wins, so factories added to the front take precedence. The getters return raw pointers copied
 * under the lock, which stay valid only until that factory is removed or clear runs.
 */
#include <VexalumaFramework/Factory/FactoryRegistry.h>

#include <algorithm>

namespace Vexaluma {

FactoryRegistry& FactoryRegistry::get()
{
	// Never destroyed: plug-in code may reach the registry from static destructors at exit.
	static FactoryRegistry* registry = new FactoryRegistry();
	return *registry;
}

void FactoryRegistry::addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory)
{
	if (!factory)
		return;
	// The factory is asked before the lock is taken, so its override runs without the registry's
	// mutex held.
	bool const front = factory->addAlgorithmFactoryToFront();
	std::lock_guard<std::mutex> lock(m_mutex);
	if (front)
		m_algorithmFactories.insert(m_algorithmFactories.begin(), std::move(factory));
	else
		m_algorithmFactories.push_back(std::move(factory));
}

// Hands ownership back to the caller, or null if the pointer is not registered, so the factory is
// destroyed by the caller outside the lock.
std::unique_ptr<AlgorithmFactory> FactoryRegistry::removeAlgorithmFactory(AlgorithmFactory const* factory)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = std::find_if(m_algorithmFactories.begin(), m_algorithmFactories.end(),
		[factory](auto const& f) { return f.get() == factory; });
	if (it == m_algorithmFactories.end())
		return nullptr;
	std::unique_ptr<AlgorithmFactory> out = std::move(*it);
	m_algorithmFactories.erase(it);
	return out;
}

std::vector<AlgorithmFactory*> FactoryRegistry::getAlgorithmFactories() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<AlgorithmFactory*> out;
	for (auto const& f : m_algorithmFactories)
		out.push_back(f.get());
	return out;
}

AlgorithmFactory const* FactoryRegistry::factoryWithId(std::string const& id) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// The first factory with a descriptor for the id wins, so a front-added factory shadows later
	// ones with the same id.
	for (auto const& f : m_algorithmFactories)
		if (f->algorithmDescriptor(id, false))
			return f.get();
	return nullptr;
}

std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(std::string const& id, DataList const& data) const
{
	// The algorithm is created outside the lock: its constructor may well ask the registry for other algorithms.
	AlgorithmFactory const* factory = factoryWithId(id);
	return factory ? factory->instantiateAlgorithm(id, data) : nullptr;
}

std::unique_ptr<IoAlgorithm> FactoryRegistry::instantiateIoAlgorithm(std::string const& id, DataList const& data) const
{
	// As with plain algorithms, the factory is found under the lock but instantiates outside it. A
	// match that is not an IO algorithm gives null without trying later factories.
	AlgorithmFactory const* factory = factoryWithId(id);
	return factory ? factory->instantiateIoAlgorithm(id, data) : nullptr;
}

void FactoryRegistry::addDataAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory)
{
	if (!factory)
		return;
	std::lock_guard<std::mutex> lock(m_mutex);
	// Annotation and controller factories are kept in the order added, with no front insertion.
	m_annotationFactories.push_back(std::move(factory));
}

std::vector<DataAnnotationFactory*> FactoryRegistry::getDataAnnotationFactories() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<DataAnnotationFactory*> out;
	for (auto const& f : m_annotationFactories)
		out.push_back(f.get());
	return out;
}

void FactoryRegistry::addAlgorithmControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory)
{
	if (!factory)
		return;
	std::lock_guard<std::mutex> lock(m_mutex);
	m_controllerFactories.push_back(std::move(factory));
}

std::vector<AlgorithmControllerFactory*> FactoryRegistry::getAlgorithmControllerFactories() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<AlgorithmControllerFactory*> out;
	for (auto const& f : m_controllerFactories)
		out.push_back(f.get());
	return out;
}

void FactoryRegistry::clear()
{
	// Destroy outside the lock: factory destructors are plug-in code.
	decltype(m_algorithmFactories) algorithms;
	decltype(m_annotationFactories) annotations;
	decltype(m_controllerFactories) controllers;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		algorithms.swap(m_algorithmFactories);
		annotations.swap(m_annotationFactories);
		// The swapped-out lists are destroyed when the function returns, after the lock is
		// released.
		controllers.swap(m_controllerFactories);
	}
}

} // namespace Vexaluma
