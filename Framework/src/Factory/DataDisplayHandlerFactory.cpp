/*
 * Keeps a process-wide, mutex-guarded list of display-handler creators keyed by name, in
 * registration order. Registering a known name replaces its creator in place. Lookups return a
 * copy of the creator, or an empty one for an unknown name.
 */
#include <VexalumaFramework/Factory/DataDisplayHandlerFactory.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace Vexaluma {

namespace {
struct Registry
{
	std::mutex mutex;
	std::vector<std::pair<std::string, DataDisplayHandlerFactory::Creator>> creators;
};

Registry& registry()
{
	// Never destroyed: plug-in code may reach the registry from static destructors at exit.
	static Registry* r = new Registry();
	return *r;
}
} // namespace

void DataDisplayHandlerFactory::registerHandler(std::string name, Creator creator)
{
	if (name.empty() || !creator)
		return;
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	// A linear search keeps registration order for names(); re-registering a name keeps its
	// original position.
	for (auto& entry : r.creators)
	{
		if (entry.first == name)
		{
			entry.second = std::move(creator);
			return;
		}
	}
	r.creators.emplace_back(std::move(name), std::move(creator));
}

DataDisplayHandlerFactory::Creator DataDisplayHandlerFactory::creatorFor(std::string const& name)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	for (auto const& entry : r.creators)
		if (entry.first == name)
			return entry.second;
	return {};
}

std::vector<std::string> DataDisplayHandlerFactory::names()
{
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	std::vector<std::string> out;
	for (auto const& entry : r.creators)
		out.push_back(entry.first);
	return out;
}

bool DataDisplayHandlerFactory::contains(std::string const& name)
{
	// All names are copied under the lock, and the search runs outside it.
	auto const all = names();
	return std::find(all.begin(), all.end(), name) != all.end();
}

void DataDisplayHandlerFactory::clear()
{
	std::vector<std::pair<std::string, Creator>> old;
	{
		Registry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		// Creators are destroyed when old leaves scope, after the mutex is released; unlike
		// DataComponentFactory, nothing is put back.
		old.swap(r.creators);
	}
}

} // namespace Vexaluma
