// References from exported datasets back to their source: from source files and from a loaded image set.
#include "ExtensionFixtures.h"

#include "Common/DatasetFile.h"

#include "Dicom/ClinicalTrialSubjectDataComponent.h"
#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomExport.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Data/ImageDescriptor.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <set>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::loadDataset;
using Modules = ::Vexaluma::Utils::Flags<ReferenceModules>;
Modules const bothModules = Modules(ReferenceModules::ReferencedSeries) | ReferenceModules::ClinicalTrialSubject;

std::string text(DcmItem& item, DcmTagKey const& key)
{
	OFString value;
	item.findAndGetOFString(key, value);
	return value.c_str();
}

/// The Referenced Series items of a dataset: series UID and its (class, instance) pairs in order.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> referencedSeries(DcmItem& dataset)
{
	std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> result;
	DcmSequenceOfItems* series = nullptr;
	if (dataset.findAndGetSequence(DCM_ReferencedSeriesSequence, series).bad() || !series)
		return result;
	for (unsigned long i = 0; i < series->card(); ++i)
	{
		DcmItem* item = series->getItem(i);
		result.push_back({text(*item, DCM_SeriesInstanceUID), {}});
		DcmSequenceOfItems* instances = nullptr;
		if (item->findAndGetSequence(DCM_ReferencedInstanceSequence, instances).good() && instances)
			for (unsigned long j = 0; j < instances->card(); ++j)
				result.back().second.emplace_back(text(*instances->getItem(j), DCM_ReferencedSOPClassUID),
					text(*instances->getItem(j), DCM_ReferencedSOPInstanceUID));
	}
	return result;
}

struct Sources
{
	std::vector<std::shared_ptr<DcmDataset>> owned;
	std::vector<DcmDataset*> pointers;
	explicit Sources(std::vector<std::string> const& files)
	{
		for (auto const& file : files)
		{
			owned.push_back(loadDataset(file));
			pointers.push_back(owned.back().get());
		}
	}
};

std::vector<std::unique_ptr<DcmDataset>> derivedExport(int slices)
{
	auto set = makeSet(Data::Modality::CT, {slices}, PixelType::Int16);
	Records records;
	return exportToDataset(*set, records.recorder, ExportFileType::Folder);
}

TEST(AddReference, FromSourceFilesIntoADerivedExport)
{
	registerDataComponents();
	Sources sources(filePaths(clinicalTrialSeries(false)));
	auto targets = derivedExport(2);
	ASSERT_EQ(targets.size(), 2u);
	// The second target already has a frame of reference of the source's; the first has none.
	std::string const frameOfReference = text(*sources.pointers[0], DCM_FrameOfReferenceUID);
	ASSERT_FALSE(frameOfReference.empty());
	delete targets[0]->remove(DCM_FrameOfReferenceUID);
	targets[1]->putAndInsertString(DCM_FrameOfReferenceUID, frameOfReference.c_str());
	Records records;
	addReference(bothModules, pointers(targets), sources.pointers, records.recorder);
	EXPECT_TRUE(records.all().empty()) << records.log.describe();

	// Every target names the one series with its five instances, in the order given, and takes its frame of
	// reference.
	for (auto const& target : targets)
	{
		auto series = referencedSeries(*target);
		ASSERT_EQ(series.size(), 1u);
		EXPECT_EQ(series[0].first, text(*sources.pointers[0], DCM_SeriesInstanceUID));
		ASSERT_EQ(series[0].second.size(), 5u);
		for (std::size_t i = 0; i < 5; ++i)
		{
			EXPECT_EQ(series[0].second[i].first, text(*sources.pointers[i], DCM_SOPClassUID));
			EXPECT_EQ(series[0].second[i].second, text(*sources.pointers[i], DCM_SOPInstanceUID));
		}
		EXPECT_EQ(text(*target, DCM_ClinicalTrialSubjectID), "SUBJ-42");
		EXPECT_EQ(text(*target, DCM_FrameOfReferenceUID), frameOfReference);
	}

	// A second call changes nothing.
	auto before = referencedSeries(*targets[0]);
	std::string const frameBefore = text(*targets[0], DCM_FrameOfReferenceUID);
	addReference(bothModules, pointers(targets), sources.pointers, records.recorder);
	EXPECT_EQ(referencedSeries(*targets[0]), before);
	EXPECT_EQ(text(*targets[0], DCM_FrameOfReferenceUID), frameBefore);
	EXPECT_TRUE(records.all().empty()) << records.log.describe();
}

