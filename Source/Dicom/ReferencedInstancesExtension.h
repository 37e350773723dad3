#pragma once
// The instances a derived object (segmentation, RT Structure Set) was made from, read from its Referenced
// Series Sequence and kept per series on the loaded data.
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomSequence.h"

#include <VexalumaFramework/Data/DataComponent.h>

#include <map>
#include <set>
#include <string>

class DcmDataset;

namespace Vexaluma::Dicom {

class SourceInfoComponent;

class ReferencedInstancesComponent : public DataComponent<ReferencedInstancesComponent>
{
public:
	struct ReferencedInstance
	{
		std::string sopClassUID;
		std::string sopInstanceUID;
		/// By SOP Instance UID only: one instance UID is one element of a set, whatever its class.
		bool operator<(ReferencedInstance const& o) const { return sopInstanceUID < o.sopInstanceUID; }
		bool operator==(ReferencedInstance const& o) const
		{
			return sopClassUID == o.sopClassUID && sopInstanceUID == o.sopInstanceUID;
		}
	};
	using SeriesMap = std::map<std::string, std::set<ReferencedInstance>>;

	std::string id() const override { return "Dicom::ReferencedInstancesComponent"; }

	SeriesMap const& series() const { return m_series; }
	void setSeries(SeriesMap series) { m_series = std::move(series); }
	/// Merges: instances already present (by SOP Instance UID) keep their SOP Class UID; nothing is removed.
	void addSeries(SeriesMap const& series);

	/// True when at least one slice of the source record (its SOP Instance UIDs) is referenced, in any series.
	/// False for a record without entries, and (with an error log line) for one whose two UID lists differ in
	/// length.
	bool isReferencing(SourceInfoComponent const& source) const;
	/// True when every image of the set has a source record with at least one referenced slice; false for a
	/// set without images.
	bool isReferencing(SharedImageSet const& set) const;

	/// One block per series named by its UID, in it blocks "1", "2", ... with "sopClassUID" and "sopInstanceUID".
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(ReferencedInstancesComponent const& other) const;

private:
	SeriesMap m_series;
};

class ReferencedSeriesSequenceItem;

class ReferencedInstancesExtension : public Extension
{
public:
	std::unique_ptr<Extension> clone() const override;
	/// "Referenced Instances"
	std::string name() const override;
	/// Reads the references of the frame's dataset into the set; returns nothing.
	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	/// Writes nothing.
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;

	/// Reads the dataset's Referenced Series Sequence (0008,1115) into the data's ReferencedInstancesComponent,
	/// created only when at least one instance with both UIDs is found.
	void load(DcmDataset& dataset, Data& data) const;
};

} // namespace Vexaluma::Dicom
