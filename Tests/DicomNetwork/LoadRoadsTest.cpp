// What a load says about the data it read does not depend on the road it came by: a file, a folder, a DICOMDIR,
// a PACS (Orthanc over DIMSE) and a DICOMweb server (Orthanc's) give the same records, each naming where its
// data came from.
#include "NetworkSupport.h"

#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomWriter.h"

#include "ExportSupport.h"

#include <Common/TestData.h>

#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Filesystem/Url.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Test::Peers;

namespace {

// One secondary capture of 4 x 4 pixels per case, in a study of its own, with its Patient Name stored as the
// given bytes under the given Specific Character Set ("-" for none): once in a folder of its own, once beside a
// DICOMDIR. Prints the Study Instance UID of each case.
constexpr char const* makeCases = R"PY(
import os, subprocess, sys, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

root, cases = sys.argv[1], sys.argv[2:]
for name, charset, hex_name, samples in zip(cases[0::4], cases[1::4], cases[2::4], cases[3::4]):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    sop = '1.2.840.10008.5.1.4.1.1.7'
    ds.file_meta.MediaStorageSOPClassUID = sop
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.SOPClassUID, ds.SOPInstanceUID = sop, ds.file_meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
    if charset != '-':
        ds.SpecificCharacterSet = charset
    # The name is written as a stand-in of its length and its bytes put in place afterwards: the writer would
    # otherwise decode and encode them again.
    value = bytes.fromhex(hex_name)
    value += b' ' * (len(value) % 2)
    stand_in = b'Q' * len(value)
    ds.PatientName = stand_in.decode()
    ds.PatientID, ds.Modality, ds.ConversionType, ds.InstanceNumber = 'ROADS', 'OT', 'WSD', 1
    ds.Rows = ds.Columns = 4
    ds.SamplesPerPixel = int(samples)
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    ds.PixelData = bytes(range(16 * int(samples)))
    for place in ('plain', 'dicomdir'):
        os.makedirs(os.path.join(root, name, place))
        path = os.path.join(root, name, place, 'IMAGE')
        ds.save_as(path, write_like_original=False)
        with open(path, 'rb') as f:
            data = f.read()
        assert data.count(stand_in) == 1
        with open(path, 'wb') as f:
            f.write(data.replace(stand_in, value))
    subprocess.run(['dcmmkdir', '-q', '+I', '+r', 'IMAGE'], cwd=os.path.join(root, name, 'dicomdir'), check=True)
    print(ds.StudyInstanceUID)
)PY";

struct Loaded
{
	int status = -1;
	bool image = false;
	std::size_t sets = 0;
	std::vector<Data::Modality> modalities;
	std::vector<Dicom::Error> records;

	std::string describe() const
	{
		std::ostringstream out;
		for (auto const& record : records)
			out << "[" << int(record.code) << "] " << record.message << "\n";
		return out.str();
	}
	std::vector<std::string> messagesOf(Dicom::Error::Code code) const
	{
		std::vector<std::string> messages;
		for (auto const& record : records)
			if (record.code == code)
				messages.push_back(record.message);
		return messages;
	}
	bool has(std::string const& text) const
	{
		for (auto const& record : records)
			if (record.message.find(text) != std::string::npos)
				return true;
		return false;
	}
};

template <typename Algorithm>
Loaded load(std::string const& location, OwningDataList* keep = nullptr)
{
	Algorithm algorithm(nullptr, IoAlgorithm::Read);
	algorithm.setLocation(location);
	algorithm.compute();
	Loaded loaded;
	loaded.status = algorithm.status();
	loaded.records = algorithm.caughtErrors();
	OwningDataList output = algorithm.takeOutput();
	std::vector<SharedImageSet*> const sets = output.dataListView().getImages();
	loaded.image = !sets.empty() && sets[0]->mem(0);
	loaded.sets = sets.size();
	for (SharedImageSet* set : sets)
		loaded.modalities.push_back(set->modality());
	if (keep)
		*keep = std::move(output);
	return loaded;
}

