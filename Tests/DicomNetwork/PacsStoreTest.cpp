// C-ECHO and C-STORE against Orthanc and DCMTK's storescp.
#include "CraftedPeers.h"
#include "NetworkSupport.h"
#include "SourceSeries.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomServiceClasses.h"

#include <Common/LogCapture.h>
#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <typeinfo>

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
	EXPECT_EQ(errors.errors[0].message.rfind("The C-ECHO to 127.0.0.1:1 (NOBODY) failed: could not associate (", 0), 0u)
		<< errors.errors[0].message;
	EXPECT_EQ(errors.errors[0].message.substr(errors.errors[0].message.size() - 2), ").");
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
		EXPECT_EQ(messages[0], "The peer does not take MRImageStorage (" UID_MRImageStorage "): the dataset " +
				VT::attribute(*mr, 0x0008, 0x0018) + " was not sent.");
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
		EXPECT_EQ(errors.errors[0].message.rfind(
					  "The C-STORE to " + VT::endpoint(peers, "STORESCP").hostname + ":" +
						  std::to_string(VT::endpoint(peers, "STORESCP").port) + " (" +
						  VT::endpoint(peers, "STORESCP").ae + ") failed: could not add a data set to the transfer list (",
					  0),
			0u)
			<< errors.errors[0].message;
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
	EXPECT_EQ(errors.errors[0].message.rfind("The C-ECHO to 127.0.0.1:1 (NOBODY) failed: could not associate (", 0), 0u)
		<< errors.errors[0].message;
	EXPECT_EQ(errors.errors[1].code, 12);
	EXPECT_EQ(errors.errors[1].type, 2);
	EXPECT_EQ(errors.errors[1].message, "The C-STORE was not sent: the PACS did not answer a C-ECHO.");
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
			{"The C-STORE to 127.0.0.1:14320 (SCRIPTED) failed: could not send the data sets or receive their answers (",
				"2 of 4 dataset(s) stored; 1 not sent, 1 not answered."}},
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

