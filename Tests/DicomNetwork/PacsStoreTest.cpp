// C-ECHO and C-STORE against Orthanc and DCMTK's storescp.
#include "CraftedPeers.h"
#include "NetworkSupport.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomServiceClasses.h"

#include <Common/LogCapture.h>
#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <set>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Test::Peers;

namespace {

int orthancInstanceCount(Peers const& peers)
{
	return std::stoi(VT::runPython(
		"import json,sys,urllib.request\n"
		"print(json.load(urllib.request.urlopen(sys.argv[1] + '/statistics', timeout=10))['CountInstances'])",
		{peers.value("ORTHANC_URL")}));
}

std::set<std::string> sopUidsInFolder(std::string const& dir)
{
	auto const values = VT::valuesInFolder(dir, "SOPInstanceUID");
	return {values.begin(), values.end()};
}

/// The datasets of some files and their SOP Instance UIDs.
struct Loaded
{
	explicit Loaded(std::vector<std::string> const& files)
	{
		for (auto const& f : files)
		{
			datasets.push_back(VT::loadDataset(f));
			uids.insert(VT::attribute(*datasets.back(), 0x0008, 0x0018));
		}
	}
	std::vector<DcmDataset*> raw() const
	{
		std::vector<DcmDataset*> out;
		for (auto const& d : datasets)
			out.push_back(d.get());
		return out;
	}
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	std::set<std::string> uids;
};

} // namespace

TEST(PacsStore, EchoAnswersFromPeersAndAClosedPortGivesOneRecord)
{
	auto& peers = Peers::require({"orthanc", "storescp"});
	VT::useOrthancClientSettings();
	for (char const* peer : {"ORTHANC", "STORESCP"})
	{
		DicomPacsCommunication client(VT::endpoint(peers, peer));
		VT::ErrorLog errors(client);
		EXPECT_TRUE(client.sendEchoRequest()) << peer;
		EXPECT_TRUE(errors.messages().empty()) << peer;
	}

	DicomPacsCommunication closed(DicomPacsConfiguration("127.0.0.1", 1, "NOBODY"));
	VT::ErrorLog errors(closed);
	EXPECT_FALSE(closed.sendEchoRequest());
	ASSERT_EQ(errors.errors.size(), 1u);
	EXPECT_EQ(errors.errors[0].code, 15);
	EXPECT_EQ(errors.errors[0].type, 1);
	EXPECT_EQ(errors.errors[0].message.rfind("Could not negotiate association for C-FIND request. (", 0), 0u)
		<< errors.errors[0].message;
	EXPECT_EQ(errors.errors[0].message.back(), ')');
}

TEST(PacsStore, StoresDatasetsUnchangedOnStorescpAndOrthanc)
{
	auto& peers = Peers::require({"orthanc", "storescp"});
	VT::useOrthancClientSettings();
	Loaded const series(VT::makeCtSeries(3, "STORE-1"));
	std::string const storeDir = peers.value("STORESCP_DIR");
	auto const before = sopUidsInFolder(storeDir);
	{
		DicomPacsCommunication client(VT::endpoint(peers, "STORESCP"));
		VT::ErrorLog errors(client);
		EXPECT_TRUE(client.sendStoreRequest(series.raw(), EXS_LittleEndianExplicit, nullptr));
		EXPECT_TRUE(errors.messages().empty());
	}
	auto after = sopUidsInFolder(storeDir);
	for (auto const& u : before)
		after.erase(u);
	EXPECT_EQ(after, series.uids);
	// The caller's datasets are left as they were (still complete after sending).
	EXPECT_TRUE(series.datasets[0]->tagExists(DCM_PixelData));

	int const count = orthancInstanceCount(peers);
	DicomPacsCommunication orthanc(VT::endpoint(peers, "ORTHANC"));
	EXPECT_TRUE(orthanc.sendStoreRequest(series.raw(), EXS_LittleEndianExplicit, nullptr));
	EXPECT_EQ(orthancInstanceCount(peers), count + 3);
}

