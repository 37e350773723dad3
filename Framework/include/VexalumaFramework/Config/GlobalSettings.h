#pragma once
// The process-wide settings store: named Properties blocks persisted in one JSON file.
#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Filesystem/Path.h>

#include <optional>
#include <string>
#include <typeinfo>

namespace Vexaluma {

/// The store keeps one Properties block and one migration version per name. It lives in the JSON file
/// {"blocks": {name: block}, "versions": {name: number}} at $VEXALUMA_SETTINGS_FILE, else
/// $XDG_CONFIG_HOME/VexalumaFramework/settings.json, else ~/.config/VexalumaFramework/settings.json.
/// The file is read on first use and then served from memory under one mutex; each change is written
/// straight through (temporary file and rename), and a store that changes nothing writes nothing.
/// A file that cannot be parsed is kept aside as "<file>.broken" before the first write replaces it.
class GlobalSettings
{
public:
	/// The demangled name of T ("Vexaluma::Settings"); when it cannot be demangled, the compiler's name
	/// less a leading '*'.
	template <class T>
	static std::string settingsName()
	{
		return settingsNameFromMangled(typeid(T).name());
	}
	static std::string settingsNameFromMangled(char const* mangled);

	/// Configures target from the stored block; false (target untouched) when there is none.
	static bool load(std::string const& name, Configurable& target);
	/// Writes source's configuration into a fresh block and stores it under the name.
	static void store(std::string const& name, Configurable const& source);
	static std::optional<Properties> loadProperties(std::string const& name);
	static void storeProperties(std::string const& name, Properties const& properties);
	/// Removes the block and its version; false when there was none.
	static bool remove(std::string const& name);
	static std::vector<std::string> names();

	/// Migration version of a name (0 when none is stored); see SettingsMigration.
	static int version(std::string const& name);
	static void setVersion(std::string const& name, int version);

	/// Uses another file from now on and reads it (an empty path goes back to the default location).
	static void setStorageFile(Filesystem::Path path);
	static Filesystem::Path storageFile();
	/// Forgets what is in memory and reads the file again (as a new process would).
	static void reload();
};

} // namespace Vexaluma