TEST(PacsStore, EveryDatasetIsEncodedBeforeTheAssociationThatCarriesItOpens)
{
	// A peer cuts an association that stays silent past its idle limit, and encoding can take minutes: no
	// conversion of ours may begin while an association is open, whether the peer takes the requested syntax or
	// only the uncompressed fallback.
	Dicom::registerCodecs();
	auto const configuration = VT::scriptedEndpoint();
	Loaded const series(VT::makeCtSeries(3, "STORE-ENCODED-FIRST"));
	struct Case
	{
		char const* name;
		std::vector<std::string> peerTakes;
	};
	Case const cases[] = {
		{"the requested syntax", {UID_JPEG2000LosslessOnlyTransferSyntax}},
		{"uncompressed only", {}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, {}, c.peerTakes);
		std::atomic<int> conversions{0};
		std::atomic<int> whileAssociated{0};
		DicomPacsCommunication::setStoreConversionObserver([&] {
			++conversions;
			if (pacs.associated.load())
				++whileAssociated;
		});
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		bool const stored = client.sendStoreRequest(series.raw(), EXS_JPEG2000LosslessOnly, nullptr);
		DicomPacsCommunication::setStoreConversionObserver(nullptr);
		EXPECT_TRUE(stored) << ::testing::PrintToString(errors.messages());
		EXPECT_EQ(pacs.stores.load(), 3);
		// Nothing is encoded for a peer that takes only uncompressed data.
		EXPECT_EQ(conversions.load(), c.peerTakes.empty() ? 0 : 3);
		EXPECT_EQ(whileAssociated.load(), 0);
	}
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
	// A dataset that the asked syntax cannot hold (signed bytes in a class without a rescale, for lossy JPEG), and an
	// image without pixel data, which has nothing to encode, are not sent and are named in a record, wherever they
	// stand; every other dataset reaches the peer all the same, and the store fails. Every dataset comes back to
	// the caller as it was, the syntax it says it is in included.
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
		expected.erase(uids[(badAt + 1) % 4]);
		EXPECT_EQ(sources, expected);

		auto const count = [&](std::string const& text) {
			auto const messages = errors.messages();
			return std::count_if(messages.begin(), messages.end(),
				[&](std::string const& message) { return message.find(text) != std::string::npos; });
		};
		EXPECT_EQ(count("Could not change compression of the dataset " + uids[badAt]), 1)
			<< ::testing::PrintToString(errors.messages());
		EXPECT_EQ(count("Could not change compression of the dataset " + uids[(badAt + 1) % 4] +
					  ": The dataset describes an image but holds no Pixel Data"),
			1)
			<< ::testing::PrintToString(errors.messages());
		EXPECT_EQ(count("2 of 4 dataset(s) stored; 2 not sent."), 1) << ::testing::PrintToString(errors.messages());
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

namespace {

/// A small dataset of `sopClass` in a study of its own per `study`, without pixel data: what an archive indexes.
std::unique_ptr<DcmDataset> instanceOfClass(std::string const& sopClass, std::string const& study, std::size_t index)
{
	auto dataset = std::make_unique<DcmDataset>();
	char uid[100];
	dataset->putAndInsertString(DCM_SOPClassUID, sopClass.c_str());
	dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
	dataset->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
	dataset->putAndInsertString(DCM_SeriesInstanceUID, (study + ".1").c_str());
	dataset->putAndInsertString(DCM_PatientID, "CLASSES");
	dataset->putAndInsertString(DCM_PatientName, "Classes^Many");
	dataset->putAndInsertString(DCM_InstanceNumber, std::to_string(index + 1).c_str());
	return dataset;
}

/// The SOP Instance UIDs of the files an archive holds in its storage area (its index left aside).
std::set<std::string> archivedInstances(std::string const& dir)
{
	std::set<std::string> uids;
	for (auto const& entry : std::filesystem::directory_iterator(dir))
		if (entry.is_regular_file() && entry.path().filename() != "index.dat")
			uids.insert(VT::attribute(*VT::loadDataset(entry.path().string()), 0x0008, 0x0018));
	return uids;
}

} // namespace

TEST(PacsStore, ADatasetOfAClassThePeerRefusesLeavesEveryOtherDatasetSent)
{
	// The archive takes twelve image storage classes. A dataset of another class, wherever it stands, is named
	// with its class and not sent; every other dataset reaches the archive. With more classes than one association
	// can propose (each class of a compressed request takes two contexts), the classes beyond go on the next ones.
	Dicom::registerCodecs();
	auto& peers = Peers::require({"dcmqrscp"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	std::string const archive = peers.value("DCMQR_DIR");
	std::set<std::string> const taken = {UID_CTImageStorage, UID_MRImageStorage, UID_EnhancedCTImageStorage,
		UID_EnhancedMRImageStorage, UID_SecondaryCaptureImageStorage,
		UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage,
		UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage,
		UID_MultiframeTrueColorSecondaryCaptureImageStorage, UID_ComputedRadiographyImageStorage,
		UID_UltrasoundImageStorage, UID_PositronEmissionTomographyImageStorage, UID_SegmentationStorage};
	std::vector<std::string> refusedClasses;
	for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs; ++i)
		if (taken.count(dcmAllStorageSOPClassUIDs[i]) == 0)
			refusedClasses.push_back(dcmAllStorageSOPClassUIDs[i]);
	ASSERT_GE(refusedClasses.size(), 129u);

	struct Case
	{
		std::string name;
		std::vector<std::string> classes; // by position
	};
	std::vector<Case> cases;
	for (std::size_t at = 0; at < 6; ++at)
	{
		std::vector<std::string> classes(6, UID_CTImageStorage);
		classes[at] = UID_RTDoseStorage;
		cases.push_back({"RT Dose at position " + std::to_string(at), classes});
	}
	for (std::size_t count : {65u, 129u})
	{
		// Classes the archive takes at the start, in the middle, at the end of the first association's contexts
		// and beyond them; refused classes everywhere else.
		std::vector<std::string> classes(refusedClasses.begin(), refusedClasses.begin() + count);
		std::vector<std::string> const accepted(taken.begin(), taken.end());
		std::size_t k = 0;
		for (std::size_t at : {std::size_t(0), count / 2, count - 2, count - 1})
			classes[at] = accepted[k++];
		cases.push_back({std::to_string(count) + " classes", classes});
	}

	for (E_TransferSyntax const syntax : {EXS_LittleEndianExplicit, EXS_JPEGLSLossless})
		for (Case const& c : cases)
		{
			SCOPED_TRACE(c.name + " in " + DcmXfer(syntax).getXferName());
			char study[100];
			dcmGenerateUniqueIdentifier(study, SITE_STUDY_UID_ROOT);
			std::vector<std::unique_ptr<DcmDataset>> datasets;
			std::vector<DcmDataset*> raw;
			std::set<std::string> expected;
			std::map<std::string, std::string> refused; // SOP Instance UID -> SOP class
			for (std::size_t i = 0; i < c.classes.size(); ++i)
			{
				datasets.push_back(instanceOfClass(c.classes[i], study, i));
				raw.push_back(datasets.back().get());
				std::string const uid = VT::attribute(*datasets.back(), 0x0008, 0x0018);
				if (taken.count(c.classes[i]))
					expected.insert(uid);
				else
					refused[uid] = c.classes[i];
			}
			auto const before = archivedInstances(archive);

			DicomPacsCommunication client(VT::endpoint(peers, "DCMQR"));
			VT::ErrorLog errors(client);
			EXPECT_FALSE(client.sendStoreRequest(raw, syntax, nullptr));

			auto after = archivedInstances(archive);
			for (auto const& uid : before)
				after.erase(uid);
			EXPECT_EQ(after, expected);
			// One record for each dataset left out, naming it and its class; then how many were stored.
			std::map<std::string, std::string> named;
			std::vector<std::string> others;
			for (std::string const& message : errors.messages())
			{
				std::size_t const dataset = message.find("): the dataset ");
				if (message.rfind("The peer does not take ", 0) != 0 || dataset == std::string::npos)
				{
					others.push_back(message);
					continue;
				}
				std::string const uid = message.substr(dataset + 15, message.find(' ', dataset + 15) - dataset - 15);
				std::string const sopClass = message.substr(message.rfind('(', dataset) + 1,
					dataset - message.rfind('(', dataset) - 1);
				EXPECT_TRUE(named.emplace(uid, sopClass).second) << message;
				EXPECT_NE(message.find(dcmFindNameOfUID(sopClass.c_str(), "?")), std::string::npos) << message;
			}
			EXPECT_EQ(named, refused);
			ASSERT_FALSE(others.empty());
			EXPECT_EQ(others.back(), fmt::format("{} of {} dataset(s) stored; {} not sent.", expected.size(),
										 c.classes.size(), refused.size()));
		}
}

namespace {

/// One way a caller's dataset may hold its Pixel Data: through the toolkit's pixel data class (as a reader or
/// putAndInsertUint16Array makes it), as an element made for a stated VR (putAndInsertUint32Array with an OL tag,
/// and so on; UN as a reader without the conversion of unknown VRs keeps it), or not at all.
struct PixelForm
{
	char const* name;
	Uint16 bitsAllocated;
	DcmEVR vr; // EVR_UNKNOWN: no Pixel Data
	bool pixelClass;
	enum
	{
		Saved, // with every code
		Uncompressed, // with the codes of an uncompressed syntax only
		AsTheCodecCan, // the codec decides
	} saved = Saved;
};

/// A 16 x 16 CT image of smooth samples, its Pixel Data held as `form` says.
std::unique_ptr<DcmDataset> imageHeldAs(PixelForm const& form)
{
	auto dataset = std::make_unique<DcmDataset>();
	char uid[100];
	dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
	dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
	dataset->putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT));
	dataset->putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
	dataset->putAndInsertString(DCM_PatientID, "PIXEL-FORMS");
	dataset->putAndInsertString(DCM_Modality, "CT");
	dataset->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
	dataset->putAndInsertString(DCM_RescaleIntercept, "0");
	dataset->putAndInsertString(DCM_RescaleSlope, "1");
	dataset->putAndInsertUint16(DCM_Rows, 16);
	dataset->putAndInsertUint16(DCM_Columns, 16);
	dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	Uint16 const bits = form.bitsAllocated;
	dataset->putAndInsertUint16(DCM_BitsAllocated, bits);
	dataset->putAndInsertUint16(DCM_BitsStored, bits == 8 ? 8 : 12);
	dataset->putAndInsertUint16(DCM_HighBit, bits == 8 ? 7 : 11);
	dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
	if (form.vr == EVR_UNKNOWN)
		return dataset;
	// The samples as a little-endian file holds them.
	std::vector<Uint8> bytes;
	for (unsigned y = 0; y < 16; ++y)
		for (unsigned x = 0; x < 16; ++x)
		{
			Uint32 const value = bits == 8 ? x * 8 + y * 4 : x * 180 + y * 60;
			for (unsigned b = 0; b < bits / 8u; ++b)
				bytes.push_back(Uint8(value >> (8 * b)));
		}
	DcmTag const tag = form.pixelClass ? DcmTag(DCM_PixelData) : DcmTag(DCM_PixelData, form.vr);
	auto const length = static_cast<unsigned long>(bytes.size());
	OFCondition put = EC_IllegalCall;
	switch (form.vr)
	{
		case EVR_OB:
			put = dataset->putAndInsertUint8Array(tag, bytes.data(), length);
			break;
		case EVR_OW:
			put = dataset->putAndInsertUint16Array(tag, reinterpret_cast<Uint16 const*>(bytes.data()), length / 2);
			break;
		case EVR_OL:
			put = dataset->putAndInsertUint32Array(tag, reinterpret_cast<Uint32 const*>(bytes.data()), length / 4);
			break;
		case EVR_OF:
			put = dataset->putAndInsertFloat32Array(tag, reinterpret_cast<Float32 const*>(bytes.data()), length / 4);
			break;
		case EVR_OD:
			put = dataset->putAndInsertFloat64Array(tag, reinterpret_cast<Float64 const*>(bytes.data()), length / 8);
			break;
		case EVR_UN:
		{
			auto* element = new DcmOtherByteOtherWord(tag);
			put = element->putUint8Array(bytes.data(), length);
			dataset->insert(element, OFTrue);
			break;
		}
		default:
			break;
	}
	if (put.bad())
		throw std::runtime_error(std::string("cannot hold the pixel data as ") + form.name + ": " + put.text());
	return dataset;
}

/// The real values of a dataset's samples, decoded where they are encoded; empty without Pixel Data, and one NaN
/// where they cannot be decoded or are fewer than its rows and columns call for.
std::vector<double> realValues(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
		return {};
	double const nan = std::numeric_limits<double>::quiet_NaN();
	// Only the toolkit's pixel data class has encodings to decode; an element of another class holds its values.
	if (dynamic_cast<DcmPixelData*>(element) &&
		(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
			dataset.findAndGetElement(DCM_PixelData, element).bad()))
		return {nan};
	Uint16 bits = 0;
	Uint16 rows = 0;
	Uint16 columns = 0;
	dataset.findAndGetUint16(DCM_BitsAllocated, bits);
	dataset.findAndGetUint16(DCM_Rows, rows);
	dataset.findAndGetUint16(DCM_Columns, columns);
	std::size_t const count = std::size_t(rows) * columns;
	std::size_t const size = bits / 8u;
	std::vector<Uint8> bytes(element->getLength());
	if (size == 0 || bytes.size() < count * size ||
		element->getPartialValue(bytes.data(), 0, Uint32(bytes.size()), nullptr, EBO_LittleEndian).bad())
		return {nan};
	double slope = 1;
	double intercept = 0;
	dataset.findAndGetFloat64(DCM_RescaleSlope, slope);
	dataset.findAndGetFloat64(DCM_RescaleIntercept, intercept);
	std::vector<double> values(count);
	for (std::size_t i = 0; i < count; ++i)
	{
		Uint32 stored = 0;
		for (std::size_t b = 0; b < size; ++b)
			stored |= Uint32(bytes[i * size + b]) << (8 * b);
		values[i] = stored * slope + intercept;
	}
	return values;
}

/// The largest difference of two lists of real values; infinite where their sizes differ or one is not a number.
double largestDifference(std::vector<double> const& a, std::vector<double> const& b)
{
	if (a.size() != b.size())
		return std::numeric_limits<double>::infinity();
	double largest = 0;
	for (std::size_t i = 0; i < a.size(); ++i)
	{
		double const difference = std::abs(a[i] - b[i]);
		largest = std::isnan(difference) ? std::numeric_limits<double>::infinity() : std::max(largest, difference);
	}
	return largest;
}

} // namespace

