#pragma once
// Lists of data objects: DataList refers to objects it does not own; OwningDataList owns them.
#include <VexalumaFramework/Data/Data.h>

#include <memory>
#include <vector>

namespace Vexaluma {

class SharedImageSet;
class PointCloud;

class DataList
{
public:
	DataList() = default;
	explicit DataList(std::vector<Data*> data); ///< null entries are dropped

	void add(Data* data); ///< null is ignored
	int size() const { return static_cast<int>(m_data.size()); }
	bool empty() const { return m_data.empty(); }
	/// The object at index i, or null outside the list.
	Data* operator[](int i) const;
	std::vector<Data*> const& data() const { return m_data; }

	/// Image sets of the given kind and modality, in list order. Kind Unknown and modality NA each mean "any".
	std::vector<SharedImageSet*> getImages(
		Data::Kind kind = Data::Kind::Unknown, Data::Modality modality = Data::Modality::NA) const;
	/// The first such image set, or null.
	SharedImageSet* getImage(Data::Kind kind = Data::Kind::Unknown, Data::Modality modality = Data::Modality::NA) const;
	std::vector<PointCloud*> getPointClouds() const;

private:
	std::vector<Data*> m_data;
};

class OwningDataList
{
public:
	OwningDataList() = default;
	/// Takes every object of `data` (null entries are dropped) and leaves `data` empty.
	explicit OwningDataList(std::vector<std::unique_ptr<Data>>&& data);
	OwningDataList(OwningDataList&&) noexcept = default;
	OwningDataList& operator=(OwningDataList&&) noexcept = default;
	OwningDataList(OwningDataList const&) = delete;
	OwningDataList& operator=(OwningDataList const&) = delete;
	~OwningDataList();

	void add(std::unique_ptr<Data> data); ///< null is ignored
	void add(OwningDataList&& other); ///< moves every object of `other` to the end of this list
	void clear();
	int size() const { return static_cast<int>(m_data.size()); }
	bool empty() const { return m_data.empty(); }
	Data* operator[](int i) const;

	/// A non-owning view of the objects, in order.
	DataList dataListView() const;

	/// Removes and returns the first object of the kind (Unknown: any); null when there is none.
	std::unique_ptr<Data> extractFirst(Data::Kind kind = Data::Kind::Unknown);
	/// Removes and returns every object whose dynamic type is T (or derives from it) and whose kind matches
	/// (Unknown: any), in order.
	template <class T>
	std::vector<std::unique_ptr<T>> extractAll(Data::Kind kind = Data::Kind::Unknown)
	{
		std::vector<std::unique_ptr<T>> out;
		for (auto it = m_data.begin(); it != m_data.end();)
		{
			T* typed = dynamic_cast<T*>(it->get());
			if (typed && (kind == Data::Kind::Unknown || (*it)->kind() == kind))
			{
				it->release();
				out.emplace_back(typed);
				it = m_data.erase(it);
			}
			else
			{
				++it;
			}
		}
		return out;
	}
	/// Gives up every object, in order, and leaves the list empty.
	std::vector<std::unique_ptr<Data>> release();

private:
	std::vector<std::unique_ptr<Data>> m_data;
};

} // namespace Vexaluma