TEST(AddReference, SourcesOfTwoSeriesAndNullEntries)
{
	Sources sources(filePaths(clinicalTrialSeries(false)));
	auto other = loadDataset(Vexaluma::Test::pydicomFile("CT_small.dcm"));
	std::vector<DcmDataset*> references = {sources.pointers[0], nullptr, other.get()};
	DcmDataset target;
	std::vector<DcmDataset*> targets = {&target, nullptr};
	Records records;
	addReference(bothModules, targets, references, records.recorder);

	auto series = records.log.find(17, "different SeriesInstanceUID");
	ASSERT_EQ(series.size(), 1u);
	EXPECT_EQ(series[0].tag, TagProxy(DCM_SeriesInstanceUID));
	EXPECT_EQ(records.count(17, "null dataset"), 2u); // one for the references, one for the targets
	EXPECT_FALSE(target.tagExists(DCM_ReferencedSeriesSequence));
	EXPECT_FALSE(target.tagExists(DCM_FrameOfReferenceUID));
	// The clinical trial module of the first source is written all the same.
	EXPECT_EQ(text(target, DCM_ClinicalTrialSponsorName), "Sponsor");
}

TEST(AddReference, WorkerExtendsExistingReferencesAndGeneratesOneFrameOfReference)
{
	AddReferenceArgs args;
	args.modules = ReferenceModules::ReferencedSeries;
	args.seriesInstanceUID = "1.2.3";
	args.referencedInstances = {{"1.2.840.10008.5.1.4.1.1.2", "1.2.3.2"}, {"1.2.840.10008.5.1.4.1.1.2", "1.2.3.2"},
		{"1.2.840.10008.5.1.4.1.1.2", "1.2.3.3"}};

	DcmDataset withReferences, empty, ownFrame;
	DcmItem* item = nullptr;
	ASSERT_TRUE(withReferences.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, item, -2).good());
	item->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3");
	for (char const* uid : {"1.2.3.1", "1.2.3.2"})
	{
		DcmItem* instance = nullptr;
		ASSERT_TRUE(item->findOrCreateSequenceItem(DCM_ReferencedInstanceSequence, instance, -2).good());
		instance->putAndInsertString(DCM_ReferencedSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
		instance->putAndInsertString(DCM_ReferencedSOPInstanceUID, uid);
	}
	ownFrame.putAndInsertString(DCM_FrameOfReferenceUID, "9.9.9");

	Records records;
	addReference({&withReferences, &empty, &ownFrame}, args, records.recorder);
	auto series = referencedSeries(withReferences);
	ASSERT_EQ(series.size(), 1u);
	std::vector<std::string> instances;
	for (auto const& pair : series[0].second)
		instances.push_back(pair.second);
	EXPECT_EQ(instances, (std::vector<std::string>{"1.2.3.1", "1.2.3.2", "1.2.3.3"}));
	EXPECT_EQ(referencedSeries(empty)[0].second.size(), 2u);

	// One generated frame of reference for all targets that had none, one record; the own one stays silently.
	EXPECT_EQ(records.count(3, "A new UID will be generated"), 1u);
	EXPECT_EQ(records.all().size(), 1u) << records.log.describe();
	std::string const generated = text(empty, DCM_FrameOfReferenceUID);
	EXPECT_EQ(generated.rfind("1.2.276.0.7230010.3.1.4.", 0), 0u);
	EXPECT_EQ(text(withReferences, DCM_FrameOfReferenceUID), generated);
	EXPECT_EQ(text(ownFrame, DCM_FrameOfReferenceUID), "9.9.9");
}

// Enough references that distinct targets are filled side by side: every target gets every instance once, in
// the order given, after what it held; a target given twice still gets each instance once.
TEST(AddReference, ManyTargetsAndInstances)
{
	constexpr int targets = 300;
	constexpr int instances = 300;
	AddReferenceArgs args;
	args.modules = ReferenceModules::ReferencedSeries;
	args.seriesInstanceUID = "1.2.3";
	args.frameOfReferenceUID = "1.2.4";
	for (int i = 0; i < instances; ++i)
		args.referencedInstances.emplace_back("1.2.840.10008.5.1.4.1.1.2", "1.2.3." + std::to_string(i));

	std::vector<std::unique_ptr<DcmDataset>> owned;
	std::vector<DcmDataset*> pointers;
	for (int t = 0; t < targets; ++t)
	{
		owned.push_back(std::make_unique<DcmDataset>());
		pointers.push_back(owned.back().get());
	}
	// The last target already references instance 7 and one the arguments do not name.
	DcmItem* item = nullptr;
	ASSERT_TRUE(owned.back()->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, item, -2).good());
	item->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3");
	for (char const* uid : {"1.2.3.7", "1.2.3.999"})
	{
		DcmItem* instance = nullptr;
		ASSERT_TRUE(item->findOrCreateSequenceItem(DCM_ReferencedInstanceSequence, instance, -2).good());
		instance->putAndInsertString(DCM_ReferencedSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
		instance->putAndInsertString(DCM_ReferencedSOPInstanceUID, uid);
	}

	auto uidsOf = [](DcmDataset& dataset) {
		std::vector<std::string> uids;
		auto const series = referencedSeries(dataset);
		if (series.size() == 1 && series[0].first == "1.2.3")
			for (auto const& pair : series[0].second)
				uids.push_back(pair.second);
		return uids;
	};
	std::vector<std::string> all;
	for (int i = 0; i < instances; ++i)
		all.push_back("1.2.3." + std::to_string(i));
	std::vector<std::string> last{"1.2.3.7", "1.2.3.999"};
	for (auto const& uid : all)
		if (uid != "1.2.3.7")
			last.push_back(uid);

	for (bool twice : {false, true})
	{
		SCOPED_TRACE(twice ? "a target given twice" : "distinct targets");
		std::vector<DcmDataset*> given = pointers;
		if (twice)
			given.push_back(pointers.front());
		Records records;
		addReference(given, args, records.recorder);
		EXPECT_TRUE(records.all().empty()) << records.log.describe();
		for (int t = 0; t + 1 < targets; ++t)
			ASSERT_EQ(uidsOf(*owned[std::size_t(t)]), all) << "target " << t;
		EXPECT_EQ(uidsOf(*owned.back()), last);
	}
}

