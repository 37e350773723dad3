// The writers' PACS output against DCMTK's storescp.
#include "CraftedPeers.h"
#include "ExportSupport.h"
#include "NetworkSupport.h"
#include "SourceSeries.h"

#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomWriter.h"

#include <Common/ScratchDir.h>
#include <Common/TestData.h>

#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Test::Peers;

// Every slice of a CT volume reaches the PACS as its own instance, in the writer's transfer syntax.
TEST(PacsStore, TheStandaloneWriterSavesEverySliceOnThePacs)
{
	auto& peers = Peers::require({"storescp"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	SharedImageSet set;
	set.add(std::make_shared<SharedImage>(
		std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::Int16, 8, 6, 3, 1)))));
	set.setModality(Data::Modality::CT);

	auto const before = VT::valuesInFolder(peers.value("STORESCP_DIR"), "SOPInstanceUID");
	DicomWriter writer(&set, DicomWriter::Folder);
	writer.setCompression(DicomWriter::LittleEndianExplicit);
	Dicom::ErrorRecorder sink;
	VT::ErrorLog errors(sink);
	writer.forwardErrors(&sink);
	ASSERT_TRUE(writer.save("pacs://127.0.0.1:" + peers.value("STORESCP_PORT") + "/STORESCP"))
		<< ::testing::PrintToString(errors.messages());

	std::set<std::string> sent;
	for (auto const& pair : writer.datasets())
		sent.insert(VT::attribute(*pair.dataset, 0x0008, 0x0018));
	auto const afterValues = VT::valuesInFolder(peers.value("STORESCP_DIR"), "SOPInstanceUID");
	std::set<std::string> received(afterValues.begin(), afterValues.end());
	for (auto const& uid : before)
		received.erase(uid);
	EXPECT_EQ(received, sent);
	EXPECT_EQ(sent.size(), 3u);
}

// A store whose peer goes away while it sends: the run ends with the failure and the datasets it keeps for a later
// run read their samples as the run left them, with no value of its own loaded for datasets that were never sent;
// the input's image keeps its own samples.
TEST(PacsStore, AStoreWhosePeerDiesEndsWithoutLoadingTheValuesOfItsDatasets)
{
	VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, {});
	VT::setClientSettings("VXLDCMCLIENT", VT::kScriptedClientPort, 5);
	pacs.dropAtStore = 2;
	DicomIOAlgorithmFile reader(static_cast<SharedImageSet*>(nullptr), IoAlgorithm::Read);
	reader.setLocation(VT::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N"));
	reader.compute();
	OwningDataList loaded = reader.takeOutput();
	std::vector<SharedImageSet*> sets;
	DataList const view = loaded.dataListView();
	for (Data* data : view.data())
	{
		if (auto* group = dynamic_cast<DataGroup*>(data))
			data = group->primary();
		if (auto* set = dynamic_cast<SharedImageSet*>(data))
			sets.push_back(set);
	}
	ASSERT_EQ(sets.size(), 1u);
	SharedImageSet& set = *sets.front();
	MemImage const* const own = static_cast<SharedImageSet const&>(set).mem(0);

	DicomIOAlgorithmFolder writer(&set, IoAlgorithm::Write);
	writer.setLocation("pacs://127.0.0.1:" + std::to_string(VT::kScriptedPacsPort) + "/" + VT::kScriptedPacsAe);
	writer.compute();
	EXPECT_EQ(writer.status(), -1);
	EXPECT_EQ(pacs.stores.load(), 1);
	ASSERT_EQ(writer.datasetsToWrite().size(), 5u);
	for (auto const& dataset : writer.datasetsToWrite())
	{
		DcmElement* pixelData = nullptr;
		ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, pixelData).good());
		EXPECT_FALSE(pixelData->valueLoaded());
	}
	writer.clearDatasetsToWrite();
	EXPECT_EQ(set.mem(0), own);
}

