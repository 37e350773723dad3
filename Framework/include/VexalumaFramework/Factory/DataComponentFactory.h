#pragma once
// Creates data components by their id (for reading saved components back).
#include <VexalumaFramework/Data/DataComponent.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexaluma {

class DataComponentFactory
{
public:
	using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

	/// The factory; created on first use (with the framework's own components registered) and never destroyed.
	static DataComponentFactory& get();

	/// Registers a creator under an id; a later registration of the same id replaces the earlier one.
	/// An empty id or creator is ignored.
	void registerComponent(std::string id, Creator creator);
	/// A new component of that id, or null for an unknown id.
	std::unique_ptr<DataComponentBase> create(std::string const& id) const;
	/// The registered ids, sorted.
	std::vector<std::string> ids() const;
	/// Forgets the registrations of plug-ins: back to the framework's own components.
	void clear();

private:
	DataComponentFactory();
	void registerBuiltIns();

	mutable std::mutex m_mutex;
	std::map<std::string, Creator> m_creators;
};

} // namespace Vexaluma
