#pragma once
// Loads plug-in libraries through their exported entry points and keeps the plug-in objects.
//
// A plug-in library exports, with C linkage:
//   char const* vexalumaPluginDescriptor;           text "__VEXALUMA_PLUGIN_V2_MAGIC_STRING__|key=value|..."
//   char const* vexalumaPluginId();                 the plug-in's id
//   Vexaluma::PluginBase* vexalumaCreatePlugin();   a new plug-in object, owned by the caller
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Plugin/PluginBase.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexaluma {

class PluginManager
{
public:
	enum class State : int
	{
		Unloaded = 0,
		LibraryLoaded = 1,
		Created = 2,
		Initialized = 3,
		Failed = 4
	};

	struct Entry
	{
		std::string id;
		Filesystem::Path path;
		State state = State::Unloaded;
		PluginBase* plugin = nullptr; ///< owned by the manager; null when none was created
		std::string descriptor; ///< the descriptor text as the library exports it
		std::map<std::string, std::string> descriptorFields; ///< its key=value fields (hostversion, buildflags, ...)
		std::string error; ///< why the plug-in failed, empty otherwise
	};

	/// The text every plug-in descriptor starts with (its first "|"-separated field).
	static constexpr char const* magicString = "__VEXALUMA_PLUGIN_V2_MAGIC_STRING__";
	/// How this framework names itself to plug-ins.
	static std::string identity();

	/// The manager; created on first use and never destroyed.
	static PluginManager& get();

	/// Loads a plug-in library: dlopen (RTLD_NOW | RTLD_LOCAL), the descriptor check, the id, creation and init.
	/// True when the plug-in ended Initialized. Every attempt leaves an entry (plugins()) with its state and error;
	/// failures are also logged on channel "PluginManager". Libraries stay mapped until the process ends.
	bool loadPlugin(Filesystem::Path const& library);
	/// Loads every "*.so" file of a folder in file-name order; returns how many ended Initialized.
	int loadPluginsFromDirectory(Filesystem::Path const& directory);
	/// Adds a plug-in object a program created itself and runs its init; false when the id is empty or taken or
	/// init fails.
	bool addPlugin(std::unique_ptr<PluginBase> plugin, std::string id);

	/// Every entry, in load order.
	std::vector<Entry> plugins() const;
	/// The initialised plug-in of that id, or null.
	PluginBase* plugin(std::string const& id) const;
	/// The last entry for that id (or for that library path), if any.
	bool entry(std::string const& idOrPath, Entry* out) const;

	/// Ids that PluginAutoRegistrationGuards of loaded libraries announced, in order.
	std::vector<std::string> autoRegisteredIds() const;
	void registerAutoRegisteredId(std::string const& id);
	void unregisterAutoRegisteredId(std::string const& id);

	/// Deletes the plug-in objects in reverse load order and forgets every entry, then clears the factory
	/// registry, the data component factory and the display handler factory (their creators are plug-in code).
	void unloadAll();

private:
	PluginManager() = default;
	struct Record
	{
		Entry entry;
		std::unique_ptr<PluginBase> plugin;
	};
	Record& newRecord(Filesystem::Path const& path);
	bool fail(Record& record, std::string message);
	bool createAndInit(Record& record, PluginBase* (*create)());

	mutable std::recursive_mutex m_mutex;
	std::vector<std::unique_ptr<Record>> m_records;
	std::vector<std::string> m_autoIds;
	std::vector<void*> m_handles;
};

} // namespace Vexaluma
