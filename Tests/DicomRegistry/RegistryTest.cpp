// The IOD registry: loader IODs by SOP class (over every DICOM file of the test data, by a checked-in
// table), the fall-back loader, writers by name and their SOP-class rules, and class-wide registration.
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomIOD_GE.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/NuclearMedicineImageIOD.h"
#include "Dicom/PhilipsQLabIOD.h"

#include "IodTestDriver.h"
#include "Common/DicomTestSupport.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace Vexaluma::Dicom {
namespace {

namespace Driver = Vexaluma::Dicom::Test;
using Vexaluma::Test::dataPath;
using Vexaluma::Test::dataRoot;
using Vexaluma::Test::loadDataset;
using Vexaluma::Test::pydicomFile;

// A handler that takes nothing: the registry tests only count and identify handlers.
struct NamedHandler : DatasetHandler
{
	std::pair<DatasetList, DatasetList> selectDatasets(DatasetList const& datasets) const override
	{
		return selectDatasetsBySopClass(datasets, "1.2.3.4");
	}
	// Loading always yields an empty list, whatever the dataset holds.
	OwningDataList loadFromDataset(DcmDataset&, ErrorRecorder*, Progress*) const override { return {}; }
	std::string displayName() const override { return "Named"; }
};

// dynamic_cast also succeeds for any class derived from the target, so the first check that
// matches names the object. A class derived from one checked above it would be reported by the
// earlier name, so keep derived classes ahead of their bases when adding entries. A null IOD gives
// "none", and a class matching no check gives "other".
std::string iodClass(IOD const* iod)
{
	if (!iod)
		return "none";
	if (dynamic_cast<PhilipsQLabIOD const*>(iod))
		return "PhilipsQLabIOD";
	if (dynamic_cast<NuclearMedicineImageIOD const*>(iod))
		return "NuclearMedicineImageIOD";
	if (dynamic_cast<DicomGeSignaExciteIOD const*>(iod))
		return "DicomGeSignaExciteIOD";
	if (dynamic_cast<EnhancedMultiFrameImageIOD const*>(iod))
		return "EnhancedMultiFrameImageIOD";
	if (dynamic_cast<VolumetricImageIOD const*>(iod))
		return "VolumetricImageIOD";
	if (dynamic_cast<MultiFrameImageIOD const*>(iod))
		return "MultiFrameImageIOD";
	return "other";
}

// Turns recorded errors into one line each, "code/type tag message", for assertion failure output.
// For example, an error with code 4 and type 2 starts its line with "4/2 ".
std::string describe(std::vector<Error> const& errors)
{
	std::string text;
	for (auto const& e : errors)
		text += std::to_string(int(e.code)) + "/" + std::to_string(int(e.type)) + " " + e.tag.toString() + " " +
			e.message + "\n";
	return text;
}

// One row of the checked-in table: the file relative to the data root, the expected IOD class
// name, the expected error code ("-" when no error is expected), its type, and the message text,
// where "{source}" stands for the file.
struct TableRow
{
	std::string file;
	std::string iod;
	std::string code;
	std::string type;
	std::string text;
};

// Blank lines and lines starting with '#' are skipped. A row with fewer tab-separated fields
// leaves the later members empty. If the table cannot be opened the result is empty, which the
// first assertion of the test below catches.
std::vector<TableRow> registryTable()
{
	std::ifstream in(Vexaluma::Test::sourcePath("Tests/DicomRegistry/registry_table.tsv"));
	std::vector<TableRow> rows;
	for (std::string line; std::getline(in, line);)
	{
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream fields(line);
		TableRow row;
		std::getline(fields, row.file, '\t');
		std::getline(fields, row.iod, '\t');
		std::getline(fields, row.code, '\t');
		std::getline(fields, row.type, '\t');
		std::getline(fields, row.text, '\t');
		rows.push_back(row);
	}
	return rows;
}

// Only the first "{source}" is replaced, and text without it comes back unchanged. For example,
// "... in {source}." with source "a.dcm" gives "... in a.dcm.".
std::string replaceSource(std::string text, std::string const& source)
{
	std::string const placeholder = "{source}";
	if (auto at = text.find(placeholder); at != std::string::npos)
		text.replace(at, placeholder.size(), source);
	return text;
}

TEST(Registry, LoaderIodOfEveryFileOfTheTestData)
{
	std::vector<TableRow> const rows = registryTable();
	// A missing or truncated table would otherwise let every check below pass on no rows.
	ASSERT_GT(rows.size(), 150u);

	// The table lists every file that the toolkit reads, and nothing else.
	std::set<std::string> listed;
	// A file listed twice collapses into one entry here, so duplicates in the table go unnoticed
	// by the set comparison.
	for (auto const& row : rows)
		listed.insert(row.file);
	std::set<std::string> readable;
	// Every file in these folders that the toolkit can load is collected. It is keyed by its path
	// relative to the data root so that it matches the table's file column.
	for (std::string const folder : {"pydicom/test_files", "pydicom/charset_files", "pydicom/palettes", "nibabel"})
		for (auto const& path : Vexaluma::Test::filesBelow(folder))
		{
			DcmFileFormat file;
			if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 0).good())
				readable.insert(std::filesystem::path(path).lexically_relative(dataRoot()).string());
		}
	// Set equality checks both directions: every readable file must be listed, and every listed
	// file must be readable.
	EXPECT_EQ(readable, listed);

	for (auto const& row : rows)
	{
		SCOPED_TRACE(row.file);
		std::shared_ptr<DcmDataset> dataset = loadDataset(dataPath(row.file));
		// Each file is run once with the fall-back loader on and once with it off, each time with
		// a fresh registry, so the setting cannot carry over between passes.
		for (bool fallback : {true, false})
		{
			std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
			registry->setEnableFallbackLoader(fallback);
			Driver::ErrorLog log;
			ErrorRecorder recorder;
			recorder.registerErrorHandler(log.handler());
			std::unique_ptr<IOD> iod = registry->createLoaderIOD(*dataset, &recorder, row.file);

			// A row without an error code expects the same IOD class in both passes and nothing
			// recorded.
			if (row.code == "-")
			{
				EXPECT_EQ(iodClass(iod.get()), row.iod);
				EXPECT_TRUE(log.errors.empty()) << describe(log.errors);
				continue;
			}
			// Any other row expects exactly one recorded error in both passes. Only its details
			// differ between the passes.
			ASSERT_EQ(log.errors.size(), 1u) << describe(log.errors);
			Error const& error = log.errors.front();
			// With the fall-back loader on, a loader of the listed class is still made. The error
			// carries the table's code, type and message with the file substituted, and no tag.
			if (fallback)
			{
				EXPECT_EQ(iodClass(iod.get()), row.iod);
				EXPECT_EQ(
					std::to_string(int(error.code)) + "/" + std::to_string(int(error.type)), row.code + "/" + row.type);
				EXPECT_EQ(error.message, replaceSource(row.text, row.file));
				EXPECT_EQ(error.tag, TagProxy());
				// A file with code 1 still yields an IOD, and the test expects it to report this
				// fixed SOP class UID.
				if (row.code == "1")
				{
					EXPECT_EQ(iod->sopClassUid(), "1.2.840.10008.5.1.4.1.1.2");
				}
			}
			else
			{
				// Without the fall-back loader no IOD is made, and the error type is always 2.
				EXPECT_EQ(iod, nullptr);
				EXPECT_EQ(int(error.type), 2);
				if (row.code == "1")
				{
					EXPECT_EQ(int(error.code), 1);
					EXPECT_EQ(error.message, "Dicom file is missing the SOP Class UID");
					EXPECT_EQ(error.tag, TagProxy(0x0008, 0x0016));
				}
				else
				{
					// Code 4 carries the same message, cut just before the fall-back sentence. For
					// example, "Unsupported dicom SOP (1.2.3) in mem. Using fall-back loader; ..."
					// becomes "Unsupported dicom SOP (1.2.3) in mem.". If the sentence is absent,
					// find gives npos and the whole text is kept.
					EXPECT_EQ(int(error.code), 4);
					std::string const expected = replaceSource(row.text, row.file);
					EXPECT_EQ(error.message, expected.substr(0, expected.find(" Using fall-back loader")));
				}
			}
		}
	}
}

