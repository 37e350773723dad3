// The client against a real DICOMweb server on loopback: Orthanc with its DICOMweb plug-in (scripts/peers),
// compared with what was stored, with Orthanc's own answers, with findscu and with pydicom.
#include "WebTestSupport.h"

#include "Common/Peers.h"
#include "Common/TestData.h"

#include "Dicom/WebClient.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <functional>
#include <thread>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using nlohmann::json;
namespace VT = Vexaluma::Test;
using VT::pixelBytes;
using VT::textOf;

namespace {

// The peers of this process live in a network namespace of its own with only loopback (where allowed), made
// before any thread starts.
bool const g_privateNetwork = VT::enterPrivateNetwork();

/// What the tests store: a three-instance series made from CT_small (new study, series and instance UIDs, and a
/// Patient ID of this run's own, so that a search finds this run's study whatever earlier runs stored on the
/// same server), CT_small and MR_small as they are. Keyed by SOP Instance UID: pixel data bytes.
struct StoredData
{
	std::string dir;
	std::vector<std::string> files;
	std::string studyUid;
	std::string seriesUid;
	std::string patientId;
	std::vector<std::string> seriesSops;
	std::map<std::string, std::string> pixels;

	StoredData()
	{
		dir = VT::makeScratchDir("web-orthanc-data");
		char uid[100];
		studyUid = dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT);
		seriesUid = dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT);
		// The study UID's last digits differ from run to run (process, time and counter).
		patientId = "WEB-" + studyUid.substr(studyUid.size() - std::min<std::size_t>(studyUid.size(), 24));
		for (int i = 1; i <= 3; ++i)
		{
			DcmFileFormat file;
			if (file.loadFile(VT::pydicomFile("CT_small.dcm").c_str()).bad())
				throw std::runtime_error("cannot read CT_small.dcm");
			DcmDataset& ds = *file.getDataset();
			std::string const sop = dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
			ds.putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
			ds.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
			ds.putAndInsertString(DCM_SOPInstanceUID, sop.c_str());
			file.getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPInstanceUID, sop.c_str());
			ds.putAndInsertString(DCM_PatientID, patientId.c_str());
			ds.putAndInsertString(DCM_InstanceNumber, std::to_string(i).c_str());
			std::string const path = dir + "/series" + std::to_string(i) + ".dcm";
			if (file.saveFile(path.c_str(), ds.getOriginalXfer()).bad())
				throw std::runtime_error("cannot write " + path);
			files.push_back(path);
			seriesSops.push_back(sop);
		}
		files.push_back(VT::pydicomFile("CT_small.dcm"));
		files.push_back(VT::pydicomFile("MR_small.dcm"));
		for (auto const& path : files)
		{
			DcmFileFormat file;
			file.loadFile(path.c_str());
			file.loadAllDataIntoMemory();
			pixels[textOf(*file.getDataset(), DCM_SOPInstanceUID)] = pixelBytes(*file.getDataset());
		}
	}
	~StoredData() { VT::runCommand("rm -rf " + VT::shellQuote(dir)); }

	void storeOn(int dicomPort) const
	{
		std::string command = "storescu -aet WEBTEST -aec ORTHANC 127.0.0.1 " + std::to_string(dicomPort);
		for (auto const& f : files)
			command += " " + VT::shellQuote(f);
		int code = 0;
		std::string const output = VT::runCommand(command + " 2>&1", &code);
		if (code != 0)
			throw std::runtime_error("storescu failed: " + output);
	}
};

class OrthancWebTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
			unsetenv(name);
		s_data = new StoredData();
		auto& peers = VT::Peers::require({"orthanc"});
		s_data->storeOn(peers.port("ORTHANC_DICOM_PORT"));
		s_url = peers.value("ORTHANC_URL") + "/dicom-web";
	}
	static void TearDownTestSuite()
	{
		delete s_data;
		s_data = nullptr;
	}

	static WebClient client() { return WebClient(Filesystem::Url(s_url)); }
	static json getJson(std::string const& pathAndQuery, std::string const& saveAs = {})
	{
		std::string const out = saveAs.empty() ? s_data->dir + "/answer.json" : saveAs;
		int code = 0;
		VT::runCommand("curl -sf -o " + VT::shellQuote(out) + " -H 'Accept: application/dicom+json' " +
				VT::shellQuote(s_url + pathAndQuery),
			&code);
		if (code != 0)
			throw std::runtime_error("curl failed for " + pathAndQuery);
		return json::parse(VT::readFileBytes(out));
	}

	static inline StoredData* s_data = nullptr;
	static inline std::string s_url;
};

