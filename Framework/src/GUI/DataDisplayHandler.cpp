/*
 * Default behaviour for display handlers: a deleted view triggers nothing, and no display options
 * widget is offered, so the result is null.
 */
#include <VexalumaFramework/GUI/DataDisplayHandler.h>

#include <QWidget>

namespace Vexaluma {

DataDisplayHandler::~DataDisplayHandler() = default;

void DataDisplayHandler::onViewDeleted(GUI::View&) {}

std::unique_ptr<QWidget> DataDisplayHandler::createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) const
{
	return nullptr;
}

} // namespace Vexaluma
