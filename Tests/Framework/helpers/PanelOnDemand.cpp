// A widget process that does not link the framework's widget library: it asks the framework for a properties
// panel and reports whether the library was mapped before and after, what kind of panel came back, and what an
// edit in it reported.
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/GUI/PropertiesPanel.h>

#include <QApplication>
#include <QSpinBox>
#include <QWidget>

#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr int kMargin = 8;
constexpr int kEditedValue = 9;

bool widgetLibraryMapped()
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line))
		if (line.find("libVexalumaFrameworkGui") != std::string::npos)
			return true;
	return false;
}

} // namespace

int main(int argc, char** argv)
{
	QApplication app(argc, argv);
	std::cout << "mapped-before " << widgetLibraryMapped() << "\n";

	Vexaluma::Properties properties;
	properties.setParam("lineWidth", 5);
	properties.setParamAttributes("lineWidth", "min: 1, max: 20");
	std::string reported = "none";
	std::unique_ptr<QWidget> panel = Vexaluma::GUI::createPropertiesPanel(
		properties,
		[&reported](Vexaluma::Properties const& values) { reported = values.paramText("lineWidth").value_or("?"); },
		kMargin);
	std::cout << "mapped-after " << widgetLibraryMapped() << "\n";
	if (!panel)
	{
		std::cout << "panel none\n";
		return 0;
	}
	std::cout << "panel " << panel->metaObject()->className() << " margin " << panel->contentsMargins().left() << "\n";
	if (auto* spin = panel->findChild<QSpinBox*>())
		spin->setValue(kEditedValue);
	std::cout << "reported " << reported << "\n";
	return 0;
}
