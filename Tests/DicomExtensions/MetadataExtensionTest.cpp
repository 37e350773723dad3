// The metadata extensions on the plug-in's own roads: real series loaded through the loader, exported
// through the export and read back by reference tools; and the edge cases of each extension's load and save
// driven directly with writer objects.
#include "ExtensionFixtures.h"

#include "Common/DatasetFile.h"
#include "Common/ScratchDir.h"

#include "Dicom/ClinicalTrialSubjectDataComponent.h"
#include "Dicom/ClinicalTrialSubjectExtension.h"
#include "Dicom/DicomAnonymization.h"
#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/EncryptedAttributesExtension.h"
#include "Dicom/GeneralEquipmentExtension.h"
#include "Dicom/ReferencedInstancesExtension.h"
#include "Dicom/SourceInfoExtension.h"

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/ImageDescriptor.h>
#include <VexalumaFramework/Factory/DataComponentFactory.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::runCommand;
using Vexaluma::Test::runPython;
using Vexaluma::Test::shellQuote;

class MetadataExtensions : public ::testing::Test
{
protected:
	// The clinical-trial attributes that the toolkit's dictionary lacks must be known before implicit-VR
	// files are parsed.
	static void SetUpTestSuite() { registerDataComponents(); }
};

/// A writer object of the given kind over `dataset` for a CT set, and descriptors of its slices.
struct Writer
{
	std::unique_ptr<SharedImageSet> set;
	Records records;
	std::unique_ptr<IOD> iod;
	explicit Writer(std::string const& name, DcmDataset& dataset, Data::Modality modality = Data::Modality::CT)
		: set(makeSet(modality, {4}, PixelType::Int16))
		, iod(IOD_Registry::createWriterIOD(name, dataset, *set, &records.recorder))
	{}
	FrameDescriptor slice(int image, int slice) const
	{
		FrameDescriptor frame;
		frame.iod = iod.get();
		frame.frameIndex = slice;
		frame.imageIndex = image;
		frame.sliceIndex = slice;
		frame.hasPose = true;
		return frame;
	}
};

std::string text(DcmItem& item, DcmTagKey const& key)
{
	OFString value;
	item.findAndGetOFString(key, value);
	return value.c_str();
}

TEST_F(MetadataExtensions, EquipmentOfTheFirstSliceTravelsIntoEveryExportedFile)
{
	Records records;
	auto set = loadFolder(ct5nFolder(), records);
	ASSERT_TRUE(set) << records.log.describe();
	auto const* equipment = set->components().get<GeneralEquipmentModuleDataComponent>();
	ASSERT_NE(equipment, nullptr);
	auto const* source = set->elementwiseComponents().element(0).get<SourceInfoComponent>();
	ASSERT_NE(source, nullptr);
	std::string const firstFile = source->sourceUris.at(0);

	struct Field
	{
		std::string const& value;
		char const* tag;
	};
	Field const fields[] = {{equipment->manufacturer, "0008,0070"}, {equipment->institutionName, "0008,0080"},
		{equipment->institutionAddress, "0008,0081"}, {equipment->stationName, "0008,1010"},
		{equipment->institutionalDepartmentName, "0008,1040"}, {equipment->manufacturersModelName, "0008,1090"},
		{equipment->deviceSerialNumber, "0018,1000"}, {equipment->softwareVersions, "0018,1020"},
		{equipment->gantryId, "0018,1008"}};
	for (Field const& field : fields)
		EXPECT_EQ(field.value, dumpValue(firstFile, field.tag)) << field.tag;
	EXPECT_FALSE(equipment->manufacturer.empty());
	std::string const resolution = dumpValue(firstFile, "0018,1050");
	EXPECT_EQ(equipment->spatialResolution, resolution.empty() ? 0.0 : std::stod(resolution));
	EXPECT_TRUE(equipment->anatomicalOrientationType.empty());

	auto restored = roundTrip(*equipment);
	ASSERT_NE(restored, nullptr);
	EXPECT_TRUE(restored->equals(*equipment));

	std::vector<std::string> const files = exportToFiles(*set, ExportFileType::Folder, records);
	ASSERT_EQ(files.size(), 5u) << records.log.describe();
	for (std::string const& file : files)
	{
		EXPECT_EQ(dumpValue(file, "0008,0070"), equipment->manufacturer) << file;
		EXPECT_EQ(dumpValue(file, "0008,1090"), equipment->manufacturersModelName) << file;
		if (equipment->spatialResolution <= 0)
		{
			EXPECT_EQ(runCommand("dcmdump +P 0018,1050 " + shellQuote(file)), "") << file;
		}
	}
}

