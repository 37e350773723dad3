#pragma once
// The ordered list of data components of one data object (or of one image of an image set).
#include <VexalumaFramework/Core/Signal.h>
#include <VexalumaFramework/Data/DataComponent.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <typeinfo>
#include <vector>

namespace Vexaluma {

class DataComponentList
{
	using Storage = std::vector<std::unique_ptr<DataComponentBase>>;

public:
	DataComponentList();
	~DataComponentList();
	DataComponentList(DataComponentList const&) = delete;
	DataComponentList& operator=(DataComponentList const&) = delete;

	/// The first component whose dynamic type is exactly T (derived types do not count), or null.
	template <class T>
	T* get()
	{
		for (auto& c : m_components)
		{
			DataComponentBase& component = *c;
			if (typeid(component) == typeid(T))
				return static_cast<T*>(&component);
		}
		return nullptr;
	}
	template <class T>
	T const* get() const
	{
		return const_cast<DataComponentList*>(this)->get<T>();
	}

	/// The first component of exactly type T; when there is none a default-constructed T is appended and returned.
	template <class T>
	T& getOrCreate()
	{
		if (T* existing = get<T>())
			return *existing;
		return static_cast<T&>(append(std::make_unique<T>()));
	}

	/// Replace-or-append: when a component of exactly the new one's type is listed, that component takes over the
	/// new one's contents (assign), keeps its place and is returned; otherwise the new one is appended.
	/// signalChanged is emitted either way. A null pointer changes nothing and throws std::invalid_argument.
	template <class T>
	T& add(std::unique_ptr<T> component)
	{
		return static_cast<T&>(add(std::unique_ptr<DataComponentBase>(std::move(component))));
	}
	DataComponentBase& add(std::unique_ptr<DataComponentBase> component);

	/// Removes (and destroys) the given component; false when it is not in this list.
	bool remove(DataComponentBase const* component);
	void clear();

	std::size_t size() const { return m_components.size(); }
	bool empty() const { return m_components.empty(); }
	/// The component at `index`, or null outside the list.
	DataComponentBase* at(std::size_t index);
	DataComponentBase const* at(std::size_t index) const;

	/// Appends a clone of every component of `other` (for which `filter` returns true) through add().
	void addClonesOf(DataComponentList const& other, bool (*filter)(DataComponentBase const&) = nullptr);

	/// Iteration over the components in order, as DataComponentBase pointers.
	class const_iterator
	{
	public:
		using iterator_category = std::forward_iterator_tag;
		using value_type = DataComponentBase*;
		using difference_type = std::ptrdiff_t;
		using pointer = DataComponentBase* const*;
		using reference = DataComponentBase*;
		explicit const_iterator(Storage::const_iterator it)
			: m_it(it)
		{}
		DataComponentBase* operator*() const { return m_it->get(); }
		const_iterator& operator++()
		{
			++m_it;
			return *this;
		}
		const_iterator operator++(int)
		{
			auto copy = *this;
			++m_it;
			return copy;
		}
		bool operator==(const_iterator const& o) const { return m_it == o.m_it; }
		bool operator!=(const_iterator const& o) const { return m_it != o.m_it; }

	private:
		Storage::const_iterator m_it;
	};
	const_iterator begin() const { return const_iterator(m_components.begin()); }
	const_iterator end() const { return const_iterator(m_components.end()); }

	Signal<DataComponentBase*> signalComponentAdded; ///< a new component was appended
	Signal<> signalChanged; ///< a component was added, replaced or removed

private:
	DataComponentBase& append(std::unique_ptr<DataComponentBase> component);
	Storage m_components;
};

} // namespace Vexaluma
