/*
 * Imports legacy QSettings values into a Properties block once per settings name. The
 * GlobalSettings version number serves as the marker: version 0 means not yet migrated, and
 * migrateQt sets 1 after importing or after finding no legacy data.
 */
#include <VexalumaFramework/Config/SettingsMigration.h>

#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace Vexaluma {

int SettingsMigration::version(std::string const& name)
{
	return GlobalSettings::version(name);
}

void SettingsMigration::setVersion(std::string const& name, int version)
{
	GlobalSettings::setVersion(name, version);
}

namespace {

// The legacy value as stored text, or none when it does not fit the parameter's present value: a number
// stays a number (a legacy "true"/"false" becomes 1/0 there), and a JSON list stays a list.
std::optional<std::string> convertLegacy(QVariant const& value, std::string const& present)
{
	std::string text;
	if (value.type() == QVariant::StringList || value.type() == QVariant::List)
	{
		std::vector<std::string> list;
		for (auto const& s : value.toStringList())
			list.push_back(s.toStdString());
		text = ParamCodec<std::vector<std::string>>::encode(list);
	}
	else if (value.type() == QVariant::Bool)
		text = value.toBool() ? "1" : "0";
	else if (value.canConvert<QString>())
		text = value.toString().toStdString();
	else
		return std::nullopt;

	double number = 0;
	// A present value that decodes as a number decides the kind. With present "3", legacy "true"
	// is re-encoded as a bool, and legacy "abc" gives none.
	if (PropertiesDetail::decodeDouble(present, number))
	{
		if (PropertiesDetail::decodeDouble(text, number))
			return text;
		bool flag = false;
		if (ParamCodec<bool>::decode(text, flag))
			return ParamCodec<bool>::encode(flag);
		return std::nullopt;
	}
	std::vector<std::string> list;
	// An empty present value matches neither test, so any legacy text is taken as it is.
	if (!present.empty() && present[0] == '[' && ParamCodec<std::vector<std::string>>::decode(present, list))
		return ParamCodec<std::vector<std::string>>::decode(text, list) ? std::optional<std::string>(text)
																		: std::nullopt;
	return text;
}

} // namespace

bool SettingsMigration::migrateQt(std::string const& group, std::string const& name, Properties& properties)
{
	if (version(name) > 0)
		return false;
	// A default-constructed QSettings uses the organization and application names set on
	// QCoreApplication.
	QSettings settings;
	settings.beginGroup(QString::fromStdString(group));
	// An empty legacy group is still marked done, so later calls skip QSettings.
	if (settings.childKeys().isEmpty() && settings.childGroups().isEmpty())
	{
		settings.endGroup();
		setVersion(name, 1);
		return false;
	}
	// Only parameters already present in properties are imported. Other legacy keys are ignored,
	// and values that convertLegacy rejects leave the present text.
	for (auto const& key : properties.paramNames())
	{
		QString const qKey = QString::fromStdString(key);
		if (!settings.contains(qKey))
			continue;
		if (auto text = convertLegacy(settings.value(qKey), properties.paramText(key).value_or(std::string())))
			properties.setParamText(key, std::move(*text));
	}
	settings.endGroup();
	GlobalSettings::storeProperties(name, properties);
	setVersion(name, 1);
	return true;
}

} // namespace Vexaluma