TEST_F(MetadataExtensions, EquipmentLoadTakesTheFirstFrameOnlyAndReplacesAnEarlierComponent)
{
	DcmDataset first, second;
	first.putAndInsertString(DCM_Manufacturer, "First Co");
	first.putAndInsertString(DCM_SpatialResolution, "0.25");
	second.putAndInsertString(DCM_Manufacturer, "Second Co");
	Writer one("Single-Frame", first);
	Writer other("Single-Frame", second);
	ASSERT_TRUE(one.iod && other.iod);
	SharedImageSet& set = *one.set;
	auto& earlier = set.components().getOrCreate<GeneralEquipmentModuleDataComponent>();
	earlier.stationName = "left over";

	GeneralEquipmentExtension const extension;
	extension.load(other.slice(0, 1), set); // not the first frame: nothing
	extension.load(other.slice(1, 0), set);
	EXPECT_EQ(earlier.stationName, "left over");
	extension.load(one.slice(0, 0), set);
	EXPECT_EQ(set.components().size(), 1u);
	EXPECT_EQ(earlier.manufacturer, "First Co");
	EXPECT_EQ(earlier.stationName, "");
	EXPECT_EQ(earlier.spatialResolution, 0.25);

	// A dataset without any of the module: a component all the same, empty.
	DcmDataset bare;
	Writer none("Single-Frame", bare);
	extension.load(none.slice(0, 0), *none.set);
	auto const* empty = none.set->components().get<GeneralEquipmentModuleDataComponent>();
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(*empty, GeneralEquipmentModuleDataComponent());
}

