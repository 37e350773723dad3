// pacs:// locations loaded through the dataset cache from Orthanc.
#include "CraftedPeers.h"
#include "NetworkSupport.h"

#include "Dicom/DicomAnonymization.h"
#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomDatasetCache.h"

#include <VexalumaFramework/Progress/Progress.h>

#include <Common/LogCapture.h>
#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/scu.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Dicom::DatasetCache;
using Vexaluma::Test::Peers;

namespace {

struct Series
{
	std::vector<std::string> files;
	std::string study;
	std::string series;
	std::vector<std::string> sopUids; // sorted
};

Series seriesOnOrthanc(Peers const& peers, int count, std::string const& patientId)
{
	Series s;
	s.files = VT::makeCtSeries(count, patientId);
	VT::storeOnOrthanc(peers, s.files);
	for (auto const& f : s.files)
	{
		auto ds = VT::loadDataset(f);
		s.study = VT::attribute(*ds, 0x0020, 0x000D);
		s.series = VT::attribute(*ds, 0x0020, 0x000E);
		s.sopUids.push_back(VT::attribute(*ds, 0x0008, 0x0018));
	}
	std::sort(s.sopUids.begin(), s.sopUids.end());
	return s;
}

std::string seriesUrl(Peers const& peers, Series const& s)
{
	return "pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/ORTHANC?study=" + s.study +
		"&series=" + s.series;
}

std::vector<std::string> sopUids(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
{
	std::vector<std::string> uids;
	for (auto const& d : datasets)
		uids.push_back(VT::attribute(*d, 0x0008, 0x0018));
	std::sort(uids.begin(), uids.end());
	return uids;
}

std::vector<Uint8> pixelBytes(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	Uint8* data = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element->getUint8Array(data).bad() || !data)
		return {};
	return std::vector<Uint8>(data, data + element->getLength());
}

/// A copy of `file` at `path`: the same instance, every UID kept, with every pixel `value`.
std::string withPixels(std::string const& file, Uint16 value, std::string const& path)
{
	DcmFileFormat copy;
	EXPECT_TRUE(copy.loadFile(file.c_str()).good());
	DcmDataset* dataset = copy.getDataset();
	Uint16 rows = 0;
	Uint16 columns = 0;
	dataset->findAndGetUint16(DCM_Rows, rows);
	dataset->findAndGetUint16(DCM_Columns, columns);
	std::vector<Uint16> pixels(std::size_t(rows) * columns, value);
	dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	EXPECT_TRUE(copy.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
	return path;
}

/// Sends `file` to the storage SCP of a ScriptedPacs's move as the PACS would (its AE title, from its
/// address), offering only the transfer syntax the file is in, so that the copy arrives as it is encoded.
/// The status of the C-STORE; -1 when no association was accepted.
int sendInOneSyntax(std::string const& file)
{
	DcmFileFormat instance;
	if (instance.loadFile(file.c_str()).bad())
		return -1;
	DcmDataset* dataset = instance.getDataset();
	OFList<OFString> syntaxes;
	syntaxes.push_back(DcmXfer(dataset->getOriginalXfer()).getXferID());
	DcmSCU scu;
	scu.setAETitle(VT::kScriptedPacsAe);
	scu.setPeerAETitle("VXLDCMCLIENT");
	scu.setPeerHostName("127.0.0.1");
	scu.setPeerPort(static_cast<Uint16>(VT::kScriptedClientPort));
	scu.setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	scu.setDIMSETimeout(30);
	scu.setACSETimeout(30);
	scu.addPresentationContext(UID_CTImageStorage, syntaxes);
	if (scu.initNetwork().bad() || scu.negotiateAssociation().bad())
		return -1;
	Uint16 status = 0;
	int const result = scu.sendSTORERequest(0, "", dataset, status).good() ? int(status) : -1;
	scu.releaseAssociation();
	return result;
}

} // namespace

TEST(PacsLoad, SeriesLoadsLikeItsFilesAndAgainOnlyQueries)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	Series const s = seriesOnOrthanc(peers, 3, "LOAD-1");
	std::string const url = seriesUrl(peers, s);

	DatasetCache cache(256);
	VT::ErrorLog errors(cache);
	std::vector<std::string> names;
	auto const first = cache.load(Filesystem::Url(url), &names);
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
	ASSERT_EQ(first.size(), 3u);
	EXPECT_EQ(sopUids(first), s.sopUids);
	// Each dataset is named by the location as records show it.
	EXPECT_EQ(names, std::vector<std::string>(3, Dicom::Utils::shownLocation(Filesystem::Url(url))));
	EXPECT_EQ(cache.size(), 3u);
	// The same content as the files.
	for (auto const& f : s.files)
	{
		auto file = VT::loadDataset(f);
		std::string const uid = VT::attribute(*file, 0x0008, 0x0018);
		auto it = std::find_if(
			first.begin(), first.end(), [&](auto const& d) { return VT::attribute(*d, 0x0008, 0x0018) == uid; });
		ASSERT_NE(it, first.end());
		EXPECT_EQ(pixelBytes(**it), pixelBytes(*file));
		EXPECT_EQ(VT::attribute(**it, 0x0010, 0x0010), VT::attribute(*file, 0x0010, 0x0010));
	}

	// Again: one C-FIND, no C-MOVE, the very same datasets.
	{
		VT::LogCapture log(Log::Level::Debug);
		auto const second = cache.load(Filesystem::Url(url));
		EXPECT_EQ(std::set<std::shared_ptr<DcmDataset>>(second.begin(), second.end()),
			std::set<std::shared_ptr<DcmDataset>>(first.begin(), first.end()));
		EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "C-FIND to "), 1u);
		EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "C-MOVE to "), 0u);
	}

	// One instance missing from the cache: fetched alone.
	Filesystem::Url const instanceUrl(url + "#" + s.sopUids[1]);
	cache.remove(DicomPacsConfiguration::fromUri(instanceUrl).generateUri(Dicom::Utils::parseUrlQueries(instanceUrl)));
	EXPECT_EQ(cache.size(), 2u);
	{
		VT::LogCapture log(Log::Level::Debug);
		auto const third = cache.load(Filesystem::Url(url));
		EXPECT_EQ(sopUids(third), s.sopUids);
		EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "C-MOVE to "), 1u);
		EXPECT_EQ(cache.size(), 3u);
	}
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());

	// An instance of the cached series needs no PACS at all.
	Peers::stop("orthanc");
	auto const one = cache.load(instanceUrl);
	ASSERT_EQ(one.size(), 1u);
	EXPECT_EQ(VT::attribute(*one[0], 0x0008, 0x0018), s.sopUids[1]);
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
}