TEST(PacsStore, ADatasetGoesOutWithThePixelDataItCameWithOrNotAtAll)
{
	// Pixel Data held in each VR a caller's dataset may hold it in, inside the toolkit's pixel data class or as an
	// element of the VR's own class, and an image without Pixel Data; each saved with every code into a file and
	// onto a peer that takes every syntax. Both roads end alike: the object holds the source's values (exactly for a
	// lossless code) in the code's syntax, or none, in an uncompressed syntax, where the source had none; or the
	// save fails with a record, and the peer holds nothing. A store never succeeds with the pixel data left behind,
	// nor labels an image without pixel data as encoded.
	Dicom::registerCodecs();
	auto& peers = Peers::require({"storescp-all"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	std::string const peerDir = peers.value("STOREALL_DIR");
	std::string const pacsUrl = "pacs://127.0.0.1:" + peers.value("STOREALL_PORT") + "/STOREALL";
	std::string const scratch = VT::scratchDir("pixel-forms");
	PixelForm const forms[] = {
		{"OB in the pixel data class", 8, EVR_OB, true},
		{"OB element", 8, EVR_OB, false},
		{"OW in the pixel data class", 16, EVR_OW, true},
		{"OW element", 16, EVR_OW, false},
		{"OL element", 16, EVR_OL, false},
		{"OF element", 16, EVR_OF, false},
		{"OD element", 16, EVR_OD, false},
		{"UN element", 16, EVR_UN, false},
		{"OL element of 32-bit samples", 32, EVR_OL, false, PixelForm::AsTheCodecCan},
		// What putAndInsertUint32Array makes of the dictionary's Pixel Data tag: nothing.
		{"no Pixel Data", 16, EVR_UNKNOWN, true, PixelForm::Uncompressed},
	};
	// Saved files to validate, each beside the file that its pixel data class's form saved with the same code.
	std::map<std::pair<int, int>, std::string> classFiles; // by bits allocated and code
	std::vector<std::pair<std::string, std::pair<int, int>>> elementFiles;
	for (PixelForm const& form : forms)
		for (int code = 0; code <= 9; ++code)
		{
			// The 32-bit big-endian order is a test of its own, read with a reader that knows it.
			if (form.bitsAllocated == 32 && code == int(Dicom::Compression::BigEndianExplicit))
				continue;
			std::string const name = fmt::format("{}, code {}", form.name, code);
			SCOPED_TRACE(name);
			std::vector<double> const expected = realValues(*imageHeldAs(form));
			bool const lossless = Dicom::isLosslessCompression(Dicom::Compression(code));

			struct Road
			{
				bool saved = false;
				std::vector<std::string> records;
				std::unique_ptr<DcmDataset> object; // what the file or the peer holds
				E_TransferSyntax syntax = EXS_Unknown;
			};
			auto const travel = [&](bool toPacs) {
				Road road;
				auto const dataset = imageHeldAs(form);
				std::string const file = scratch + "/" + std::to_string(&form - forms) + "-" + std::to_string(code);
				std::set<std::string> before;
				for (auto const& entry : std::filesystem::directory_iterator(peerDir))
					before.insert(entry.path().string());
				Dicom::ErrorRecorder recorder;
				VT::ErrorLog errors(recorder);
				road.saved = Dicom::saveDatasets({dataset.get()},
					toPacs ? Filesystem::Url(pacsUrl) : Filesystem::Url::fromLocalFile(file), recorder,
					Dicom::Compression(code), 90, "", nullptr);
				road.records = errors.messages();
				if (toPacs)
				{
					// A store gives the caller's dataset back as it was: its Pixel Data the same element, of the same
					// class, VR and bytes, and the dataset in the syntax it was in.
					auto const pristine = imageHeldAs(form);
					DcmElement* mine = nullptr;
					DcmElement* original = nullptr;
					dataset->findAndGetElement(DCM_PixelData, mine);
					pristine->findAndGetElement(DCM_PixelData, original);
					EXPECT_EQ(dataset->getCurrentXfer(), pristine->getCurrentXfer());
					EXPECT_EQ(!mine, !original);
					if (mine && original)
					{
						EXPECT_STREQ(typeid(*mine).name(), typeid(*original).name());
						EXPECT_EQ(mine->getVR(), original->getVR());
						std::vector<Uint8> a(mine->getLength());
						std::vector<Uint8> b(original->getLength());
						EXPECT_TRUE(a.empty() || mine->getPartialValue(a.data(), 0, Uint32(a.size())).good());
						EXPECT_TRUE(b.empty() || original->getPartialValue(b.data(), 0, Uint32(b.size())).good());
						EXPECT_TRUE(a == b);
					}
				}
				std::vector<std::string> held;
				if (!toPacs && std::filesystem::exists(file))
					held.push_back(file);
				for (auto const& entry : std::filesystem::directory_iterator(peerDir))
					if (toPacs && before.count(entry.path().string()) == 0)
						held.push_back(entry.path().string());
				EXPECT_LE(held.size(), 1u);
				if (!held.empty())
				{
					DcmFileFormat stored;
					EXPECT_TRUE(stored.loadFile(held.front().c_str()).good());
					road.syntax = stored.getDataset()->getOriginalXfer();
					road.object.reset(stored.getAndRemoveDataset());
				}
				return road;
			};
			Road const file = travel(false);
			Road const pacs = travel(true);
			std::string const saved = scratch + "/" + std::to_string(&form - forms) + "-" + std::to_string(code);
			if (file.saved && form.vr != EVR_UNKNOWN && form.bitsAllocated <= 16)
			{
				if (form.pixelClass)
					classFiles[{form.bitsAllocated, code}] = saved;
				else
					elementFiles.push_back({saved, {form.bitsAllocated, code}});
			}

			EXPECT_EQ(pacs.saved, file.saved) << ::testing::PrintToString(pacs.records) << "\n"
											  << ::testing::PrintToString(file.records);
			bool const uncompressed = code <= int(Dicom::Compression::BigEndianExplicit);
			if (form.saved != PixelForm::AsTheCodecCan)
			{
				EXPECT_EQ(file.saved, form.saved == PixelForm::Saved || uncompressed)
					<< ::testing::PrintToString(file.records);
			}
			for (Road const* road : {&file, &pacs})
			{
				bool const isPacs = road == &pacs;
				SCOPED_TRACE(isPacs ? "stored" : "saved");
				if (!road->saved)
				{
					// Not written, and the record says why.
					EXPECT_FALSE(isPacs && road->object);
					EXPECT_TRUE(std::any_of(road->records.begin(), road->records.end(), [](std::string const& m) {
						return m.find("Could not change compression") != std::string::npos;
					})) << ::testing::PrintToString(road->records);
					continue;
				}
				ASSERT_TRUE(road->object) << ::testing::PrintToString(road->records);
				// The peer chooses among the uncompressed syntaxes by its own preference.
				if (DcmXfer(file.syntax).isEncapsulated())
					EXPECT_EQ(road->syntax, file.syntax);
				else
					EXPECT_FALSE(DcmXfer(road->syntax).isEncapsulated());
				std::vector<double> const got = realValues(*road->object);
				if (expected.empty())
				{
					EXPECT_TRUE(got.empty());
					continue;
				}
				ASSERT_FALSE(got.empty()) << "the pixel data was left behind";
				double const largest = largestDifference(got, expected);
				// A lossy code keeps the image (a quarter of its range bounds the error of the coarsest code on so
				// small an image); a lossless one every value.
				double const range = *std::max_element(expected.begin(), expected.end()) -
					*std::min_element(expected.begin(), expected.end());
				if (lossless)
					EXPECT_EQ(largest, 0.0);
				else
					EXPECT_LE(largest, range / 4);
			}
		}

	// What a save writes of Pixel Data held outside the pixel data class validates as what it writes of the same
	// samples held inside it.
	std::vector<std::string> files;
	for (auto const& [file, key] : elementFiles)
		files.insert(files.end(), {file, classFiles.at(key)});
	std::vector<std::vector<std::string>> const errors = Dicom::Test::dciodvfyErrorsOf(files);
	ASSERT_EQ(errors.size(), files.size());
	for (std::size_t i = 0; i + 1 < errors.size(); i += 2)
		EXPECT_EQ(errors[i], errors[i + 1]) << files[i];
}

TEST(PacsStore, ACompressedStoreEncodesOnlyForTheSyntaxThePeerTakes)
{
	// Encoding costs more than anything else a store does. A peer that takes only uncompressed data gets each
	// dataset as it is, with nothing encoded for it (an encoding that goes out uncompressed all the same is work
	// thrown away), every value exact and every instance its own, whatever the code; a peer that takes the requested
	// syntax gets each dataset encoded once, in that syntax, as before.
	Dicom::registerCodecs();
	auto& peers = Peers::require({"storescp", "storescp-all"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	struct Case
	{
		char const* peer;
		Dicom::Compression code;
		E_TransferSyntax arrives; // EXS_Unknown: in an uncompressed syntax
	};
	Case const cases[] = {
		{"STORESCP", Dicom::Compression::Jpeg2000Lossless, EXS_Unknown},
		{"STORESCP", Dicom::Compression::Jpeg2000, EXS_Unknown},
		{"STORESCP", Dicom::Compression::JpegLsLossless, EXS_Unknown},
		{"STORESCP", Dicom::Compression::JpegLsNearLossless, EXS_Unknown},
		{"STOREALL", Dicom::Compression::Jpeg2000Lossless, EXS_JPEG2000LosslessOnly},
		{"STOREALL", Dicom::Compression::JpegLsLossless, EXS_JPEGLSLossless},
	};
	for (Case const& c : cases)
	{
		std::string const name = fmt::format("code {} to {}", int(c.code), c.peer);
		SCOPED_TRACE(name);
		std::string const peerDir = peers.value(std::string(c.peer) + "_DIR");
		std::string const url = "pacs://127.0.0.1:" + peers.value(std::string(c.peer) + "_PORT") + "/" + c.peer;
		auto const files = VT::makeCtSeries(3, "STORE-AS-TAKEN-" + std::to_string(int(c.code)));
		Loaded const series(files);
		std::map<std::string, std::vector<double>> expected; // by SOP Instance UID
		for (std::string const& file : files)
		{
			auto const source = VT::loadDataset(file);
			expected[VT::attribute(*source, 0x0008, 0x0018)] = realValues(*source);
		}
		std::set<std::string> before;
		for (auto const& entry : std::filesystem::directory_iterator(peerDir))
			before.insert(entry.path().string());

		std::atomic<int> conversions{0};
		DicomPacsCommunication::setStoreConversionObserver([&] { ++conversions; });
		Dicom::ErrorRecorder recorder;
		VT::ErrorLog errors(recorder);
		bool const stored =
			Dicom::saveDatasets(series.raw(), Filesystem::Url(url), recorder, c.code, 90, "", nullptr);
		DicomPacsCommunication::setStoreConversionObserver(nullptr);
		EXPECT_TRUE(stored) << ::testing::PrintToString(errors.messages());
		EXPECT_EQ(conversions.load(), c.arrives == EXS_Unknown ? 0 : 3);

		std::map<std::string, std::vector<double>> arrived;
		for (auto const& entry : std::filesystem::directory_iterator(peerDir))
		{
			if (before.count(entry.path().string()))
				continue;
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile(entry.path().c_str()).good()) << entry.path();
			E_TransferSyntax const syntax = file.getDataset()->getOriginalXfer();
			if (c.arrives == EXS_Unknown)
			{
				EXPECT_FALSE(DcmXfer(syntax).isEncapsulated()) << DcmXfer(syntax).getXferName();
			}
			else
			{
				EXPECT_EQ(syntax, c.arrives) << DcmXfer(syntax).getXferName();
			}
			arrived[VT::attribute(*file.getDataset(), 0x0008, 0x0018)] = realValues(*file.getDataset());
		}
		EXPECT_TRUE(arrived == expected) << arrived.size() << " arrived of " << expected.size();
	}
}
