// Admission, dataset handlers, series grouping, duplicate instances and frame grouping.
#include "LoaderSupport.h"

#include "Dicom/DatasetHandler.h"
#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomIOD_Registry.h"

#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

namespace Vexaluma::LoaderTest {
namespace {

using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runPython;

std::string const ddDir = "pydicom/test_files/dicomdirtests";

struct ByClass : Dicom::DatasetHandler
{
	std::pair<DatasetList, DatasetList> selectDatasets(DatasetList const& datasets) const override
	{
		return selectDatasetsBySopClass(datasets, "1.2.840.10008.5.1.4.1.1.481.3");
	}
	OwningDataList loadFromDataset(DcmDataset&, Dicom::ErrorRecorder*, Progress*) const override { return {}; }
	std::string displayName() const override { return "RTStructure"; }
};

TEST(DatasetHandlers, SelectBySopClassKeepsOrderAndDropsNulls)
{
	auto rt = readFile(pydicomFile("rtstruct.dcm"));
	auto ct = readFile(pydicomFile("CT_small.dcm"));
	auto noClass = makeDataset(Synthetic());
	noClass->findAndDeleteElement(DCM_SOPClassUID);
	Synthetic longer;
	longer.sopClass = "1.2.840.10008.5.1.4.1.1.481.3.1"; // one component more: another class
	auto extended = makeDataset(longer);

	ByClass handler;
	auto const [taken, rest] = handler.selectDatasets({ct, nullptr, rt, noClass, rt, extended});
	EXPECT_EQ(taken, (Dicom::DatasetHandler::DatasetList{rt, rt}));
	EXPECT_EQ(rest, (Dicom::DatasetHandler::DatasetList{ct, noClass, extended}));
	auto const [none, nothing] = handler.selectDatasets({});
	EXPECT_TRUE(none.empty() && nothing.empty());
}

// A loader over every file of a folder, named by path, as a reader hands datasets over.
std::unique_ptr<DicomLoader> folderLoader(std::vector<std::string> const& folders, Records& records)
{
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	std::vector<std::string> names;
	for (auto const& folder : folders)
		for (auto const& file : filesOf(folder))
		{
			datasets.push_back(readFile(file));
			names.push_back(file);
		}
	auto loader = std::make_unique<DicomLoader>(datasets, nullptr, names);
	records.attach(*loader);
	return loader;
}

TEST(Loader, FolderOfTwoSeriesIsDescribedWithoutPixelData)
{
	std::string const folder = Vexaluma::Test::dataPath(ddDir + "/98892001/CT5N");
	std::string const localizers = Vexaluma::Test::dataPath(ddDir + "/98892001/CT2N");
	Records records;
	auto loader = folderLoader({localizers, folder}, records);
	DicomLoader::SeriesMap const series = loader->groupSeries();
	ASSERT_EQ(series.size(), 2u) << records.describe();
	std::vector<std::size_t> sizes;
	for (auto const& entry : series)
		sizes.push_back(entry.second.size());
	std::sort(sizes.begin(), sizes.end());
	EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 5}));

	// The axial series: one 16x16 volume of 5 slices, spaced as the positions along the normal say.
	std::string axialUid;
	for (auto const& entry : series)
		if (entry.second.size() == 5)
			axialUid = entry.first;
	loader->setSeriesUidFilter(axialUid);
	auto const descriptors = loader->loadDescriptors();
	ASSERT_EQ(descriptors.size(), 1u);
	ASSERT_EQ(descriptors[0].size(), 1u);
	ImageDescriptor const& volume = descriptors[0][0];
	EXPECT_EQ(volume.width, 16);
	EXPECT_EQ(volume.height, 16);
	EXPECT_EQ(volume.slices, 5);
	double const expected = std::stod(runPython(R"(
import sys, glob, numpy, pydicom
ds = [pydicom.dcmread(f, stop_before_pixels=True) for f in sorted(glob.glob(sys.argv[1] + '/*'))]
o = numpy.array(ds[0].ImageOrientationPatient, float)
n = numpy.cross(o[:3], o[3:])
z = sorted(float(numpy.dot(n, numpy.array(d.ImagePositionPatient, float))) for d in ds)
print(repr(float(numpy.mean(numpy.diff(z)))))
)",
		{folder}));
	EXPECT_NEAR(volume.spacing.z(), expected, 1e-6);
	for (auto const& entry : loader->datasets())
		EXPECT_TRUE(entry.dataset->tagExists(DCM_PixelData));
}

