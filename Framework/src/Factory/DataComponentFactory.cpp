/*
 * Maps component ids to creator functions under a mutex, so that a component can be made from its
 * id. The four built-in component types are registered at construction and again after clear.
 * Plug-ins add more with registerComponent.
 */
#include <VexalumaFramework/Factory/DataComponentFactory.h>

#include <VexalumaFramework/Components/AnatomyDataComponent.h>
#include <VexalumaFramework/Components/DataSourceComponent.h>
#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>

namespace Vexaluma {

namespace {
template <class T>
void registerOwn(std::map<std::string, DataComponentFactory::Creator>& creators)
{
	// The key comes from a throwaway instance, so it is whatever id the type reports for itself.
	creators[T().id()] = [] { return std::make_unique<T>(); };
}
} // namespace

DataComponentFactory& DataComponentFactory::get()
{
	// Never destroyed: plug-in code may reach the factory from static destructors at exit.
	static DataComponentFactory* factory = new DataComponentFactory();
	return *factory;
}

DataComponentFactory::DataComponentFactory()
{
	registerBuiltIns();
}

void DataComponentFactory::registerBuiltIns()
{
	registerOwn<ImageInfoDataComponent>(m_creators);
	registerOwn<AnatomyDataComponent>(m_creators);
	registerOwn<RealWorldMappingDataComponent>(m_creators);
	registerOwn<DataSourceComponent>(m_creators);
}

void DataComponentFactory::registerComponent(std::string id, Creator creator)
{
	// Empty ids and empty creators are ignored; an existing id is overwritten.
	if (id.empty() || !creator)
		return;
	std::lock_guard<std::mutex> lock(m_mutex);
	m_creators[std::move(id)] = std::move(creator);
}

std::unique_ptr<DataComponentBase> DataComponentFactory::create(std::string const& id) const
{
	// The creator is copied out and run after the lock is released, so a component's constructor
	// can itself use the factory.
	Creator creator;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = m_creators.find(id);
		if (it == m_creators.end())
			return nullptr;
		creator = it->second;
	}
	return creator();
}

std::vector<std::string> DataComponentFactory::ids() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<std::string> out;
	for (auto const& entry : m_creators)
		out.push_back(entry.first);
	return out;
}

void DataComponentFactory::clear()
{
	std::map<std::string, Creator> old;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// registerBuiltIns takes no lock, so it runs here while the lock is held. The old creators
		// are destroyed when old leaves scope, after the lock is released.
		old.swap(m_creators);
		registerBuiltIns();
	}
}

} // namespace Vexaluma
