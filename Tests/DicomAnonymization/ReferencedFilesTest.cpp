// What the writers take from referenced files under each pseudonymisation profile. A small CT series carries a
// marker in every attribute of the Strict table; it is loaded, and a label map over it is saved as a Segmentation,
// as RT structures and the CT itself as an image series, each once referencing the loaded set and once naming the
// series' files. Under Strict no marker and no original UID reaches any depth of any output, and the references
// of both kinds name the instances as the load delivered them; without a profile the files' values pass as they
// are (the control that shows the scan sees them). The files named may also be the loaded set as this process saved
// it: saved under Strict, the outputs name the instances the saved files hold, and no others.
#include "Common/DicomTestSupport.h"
#include "Common/OwnSettings.h"

#include <Dicom/ClinicalTrialSubjectDataComponent.h>
#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/LabelMapToRTStructure.h>
#include <Dicom/RTStructureRegistration.h>

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::ScratchDir;
using Vexaluma::Test::shellQuote;

namespace {

// Texts that no writer produces: each text marker starts with the first, and dates, times, ages and numbers hold
// one of the others.
std::string const textMarker = "MRK";
std::vector<std::string> const valueMarkers = {"19230517", "231723.917331", "093Y", "91733", "917.33"};

std::string newUid()
{
	char buffer[100];
	dcmGenerateUniqueIdentifier(buffer, "1.2.826.0.1.3680043.9.7433.1");
	return buffer;
}

// The VR a marker is written with: the dictionary's, a plain one for its ambiguous kinds, and LO (SQ for a
// sequence) for the few attributes the toolkit's dictionary does not know.
DcmEVR vrOf(TagProxy tag)
{
	DcmEVR vr = DcmTag(tag.group, tag.element).getEVR();
	if (vr == EVR_UNKNOWN || vr == EVR_UN)
	{
		std::string const name = TagProxy(tag).tagName();
		return name.size() > 8 && name.compare(name.size() - 8, 8, "Sequence") == 0 ? EVR_SQ : EVR_LO;
	}
	switch (vr)
	{
		case EVR_xs:
			return EVR_US;
		case EVR_ox:
		case EVR_lt:
		case EVR_px:
			return EVR_OW;
		case EVR_up:
			return EVR_UL;
		default:
			return vr;
	}
}

// A marker for every attribute of the Strict table that a dataset can hold, and one original UID per UID
// attribute (the same in every slice, as in a real series): the texts of `markerTexts`, an item holding a marker
// for a sequence, the bytes of a marker for binary kinds.
void addMarkers(DcmDataset& dataset, std::map<std::uint32_t, std::string>& uids, std::set<std::string>& originals)
{
	int index = 0;
	for (auto const& [tag, action] : tagDeidentificationActionStrictProfile())
	{
		++index;
		// Command and meta groups are not part of a dataset; the identity of the slices is set apart.
		if (tag.group == 0x0000 || tag.group == 0x0002 || tag == TagProxy(DCM_SOPInstanceUID))
			continue;
		DcmTag const key(tag.group, tag.element, vrOf(tag));
		std::string const text = fmt::format("MRK{:04X}", index);
		OFCondition put = EC_Normal;
		switch (key.getEVR())
		{
			case EVR_UI:
			{
				std::uint32_t const k = (std::uint32_t(tag.group) << 16) | tag.element;
				if (!uids.count(k))
					originals.insert(uids[k] = newUid());
				put = dataset.putAndInsertString(key, uids[k].c_str());
				break;
			}
			case EVR_PN:
				put = dataset.putAndInsertString(key, (text + "^Q").c_str());
				break;
			case EVR_DA:
				put = dataset.putAndInsertString(key, "19230517");
				break;
			case EVR_TM:
				put = dataset.putAndInsertString(key, "231723.917331");
				break;
			case EVR_DT:
				put = dataset.putAndInsertString(key, "19230517231723.917331");
				break;
			case EVR_AS:
				put = dataset.putAndInsertString(key, "093Y");
				break;
			case EVR_IS:
				put = dataset.putAndInsertString(key, "91733");
				break;
			case EVR_DS:
				put = dataset.putAndInsertString(key, "917.33");
				break;
			case EVR_US:
			case EVR_SS:
			case EVR_UL:
			case EVR_SL:
			case EVR_FL:
			case EVR_FD:
			case EVR_SV:
			case EVR_UV:
				put = dataset.putAndInsertString(key, "9173");
				break;
			case EVR_AT:
				put = dataset.putAndInsertTagKey(key, DcmTagKey(0x9173, 0x9173));
				break;
			case EVR_SQ:
			{
				DcmItem* item = nullptr;
				put = dataset.findOrCreateSequenceItem(key, item, -2);
				if (put.good())
					put = item->putAndInsertString(DCM_CodeMeaning, text.c_str());
				break;
			}
			case EVR_OB:
			case EVR_UN:
			{
				std::string const bytes = text + " ";
				put = dataset.putAndInsertUint8Array(key, reinterpret_cast<Uint8 const*>(bytes.data()), 8);
				break;
			}
			case EVR_OW:
			{
				Uint16 words[4];
				std::memcpy(words, (text + " ").data(), sizeof words);
				put = dataset.putAndInsertUint16Array(key, words, 4);
				break;
			}
			default:
				put = dataset.putAndInsertString(key, text.c_str());
				break;
		}
		if (put.bad())
			throw std::runtime_error("cannot mark " + tag.toString() + ": " + put.text());
	}
}

// A CT series of `slices` 16 x 16 slices, one file each, marked in every attribute of the Strict table.
struct MarkedSeries
{
	std::vector<std::string> files;
	/// Every UID the files hold.
	std::set<std::string> originals;
};

MarkedSeries writeMarkedSeries(std::string const& folder, int slices)
{
	std::filesystem::create_directories(folder);
	MarkedSeries series;
	std::map<std::uint32_t, std::string> uids;
	for (int z = 0; z < slices; ++z)
	{
		DcmDataset dataset;
		addMarkers(dataset, uids, series.originals);
		std::string const instance = newUid();
		series.originals.insert(instance);
		dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, instance.c_str());
		dataset.putAndInsertString(DCM_Modality, "CT");
		dataset.putAndInsertString(DCM_ImagePositionPatient, fmt::format("-8\\-8\\{}", 2.5 * z).c_str());
		dataset.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
		dataset.putAndInsertString(DCM_PixelSpacing, "1\\1");
		dataset.putAndInsertString(DCM_SliceThickness, "2.5");
		dataset.putAndInsertString(DCM_InstanceNumber, std::to_string(z + 1).c_str());
		dataset.putAndInsertString(DCM_RescaleIntercept, "0");
		dataset.putAndInsertString(DCM_RescaleSlope, "1");
		dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
		dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		dataset.putAndInsertUint16(DCM_Rows, 16);
		dataset.putAndInsertUint16(DCM_Columns, 16);
		dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
		dataset.putAndInsertUint16(DCM_BitsStored, 16);
		dataset.putAndInsertUint16(DCM_HighBit, 15);
		dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
		std::vector<Uint16> pixels(16 * 16);
		for (std::size_t i = 0; i < pixels.size(); ++i)
			pixels[i] = Uint16(100 * z + i % 50);
		dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
		series.files.push_back(fmt::format("{}/ct{}.dcm", folder, z));
		Vexaluma::Test::saveDataset(dataset, series.files.back());
	}
	return series;
}