TEST(PacsLoad, StudyWithoutSeriesLoadsEverySeriesOfTheStudy)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	Series s = seriesOnOrthanc(peers, 2, "LOAD-STUDY");
	// A second series of the same study.
	std::string const other = VT::scratchDir("study-second-series") + "/other.dcm";
	int rc = 0;
	VT::runCommand("cp " + VT::shellQuote(s.files[0]) + " " + VT::shellQuote(other) + " && dcmodify -nb -gse -gin " +
			VT::shellQuote(other),
		&rc);
	ASSERT_EQ(rc, 0);
	VT::storeOnOrthanc(peers, {other});
	s.sopUids.push_back(VT::attribute(*VT::loadDataset(other), 0x0008, 0x0018));
	std::sort(s.sopUids.begin(), s.sopUids.end());
	std::string const url = "pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/ORTHANC?study=" + s.study;

	DatasetCache cache(256);
	VT::ErrorLog errors(cache);
	VT::LogCapture log(Log::Level::Debug);
	auto const loaded = cache.load(Filesystem::Url(url));
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
	EXPECT_EQ(sopUids(loaded), s.sopUids);
	EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "C-MOVE to "), 1u);
}

TEST(PacsLoad, MalformedUrlsUnknownInstancesAndCancel)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	DatasetCache cache(256);
	VT::ErrorLog errors(cache);
	EXPECT_TRUE(cache.load(Filesystem::Url("pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/")).empty());
	ASSERT_EQ(errors.errors.size(), 1u);
	EXPECT_EQ(errors.errors[0].code, 8);
	EXPECT_EQ(errors.errors[0].message.rfind("Malformed PACS url: ", 0), 0u);

	// An instance the PACS does not hold: nothing delivered, nothing cached (the identifier is no instance).
	errors.errors.clear();
	auto const none = cache.load(Filesystem::Url(
		"pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/ORTHANC?study=1.2.3&series=4.5.6#7.8.9"));
	EXPECT_TRUE(none.empty());
	EXPECT_EQ(cache.size(), 0u);

	// A load cancelled before it began says so and delivers nothing, even though the PACS holds the series:
	// it never gets as far as a C-MOVE (a cancel during the move is a test of its own).
	Series const s = seriesOnOrthanc(peers, 2, "LOAD-CANCEL");
	errors.errors.clear();
	Progress progress;
	progress.cancel();
	VT::LogCapture log(Log::Level::Debug);
	EXPECT_TRUE(cache.load(Filesystem::Url(seriesUrl(peers, s)), nullptr, &progress).empty());
	EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "C-MOVE to "), 0u);
	ASSERT_EQ(errors.errors.size(), 1u);
	EXPECT_EQ(errors.errors[0].message.rfind("Loading from the PACS was cancelled: pacs://", 0), 0u)
		<< errors.errors[0].message;
	EXPECT_EQ(cache.size(), 0u);
}

TEST(PacsLoad, StrictProfileRetrievesAPartlyCachedSeriesAndPseudonymisesOnce)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings(Dicom::AnonymizationProfile::Strict);
	Series const s = seriesOnOrthanc(peers, 3, "LOAD-STRICT");
	std::string const url = seriesUrl(peers, s);

	DatasetCache cache(256);
	VT::ErrorLog errors(cache);
	auto const first = cache.load(Filesystem::Url(url));
	ASSERT_EQ(first.size(), 3u);
	Filesystem::Url const instanceUrl(url + "#" + s.sopUids[0]);
	cache.remove(DicomPacsConfiguration::fromUri(instanceUrl).generateUri(Dicom::Utils::parseUrlQueries(instanceUrl)));
	auto const again = cache.load(Filesystem::Url(url));
	EXPECT_EQ(again.size(), 3u);
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());

	// What a file load of the same instance gives: the profile applied once.
	auto file = VT::loadDataset(s.files[0]);
	Dicom::Utils::anonymize(*file, Dicom::AnonymizationProfile::Strict, false);
	for (auto const& d : again)
		EXPECT_EQ(VT::attribute(*d, 0x0010, 0x0010), VT::attribute(*file, 0x0010, 0x0010));
	VT::useOrthancClientSettings();
}

// A location that names neither a study nor a series would ask the PACS for everything it holds (an archive moves
// every study of every patient): it is refused before anything is sent, whatever else it holds. (A series named
// alone loads as before: the roads' test has it.)
TEST(PacsLoad, ALocationThatNamesNeitherAStudyNorASeriesIsRefusedBeforeAnythingIsSent)
{
	auto& peers = Peers::require({"orthanc", "dcmqrscp"});
	VT::useOrthancClientSettings();
	auto const first = VT::makeCtSeries(2, "QR-FIRST");
	auto const second = VT::makeCtSeries(1, "QR-SECOND");
	int rc = -1;
	std::string const stored = VT::runCommand("storescu -aet CI -aec DCMQR 127.0.0.1 " + peers.value("DCMQR_PORT") +
			" " + VT::shellQuote(first[0]) + " " + VT::shellQuote(first[1]) + " " + VT::shellQuote(second[0]) + " 2>&1",
		&rc);
	ASSERT_EQ(rc, 0) << stored;
	std::string const archive = "pacs://127.0.0.1:" + peers.value("DCMQR_PORT") + "/DCMQR";
	std::string const instance = VT::attribute(*VT::loadDataset(first[0]), 0x0008, 0x0018);
	for (std::string const& url : {archive, archive + "?study=", archive + "?series=", archive + "?study=&series=",
			 archive + "#" + instance, archive + "?recursive=1"})
	{
		SCOPED_TRACE(url);
		DatasetCache cache(256);
		VT::ErrorLog errors(cache);
		VT::LogCapture log(Log::Level::Debug);
		EXPECT_TRUE(cache.load(Filesystem::Url(url)).empty());
		EXPECT_EQ(cache.size(), 0u);
		EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "C-FIND to "), 0u);
		EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "C-MOVE to "), 0u);
		auto const messages = errors.messages();
		ASSERT_FALSE(messages.empty());
		// The record shows the location as every record does: without its values.
		EXPECT_EQ(messages.back(), "The location names neither a study ('study=UID') nor a series ('series=UID'); "
								   "nothing was asked of the PACS: " +
				Dicom::Utils::shownLocation(Filesystem::Url(url)))
			<< ::testing::PrintToString(messages);
		EXPECT_EQ(errors.errors.back().type, Dicom::Error::Failure);
	}
}

