#include <VexalumaFramework/GUI/PropertiesPanel.h>

#include <VexalumaFramework/Core/Log.h>

#include <QWidget>

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace Vexaluma::GUI {

namespace {

constexpr char const* kChannel = "GUI";
constexpr char const* kWidgetLibrary = "libVexalumaFrameworkGui.so";
constexpr char const* kCreatePanelSymbol = "vexalumaFrameworkGuiCreatePropertiesPanel";

using CreatePanel = QWidget* (*)(Properties const& properties, PropertiesChanged const& changed, int margin);

struct WidgetLibrary
{
	CreatePanel createPanel = nullptr;
	std::string error;
};

// The widget library sits beside this library (in the build tree and where both are installed). A process that
// linked it already gets the loaded copy back from dlopen.
WidgetLibrary loadWidgetLibrary()
{
	WidgetLibrary library;
	Dl_info info{};
	std::filesystem::path path = kWidgetLibrary;
	if (dladdr(reinterpret_cast<void const*>(&createPropertiesPanel), &info) && info.dli_fname)
		path = std::filesystem::path(info.dli_fname).parent_path() / kWidgetLibrary;
	dlerror();
	// Loaded once and kept for the life of the process: the panels it makes may outlive any caller.
	void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle)
	{
		char const* reason = dlerror();
		library.error = "Cannot load the widget library " + path.string() + ": " + (reason ? reason : "unknown error");
		return library;
	}
	library.createPanel = reinterpret_cast<CreatePanel>(dlsym(handle, kCreatePanelSymbol));
	if (!library.createPanel)
		library.error = path.string() + " has no " + kCreatePanelSymbol;
	return library;
}

WidgetLibrary const& widgetLibrary()
{
	static WidgetLibrary const library = loadWidgetLibrary();
	return library;
}

} // namespace

std::unique_ptr<QWidget> createPropertiesPanel(Properties const& properties, PropertiesChanged changed, int margin)
{
	WidgetLibrary const& library = widgetLibrary();
	if (!library.createPanel)
	{
		if (Log::isAccepted(Log::Level::Error, kChannel))
			Log::log(Log::Level::Error, kChannel, library.error);
		return nullptr;
	}
	return std::unique_ptr<QWidget>(library.createPanel(properties, changed, margin));
}

} // namespace Vexaluma::GUI