TEST(PacsStore, RefusedOrCancelledDatasetsMakeTheStoreFail)
{
	auto& peers = Peers::require({"storescp", "storescp-ct"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	auto ct = VT::loadDataset(VT::pydicomFile("CT_small.dcm"));
	auto mr = VT::loadDataset(VT::pydicomFile("MR_small.dcm"));
	{
		// An SCP that takes CT only: the CT is stored, the MR cannot be sent, and the client says so.
		DicomPacsCommunication client(VT::endpoint(peers, "CTONLY"));
		VT::ErrorLog errors(client);
		EXPECT_FALSE(client.sendStoreRequest({ct.get(), mr.get()}, EXS_LittleEndianExplicit, nullptr));
		auto const messages = errors.messages();
		ASSERT_EQ(messages.size(), 2u);
		EXPECT_EQ(messages[0], "Error while sending C-STORE request. (DIMSE No valid Presentation Context ID)");
		EXPECT_EQ(messages[1], "1 of 2 dataset(s) stored; 1 not sent.");
		EXPECT_EQ(
			sopUidsInFolder(peers.value("CTONLY_DIR")), std::set<std::string>{VT::attribute(*ct, 0x0008, 0x0018)});
	}
	{
		// An abort flag already set: the first instance goes out, then the run stops and reports it.
		Loaded const series(VT::makeCtSeries(3, "STORE-CANCEL"));
		auto const before = sopUidsInFolder(peers.value("STORESCP_DIR"));
		std::atomic<bool> abort{true};
		VT::LogCapture log;
		DicomPacsCommunication client(VT::endpoint(peers, "STORESCP"));
		VT::ErrorLog errors(client);
		EXPECT_FALSE(client.sendStoreRequest(series.raw(), EXS_LittleEndianExplicit, &abort));
		EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "C-STORE has been cancelled."), 1u);
		auto const messages = errors.messages();
		EXPECT_NE(std::find(messages.begin(), messages.end(), "C-STORE has been cancelled."), messages.end());
		auto after = sopUidsInFolder(peers.value("STORESCP_DIR"));
		for (auto const& u : before)
			after.erase(u);
		EXPECT_EQ(after.size(), 1u);
	}
	{
		// Nothing to send: success without an association.
		VT::LogCapture log;
		DicomPacsCommunication client(DicomPacsConfiguration("127.0.0.1", 1, "NOBODY"));
		VT::ErrorLog errors(client);
		EXPECT_TRUE(client.sendStoreRequest({}, EXS_LittleEndianExplicit, nullptr));
		EXPECT_TRUE(errors.messages().empty());
		EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS",
					  "C-STORE of 0 dataset(s) to DicomPacsConfiguration(127.0.0.1:1, AE: NOBODY)"),
			1u);
	}
	{
		// A dataset that cannot go on the transfer list stops the request before anything is sent.
		DcmDataset broken;
		DicomPacsCommunication client(VT::endpoint(peers, "STORESCP"));
		VT::ErrorLog errors(client);
		auto const before = sopUidsInFolder(peers.value("STORESCP_DIR"));
		EXPECT_FALSE(client.sendStoreRequest({ct.get(), &broken}, EXS_LittleEndianExplicit, nullptr));
		ASSERT_EQ(errors.errors.size(), 1u);
		EXPECT_EQ(errors.errors[0].message.rfind("Could not add DICOM data set to transfer list. (", 0), 0u);
		EXPECT_EQ(sopUidsInFolder(peers.value("STORESCP_DIR")), before);
	}
}