TEST_F(OrthancWebTest, RetrievedStudiesSeriesAndInstancesAreTheStoredFiles)
{
	auto const c = client();
	std::string const seriesPath = "/studies/" + s_data->studyUid + "/series/" + s_data->seriesUid;
	std::vector<std::string> const paths = {
		"/studies/" + s_data->studyUid, seriesPath, seriesPath + "/instances/" + s_data->seriesSops[1]};
	for (auto const& path : paths)
	{
		SCOPED_TRACE(path);
		auto const result = c.downloadInstances(path);
		ASSERT_TRUE(result.hasValue()) << result.error().message();
		// As many datasets as the server lists for the same resource.
		std::string const listing = path.find("/instances/") == std::string::npos ? path + "/instances" : path;
		std::size_t const held = path.find("/instances/") == std::string::npos ? getJson(listing).size() : 1u;
		ASSERT_EQ(result.value().size(), held);
		std::set<std::string> sops;
		for (auto const& dataset : result.value())
		{
			std::string const sop = textOf(*dataset, DCM_SOPInstanceUID);
			sops.insert(sop);
			ASSERT_TRUE(s_data->pixels.count(sop)) << sop;
			EXPECT_EQ(pixelBytes(*dataset), s_data->pixels.at(sop)) << sop;
		}
		if (held == 3u)
			EXPECT_EQ(sops, std::set<std::string>(s_data->seriesSops.begin(), s_data->seriesSops.end()));
		else
			EXPECT_EQ(*sops.begin(), s_data->seriesSops[1]);
	}

	// An instance found by a search is retrieved through its item.
	auto const found = c.getInstances(seriesPath, "", true);
	ASSERT_TRUE(found.hasValue()) << found.error().message();
	ASSERT_EQ(found.value().size(), 3u);
	DcmItem item = found.value()[2];
	auto const one = c.downloadInstance(item);
	ASSERT_TRUE(one.hasValue()) << one.error().message();
	ASSERT_EQ(one.value().size(), 1u);
	EXPECT_EQ(textOf(*one.value()[0], DCM_SOPInstanceUID), textOf(item, DCM_SOPInstanceUID));

	auto const missing = c.downloadInstances("/studies/1.2.3.4.5.6.7");
	ASSERT_FALSE(missing.hasValue());
	EXPECT_EQ(missing.error().statusCode(), 404);
}

TEST_F(OrthancWebTest, StudySearchesAgreeWithTheServersOwnAnswerAndWithFindscu)
{
	auto const c = client();
	// CT_small is stored as it is, with the same UIDs by every run: the server holds its study once.
	for (std::string const& patientId : {s_data->patientId, std::string("1CT1")})
	{
		SCOPED_TRACE(patientId);
		auto const found = c.getStudies("PatientID=" + patientId, true);
		ASSERT_TRUE(found.hasValue()) << found.error().message();
		std::set<std::string> ours;
		for (auto item : found.value())
			ours.insert(textOf(item, DCM_StudyInstanceUID));

		std::set<std::string> servers;
		for (auto const& match : getJson("/studies?PatientID=" + patientId))
			servers.insert(match.at("0020000D").at("Value").at(0).get<std::string>());

		auto& peers = VT::Peers::require({"orthanc"});
		std::string const findDir = VT::makeScratchDir("web-findscu");
		VT::runCommand("findscu -S -X -od " + VT::shellQuote(findDir) + " -aet WEBTEST -aec ORTHANC 127.0.0.1 " +
			std::to_string(peers.port("ORTHANC_DICOM_PORT")) +
			" -k QueryRetrieveLevel=STUDY -k StudyInstanceUID -k PatientID=" + patientId + " 2>&1");
		std::string const uids = VT::runCommand("for f in " + VT::shellQuote(findDir) +
			"/*; do dcmdump +P StudyInstanceUID \"$f\" | sed -e 's/.*\\[//' -e 's/\\].*//'; done");
		std::set<std::string> findscu;
		std::istringstream lines(uids);
		for (std::string line; std::getline(lines, line);)
			if (!line.empty())
				findscu.insert(line);
		VT::runCommand("rm -rf " + VT::shellQuote(findDir));

		EXPECT_EQ(ours.size(), 1u);
		EXPECT_EQ(ours, servers);
		EXPECT_EQ(ours, findscu);
	}
}

