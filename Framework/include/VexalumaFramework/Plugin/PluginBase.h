#pragma once
// Base of every plug-in object a plug-in library creates through its entry points.
#include <string>
#include <vector>

namespace Vexaluma {

class ApplicationController;

class PluginBase
{
public:
	PluginBase();
	virtual ~PluginBase();

	virtual std::string author() const;
	virtual std::string description() const;
	/// Ids of the plug-ins this one needs; the base needs none.
	virtual std::vector<std::string> dependencies() const;
	/// Called once by the host after creation; 0 means success.
	virtual int init() = 0;
	virtual void setApplicationController(ApplicationController& controller);
};

} // namespace Vexaluma
