#pragma once
// The JSON form of Properties, shared by Properties::toJson/fromJson and the settings store.
#include <VexalumaFramework/Config/Properties.h>

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexaluma {

struct PropertiesJson
{
	/// {"name", "attributes": [[k, v]...], "params": [{"name", "value", "default"?, "type"?, "attributes"?}...],
	///  "blocks": [...]}
	static nlohmann::json toJson(Properties const& p);
	/// None when the value is not of that form or nests deeper than maxDepth blocks.
	static std::optional<Properties> fromJson(nlohmann::json const& j, int maxDepth = 256);
};

} // namespace Vexaluma