TEST(LoadRoads, TextThatDoesNotDecodeAndPixelsThatCannotBeReadAreRecordedWithTheirLocationOnEveryRoad)
{
	for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
		unsetenv(name);
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();

	struct Case
	{
		char const* name;
		char const* charset; ///< "-": none declared
		char const* patientName; ///< hexadecimal bytes as stored
		int samples; ///< 3 samples do not fit MONOCHROME2: the pixel data is refused
		bool latin1; ///< the text does not decode in its set: it is read as Latin-1, with a record
	};
	Case const cases[] = {
		{"utf8-undecodable", "ISO_IR 192", "4dfc6c6c6572", 1, true}, // M\xfcller is no UTF-8
		{"greek-undefined-byte", "ISO_IR 126", "41ff", 1, true}, // 0xFF is not in ISO 8859-7
		{"jis-unassigned", "ISO 2022 IR 87", "1b2442222f1b2842", 1, true}, // JIS X 0208 has no 0x222F
		{"undeclared-eight-bit", "-", "4dfc6c6c6572", 1, true},
		{"latin1-declared", "ISO_IR 100", "4dfc6c6c6572", 1, false},
		{"three-samples", "ISO_IR 100", "446f65", 3, false},
	};
	std::string const root = VT::scratchDir("roads");
	std::vector<std::string> arguments = {root};
	for (Case const& c : cases)
		arguments.insert(arguments.end(), {c.name, c.charset, c.patientName, std::to_string(c.samples)});
	int made = -1;
	std::string const output = VT::runPython(makeCases, arguments, &made);
	ASSERT_EQ(made, 0) << output;
	std::istringstream lines(output);
	std::vector<std::string> studies;
	for (std::string line; std::getline(lines, line);)
		if (!line.empty())
			studies.push_back(line);
	ASSERT_EQ(studies.size(), std::size(cases)) << output;

	for (std::size_t k = 0; k < std::size(cases); ++k)
	{
		Case const& c = cases[k];
		std::string const folder = root + "/" + c.name;
		VT::storeOnOrthanc(peers, {folder + "/plain/IMAGE"});
		std::string const pacs =
			"pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/ORTHANC?study=" + studies[k];
		std::string const web = peers.value("ORTHANC_URL") + "/dicom-web/studies/" + studies[k];
		struct Road
		{
			char const* name;
			Loaded loaded;
			std::string source; ///< what the records name
		};
		Road const roads[] = {
			{"file", load<DicomIOAlgorithmFile>(folder + "/plain/IMAGE"), folder + "/plain/IMAGE"},
			{"folder", load<DicomIOAlgorithmFolder>(folder + "/plain"), folder + "/plain/IMAGE"},
			{"DICOMDIR", load<DicomIOAlgorithmFile>(folder + "/dicomdir/DICOMDIR"), folder + "/dicomdir/IMAGE"},
			// Records show a location without its values.
			{"PACS", load<DicomIOAlgorithmFile>(pacs),
				"pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/ORTHANC?study=..."},
			{"DICOMweb", load<DicomIOAlgorithmFile>(web), web},
		};
		for (Road const& road : roads)
		{
			SCOPED_TRACE(std::string(c.name) + " on the " + road.name + " road");
			std::vector<std::string> expected;
			if (c.latin1)
				expected.push_back("Cannot convert " + road.source + " to UTF8. Assuming Latin1 character encoding.");
			// The DICOMDIR holds the name too, and says so of itself.
			std::vector<std::string> records;
			for (std::string const& message : road.loaded.messagesOf(Dicom::Error::TextReadAsLatin1))
				if (message.find("/DICOMDIR ") == std::string::npos)
					records.push_back(message);
			EXPECT_EQ(records, expected) << road.loaded.describe();
			if (c.samples == 1)
			{
				EXPECT_EQ(road.loaded.status, 0) << road.loaded.describe();
				EXPECT_TRUE(road.loaded.image) << road.loaded.describe();
				continue;
			}
			EXPECT_FALSE(road.loaded.image);
			EXPECT_TRUE(road.loaded.has(fmt::format("Pixel data of {} not loaded: Samples per Pixel 3 does not fit "
													"the photometric interpretation MONOCHROME2",
				road.source)))
				<< road.loaded.describe();
		}
	}
}