TEST(PacsLoad, ARetrievalThatDidNotDeliverEverythingFails)
{
	auto const files = VT::makeCtSeries(3, "SCRIPTED-LOAD");
	using Script = VT::ScriptedPacs::MoveScript;
	auto const script = &Script::of;
	struct Case
	{
		char const* name;
		Script script;
	};
	Case const cases[] = {
		{"everything", script(3, 0x0000, -1, 0, false)},
		{"cut short, as by a PACS that dies", script(2, 0x0000, -1, 0, true)},
		{"a failure status", script(2, 0xA702, -1, 0, false)},
		{"a warning status", script(2, 0xB000, -1, 0, false)},
		{"a short count", script(2, 0x0000, 3, 0, false)},
		{"fewer than the C-FIND listed, reported as complete", script(2, 0x0000, -1, 0, false)},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		VT::scriptedEndpoint();
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		pacs.move = c.script;
		DatasetCache cache(256);
		VT::ErrorLog errors(cache);
		auto const loaded = cache.load(Filesystem::Url(pacs.seriesUrl()));
		if (c.script.send == 3)
		{
			EXPECT_EQ(loaded.size(), 3u);
			EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
			continue;
		}
		EXPECT_TRUE(loaded.empty());
		EXPECT_EQ(cache.size(), 0u);
		ASSERT_FALSE(errors.errors.empty());
		EXPECT_EQ(errors.errors.back().type, Dicom::Error::Failure);
		EXPECT_EQ(errors.errors.back().message.rfind("1 instance(s) did not arrive from the PACS: pacs://", 0), 0u)
			<< errors.errors.back().message;
	}
}

TEST(PacsLoad, CancelDuringTheMoveEndsTheMove)
{
	// The load is cancelled once the first instance of the move is in: the move wait (not the query wait) sees
	// it, the move ends early, and nothing is delivered or cached.
	auto const files = VT::makeCtSeries(3, "SCRIPTED-CANCEL");
	VT::scriptedEndpoint();
	VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
	Progress progress;
	pacs.move.afterInstance = [&](std::size_t n) {
		if (n == 1)
		{
			progress.cancel();
			std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the load's wait looks every 100 ms
		}
	};
	DatasetCache cache(256);
	VT::ErrorLog errors(cache);
	VT::LogCapture log(Log::Level::Debug);
	EXPECT_TRUE(cache.load(Filesystem::Url(pacs.seriesUrl()), nullptr, &progress).empty());
	EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "C-MOVE to "), 1u);
	EXPECT_EQ(log.count(Log::Level::Debug, "DICOM.PACS", "Abort of C-MOVE command requested."), 1u);
	ASSERT_FALSE(errors.errors.empty());
	EXPECT_EQ(errors.errors.back().message.rfind("Loading from the PACS was cancelled: pacs://", 0), 0u)
		<< errors.errors.back().message;
	EXPECT_EQ(cache.size(), 0u);
}

TEST(PacsLoad, OnlyTheInstancesTheQueryListedAreTaken)
{
	// The move names a whole series; what arrives besides the listed instances, from the PACS itself or from
	// an injector that calls itself the PACS while the move runs, is refused with a record. The PACS is named
	// by its address or by a host name that resolves to 127.0.0.1; a caller from 127.0.0.2 is not the PACS.
	auto const series = VT::makeSeriesWithUnlisted(3, "SCRIPTED-UNLISTED");
	auto const& files = series.files;
	auto const& listed = series.sopUids;
	std::string const& extra = series.unlisted;
	struct Case
	{
		char const* name;
		char const* host;
		char const* injectFrom; // null: the PACS sends the unlisted instance itself
		char const* record;
	};
	Case const cases[] = {
		{"sent by the PACS", "127.0.0.1", nullptr, "Refused an instance that the retrieval did not ask for"},
		{"injected from the PACS's address", "127.0.0.1", "127.0.0.1",
			"Refused an instance that the retrieval did not ask for"},
		{"injected from the PACS's host", "localhost", "127.0.0.1",
			"Refused an instance that the retrieval did not ask for"},
		{"injected from elsewhere, PACS named by host", "localhost", "127.0.0.2",
			"Refused an association from 127.0.0.2: the PACS is at localhost."},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		VT::scriptedEndpoint();
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		int injected = 0;
		if (c.injectFrom)
		{
			// While the PACS holds back its final response, the retrieval's SCP still listens.
			pacs.move.beforeFinal = [&] {
				injected = VT::injectInstance(
					extra, VT::kScriptedPacsAe, "VXLDCMCLIENT", VT::kScriptedClientPort, c.injectFrom);
			};
		}
		else
			pacs.move.unlisted = {extra};
		std::string url = pacs.seriesUrl();
		url.replace(url.find("127.0.0.1"), 9, c.host);
		DatasetCache cache(256);
		VT::ErrorLog errors(cache);
		auto const loaded = cache.load(Filesystem::Url(url));
		EXPECT_EQ(sopUids(loaded), listed);
		auto const messages = errors.messages();
		EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](std::string const& m) {
			return m.find(c.record) != std::string::npos;
		})) << ::testing::PrintToString(messages);
		for (auto const& e : errors.errors)
			EXPECT_EQ(e.type, Dicom::Error::Warning) << e.message;
		if (c.injectFrom)
		{
			EXPECT_NE(injected, 0) << "the injected instance was stored";
		}
	}
}