TEST(PacsStore, SavingToAPacsUrlStoresEveryDatasetInOneRequest)
{
	auto& peers = Peers::require({"storescp"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	Loaded const series(VT::makeCtSeries(2, "SAVE-1"));
	auto const before = sopUidsInFolder(peers.value("STORESCP_DIR"));
	Filesystem::Url const url("pacs://127.0.0.1:" + peers.value("STORESCP_PORT") + "/STORESCP");
	{
		Dicom::ErrorRecorder recorder;
		VT::ErrorLog errors(recorder);
		EXPECT_TRUE(Dicom::saveDatasets(
			series.raw(), url, recorder, Dicom::Compression::LittleEndianExplicit, 90, "", nullptr));
		EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
	}
	auto after = sopUidsInFolder(peers.value("STORESCP_DIR"));
	for (auto const& u : before)
		after.erase(u);
	EXPECT_EQ(after, series.uids);

	// A PACS that does not answer: the client's reason, then the export's own record.
	Dicom::ErrorRecorder recorder;
	VT::ErrorLog errors(recorder);
	EXPECT_FALSE(Dicom::saveDatasets(series.raw(), Filesystem::Url("pacs://127.0.0.1:1/NOBODY"), recorder,
		Dicom::Compression::LittleEndianExplicit, 90, "", nullptr));
	ASSERT_EQ(errors.errors.size(), 2u);
	EXPECT_EQ(errors.errors[0].code, 15);
	EXPECT_EQ(errors.errors[0].message.rfind("Could not negotiate association for C-FIND request. (", 0), 0u);
	EXPECT_EQ(errors.errors[1].code, 12);
	EXPECT_EQ(errors.errors[1].type, 2);
	EXPECT_EQ(errors.errors[1].message, "Could not connect to PACS instance.");
}

TEST(PacsStore, EveryDatasetHasAnOutcomeOfItsOwnAlsoWithOneUid)
{
	// Two datasets with one SOP Instance UID, of which the PACS refuses one: in either order the store fails
	// and names the refusal once.
	auto const configuration = VT::scriptedEndpoint();
	VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, {});
	pacs.storeStatus = [](DcmDataset& dataset) -> Uint16 {
		return VT::attribute(dataset, 0x0010, 0x0020) == "REFUSE" ? STATUS_STORE_Refused_OutOfResources
																  : STATUS_Success;
	};
	auto refused = VT::loadDataset(VT::pydicomFile("CT_small.dcm"));
	auto kept = VT::loadDataset(VT::pydicomFile("CT_small.dcm"));
	refused->putAndInsertString(DCM_PatientID, "REFUSE");
	for (bool refusedFirst : {true, false})
	{
		SCOPED_TRACE(refusedFirst);
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		std::vector<DcmDataset*> const datasets = refusedFirst ? std::vector<DcmDataset*>{refused.get(), kept.get()}
															   : std::vector<DcmDataset*>{kept.get(), refused.get()};
		EXPECT_FALSE(client.sendStoreRequest(datasets, EXS_LittleEndianExplicit, nullptr));
		auto const messages = errors.messages();
		ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
		EXPECT_NE(messages[0].find("with status 0xa700"), std::string::npos) << messages[0];
	}
	EXPECT_EQ(pacs.stores.load(), 4);
}

TEST(PacsStore, AStoreCutShortSaysHowManyDatasetsWereStoredAndHowManyNot)
{
	// Cancelled while the PACS stores the second of four datasets, or the PACS gone at the third: the store
	// fails, with the reason and then the counts.
	auto const configuration = VT::scriptedEndpoint();
	Loaded const series(VT::makeCtSeries(4, "STORE-CUT"));
	struct Case
	{
		char const* name;
		int cancelAt;
		int dropAt;
		std::vector<std::string> records;
	};
	Case const cases[] = {
		{"cancelled", 2, 0, {"C-STORE has been cancelled.", "2 of 4 dataset(s) stored; 2 not sent."}},
		{"dropped by the peer", 0, 3,
			{"Error while sending C-STORE request. (", "2 of 4 dataset(s) stored; 1 not sent, 1 not answered."}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, {});
		std::atomic<bool> abort{false};
		pacs.dropAtStore = c.dropAt;
		pacs.storeStatus = [&](DcmDataset&) -> Uint16 {
			if (pacs.stores.load() + 1 == c.cancelAt)
				abort = true;
			return STATUS_Success;
		};
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		EXPECT_FALSE(client.sendStoreRequest(series.raw(), EXS_LittleEndianExplicit, &abort));
		auto const messages = errors.messages();
		ASSERT_EQ(messages.size(), c.records.size()) << ::testing::PrintToString(messages);
		EXPECT_EQ(messages[0].rfind(c.records[0], 0), 0u) << messages[0]; // the toolkit's reason follows
		EXPECT_EQ(messages[1], c.records[1]);
	}
}

TEST(PacsStore, APacsSlowerThanTheConnectionTimeOutStillStores)
{
	// A large store that the PACS takes 3 s to write: longer than the connection time-out of 1 s.
	auto const configuration = VT::scriptedEndpoint(1);
	VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, {});
	pacs.storeDelay = std::chrono::seconds(3);
	auto ct = VT::loadDataset(VT::pydicomFile("CT_small.dcm"));
	DicomPacsCommunication client(configuration);
	VT::ErrorLog errors(client);
	EXPECT_TRUE(client.sendStoreRequest({ct.get()}, EXS_LittleEndianExplicit, nullptr));
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
	EXPECT_EQ(pacs.stores.load(), 1);
}