TEST(Loader, RepeatedInstancesBecomeCopies)
{
	std::string const folder = Vexaluma::Test::dataPath(ddDir + "/98892001/CT5N");
	Records records;
	auto loader = folderLoader({folder, folder}, records);
	auto const series = loader->groupSeries();
	ASSERT_EQ(series.size(), 1u);
	auto const copies = DicomLoader::splitDuplicatedFrames(series.begin()->second, nullptr);
	ASSERT_EQ(copies.size(), 2u);
	EXPECT_EQ(copies[0].size(), 5u);
	EXPECT_EQ(copies[1].size(), 5u);

	// By default a repeated instance with the same content is dropped; without that option each copy gives its
	// own volume. Either way the load says what became of the repeated instances.
	EXPECT_EQ(loader->loadImages().size(), 1u);
	EXPECT_EQ(records.count(0, "5 datasets repeat an instance of the series with the same content: they are dropped"), 1)
		<< records.describe();
	loader->setIgnoreDuplicateFrames(false);
	auto const both = loader->loadImages();
	ASSERT_EQ(both.size(), 2u) << records.describe();
	EXPECT_EQ(records.count(0,
				  "5 datasets repeat an instance of the series (same SOP Instance UID, position and patient): the "
				  "series is loaded as 2 copies"),
		1)
		<< records.describe();
	EXPECT_EQ(both[0]->get(0)->descriptor().slices, 5);
	EXPECT_EQ(both[1]->get(0)->descriptor().slices, 5);

	// A, B, A, B splits into [A, B], [A, B]; a third A goes alone into a third copy.
	auto const& pairs = loader->datasets();
	Dicom::IOD* a = pairs[0].iod.get();
	Dicom::IOD* b = pairs[1].iod.get();
	Dicom::IOD* a2 = pairs[5].iod.get();
	Dicom::IOD* b2 = pairs[6].iod.get();
	auto const split = DicomLoader::splitDuplicatedFrames({a, b, a2, b2, a}, nullptr);
	ASSERT_EQ(split.size(), 3u);
	EXPECT_EQ(split[0], (std::vector<Dicom::IOD*>{a, b}));
	EXPECT_EQ(split[1], (std::vector<Dicom::IOD*>{a2, b2}));
	EXPECT_EQ(split[2], (std::vector<Dicom::IOD*>{a}));
	EXPECT_EQ(DicomLoader::splitDuplicatedFrames({}, nullptr), std::vector<std::vector<Dicom::IOD*>>(1));
}

TEST(Loader, DuplicatesDifferOnlyInTheFirstCoordinateAndWithoutUidNothingIsSplit)
{
	Synthetic first;
	first.instance = "1.2.3.4.1";
	Synthetic movedInY = first;
	movedInY.z = 7; // the key takes only the first position value
	Synthetic noUid;
	auto withoutUid = makeDataset(noUid);
	withoutUid->findAndDeleteElement(DCM_SOPInstanceUID);
	DicomLoader loader(
		std::vector<std::shared_ptr<DcmDataset>>{makeDataset(first), makeDataset(movedInY), withoutUid}, nullptr, {});
	std::vector<Dicom::IOD*> iods;
	for (auto const& pair : loader.datasets())
		iods.push_back(pair.iod.get());
	EXPECT_EQ(DicomLoader::splitDuplicatedFrames({iods[0], iods[1]}, nullptr).size(), 2u);
	auto const unsplit = DicomLoader::splitDuplicatedFrames(iods, nullptr);
	ASSERT_EQ(unsplit.size(), 1u);
	EXPECT_EQ(unsplit[0], iods);
}

