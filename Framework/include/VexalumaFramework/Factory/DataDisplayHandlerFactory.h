#pragma once
// Registry of display handlers by name (a host's views ask it for the handler of a data object).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vexaluma {

class DataDisplayHandler;

class DataDisplayHandlerFactory
{
public:
	using Creator = std::function<std::unique_ptr<DataDisplayHandler>()>;

	/// Registers a creator under a name; a later registration of the same name replaces the earlier one.
	/// An empty name or creator is ignored.
	static void registerHandler(std::string name, Creator creator);
	/// A new handler of that name, or null for an unknown name. (A template only so that the handler type needs to
	/// be complete where handlers are created, not here.)
	template <class Handler = DataDisplayHandler>
	static std::unique_ptr<Handler> create(std::string const& name)
	{
		Creator creator = creatorFor(name);
		if (!creator)
			return nullptr;
		return creator();
	}
	/// The creator registered under a name; empty for an unknown name.
	static Creator creatorFor(std::string const& name);
	/// The registered names, in registration order.
	static std::vector<std::string> names();
	static bool contains(std::string const& name);
	/// Forgets every registration.
	static void clear();
};

} // namespace Vexaluma
