/*
 * Owns polymorphic data components and reports changes through signalComponentAdded and
 * signalChanged. add merges an incoming component into an existing one of the same dynamic type if
 * that component's assign accepts it, and appends it otherwise. remove and clear take components
 * out of the list before they are destroyed.
 */
#include <VexalumaFramework/Data/DataComponentList.h>

#include <algorithm>
#include <stdexcept>

namespace Vexaluma {

DataComponentBase::~DataComponentBase() = default;

DataComponentList::DataComponentList() = default;
DataComponentList::~DataComponentList() = default;

DataComponentBase& DataComponentList::append(std::unique_ptr<DataComponentBase> component)
{
	// Both signals fire after the component is in the list, so receivers can already find it
	// there.
	m_components.push_back(std::move(component));
	DataComponentBase* added = m_components.back().get();
	signalComponentAdded.emitSignal(added);
	signalChanged.emitSignal();
	return *added;
}

DataComponentBase& DataComponentList::add(std::unique_ptr<DataComponentBase> component)
{
	if (!component)
		throw std::invalid_argument("DataComponentList::add: null component");
	for (auto& existing : m_components)
	{
		DataComponentBase& listed = *existing;
		DataComponentBase const& incoming = *component;
		// typeid compares exact dynamic types, so a subclass never merges into its base class. The
		// first component whose assign returns true takes the data, the incoming one is discarded,
		// and only signalChanged fires.
		if (typeid(listed) == typeid(incoming) && listed.assign(incoming))
		{
			signalChanged.emitSignal();
			return *existing;
		}
	}
	return append(std::move(component));
}

bool DataComponentList::remove(DataComponentBase const* component)
{
	auto it = std::find_if(
		m_components.begin(), m_components.end(), [component](auto const& c) { return c.get() == component; });
	if (it == m_components.end())
		return false;
	// Take the component out of the list before it is destroyed, so that signal receivers see a consistent list.
	std::unique_ptr<DataComponentBase> removed = std::move(*it);
	m_components.erase(it);
	// The removed component is still alive while signalChanged runs and is destroyed when the
	// function returns.
	signalChanged.emitSignal();
	return true;
}

void DataComponentList::clear()
{
	if (m_components.empty())
		return;
	Storage removed;
	// As in remove, the old components outlive the signal and are destroyed on return.
	removed.swap(m_components);
	signalChanged.emitSignal();
}

DataComponentBase* DataComponentList::at(std::size_t index)
{
	return index < m_components.size() ? m_components[index].get() : nullptr;
}

DataComponentBase const* DataComponentList::at(std::size_t index) const
{
	return index < m_components.size() ? m_components[index].get() : nullptr;
}

void DataComponentList::addClonesOf(DataComponentList const& other, bool (*filter)(DataComponentBase const&))
{
	// Cloning from itself is skipped, since add could grow the vector that is being iterated.
	if (&other == this)
		return;
	for (auto const& c : other.m_components)
	{
		if (filter && !filter(*c))
			continue;
		// A component whose clone returns null is skipped. Clones go through add, so they may
		// merge into existing components.
		if (auto copy = c->clone())
			add(std::move(copy));
	}
}

} // namespace Vexaluma