TEST_F(MetadataExtensions, EquipmentSaveNeverErasesWriterValuesNorLeavesTypeOneEmpty)
{
	struct Case
	{
		char const* writer;
		Data::Modality modality; ///< CT: Enhanced CT from the enhanced writer; NA: multi-frame secondary capture
		char const* already; ///< Manufacturer in the dataset before the save ("" none)
		char const* value; ///< the component's manufacturer
		bool present; ///< Manufacturer present after the save
		char const* expected;
	};
	using M = Data::Modality;
	Case const cases[] = {
		{"Single-Frame", M::CT, "", "Acme", true, "Acme"},
		{"Single-Frame", M::CT, "Writer Co", "Acme", true, "Acme"},
		{"Single-Frame", M::CT, "Writer Co", "", true, "Writer Co"},
		{"Single-Frame", M::CT, "", "", true, ""}, // optional there: written empty
		{"Enhanced Multi-Frame", M::CT, "", "", false, ""}, // Type 1 in Enhanced CT: not written empty
		{"Enhanced Multi-Frame", M::CT, "Writer Co", "", true, "Writer Co"},
		{"Enhanced Multi-Frame", M::CT, "", "Acme", true, "Acme"},
		// A multi-frame secondary capture is written by the enhanced writer, but Manufacturer is Type 2 there.
		{"Enhanced Multi-Frame", M::NA, "", "", true, ""},
		{"Enhanced Multi-Frame", M::NA, "Writer Co", "", true, "Writer Co"},
		{"Enhanced Multi-Frame", M::NA, "", "Acme", true, "Acme"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(std::string(c.writer) + " / " + std::to_string(int(c.modality)) + " / '" + c.already + "' / '" +
			c.value + "'");
		DcmDataset dataset;
		if (*c.already)
			dataset.putAndInsertString(DCM_Manufacturer, c.already);
		Writer writer(c.writer, dataset, c.modality);
		ASSERT_TRUE(writer.iod);
		writer.set->components().getOrCreate<GeneralEquipmentModuleDataComponent>().manufacturer = c.value;
		GeneralEquipmentExtension().save(writer.slice(0, 0), *writer.set);
		EXPECT_EQ(dataset.tagExists(DCM_Manufacturer), c.present);
		EXPECT_EQ(text(dataset, DCM_Manufacturer), c.expected);
		// Institution Name is never Type 1: an empty one is written where nothing was.
		EXPECT_TRUE(dataset.tagExists(DCM_InstitutionName));
		EXPECT_FALSE(dataset.tagExists(DCM_SpatialResolution));
	}

	// Spatial Resolution only when positive.
	struct Resolution
	{
		double value;
		char const* written;
	};
	for (Resolution const r : {Resolution{0.0, nullptr}, Resolution{-1.0, nullptr}, Resolution{std::nan(""), nullptr},
			 Resolution{0.5, "0.5"}})
	{
		DcmDataset dataset;
		Writer writer("Single-Frame", dataset);
		writer.set->components().getOrCreate<GeneralEquipmentModuleDataComponent>().spatialResolution = r.value;
		GeneralEquipmentExtension().save(writer.slice(0, 2), *writer.set);
		EXPECT_EQ(dataset.tagExists(DCM_SpatialResolution), r.written != nullptr) << r.value;
		if (r.written)
		{
			EXPECT_EQ(text(dataset, DCM_SpatialResolution), r.written);
		}
	}

	// Without the component nothing is written.
	DcmDataset untouched;
	Writer writer("Single-Frame", untouched);
	unsigned long const before = untouched.card();
	GeneralEquipmentExtension().save(writer.slice(0, 0), *writer.set);
	EXPECT_EQ(untouched.card(), before);
}

TEST_F(MetadataExtensions, SourceInstancesOfEverySliceInSliceOrder)
{
	Records records;
	auto set = loadFolder(ct5nFolder(), records);
	ASSERT_TRUE(set) << records.log.describe();
	ASSERT_EQ(set->size(), 1);
	auto const* source = set->elementwiseComponents().element(0).get<SourceInfoComponent>();
	ASSERT_NE(source, nullptr);
	ASSERT_EQ(source->sourceUris.size(), 5u);
	ASSERT_EQ(source->sopInstanceUIDs.size(), 5u);
	ASSERT_EQ(source->sopClassUIDs.size(), 5u);

	// pydicom's SOP Instance UID and slice position of every file.
	std::string const listing =
		runPython("import pydicom,sys,glob\n"
				  "for f in sorted(glob.glob(sys.argv[1]+'/*')):\n"
				  "  d=pydicom.dcmread(f)\n"
				  "  print(f, d.SOPInstanceUID, d.SOPClassUID, float(d.ImagePositionPatient[2]))\n",
			{ct5nFolder()});
	std::map<std::string, std::tuple<std::string, std::string, double>> byFile;
	std::istringstream lines(listing);
	for (std::string file, uid, sopClass, z; lines >> file >> uid >> sopClass >> z;)
		byFile[std::filesystem::canonical(file).string()] = {uid, sopClass, std::stod(z)};
	ASSERT_EQ(byFile.size(), 5u) << listing;

	std::vector<double> positions;
	for (std::size_t j = 0; j < 5; ++j)
	{
		auto const found = byFile.find(std::filesystem::canonical(source->sourceUris[j]).string());
		ASSERT_NE(found, byFile.end()) << source->sourceUris[j];
		EXPECT_EQ(source->sopInstanceUIDs[j], std::get<0>(found->second));
		EXPECT_EQ(source->sopClassUIDs[j], std::get<1>(found->second));
		positions.push_back(std::get<2>(found->second));
	}
	// Entry j is slice j: the positions run one way through the volume, one file per slice.
	bool const ascending = positions.front() < positions.back();
	for (std::size_t j = 1; j < positions.size(); ++j)
		EXPECT_EQ(positions[j - 1] < positions[j], ascending) << j;
	EXPECT_NE(positions.front(), positions.back());
}

TEST_F(MetadataExtensions, SourceInfoFollowsTheSliceCountAndKeepsNoSecrets)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.7");
	Writer writer("Single-Frame", dataset); // one image of four slices
	ASSERT_TRUE(writer.iod);
	writer.iod->setSourceName("https://reader:secret@127.0.0.1:8042/dicom-web/studies/1.2?access_token=abc");
	SharedImageSet& set = *writer.set;
	SourceInfoExtension const extension;

	struct Case
	{
		std::size_t restored; ///< entries of a component restored before the frame arrives (0: none)
		int slice;
	};
	for (Case const c : {Case{0, 2}, Case{3, 3}, Case{7, 0}, Case{7, 4}, Case{2, -1}})
	{
		SCOPED_TRACE(std::to_string(c.restored) + " entries, slice " + std::to_string(c.slice));
		set.mutableComponents(0).clear();
		if (c.restored)
		{
			auto& info = set.mutableComponents(0).getOrCreate<SourceInfoComponent>();
			info.sourceUris.assign(c.restored, "restored");
			info.sopClassUIDs.assign(c.restored, "restored");
			info.sopInstanceUIDs.assign(c.restored, "restored");
		}
		EXPECT_TRUE(extension.load(writer.slice(0, c.slice), set).empty());
		auto const* info = set.mutableComponents(0).get<SourceInfoComponent>();
		ASSERT_NE(info, nullptr);
		ASSERT_EQ(info->sourceUris.size(), 4u);
		ASSERT_EQ(info->sopClassUIDs.size(), 4u);
		ASSERT_EQ(info->sopInstanceUIDs.size(), 4u);
		for (int j = 0; j < 4; ++j)
		{
			if (j == c.slice)
			{
				EXPECT_EQ(info->sourceUris[j], "https://127.0.0.1:8042/dicom-web/studies/1.2");
				EXPECT_EQ(info->sopInstanceUIDs[j], "1.2.826.0.1.3680043.2.1125.7");
				EXPECT_EQ(info->sopClassUIDs[j], writer.iod->sopClassUid());
			}
			else
				EXPECT_EQ(info->sourceUris[j], std::size_t(j) < c.restored ? "restored" : "") << j;
		}
	}

	// A frame of an image that the set does not have changes nothing; one without SOP Instance UID leaves
	// its entry empty.
	set.mutableComponents(0).clear();
	extension.load(writer.slice(1, 0), set);
	EXPECT_EQ(set.mutableComponents(0).size(), 0u);
	dataset.findAndDeleteElement(DCM_SOPInstanceUID);
	extension.load(writer.slice(0, 1), set);
	EXPECT_EQ(set.mutableComponents(0).get<SourceInfoComponent>()->sopInstanceUIDs.at(1), "");

	// Saving writes nothing.
	unsigned long const before = dataset.card();
	extension.save(writer.slice(0, 0), set);
	EXPECT_EQ(dataset.card(), before);
}