// An unknown SOP class still gets the fall-back loader. That loader keeps the dataset's own UID,
// and the message names both the UID and the source "mem".
TEST(Registry, UnknownUidIsNamedByItself)
{
	auto dataset = loadDataset(pydicomFile("CT_small.dcm"));
	dataset->putAndInsertString(DCM_SOPClassUID, "1.2.3");
	Driver::ErrorLog log;
	ErrorRecorder recorder;
	recorder.registerErrorHandler(log.handler());
	std::unique_ptr<IOD> iod = IOD_Registry::createDefault()->createLoaderIOD(*dataset, &recorder, "mem");
	EXPECT_EQ(iodClass(iod.get()), "VolumetricImageIOD");
	EXPECT_EQ(iod->sopClassUid(), "1.2.3");
	ASSERT_EQ(log.errors.size(), 1u);
	EXPECT_EQ(log.errors[0].message,
		"Unsupported dicom SOP (1.2.3) in mem. Using fall-back loader; result may be incomplete/invalid.");

	// Without a recorder the result is the same, and nothing is recorded anywhere.
	EXPECT_EQ(
		iodClass(IOD_Registry::createDefault()->createLoaderIOD(*dataset, nullptr, "mem").get()), "VolumetricImageIOD");
}

// Sets built in memory, to exercise the writer rules one attribute at a time; `metric`: the images know their
// spacing in millimetres (as images loaded with a plane do).
std::unique_ptr<SharedImageSet> makeSet(
	Data::Modality modality, int images, int slices, int channels, int pixelType, bool metric = true)
{
	// With images set to 0 the set stays empty but still carries the modality.
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < images; ++i)
	{
		// Every image shares one descriptor shape: the fixed sizes 4 and 3 plus the case's slices,
		// channels and pixel type. Its spacing is 0.5, 0.5, 2.0, marked metric only when `metric`
		// is set.
		ImageDescriptor descriptor(pixelType, 4, 3, slices, channels);
		descriptor.setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), metric);
		set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(MemImage::create(descriptor))));
	}
	set->setModality(modality);
	return set;
}