TEST(PacsLoad, ConnectionsThatNeverAssociateDoNotHoldBackThePacs)
{
	// Connections that never send a whole association request (some send nothing, the others the first bytes
	// of one, as a peer that drips its request does) are queued before the PACS's store association, which the
	// PACS gives up on when it is not accepted within its own limit: 20 s, twice our connection time-out, or
	// 10 s, less than eight of our 2 s bounds for an association request one after another; and 6 s behind
	// more silent connections than the SCP reads at once, fewer than their bounds one batch after another
	// (1,000 of them held a PACS back by about 6 s when the reader waited for each batch's bound).
	// Each connection that began a request is told and recorded when it is dropped; silent ones are not.
	auto const files = VT::makeCtSeries(3, "SCRIPTED-IDLE");
	struct Case
	{
		char const* name;
		int connections;
		int pacsTimeout;
		bool someBegin; // every fourth sends nothing, the others the first 1 to 3 bytes of a request
	};
	Case const cases[] = {
		{"three, the PACS waits 20 s", 3, 20, true},
		{"eight, the PACS waits 10 s", 8, 10, true},
		{"200 silent ones, the PACS waits 6 s", 200, 6, false},
		{"1000 silent ones, the PACS waits 6 s", 1000, 6, false},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		VT::scriptedEndpoint(10);
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		pacs.move.storeAssociationTimeout = c.pacsTimeout;
		std::vector<int> idle;
		int begun = 0;
		std::chrono::steady_clock::time_point storeOpened;
		std::chrono::steady_clock::time_point firstStored;
		pacs.move.afterInstance = [&](std::size_t n) {
			if (n == 1)
				firstStored = std::chrono::steady_clock::now();
		};
		// Connected before the PACS opens its store association: each is queued at our listen when it returns
		// (or, when it does not wait for that, soon after).
		pacs.move.beforeStore = [&] {
			for (int i = 0; i < c.connections; ++i)
			{
				std::size_t const sent = c.someBegin ? std::size_t(i % 4) : 0;
				int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (sent > 0 ? 0 : SOCK_NONBLOCK), 0);
				ASSERT_GE(fd, 0);
				idle.push_back(fd);
				sockaddr_in address{};
				address.sin_family = AF_INET;
				address.sin_port = htons(static_cast<uint16_t>(VT::kScriptedClientPort));
				address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
				int const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
				EXPECT_TRUE(connected == 0 || (sent == 0 && errno == EINPROGRESS)) << std::strerror(errno);
				// The start of an association request: its type, a reserved byte, part of its length.
				if (sent > 0)
				{
					++begun;
					EXPECT_EQ(::send(fd, "\x01\x00\x00", sent, MSG_NOSIGNAL), ssize_t(sent));
				}
			}
			storeOpened = std::chrono::steady_clock::now();
		};
		DatasetCache cache(256);
		VT::ErrorLog errors(cache);
		auto const loaded = cache.load(Filesystem::Url(pacs.seriesUrl()));
		for (int fd : idle)
			::close(fd);
		EXPECT_EQ(loaded.size(), 3u);
		// The PACS's first instance went through within two of our bounds for a request (one, and room for a
		// loaded machine), whatever waited before it.
		EXPECT_LT(firstStored - storeOpened, std::chrono::seconds(4))
			<< std::chrono::duration<double>(firstStored - storeOpened).count() << " s";
		auto const messages = errors.messages();
		EXPECT_EQ(messages.size(), std::size_t(begun)) << ::testing::PrintToString(messages);
		for (auto const& m : messages)
			EXPECT_EQ(m.rfind("Dropped a connection from 127.0.0.1 after ", 0), 0u) << m;
	}
}

