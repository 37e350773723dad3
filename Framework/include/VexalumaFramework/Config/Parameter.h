#pragma once
// Typed, named configuration values that register with a Configurable.
#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Signal.h>

#include <string>
#include <type_traits>

namespace Vexaluma {

class ParameterBase
{
public:
	/// Registers with the parent when one is given.
	explicit ParameterBase(std::string name, Configurable* parent = nullptr);
	/// Copies name, attributes and type; the copy belongs to no Configurable.
	ParameterBase(ParameterBase const& other);
	/// Unregisters from its parent.
	virtual ~ParameterBase();

	std::string const& name() const { return m_name; }
	Configurable* parent() const { return m_parent; }

	/// The attribute "label".
	void setLabel(std::string const& label) { setAttribute("label", label); }
	std::string label() const;
	/// Replaces a same-named attribute in place, or appends it.
	void setAttribute(std::string const& name, std::string const& value);
	Properties::Attributes const& attributes() const { return m_attributes; }
	void setType(PropertiesDetail::ParamType type) { m_type = type; }
	PropertiesDetail::ParamType type() const { return m_type; }

	/// Reads the own key; unchanged when absent or not convertible.
	virtual void configure(Properties const* p) = 0;
	/// Writes value with default, then the type code when it is not Default, then the attributes.
	virtual void configuration(Properties* p) const = 0;
	virtual void resetToDefault() = 0;

	/// Emitted when the value changes.
	Signal<> signalValueChanged;

protected:
	ParameterBase& operator=(ParameterBase const&) { return *this; }

private:
	friend class Configurable;
	std::string m_name;
	Configurable* m_parent = nullptr;
	Properties::Attributes m_attributes;
	PropertiesDetail::ParamType m_type = PropertiesDetail::ParamType::Default;
};

template <class T>
class Parameter : public ParameterBase
{
public:
	/// The value is also the default.
	Parameter(std::string name, T const& value, Configurable* parent = nullptr)
		: ParameterBase(std::move(name), parent)
		, m_value(value)
		, m_default(value)
	{}
	/// Name, value, default, attributes and type; not registered anywhere.
	Parameter(Parameter const& other) = default;
	/// Takes the value only (and emits when it changes).
	Parameter& operator=(Parameter const& other)
	{
		setValue(other.m_value);
		return *this;
	}
	Parameter& operator=(T const& value)
	{
		setValue(value);
		return *this;
	}

	T const& value() const { return m_value; }
	operator T const&() const { return m_value; }
	/// Emits signalValueChanged when the new value differs (a NaN always differs).
	void setValue(T const& value)
	{
		if (isEqual(value, m_value))
			return;
		m_value = value;
		signalValueChanged.emitSignal();
	}
	T const& defaultValue() const { return m_default; }
	void setDefaultValue(T const& value) { m_default = value; }

	/// Records the bounds as the attributes "min" and "max" (decimal). Values are not clamped.
	template <class U = T, class = std::enable_if_t<std::is_arithmetic_v<U> || std::is_enum_v<U>>>
	void setRange(T min, T max)
	{
		setAttribute("min", ParamCodec<T>::encode(min));
		setAttribute("max", ParamCodec<T>::encode(max));
	}

	void configure(Properties const* p) override
	{
		if (!p)
			return;
		T v = m_value;
		if (p->param(name(), v))
			setValue(v);
	}
	void configuration(Properties* p) const override
	{
		if (!p)
			return;
		p->setParam(name(), m_value, m_default);
		if (type() != PropertiesDetail::ParamType::Default)
			p->setParamType(name(), type());
		p->setParamAttributes(name(), attributes());
	}
	void resetToDefault() override { setValue(m_default); }

private:
	static bool isEqual(T const& a, T const& b)
	{
		if constexpr (std::is_base_of_v<Eigen::MatrixBase<T>, T>)
			return a.cwiseEqual(b).all();
		else
			return a == b;
	}

	T m_value;
	T m_default;
};

} // namespace Vexaluma