TEST(Registry, WriterRules)
{
	using M = Data::Modality;
	struct Case
	{
		char const* what;
		M modality;
		int images, slices, channels, pixelType;
		// The exact names in the order availableWriterIODs returns them. "Single-Frame " with its
		// trailing space is a writer distinct from "Single-Frame".
		std::vector<std::string> writers;
		// The SOP class UID expected of the "Enhanced Multi-Frame" writer. It is empty when no
		// writer is expected.
		std::string enhancedUid;
		std::string folderUid; ///< of the first writer that writes one dataset per slice
		bool metric = true;
	};
	// The UID that most cases expect of their first per-slice writer.
	char const* const sc = "1.2.840.10008.5.1.4.1.1.7";
	std::vector<Case> const cases = {
		{"CT volume", M::CT, 1, 5, 1, PixelType::Int16, {"Multi-Frame", "Enhanced Multi-Frame"},
			"1.2.840.10008.5.1.4.1.1.2.1", "1.2.840.10008.5.1.4.1.1.2"},
		// Without a plane a CT or MR image would get a made-up one: the slices are secondary captures.
		{"CT volume without a plane", M::CT, 1, 5, 1, PixelType::Int16, {"Single-Frame", "Enhanced Multi-Frame"},
			"1.2.840.10008.5.1.4.1.1.7.3", sc, false},
		{"one CT image without a plane", M::CT, 1, 1, 1, PixelType::Int16,
			{"Single-Frame ", "Single-Frame", "Enhanced Multi-Frame"}, "1.2.840.10008.5.1.4.1.1.7.3", sc, false},
		{"MR volume without a plane", M::MRI, 1, 5, 1, PixelType::UInt8, {"Single-Frame", "Enhanced Multi-Frame"},
			"1.2.840.10008.5.1.4.1.1.7.2", sc, false},
		// MR images need the acquisition's Scanning Sequence and Sequence Variant, which this set does not hold.
		{"MR series of volumes", M::MRI, 2, 5, 1, PixelType::UInt16, {"Multi-Frame", "Enhanced Multi-Frame"},
			"1.2.840.10008.5.1.4.1.1.4.1", sc},
		{"one 8-bit US image", M::Ultrasound, 1, 1, 1, PixelType::UInt8,
			{"Single-Frame ", "Single-Frame", "Enhanced Multi-Frame"}, "1.2.840.10008.5.1.4.1.1.7.2",
			"1.2.840.10008.5.1.4.1.1.6.1"},
		{"one RGB US image", M::Ultrasound, 1, 1, 3, PixelType::UInt8,
			{"Single-Frame ", "Single-Frame", "Enhanced Multi-Frame"}, "1.2.840.10008.5.1.4.1.1.7.4",
			"1.2.840.10008.5.1.4.1.1.6.1"},
		{"US clip", M::Ultrasound, 3, 1, 1, PixelType::UInt8, {"Single-Frame", "Enhanced Multi-Frame"},
			"1.2.840.10008.5.1.4.1.1.7.2", "1.2.840.10008.5.1.4.1.1.6.1"},
		{"one X-ray image", M::XRay, 1, 1, 1, PixelType::UInt16,
			{"Single-Frame ", "Single-Frame", "Enhanced Multi-Frame"}, "1.2.840.10008.5.1.4.1.1.7.3",
			"1.2.840.10008.5.1.4.1.1.1"},
		{"one NM image", M::NM, 1, 1, 1, PixelType::UInt16, {"Single-Frame ", "Single-Frame", "Enhanced Multi-Frame"},
			"1.2.840.10008.5.1.4.1.1.7.3", sc},
		{"NM volume", M::NM, 1, 4, 1, PixelType::UInt16, {"Multi-Frame", "Enhanced Multi-Frame"},
			"1.2.840.10008.5.1.4.1.1.7.3", sc},
		{"16-bit volume of no modality", M::NA, 1, 4, 1, PixelType::UInt16, {"Multi-Frame", "Enhanced Multi-Frame"},
			"1.2.840.10008.5.1.4.1.1.7.3", sc},
		{"16-bit volume of no modality without a plane", M::NA, 1, 4, 1, PixelType::UInt16,
			{"Single-Frame", "Enhanced Multi-Frame"}, "1.2.840.10008.5.1.4.1.1.7.3", sc, false},
		{"2D images of no modality", M::NA, 2, 1, 1, PixelType::UInt8, {"Single-Frame", "Enhanced Multi-Frame"},
			"1.2.840.10008.5.1.4.1.1.7.2", sc},
		{"label map", M::Label, 1, 5, 1, PixelType::UInt8, {}, "", ""},
		{"empty set", M::NA, 0, 1, 1, PixelType::UInt8, {}, "", ""},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto set = makeSet(c.modality, c.images, c.slices, c.channels, c.pixelType, c.metric);
		// The whole list is compared, so the order of the writers matters as well as their
		// membership.
		EXPECT_EQ(IOD_Registry::availableWriterIODs(*set, nullptr), c.writers);
		bool folderSeen = false;
		// Every listed writer must be creatable for the set and must report a SOP class UID.
		for (auto const& name : c.writers)
		{
			DcmDataset dataset;
			std::unique_ptr<IOD> writer = IOD_Registry::createWriterIOD(name, dataset, *set, nullptr);
			ASSERT_TRUE(writer) << name;
			EXPECT_FALSE(writer->sopClassUid().empty());
			if (name == "Enhanced Multi-Frame")
			{
				EXPECT_EQ(iodClass(writer.get()), "EnhancedMultiFrameImageIOD");
				EXPECT_EQ(writer->sopClassUid(), c.enhancedUid);
			}
			if (name == "Multi-Frame")
			{
				EXPECT_EQ(iodClass(writer.get()), "VolumetricImageIOD");
			}
			if (name == "Single-Frame" || name == "Single-Frame ")
			{
				EXPECT_EQ(iodClass(writer.get()), "MultiFrameImageIOD");
			}
			// Only the first name that isMultiFrameIOD rejects is checked against folderUid. For
			// example, in "CT volume" that name is "Multi-Frame", whose UID must be
			// "1.2.840.10008.5.1.4.1.1.2".
			if (!IOD_Registry::isMultiFrameIOD(name) && !folderSeen)
			{
				folderSeen = true;
				EXPECT_EQ(writer->sopClassUid(), c.folderUid) << name;
			}
		}
		// When no writer is listed the loop never runs, so an empty folderUid is required for
		// those cases.
		EXPECT_EQ(folderSeen, !c.folderUid.empty());
	}
}