TEST(AddReference, FromALoadedImageSet)
{
	auto set = makeSet(Data::Modality::CT, {2, 1, 1}, PixelType::Int16);
	auto& info = set->components().getOrCreate<ImageInfoDataComponent>();
	info.seriesInstanceUID = "1.2.5";
	info.frameOfReferenceUID = "1.2.5.9";
	auto& first = set->mutableComponents(0).getOrCreate<SourceInfoComponent>();
	first.sopClassUIDs = {"1.2.840.10008.5.1.4.1.1.2", ""};
	first.sopInstanceUIDs = {"1.2.5.1", "1.2.5.2"};
	auto& second = set->mutableComponents(1).getOrCreate<SourceInfoComponent>();
	second.sopClassUIDs = {"1.2.840.10008.5.1.4.1.1.2"};
	second.sopInstanceUIDs = {"1.2.5.3"};
	set->components().getOrCreate<ClinicalTrialSubjectDataComponent>(); // default values are written as they are

	DcmDataset target;
	Records records;
	addReference(bothModules, {&target}, *set, records.recorder);
	EXPECT_EQ(records.count(17, "References might be incomplete."), 1u);
	EXPECT_EQ(records.all().size(), 1u) << records.log.describe();
	auto series = referencedSeries(target);
	ASSERT_EQ(series.size(), 1u);
	EXPECT_EQ(series[0].first, "1.2.5");
	ASSERT_EQ(series[0].second.size(), 2u); // the pair with an empty class UID is left out
	EXPECT_EQ(series[0].second[1].second, "1.2.5.3");
	EXPECT_EQ(text(target, DCM_FrameOfReferenceUID), "1.2.5.9");

	// Without image information nothing is referenced.
	auto bare = makeSet(Data::Modality::CT, {1}, PixelType::Int16);
	DcmDataset untouched;
	Records bareRecords;
	addReference(bothModules, {&untouched}, *bare, bareRecords.recorder);
	EXPECT_EQ(bareRecords.count(17, "does not contain a ImageInfoDataComponent"), 1u);
	EXPECT_EQ(bareRecords.count(17, "non-empty SOPClassUIDs"), 1u);
	EXPECT_EQ(untouched.card(), 0u);
}

TEST(AddReference, FromASeriesLoadedThroughTheLoader)
{
	registerDataComponents();
	Records records;
	auto source = loadFolder(clinicalTrialSeries(false), records);
	ASSERT_TRUE(source) << records.log.describe();
	Sources files(filePaths(clinicalTrialSeries(false)));
	std::set<std::pair<std::string, std::string>> expected;
	for (DcmDataset* file : files.pointers)
		expected.insert({text(*file, DCM_SOPClassUID), text(*file, DCM_SOPInstanceUID)});

	auto targets = derivedExport(3);
	ASSERT_EQ(targets.size(), 3u);
	Records referencing;
	addReference(bothModules, pointers(targets), *source, referencing.recorder);
	EXPECT_TRUE(referencing.all().empty()) << referencing.log.describe();
	auto const written = referencedSeries(*targets[2]);
	ASSERT_EQ(written.size(), 1u);
	EXPECT_EQ(written[0].first, text(*files.pointers[0], DCM_SeriesInstanceUID));
	using Pairs = std::set<std::pair<std::string, std::string>>;
	EXPECT_EQ(Pairs(written[0].second.begin(), written[0].second.end()), expected);
	EXPECT_EQ(written[0].second.size(), 5u);
	for (auto const& target : targets)
	{
		EXPECT_EQ(text(*target, DCM_FrameOfReferenceUID), text(*files.pointers[0], DCM_FrameOfReferenceUID));
		EXPECT_EQ(text(*target, DCM_ClinicalTrialSubjectID), "SUBJ-42");
	}

	// Twice: the same datasets.
	addReference(bothModules, pointers(targets), *source, referencing.recorder);
	EXPECT_EQ(referencedSeries(*targets[2]), written);
}

} // namespace
} // namespace Vexaluma::Dicom::Test
