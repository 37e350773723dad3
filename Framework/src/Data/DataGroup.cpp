/*
 * Owns one primary data object plus extra children. It exposes them together as a non-owning list
 * with the primary first, and its bounds are the union of its members' bounds.
 */
#include <VexalumaFramework/Data/DataGroup.h>

namespace Vexaluma {

DataGroup::DataGroup(std::unique_ptr<Data> primary, OwningDataList&& extra, std::string const& name)
	: m_primary(std::move(primary))
	, m_children(std::move(extra))
{
	setName(name);
}

DataGroup::~DataGroup() = default;

DataList DataGroup::all() const
{
	DataList list;
	// DataList::add skips null, so a group without a primary lists only its children.
	list.add(m_primary.get());
	DataList const children = m_children.dataListView();
	for (Data* d : children.data())
		list.add(d);
	return list;
}

Eigen::AlignedBox3d DataGroup::bounds() const
{
	Eigen::AlignedBox3d box;
	DataList const members = all();
	for (Data* d : members.data())
		box.extend(d->bounds());
	return box;
}

} // namespace Vexaluma