// Calls f for every element at every depth.
void forEachElement(DcmItem& item, std::function<void(DcmElement&)> const& f)
{
	for (unsigned long i = 0; i < item.card(); ++i)
	{
		DcmElement* element = item.getElement(i);
		f(*element);
		if (element->ident() == EVR_SQ)
		{
			auto* sequence = static_cast<DcmSequenceOfItems*>(element);
			for (unsigned long k = 0; k < sequence->card(); ++k)
				forEachElement(*sequence->getItem(k), f);
		}
	}
}

// The markers and original UIDs found in a written file, at any depth and in any kind of value. Text markers and
// UIDs are searched in the dataset's bytes, so that a value moved into another attribute is found as well; the
// digits of dates, times and numbers in the values that can hold them (generated UIDs may hold any digits).
std::set<std::string> leaksIn(std::string const& file, MarkedSeries const& series)
{
	std::shared_ptr<DcmDataset> dataset = Vexaluma::Test::loadDataset(file);
	std::string const bytes = Vexaluma::Test::serialise(*dataset);
	std::set<std::string> found;
	for (std::size_t at = bytes.find(textMarker); at != std::string::npos; at = bytes.find(textMarker, at + 1))
		found.insert(bytes.substr(at, 7));
	for (std::string const& uid : series.originals)
		if (bytes.find(uid) != std::string::npos)
			found.insert(uid);
	auto const& table = tagDeidentificationActionStrictProfile();
	forEachElement(*dataset, [&](DcmElement& element) {
		OFString value;
		std::string const tag = TagProxy(element.getTag().getXTag()).toString();
		if (!element.isaString() || element.ident() == EVR_UI || element.getOFStringArray(value).bad())
		{
			// Numbers and tags written in binary: a table attribute that holds its marker value.
			if (table.count(TagProxy(element.getTag().getXTag())) && !element.isaString() &&
				element.ident() != EVR_SQ && element.getOFStringArray(value).good() &&
				(value == "9173" || value == "(9173,9173)"))
				found.insert(tag);
			return;
		}
		for (std::string const& marker : valueMarkers)
			if (std::string(value.c_str()).find(marker) != std::string::npos)
				found.insert(tag + " " + marker);
	});
	return found;
}