// An MR set that holds its acquisition's Scanning Sequence and Sequence Variant is written as MR images, one
// without them as secondary captures with their plane.
TEST(Registry, MrImagesOnlyWithTheirAcquisition)
{
	// Each step adds one acquisition property to the same set. Only when both properties are
	// present does the writer's SOP class change; one alone is not enough.
	auto set = makeSet(Data::Modality::MRI, 1, 3, 1, PixelType::UInt16);
	DcmDataset dataset;
	EXPECT_EQ(IOD_Registry::createWriterIOD("Multi-Frame", dataset, *set, nullptr)->sopClassUid(),
		"1.2.840.10008.5.1.4.1.1.7");
	set->properties().setParam(MultiFrameImageIOD::carriedAcquisitionProperties[0].second, std::string("SE"));
	EXPECT_EQ(IOD_Registry::createWriterIOD("Multi-Frame", dataset, *set, nullptr)->sopClassUid(),
		"1.2.840.10008.5.1.4.1.1.7");
	set->properties().setParam(MultiFrameImageIOD::carriedAcquisitionProperties[1].second, std::string("NONE"));
	EXPECT_EQ(IOD_Registry::createWriterIOD("Multi-Frame", dataset, *set, nullptr)->sopClassUid(),
		"1.2.840.10008.5.1.4.1.1.4");
}