// What an item holds that could name someone, at any depth: every value of a date, time, person name or UID other
// than the standard's own, and every private element (by tag).
void collectIdentity(DcmItem& item, std::set<std::string>& found)
{
	DcmStack stack;
	while (item.nextObject(stack, OFTrue).good())
	{
		auto* element = dynamic_cast<DcmElement*>(stack.top());
		if (!element || element->getTag().getXTag() == DCM_Item)
			continue;
		DcmEVR const vr = element->ident();
		OFString value;
		if (element->getTag().getGroup() & 1u)
			found.insert("private " + std::string(element->getTag().toString().c_str()));
		else if ((vr == EVR_UI || vr == EVR_DA || vr == EVR_DT || vr == EVR_TM || vr == EVR_PN) &&
			element->getOFStringArray(value).good() && !value.empty() &&
			// The standard's own UIDs (classes, syntaxes) name no one.
			std::string(value.c_str()).rfind("1.2.840.10008.", 0) != 0)
			found.insert(value.c_str());
	}
}

// What the per-frame items of a dataset hold that could name someone.
std::set<std::string> identityInPerFrameItems(DcmDataset& dataset)
{
	std::set<std::string> found;
	DcmSequenceOfItems* perFrame = nullptr;
	if (dataset.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).bad())
		return found;
	// Items are taken one by one (getItem parses held items as any toolkit caller would), so that what a walk
	// through held items left behind shows here.
	for (unsigned long k = 0; k < perFrame->card(); ++k)
		if (DcmItem* item = perFrame->getItem(k))
			collectIdentity(*item, found);
	return found;
}

