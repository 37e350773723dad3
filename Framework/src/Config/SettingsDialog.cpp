/*
 * Collects custom settings blocks into one static schema block, copying each non-null block under
 * a function-local mutex.
 */
#include <VexalumaFramework/Config/SettingsDialog.h>

#include <mutex>

namespace Vexaluma {

Properties SettingsDialog::m_customSettingsSchema{"CustomSettings"};

void SettingsDialog::addCustomSettings(std::unique_ptr<Properties> block)
{
	static std::mutex mutex;
	if (!block)
		return;
	std::lock_guard<std::mutex> lock(mutex);
	m_customSettingsSchema.addSubProperties(*block);
}

} // namespace Vexaluma
