/*
 * Defines two lists of data objects that never store null: DataList holds non-owning pointers, and
 * OwningDataList holds unique pointers. Lookups filter by dynamic type with dynamic_cast and by
 * kind and modality, where Unknown and NA mean any. dataListView bridges the two lists, and its
 * view stays valid only while the owning list keeps those objects.
 */
#include <VexalumaFramework/Data/DataList.h>

#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <algorithm>

namespace Vexaluma {

namespace {
bool matches(Data const& data, Data::Kind kind, Data::Modality modality)
{
	// Unknown kind and NA modality act as wildcards. For example, (Unknown, CT) matches any CT
	// data.
	return (kind == Data::Kind::Unknown || data.kind() == kind) &&
		(modality == Data::Modality::NA || data.modality() == modality);
}
} // namespace

DataList::DataList(std::vector<Data*> data)
	: m_data(std::move(data))
{
	// Null entries are removed once here, and add refuses them later.
	m_data.erase(std::remove(m_data.begin(), m_data.end(), nullptr), m_data.end());
}

void DataList::add(Data* data)
{
	if (data)
		m_data.push_back(data);
}

Data* DataList::operator[](int i) const
{
	// An index out of range gives nullptr rather than undefined access.
	return i >= 0 && i < size() ? m_data[static_cast<std::size_t>(i)] : nullptr;
}

std::vector<SharedImageSet*> DataList::getImages(Data::Kind kind, Data::Modality modality) const
{
	std::vector<SharedImageSet*> out;
	for (Data* d : m_data)
	{
		// Only SharedImageSet objects are considered, even when other data has a matching kind.
		auto* set = dynamic_cast<SharedImageSet*>(d);
		if (set && matches(*set, kind, modality))
			out.push_back(set);
	}
	return out;
}

SharedImageSet* DataList::getImage(Data::Kind kind, Data::Modality modality) const
{
	// Returns the first match in list order.
	for (Data* d : m_data)
	{
		auto* set = dynamic_cast<SharedImageSet*>(d);
		if (set && matches(*set, kind, modality))
			return set;
	}
	return nullptr;
}

std::vector<PointCloud*> DataList::getPointClouds() const
{
	std::vector<PointCloud*> out;
	for (Data* d : m_data)
		if (auto* cloud = dynamic_cast<PointCloud*>(d))
			out.push_back(cloud);
	return out;
}

OwningDataList::OwningDataList(std::vector<std::unique_ptr<Data>>&& data)
{
	m_data.reserve(data.size());
	for (auto& d : data)
		if (d)
			m_data.push_back(std::move(d));
	// Leaves the source empty, including any null entries that were dropped.
	data.clear();
}

OwningDataList::~OwningDataList() = default;

void OwningDataList::add(std::unique_ptr<Data> data)
{
	if (data)
		m_data.push_back(std::move(data));
}

void OwningDataList::add(OwningDataList&& other)
{
	// Merging a list into itself is ignored. Otherwise other is left empty.
	if (&other == this)
		return;
	for (auto& d : other.m_data)
		m_data.push_back(std::move(d));
	other.m_data.clear();
}

void OwningDataList::clear()
{
	// Destroy from a local list so that deletion signals see this list already empty.
	std::vector<std::unique_ptr<Data>> doomed;
	doomed.swap(m_data);
}

Data* OwningDataList::operator[](int i) const
{
	return i >= 0 && i < size() ? m_data[static_cast<std::size_t>(i)].get() : nullptr;
}

DataList OwningDataList::dataListView() const
{
	DataList view;
	for (auto const& d : m_data)
		view.add(d.get());
	return view;
}

std::unique_ptr<Data> OwningDataList::extractFirst(Data::Kind kind)
{
	for (auto it = m_data.begin(); it != m_data.end(); ++it)
	{
		// Unknown takes the first entry, and the remaining entries keep their order.
		if (kind == Data::Kind::Unknown || (*it)->kind() == kind)
		{
			std::unique_ptr<Data> out = std::move(*it);
			m_data.erase(it);
			return out;
		}
	}
	return nullptr;
}

std::vector<std::unique_ptr<Data>> OwningDataList::release()
{
	std::vector<std::unique_ptr<Data>> out;
	// Leaves this list empty, and the caller owns every object.
	out.swap(m_data);
	return out;
}

} // namespace Vexaluma