// Real enhanced objects (nibabel's Philips MR, whose per-frame items hold each frame's acquisition times and a
// private item of identifiers; pydicom's segmentation, whose per-frame items name their source images): on every
// road the per-frame items arrive held, and under Strict nothing of what they held that could name someone is
// left, on the PACS road after both of its passes; nor in what a save of the loaded set writes and a store sends.
// (The storage SCP writes the first copy of every instance for a later comparison, which parses the items: on that
// road they reach the pseudonymiser parsed.)
TEST(LoadRoads, StrictLeavesNoIdentityInThePerFrameItemsOfRealEnhancedObjectsOnEveryRoad)
{
	for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
		unsetenv(name);
	auto& peers = Peers::require({"orthanc"});
	std::string const root = VT::scratchDir("strict-roads");
	struct Object
	{
		char const* name;
		std::string path;
		bool saved; ///< its image set is saved too (a segmentation loads as a label map of its own)
	};
	Object const objects[] = {{"enhanced MR", VT::nibabelFile("philips_mprage.dcm"), true},
		{"segmentation", VT::pydicomFile("liver_1frame.dcm"), false}};
	for (Object const& object : objects)
	{
		SCOPED_TRACE(object.name);
		std::string const folder = root + "/" + object.name;
		std::filesystem::create_directories(folder);
		std::string const file = folder + "/object.dcm";
		std::filesystem::copy_file(object.path, file);
		// Proposing the classes of the file alone: storescu's default list lacks the segmentation's.
		int stored = -1;
		std::string const storing = VT::runCommand("storescu -R -aet CI -aec ORTHANC " + peers.value("PEERS_HOST") +
				" " + peers.value("ORTHANC_DICOM_PORT") + " " + VT::shellQuote(file) + " 2>&1",
			&stored);
		ASSERT_EQ(stored, 0) << storing;
		DcmFileFormat original;
		ASSERT_TRUE(original.loadFile(file.c_str()).good());
		DcmDataset& dataset = *original.getDataset();
		std::set<std::string> const identity = identityInPerFrameItems(dataset);
		ASSERT_GE(identity.size(), 2u);
		std::string const study = VT::attribute(dataset, 0x0020, 0x000D);
		std::string const series = VT::attribute(dataset, 0x0020, 0x000E);
		std::string const pacs = "pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/ORTHANC?study=" + study +
			"&series=" + series;
		std::string const web = peers.value("ORTHANC_URL") + "/dicom-web/studies/" + study + "/series/" + series;

		for (auto const profile : {Dicom::AnonymizationProfile::None, Dicom::AnonymizationProfile::Strict})
		{
			bool const strict = profile == Dicom::AnonymizationProfile::Strict;
			SCOPED_TRACE(strict ? "Strict" : "None");
			VT::useOrthancClientSettings(profile);
			Dicom::DatasetCache cache(64);
			std::vector<std::shared_ptr<DcmDataset>> const folderRoad = cache.loadFromFolder(folder, false);
			struct Road
			{
				char const* name;
				std::vector<std::shared_ptr<DcmDataset>> datasets;
				bool held; ///< the items arrive held (the storage SCP encodes a first copy for later comparison)
			};
			Road const roads[] = {
				{"file", {Dicom::DatasetCache(64).loadFromFile(file)}, true},
				{"folder", folderRoad, true},
				{"PACS", Dicom::DatasetCache(64).load(Filesystem::Url(pacs)), false},
				{"DICOMweb", Dicom::DatasetCache(64).load(Filesystem::Url(web)), true},
			};
			for (auto const& [road, datasets, held] : roads)
			{
				SCOPED_TRACE(road);
				ASSERT_EQ(datasets.size(), 1u);
				ASSERT_NE(datasets[0], nullptr);
				DcmElement* perFrame = nullptr;
				ASSERT_TRUE(datasets[0]->findAndGetElement(DCM_PerFrameFunctionalGroupsSequence, perFrame).good());
				if (!strict)
				{
					// The road holds the items, so the Strict pass below meets them held.
					EXPECT_EQ(Dicom::isHeld(perFrame), held);
					EXPECT_EQ(identityInPerFrameItems(*datasets[0]), identity);
					continue;
				}
				std::set<std::string> left;
				for (std::string const& value : identityInPerFrameItems(*datasets[0]))
					if (identity.count(value))
						left.insert(value);
				EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
			}
		}

		if (!object.saved)
			continue;
		// What a save writes, and a store sends (the same datasets), from the image set loaded under Strict.
		std::set<std::string> everywhere;
		collectIdentity(dataset, everywhere);
		VT::useOrthancClientSettings(Dicom::AnonymizationProfile::Strict);
		for (std::string const& location : {file, pacs, web})
		{
			SCOPED_TRACE("saved from " + location);
			DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
			algorithm.setLocation(location);
			algorithm.compute();
			OwningDataList const output = algorithm.takeOutput();
			std::vector<SharedImageSet*> const sets = output.dataListView().getImages();
			ASSERT_FALSE(sets.empty());
			for (DicomWriter::Type const type : {DicomWriter::File, DicomWriter::Folder})
			{
				DicomWriter writer(sets[0], type);
				std::string const target = VT::scratchDir("strict-save");
				ASSERT_TRUE(writer.save(target + (type == DicomWriter::File ? "/saved.dcm" : "/")));
				std::set<std::string> written;
				for (auto const& entry : std::filesystem::recursive_directory_iterator(target))
				{
					DcmFileFormat saved;
					if (entry.is_regular_file() && saved.loadFile(entry.path().c_str()).good())
						collectIdentity(*saved.getDataset(), written);
				}
				for (auto const& pair : writer.datasets())
					collectIdentity(*pair.dataset, written);
				std::set<std::string> left;
				for (std::string const& value : written)
					if (everywhere.count(value))
						left.insert(value);
				EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
			}
		}
	}
	VT::useOrthancClientSettings();
}