TEST(Loader, SeriesEntriesFollowUidClassImageTypeAndFrameCount)
{
	auto image = [](std::string series, std::vector<std::string> type, int frames = 1,
					 std::string sopClass = "1.2.840.10008.5.1.4.1.1.2") {
		Synthetic s;
		s.series = series;
		s.imageType = type;
		s.frames = frames;
		s.sopClass = sopClass;
		return makeDataset(s);
	};
	std::vector<std::shared_ptr<DcmDataset>> datasets{
		image("1.2.3.4", {"ORIGINAL", "PRIMARY", "AXIAL"}),
		image("1.2.3.4", {"ORIGINAL", "PRIMARY", "AXIAL", "EXTRA"}), // fourth value ignored: joins
		image("1.2.3.4", {"ORIGINAL", "PRIMARY"}), // two values against three: own entry
		image("1.2.3.4", {"ORIGINAL", "PRIMARY", "AXIAL"}, 2), // multi-frame: always its own entry
		image("1.2.3.4", {"ORIGINAL", "PRIMARY", "AXIAL"}, 2),
		image("1.2.3.4", {"ORIGINAL", "PRIMARY", "AXIAL"}, 1, "1.2.840.10008.5.1.4.1.1.7"), // another IOD class
		image("9.1.2.3", {"ORIGINAL", "PRIMARY", "AXIAL"}),
		image("1.2.4", {"ORIGINAL", "PRIMARY", "AXIAL"}),
		image("", {"ORIGINAL", "PRIMARY", "AXIAL"}),
	};
	DicomLoader loader(datasets, nullptr, {});
	Records records;
	records.attach(loader);
	auto const series = loader.groupSeries();
	std::vector<std::pair<std::string, std::size_t>> entries;
	for (auto const& [uid, iods] : series)
		entries.emplace_back(uid, iods.size());
	EXPECT_EQ(entries,
		(std::vector<std::pair<std::string, std::size_t>>{{"", 1}, {"1.2.3.4", 2}, {"1.2.3.4", 1}, {"1.2.3.4", 1},
			{"1.2.3.4", 1}, {"1.2.3.4", 1}, {"1.2.4", 1}, {"9.1.2.3", 1}}));
	EXPECT_EQ(records.count(2, "The Series Instance UID is either missing or empty."), 1) << records.describe();

	// The filter is a substring test.
	loader.setSeriesUidFilter("1.2.3");
	std::size_t described = loader.loadDescriptors().size();
	EXPECT_EQ(described, 6u); // the five 1.2.3.4 entries and 9.1.2.3; neither 1.2.4 nor ""
}

TEST(Loader, DicomdirAndUnloadableDatasetsAreLeftAsideWithRecords)
{
	Records records;
	auto dicomdir = readFile(Vexaluma::Test::dataPath(ddDir + "/DICOMDIR"));
	auto sr = readFile(pydicomFile("reportsi.dcm"));
	auto ct = readFile(pydicomFile("CT_small.dcm"));
	DicomLoader loader(
		std::vector<std::shared_ptr<DcmDataset>>{dicomdir, nullptr, sr, ct}, nullptr, {"dir", "none", "sr", "ct"});
	records.attach(loader); // records made during construction were held back for this handler
	EXPECT_EQ(records.count(8, "Ignoring DICOMDIR dir"), 1) << records.describe();
	EXPECT_EQ(records.count(4, "sr. Using fall-back loader"), 1) << records.describe();
	EXPECT_EQ(loader.datasets().size(), 2u);

	// Buffers: one that does not parse is recorded and gives no dataset; names shorter than the list are dropped.
	std::vector<std::uint8_t> const good = fileBytes(pydicomFile("CT_small.dcm"));
	std::vector<std::uint8_t> const bad(300, 7);
	Records fromBuffers;
	DicomLoader buffers(std::vector<DicomLoader::RawBuffer>{{good.data(), good.size()}, {bad.data(), bad.size()}},
		nullptr, {"only one name"});
	fromBuffers.attach(buffers);
	ASSERT_EQ(buffers.datasets().size(), 1u);
	EXPECT_EQ(buffers.datasets()[0].iod->sourceName(), "");
	EXPECT_EQ(fromBuffers.count(6), 1) << fromBuffers.describe();
}

