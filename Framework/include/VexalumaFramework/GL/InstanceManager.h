#pragma once
// Shared GL resources: one instance per type, made on first use and kept for the life of the process.
#include <functional>
#include <memory>
#include <typeindex>

namespace Vexaluma::GL {

class InstanceManagerBase
{
public:
	using CreateFunc = std::function<std::shared_ptr<void>()>;
	/// The instance registered for `type`, created with `create` when there is none yet.
	static std::shared_ptr<void> lookup(std::type_index type, CreateFunc const& create);
};

template <class T>
class InstanceManager : public InstanceManagerBase
{
public:
	/// Default-constructs a T.
	static std::shared_ptr<void> createFunc() { return std::make_shared<T>(); }
	/// The shared T.
	static T& get() { return *std::static_pointer_cast<T>(lookup(std::type_index(typeid(T)), &createFunc)); }
};

} // namespace Vexaluma::GL