TEST_F(MetadataExtensions, ReferencedInstancesOfASegmentationAndWhatTheyReference)
{
	std::string const liver = Vexaluma::Test::pydicomFile("liver_1frame.dcm");
	std::string const expected = runPython(
		"import pydicom,sys\n"
		"d=pydicom.dcmread(sys.argv[1])\n"
		"for s in d.ReferencedSeriesSequence:\n"
		"  print(s.SeriesInstanceUID)\n"
		"  for i in s.ReferencedInstanceSequence: print(' ', i.ReferencedSOPClassUID, i.ReferencedSOPInstanceUID)\n",
		{liver});
	auto dataset = Vexaluma::Test::loadDataset(liver);
	SharedImageSet holder;
	ReferencedInstancesExtension const extension;
	extension.load(*dataset, holder);
	extension.load(*dataset, holder); // a second read changes nothing
	auto const* references = holder.components().get<ReferencedInstancesComponent>();
	ASSERT_NE(references, nullptr);
	std::ostringstream read;
	for (auto const& [series, instances] : references->series())
	{
		read << series << "\n";
		for (auto const& instance : instances)
			read << "  " << instance.sopClassUID << " " << instance.sopInstanceUID << "\n";
	}
	ASSERT_EQ(references->series().size(), 1u);
	EXPECT_EQ(references->series().begin()->first, "1.2.392.200103.20080913.113635.1.2009.6.22.21.43.10.23430.1");
	ASSERT_EQ(references->series().begin()->second.size(), 3u);
	// pydicom lists the instances in file order, the component by UID: compare as sets of lines.
	auto sortedLines = [](std::string const& textBlock) {
		std::vector<std::string> lines;
		std::istringstream in(textBlock);
		for (std::string line; std::getline(in, line);)
			lines.push_back(line);
		std::sort(lines.begin(), lines.end());
		return lines;
	};
	EXPECT_EQ(sortedLines(read.str()), sortedLines(expected));

	ReferencedInstancesComponent::ReferencedInstance const referenced = *references->series().begin()->second.begin();
	auto sourceOf = [](std::vector<std::string> classes, std::vector<std::string> instances) {
		SourceInfoComponent info;
		info.sopClassUIDs = std::move(classes);
		info.sopInstanceUIDs = std::move(instances);
		return info;
	};
	std::vector<std::string> hundredClasses(100, referenced.sopClassUID);
	std::vector<std::string> hundred;
	for (int k = 0; k < 100; ++k)
		hundred.push_back("1.2.3.4." + std::to_string(k));
	std::vector<std::string> hundredWithOne = hundred;
	hundredWithOne[57] = referenced.sopInstanceUID;
	struct Case
	{
		char const* name;
		SourceInfoComponent source;
		bool expected;
	};
	Case const cases[] = {
		{"one referenced slice", sourceOf({"x", referenced.sopClassUID}, {"1.9", referenced.sopInstanceUID}), true},
		{"another class, same instance", sourceOf({"1.2.840.10008.5.1.4.1.1.4"}, {referenced.sopInstanceUID}), true},
		{"1 of 100 slices", sourceOf(hundredClasses, hundredWithOne), true},
		{"none of 100", sourceOf(hundredClasses, hundred), false},
		{"no entries", sourceOf({}, {}), false},
		{"3 classes and 2 instances", sourceOf({"a", "b", "c"}, {referenced.sopInstanceUID, "2"}), false},
	};
	for (Case const& c : cases)
		EXPECT_EQ(references->isReferencing(c.source), c.expected) << c.name;

	// An image set: every image needs a referenced slice.
	auto set = makeSet(Data::Modality::CT, {1, 1}, PixelType::Int16);
	EXPECT_FALSE(references->isReferencing(SharedImageSet()));
	EXPECT_FALSE(references->isReferencing(*set)); // no source records
	set->mutableComponents(0).add(std::make_unique<SourceInfoComponent>(cases[0].source));
	EXPECT_FALSE(references->isReferencing(*set)); // image 1 has none
	set->mutableComponents(1).add(std::make_unique<SourceInfoComponent>(cases[3].source));
	EXPECT_FALSE(references->isReferencing(*set)); // image 1 references nothing
	set->mutableComponents(1).add(std::make_unique<SourceInfoComponent>(cases[2].source));
	EXPECT_TRUE(references->isReferencing(*set));
}