// Records made while IODs are created and while they describe their frames come out in the order of the
// datasets, however many there are (many enough to be worked on side by side).
TEST(Loader, RecordsOfManyDatasetsFollowTheirOrder)
{
	constexpr int count = 20;
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	std::vector<std::string> names;
	std::vector<std::string> expected; // record messages, in order
	std::vector<std::string> described; // the part that comes from describing frames
	for (int i = 0; i < count; ++i)
	{
		std::string const name = "dataset" + std::to_string(i);
		Synthetic image;
		// Slices one apart among the datasets that are loaded (every fourth is a directory).
		image.z = i - (i + 2) / 4;
		image.instanceNumber = i + 1;
		std::shared_ptr<DcmDataset> dataset = makeDataset(image);
		// Every IOD records its own invalid Study Instance UID when it describes its frames.
		std::string const study = "study-" + std::to_string(i);
		dataset->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
		std::string const studyRecord = "Element has invalid value: (0020,000d) StudyInstanceUID (" + study + ")";
		switch (i % 4)
		{
			case 1: // a directory: left aside when its IOD would be made
				dataset->putAndInsertString(DCM_FileSetID, "SET");
				expected.push_back("Ignoring DICOMDIR " + name);
				break;
			case 2: // no SOP Class UID: read as CT, with a warning
				dataset->findAndDeleteElement(DCM_SOPClassUID);
				expected.push_back("Missing dicom SOP in " + name + ". Using fall-back loader with CTImageStorage.");
				described.push_back(studyRecord);
				break;
			case 3: // an invalid Number of Frames: one frame is described, with a warning
				dataset->putAndInsertString(DCM_NumberOfFrames, "0");
				described.push_back(studyRecord);
				described.push_back("Number of Frames is invalid. Only the first frame will be loaded. Potential "
									"additional frames are ignored.");
				break;
			default:
				described.push_back(studyRecord);
		}
		datasets.push_back(dataset);
		names.push_back(name);
	}
	expected.insert(expected.end(), described.begin(), described.end());

	for (int round = 0; round < 3; ++round)
	{
		SCOPED_TRACE(round);
		// Fresh copies each round: reading text may change a dataset.
		std::vector<std::shared_ptr<DcmDataset>> copies;
		for (auto const& dataset : datasets)
			copies.push_back(std::make_shared<DcmDataset>(*dataset));
		DicomLoader loader(copies, nullptr, names);
		Records records;
		records.attach(loader);
		ASSERT_EQ(loader.datasets().size(), std::size_t(count - count / 4));
		auto const descriptors = loader.loadDescriptors();
		ASSERT_EQ(descriptors.size(), 1u) << records.describe();
		ASSERT_EQ(descriptors[0].size(), 1u);
		EXPECT_EQ(descriptors[0][0].slices, count - count / 4);
		// The records this test provokes, in the order they came (each IOD also records its missing mandatory
		// attributes; those are left out here).
		std::vector<std::string> got;
		for (Dicom::Error const& e : records.errors)
			for (char const* start : {"Ignoring DICOMDIR", "Missing dicom SOP",
					 "Element has invalid value: (0020,000d)", "Number of Frames is invalid"})
				if (e.message.rfind(start, 0) == 0)
					got.push_back(e.message);
		EXPECT_EQ(got, expected) << records.describe();
	}
}

TEST(Loader, TheSameDatasetGivenTwiceLoadsLikeTwoCopiesOfIt)
{
	// Latin-1 text, which a read converts in place, in datasets that repeat among many.
	auto latin1 = [](int i) {
		Synthetic image;
		image.z = i;
		image.instanceNumber = i + 1;
		image.instance = "1.2.826.0.1.3680043.2.1143.77." + std::to_string(i);
		std::shared_ptr<DcmDataset> dataset = makeDataset(image);
		dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
		dataset->putAndInsertString(DCM_PatientName, "M\xfcller^J\xe9r\xf4me");
		return dataset;
	};
	std::vector<std::shared_ptr<DcmDataset>> shared, copied;
	for (int i = 0; i < 12; ++i)
	{
		// Datasets 6 to 11 are datasets 0 to 5 again: the same object, or a copy of it.
		shared.push_back(i < 6 ? latin1(i) : shared[std::size_t(i - 6)]);
		copied.push_back(i < 6 ? latin1(i) : std::make_shared<DcmDataset>(*latin1(i - 6)));
	}
	std::vector<std::vector<std::vector<ImageDescriptor>>> descriptors;
	std::vector<std::size_t> setCounts;
	for (auto const* list : {&shared, &copied})
	{
		DicomLoader loader(*list, nullptr, {});
		Records records;
		records.attach(loader);
		loader.setIgnoreDuplicateFrames(false);
		ASSERT_EQ(loader.datasets().size(), 12u);
		descriptors.push_back(loader.loadDescriptors());
		auto const sets = loader.loadImages();
		setCounts.push_back(sets.size());
		for (auto const& set : sets)
			ASSERT_TRUE(set) << records.describe();
		for (auto const& entry : loader.datasets())
			EXPECT_EQ(
				entry.iod->m_commonModule.m_patientName.value(std::string()), "M\xc3\xbcller^J\xc3\xa9r\xc3\xb4me");
	}
	EXPECT_EQ(setCounts[0], 2u);
	EXPECT_EQ(setCounts[0], setCounts[1]);
	ASSERT_EQ(descriptors[0].size(), descriptors[1].size());
	for (std::size_t i = 0; i < descriptors[0].size(); ++i)
		EXPECT_EQ(descriptors[0][i], descriptors[1][i]) << i;
}

