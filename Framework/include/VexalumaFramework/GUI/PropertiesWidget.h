#pragma once
// A small editor for a block of Properties: a check box per bool, a spin box per integer (honouring "min" and
// "max"), a combo box per enumeration (its "values") and a line edit for everything else.
#include <VexalumaFramework/Config/Properties.h>

#include <QWidget>

#include <map>
#include <string>

namespace Vexaluma {

class PropertiesWidget : public QWidget
{
	Q_OBJECT

public:
	explicit PropertiesWidget(Properties const& properties, QWidget* parent = nullptr);
	~PropertiesWidget() override;

	/// The current values, as a copy of the block given with the edits applied.
	Properties properties() const;
	/// Sets a parameter as a user edit would (emits parameterChanged when the value changes); false for an
	/// unknown name or a value the editor cannot take.
	bool setParamValue(std::string const& name, std::string const& valueText);

signals:
	void parameterChanged(QString const& name);

private:
	Properties m_properties;
	std::map<std::string, QWidget*> m_editors;
};

} // namespace Vexaluma
