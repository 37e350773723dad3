/*
 * Keeps the process-wide table of plug-ins. Each attempt gets a heap-allocated Record whose Entry
 * holds path, id, descriptor fields, state and error text. loadPlugin opens a shared library,
 * checks its descriptor and id exports, then passes its create function to createAndInit.
 * addPlugin sends an object that is already built through the same createAndInit path. Every
 * attempt keeps its record, failed ones included, so plugins() and entry() report history as well
 * as live plug-ins. State changes happen under one recursive mutex, and unloadAll tears everything
 * down.
 */
#include <VexalumaFramework/Plugin/PluginManager.h>

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Factory/DataComponentFactory.h>
#include <VexalumaFramework/Factory/DataDisplayHandlerFactory.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>

#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace Vexaluma {

namespace {
constexpr char const* kChannel = "PluginManager";

void logError(std::string const& message)
{
	if (Log::isAccepted(Log::Level::Error, kChannel))
		Log::log(Log::Level::Error, kChannel, message);
}

void logDebug(std::string const& message)
{
	if (Log::isAccepted(Log::Level::Debug, kChannel))
		Log::log(Log::Level::Debug, kChannel, message);
}

// dlerror returns null when no error is pending since the last call, hence the fallback text.
std::string lastDlError()
{
	char const* e = dlerror();
	return e ? e : "unknown error";
}
} // namespace

std::string PluginManager::identity()
{
	return "VexalumaFramework 0.1";
}

PluginManager& PluginManager::get()
{
	// Never destroyed: plug-in libraries announce and withdraw their ids from static constructors and
	// destructors, which may run after the end of main().
	static PluginManager* manager = new PluginManager();
	return *manager;
}

// Records are held by unique_ptr, so the returned reference stays valid when m_records grows
// later.
PluginManager::Record& PluginManager::newRecord(Filesystem::Path const& path)
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	m_records.push_back(std::make_unique<Record>());
	m_records.back()->entry.path = path;
	m_records.back()->entry.state = State::Unloaded;
	return *m_records.back();
}

// The lock is recursive because fail is also called from blocks that already hold it, such as the
// duplicate-id checks. It always returns false, so callers can return its result directly.
bool PluginManager::fail(Record& record, std::string message)
{
	logError(message);
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	record.entry.state = State::Failed;
	record.entry.error = std::move(message);
	return false;
}

bool PluginManager::loadPlugin(Filesystem::Path const& library)
{
	Record& record = newRecord(library);
	std::string const& path = library.string();

	// Every library exports the same entry-point names, so symbols are looked up in each library's own handle and
	// never globally. The library's static objects (its auto-registration guard among them) run inside dlopen.
	dlerror();
	// The bare dlerror() call just before this clears any stale message, so lastDlError describes
	// this dlopen.
	void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle)
		return fail(record, "Cannot load plug-in library: " + lastDlError());
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		// Libraries stay mapped until the process ends: their static objects may still be in use.
		m_handles.push_back(handle);
		record.entry.state = State::LibraryLoaded;
	}

	// The descriptor export is a char const* variable, so dlsym yields its address and the text is
	// read through one more dereference. A null text counts as an empty descriptor.
	auto const* descriptorSymbol = static_cast<char const* const*>(dlsym(handle, "vexalumaPluginDescriptor"));
	if (!descriptorSymbol)
		return fail(record, path + " is not a Vexaluma plug-in: no vexalumaPluginDescriptor");
	char const* descriptorText = *descriptorSymbol;
	std::string const descriptor = descriptorText ? descriptorText : "";
	// Fields after the first are read as key=value. A field without "=" is dropped, and a repeated
	// key keeps its last value: "M|a=1|x|a=2" stores {a: "2"}.
	auto const fields = String::split(descriptor, "|");
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		record.entry.descriptor = descriptor;
		for (std::size_t i = 1; i < fields.size(); ++i)
		{
			auto const eq = fields[i].find('=');
			if (eq != std::string::npos)
				record.entry.descriptorFields[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
		}
	}
	// This is checked after the fields are stored, so a rejected library still shows its
	// descriptor through entry().
	if (fields.empty() || fields.front() != magicString)
		return fail(record,
			path + " is not a Vexaluma plug-in: its descriptor does not start with " + std::string(magicString));
	// The host version and build flags a plug-in names are recorded (descriptorFields) but not enforced.

	using IdFunction = char const* (*)();
	using CreateFunction = PluginBase* (*)();
	auto idFunction = reinterpret_cast<IdFunction>(dlsym(handle, "vexalumaPluginId"));
	if (!idFunction)
		return fail(record, path + " is not a Vexaluma plug-in: no vexalumaPluginId");
	auto createFunction = reinterpret_cast<CreateFunction>(dlsym(handle, "vexalumaCreatePlugin"));
	if (!createFunction)
		return fail(record, path + " is not a Vexaluma plug-in: no vexalumaCreatePlugin");

	char const* idText = nullptr;
	try
	{
		idText = idFunction();
	}
	catch (std::exception const& e)
	{
		return fail(record, "vexalumaPluginId of " + path + " failed: " + e.what());
	}
	if (!idText || !*idText)
		return fail(record, "vexalumaPluginId of " + path + " returned no id");
	std::string const id = idText;
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		record.entry.id = id;
		// A second library with the same id is refused only while another record with that id is
		// Initialized. Failed or Created records do not block it.
		for (auto const& other : m_records)
			if (other.get() != &record && other->entry.id == id && other->entry.state == State::Initialized)
				return fail(record, "Plug-in " + id + " is already loaded (from " + other->entry.path.string() + ")");
		// A missing announcement is only logged and does not stop the load.
		if (std::find(m_autoIds.begin(), m_autoIds.end(), id) == m_autoIds.end())
			logDebug("Plug-in " + id + " of " + path + " announced no id through an auto-registration guard");
	}
	return createAndInit(record, createFunction);
}

