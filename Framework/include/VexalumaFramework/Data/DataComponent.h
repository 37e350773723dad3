#pragma once
// Data components: typed pieces of metadata attached to a data object (or to one image of an image set).
#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Config/Properties.h>

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace Vexaluma {

class DataComponentBase : public Configurable
{
public:
	DataComponentBase() = default;
	DataComponentBase(DataComponentBase const&) = default;
	DataComponentBase& operator=(DataComponentBase const&) = default;
	~DataComponentBase() override;

	/// The id under which DataComponentFactory creates the component. Empty for components that are never persisted.
	virtual std::string id() const = 0;
	/// A copy of the component, owned by the caller.
	virtual std::unique_ptr<DataComponentBase> clone() const = 0;
	/// Takes over the contents of `other`; false (and nothing changed) when `other` is of another type.
	virtual bool assign(DataComponentBase const& other) = 0;
	/// True when `other` is of the same type and holds the same contents.
	virtual bool equals(DataComponentBase const& other) const = 0;
};

namespace DataComponentDetail {
template <class T, class = void>
struct HasEquality : std::false_type
{};
template <class T>
struct HasEquality<T, std::void_t<decltype(std::declval<T const&>() == std::declval<T const&>())>> : std::true_type
{};
} // namespace DataComponentDetail

/// Implements clone/assign/equals for a component class T (CRTP) through T's copy constructor, copy assignment
/// and operator==. A T without operator== compares by its configuration() instead.
template <class T>
class DataComponent : public DataComponentBase
{
public:
	std::unique_ptr<DataComponentBase> clone() const override
	{
		return std::make_unique<T>(static_cast<T const&>(*this));
	}
	bool assign(DataComponentBase const& other) override
	{
		if (typeid(other) != typeid(T) || typeid(*this) != typeid(T))
			return false;
		if (&other != this)
			static_cast<T&>(*this) = static_cast<T const&>(other);
		return true;
	}
	bool equals(DataComponentBase const& other) const override
	{
		if (typeid(other) != typeid(*this))
			return false;
		if constexpr (DataComponentDetail::HasEquality<T>::value)
		{
			return static_cast<T const&>(*this) == static_cast<T const&>(other);
		}
		else
		{
			Properties mine, theirs;
			configuration(&mine);
			other.configuration(&theirs);
			return mine == theirs;
		}
	}
};

/// A component that only lives with the object in memory: no id, no parameters, never saved.
class TemporaryDataComponent : public DataComponentBase
{
public:
	void configure(Properties const*) override {}
	void configuration(Properties*) const override {}
	std::string id() const override { return {}; }
	bool equals(DataComponentBase const& other) const override { return typeid(other) == typeid(*this); }
};

} // namespace Vexaluma