TEST(PacsLoad, AListedInstanceThatArrivesTwiceIsKeptOnceOrFailsTheLoad)
{
	// The last slice of five arrives a second time, before or after the PACS's own copy: the same bytes or
	// other pixels, sent by the PACS itself (stating the move it belongs to or not) or injected from the PACS's
	// address. The same content is one instance (kept once, with a log line); other content fails the load
	// with a record naming the instance, whichever copy came first; a copy that names another move is refused.
	auto const files = VT::makeCtSeries(5, "SCRIPTED-TWICE");
	std::string const dir = VT::scratchDir("twice");
	std::string const same = dir + "/same.dcm";
	ASSERT_EQ(VT::runCommand("cp " + VT::shellQuote(files[4]) + " " + VT::shellQuote(same) + " && echo ok"), "ok\n");
	std::string const other = withPixels(files[4], 777, dir + "/other.dcm");
	auto const original = VT::loadDataset(files[4]);
	std::string const uid = VT::attribute(*original, 0x0008, 0x0018);
	enum class Outcome
	{
		KeptOnce,
		Conflict,
		CopyRefused,
	};
	struct Case
	{
		char const* name;
		std::string const& copy;
		bool injected; // else sent by the PACS in its own association
		bool statesOriginator; // the PACS names its move on every C-STORE
		int wrongOriginator; // on the copy: 0 none, 1 another AE title, 2 another message ID
		Outcome outcome;
	};
	Case const cases[] = {
		{"the same bytes again", same, false, false, 0, Outcome::KeptOnce},
		{"the same bytes again, the move named", same, false, true, 0, Outcome::KeptOnce},
		{"other pixels", other, false, false, 0, Outcome::Conflict},
		{"other pixels, the move named", other, false, true, 0, Outcome::Conflict},
		{"other pixels injected from the PACS's address", other, true, false, 0, Outcome::Conflict},
		{"other pixels naming another AE title", other, false, true, 1, Outcome::CopyRefused},
		{"other pixels naming another C-MOVE", other, false, true, 2, Outcome::CopyRefused},
	};
	for (auto const& c : cases)
		for (bool const copyFirst : {true, false})
		{
			SCOPED_TRACE(std::string(c.name) + (copyFirst ? ", the copy first" : ", the copy last"));
			VT::scriptedEndpoint();
			VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
			pacs.move.statesOriginator = c.statesOriginator;
			if (c.wrongOriginator != 0)
			{
				pacs.move.wrongOriginator = {c.copy};
				pacs.move.wrongAe = c.wrongOriginator == 1;
			}
			auto const inject = [&] {
				VT::injectInstance(c.copy, VT::kScriptedPacsAe, "VXLDCMCLIENT", VT::kScriptedClientPort);
			};
			if (c.injected)
				(copyFirst ? pacs.move.beforeStore : pacs.move.beforeFinal) = inject;
			else
				(copyFirst ? pacs.move.before : pacs.move.after) = {c.copy};
			DatasetCache cache(256);
			VT::ErrorLog errors(cache);
			VT::LogCapture log(Log::Level::Info);
			auto const loaded = cache.load(Filesystem::Url(pacs.seriesUrl()));
			auto const messages = errors.messages();
			auto const anyMessage = [&](std::string const& part) {
				return std::any_of(messages.begin(), messages.end(),
					[&](std::string const& m) { return m.find(part) != std::string::npos; });
			};
			if (c.outcome == Outcome::Conflict)
			{
				EXPECT_TRUE(loaded.empty());
				EXPECT_EQ(cache.size(), 0u);
				EXPECT_TRUE(anyMessage("The instance " + uid + " arrived twice with different content"))
					<< ::testing::PrintToString(messages);
				ASSERT_FALSE(errors.errors.empty());
				EXPECT_EQ(errors.errors.back().type, Dicom::Error::Failure);
				continue;
			}
			ASSERT_EQ(loaded.size(), 5u) << ::testing::PrintToString(messages);
			for (auto const& d : loaded)
			{
				if (VT::attribute(*d, 0x0008, 0x0018) == uid)
				{
					EXPECT_EQ(pixelBytes(*d), pixelBytes(*original));
				}
			}
			for (auto const& e : errors.errors)
			{
				EXPECT_EQ(e.type, Dicom::Error::Warning) << e.message;
			}
			if (c.outcome == Outcome::KeptOnce)
			{
				EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
				EXPECT_EQ(log.count(Log::Level::Info, "DICOM.PACS", "The instance " + uid + " arrived twice"), 1u);
			}
			else
				EXPECT_TRUE(anyMessage("Refused an instance sent for another C-MOVE"))
					<< ::testing::PrintToString(messages);
		}
}

TEST(PacsLoad, CopiesAreJudgedOnWhatArrivedUnderEveryProfile)
{
	// The last slice of five arrives a second time filed under another Patient's Name: pseudonymisation would
	// make the two copies alike, but the verdict is taken on what arrived, under every profile.
	auto const files = VT::makeCtSeries(5, "SCRIPTED-NAMED");
	std::string const dir = VT::scratchDir("named");
	std::string const renamed = dir + "/renamed.dcm";
	{
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(files[4].c_str()).good());
		file.getDataset()->putAndInsertString(DCM_PatientName, "Another^Patient");
		ASSERT_TRUE(file.saveFile(renamed.c_str(), EXS_Unknown).good());
	}
	std::string const uid = VT::attribute(*VT::loadDataset(files[4]), 0x0008, 0x0018);
	for (auto const profile :
		{Dicom::AnonymizationProfile::None, Dicom::AnonymizationProfile::Relaxed, Dicom::AnonymizationProfile::Strict})
	{
		SCOPED_TRACE("profile " + std::to_string(static_cast<int>(profile)));
		VT::scriptedEndpoint();
		VT::setClientSettings("VXLDCMCLIENT", VT::kScriptedClientPort, 5, profile);
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		pacs.move.after = {renamed};
		DatasetCache cache(256);
		VT::ErrorLog errors(cache);
		auto const loaded = cache.load(Filesystem::Url(pacs.seriesUrl()));
		auto const messages = errors.messages();
		EXPECT_TRUE(loaded.empty());
		EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](std::string const& m) {
			return m.find("The instance " + uid + " arrived twice with different content") != std::string::npos;
		})) << ::testing::PrintToString(messages);
	}
	VT::scriptedEndpoint();
}

