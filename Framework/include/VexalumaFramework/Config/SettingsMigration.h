#pragma once
// One-time migration of settings kept by earlier versions in Qt's QSettings into the global settings store.
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/Properties.h>

#include <string>

namespace Vexaluma {

class SettingsMigration
{
public:
	/// The migration version stored for a settings name (0: never migrated).
	static int version(std::string const& name);
	static void setVersion(std::string const& name, int version);

	/// Moves the legacy group of the default QSettings into the store:
	/// 1. a version above 0 returns false;
	/// 2. a group without keys and child groups sets the version to 1 and returns false;
	/// 3. otherwise each top-level parameter of `properties` whose key is in the group takes the legacy value
	///    (as text; a list as a JSON array) when that text reads back as the parameter's present type, the
	///    block is stored under `name`, the version is set to 1 and true is returned.
	/// The legacy keys are left where they are.
	static bool migrateQt(std::string const& group, std::string const& name, Properties& properties);

	/// For a settings type T (a Configurable that loads itself when constructed and stores itself when
	/// destroyed): takes T's stored configuration as the starting block and migrates the group into it.
	template <class T>
	static bool migrateQt(std::string const& group)
	{
		std::string const name = GlobalSettings::settingsName<T>();
		if (version(name) > 0)
			return false;
		Properties properties(name);
		{
			T instance;
			instance.configuration(&properties);
		}
		return migrateQt(group, name, properties);
	}
};

} // namespace Vexaluma