namespace {

/// The transfer syntaxes of what a peer holds now that it did not hold in `before` (files of a folder, or
/// Orthanc's instances by their identifiers), with the names of the new ones put into `before`.
std::multiset<std::string> newlyHeldSyntaxes(std::string const& folderOrUrl, std::set<std::string>& before)
{
	std::multiset<std::string> syntaxes;
	if (folderOrUrl.rfind("http", 0) == 0)
	{
		std::string const script = R"(
import json, sys, urllib.request
base, seen = sys.argv[1], set(sys.argv[2:])
for i in json.load(urllib.request.urlopen(base + '/instances', timeout=10)):
    if i not in seen:
        print(i, urllib.request.urlopen(base + '/instances/' + i + '/metadata/TransferSyntax', timeout=10).read().decode())
)";
		std::vector<std::string> args{folderOrUrl};
		args.insert(args.end(), before.begin(), before.end());
		std::istringstream lines(VT::runPython(script, args));
		for (std::string id, syntax; lines >> id >> syntax;)
		{
			before.insert(id);
			syntaxes.insert(syntax);
		}
		return syntaxes;
	}
	for (auto const& entry : std::filesystem::directory_iterator(folderOrUrl))
	{
		std::string const name = entry.path().filename().string();
		if (name == "index.dat" || before.count(name))
			continue;
		before.insert(name);
		syntaxes.insert(Dicom::Test::transferSyntaxOf(entry.path().string()));
	}
	return syntaxes;
}

} // namespace