// A non-null create builds the object through the library's factory. A null create takes the
// object that addPlugin parked in record.plugin. The record then owns the object and the state
// becomes Created before init runs. It becomes Initialized only if init returns 0; a return of 3
// fails with "init returned 3".
bool PluginManager::createAndInit(Record& record, PluginBase* (*create)())
{
	std::string const id = record.entry.id;
	std::unique_ptr<PluginBase> plugin;
	if (create)
	{
		try
		{
			plugin.reset(create());
		}
		catch (std::exception const& e)
		{
			return fail(record, "Creating plug-in " + id + " failed: " + e.what());
		}
		catch (...)
		{
			return fail(record, "Creating plug-in " + id + " failed");
		}
		if (!plugin)
			return fail(record, "vexalumaCreatePlugin of " + id + " returned no plug-in");
	}
	else
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		plugin = std::move(record.plugin);
	}
	PluginBase* raw = plugin.get();
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		record.plugin = std::move(plugin);
		record.entry.plugin = raw;
		record.entry.state = State::Created;
	}

	// init runs without the manager's lock: plug-ins look themselves and others up while they start.
	int result = 0;
	try
	{
		result = raw->init();
	}
	catch (std::exception const& e)
	{
		return fail(record, "Initialising plug-in " + id + " failed: " + e.what());
	}
	catch (...)
	{
		return fail(record, "Initialising plug-in " + id + " failed");
	}
	if (result != 0)
		return fail(record, "Initialising plug-in " + id + " failed: init returned " + std::to_string(result));

	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	record.entry.state = State::Initialized;
	logDebug("Plug-in " + id + " initialised");
	return true;
}

// Only regular ".so" files are loaded, in sorted path order, so the order does not depend on
// directory listing. An iteration error silently ends the scan. Returns the number of successful
// loads: with a.so and b.so, where b.so fails, the result is 1.
int PluginManager::loadPluginsFromDirectory(Filesystem::Path const& directory)
{
	std::vector<std::string> libraries;
	std::error_code ec;
	for (auto it = std::filesystem::directory_iterator(directory.string(), ec);
		 !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
	{
		if (it->is_regular_file(ec) && it->path().extension() == ".so")
			libraries.push_back(it->path().string());
	}
	std::sort(libraries.begin(), libraries.end());
	int loaded = 0;
	for (auto const& library : libraries)
		loaded += loadPlugin(Filesystem::Path(library)) ? 1 : 0;
	return loaded;
}

// The record is made before the checks, so a null object or empty id still leaves a Failed entry
// with an empty path.
bool PluginManager::addPlugin(std::unique_ptr<PluginBase> plugin, std::string id)
{
	Record& record = newRecord(Filesystem::Path());
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		record.entry.id = id;
	}
	if (!plugin)
		return fail(record, "No plug-in object given for " + id);
	if (id.empty())
		return fail(record, "A plug-in needs an id");
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		for (auto const& other : m_records)
			if (other.get() != &record && other->entry.id == id && other->entry.state == State::Initialized)
				return fail(record, "Plug-in " + id + " is already loaded");
		record.plugin = std::move(plugin);
	}
	return createAndInit(record, nullptr);
}

std::vector<PluginManager::Entry> PluginManager::plugins() const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	std::vector<Entry> out;
	for (auto const& r : m_records)
		out.push_back(r->entry);
	return out;
}

// Returns the oldest Initialized match. A plug-in still inside its init is not found here.
PluginBase* PluginManager::plugin(std::string const& id) const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	for (auto const& r : m_records)
		if (r->entry.id == id && r->entry.state == State::Initialized)
			return r->entry.plugin;
	return nullptr;
}

// Searches newest first, so a retried library reports its latest attempt. An empty idOrPath
// matches ids only, never paths. out may be null.
bool PluginManager::entry(std::string const& idOrPath, Entry* out) const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	for (auto it = m_records.rbegin(); it != m_records.rend(); ++it)
	{
		Entry const& e = (*it)->entry;
		if (e.id == idOrPath || (!idOrPath.empty() && e.path.string() == idOrPath))
		{
			if (out)
				*out = e;
			return true;
		}
	}
	return false;
}

std::vector<std::string> PluginManager::autoRegisteredIds() const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	return m_autoIds;
}

void PluginManager::registerAutoRegisteredId(std::string const& id)
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	m_autoIds.push_back(id);
}

void PluginManager::unregisterAutoRegisteredId(std::string const& id)
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	// Removes only the last occurrence, so an id announced twice needs two withdrawals.
	auto it = std::find(m_autoIds.rbegin(), m_autoIds.rend(), id);
	if (it != m_autoIds.rend())
		m_autoIds.erase(std::next(it).base());
}

// Records are moved out under the lock and destroyed without it, so plug-in destructors can call
// back into the manager. The factories are cleared only after every plug-in object is gone.
void PluginManager::unloadAll()
{
	std::vector<std::unique_ptr<Record>> records;
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		records.swap(m_records);
	}
	// Plug-in objects go in reverse load order; their destructors withdraw what they own (resource repositories).
	for (auto it = records.rbegin(); it != records.rend(); ++it)
		(*it)->plugin.reset();
	records.clear();
	FactoryRegistry::get().clear();
	DataComponentFactory::get().clear();
	DataDisplayHandlerFactory::clear();
}

} // namespace Vexaluma