TEST_F(OrthancWebTest, FullSearchItemsHoldWhatPydicomReadsFromTheSameAnswers)
{
	auto const c = client();
	std::string const studyPath = "/studies/" + s_data->studyUid;
	struct Level
	{
		std::string path;
		std::function<WebClient::ItemsResult()> search;
	};
	std::vector<Level> const levels = {
		{"/studies?PatientID=" + s_data->patientId,
			[&] { return c.getStudies("PatientID=" + s_data->patientId, false); }},
		{studyPath + "/series", [&] { return c.getSeries(studyPath, "", false); }},
		{studyPath + "/series/" + s_data->seriesUid + "/instances?includefield=all",
			[&] { return c.getInstances(studyPath + "/series/" + s_data->seriesUid, "includefield=all", false); }},
	};
	std::size_t compared = 0;
	for (auto const& level : levels)
	{
		SCOPED_TRACE(level.path);
		std::string const saved = s_data->dir + "/level.json";
		getJson(level.path, saved);
		json const reference = VT::pydicomJsonValues({saved}).at(saved);
		auto result = level.search();
		ASSERT_TRUE(result.hasValue()) << result.error().message();
		auto& items = result.value();
		ASSERT_EQ(items.size(), reference.size());
		// The answer's order is the server's; pair by the most specific UID.
		for (auto& item : items)
		{
			auto const match = std::find_if(reference.begin(), reference.end(), [&](json const& r) {
				for (char const* key : {"00080018", "0020000E", "0020000D"})
					if (r.contains(key))
						return r[key]["values"][0] ==
							textOf(item,
								DcmTagKey(static_cast<Uint16>(std::stoul(std::string(key).substr(0, 4), nullptr, 16)),
									static_cast<Uint16>(std::stoul(std::string(key).substr(4), nullptr, 16))));
				return false;
			});
			ASSERT_NE(match, reference.end());
			compared += VT::expectSameAsPydicom(item, *match);
		}
	}
	EXPECT_GT(compared, 20u);
}