TEST(PacsLoad, AnInstanceIsTheSameWhateverTransferSyntaxEachCopyCameIn)
{
	// The last instance of five comes twice from the PACS's address, each copy in a transfer syntax of its
	// own; the PACS itself sends only the first four. The instance holds private elements of a creator that
	// no dictionary knows (a pair of US values, whose bytes show the byte order, and a text): read in
	// implicit VR they are bytes, in explicit VR they have their VR; and a sequence of two items, one of them
	// nested. The same content is one instance, however it was encoded, compressed losslessly included, and
	// whether or not its groups state their lengths (at any depth: their values depend on the encoding); a
	// changed pixel, a changed private byte or a changed value in a nested item is other content and fails
	// the load.
	Dicom::registerCodecs();
	DcmRLEEncoderRegistration::registerCodecs();
	auto const files = VT::makeCtSeries(5, "SCRIPTED-SYNTAXES");
	std::string const dir = VT::scratchDir("syntaxes");
	auto const original = VT::loadDataset(files[4]);
	std::string const uid = VT::attribute(*original, 0x0008, 0x0018);
	std::string const cfg = dir + "/lossless.cfg";
	std::ofstream(cfg) << "[[TransferSyntaxes]]\n[Lossless]\nTransferSyntax1 = LocalEndianExplicit\n"
						  "TransferSyntax2 = OppositeEndianExplicit\nTransferSyntax3 = LittleEndianImplicit\n"
						  "TransferSyntax4 = DeflatedLittleEndianExplicit\nTransferSyntax5 = JPEG2000LosslessOnly\n"
						  "TransferSyntax6 = JPEGLSLossless\nTransferSyntax7 = RLELossless\n"
						  "TransferSyntax8 = JPEGLossless:Non-hierarchical-1stOrderPrediction\n"
						  "TransferSyntax9 = JPEGLossless:Non-hierarchical:Process14\n"
						  "[[PresentationContexts]]\n[Storage]\nPresentationContext1 = CTImageStorage\\Lossless\n"
						  "PresentationContext2 = VerificationSOPClass\\Lossless\n"
						  "[[Profiles]]\n[default]\nPresentationContexts = Storage\n";
	struct Copy
	{
		E_TransferSyntax syntax;
		bool changedPixel = false;
		bool changedPrivateByte = false;
		bool groupLengths = false; // every group at every depth states its length
		bool changedNestedValue = false;
		char const* encoder = nullptr; // a lossless encoder that writes the copy again, as it writes it
	};
	struct Case
	{
		char const* name;
		Copy first;
		Copy second;
		bool same;
	};
	Case const cases[] = {
		{"implicit and explicit little endian", {EXS_LittleEndianImplicit}, {EXS_LittleEndianExplicit}, true},
		{"explicit little and big endian", {EXS_LittleEndianExplicit}, {EXS_BigEndianExplicit}, true},
		{"explicit big endian and implicit", {EXS_BigEndianExplicit}, {EXS_LittleEndianImplicit}, true},
		{"deflated and implicit", {EXS_DeflatedLittleEndianExplicit}, {EXS_LittleEndianImplicit}, true},
		{"explicit and JPEG 2000 lossless", {EXS_LittleEndianExplicit}, {EXS_JPEG2000LosslessOnly}, true},
		{"JPEG-LS lossless and implicit", {EXS_JPEGLSLossless}, {EXS_LittleEndianImplicit}, true},
		{"big endian and RLE", {EXS_BigEndianExplicit}, {EXS_RLELossless}, true},
		{"RLE and JPEG 2000 lossless", {EXS_RLELossless}, {EXS_JPEG2000LosslessOnly}, true},
		{"one pixel changed, both explicit", {EXS_LittleEndianExplicit}, {EXS_LittleEndianExplicit, true}, false},
		{"one pixel changed, in JPEG 2000 lossless", {EXS_LittleEndianImplicit}, {EXS_JPEG2000LosslessOnly, true},
			false},
		{"one pixel changed, RLE and JPEG-LS", {EXS_RLELossless, true}, {EXS_JPEGLSLossless}, false},
		{"one private byte changed, implicit", {EXS_LittleEndianExplicit}, {EXS_LittleEndianImplicit, false, true},
			false},
		{"one private byte changed, big endian", {EXS_BigEndianExplicit, false, true}, {EXS_LittleEndianExplicit},
			false},
		{"group lengths in one copy, both explicit", {EXS_LittleEndianExplicit, false, false, true},
			{EXS_LittleEndianExplicit}, true},
		{"group lengths in both, implicit and explicit", {EXS_LittleEndianImplicit, false, false, true},
			{EXS_LittleEndianExplicit, false, false, true}, true},
		{"group lengths in both, big endian and JPEG 2000 lossless", {EXS_BigEndianExplicit, false, false, true},
			{EXS_JPEG2000LosslessOnly, false, false, true}, true},
		{"a nested value changed, group lengths in one copy", {EXS_LittleEndianImplicit, false, false, true},
			{EXS_LittleEndianExplicit, false, false, false, true}, false},
		// Written again by other encoders, which say so: the toolkit's JPEG encoder in Derivation Description.
		{"big endian and JPEG lossless by dcmcjpeg", {EXS_BigEndianExplicit},
			{EXS_LittleEndianExplicit, false, false, false, false, "dcmcjpeg +e1"}, true},
		{"JPEG lossless by dcmcjpeg and JPEG 2000 lossless by gdcmconv",
			{EXS_LittleEndianExplicit, false, false, false, false, "dcmcjpeg +el"},
			{EXS_LittleEndianExplicit, false, false, false, false, "gdcmconv --j2k"}, true},
		{"implicit and JPEG-LS lossless by gdcmconv", {EXS_LittleEndianImplicit},
			{EXS_LittleEndianExplicit, false, false, false, false, "gdcmconv --jpegls"}, true},
		{"one pixel changed, in JPEG lossless by dcmcjpeg", {EXS_LittleEndianExplicit},
			{EXS_LittleEndianExplicit, true, false, false, false, "dcmcjpeg +e1"}, false},
	};
	int made = 0;
	auto const encoded = [&](Copy const& copy) {
		DcmFileFormat file;
		EXPECT_TRUE(file.loadFile(files[4].c_str()).good());
		DcmDataset& dataset = *file.getDataset();
		dataset.putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "VEXALUMA NO DICTIONARY");
		auto* pair = new DcmUnsignedShort(DcmTag(0x0009, 0x1001, EVR_US));
		Uint16 const values[] = {Uint16(copy.changedPrivateByte ? 0x1235 : 0x1234), 0xABCD};
		pair->putUint16Array(values, 2);
		dataset.insert(pair, true);
		dataset.putAndInsertString(DcmTag(0x0009, 0x1002, EVR_LO), "PRIVATE TEXT");
		DcmItem* reference = nullptr;
		EXPECT_TRUE(dataset.findOrCreateSequenceItem(DCM_ReferencedImageSequence, reference, -2).good());
		reference->putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
		reference->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.2.1143.7.1");
		DcmItem* purpose = nullptr;
		EXPECT_TRUE(reference->findOrCreateSequenceItem(DCM_PurposeOfReferenceCodeSequence, purpose, -2).good());
		purpose->putAndInsertString(DCM_CodeValue, copy.changedNestedValue ? "121312" : "121311");
		purpose->putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
		DcmItem* second = nullptr;
		EXPECT_TRUE(dataset.findOrCreateSequenceItem(DCM_ReferencedImageSequence, second, -2).good());
		second->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.2.1143.7.2");
		if (copy.changedPixel)
		{
			DcmElement* pixels = nullptr;
			Uint16* samples = nullptr;
			EXPECT_TRUE(
				dataset.findAndGetElement(DCM_PixelData, pixels).good() && pixels->getUint16Array(samples).good());
			samples[1000] ^= 1;
		}
		if (DcmXfer(copy.syntax).isEncapsulated())
		{
			EXPECT_TRUE(dataset.chooseRepresentation(copy.syntax, nullptr).good());
		}
		std::string const path = dir + "/copy" + std::to_string(made++) + ".dcm";
		EXPECT_TRUE(
			file.saveFile(path.c_str(), copy.syntax, EET_UndefinedLength, copy.groupLengths ? EGL_withGL : EGL_recalcGL)
				.good());
		if (!copy.encoder)
			return path;
		int status = -1;
		std::string const output = VT::runCommand(
			std::string(copy.encoder) + " " + VT::shellQuote(path) + " " + VT::shellQuote(path + ".again") + " 2>&1",
			&status);
		EXPECT_EQ(status, 0) << copy.encoder << ": " << output;
		return path + ".again";
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const first = encoded(c.first);
		std::string const second = encoded(c.second);
		VT::scriptedEndpoint();
		VT::setClientSettings("VXLDCMCLIENT", VT::kScriptedClientPort, 5, Dicom::AnonymizationProfile::None, cfg);
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		pacs.move.send = 4;
		int firstStatus = -1;
		int secondStatus = -1;
		pacs.move.beforeStore = [&] { firstStatus = sendInOneSyntax(first); };
		pacs.move.beforeFinal = [&] { secondStatus = sendInOneSyntax(second); };
		DatasetCache cache(256);
		VT::ErrorLog errors(cache);
		VT::LogCapture log(Log::Level::Info);
		auto const loaded = cache.load(Filesystem::Url(pacs.seriesUrl()));
		auto const messages = errors.messages();
		EXPECT_EQ(firstStatus, STATUS_Success);
		// Every copy is answered before any is compared: the conflict shows in the load, not in the answer.
		EXPECT_EQ(secondStatus, STATUS_Success);
		if (!c.same)
		{
			EXPECT_TRUE(loaded.empty());
			EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](std::string const& m) {
				return m.find("The instance " + uid + " arrived twice with different content") != std::string::npos;
			})) << ::testing::PrintToString(messages);
			continue;
		}
		EXPECT_EQ(loaded.size(), 5u) << ::testing::PrintToString(messages);
		EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
		EXPECT_EQ(log.count(Log::Level::Info, "DICOM.PACS", "The instance " + uid + " arrived twice"), 1u);
	}
	VT::scriptedEndpoint();
}

