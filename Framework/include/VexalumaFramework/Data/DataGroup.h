#pragma once
// A data object made of a primary object and the extra objects that belong with it.
#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/DataList.h>

#include <memory>
#include <string>

namespace Vexaluma {

class DataGroup : public Data
{
public:
	DataGroup(std::unique_ptr<Data> primary, OwningDataList&& extra, std::string const& name);
	~DataGroup() override;

	Kind kind() const override { return Kind::Group; }
	/// The primary object (may be null when the group was made without one).
	Data* primary() const { return m_primary.get(); }
	/// The extra objects, in order.
	OwningDataList const& children() const { return m_children; }
	OwningDataList& children() { return m_children; }
	/// Primary first, then the children.
	DataList all() const;
	/// The union of the members' bounds.
	Eigen::AlignedBox3d bounds() const override;

private:
	std::unique_ptr<Data> m_primary;
	OwningDataList m_children;
};

} // namespace Vexaluma
