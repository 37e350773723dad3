#pragma once
// Application-wide settings of the host, kept in the global settings block "Vexaluma::Settings".
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/Properties.h>

#include <string>

namespace Vexaluma {

class Settings
{
public:
	/// One value: read from the store each time it is converted, written through by set().
	template <class T>
	class Setting
	{
	public:
		Setting(std::string key, T defaultValue)
			: m_key(std::move(key))
			, m_default(std::move(defaultValue))
		{}
		operator T() const
		{
			T value = m_default;
			if (auto block = GlobalSettings::loadProperties(blockName()))
				block->param(m_key, value);
			return value;
		}
		void set(T value)
		{
			Properties block = GlobalSettings::loadProperties(blockName()).value_or(Properties(blockName()));
			block.setParam(m_key, value, m_default);
			GlobalSettings::storeProperties(blockName(), block);
		}
		std::string const& key() const { return m_key; }

	private:
		std::string m_key;
		T m_default;
	};

	static char const* blockName() { return "Vexaluma::Settings"; }

	Settings() = default;

	/// Load data without the transformations stored with it (default false).
	Setting<bool> ignoreDataTransformations{"ignoreDataTransformations", false};
};

} // namespace Vexaluma
