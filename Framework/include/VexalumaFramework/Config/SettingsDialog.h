#pragma once
// The schema of the host's settings page (headless: nothing is shown here).
#include <VexalumaFramework/Config/Properties.h>

#include <memory>

namespace Vexaluma {

class SettingsDialog
{
public:
	/// One sub-block per settings page, named by the page's settings name.
	static Properties m_customSettingsSchema;
	/// Appends the block to the schema as a sub-block under its own name (a null block is ignored).
	static void addCustomSettings(std::unique_ptr<Properties> block);
};

} // namespace Vexaluma