namespace {

/// Intruders that the storage SCP answers at once, each on a connection of its own that it keeps open until
/// it goes; with the answer each got.
struct IntruderParty
{
	/// `whileServing`: the listener serves the PACS's association while they call, so only those that the SCP
	/// answers without it are among them.
	IntruderParty(std::string const& ourAe, std::string const& pacsAe, std::string const& pacsHost, bool whileServing)
	{
		for (auto& c : VT::intruders(ourAe, pacsAe, pacsHost))
			if (!c.waitsForTheBound && !(whileServing && c.readByTheToolkit))
				cases.push_back(std::move(c));
	}
	/// Connects and sends, each intruder after the one before got its answer (or its wait ran out).
	void run(int port)
	{
		for (auto const& c : cases)
		{
			try
			{
				peers.push_back(std::make_unique<VT::RawPeer>(port, c.from));
			}
			catch (std::exception const& e)
			{
				ADD_FAILURE() << c.name << ": " << e.what();
				return;
			}
			peers.back()->send(c.bytes);
			answers.push_back(peers.back()->receive(std::chrono::milliseconds(1500)));
		}
	}
	/// Checks each answer, and that the load recorded each intruder and nothing else.
	void check(std::vector<std::string> const& messages) const
	{
		ASSERT_EQ(answers.size(), cases.size());
		for (std::size_t i = 0; i < cases.size(); ++i)
		{
			SCOPED_TRACE(cases[i].name);
			EXPECT_EQ(answers[i].type, cases[i].answer)
				<< (answers[i].closed ? "closed without an answer" : "no answer");
			if (answers[i].body.size() == 4)
			{
				EXPECT_EQ(answers[i].body[3], cases[i].reason);
			}
			EXPECT_EQ(std::count(messages.begin(), messages.end(), cases[i].record), 1)
				<< ::testing::PrintToString(messages);
		}
		EXPECT_EQ(messages.size(), cases.size()) << ::testing::PrintToString(messages);
	}
	std::vector<VT::Intruder> cases;
	std::vector<std::unique_ptr<VT::RawPeer>> peers;
	std::vector<VT::RawPeer::Pdu> answers;
};

} // namespace

TEST(PacsLoad, PeersTheScpRefusesBeforeThePacsNeitherHoldItNorDelayTheLoad)
{
	// Every intruder comes before the PACS's store association and keeps its end open after its answer: the
	// PACS's association is accepted within its own 5 s, the load gets everything, each intruder has its record,
	// and the SCP's stop does not wait for its grace time (15 s at our 5 s connection time-out).
	auto const files = VT::makeCtSeries(3, "SCRIPTED-INTRUDERS");
	VT::scriptedEndpoint();
	VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
	pacs.move.storeAssociationTimeout = 5;
	IntruderParty party("VXLDCMCLIENT", VT::kScriptedPacsAe, "127.0.0.1", false);
	pacs.move.beforeStore = [&] { party.run(VT::kScriptedClientPort); };
	DatasetCache cache(256);
	VT::ErrorLog errors(cache);
	auto const start = std::chrono::steady_clock::now();
	auto const loaded = cache.load(Filesystem::Url(pacs.seriesUrl()));
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
	EXPECT_EQ(loaded.size(), 3u);
	party.check(errors.messages());
	for (auto const& e : errors.errors)
		EXPECT_EQ(e.type, Dicom::Error::Warning) << e.message;
}