// What an output references: its frame of reference, the series it names and every instance it names at any depth.
struct References
{
	std::string frameOfReference;
	std::set<std::string> series;
	std::set<std::string> instances;
	bool operator==(References const& other) const
	{
		return frameOfReference == other.frameOfReference && series == other.series && instances == other.instances;
	}
};

std::ostream& operator<<(std::ostream& out, References const& r)
{
	out << "frame of reference " << r.frameOfReference << ", series {";
	for (auto const& s : r.series)
		out << " " << s;
	out << " }, instances {";
	for (auto const& s : r.instances)
		out << " " << s;
	return out << " }";
}

References referencesIn(std::string const& file)
{
	std::shared_ptr<DcmDataset> dataset = Vexaluma::Test::loadDataset(file);
	References r;
	OFString value;
	if (dataset->findAndGetOFString(DCM_FrameOfReferenceUID, value).good())
		r.frameOfReference = value.c_str();
	forEachElement(*dataset, [&](DcmElement& element) {
		OFString text;
		if (element.getTag() == DCM_ReferencedSOPInstanceUID && element.getOFString(text, 0).good())
			r.instances.insert(text.c_str());
		if (element.getTag() == DCM_ReferencedSeriesSequence)
		{
			auto& sequence = static_cast<DcmSequenceOfItems&>(element);
			for (unsigned long k = 0; k < sequence.card(); ++k)
				if (sequence.getItem(k)->findAndGetOFString(DCM_SeriesInstanceUID, text).good())
					r.series.insert(text.c_str());
		}
	});
	return r;
}

// What a series' files say of themselves: the frame of reference, series and instances they hold.
References identityOf(std::vector<std::string> const& files)
{
	References r;
	for (std::string const& file : files)
	{
		std::shared_ptr<DcmDataset> dataset = Vexaluma::Test::loadDataset(file);
		OFString value;
		if (dataset->findAndGetOFString(DCM_FrameOfReferenceUID, value).good())
			r.frameOfReference = value.c_str();
		if (dataset->findAndGetOFString(DCM_SeriesInstanceUID, value).good())
			r.series.insert(value.c_str());
		if (dataset->findAndGetOFString(DCM_SOPInstanceUID, value).good())
			r.instances.insert(value.c_str());
	}
	return r;
}