// An extension that reports on every frame.
struct Reporting : Dicom::Extension
{
	std::unique_ptr<Dicom::Extension> clone() const override { return std::make_unique<Reporting>(*this); }
	std::string name() const override { return "Reporting"; }
	std::vector<std::unique_ptr<Data>> load(Dicom::FrameDescriptor const&, SharedImageSet&) const override
	{
		registerError(2, 1, "reported");
		return {};
	}
	void save(Dicom::FrameDescriptor const&, SharedImageSet const&) const override {}
};

TEST(Loader, ExtensionHandlersGoWithTheLoaderThatRegisteredThem)
{
	std::shared_ptr<Dicom::IOD_Registry> registry = Dicom::IOD_Registry::createEmpty();
	registry->addExtension(std::make_unique<Reporting>());
	Dicom::Extension* extension = registry->extensions().front();
	for (int i = 0; i < 2; ++i)
	{
		auto loader = std::make_unique<DicomLoader>(makeDataset(Synthetic()), nullptr, registry);
		Records records;
		records.attach(*loader);
		ASSERT_EQ(loader->loadImages().size(), 1u);
		EXPECT_EQ(records.count(2, "reported"), 1);
	}
	// Both loaders are gone: nothing of theirs is left on the shared extension, and a record reaches no one.
	EXPECT_EQ(extension->handlerCount(), 0u);
	extension->registerError(2, 1, "after the loaders");
}

TEST(Loader, FramesOfOneSeriesAreArrangedByTheOptions)
{
	// Three volumes of one series can only be told apart by echo numbers; here: a 3-slice volume and two
	// single frames with other orientations form groups of 3, 1 and 1.
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	for (int z = 0; z < 3; ++z)
	{
		Synthetic s;
		s.z = z;
		s.instanceNumber = z + 1;
		datasets.push_back(makeDataset(s));
	}
	for (int i = 0; i < 2; ++i)
	{
		Synthetic s;
		s.instanceNumber = 10 + i;
		auto dataset = makeDataset(s);
		dataset->putAndInsertOFStringArray(
			DCM_ImageOrientationPatient, i == 0 ? "0\\1\\0\\0\\0\\1" : "1\\0\\0\\0\\0\\1");
		datasets.push_back(dataset);
	}
	DicomLoader loader(datasets, nullptr, {});
	std::vector<Dicom::IOD*> iods;
	for (auto const& pair : loader.datasets())
		iods.push_back(pair.iod.get());

	auto shape = [&] {
		int frames = 0;
		std::vector<std::vector<std::size_t>> sets;
		for (auto const& set : loader.sortAndGroupSeries(iods, frames))
		{
			sets.emplace_back();
			for (auto const& image : set)
				sets.back().push_back(image.size());
		}
		EXPECT_EQ(frames, 5);
		return sets;
	};
	EXPECT_EQ(shape(), (std::vector<std::vector<std::size_t>>{{1, 1}, {3}}));
	loader.setSplitVolumes(false);
	auto const together = shape();
	ASSERT_EQ(together.size(), 1u);
	EXPECT_EQ(together[0].size(), 3u);
	loader.setReconstructVolumes(false);
	EXPECT_EQ(shape(), (std::vector<std::vector<std::size_t>>{{1, 1, 1, 1, 1}}));

	int frames = -1;
	EXPECT_TRUE(loader.sortAndGroupSeries({}, frames).empty());
	EXPECT_EQ(frames, 0);
}

