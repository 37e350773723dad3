/*
 * Keeps named Properties blocks and integer versions in one process-wide store backed by a JSON
 * settings file. Every public call locks the store's mutex and loads the file lazily on first use.
 * Each call that alters a value rewrites the whole file, and calls that change nothing skip the
 * write. A file that cannot be parsed is treated as empty and is renamed aside with a ".broken"
 * suffix just before the first write replaces it.
 */
#include "PropertiesJson.h"

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Filesystem/Directory.h>
#include <VexalumaFramework/Filesystem/File.h>
#include <VexalumaFramework/Filesystem/Filesystem.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <unistd.h>

namespace Vexaluma {

namespace {

constexpr char const* LogChannel = "GlobalSettings";

// Created on first use and never destroyed: settings are stored from destructors that may run at exit.
struct Store
{
	std::mutex mutex;
	bool loaded = false;
	bool brokenFile = false;
	Filesystem::Path explicitFile;
	Filesystem::Path file;
	std::map<std::string, Properties> blocks;
	std::map<std::string, int> versions;
};

Store& store()
{
	static Store* s = new Store();
	return *s;
}

Filesystem::Path defaultFile()
{
	// An explicit path in the environment wins. Otherwise the base is XDG_CONFIG_HOME or, failing
	// that, HOME (or /tmp when unset) plus /.config, giving for instance
	// $HOME/.config/VexalumaFramework/settings.json.
	std::string const env = Platform::getEnvironmentVariable("VEXALUMA_SETTINGS_FILE");
	if (!env.empty())
		return Filesystem::Path(env);
	std::string base = Platform::getEnvironmentVariable("XDG_CONFIG_HOME");
	if (base.empty())
		base = Platform::getEnvironmentVariable("HOME", "/tmp") + "/.config";
	return Filesystem::Path(base) / "VexalumaFramework" / "settings.json";
}

// Reads the file into the store; the caller holds the mutex.
void ensureLoaded(Store& s)
{
	if (s.loaded)
		return;
	// Marked loaded before reading, so a missing or broken file is not retried until reload or
	// setStorageFile resets the flag.
	s.loaded = true;
	s.brokenFile = false;
	s.blocks.clear();
	s.versions.clear();
	s.file = s.explicitFile.isEmpty() ? defaultFile() : s.explicitFile;
	// A missing file is not broken: settings simply start empty.
	if (!s.file.exists())
		return;
	auto const text = Filesystem::File(s.file).readText();
	// Parsing without exceptions yields a discarded value for bad text, and an unreadable file is
	// mapped to one too, so both fail the object check below.
	auto const j =
		text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
	bool ok = j.is_object();
	if (ok)
	{
		// "blocks" and "versions" are both optional, but a wrong type or a single invalid entry
		// marks the whole file broken.
		if (auto it = j.find("blocks"); it != j.end())
		{
			ok = ok && it->is_object();
			for (auto b = it->begin(); ok && b != it->end(); ++b)
			{
				auto block = PropertiesJson::fromJson(b.value());
				ok = block.has_value();
				if (ok)
					s.blocks.insert_or_assign(b.key(), std::move(*block));
			}
		}
		// Versions are read only while everything so far was valid.
		if (auto it = j.find("versions"); ok && it != j.end())
		{
			ok = it->is_object();
			for (auto v = it->begin(); ok && v != it->end(); ++v)
			{
				ok = v.value().is_number_integer();
				if (ok)
					s.versions[v.key()] = v.value().get<int>();
			}
		}
	}
	if (!ok)
	{
		// Keep the unreadable file: it is moved aside before the first write replaces it.
		s.brokenFile = true;
		s.blocks.clear();
		s.versions.clear();
		if (Log::isAccepted(Log::Level::Warning, LogChannel))
			Log::log(Log::Level::Warning, LogChannel,
				fmt::format("Settings file '{}' could not be read; starting with empty settings", s.file.string()));
	}
}

// Writes the whole store through a temporary file and a rename; the caller holds the mutex.
void persist(Store& s)
{
	nlohmann::json j = nlohmann::json::object();
	j["blocks"] = nlohmann::json::object();
	for (auto const& [name, block] : s.blocks)
		j["blocks"][name] = PropertiesJson::toJson(block);
	j["versions"] = nlohmann::json::object();
	for (auto const& [name, version] : s.versions)
		j["versions"][name] = version;
	// Output is tab-indented; strings with invalid UTF-8 are written with replacement characters
	// instead of throwing.
	std::string const text = j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";

	// Write failures are only logged: the in-memory store keeps the new values, and the next
	// successful write saves them.
	auto fail = [&](char const* what) {
		if (Log::isAccepted(Log::Level::Warning, LogChannel))
			Log::log(Log::Level::Warning, LogChannel,
				fmt::format("Could not write settings file '{}': {}", s.file.string(), what));
	};
	// A bare file name is written relative to the current folder.
	Filesystem::Path const folder = s.file.parentPath().isEmpty() ? Filesystem::Path(".") : s.file.parentPath();
	if (!Filesystem::Directory(folder).createRecursive())
		return fail("cannot create its folder");
	// The temporary file sits next to the target, so the final rename replaces it in one step
	// without crossing filesystems.
	auto const temp = Filesystem::createTemporaryFile(folder, s.file.filename() + ".tmp-");
	if (!temp)
		return fail("cannot create a temporary file");
	if (!Filesystem::File(*temp).writeText(text))
	{
		Filesystem::remove(*temp);
		return fail("write failed");
	}
	// The broken file is moved aside only after the new text is on disk. The flag is cleared even
	// if that rename fails, so the move is tried once.
	if (s.brokenFile)
	{
		std::rename(s.file.string().c_str(), (s.file.string() + ".broken").c_str());
		s.brokenFile = false;
	}
	if (std::rename(temp->string().c_str(), s.file.string().c_str()) != 0)
	{
		Filesystem::remove(*temp);
		return fail("rename failed");
	}
}

} // namespace

std::string GlobalSettings::settingsNameFromMangled(char const* mangled)
{
	// When demangling gives nothing, falls back to the raw name with a leading '*' removed; a null
	// pointer then yields an empty name.
	std::string name = Platform::demangleTypeName(mangled);
	if (!name.empty())
		return name;
	name = mangled ? mangled : "";
	if (!name.empty() && name[0] == '*')
		name.erase(0, 1);
	return name;
}

bool GlobalSettings::load(std::string const& name, Configurable& target)
{
	// Returns false and leaves the target untouched when no block of that name exists.
	auto block = loadProperties(name);
	if (!block)
		return false;
	target.configure(&*block);
	return true;
}

void GlobalSettings::store(std::string const& name, Configurable const& source)
{
	Properties block(name);
	source.configuration(&block);
	storeProperties(name, block);
}

std::optional<Properties> GlobalSettings::loadProperties(std::string const& name)
{
	Store& s = ::Vexaluma::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	ensureLoaded(s);
	auto it = s.blocks.find(name);
	if (it == s.blocks.end())
		return std::nullopt;
	return it->second;
}

void GlobalSettings::storeProperties(std::string const& name, Properties const& properties)
{
	Store& s = ::Vexaluma::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	ensureLoaded(s);
	auto it = s.blocks.find(name);
	if (it != s.blocks.end() && it->second == properties)
		return; // unchanged: nothing to write
	s.blocks.insert_or_assign(name, properties);
	persist(s);
}

bool GlobalSettings::remove(std::string const& name)
{
	Store& s = ::Vexaluma::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	ensureLoaded(s);
	// Erases both the block and the version of that name, and writes only when at least one
	// existed.
	bool const removed = s.blocks.erase(name) + s.versions.erase(name) > 0;
	if (removed)
		persist(s);
	return removed;
}

std::vector<std::string> GlobalSettings::names()
{
	Store& s = ::Vexaluma::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	ensureLoaded(s);
	std::vector<std::string> result;
	// Names come out sorted, since blocks are kept in a std::map.
	for (auto const& [name, block] : s.blocks)
		result.push_back(name);
	return result;
}

int GlobalSettings::version(std::string const& name)
{
	Store& s = ::Vexaluma::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	ensureLoaded(s);
	auto it = s.versions.find(name);
	return it == s.versions.end() ? 0 : it->second;
}

void GlobalSettings::setVersion(std::string const& name, int version)
{
	Store& s = ::Vexaluma::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	ensureLoaded(s);
	auto it = s.versions.find(name);
	if (it != s.versions.end() && it->second == version)
		return;
	s.versions[name] = version;
	persist(s);
}

void GlobalSettings::setStorageFile(Filesystem::Path path)
{
	Store& s = ::Vexaluma::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.explicitFile = std::move(path);
	// Forces an immediate load from the new path; an empty path selects the default file again.
	s.loaded = false;
	ensureLoaded(s);
}

Filesystem::Path GlobalSettings::storageFile()
{
	Store& s = ::Vexaluma::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	ensureLoaded(s);
	return s.file;
}

void GlobalSettings::reload()
{
	Store& s = ::Vexaluma::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.loaded = false;
	ensureLoaded(s);
}

} // namespace Vexaluma