// What the loaded set says of itself: the references an output of it should carry.
References referencesOf(SharedImageSet const& set)
{
	References r;
	auto const* info = set.components().get<ImageInfoDataComponent>();
	if (info)
	{
		r.frameOfReference = info->frameOfReferenceUID;
		r.series.insert(info->seriesInstanceUID);
	}
	auto const& lists = set.elementwiseComponents();
	for (int i = 0; i < set.size() && i < lists.size(); ++i)
		if (auto const* source = lists.element(i).get<SourceInfoComponent>())
			r.instances.insert(source->sopInstanceUIDs.begin(), source->sopInstanceUIDs.end());
	return r;
}

std::string joined(std::set<std::string> const& texts)
{
	std::string out;
	for (std::string const& text : texts)
		out += (out.empty() ? "" : " ") + text;
	return out;
}

std::vector<std::string> dciodvfyErrors(std::string const& file)
{
	std::istringstream lines(runCommand("dciodvfy " + shellQuote(file) + " 2>&1"));
	std::vector<std::string> errors;
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("Error", 0) == 0)
			errors.push_back(line);
	return errors;
}

// The loaded series, a label map over the middle of every slice and its outlines as RT structures.
struct Scene
{
	OwningDataList loaded;
	SharedImageSet* ct = nullptr;
	std::unique_ptr<SharedImageSet> map;
	OwningDataList structures;
	std::vector<PointCloud*> clouds;
};

std::unique_ptr<Scene> loadScene(std::string const& folder)
{
	auto scene = std::make_unique<Scene>();
	DicomIoAlgorithm reader;
	reader.setLocation(folder);
	reader.compute();
	if (reader.status() != 0)
		return nullptr;
	scene->loaded = reader.takeOutput();
	DataList const view = scene->loaded.dataListView();
	for (Data* data : view.data())
	{
		if (auto* group = dynamic_cast<DataGroup*>(data))
			data = group->primary();
		if (auto* set = dynamic_cast<SharedImageSet*>(data))
			scene->ct = set;
	}
	if (!scene->ct || scene->ct->get(-1)->descriptor().slices != 3)
		return nullptr;

	ImageDescriptor descriptor = scene->ct->get(-1)->descriptor();
	descriptor.pixelType = PixelType::UInt8;
	auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
	for (std::size_t i = 0; i < image->numElements(); ++i)
	{
		std::size_t const x = i % 16;
		std::size_t const y = (i / 16) % 16;
		image->setValue(i, x >= 4 && x < 12 && y >= 4 && y < 12 ? 1 : 0);
	}
	scene->map = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(image));
	scene->map->setModality(Data::Modality::Label);
	scene->map->setMatrix(scene->ct->matrix());
	LabelMapToRTStructure outline(scene->map.get());
	outline.compute();
	scene->structures = outline.takeOutput();
	scene->clouds = scene->structures.dataListView().getPointClouds();
	if (scene->clouds.empty())
		return nullptr;
	return scene;
}

enum class Writer
{
	Segmentation,
	Structures,
	Image
};

char const* nameOf(Writer writer)
{
	return writer == Writer::Segmentation ? "segmentation" : writer == Writer::Structures ? "structures" : "image";
}

std::unique_ptr<DicomIoAlgorithm> makeWriter(Writer writer, Scene& scene)
{
	switch (writer)
	{
		case Writer::Segmentation:
			return std::make_unique<DicomIoAlgorithm>(scene.map.get(), IoAlgorithm::Write, false);
		case Writer::Structures:
			return std::make_unique<DicomIoAlgorithm>(scene.clouds);
		case Writer::Image:
			break;
	}
	return std::make_unique<DicomIoAlgorithm>(scene.ct, IoAlgorithm::Write, false);
}

class ReferencedFiles : public Vexaluma::Test::OwnSettings
{
protected:
	static void SetUpTestSuite() { Dicom::registerRTStructureTypes(); }
};

} // namespace