TEST(Registry, WritersOfLoadedSets)
{
	// Every file is loaded through a default registry, with no recorder and an empty source,
	// whatever name the loader passes.
	auto factory = [](DcmDataset& dataset, std::string const&) {
		return IOD_Registry::createDefault()->createLoaderIOD(dataset, nullptr, std::string());
	};
	{
		Driver::TestLoader loader(factory);
		// The files of this folder form a single image set.
		loader.addFolder(pydicomFile("dicomdirtests/98892001/CT5N"));
		auto set = loader.load();
		ASSERT_TRUE(set);
		ASSERT_EQ(set->size(), 1);
		EXPECT_EQ(IOD_Registry::availableWriterIODs(*set, nullptr),
			(std::vector<std::string>{"Multi-Frame", "Enhanced Multi-Frame"}));
	}
	{
		Driver::TestLoader loader(factory);
		loader.addFile(pydicomFile("ExplVR_BigEnd.dcm")); // one RGB ultrasound image
		auto set = loader.load();
		ASSERT_TRUE(set);
		ASSERT_EQ(set->size(), 1);
		EXPECT_EQ(IOD_Registry::availableWriterIODs(*set, nullptr),
			(std::vector<std::string>{"Single-Frame ", "Single-Frame", "Enhanced Multi-Frame"}));
		DcmDataset dataset;
		// A loaded RGB ultrasound image gets the same enhanced UID as the RGB set built in memory
		// above.
		EXPECT_EQ(IOD_Registry::createWriterIOD("Enhanced Multi-Frame", dataset, *set, nullptr)->sopClassUid(),
			"1.2.840.10008.5.1.4.1.1.7.4");
	}
}