// A peer that takes the transfer syntax a save writes holds it: each compressed code is proposed in a context of
// its own, beside an uncompressed fallback, so that peers which prefer uncompressed data where a context offers
// both (Orthanc, an archive set up that way) still take it. A peer that takes only uncompressed data gets the
// datasets uncompressed, and a record says so.
TEST(PacsStore, EveryPeerThatTakesTheSyntaxASaveWritesHoldsIt)
{
	auto& peers = Peers::require({"orthanc", "storescp", "storescp-all", "dcmqrscp"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	// Three smooth CT slices, which every code encodes.
	auto set = std::make_unique<SharedImageSet>();
	{
		ImageDescriptor descriptor(PixelType::Int16, 64, 64, 3, 1);
		descriptor.setSpacing(Eigen::Vector3d(0.7, 0.7, 2.0), true);
		std::shared_ptr<MemImage> image(MemImage::create(descriptor));
		auto* samples = static_cast<short*>(image->data());
		for (std::int64_t i = 0; i < std::int64_t(descriptor.numElements()); ++i)
			samples[i] = short((i % 64) * 8 + (i / 64 % 64) * 3 - 400);
		set->add(std::make_shared<SharedImage>(image));
		set->setModality(Data::Modality::CT);
	}
	std::string const scratch = VT::scratchDir("asked-syntax");
	struct Peer
	{
		char const* name;
		std::string url;
		std::string holds; ///< folder of its files, or the URL of its REST interface
		bool takesCompressed;
	};
	std::vector<Peer> const table = {
		{"orthanc", "pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/ORTHANC", peers.value("ORTHANC_URL"),
			true},
		{"storescp-all", "pacs://127.0.0.1:" + peers.value("STOREALL_PORT") + "/STOREALL", peers.value("STOREALL_DIR"),
			true},
		{"dcmqrscp", "pacs://127.0.0.1:" + peers.value("DCMQR_PORT") + "/DCMQR", peers.value("DCMQR_DIR"), true},
		{"storescp", "pacs://127.0.0.1:" + peers.value("STORESCP_PORT") + "/STORESCP", peers.value("STORESCP_DIR"),
			false},
	};
	for (Peer const& peer : table)
	{
		std::set<std::string> held;
		newlyHeldSyntaxes(peer.holds, held);
		for (int code = DicomWriter::JpegLossy; code <= DicomWriter::Jpeg2000Lossless; ++code)
			for (bool folder : {true, false})
			{
				std::string const name = fmt::format("{}-{}-{}", peer.name, code, folder ? "folder" : "file");
				SCOPED_TRACE(name);
				// What a save writes with the code.
				std::string const saved = scratch + "/" + name;
				ASSERT_EQ(Dicom::Test::writeSet(set.get(), saved, folder, code), 0);
				std::string const savedFile = folder ? saved + "/" + Dicom::Test::fileNames(saved).front() : saved;
				std::string const syntax = Dicom::Test::transferSyntaxOf(savedFile);
				ASSERT_NE(syntax, "1.2.840.10008.1.2.1");

				DicomWriter writer(set.get(), folder ? DicomWriter::Folder : DicomWriter::File);
				writer.setCompression(DicomWriter::Compression(code));
				Dicom::ErrorRecorder sink;
				VT::ErrorLog errors(sink);
				writer.forwardErrors(&sink);
				EXPECT_TRUE(writer.save(peer.url)) << ::testing::PrintToString(errors.messages());
				std::multiset<std::string> const got = newlyHeldSyntaxes(peer.holds, held);
				std::size_t const count = folder ? 3u : 1u;
				std::vector<std::string> const each(count, peer.takesCompressed ? syntax : "1.2.840.10008.1.2.1");
				std::multiset<std::string> const expected(each.begin(), each.end());
				EXPECT_EQ(got, expected);
				auto const messages = errors.messages();
				std::size_t const told = std::count_if(messages.begin(), messages.end(),
					[](std::string const& message) { return message.find("The peer did not take") == 0; });
				EXPECT_EQ(told, peer.takesCompressed ? 0u : 1u) << ::testing::PrintToString(messages);
			}
	}
}

namespace {

// Per case (a saved file or folder, what the peer received, and "same" or "uncompressed"): the objects of either
// side paired in the order of their position, whether the stored transfer syntax is the saved one (or, for
// "uncompressed", an uncompressed one), whether the Pixel Data of each pair is the same bytes (each codestream up to
// its end marker), whether the lossy
// history (Lossy Image Compression, its ratio and method) is the same, the largest difference of their real
// values (through the Modality LUT Sequence, the rescale, or the functional groups' transformation), and the first
// difference found. Compressed objects are decoded by the reader's GDCM handler.
std::string const compareScript = R"(
import pydicom, numpy as np, sys, os
from pydicom.encaps import decode_data_sequence
from pydicom.pixel_data_handlers.util import apply_modality_lut
def objects(path):
    paths = sorted(os.path.join(path, n) for n in os.listdir(path)) if os.path.isdir(path) else [path]
    found = [pydicom.dcmread(p) for p in paths]
    def key(d):
        z = float(d.ImagePositionPatient[2]) if 'ImagePositionPatient' in d else 0.0
        if 'PerFrameFunctionalGroupsSequence' in d and 'PlanePositionSequence' in d.PerFrameFunctionalGroupsSequence[0]:
            z = float(d.PerFrameFunctionalGroupsSequence[0].PlanePositionSequence[0].ImagePositionPatient[2])
        return (z, int(d.get('InstanceNumber', 0)))
    return sorted(found, key=key)
def real(d):
    count = int(d.get('NumberOfFrames', 1))
    stored = d.pixel_array.reshape(count, int(d.Rows), int(d.Columns))
    out = []
    for f in range(count):
        value = apply_modality_lut(stored[f], d).astype(float)
        for name, index in (('SharedFunctionalGroupsSequence', 0), ('PerFrameFunctionalGroupsSequence', f)):
            if name in d and 'PixelValueTransformationSequence' in d[name][index]:
                item = d[name][index].PixelValueTransformationSequence[0]
                value = stored[f].astype(float) * float(item.RescaleSlope) + float(item.RescaleIntercept)
        out.append(value)
    return np.stack(out)
def fragments(d):
    # A codestream of odd length is padded to an even one after its end marker; the pad byte is not part of it.
    if not d.file_meta.TransferSyntaxUID.is_compressed:
        return [d.PixelData]
    return [f[:-1] if len(f) > 2 and f[-3:-1] == b'\xff\xd9' else f for f in decode_data_sequence(d.PixelData)]
history = ('LossyImageCompression', 'LossyImageCompressionRatio', 'LossyImageCompressionMethod')
stated = ('SOPClassUID', 'BitsAllocated', 'BitsStored', 'PixelRepresentation', 'RescaleSlope', 'RescaleIntercept')
for saved, stored, mode in zip(sys.argv[1::3], sys.argv[2::3], sys.argv[3::3]):
    a, b = objects(saved), objects(stored) if os.path.isdir(stored) else []
    syntax = pixels = lossy = 1
    largest, first = 0.0, '-'
    for x, y in zip(a, b):
        xs, ys = x.file_meta.TransferSyntaxUID, y.file_meta.TransferSyntaxUID
        if (xs != ys) if mode == 'same' else ys.is_compressed:
            syntax, first = 0, first if first != '-' else 'syntax %s, saved %s' % (ys, xs)
        if fragments(x) != fragments(y):
            pixels = 0
            first = first if first != '-' else 'pixel data: ' + str([str(y.get(k, '')) + '/' + str(x.get(k, '')) for k in stated])
        if [str(x.get(k, '')) for k in history] != [str(y.get(k, '')) for k in history]:
            lossy = 0
            first = first if first != '-' else 'history %s, saved %s' % ([str(y.get(k, '')) for k in history], [str(x.get(k, '')) for k in history])
        largest = max(largest, float(np.abs(real(x) - real(y)).max()))
    print('%d %d %d %d %d %.9g %s' % (len(a), len(b), syntax, pixels, lossy, largest, first))
)";

/// Moves every file of `from` that is not in `before` into `to`; the files moved.
std::size_t moveNewFiles(std::string const& from, std::set<std::string>& before, std::string const& to)
{
	std::filesystem::create_directories(to);
	std::size_t moved = 0;
	for (auto const& entry : std::filesystem::directory_iterator(from))
		if (before.count(entry.path().filename().string()) == 0)
		{
			std::filesystem::rename(entry.path(), std::filesystem::path(to) / entry.path().filename());
			++moved;
		}
	return moved;
}

class PacsStoreAsSaved : public Dicom::Test::WriteFixture
{
protected:
	PacsStoreAsSaved()
		: WriteFixture("store-as-saved")
	{}
};

} // namespace

// What a PACS receives is what a save writes: the save road's sources (bit depths, signs, slopes fine and coarse,
// intercepts, non-linear Modality LUT Sequences, rescales per slice that load as floating point, an inverted
// enhanced rescale), each written with every lossy code into a folder and into one file, and stored through the
// same write with a PACS as its location. A peer that takes every transfer syntax holds, for every object of the
// save, one with the same transfer syntax, the same Pixel Data bytes, the same lossy history and the same real
// values; a peer that takes uncompressed objects only holds the lossless values. Either fails as the save does,
// and what the peer holds validates as the saved objects do.
TEST_F(PacsStoreAsSaved, ThePeerHoldsWhatASaveWritesForEverySourceCodeAndForm)
{
	using namespace Vexaluma::Dicom::Test;
	auto& peers = Peers::require({"storescp", "storescp-all"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);

	// One row of the save road's table for each way the values can go wrong, and the store's own cases.
	std::vector<SeriesSource> series;
	for (char const* name : {"mr-12-signed", "ct-12-half", "mr-14-fine", "mr-16-fine", "sc-8-offset", "mr-10-single"})
		series.push_back(lossySeriesSource(name));
	series.push_back({"mr-12-half", "MR", 16, 12, false, 0.5, 0, 3});
	series.push_back({"mr-13-signed", "MR", 16, 13, true, 1, 0, 3});
	series.push_back({"mr-12-intercept", "MR", 16, 12, false, 1, 3.5, 3});
	series.push_back({"sc-12-lut", "SC", 16, 12, false, 1, 0, 3, true});
	series.push_back({"cr-12-lut", "CR", 16, 12, false, 1, 0, 1, true});
	ASSERT_EQ(writeSeriesSources(m_dir.path(), series), "");
	std::vector<RescaledSeriesSource> const rescaled = {
		{"pet-tiny-slopes", "folder", "PT", false, 0.0, 3.0, "0.0001,0.00012,0.00009", "0,0,0"},
		{"pet-enhanced-frames", "enhanced", "PT", false, 0.0, 2500.0, "0.05,0.06,0.045", "0,-3,-1.5"},
		{"mr-enhanced-inverted", "enhanced", "MR", true, -3000.0, 3000.0, "-1,-1,-1", "0,0,0"},
	};
	ASSERT_EQ(writeRescaledSeries(m_dir.path(), rescaled), "");

	struct Loaded
	{
		std::string name;
		SharedImageSet* set;
		bool folder; ///< also written into a folder
	};
	std::vector<Loaded> sets;
	for (SeriesSource const& source : series)
	{
		std::vector<SharedImageSet*> const got = read(m_dir.file(source.name), true);
		ASSERT_EQ(got.size(), 1u) << source.name;
		sets.push_back({source.name, got.front(), source.slices > 1});
	}
	for (RescaledSeriesSource const& source : rescaled)
	{
		bool const folder = std::string(source.form) == "folder";
		std::string const location = m_dir.file(source.name) + (folder ? "" : "/enhanced.dcm");
		std::vector<SharedImageSet*> const got = read(location, folder);
		ASSERT_EQ(got.size(), 1u) << source.name;
		sets.push_back({source.name, got.front(), true});
	}

	std::string const storeAll = "pacs://127.0.0.1:" + peers.value("STOREALL_PORT") + "/STOREALL";
	std::string const storeUncompressed = "pacs://127.0.0.1:" + peers.value("STORESCP_PORT") + "/STORESCP";
	std::vector<std::string> cases;
	std::vector<std::string> args;
	std::vector<std::string> validated; // a saved and a stored object of each case
	auto storeAndSave = [&](Loaded const& loaded, int code, bool folder, bool uncompressedPeer) {
		std::string const name = fmt::format(
			"{}-{}-{}{}", loaded.name, code, folder ? "folder" : "file", uncompressedPeer ? "-uncompressed" : "");
		SCOPED_TRACE(name);
		// The peer that takes uncompressed objects only gets what a save in explicit little endian writes.
		std::string const saved = m_dir.file(name + (folder ? "" : ".dcm"));
		int const savedStatus = Dicom::Test::writeSet(loaded.set, saved, folder, uncompressedPeer ? 1 : code);
		std::string const peerDir = peers.value(uncompressedPeer ? "STORESCP_DIR" : "STOREALL_DIR");
		std::set<std::string> before;
		for (auto const& entry : std::filesystem::directory_iterator(peerDir))
			before.insert(entry.path().filename().string());
		int const storedStatus =
			Dicom::Test::writeSet(loaded.set, uncompressedPeer ? storeUncompressed : storeAll, folder, code);
		std::string const stored = m_dir.file(name + "-stored");
		std::size_t const received = moveNewFiles(peerDir, before, stored);
		// A write that fails fails on either road.
		EXPECT_EQ(storedStatus == 0, savedStatus == 0) << storedStatus << " " << savedStatus;
		if (savedStatus != 0)
		{
			EXPECT_EQ(received, 0u);
			return;
		}
		cases.push_back(name);
		args.insert(args.end(), {saved, stored, uncompressedPeer ? "uncompressed" : "same"});
		validated.push_back(folder ? saved + "/" + Dicom::Test::fileNames(saved).front() : saved);
		validated.push_back(received > 0 ? stored + "/" + Dicom::Test::fileNames(stored).front() : saved);
	};
	for (Loaded const& loaded : sets)
		for (int code : {4, 7, 8})
			for (bool folder : {true, false})
				if (!folder || loaded.folder)
					storeAndSave(loaded, code, folder, false);
	// The peer that takes no compressed syntax: the store converts, as the save encodes, to what the peer took.
	for (Loaded const& loaded : sets)
		if (loaded.name == "ct-12-half" || loaded.name == "pet-enhanced-frames")
			storeAndSave(loaded, 4, false, true);

	std::istringstream lines(VT::runPython(compareScript, args));
	std::size_t k = 0;
	for (std::string line; std::getline(lines, line); ++k)
	{
		ASSERT_LT(k, cases.size()) << line;
		SCOPED_TRACE(cases[k] + ": " + line);
		std::istringstream words(line);
		int saved = -1;
		int stored = -1;
		int syntax = 0;
		int pixels = 0;
		int lossy = 0;
		double largest = -1;
		words >> saved >> stored >> syntax >> pixels >> lossy >> largest;
		EXPECT_GT(saved, 0);
		EXPECT_EQ(stored, saved);
		EXPECT_EQ(syntax, 1);
		EXPECT_EQ(pixels, 1);
		EXPECT_EQ(lossy, 1);
		EXPECT_EQ(largest, 0.0);
	}
	EXPECT_EQ(k, cases.size());

	// What the peer holds validates as what the save wrote does.
	std::vector<std::vector<std::string>> const errors = Dicom::Test::dciodvfyErrorsOf(validated);
	for (std::size_t i = 0; i + 1 < errors.size(); i += 2)
		EXPECT_EQ(std::set<std::string>(errors[i + 1].begin(), errors[i + 1].end()),
			std::set<std::string>(errors[i].begin(), errors[i].end()))
			<< cases[i / 2];
}

// Datasets of a write run stored again to a peer in another code after a save in one code: the peer receives the
// source's real values within what a direct save of the second code keeps (the store sends what a save writes).
TEST(PacsStore, DatasetsStoredAgainInAnotherCodeDeliverTheSourceValues)
{
	auto& peers = Peers::require({"storescp"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	std::string const pacs = "pacs://127.0.0.1:" + peers.value("STORESCP_PORT") + "/STORESCP";
	std::string const received = peers.value("STORESCP_DIR");
	VT::ScratchDir scratch("store-again");
	Dicom::Test::RangeSource const source{
		"signed CT", Data::Modality::CT, PixelType::Int16, -32768, 32767, 1.0, -1024.0};
	std::vector<double> const expected = Dicom::Test::rangeValues(source);
	auto const filesIn = [](std::string const& folder) {
		std::set<std::string> files;
		for (auto const& entry : std::filesystem::directory_iterator(folder))
			files.insert(entry.path().string());
		return files;
	};
	std::vector<std::pair<int, int>> pairs;
	for (int first = 0; first < 10; ++first)
		for (int const second : {1, 4, 6, 7, 8, 9})
			if (second != first)
				pairs.emplace_back(first, second);
	for (auto const& [first, second] : pairs)
	{
		SCOPED_TRACE(fmt::format("code {} then {} to the peer", first, second));
		std::unique_ptr<SharedImageSet> const direct = Dicom::Test::rangeSet(source);
		std::string const directFolder = scratch.file(fmt::format("direct-{}-{}", first, second));
		ASSERT_EQ(Dicom::Test::writeSet(direct.get(), directFolder, true, second), 0);
		double const directError = Dicom::Test::largestError(Dicom::Test::realValuesAt(directFolder), expected);

		std::unique_ptr<SharedImageSet> const set = Dicom::Test::rangeSet(source);
		DicomIOAlgorithmFolder writer(set.get(), IoAlgorithm::Write);
		writer.setLocation(scratch.file(fmt::format("first-{}-{}", first, second)));
		writer.setCompression(first);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		std::set<std::string> const before = filesIn(received);
		writer.setLocation(pacs);
		writer.setCompression(second);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		// The slices the peer received, in their order.
		std::map<int, std::vector<double>> slices;
		for (std::string const& file : filesIn(received))
			if (!before.count(file))
			{
				DcmFileFormat stored;
				ASSERT_TRUE(stored.loadFile(file.c_str()).good()) << file;
				slices[std::stoi(VT::attribute(*stored.getDataset(), 0x0020, 0x0013))] = Dicom::Test::realValuesOf(file);
			}
		ASSERT_EQ(slices.size(), 2u);
		std::vector<double> real;
		for (auto const& [number, values] : slices)
			real.insert(real.end(), values.begin(), values.end());
		EXPECT_LE(Dicom::Test::largestError(real, expected), directError);
	}
}

// The write mode's store, in a folder of slices and in one enhanced object alike: a peer that takes only
// uncompressed data gets the source's values with nothing encoded for it, and a peer that takes the code gets each
// object encoded once, in that code.
TEST(PacsStore, AWriteEncodesOnlyForTheSyntaxThePeerTakes)
{
	auto& peers = Peers::require({"storescp", "storescp-all"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	Dicom::Test::RangeSource const source{
		"signed CT", Data::Modality::CT, PixelType::Int16, -32768, 32767, 1.0, -1024.0};
	std::vector<double> const expected = Dicom::Test::rangeValues(source);
	struct Case
	{
		char const* peer;
		int code;
		bool folder;
		int encoded; // objects encoded for the store
	};
	Case const cases[] = {
		{"STORESCP", 8, false, 0},
		{"STORESCP", 9, true, 0},
		{"STORESCP", 6, false, 0},
		{"STOREALL", 9, false, 1},
		{"STOREALL", 6, true, 2},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(fmt::format("code {} to {}{}", c.code, c.peer, c.folder ? " as a folder" : " as one object"));
		std::string const peerDir = peers.value(std::string(c.peer) + "_DIR");
		std::string const url = "pacs://127.0.0.1:" + peers.value(std::string(c.peer) + "_PORT") + "/" + c.peer;
		std::set<std::string> before;
		for (auto const& entry : std::filesystem::directory_iterator(peerDir))
			before.insert(entry.path().string());
		std::unique_ptr<SharedImageSet> const set = Dicom::Test::rangeSet(source);
		std::atomic<int> conversions{0};
		DicomPacsCommunication::setStoreConversionObserver([&] { ++conversions; });
		int const status = Dicom::Test::writeSet(set.get(), url, c.folder, c.code);
		DicomPacsCommunication::setStoreConversionObserver(nullptr);
		EXPECT_EQ(status, 0);
		EXPECT_EQ(conversions.load(), c.encoded);

		std::map<int, std::string> received; // by Instance Number
		for (auto const& entry : std::filesystem::directory_iterator(peerDir))
			if (!before.count(entry.path().string()))
			{
				auto const dataset = VT::loadDataset(entry.path().string());
				received[std::stoi(VT::attribute(*dataset, 0x0020, 0x0013))] = entry.path().string();
				bool const encapsulated = DcmXfer(dataset->getOriginalXfer()).isEncapsulated();
				EXPECT_EQ(encapsulated, c.encoded > 0) << DcmXfer(dataset->getOriginalXfer()).getXferName();
			}
		EXPECT_EQ(received.size(), c.folder ? 2u : 1u);
		std::vector<double> real;
		for (auto const& [number, file] : received)
		{
			std::vector<double> const values = Dicom::Test::realValuesOf(file);
			real.insert(real.end(), values.begin(), values.end());
		}
		EXPECT_EQ(Dicom::Test::largestError(real, expected), 0.0);
	}
}