TEST(PacsStore, AssociationsSendAtOnceAndAskForTheLargestPdu)
{
	// With Nagle's algorithm on, the short last PDU of each message waits for a delayed acknowledgement:
	// some 40 ms per message. Seen from the PACS, while it answers a C-STORE: the client's socket sends at once.
	auto const configuration = VT::scriptedEndpoint();
	{
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, {});
		std::vector<VT::SocketsOnPort> seen;
		pacs.storeStatus = [&seen](DcmDataset&) -> Uint16 {
			seen.push_back(VT::socketsOnPort(VT::kScriptedPacsPort, false));
			return STATUS_Success;
		};
		auto ct = VT::loadDataset(VT::pydicomFile("CT_small.dcm"));
		DicomPacsCommunication client(configuration);
		EXPECT_TRUE(client.sendStoreRequest({ct.get()}, EXS_LittleEndianExplicit, nullptr));
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].count, 1u);
		EXPECT_EQ(seen[0].withoutDelay, 1u);
	}
	// Every request asks the peer for PDUs as large as the toolkit takes.
	constexpr unsigned kReaderPort = 14322;
	for (bool store : {false, true})
	{
		SCOPED_TRACE(store);
		VT::AssociationRequestReader reader(kReaderPort);
		DicomPacsCommunication client(DicomPacsConfiguration("127.0.0.1", int(kReaderPort), "READER"));
		auto ct = VT::loadDataset(VT::pydicomFile("CT_small.dcm"));
		EXPECT_FALSE(
			store ? client.sendStoreRequest({ct.get()}, EXS_LittleEndianExplicit, nullptr) : client.sendEchoRequest());
		EXPECT_EQ(reader.maxPduLength(), std::uint32_t(ASC_MAXIMUMPDUSIZE));
	}
}

TEST(PacsStore, ACompressedStoreSendsEveryDatasetInOrderAsTheToolkitEncodesIt)
{
	// A PACS that prefers JPEG-LS: the datasets after the one on the wire are encoded on other threads. Each
	// must still arrive once per position, in order, encoded and lossless, and the caller's datasets must keep
	// their pixels. The first dataset comes again at the end, so that one object is both encoded ahead and
	// sent twice.
	Dicom::registerCodecs();
	auto const configuration = VT::scriptedEndpoint();
	VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, {},
		{UID_JPEGLSLosslessTransferSyntax, UID_LittleEndianExplicitTransferSyntax});
	auto const files = VT::makeCtSeries(12, "STORE-JLS");
	Loaded const series(files);
	std::vector<DcmDataset*> datasets = series.raw();
	datasets.push_back(datasets.front());

	auto pixelsOf = [](DcmDataset& dataset) {
		std::vector<Uint16> pixels;
		Uint16 const* values = nullptr;
		unsigned long count = 0;
		if (dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good() &&
			dataset.findAndGetUint16Array(DCM_PixelData, values, &count).good())
			pixels.assign(values, values + count);
		return pixels;
	};
	std::vector<std::string> order;
	std::vector<std::string> wrong;
	pacs.storeStatus = [&](DcmDataset& received) -> Uint16 {
		std::string const uid = VT::attribute(received, 0x0008, 0x0018);
		order.push_back(uid);
		if (received.getOriginalXfer() != EXS_JPEGLSLossless)
			wrong.push_back(uid + " not in JPEG-LS");
		else
		{
			auto const source = VT::loadDataset(files[(order.size() - 1) % files.size()]);
			if (pixelsOf(received) != pixelsOf(*source))
				wrong.push_back(uid + " has other pixels");
		}
		return STATUS_Success;
	};

	DicomPacsCommunication client(configuration);
	VT::ErrorLog errors(client);
	EXPECT_TRUE(client.sendStoreRequest(datasets, EXS_JPEGLSLossless, nullptr));
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
	std::vector<std::string> expected;
	for (DcmDataset* dataset : datasets)
		expected.push_back(VT::attribute(*dataset, 0x0008, 0x0018));
	EXPECT_EQ(order, expected);
	EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);

	// The caller's datasets still give their own pixels uncompressed.
	for (std::size_t i = 0; i < files.size(); ++i)
	{
		auto const original = VT::loadDataset(files[i]);
		EXPECT_EQ(pixelsOf(*series.datasets[i]), pixelsOf(*original)) << i;
	}
}