TEST(Registry, WritersByName)
{
	// Names must match exactly, including case and the trailing space.
	EXPECT_TRUE(IOD_Registry::isMultiFrameIOD("Single-Frame "));
	EXPECT_FALSE(IOD_Registry::isMultiFrameIOD("Single-Frame"));
	EXPECT_TRUE(IOD_Registry::isMultiFrameIOD("Enhanced Multi-Frame"));
	EXPECT_FALSE(IOD_Registry::isMultiFrameIOD("Multi-Frame"));
	{
		Driver::LogCapture log;
		// An unknown name is not multi-frame and is also logged as an error under "DICOM".
		EXPECT_FALSE(IOD_Registry::isMultiFrameIOD("single-frame"));
		EXPECT_EQ(log.count(Log::Level::Error, "DICOM", "No writer with that name: single-frame"), 1u);
	}

	auto set = makeSet(Data::Modality::CT, 1, 2, 1, PixelType::Int16);
	DcmDataset dataset;
	Driver::ErrorLog log;
	ErrorRecorder recorder;
	recorder.registerErrorHandler(log.handler());
	// A near miss by case is refused. The recorder receives error code 9, type 2.
	EXPECT_EQ(IOD_Registry::createWriterIOD("Multi-frame", dataset, *set, &recorder), nullptr);
	ASSERT_EQ(log.errors.size(), 1u);
	EXPECT_EQ(int(log.errors[0].code), 9);
	EXPECT_EQ(int(log.errors[0].type), 2);
	EXPECT_EQ(log.errors[0].message, "No writer with that name: Multi-frame");
	// Without a recorder the name is still refused, with no recorder to report to.
	EXPECT_EQ(IOD_Registry::createWriterIOD("Multi-frame", dataset, *set, nullptr), nullptr);
}

TEST(Registry, PerRegistryParts)
{
	std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
	// A default registry starts with the fall-back loader enabled.
	EXPECT_TRUE(registry->enableFallbackLoader());
	EXPECT_TRUE(IOD_Registry::createEmpty()->extensions().empty());
	EXPECT_TRUE(IOD_Registry::defaultsAreRegistered());

	std::size_t const extensions = registry->extensions().size();
	// A null extension is dropped, so the count stays the same.
	registry->addExtension(nullptr);
	EXPECT_EQ(registry->extensions().size(), extensions);
	std::size_t const handlers = registry->createDatasetHandlers().size();
	// An empty factory is dropped as well.
	registry->addDatasetHandler(IOD_Registry::DatasetHandlerFactory());
	EXPECT_EQ(registry->createDatasetHandlers().size(), handlers);

	struct Handler : NamedHandler
	{};
	// A real factory is kept. The check on made.back() shows the handler it makes comes last among
	// the registry's handlers.
	registry->addDatasetHandler([] { return std::make_unique<Handler>(); });
	std::vector<std::unique_ptr<DatasetHandler>> made = registry->createDatasetHandlers();
	ASSERT_EQ(made.size(), handlers + 1);
	EXPECT_NE(dynamic_cast<Handler*>(made.back().get()), nullptr);

	// Without container factories every dataset goes into a new, empty image set.
	auto dataset = loadDataset(pydicomFile("CT_small.dcm"));
	// Without container factories the container is a new image set with no images, as the comment
	// above states.
	std::unique_ptr<SharedImageSet> container = registry->createContainer(*dataset);
	ASSERT_TRUE(container);
	EXPECT_EQ(container->size(), 0);
}

// The class-wide tables are only ever added to; these checks change them in a child process, so that the
// other tests keep seeing the defaults.
struct MarkedIOD : VolumetricImageIOD
{
	using VolumetricImageIOD::VolumetricImageIOD;
};

// Registering a loader for the CT UID after the defaults makes it the one chosen for CT datasets.
// An MR dataset still gets the default VolumetricImageIOD.
bool laterLoaderIsAskedFirst()
{
	IOD_Registry::registerLoaderIOD<MarkedIOD>("1.2.840.10008.5.1.4.1.1.2");
	auto ct = loadDataset(pydicomFile("CT_small.dcm"));
	std::unique_ptr<IOD> iod = IOD_Registry::createDefault()->createLoaderIOD(*ct, nullptr, "");
	auto mr = loadDataset(pydicomFile("MR_small.dcm"));
	std::unique_ptr<IOD> other = IOD_Registry::createDefault()->createLoaderIOD(*mr, nullptr, "");
	return dynamic_cast<MarkedIOD*>(iod.get()) && iodClass(other.get()) == "VolumetricImageIOD" &&
		!dynamic_cast<MarkedIOD*>(other.get());
}