TEST_F(ReferencedFiles, EveryWriterNamesTheInstancesAsTheProfileLoadedThem)
{
	ScratchDir dir("referenced-files");
	MarkedSeries const series = writeMarkedSeries(dir.file("series"), 3);
	std::filesystem::create_directories(dir.file("out"));
	ASSERT_GT(series.originals.size(), 50u);

	// The files referenced are the marked series as it came, or the loaded set as this process saved it (with new
	// instance UIDs) under `savedUnder`. A series saved under Strict and its segmentation saved under Strict name
	// each other; what a save without a profile, or under one that keeps UIDs, made is not taken for pseudonymised
	// by a later Strict load.
	struct Case
	{
		char const* name;
		AnonymizationProfile profile;
		bool clean; ///< no marker and no original UID in any output
		std::optional<AnonymizationProfile> savedUnder;
	};
	for (Case const& c : {Case{"Strict", AnonymizationProfile::Strict, true, std::nullopt},
			 Case{"Relaxed", AnonymizationProfile::Relaxed, false, std::nullopt},
			 Case{"none", AnonymizationProfile::None, false, std::nullopt},
			 Case{"Strict, saved under Strict", AnonymizationProfile::Strict, true, AnonymizationProfile::Strict},
			 Case{"none, saved without a profile", AnonymizationProfile::None, false, AnonymizationProfile::None},
			 Case{"Strict, saved without a profile", AnonymizationProfile::Strict, true, AnonymizationProfile::None},
			 Case{"Strict, saved under Relaxed", AnonymizationProfile::Strict, true, AnonymizationProfile::Relaxed}})
	{
		SCOPED_TRACE(c.name);
		setProfile(c.profile);
		std::unique_ptr<Scene> const scene = loadScene(dir.file("series"));
		ASSERT_NE(scene, nullptr);
		References const loadedAs = referencesOf(*scene->ct);
		ASSERT_EQ(loadedAs.instances.size(), 3u);
		EXPECT_EQ(std::count_if(series.originals.begin(), series.originals.end(),
					  [&](std::string const& uid) { return loadedAs.instances.count(uid) > 0; }),
			c.profile == AnonymizationProfile::Strict ? 0 : 3);

		std::vector<std::string> referencedFiles = series.files;
		References savedAs;
		if (c.savedUnder)
		{
			std::string const folder = dir.file(fmt::format("saved-{}", c.name));
			std::filesystem::create_directories(folder);
			setProfile(*c.savedUnder);
			DicomIoAlgorithm save(scene->ct, IoAlgorithm::Write, true);
			save.setLocation(folder);
			save.compute();
			ASSERT_EQ(save.status(), 0);
			setProfile(c.profile);
			referencedFiles.clear();
			for (auto const& entry : std::filesystem::directory_iterator(folder))
				referencedFiles.push_back(entry.path().string());
			std::sort(referencedFiles.begin(), referencedFiles.end());
			savedAs = identityOf(referencedFiles);
			ASSERT_EQ(savedAs.instances.size(), 3u) << savedAs;
		}

		for (Writer const w : {Writer::Segmentation, Writer::Structures, Writer::Image})
			for (bool const byFiles : {false, true})
			{
				SCOPED_TRACE(std::string(nameOf(w)) + (byFiles ? ", the series' files" : ", the loaded set"));
				std::string const file = dir.file(fmt::format("out/{}-{}-{}.dcm", c.name, nameOf(w), byFiles));
				std::unique_ptr<DicomIoAlgorithm> writer = makeWriter(w, *scene);
				if (byFiles)
					writer->setReferencedFiles(referencedFiles);
				else
					writer->setReferencedImages({scene->ct});
				writer->setLocation(file);
				writer->compute();
				ASSERT_EQ(writer->status(), 0);

				std::set<std::string> const leaks = leaksIn(file, series);
				if (c.clean)
				{
					EXPECT_TRUE(leaks.empty()) << joined(leaks);
				}
				else if (c.profile == AnonymizationProfile::None && byFiles && !c.savedUnder)
				{
					EXPECT_GT(leaks.size(), 10u) << "the control: unpseudonymised values are found";
				}
				References written = referencesIn(file);
				References expected = byFiles && c.savedUnder ? savedAs : loadedAs;
				// The structures' frame of reference is the one their contours were drawn in.
				if (w == Writer::Structures)
					written.frameOfReference = expected.frameOfReference = {};
				if (byFiles && c.savedUnder && *c.savedUnder != c.profile)
				{
					// Instances that a save under another profile named are named anew by the Strict load of their files.
					EXPECT_EQ(written.instances.size(), 3u) << written;
					for (std::string const& uid : written.instances)
						EXPECT_EQ(savedAs.instances.count(uid), 0u) << uid;
				}
				else
				{
					EXPECT_EQ(written, expected);
				}
				if (c.clean && w == Writer::Segmentation)
				{
					std::vector<std::string> const errors = dciodvfyErrors(file);
					EXPECT_TRUE(errors.empty()) << runCommand("dciodvfy " + shellQuote(file) + " 2>&1");
				}
			}
	}
}