TEST(PacsLoad, PeersTheScpRefusesDuringARetrievalFromOrthancAreAnsweredAtOnce)
{
	// The intruders call while Orthanc's store association is being served: the first instance's callback (on the
	// SCP's own thread, before that C-STORE is answered) holds the retrieval until every intruder got its
	// answer, so none of them can find the port closed. Each is answered and recorded, and the retrieval then
	// delivers the whole series.
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	Series const s = seriesOnOrthanc(peers, 20, "LOAD-INTRUDERS");
	int const port = peers.port("CLIENT_PORT");
	IntruderParty party(peers.value("CLIENT_AET"), "ORTHANC", "127.0.0.1", true);
	DicomPacsCommunication client(VT::endpoint(peers, "ORTHANC"));
	VT::ErrorLog errors(client);
	std::vector<std::string> arrived; // on the SCP's thread only
	auto const received = [&](std::unique_ptr<DcmDataset> dataset) {
		if (arrived.empty())
			party.run(port);
		arrived.push_back(VT::attribute(*dataset, 0x0008, 0x0018));
	};
	DcmDataset identifier;
	identifier.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
	identifier.putAndInsertString(DCM_StudyInstanceUID, s.study.c_str());
	identifier.putAndInsertString(DCM_SeriesInstanceUID, s.series.c_str());
	client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, identifier, received, nullptr, s.sopUids);
	std::sort(arrived.begin(), arrived.end());
	EXPECT_EQ(arrived, s.sopUids);
	party.check(errors.messages());
}

TEST(PacsLoad, ALoadThatGetsNothingSaysWhetherTheQueryFoundNothingFailedOrWasRefused)
{
	// A miss at each level on the PACS of each kind, a UID that is none, a PACS that refuses the query (it takes no
	// query, or answers it with a refusal or failure status) and one that is not there: nothing is delivered or
	// cached, and the last record says which it was. A malformed UID is not asked of the PACS at all.
	auto& peers = Peers::require({"orthanc", "dcmqrscp", "storescp"});
	VT::useOrthancClientSettings();
	Series const s = seriesOnOrthanc(peers, 1, "LOAD-MISS");
	std::string const orthanc = "pacs://127.0.0.1:" + peers.value("ORTHANC_DICOM_PORT") + "/ORTHANC";
	std::string const archive = "pacs://127.0.0.1:" + peers.value("DCMQR_PORT") + "/DCMQR";
	std::string const storescp = "pacs://127.0.0.1:" + peers.value("STORESCP_PORT") + "/STORESCP";
	std::string const scripted = "pacs://127.0.0.1:" + std::to_string(VT::kScriptedPacsPort) + "/" + VT::kScriptedPacsAe;
	std::string const unknown = "1.2.826.0.1.3680043.9.7133.404";
	std::string const longUid = "1.2." + std::string(61, '7');
	struct Case
	{
		std::string name;
		std::string url;
		std::string record; // how the last record begins
		Uint16 findStatus = 0; // of the scripted PACS
		bool asked = true; // whether a request went to the PACS
	};
	std::string const found = "The query found nothing: the PACS holds no ";
	std::string const refused = "The PACS refused the query: pacs://";
	std::vector<Case> const cases = {
		{"Orthanc, study", orthanc + "?study=" + unknown, found + "study " + unknown + ": pacs://"},
		{"Orthanc, series", orthanc + "?study=" + s.study + "&series=" + unknown,
			found + "series " + unknown + " of the study " + s.study + ": pacs://"},
		{"Orthanc, instance", orthanc + "?study=" + s.study + "&series=" + s.series + "#" + unknown,
			found + "instance " + unknown + " of the series " + s.series + " of the study " + s.study + ": pacs://"},
		{"archive, study", archive + "?study=" + unknown, found + "study " + unknown + ": pacs://"},
		{"archive, series", archive + "?study=" + unknown + "&series=" + unknown + ".1",
			found + "series " + unknown + ".1 of the study " + unknown + ": pacs://"},
		{"archive, instance", archive + "?study=" + unknown + "&series=" + unknown + ".1#" + unknown + ".2",
			found + "instance " + unknown + ".2 of the series " + unknown + ".1 of the study " + unknown + ": pacs://"},
		// What is no UID is not repeated: it may be anything.
		{"letters", orthanc + "?study=1.2.abc",
			"The study UID that the location names is not a valid UID (it holds a character other than a digit or a "
			"dot)",
			0, false},
		{"wildcard", orthanc + "?study=" + s.study + "&series=*",
			"The series UID that the location names is not a valid UID", 0, false},
		{"empty component", orthanc + "?study=" + s.study + "&series=" + s.series + "#1..2",
			"The instance UID that the location names is not a valid UID (it has an empty component)", 0, false},
		{"too long", orthanc + "?study=" + longUid,
			"The study UID that the location names is not a valid UID (it is longer than 64", 0, false},
		{"no query model, series", storescp + "?study=" + unknown + "&series=" + unknown, refused},
		{"no query model, instance", storescp + "?study=" + unknown + "&series=" + unknown + "#" + unknown, refused},
		{"refusal status", scripted + "?study=" + unknown, refused, STATUS_FIND_Refused_OutOfResources},
		{"failure status", scripted + "?study=" + unknown + "&series=" + unknown, refused,
			STATUS_FIND_Failed_UnableToProcess},
		{"nobody there", "pacs://127.0.0.1:1/NOBODY?study=" + unknown, "The query to the PACS failed: pacs://"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name + ": " + c.url);
		std::unique_ptr<VT::ScriptedPacs> pacs;
		if (c.findStatus != 0)
		{
			VT::scriptedEndpoint();
			pacs = std::make_unique<VT::ScriptedPacs>(
				VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, std::vector<std::string>{});
			pacs->findStatus = c.findStatus;
		}
		else
			VT::useOrthancClientSettings();
		DatasetCache cache(256);
		VT::ErrorLog errors(cache);
		VT::LogCapture log(Log::Level::Debug);
		EXPECT_TRUE(cache.load(Filesystem::Url(c.url)).empty());
		EXPECT_EQ(cache.size(), 0u);
		auto const messages = errors.messages();
		ASSERT_FALSE(messages.empty());
		EXPECT_EQ(messages.back().rfind(c.record, 0), 0u) << ::testing::PrintToString(messages);
		EXPECT_EQ(errors.errors.back().type, Dicom::Error::Failure);
		std::size_t const requests = log.count(Log::Level::Debug, "DICOM.PACS", "C-FIND to ") +
			log.count(Log::Level::Debug, "DICOM.PACS", "C-MOVE to ");
		EXPECT_EQ(requests > 0, c.asked) << requests;
	}
}