// A second writer under an existing name is refused, and the refusal is logged once. The writer
// list, the class made for the name, its UID and its multi-frame flag all stay as the default
// registered them, so the `true` passed here has no effect.
bool duplicateWriterNameIsRefused()
{
	Driver::LogCapture log;
	IOD_Registry::registerWriterIOD<MultiFrameImageIOD>(
		"Multi-Frame", true, [](SharedImageSet&) { return std::string("1.2.3"); });
	auto set = makeSet(Data::Modality::CT, 1, 3, 1, PixelType::Int16);
	DcmDataset dataset;
	std::unique_ptr<IOD> writer = IOD_Registry::createWriterIOD("Multi-Frame", dataset, *set, nullptr);
	return log.count(Log::Level::Error, "DICOM", "There is already a writer with that name: Multi-Frame") == 1 &&
		IOD_Registry::availableWriterIODs(*set, nullptr) ==
		std::vector<std::string>{"Multi-Frame", "Enhanced Multi-Frame"} &&
		iodClass(writer.get()) == "VolumetricImageIOD" && writer->sopClassUid() == "1.2.840.10008.5.1.4.1.1.2" &&
		!IOD_Registry::isMultiFrameIOD("Multi-Frame");
}

// Exists only so that a dynamic_cast can tell the registered handler apart.
struct CustomHandler : NamedHandler
{};

// A registry created before the registration makes no handlers. The empty factory is ignored, so
// the later registry makes exactly one handler, the custom one.
bool defaultHandlersReachOnlyLaterRegistries()
{
	std::unique_ptr<IOD_Registry> before = IOD_Registry::createDefault();
	IOD_Registry::registerDefaultDatasetHandler(IOD_Registry::DatasetHandlerFactory()); // ignored
	IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<CustomHandler>(); });
	std::unique_ptr<IOD_Registry> after = IOD_Registry::createDefault();
	auto made = after->createDatasetHandlers();
	return before->createDatasetHandlers().empty() && made.size() == 1 && dynamic_cast<CustomHandler*>(made[0].get());
}

bool containersComeFromTheFirstFactoryThatAnswers()
{
	// A static lets the capture-less factory report which set it made, so the test can compare
	// pointers.
	static SharedImageSet* made = nullptr;
	// This factory answers only for the CT UID. Any other UID returns null and passes on to the
	// next factory.
	IOD_Registry::registerContainerFactory([](DcmDataset&, std::string const& uid) -> std::unique_ptr<SharedImageSet> {
		if (uid != "1.2.840.10008.5.1.4.1.1.2")
			return nullptr;
		auto set = std::make_unique<SharedImageSet>();
		made = set.get();
		return set;
	});
	IOD_Registry::registerContainerFactory(
		[](DcmDataset&, std::string const&) { return std::make_unique<SharedImageSet>(); });
	std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
	auto ct = loadDataset(pydicomFile("CT_small.dcm"));
	auto mr = loadDataset(pydicomFile("MR_small.dcm"));
	std::unique_ptr<SharedImageSet> const forCt = registry->createContainer(*ct);
	std::unique_ptr<SharedImageSet> const forMr = registry->createContainer(*mr);
	// The CT container must be the one the first factory made. The MR container must come from the
	// second factory instead.
	return forCt.get() == made && forMr && forMr.get() != made;
}

// Each EXPECT_EXIT runs its check in a child process and passes only on exit code 0. The
// class-wide registrations end with that child, so each check starts from the defaults and the
// other tests never see the changes.
TEST(RegistryDeathTest, ClassWideRegistration)
{
	EXPECT_EXIT(std::exit(laterLoaderIsAskedFirst() ? 0 : 1), ::testing::ExitedWithCode(0), "");
	EXPECT_EXIT(std::exit(duplicateWriterNameIsRefused() ? 0 : 1), ::testing::ExitedWithCode(0), "");
	EXPECT_EXIT(std::exit(defaultHandlersReachOnlyLaterRegistries() ? 0 : 1), ::testing::ExitedWithCode(0), "");
	EXPECT_EXIT(std::exit(containersComeFromTheFirstFactoryThatAnswers() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Vexaluma::Dicom