namespace {

/// Turns a 16-bit CT into an 8-bit one of the same size, for the encoders that take 8-bit samples only.
void makeEightBit(DcmDataset& dataset)
{
	Uint16 rows = 0;
	Uint16 columns = 0;
	dataset.findAndGetUint16(DCM_Rows, rows);
	dataset.findAndGetUint16(DCM_Columns, columns);
	std::vector<Uint8> pixels(std::size_t(rows) * columns);
	for (std::size_t i = 0; i < pixels.size(); ++i)
		pixels[i] = Uint8(i * 7 % 251);
	dataset.putAndInsertUint16(DCM_BitsAllocated, 8);
	dataset.putAndInsertUint16(DCM_BitsStored, 8);
	dataset.putAndInsertUint16(DCM_HighBit, 7);
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	dataset.findAndDeleteElement(DCM_SmallestImagePixelValue);
	dataset.findAndDeleteElement(DCM_LargestImagePixelValue);
	dataset.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
}

/// The bytes of the dataset written uncompressed: equal bytes, equal attributes and pixels.
std::string bytesAsWritten(DcmDataset& dataset)
{
	std::string const path = VT::scratchDir("as-written") + "/dataset.dcm";
	DcmFileFormat file(&dataset);
	OFCondition const written = file.saveFile(path.c_str(), EXS_LittleEndianExplicit);
	if (written.bad())
		throw std::runtime_error("cannot write " + path + ": " + written.text());
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The bytes of each dataset written uncompressed.
std::vector<std::string> bytesAsWritten(std::vector<std::unique_ptr<DcmDataset>> const& datasets)
{
	std::vector<std::string> dumps;
	for (auto const& dataset : datasets)
		dumps.push_back(bytesAsWritten(*dataset));
	return dumps;
}

/// The last component of a UID as a number: the toolkit counts it up for every UID the process makes.
unsigned long long uidCounter(std::string const& uid)
{
	return std::stoull(uid.substr(uid.rfind('.') + 1));
}

} // namespace

TEST(PacsStore, ALossyStoreSendsEveryDatasetAsTheNewInstanceItBecameInDatasetOrder)
{
	// Lossy encoders make each dataset a new instance. A peer that checks that the dataset is the instance
	// its request names must take every one of them, wherever it stands in the association; the new UIDs
	// follow the order of the datasets; a record names each old and new UID; the caller's datasets stay as
	// they were.
	Dicom::registerCodecs();
	auto& peers = Peers::require({"storescp-all"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	std::string const storeDir = peers.value("STOREALL_DIR");
	struct Case
	{
		char const* name;
		E_TransferSyntax syntax;
		bool eightBit;
		bool
			newInstances; // whether the encoder's default parameters are lossy (those of JPEG-LS and JPEG 2000 are not)
	};
	for (Case const c :
		{Case{"JPEG baseline", EXS_JPEGProcess1, true, true}, Case{"JPEG extended", EXS_JPEGProcess2_4, false, true},
			Case{"JPEG-LS near-lossless", EXS_JPEGLSLossy, true, false}})
	{
		SCOPED_TRACE(c.name);
		Loaded const series(VT::makeCtSeries(5, std::string("LOSSY-") + c.name));
		std::vector<std::string> oldUids;
		for (auto const& dataset : series.datasets)
		{
			if (c.eightBit)
				makeEightBit(*dataset);
			oldUids.push_back(VT::attribute(*dataset, 0x0008, 0x0018));
		}
		std::vector<std::string> const dumpsBefore = bytesAsWritten(series.datasets);
		auto const before = sopUidsInFolder(storeDir);

		DicomPacsCommunication client(VT::endpoint(peers, "STOREALL"));
		VT::ErrorLog errors(client);
		EXPECT_TRUE(client.sendStoreRequest(series.raw(), c.syntax, nullptr));

		// One record per dataset, in dataset order, naming the old and the new UID.
		std::vector<std::string> newUids;
		std::vector<std::string> others;
		for (auto const& e : errors.errors)
		{
			std::size_t const as = e.message.find(" as the new instance ");
			if (e.code != Dicom::Error::GeneralNotice || as == std::string::npos)
			{
				others.push_back(e.message);
				continue;
			}
			EXPECT_EQ(e.type, Dicom::Error::Message);
			std::size_t const index = newUids.size();
			if (index < oldUids.size())
			{
				EXPECT_NE(e.message.find(oldUids[index]), std::string::npos) << e.message;
			}
			// "... as the new instance <uid>."
			newUids.push_back(e.message.substr(as + 21, e.message.size() - as - 22));
		}
		EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
		auto after = sopUidsInFolder(storeDir);
		for (auto const& u : before)
			after.erase(u);
		if (!c.newInstances)
		{
			// Lossless after all: every dataset keeps its identity.
			EXPECT_TRUE(newUids.empty()) << ::testing::PrintToString(newUids);
			EXPECT_EQ(after, series.uids);
		}
		else
		{
			ASSERT_EQ(newUids.size(), oldUids.size());
			for (std::size_t i = 1; i < newUids.size(); ++i)
				EXPECT_LT(uidCounter(newUids[i - 1]), uidCounter(newUids[i])) << newUids[i - 1] << " " << newUids[i];
			// The peer holds exactly the new instances, each derived from the source that its record names.
			EXPECT_EQ(after, std::set<std::string>(newUids.begin(), newUids.end()));
			std::map<std::string, std::string> sourceOf;
			for (auto const& entry : std::filesystem::directory_iterator(storeDir))
			{
				auto const stored = VT::loadDataset(entry.path().string());
				DcmItem* item = nullptr;
				OFString source;
				if (stored->findAndGetSequenceItem(DCM_SourceImageSequence, item, 0).good() && item &&
					item->findAndGetOFString(DCM_ReferencedSOPInstanceUID, source).good())
					sourceOf[VT::attribute(*stored, 0x0008, 0x0018)] = source.c_str();
			}
			for (std::size_t i = 0; i < newUids.size(); ++i)
				EXPECT_EQ(sourceOf[newUids[i]], oldUids[i]) << i;
		}
		// The caller's datasets are unchanged: same identity, same attributes, same pixels.
		for (std::size_t i = 0; i < series.datasets.size(); ++i)
			EXPECT_TRUE(bytesAsWritten(*series.datasets[i]) == dumpsBefore[i]) << i;
	}
}

TEST(PacsStore, WhichDatasetsArriveDoesNotDependOnWhereOneThatCannotBeConvertedStands)
{
	// A dataset that the asked syntax cannot hold (signed bytes in a class without a rescale, for lossy JPEG) is
	// not sent and is named in a record, wherever it stands; every other dataset reaches the peer all the same,
	// and the store fails. A dataset without pixel data goes out too and, like every dataset, comes back to the
	// caller as it was, the syntax it says it is in included.
	Dicom::registerCodecs();
	auto& peers = Peers::require({"storescp-all"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	std::string const storeDir = peers.value("STOREALL_DIR");
	for (std::size_t badAt : {0u, 1u, 2u, 3u})
	{
		SCOPED_TRACE("cannot be converted at position " + std::to_string(badAt));
		Loaded const series(VT::makeCtSeries(4, "ORDER-" + std::to_string(badAt)));
		std::vector<std::string> uids;
		for (auto const& dataset : series.datasets)
		{
			makeEightBit(*dataset);
			uids.push_back(VT::attribute(*dataset, 0x0008, 0x0018));
		}
		DcmDataset& bad = *series.datasets[badAt];
		bad.putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
		bad.putAndInsertString(DCM_NumberOfFrames, "1");
		bad.putAndInsertUint16(DCM_PixelRepresentation, 1);
		bad.findAndDeleteElement(DCM_RescaleIntercept);
		bad.findAndDeleteElement(DCM_RescaleSlope);
		DcmDataset& withoutPixels = *series.datasets[(badAt + 1) % 4];
		delete withoutPixels.remove(DCM_PixelData);
		std::vector<std::string> const dumpsBefore = bytesAsWritten(series.datasets);
		auto const before = sopUidsInFolder(storeDir);

		DicomPacsCommunication client(VT::endpoint(peers, "STOREALL"));
		VT::ErrorLog errors(client);
		EXPECT_FALSE(client.sendStoreRequest(series.raw(), EXS_JPEGProcess1, nullptr));

		// The peer holds the three others, each the new instance its source became.
		auto after = sopUidsInFolder(storeDir);
		for (auto const& u : before)
			after.erase(u);
		std::set<std::string> sources;
		for (auto const& uid : after)
			for (auto const& entry : std::filesystem::directory_iterator(storeDir))
			{
				auto const stored = VT::loadDataset(entry.path().string());
				if (VT::attribute(*stored, 0x0008, 0x0018) != uid)
					continue;
				DcmItem* item = nullptr;
				OFString source;
				if (stored->findAndGetSequenceItem(DCM_SourceImageSequence, item, 0).good() && item &&
					item->findAndGetOFString(DCM_ReferencedSOPInstanceUID, source).good())
					sources.insert(source.c_str());
				else
					sources.insert(uid); // without pixel data: not encoded, the same instance
			}
		std::set<std::string> expected(uids.begin(), uids.end());
		expected.erase(uids[badAt]);
		EXPECT_EQ(sources, expected);

		auto const count = [&](std::string const& text) {
			auto const messages = errors.messages();
			return std::count_if(messages.begin(), messages.end(),
				[&](std::string const& message) { return message.find(text) != std::string::npos; });
		};
		EXPECT_EQ(count("Could not change compression of the dataset " + uids[badAt]), 1)
			<< ::testing::PrintToString(errors.messages());
		EXPECT_EQ(count("3 of 4 dataset(s) stored; 1 not sent."), 1) << ::testing::PrintToString(errors.messages());
		for (std::size_t i = 0; i < series.datasets.size(); ++i)
		{
			EXPECT_TRUE(bytesAsWritten(*series.datasets[i]) == dumpsBefore[i]) << i;
			EXPECT_EQ(series.datasets[i]->getCurrentXfer(), EXS_LittleEndianExplicit) << i;
		}
	}
}

TEST(PacsStore, ThirtyTwoBitSamplesGoOutBigEndianAsASaveWritesThem)
{
	// The toolkit swaps 32-bit samples held as OW as 16-bit words when it writes big endian: a peer that takes
	// big endian only must still get each sample in the right order, and the caller's dataset keeps its values.
	auto const configuration = VT::scriptedEndpoint();
	VT::ScriptedPacs pacs(
		VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, {}, {UID_BigEndianExplicitTransferSyntax});
	std::string const received = VT::scratchDir("store-be32") + "/received.dcm";
	pacs.storeStatus = [&](DcmDataset& dataset) -> Uint16 {
		// Written back in the syntax it came in, the file holds the bytes the peer received.
		DcmFileFormat file(&dataset);
		return file.saveFile(received.c_str(), EXS_BigEndianExplicit).good() ? STATUS_Success
																			 : STATUS_STORE_Refused_OutOfResources;
	};
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
	dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7133.32.1");
	dataset.putAndInsertUint16(DCM_Rows, 2);
	dataset.putAndInsertUint16(DCM_Columns, 3);
	dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset.putAndInsertUint16(DCM_BitsAllocated, 32);
	dataset.putAndInsertUint16(DCM_BitsStored, 32);
	dataset.putAndInsertUint16(DCM_HighBit, 31);
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	std::vector<Uint32> const values = {0x01020304u, 0xA0B0C0D0u, 7u, 0x00010000u, 0xFFFFFFFEu, 123456789u};
	dataset.putAndInsertUint16Array(
		DCM_PixelData, reinterpret_cast<Uint16 const*>(values.data()), unsigned(values.size() * 2));

	DicomPacsCommunication client(configuration);
	VT::ErrorLog errors(client);
	EXPECT_TRUE(client.sendStoreRequest({&dataset}, EXS_BigEndianExplicit, nullptr));
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
	EXPECT_EQ(VT::runPython("import pydicom,sys\nd = pydicom.dcmread(sys.argv[1])\n"
							"print(d.file_meta.TransferSyntaxUID, d.pixel_array.flatten().tolist())\n",
				  {received}),
		"1.2.840.10008.1.2.2 [16909060, 2695938256, 7, 65536, 4294967294, 123456789]\n");
	Uint16 const* words = nullptr;
	ASSERT_TRUE(dataset.findAndGetUint16Array(DCM_PixelData, words).good());
	EXPECT_EQ(std::memcmp(words, values.data(), values.size() * 4), 0);
}