TEST(Loader, UltrasoundWithoutReconstructionGivesOneSetPerDataset)
{
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	for (int i = 0; i < 2; ++i)
	{
		Synthetic s;
		s.modality = "US";
		s.sopClass = "1.2.840.10008.5.1.4.1.1.3.1";
		s.bitsAllocated = 8;
		s.frames = 3 + i;
		s.instanceNumber = i + 1;
		datasets.push_back(makeDataset(s));
	}
	DicomLoader loader(datasets, nullptr, {});
	loader.setReconstructVolumes(false);
	std::vector<Dicom::IOD*> iods{loader.datasets()[0].iod.get(), loader.datasets()[1].iod.get()};
	int frames = 0;
	auto const sets = loader.sortAndGroupSeries(iods, frames);
	EXPECT_EQ(frames, 7);
	ASSERT_EQ(sets.size(), 2u);
	EXPECT_EQ(sets[0].size(), 3u);
	EXPECT_EQ(sets[1].size(), 4u);
	for (auto const& image : sets[0])
		EXPECT_EQ(image.front().iod, iods[0]);
}

} // namespace
} // namespace Vexaluma::LoaderTest

namespace Vexaluma::LoaderTest {
namespace {

TEST(Loader, LocationsLoadThroughTheCache)
{
	std::string const folder = Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N");
	// Without a cache of the caller's, each location is read anew: the same folder twice gives two copies.
	Progress progress;
	DicomLoader twice(std::vector<std::string>{folder, folder}, &progress, nullptr);
	ASSERT_EQ(twice.datasets().size(), 10u);
	// Each dataset is named by its own file in the folder.
	std::set<std::string> names;
	for (auto const& pair : twice.datasets())
	{
		EXPECT_EQ(std::filesystem::path(pair.iod->sourceName()).parent_path().string(), folder);
		names.insert(pair.iod->sourceName());
	}
	EXPECT_EQ(names.size(), 5u);
	twice.setIgnoreDuplicateFrames(false);
	EXPECT_EQ(twice.loadImages().size(), 2u);

	// A shared cache hands out the same datasets again.
	auto cache = std::make_shared<Dicom::DatasetCache>(64);
	DicomLoader shared(std::vector<std::string>{folder, folder}, nullptr, cache);
	ASSERT_EQ(shared.datasets().size(), 10u);
	EXPECT_EQ(shared.datasets()[0].dataset, shared.datasets()[5].dataset);

	// No locations: no datasets, and nothing to group or describe.
	DicomLoader none(std::vector<std::string>{}, nullptr, nullptr);
	EXPECT_TRUE(none.datasets().empty());
	EXPECT_TRUE(none.groupSeries().empty());
	EXPECT_TRUE(none.loadDescriptors().empty());

	// A missing file is the cache's to report; the loader passes its own cache's records on.
	DicomLoader missing(folder + "/does-not-exist", nullptr, nullptr);
	Records records;
	records.attach(missing);
	EXPECT_TRUE(missing.datasets().empty());
	EXPECT_GE(records.errors.size(), 1u);
}

TEST(Loader, ADatasetGivenTwiceIsOneArrivalNotARepeat)
{
	// One dataset in the loader's list twice (a file that two locations name) is described twice but arrived
	// once: it loads once, and no record calls it a repeat, whether it is a slice or a dataset of several frames
	// (which heads a series entry of its own).
	for (int const frames : {1, 3})
	{
		SCOPED_TRACE(std::to_string(frames) + " frame(s)");
		Synthetic s;
		s.frames = frames;
		s.instance = "1.2.826.0.1.3680043.9.7793.65.1";
		auto const dataset = makeDataset(s);
		DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{dataset, dataset}, nullptr, {});
		Records records;
		records.attach(loader);
		ASSERT_EQ(loader.datasets().size(), 2u);
		auto const sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << records.describe();
		int slices = 0;
		for (int i = 0; i < sets[0]->size(); ++i)
			slices += sets[0]->get(i)->descriptor().slices;
		EXPECT_EQ(slices, frames);
		EXPECT_EQ(records.describe().find("repeat"), std::string::npos) << records.describe();
	}
}

} // namespace
} // namespace Vexaluma::LoaderTest
