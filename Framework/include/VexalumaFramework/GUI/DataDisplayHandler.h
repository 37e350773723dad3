#pragma once
// Tells the host which data it can show in which views and shows it there.
#include <memory>

class QWidget;

namespace Vexaluma {

class Data;

namespace GUI {
class View;
class DisplayBase;
} // namespace GUI

class DataDisplayHandler
{
public:
	virtual ~DataDisplayHandler();
	virtual bool handlesType(Data const* data) const = 0;
	virtual bool canBeShownInView(Data const* data, GUI::View const& view) const = 0;
	virtual void show(Data* data, GUI::View& view) = 0;
	virtual void hide(Data* data, GUI::View& view) = 0;
	/// The view is about to go; the base does nothing.
	virtual void onViewDeleted(GUI::View& view);
	/// A panel of display options for the data in that view; none by default.
	virtual std::unique_ptr<QWidget> createDisplayOptionsWidget(
		Data* data, GUI::DisplayBase& display, GUI::View& view) const;
};

} // namespace Vexaluma
