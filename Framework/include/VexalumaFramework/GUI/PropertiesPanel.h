#pragma once
// Option panels built by the framework's widget library (libVexalumaFrameworkGui). That library, and the widget
// toolkit under it, is loaded the first time a panel is asked for: a process that never shows one (every
// headless run) never maps them.
#include <VexalumaFramework/Config/Properties.h>

#include <functional>
#include <memory>

class QWidget;

namespace Vexaluma::GUI {

/// Called with the panel's current values after each edit.
using PropertiesChanged = std::function<void(Properties const& values)>;

/// A PropertiesWidget editing a copy of `properties`, with `margin` pixels around its contents, that calls
/// `changed` after each edit. Null, with the reason logged, when the widget library cannot be loaded.
/// Destroying the panel needs <QWidget> (the toolkit's headers only) where the pointer is destroyed.
std::unique_ptr<QWidget> createPropertiesPanel(Properties const& properties, PropertiesChanged changed, int margin);

} // namespace Vexaluma::GUI
