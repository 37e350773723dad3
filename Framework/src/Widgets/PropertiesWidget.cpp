/*
 * Builds a form with one editor per parameter of its own Properties copy: a combo box, check box,
 * spin box or line edit, chosen from the parameter type and attributes. Each editor writes its
 * value back as text and emits parameterChanged only when the text changed. setParamValue drives
 * the same editors, so external sets follow that path too. The extern "C" function wraps the form
 * into a panel that hands the whole Properties to a callback on each change.
 */
#include <VexalumaFramework/GUI/PropertiesPanel.h>
#include <VexalumaFramework/GUI/PropertiesWidget.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSpinBox>

#include <climits>

namespace Vexaluma {

namespace {

// Pieces are trimmed of spaces, and empty ones are kept: "a, b ,,c" gives a, b, (empty), c. A
// missing attribute gives no values.
std::vector<std::string> enumValues(Properties const& p, std::string const& name)
{
	std::vector<std::string> values;
	std::string const text = p.paramAttribute(name, "values").value_or("");
	std::size_t start = 0;
	while (start <= text.size() && !text.empty())
	{
		std::size_t const comma = text.find(',', start);
		std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		while (!piece.empty() && piece.front() == ' ')
			piece.erase(piece.begin());
		while (!piece.empty() && piece.back() == ' ')
			piece.pop_back();
		values.push_back(piece);
		if (comma == std::string::npos)
			break;
		start = comma + 1;
	}
	return values;
}

} // namespace

PropertiesWidget::PropertiesWidget(Properties const& properties, QWidget* parent)
	: QWidget(parent)
	, m_properties(properties)
{
	auto* layout = new QFormLayout(this);
	for (std::string const& name : m_properties.paramNames())
	{
		std::string const value = m_properties.paramText(name).value_or("");
		QString const label = QString::fromStdString(m_properties.paramAttribute(name, "label").value_or(name));
		auto const type = m_properties.paramType(name);
		bool const ranged = m_properties.paramAttribute(name, "min") || m_properties.paramAttribute(name, "max");
		// Comparing first means a widget reporting the value already stored neither rewrites nor
		// emits.
		auto changed = [this, name](std::string const& text) {
			if (m_properties.paramText(name).value_or("") == text)
				return;
			m_properties.setParamText(name, text);
			emit parameterChanged(QString::fromStdString(name));
		};
		QWidget* editor = nullptr;
		if (type == PropertiesDetail::ParamType(8))
		{
			auto* combo = new QComboBox(this);
			for (auto const& v : enumValues(m_properties, name))
				combo->addItem(QString::fromStdString(v));
			// The stored text is the item index; atoi turns non-numeric text into 0.
			combo->setCurrentIndex(std::atoi(value.c_str()));
			connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
				[changed](int i) { changed(std::to_string(i)); });
			editor = combo;
		}
		else if (type == PropertiesDetail::ParamType(1) ||
			(!ranged && (value == "0" || value == "1") &&
				(m_properties.paramDefaultText(name).value_or("0") == "0" ||
					m_properties.paramDefaultText(name).value_or("0") == "1")))
		{
			// Also used for unranged parameters whose value and default are both "0" or "1", where
			// a missing default counts as "0".
			auto* box = new QCheckBox(this);
			box->setChecked(value == "1");
			connect(box, &QCheckBox::toggled, this, [changed](bool on) { changed(on ? "1" : "0"); });
			editor = box;
		}
		else if (type == PropertiesDetail::ParamType(2) || ranged)
		{
			// A missing bound stays at the int limit, so max "10" alone gives INT_MIN to 10.
			auto* spin = new QSpinBox(this);
			spin->setRange(
				std::atoi(m_properties.paramAttribute(name, "min").value_or(std::to_string(INT_MIN)).c_str()),
				std::atoi(m_properties.paramAttribute(name, "max").value_or(std::to_string(INT_MAX)).c_str()));
			spin->setValue(std::atoi(value.c_str()));
			connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), this,
				[changed](int v) { changed(std::to_string(v)); });
			editor = spin;
		}
		else
		{
			auto* edit = new QLineEdit(QString::fromStdString(value), this);
			connect(edit, &QLineEdit::textChanged, this, [changed](QString const& t) { changed(t.toStdString()); });
			editor = edit;
		}
		layout->addRow(label, editor);
		m_editors[name] = editor;
	}
}

PropertiesWidget::~PropertiesWidget() = default;

Properties PropertiesWidget::properties() const
{
	return m_properties;
}

// Returns false for an unknown name or a value the editor cannot hold. Spin boxes and combos need
// a whole decimal in range, so "12x" is refused. Accepted values reach m_properties through the
// editor's own signal.
bool PropertiesWidget::setParamValue(std::string const& name, std::string const& valueText)
{
	auto it = m_editors.find(name);
	if (it == m_editors.end())
		return false;
	QWidget* editor = it->second;
	if (auto* box = qobject_cast<QCheckBox*>(editor))
	{
		if (valueText != "0" && valueText != "1")
			return false;
		box->setChecked(valueText == "1");
		return true;
	}
	if (auto* spin = qobject_cast<QSpinBox*>(editor))
	{
		char* end = nullptr;
		long const v = std::strtol(valueText.c_str(), &end, 10);
		if (valueText.empty() || *end || v < spin->minimum() || v > spin->maximum())
			return false;
		spin->setValue(static_cast<int>(v));
		return true;
	}
	if (auto* combo = qobject_cast<QComboBox*>(editor))
	{
		char* end = nullptr;
		long const v = std::strtol(valueText.c_str(), &end, 10);
		if (valueText.empty() || *end || v < 0 || v >= combo->count())
			return false;
		combo->setCurrentIndex(static_cast<int>(v));
		return true;
	}
	// The constructor creates only four editor kinds, so any editor that is none of the other
	// three is a QLineEdit.
	static_cast<QLineEdit*>(editor)->setText(QString::fromStdString(valueText));
	return true;
}

} // namespace Vexaluma

// The entry point through which the framework library builds panels once it has loaded this library on demand.
extern "C" QWidget* vexalumaFrameworkGuiCreatePropertiesPanel(
	Vexaluma::Properties const& properties, Vexaluma::GUI::PropertiesChanged const& changed, int margin)
{
	// The callback gets a copy of the whole Properties, called directly in the emitting thread.
	// The connection ends with the widget.
	auto* widget = new Vexaluma::PropertiesWidget(properties);
	widget->setContentsMargins(margin, margin, margin, margin);
	QObject::connect(
		widget, &Vexaluma::PropertiesWidget::parameterChanged, widget,
		[widget, changed](QString const&) {
			if (changed)
				changed(widget->properties());
		},
		Qt::DirectConnection);
	return widget;
}
