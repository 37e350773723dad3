#pragma once
// A static object in a plug-in library that announces the library's plug-in id while the library is loaded.
namespace Vexaluma {

class PluginAutoRegistrationGuard
{
public:
	/// Registers the id that `idFunction` returns with the PluginManager (a null function or id is ignored).
	explicit PluginAutoRegistrationGuard(char const* (*idFunction)());
	/// Withdraws the id again.
	~PluginAutoRegistrationGuard();
	PluginAutoRegistrationGuard(PluginAutoRegistrationGuard const&) = delete;
	PluginAutoRegistrationGuard& operator=(PluginAutoRegistrationGuard const&) = delete;

private:
	char const* (*m_idFunction)();
};

} // namespace Vexaluma
