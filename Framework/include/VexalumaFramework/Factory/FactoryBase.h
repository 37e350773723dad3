#pragma once
// Common base of the factories a plug-in hands to the host.
#include <string>

namespace Vexaluma {

class FactoryBase
{
public:
	/// `moduleName` names the factory (and prefixes the ids it registers); `isPublic` marks a factory whose
	/// products a host may offer to users.
	FactoryBase(std::string moduleName, bool isPublic);
	virtual ~FactoryBase();

	std::string const& moduleName() const { return m_moduleName; }
	bool isPublic() const { return m_isPublic; }

private:
	std::string m_moduleName;
	bool m_isPublic;
};

} // namespace Vexaluma