// An Enhanced MR and a CT slice in one study, on every road: a location loads what it names, the UIDs it names
// compared with those the data arrived with, under every pseudonymisation profile (Strict replaces the UIDs when the
// data arrives), and what a PACS load gives under Strict can be saved and stored. A query key that the road does not
// read leaves a record naming it, and the load goes on.
TEST(LoadRoads, ALocationLoadsWhatItNamesUnderEveryProfileAndSaysWhichKeysItDoesNotRead)
{
	for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
		unsetenv(name);
	auto& peers = Peers::require({"orthanc", "storescp"});
	std::string const root = VT::scratchDir("named");
	int rc = -1;
	// The MR with new UIDs (Orthanc may hold the sample already), and a CT slice put into its study.
	std::string const ids = VT::runPython(R"PY(
import os, subprocess, sys, pydicom
from pydicom.uid import generate_uid
root, mr, ct = sys.argv[1:4]
study = generate_uid()
for name, source in (('mr', mr), ('ct', ct)):
    ds = pydicom.dcmread(source)
    ds.StudyInstanceUID, ds.SeriesInstanceUID = study, generate_uid()
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.PatientID = 'NAMED'
    for place in ('plain', 'media'):
        os.makedirs(os.path.join(root, place), exist_ok=True)
        ds.save_as(os.path.join(root, place, name.upper()))
    print(ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SOPInstanceUID)
subprocess.run(['dcmmkdir', '-q', '-Pgp', '+I', '+r', 'MR', 'CT'], cwd=os.path.join(root, 'media'), check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
)PY",
		{root, VT::nibabelFile("philips_mprage.dcm"), VT::pydicomFile("CT_small.dcm")}, &rc);
	ASSERT_EQ(rc, 0) << ids;
	std::istringstream in(ids);
	std::string study, mrSeries, mrInstance, ctStudy, ctSeries, ctInstance;
	in >> study >> mrSeries >> mrInstance >> ctStudy >> ctSeries >> ctInstance;
	ASSERT_EQ(study, ctStudy) << ids;
	VT::storeOnOrthanc(peers, {root + "/plain/MR", root + "/plain/CT"});
	std::string const pacs = "pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/ORTHANC";
	std::string const web = peers.value("ORTHANC_URL") + "/dicom-web/studies/" + study;

	struct Location
	{
		std::string road;
		std::string location;
		std::vector<Data::Modality> expected; // the sets it gives, in order
	};
	using M = Data::Modality;
	std::vector<Location> const locations = {
		{"file", "file:" + root + "/plain/MR?study=" + study + "&series=" + mrSeries, {M::MRI}},
		{"folder", root + "/plain?series=" + mrSeries, {M::MRI}},
		{"folder", root + "/plain?study=" + study + "&series=" + ctSeries, {M::CT}},
		{"folder", "file:" + root + "/plain#" + mrInstance, {M::MRI}},
		{"DICOMDIR", root + "/media/DICOMDIR?series=" + mrSeries, {M::MRI}},
		{"DICOMDIR", root + "/media/DICOMDIR?study=" + study + "&series=" + ctSeries, {M::CT}},
		{"PACS", pacs + "?study=" + study + "&series=" + mrSeries, {M::MRI}},
		{"PACS", pacs + "?series=" + mrSeries, {M::MRI}},
		{"PACS", pacs + "?study=" + study + "&series=" + mrSeries + "#" + mrInstance, {M::MRI}},
		{"DICOMweb", web + "/series/" + mrSeries, {M::MRI}},
		{"DICOMweb", web + "?series=" + ctSeries, {M::CT}},
	};
	for (auto const profile : {Dicom::AnonymizationProfile::None, Dicom::AnonymizationProfile::Relaxed,
			 Dicom::AnonymizationProfile::Strict})
	{
		VT::useOrthancClientSettings(profile);
		for (Location const& l : locations)
		{
			SCOPED_TRACE(fmt::format("{} under profile {}: {}", l.road, int(profile), l.location));
			Loaded const loaded = load<DicomIOAlgorithmFile>(l.location);
			EXPECT_EQ(loaded.status, 0) << loaded.describe();
			EXPECT_EQ(loaded.modalities, l.expected) << loaded.describe();
			EXPECT_TRUE(loaded.messagesOf(Dicom::Error::BadLocation).empty()) << loaded.describe();
		}
	}

	// What a PACS load gives under Strict is saved and stored.
	{
		VT::useOrthancClientSettings(Dicom::AnonymizationProfile::Strict);
		OwningDataList data;
		Loaded const loaded = load<DicomIOAlgorithmFile>(pacs + "?study=" + study + "&series=" + ctSeries, &data);
		ASSERT_EQ(loaded.sets, 1u) << loaded.describe();
		SharedImageSet* set = data.dataListView().getImages().front();
		std::string const saved = VT::scratchDir("named-saved") + "/ct.dcm";
		EXPECT_EQ(Dicom::Test::writeSet(set, saved, false, 0), 0);
		EXPECT_TRUE(std::filesystem::is_regular_file(saved));
		DicomWriter writer(set, DicomWriter::Folder);
		Dicom::ErrorRecorder sink;
		VT::ErrorLog errors(sink);
		writer.forwardErrors(&sink);
		std::size_t const before = VT::valuesInFolder(peers.value("STORESCP_DIR"), "SOPInstanceUID").size();
		EXPECT_TRUE(writer.save("pacs://127.0.0.1:" + peers.value("STORESCP_PORT") + "/STORESCP"))
			<< ::testing::PrintToString(errors.messages());
		EXPECT_EQ(VT::valuesInFolder(peers.value("STORESCP_DIR"), "SOPInstanceUID").size(), before + 1);
	}

	// Keys a road does not read: each is named in a record, and the load goes on.
	VT::useOrthancClientSettings();
	struct Unread
	{
		std::string road;
		std::string location;
		std::vector<std::string> named; // how the records begin
		std::vector<Data::Modality> expected;
	};
	std::vector<Unread> const unread = {
		{"file", "file:" + root + "/plain/MR?recursive=1&instance=" + mrInstance,
			{"The key 'recursive' is not read", "The key 'instance' is not read"}, {M::MRI}},
		{"folder", root + "/plain?series=" + mrSeries + "&instance=" + ctInstance + "&recursive=0",
			{"The key 'instance' is not read"}, {M::MRI}},
		{"folder", root + "/plain?" + mrSeries + "&study=" + study, {"The key 'study' is not read"},
			{M::MRI}},
		{"DICOMDIR", root + "/media/DICOMDIR?series=" + mrSeries + "&series=" + ctSeries,
			{"A second 'series' is not read"}, {M::MRI}},
		{"PACS", pacs + "?study=" + study + "&series=" + mrSeries + "&instance=" + ctInstance,
			{"The key 'instance' is not read: a location names a study by 'study=UID', a series by 'series=UID' (or "
			 "by a first query part without a key) and an instance by its fragment ('#UID'); the load goes on "
			 "without it: pacs://"},
			{M::MRI}},
		{"DICOMweb", web + "/series/" + mrSeries + "?instance=" + ctInstance,
			{"The key 'instance' is not read: a DICOMweb location names a study, a series or an instance by its path"},
			{M::MRI}},
	};
	for (Unread const& u : unread)
	{
		SCOPED_TRACE(u.road + ": " + u.location);
		Loaded const loaded = load<DicomIOAlgorithmFile>(u.location);
		EXPECT_EQ(loaded.status, 0) << loaded.describe();
		EXPECT_EQ(loaded.modalities, u.expected) << loaded.describe();
		std::vector<std::string> const records = loaded.messagesOf(Dicom::Error::BadLocation);
		EXPECT_EQ(records.size(), u.named.size()) << loaded.describe();
		for (std::string const& named : u.named)
			EXPECT_TRUE(std::any_of(records.begin(), records.end(),
				[&](std::string const& record) { return record.rfind(named, 0) == 0; }))
				<< named << "\n" << loaded.describe();
	}
}

} // namespace