// A set loaded without a profile carries the original UIDs and trial subject, and a program may give a set a
// trial subject of its own. Saved with a reference to such a set once Strict is in force, the reference is left
// out with a record rather than written with them; the set as loaded under Strict (the control) is referenced.
TEST_F(ReferencedFiles, UnderStrictASetThatDidNotPassTheProfileIsNotReferenced)
{
	ScratchDir dir("referenced-sets");
	MarkedSeries const series = writeMarkedSeries(dir.file("series"), 3);
	std::filesystem::create_directories(dir.file("out"));
	setProfile(AnonymizationProfile::None);
	std::unique_ptr<Scene> const unprofiled = loadScene(dir.file("series"));
	ASSERT_NE(unprofiled, nullptr);
	setProfile(AnonymizationProfile::Strict);
	std::unique_ptr<Scene> const profiled = loadScene(dir.file("series"));
	ASSERT_NE(profiled, nullptr);
	ASSERT_NE(profiled->ct->components().get<ClinicalTrialSubjectDataComponent>(), nullptr);
	ClinicalTrialSubjectDataComponent const asLoaded =
		*profiled->ct->components().get<ClinicalTrialSubjectDataComponent>();

	struct Case
	{
		char const* name;
		Scene* scene;
		char const* sponsor; ///< a trial sponsor the program gives the set, or null
		bool referenced;
	};
	for (Case const& c : {Case{"loaded without a profile", unprofiled.get(), nullptr, false},
			 Case{"loaded under Strict", profiled.get(), nullptr, true},
			 Case{"given a sponsor MRKFFFF", profiled.get(), "MRKFFFF", false}})
		for (Writer const w : {Writer::Segmentation, Writer::Structures})
		{
			SCOPED_TRACE(std::string(nameOf(w)) + ", " + c.name);
			std::string const file = dir.file(fmt::format("out/{}-{}.dcm", nameOf(w), c.name));
			Scene& scene = *c.scene;
			scene.ct->setName(c.name);
			auto& subject = scene.ct->components().getOrCreate<ClinicalTrialSubjectDataComponent>();
			if (scene.ct == profiled->ct)
				subject = asLoaded;
			if (c.sponsor)
				subject.sponsorName.setValue(c.sponsor);
			std::unique_ptr<DicomIoAlgorithm> writer = makeWriter(w, scene);
			writer->setReferencedImages({scene.ct});
			writer->setLocation(file);
			writer->compute();
			ASSERT_EQ(writer->status(), 0);

			std::set<std::string> const leaks = leaksIn(file, series);
			EXPECT_TRUE(leaks.empty()) << joined(leaks);
			References const written = referencesIn(file);
			std::size_t records = 0;
			for (Error const& e : writer->caughtErrors())
				records += e.message.find("'" + std::string(c.name) + "'") != std::string::npos ? 1 : 0;
			EXPECT_EQ(records, c.referenced ? 0u : 1u);
			if (c.referenced)
			{
				EXPECT_EQ(written.instances, referencesOf(*scene.ct).instances);
			}
			else
			{
				EXPECT_TRUE(written.instances.empty()) << written;
				EXPECT_TRUE(written.series.empty()) << written;
			}
		}
}
