/*
 * Reads the Referenced Series Sequence of a loaded DICOM dataset into a
 * ReferencedInstancesComponent that maps each series UID to a set of SOP Class and SOP Instance
 * UID pairs. The component can then answer whether image slices, described by their
 * SourceInfoComponent, appear among those references. The extension's frame-level load runs for
 * every frame that has an IOD and merges into the same component, so reading one dataset again
 * adds nothing new. The component also round-trips through Properties and compares by value.
 */
#include "Dicom/ReferencedInstancesExtension.h"

#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

namespace Vexaluma::Dicom {

namespace {

class ReferencedInstanceSequenceItem : public SequenceItem
{
public:
	explicit ReferencedInstanceSequenceItem(DcmItem& item, bool = false)
		: SequenceItem(item)
	{}
	Element<std::string> sopClassUid{*this, DCM_ReferencedSOPClassUID, ElementBase::Optional};
	Element<std::string> sopInstanceUid{*this, DCM_ReferencedSOPInstanceUID, ElementBase::Optional};
};

} // namespace

// Kept outside the anonymous namespace so it matches the forward declaration in the header; its
// instances sequence nests the item type above.
class ReferencedSeriesSequenceItem : public SequenceItem
{
public:
	explicit ReferencedSeriesSequenceItem(DcmItem& item, bool = false)
		: SequenceItem(item)
	{}
	Element<std::string> seriesInstanceUid{*this, DCM_SeriesInstanceUID, ElementBase::Optional};
	Sequence<ReferencedInstanceSequenceItem> instances{*this, DCM_ReferencedInstanceSequence, ElementBase::Optional};
};

// std::set::insert skips an instance whose SOP Instance UID is already present, so the first class
// UID seen is kept; a series not yet present is created by operator[].
void ReferencedInstancesComponent::addSeries(SeriesMap const& series)
{
	for (auto const& [uid, instances] : series)
		m_series[uid].insert(instances.begin(), instances.end());
}

bool ReferencedInstancesComponent::isReferencing(SourceInfoComponent const& source) const
{
	if (source.sopClassUIDs.size() != source.sopInstanceUIDs.size())
	{
		VEXALUMA_LOG(Log::Level::Error, "",
			"Invalid SourceInfoComponent. sopClassUIDs and sopInstanceUIDs must be of same size!");
		return false;
	}
	// Duplicate instance UIDs in the source collapse to one entry here, because the set orders by
	// instance UID only.
	std::set<ReferencedInstance> slices;
	for (std::size_t k = 0; k < source.sopInstanceUIDs.size(); ++k)
		slices.insert({source.sopClassUIDs[k], source.sopInstanceUIDs[k]});
	if (slices.empty())
		return false;
	for (auto const& entry : m_series)
	{
		// Both sets are ordered by SOP Instance UID: one merge-like walk finds a common instance.
		auto a = entry.second.begin();
		auto b = slices.begin();
		// Matching compares instance UIDs only, so a slice whose class UID differs from the
		// reference still counts; each series costs one pass over both sets.
		while (a != entry.second.end() && b != slices.end())
		{
			if (*a < *b)
				++a;
			else if (*b < *a)
				++b;
			else
				return true;
		}
	}
	return false;
}

bool ReferencedInstancesComponent::isReferencing(SharedImageSet const& set) const
{
	if (set.size() == 0)
		return false;
	auto const& lists = set.elementwiseComponents();
	for (int i = 0; i < set.size(); ++i)
	{
		// An elementwise list shorter than the set means some image has no record, which counts as
		// not referenced.
		if (i >= lists.size())
			return false;
		SourceInfoComponent const* source = lists.element(i).get<SourceInfoComponent>();
		if (!source || !isReferencing(*source))
			return false;
	}
	return true;
}

void ReferencedInstancesComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	for (auto const& [uid, instances] : m_series)
	{
		Properties* block = properties->addSubProperties(uid);
		// Numbering restarts at 1 in each series block and follows the set's instance UID order.
		int n = 1;
		for (auto const& instance : instances)
		{
			Properties* item = block->addSubProperties(std::to_string(n++));
			item->setParam("sopClassUID", instance.sopClassUID);
			item->setParam("sopInstanceUID", instance.sopInstanceUID);
		}
	}
}

void ReferencedInstancesComponent::configure(Properties const* properties)
{
	if (!properties)
		return;
	// Replaces rather than merges; each block name becomes a series UID.
	m_series.clear();
	for (Properties const* block : properties->subProperties())
	{
		auto& instances = m_series[block->name()];
		instances.clear();
		for (Properties const* item : block->subProperties())
		{
			ReferencedInstance instance;
			item->param("sopClassUID", instance.sopClassUID);
			item->param("sopInstanceUID", instance.sopInstanceUID);
			instances.insert(instance);
		}
	}
}

bool ReferencedInstancesComponent::operator==(ReferencedInstancesComponent const& other) const
{
	if (m_series.size() != other.m_series.size())
		return false;
	// Both maps are ordered by series UID, so equal maps line up pair by pair. Instances are
	// compared on both UIDs, so a differing class UID makes two components unequal even though
	// their sets treat the two as one element.
	for (auto a = m_series.begin(), b = other.m_series.begin(); a != m_series.end(); ++a, ++b)
	{
		if (a->first != b->first || a->second.size() != b->second.size() ||
			!std::equal(a->second.begin(), a->second.end(), b->second.begin()))
			return false;
	}
	return true;
}

std::unique_ptr<Extension> ReferencedInstancesExtension::clone() const
{
	return std::make_unique<ReferencedInstancesExtension>(*this);
}

std::string ReferencedInstancesExtension::name() const
{
	return "Referenced Instances";
}

std::vector<std::unique_ptr<Data>> ReferencedInstancesExtension::load(
	FrameDescriptor const& frame, SharedImageSet& set) const
{
	// There is no frame filter: every frame of the dataset reads the same sequence again, and the
	// merge in addSeries absorbs the repeats.
	if (frame.iod)
		load(frame.iod->dataset(), set);
	return {};
}

void ReferencedInstancesExtension::save(FrameDescriptor const&, SharedImageSet const&) const {}

void ReferencedInstancesExtension::load(DcmDataset& dataset, Data& data) const
{
	ReferencedInstancesComponent::SeriesMap series;
	Sequence<ReferencedSeriesSequenceItem> sequence(dataset, DCM_ReferencedSeriesSequence, ElementBase::Optional);
	for (auto const& item : sequence.m_items)
	{
		// Series without a UID, and instances missing either UID, are skipped before anything is
		// merged.
		std::string const seriesUid = item->seriesInstanceUid.value(std::string());
		if (seriesUid.empty())
			continue;
		for (auto const& instance : item->instances.m_items)
		{
			std::string const sopClass = instance->sopClassUid.value(std::string());
			std::string const sopInstance = instance->sopInstanceUid.value(std::string());
			if (!sopClass.empty() && !sopInstance.empty())
				series[seriesUid].insert({sopClass, sopInstance});
		}
	}
	if (!series.empty())
		data.components().getOrCreate<ReferencedInstancesComponent>().addSeries(series);
}

} // namespace Vexaluma::Dicom