TEST_F(MetadataExtensions, ClinicalTrialLoadsAlikeFromExplicitAndImplicitFilesAndExports)
{
	Records records;
	auto explicitSet = loadFolder(clinicalTrialSeries(false), records);
	auto implicitSet = loadFolder(clinicalTrialSeries(true), records);
	ASSERT_TRUE(explicitSet && implicitSet) << records.log.describe();
	auto const* loaded = explicitSet->components().get<ClinicalTrialSubjectDataComponent>();
	auto const* loadedImplicit = implicitSet->components().get<ClinicalTrialSubjectDataComponent>();
	ASSERT_NE(loaded, nullptr);
	ASSERT_NE(loadedImplicit, nullptr);
	EXPECT_EQ(*loaded, *loadedImplicit);
	EXPECT_EQ(loaded->subjectID.value(), "SUBJ-42");
	for (auto const* component : {loaded, loadedImplicit})
	{
		ASSERT_EQ(component->otherProtocolIDs.size(), 2u);
		EXPECT_EQ(component->otherProtocolIDs[1].protocolID.value(), "OTHER-2");
	}

	// pydicom's view of what was written: the module in every file of a per-slice export, once in the
	// enhanced file.
	std::string const script = "import pydicom,sys\n"
							   "for f in sys.argv[1:]:\n"
							   "  d=pydicom.dcmread(f)\n"
							   "  o=d.get((0x0012,0x0023))\n"
							   "  print(d.ClinicalTrialSponsorName, d.ClinicalTrialSubjectID, d[0x00120043].value,"
							   " [i.ClinicalTrialProtocolID for i in o.value] if o else None)\n";
	std::string const expectedLine = "Sponsor SUBJ-42 Issuer R ['OTHER-1', 'OTHER-2']\n";
	for (auto type : {ExportFileType::Folder, ExportFileType::File})
	{
		SCOPED_TRACE(type == ExportFileType::Folder ? "per slice" : "enhanced");
		std::vector<std::string> const files = exportToFiles(*implicitSet, type, records);
		ASSERT_EQ(files.size(), type == ExportFileType::Folder ? 5u : 1u) << records.log.describe();
		std::string expected;
		for (std::size_t k = 0; k < files.size(); ++k)
			expected += expectedLine;
		EXPECT_EQ(runPython(script, files), expected);
		// No error about the module. The validator's own dictionary lacks five of its attributes and calls
		// them unknown; those lines name the tag and nothing else.
		for (std::string const& line : dciodvfyErrors(files.front()))
		{
			EXPECT_EQ(line.find("ClinicalTrial"), std::string::npos) << line;
			if (line.find("(0x0012,") != std::string::npos)
			{
				EXPECT_NE(line.find("not a recognized standard attribute"), std::string::npos) << line;
			}
		}
		if (type == ExportFileType::File)
		{
			EXPECT_EQ(
				text(*Vexaluma::Test::loadDataset(files.front()), DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.2.1");
		}
	}
}

TEST_F(MetadataExtensions, ClinicalTrialSaveOnlyWithValuesAndOnceIntoAnEnhancedDataset)
{
	ClinicalTrialSubjectExtension const extension;
	ClinicalTrialSubjectDataComponent withValues;
	withValues.loadFromDicom(*Vexaluma::Test::loadDataset(filePaths(clinicalTrialSeries(false)).front()));

	// Without a component, or with one of empty values, no dataset changes.
	for (bool emptyComponent : {false, true})
	{
		DcmDataset dataset;
		Writer writer("Single-Frame", dataset);
		if (emptyComponent)
		{
			auto component = std::make_unique<ClinicalTrialSubjectDataComponent>();
			component->otherProtocolIDs = withValues.otherProtocolIDs;
			writer.set->components().add(std::move(component));
		}
		unsigned long const before = dataset.card();
		extension.save(writer.slice(0, 0), *writer.set);
		EXPECT_EQ(dataset.card(), before) << emptyComponent;
	}

	// Per-slice writers get the module with every slice; the enhanced one with the first only.
	for (char const* name : {"Single-Frame", "Enhanced Multi-Frame"})
	{
		DcmDataset dataset;
		Writer writer(name, dataset);
		ASSERT_TRUE(writer.iod);
		writer.set->components().add(std::make_unique<ClinicalTrialSubjectDataComponent>(withValues));
		extension.save(writer.slice(0, 2), *writer.set);
		bool const enhanced = std::string(name) == "Enhanced Multi-Frame";
		EXPECT_EQ(dataset.tagExists(DCM_ClinicalTrialSubjectID), !enhanced) << name;
		extension.save(writer.slice(0, 0), *writer.set);
		EXPECT_EQ(text(dataset, DCM_ClinicalTrialSubjectID), "SUBJ-42") << name;
	}

	// Loading: nothing from a dataset without the thirteen values, even with other protocol IDs.
	DcmDataset othersOnly;
	DcmItem* item = nullptr;
	ASSERT_TRUE(othersOnly.findOrCreateSequenceItem(OtherClinicalTrialProtocolIDs, item, 0).good());
	item->putAndInsertString(DCM_ClinicalTrialProtocolID, "OTHER-9");
	Writer reader("Single-Frame", othersOnly);
	extension.load(reader.slice(0, 0), *reader.set);
	EXPECT_EQ(reader.set->components().get<ClinicalTrialSubjectDataComponent>(), nullptr);
}

/// What pydicom reads of the Encrypted Attributes Sequence of each file: per item the transfer syntax (or
/// "-") and the hex of the content (or "-"); "none" for a file without the sequence.
std::string encryptedItems(std::vector<std::string> const& files)
{
	return runPython("import pydicom,sys\n"
					 "for f in sys.argv[1:]:\n"
					 "  d=pydicom.dcmread(f)\n"
					 "  s=d.get((0x0400,0x0500))\n"
					 "  if s is None: print('none'); continue\n"
					 "  print(' '.join((str(i.get((0x0400,0x0510)).value) if (0x0400,0x0510) in i else '-')+'/'+"
					 "(i[0x04000520].value.hex() if (0x0400,0x0520) in i else '-') for i in s.value))\n",
		files);
}

TEST_F(MetadataExtensions, EncryptedAttributesRoundTripByteForByteIntoTheFirstDatasetOnly)
{
	std::string const series = encryptedAttributesSeries();
	std::string const sourceItems = encryptedItems({filePaths(series).front()});
	ASSERT_NE(sourceItems.find("1.2.840.10008.1.2.1/"), std::string::npos) << sourceItems;

	Records records;
	auto set = loadFolder(series, records);
	ASSERT_TRUE(set) << records.log.describe();
	Properties const* block = set->properties().subProperties("EncryptedAttributesExtension");
	ASSERT_NE(block, nullptr);
	int count = -1;
	EXPECT_TRUE(block->param("nElements", count));
	EXPECT_EQ(count, 2);
	ASSERT_NE(block->subProperties("0"), nullptr);
	ASSERT_NE(block->subProperties("1"), nullptr);
	EXPECT_EQ(block->subProperties("0")->paramNames(),
		(std::vector<std::string>{"encryptedContentTransferSyntaxUID", "encryptedContent"}));
	EXPECT_EQ(block->subProperties("1")->paramNames(), (std::vector<std::string>{"encryptedContent"}));
	std::vector<unsigned char> bytes;
	ASSERT_TRUE(block->subProperties("1")->param("encryptedContent", bytes));
	EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9}));

	// Exported per slice: the first file carries exactly the source's items, the others none.
	std::vector<std::string> const files = exportToFiles(*set, ExportFileType::Folder, records);
	ASSERT_EQ(files.size(), 5u) << records.log.describe();
	EXPECT_EQ(encryptedItems(files), sourceItems + "none\nnone\nnone\nnone\n");

	// Loaded again from what we wrote: the same block.
	Records again;
	auto reloaded = loadFolder(std::filesystem::path(files.front()).parent_path().string(), again);
	ASSERT_TRUE(reloaded) << again.log.describe();
	Properties const* reloadedBlock = reloaded->properties().subProperties("EncryptedAttributesExtension");
	ASSERT_NE(reloadedBlock, nullptr);
	EXPECT_EQ(*reloadedBlock, *block);
}

