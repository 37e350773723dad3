#pragma once
// Objects whose state is a list of parameters that can be read from and written to Properties.
#include <VexalumaFramework/Config/Properties.h>

#include <string_view>
#include <vector>

namespace Vexaluma {

class ParameterBase;

/// Holds pointers to its registered parameters, in registration order (it owns none of them).
/// Copying a Configurable gives an empty parameter list and assigning one leaves the list alone: a derived
/// class registers its own members, so the list never points into another object.
class Configurable
{
public:
	struct Param
	{
		ParameterBase* param;
	};

	Configurable() = default;
	Configurable(Configurable const&) {}
	Configurable& operator=(Configurable const&) { return *this; }
	virtual ~Configurable();

	/// Null: nothing. Otherwise each registered parameter reads its own key, in order.
	virtual void configure(Properties const* p);
	/// Null: nothing. Otherwise each registered parameter writes itself, in order.
	virtual void configuration(Properties* p) const;
	/// Every registered parameter back to its default.
	virtual void configureDefaults();

	/// Adds a parameter (once; registering it again changes nothing).
	void registerParameter(ParameterBase* param);
	void unregisterParameter(ParameterBase* param);
	std::vector<Param> const& params() const { return m_params; }
	/// The first registered parameter of that name, or null.
	ParameterBase* findParam(std::string_view name) const;

private:
	std::vector<Param> m_params;
};

} // namespace Vexaluma