// The server's whole description of its instances (sequences, private attributes with their VRs, bytes behind
// links), given to the client as a search answer, comes through whole: every attribute with the VR the answer
// gives, sequences with their items, and the values that pydicom reads from the same text.
TEST_F(OrthancWebTest, TheServersFullInstanceDescriptionsComeThroughAsSearchMatches)
{
	std::string const seriesPath = "/studies/" + s_data->studyUid + "/series/" + s_data->seriesUid;
	std::string const saved = s_data->dir + "/metadata.json";
	json const answer = getJson(seriesPath + "/metadata", saved);
	ASSERT_EQ(answer.size(), 3u);
	VT::CraftedServer server("web-metadata");
	server.route("/described/studies", {{"body", VT::readFileBytes(saved)}});
	auto result = WebClient(Filesystem::Url(server.baseUrl() + "/described")).getStudies("", false);
	ASSERT_TRUE(result.hasValue()) << result.error().message();
	auto& items = result.value();
	ASSERT_EQ(items.size(), answer.size());
	json const reference = VT::pydicomJsonValues({saved}).at(saved);
	std::size_t sequences = 0;
	std::size_t privates = 0;
	std::size_t linked = 0;
	for (std::size_t i = 0; i < items.size(); ++i)
	{
		SCOPED_TRACE(textOf(items[i], DCM_SOPInstanceUID));
		for (auto const& [name, attribute] : answer[i].items())
		{
			SCOPED_TRACE(name);
			DcmTagKey const key(static_cast<Uint16>(std::stoul(name.substr(0, 4), nullptr, 16)),
				static_cast<Uint16>(std::stoul(name.substr(4, 4), nullptr, 16)));
			DcmElement* element = nullptr;
			ASSERT_TRUE(items[i].findAndGetElement(key, element).good() && element) << "missing";
			EXPECT_EQ(element->getTag().getVR().getValidVRName(), attribute.at("vr").get<std::string>());
			privates += key.isPrivate() ? 1 : 0;
			if (attribute.contains("BulkDataURI"))
			{
				// The link is not followed: an empty element of the VR stands for the bytes.
				EXPECT_EQ(element->getLength(), 0u);
				++linked;
			}
			if (element->ident() == EVR_SQ)
			{
				EXPECT_EQ(
					static_cast<DcmSequenceOfItems*>(element)->card(), attribute.value("Value", json::array()).size());
				++sequences;
			}
		}
		EXPECT_GT(VT::expectSameAsPydicom(items[i], reference.at(i)), 100u);
	}
	EXPECT_GT(sequences, 0u);
	EXPECT_GT(privates, 100u);
	EXPECT_GT(linked, 0u);
}

// Orthanc with a registered user: the client's authorization and its renewal against a real server.
TEST(OrthancWebAuthorization, CredentialsAreSentAndRenewedWithinTheAttemptLimit)
{
	VT::PeerSet peers({"orthanc"},
		{{"ORTHANC_CONFIG_JSON", R"({"AuthenticationEnabled": true, "RegisteredUsers": {"alice": "secret"}})"}}, 0);
	std::string const url = peers.value("ORTHANC_URL") + "/dicom-web";
	std::string const good = "Basic YWxpY2U6c2VjcmV0"; // alice:secret
	std::string const bad = "Basic YWxpY2U6d3Jvbmc="; // alice:wrong

	WebClient anonymous{Filesystem::Url(url)};
	auto const refused = anonymous.getStudies("", true);
	ASSERT_FALSE(refused.hasValue());
	EXPECT_EQ(refused.error().statusCode(), 401);
	EXPECT_EQ(refused.error().message(), "Server authorization failed");

	WebClient fixed{Filesystem::Url(url)};
	fixed.setAuthorizationHeader(good);
	auto const accepted = fixed.getStudies("", true);
	EXPECT_TRUE(accepted.hasValue()) << accepted.error().message();

	WebClient renewing{Filesystem::Url(url)};
	auto wrongOnce =
		std::make_shared<VT::ScriptedProvider>(std::vector<std::string>{bad, good}, std::vector<bool>{true});
	renewing.setAuthorizationProvider(wrongOnce);
	auto const renewed = renewing.downloadInstances("/studies/1.2.3");
	ASSERT_FALSE(renewed.hasValue());
	EXPECT_EQ(renewed.error().statusCode(), 404); // authorized, and nothing stored under that UID
	EXPECT_EQ(wrongOnce->valueCalls, 2);
	EXPECT_EQ(wrongOnce->retryAttempts, std::vector<int>{1});

	WebClient stubborn{Filesystem::Url(url)};
	auto alwaysWrong =
		std::make_shared<VT::ScriptedProvider>(std::vector<std::string>{bad}, std::vector<bool>(20, true));
	stubborn.setAuthorizationProvider(alwaysWrong);
	auto const bounded = stubborn.getStudies("", true);
	ASSERT_FALSE(bounded.hasValue());
	EXPECT_EQ(bounded.error().statusCode(), 401);
	EXPECT_EQ(alwaysWrong->valueCalls, stubborn.maxAuthorizationAttempts());
	EXPECT_EQ(alwaysWrong->retryAttempts, (std::vector<int>{1, 2, 3, 4}));
}

} // namespace