TEST_F(MetadataExtensions, EncryptedAttributesBlockEdgeCases)
{
	std::vector<unsigned char> const content{0, 1, 0, 2};
	auto blockOf = [&](std::optional<int> elements, std::vector<std::string> const& items) {
		Properties block("EncryptedAttributesExtension");
		if (elements)
			block.setParam("nElements", *elements);
		for (auto const& name : items)
		{
			Properties* item = block.addSubProperties(name);
			item->setParam("encryptedContentTransferSyntaxUID", std::string("1.2.840.10008.1.2.1"));
			item->setParam("encryptedContent", content);
		}
		return block;
	};
	struct Case
	{
		char const* name;
		std::optional<Properties> block;
		unsigned long items; ///< items written; 0 with no sequence at all
		std::vector<bool> filled; ///< per item: holds content
		std::size_t records;
	};
	Case const cases[] = {
		{"no block", std::nullopt, 0, {}, 0},
		{"no nElements", blockOf(std::nullopt, {"0"}), 0, {}, 0},
		{"3 with blocks 0 and 2", blockOf(3, {"0", "2"}), 3, {true, false, true}, 0},
		{"nElements 1e9", blockOf(1000000000, {"0", "1"}), 2, {true, true}, 1},
		{"negative", blockOf(-4, {"0"}), 0, {}, 1},
		{"blocks with other names do not count", blockOf(5, {"0", "01", "x"}), 1, {true}, 1},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmDataset dataset;
		Writer writer("Single-Frame", dataset);
		ASSERT_TRUE(writer.iod);
		if (c.block)
			writer.set->properties().subProperties("EncryptedAttributesExtension", true)->copyFrom(*c.block);
		EncryptedAttributesExtension extension;
		ErrorLog log;
		extension.registerErrorHandler(log.handler());
		auto const started = std::chrono::steady_clock::now();
		extension.save(writer.slice(0, 1), *writer.set); // not the first slice: nothing
		EXPECT_FALSE(dataset.tagExists(DCM_EncryptedAttributesSequence));
		extension.save(writer.slice(0, 0), *writer.set);
		EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
		EXPECT_EQ(log.errors.size(), c.records) << log.describe();
		DcmSequenceOfItems* sequence = nullptr;
		dataset.findAndGetSequence(DCM_EncryptedAttributesSequence, sequence);
		EXPECT_EQ(sequence ? sequence->card() : 0u, c.items);
		for (unsigned long k = 0; sequence && k < sequence->card() && k < c.filled.size(); ++k)
			EXPECT_EQ(sequence->getItem(k)->tagExists(DCM_EncryptedContent), c.filled[k]) << k;
	}

	// Switched off, the extension is not run by the export.
	auto set = makeSet(Data::Modality::CT, {2}, PixelType::Int16);
	set->properties().subProperties("EncryptedAttributesExtension", true)->copyFrom(blockOf(1, {"0"}));
	auto registry = IOD_Registry::createDefault();
	Properties switches;
	switches.setParam("EncryptedAttributesExtension", false);
	registry->configure(&switches);
	Records records;
	auto datasets = exportToDataset(*set, records.recorder, ExportFileType::Folder, registry.get());
	ASSERT_EQ(datasets.size(), 2u);
	EXPECT_FALSE(datasets[0]->tagExists(DCM_EncryptedAttributesSequence));
	auto written = exportToDataset(*set, records.recorder, ExportFileType::Folder);
	ASSERT_EQ(written.size(), 2u);
	EXPECT_TRUE(written[0]->tagExists(DCM_EncryptedAttributesSequence));
	EXPECT_FALSE(written[1]->tagExists(DCM_EncryptedAttributesSequence));
}

TEST_F(MetadataExtensions, PseudonymisedLoadsCarryNoEncryptedAttributes)
{
	Vexaluma::Test::ScratchDir dir("encrypted-profile");
	Filesystem::Path const previous = GlobalSettings::storageFile();
	GlobalSettings::setStorageFile(dir.file("settings.json"));
	auto setProfile = [](AnonymizationProfile profile) {
		DicomPluginSettings settings;
		settings.p_anonymisePatients = profile;
	};
	for (AnonymizationProfile profile :
		{AnonymizationProfile::None, AnonymizationProfile::Relaxed, AnonymizationProfile::Strict})
	{
		SCOPED_TRACE(int(profile));
		setProfile(profile);
		Records records;
		auto set = loadFolder(encryptedAttributesSeries(), records);
		ASSERT_TRUE(set) << records.log.describe();
		bool const carried = set->properties().subProperties("EncryptedAttributesExtension") != nullptr;
		EXPECT_EQ(carried, profile == AnonymizationProfile::None);
	}
	setProfile(AnonymizationProfile::None);
	GlobalSettings::setStorageFile(previous);
}

} // namespace
} // namespace Vexaluma::Dicom::Test
