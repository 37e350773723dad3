// http(s) locations loaded through the dataset cache: against a loopback server with crafted answers (paths,
// records, authorization, secrets, pseudonymisation) and against Orthanc (what was stored comes back, also as
// image sets through the host).
#include "WebTestSupport.h"

#include "Common/HostRun.h"
#include "Common/LogCapture.h"
#include "Common/Peers.h"
#include "Common/RepeatedInstances.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomPluginSettings.h"

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using nlohmann::json;
namespace VT = Vexaluma::Test;
using VT::CraftedServer;
using VT::pixelBytes;
using VT::textOf;

namespace {

// The call sits in a namespace-scope initializer, so it runs during static initialisation, before
// any test of this file starts.
bool const g_privateNetwork = VT::enterPrivateNetwork();

/// Records what the cache reports.
struct Records
{
	// The handler lambda captures this, so every Error the cache reports while this object lives
	// is appended to list. The returned handle is kept so that the destructor can remove exactly
	// this handler.
	explicit Records(DatasetCache& cache)
		: cache(cache)
	{
		handle = cache.registerErrorHandler([this](Error const& e) { list.push_back(e); });
	}
	// Each test declares its Records after the cache it watches. Locals are destroyed in reverse
	// order, so this unregistration runs while the cache still exists.
	~Records() { cache.unregisterErrorHandler(handle); }
	DatasetCache& cache;
	// An opaque token from registerErrorHandler. It is only handed back to unregisterErrorHandler.
	void* handle = nullptr;
	std::vector<Error> list;
};

/// A provider whose every answer is scripted: header values per request (the last repeats), answers to the
/// web client's retry question, and answers to the cache's authorization question (true beyond the list),
/// whose reasons it keeps.
class Provider : public Network::AuthorizationProvider
{
public:
	// Each vector scripts one question. An empty vector gives the default answer for that
	// question: no header, no retry, and agreement.
	Provider(std::vector<std::string> values, std::vector<bool> retries, std::vector<bool> authorize)
		: m_values(std::move(values))
		, m_retries(std::move(retries))
		, m_authorize(std::move(authorize))
	{}
	// Header values are handed out in order, and the last one repeats. With {"Basic bad", "Basic
	// good"}, the first call gives bad and the second and later calls give good. With no values
	// the header is empty.
	std::string authorizationHeader(Filesystem::Url const&) override
	{
		if (m_values.empty())
			return {};
		return m_values[std::min(m_next++, m_values.size() - 1)];
	}
	// Attempts are read as counted from 1: attempt 1 reads m_retries[0]. Any attempt past the list
	// is answered false. So with {false} or with an empty list, the client never retries.
	bool shouldRetryAfterUnauthorized(Filesystem::Url const&, int attempt) override
	{
		return attempt - 1 < static_cast<int>(m_retries.size()) && m_retries[attempt - 1];
	}
	// Every question is logged before it is answered, so tests can compare reasons and urls
	// afterwards. The n-th question gets m_authorize[n-1], and true once the list is used up. With
	// {true, false}, the first question is agreed, the second refused and the third agreed.
	bool authorizeRequest(Filesystem::Url const& url, std::string const& reason) override
	{
		urls.push_back(url.string());
		reasons.push_back(reason);
		return reasons.size() > m_authorize.size() || m_authorize[reasons.size() - 1];
	}
	// These are public so that a test can read them through its shared_ptr after the cache has
	// finished loading.
	std::vector<std::string> urls;
	std::vector<std::string> reasons;

private:
	std::vector<std::string> m_values;
	std::vector<bool> m_retries;
	std::vector<bool> m_authorize;
	// The index of the next header value. It grows on every header request; the std::min in
	// authorizationHeader keeps the lookup on the last value.
	std::size_t m_next = 0;
};

// Cancels only when a task described exactly as "Downloading..." starts. Any task with another
// description runs untouched, so this cuts the load at its transfer step.
class CancellingProgress : public Progress
{
protected:
	void onTaskStarted(TaskState const& state) override
	{
		if (state.description == "Downloading...")
			cancel();
	}
};

/// A settings store of the test's own for as long as it lives.
class OwnSettings
{
public:
	// The current storage file is saved before the switch, so the destructor can put it back.
	// Copying is deleted so that the restore happens exactly once.
	explicit OwnSettings(std::string const& file)
		: m_previous(GlobalSettings::storageFile())
	{
		GlobalSettings::setStorageFile(file);
	}
	~OwnSettings() { GlobalSettings::setStorageFile(m_previous); }
	OwnSettings(OwnSettings const&) = delete;
	OwnSettings& operator=(OwnSettings const&) = delete;

private:
	Filesystem::Path m_previous;
};

/// What the IO algorithm made of one multipart answer of `files`, served at /studies/`number`.
struct AnswerLoad
{
	// Stays -1 unless loadAnswer copies the algorithm's status after compute.
	int status = -1;
	std::vector<std::string> records;
	OwningDataList output;
	// A view into output, valid only while this AnswerLoad and its output live.
	std::vector<SharedImageSet*> images() const { return output.dataListView().getImages(); }
	// Counts the records that contain text as a substring. Tests expect exactly 1, so a message
	// that was reported twice also fails them.
	long has(std::string const& text) const
	{
		return std::count_if(records.begin(), records.end(),
			[&](std::string const& r) { return r.find(text) != std::string::npos; });
	}
};

// Reads each file whole and serves the files as one multipart body, with boundary b, at
// /studies/number. It then runs a read-mode DicomIOAlgorithmFile on that location and collects its
// status, its caught error messages and its output. Callers pass a new number on each call, so the
// path and the body file name differ between loads.
AnswerLoad loadAnswer(CraftedServer& server, int number, std::vector<std::string> const& files)
{
	std::vector<std::string> parts;
	for (std::string const& file : files)
		parts.push_back(VT::readFileBytes(file));
	// Every load of a test gets its own path, so an earlier route cannot answer a later load.
	std::string const path = "/studies/" + std::to_string(number);
	server.route(path, {{"headers", {{"Content-Type", "multipart/related; type=\"application/dicom\"; boundary=b"}}},
						   {"body_file", server.bodyFile("answer" + std::to_string(number), VT::multipartBody("b", parts))}});
	DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
	algorithm.setLocation(server.baseUrl() + path);
	algorithm.compute();
	AnswerLoad loaded;
	loaded.status = algorithm.status();
	// Only the message of each caught error is kept, because the tests match on text alone.
	for (auto const& e : algorithm.caughtErrors())
		loaded.records.push_back(e.message);
	// takeOutput moves the data out of the algorithm, which is destroyed when this function
	// returns.
	loaded.output = algorithm.takeOutput();
	return loaded;
}

class HttpLocation : public ::testing::Test
{
protected:
	// Proxy variables are removed once per suite. Requests to the loopback server then go straight
	// to it rather than through a proxy taken from the environment.
	static void SetUpTestSuite()
	{
		for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
			unsetenv(name);
	}

	// The DicomPluginSettings object dies at the end of this function. The tests that call it rely
	// on the profile staying in the test's settings store, because their later loads are expected
	// to follow it.
	static void setProfile(AnonymizationProfile profile)
	{
		DicomPluginSettings settings;
		settings.p_anonymisePatients = profile;
	}

	/// Serves CT_small and MR_small as one multipart answer at the path.
	static void serveTwo(CraftedServer& server, std::string const& path)
	{
		std::string const body = VT::multipartBody("b",
			{VT::readFileBytes(VT::pydicomFile("CT_small.dcm")), VT::readFileBytes(VT::pydicomFile("MR_small.dcm"))});
		server.route(path,
			{{"headers", {{"Content-Type", "multipart/related; type=\"application/dicom\"; boundary=b"}}},
				{"body_file", server.bodyFile("two" + std::to_string(std::hash<std::string>()(path)), body)}});
	}

	// Declared before m_settings, so the scratch directory exists before the settings file inside
	// it is chosen, and it is removed only after that store has been given back.
	VT::ScratchDir m_dir{"web-location"};
	OwnSettings m_settings{m_dir.file("settings.json")};
};

// Each case's location carries user info, a query and a fragment. The server must see only the
// plain path, with an empty query and no authorization header.
TEST_F(HttpLocation, TheServerIsEverythingBeforeTheLastStudiesAndOnlyTheResourceIsAsked)
{
	CraftedServer server("web-split");
	struct Case
	{
		std::string path; // of the location
		std::string requested;
	};
	std::vector<Case> const cases = {
		{"/dicom-web/studies/1.2/series/3.4", "/dicom-web/studies/1.2/series/3.4"},
		{"/a/studies/x/studies/1", "/a/studies/x/studies/1"},
		{"/studies/9", "/studies/9"},
		{"/wado/studies/5/series/6/instances/7", "/wado/studies/5/series/6/instances/7"},
	};
	// All routes are registered before the first load, so each case finds its answer no matter the
	// order.
	for (auto const& c : cases)
		serveTwo(server, c.requested);
	std::string const host = server.baseUrl().substr(std::string("http://").size());
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.path);
		// Requests are counted relative to this point, so the loads of earlier cases do not affect
		// the checks.
		std::size_t const before = server.requests().size();
		DatasetCache cache(64);
		Records records(cache);
		// User, password, query and fragment never reach the server: credentials come from a provider alone.
		std::vector<std::string> fileNames{"stale"};
		auto const datasets =
			cache.load(Filesystem::Url("http://user:pw@" + host + c.path + "?access_token=abc#f"), &fileNames);
		// Two datasets, because serveTwo puts CT_small and MR_small in every answer.
		ASSERT_EQ(datasets.size(), 2u);
		EXPECT_TRUE(records.list.empty());
		// Each dataset is named by the location as records show it, so that records can say where it came from.
		EXPECT_EQ(fileNames, std::vector<std::string>(2, "http://" + host + c.path + "#..."));
		auto const requests = server.requests();
		ASSERT_EQ(requests.size(), before + 1);
		EXPECT_EQ(requests.back()["path"], c.requested);
		EXPECT_EQ(requests.back()["query"], "");
		EXPECT_FALSE(requests.back()["headers"].contains("authorization"));
		// Nothing is kept: the same location is asked again.
		EXPECT_EQ(cache.size(), 0u);
		// The second load uses the location without user info or query. It must still cost exactly
		// one more request, checked on the next line.
		EXPECT_EQ(cache.load(Filesystem::Url("http://" + host + c.path)).size(), 2u);
		EXPECT_EQ(server.requests().size(), before + 2);
	}
}

// The same CT is loaded first without pseudonymisation and then with the Strict profile. The web
// result is compared with both the untouched file and a file load under the same profile.
TEST_F(HttpLocation, RetrievedDatasetsArePseudonymisedOnceLikeAFileLoad)
{
	CraftedServer server("web-pseudonym");
	serveTwo(server, "/dicom-web/studies/1");
	std::string const ct = VT::pydicomFile("CT_small.dcm");
	auto const original = VT::loadDicomFile(ct);
	Filesystem::Url const location(server.baseUrl() + "/dicom-web/studies/1");

	// The None load sits in its own block, so its cache is gone before the profile is switched to
	// Strict.
	setProfile(AnonymizationProfile::None);
	{
		DatasetCache cache(64);
		auto const plain = cache.load(location);
		ASSERT_EQ(plain.size(), 2u);
		EXPECT_EQ(textOf(*plain[0], DCM_PatientName), textOf(*original, DCM_PatientName));
		EXPECT_EQ(textOf(*plain[0], DCM_SOPInstanceUID), textOf(*original, DCM_SOPInstanceUID));
	}

	setProfile(AnonymizationProfile::Strict);
	DatasetCache cache(64);
	auto const web = cache.load(location);
	ASSERT_EQ(web.size(), 2u);
	// A file load through the same cache gives the reference that the web dataset must match tag
	// for tag.
	auto const file = cache.loadFromFile(ct);
	ASSERT_TRUE(file);
	// The same replacements as the file road gives the same instance: pseudonymised exactly once.
	EXPECT_TRUE(String::startsWith(textOf(*web[0], DCM_PatientName), "Patient ")) << textOf(*web[0], DCM_PatientName);
	EXPECT_EQ(textOf(*web[0], DCM_PatientName), textOf(*file, DCM_PatientName));
	EXPECT_NE(textOf(*web[0], DCM_SOPInstanceUID), textOf(*original, DCM_SOPInstanceUID));
	EXPECT_EQ(textOf(*web[0], DCM_SOPInstanceUID), textOf(*file, DCM_SOPInstanceUID));
	// Only tags are replaced; the pixel data must stay byte for byte as in the original file.
	EXPECT_EQ(pixelBytes(*web[0]), pixelBytes(*original));
}

// Each failing location must end in exactly one record with the expected code and message start.
// Neither the record nor any log line may contain the password or the query token.
TEST_F(HttpLocation, FailuresBecomeOneRecordWithoutSecrets)
{
	CraftedServer server("web-records");
	// This route answers only to "Basic good". No provider is set here, so the request goes out
	// without that header and is refused.
	server.route("/dicom-web/studies/locked", {{"auth", "Basic good"}, {"body", ""}});
	server.route("/dicom-web/studies/broken", {{"status", 500}, {"body", "server broke"}});
	std::string const host = server.baseUrl().substr(std::string("http://").size());
	// The form in which records are expected to show the server: scheme and host, with no user
	// info.
	std::string const shown = server.baseUrl();
	struct Case
	{
		std::string path;
		int code;
		std::string message; // the start of the record's text
		std::size_t requests;
	};
	// The counts differ by case. A path without a /studies segment is refused before any request
	// is sent (0 requests). Every other case sends one request, and the server's status and body
	// text are quoted in the record.
	std::vector<Case> const cases = {
		// User information and the query never reach the text.
		{"/dicom-web/series/1", Error::BadLocation,
			"The URL " + shown + "/dicom-web/series/1 is not a valid DICOMweb endpoint (i.e. containing /studies)", 0},
		{"/dicom-web/studiesX", Error::FailedHttpRequest, "Could not get " + shown + "/dicom-web/studiesX. ", 1},
		{"/dicom-web/studies/unknown", Error::FailedHttpRequest,
			"Could not get " + shown + "/dicom-web/studies/unknown. (No text) (Status: 404)", 1},
		{"/dicom-web/studies/broken", Error::FailedHttpRequest,
			"Could not get " + shown + "/dicom-web/studies/broken. server broke (Status: 500)", 1},
		{"/dicom-web/studies/locked", Error::HttpUnauthorized, "Server authorization failed", 1},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.path);
		std::size_t const before = server.requests().size();
		DatasetCache cache(64);
		Records records(cache);
		// Collects the log lines written during this load, so the loop below can check that no
		// secret reached them.
		VT::LogCapture log;
		EXPECT_TRUE(cache.load(Filesystem::Url("http://user:secret-pw@" + host + c.path + "?token=tok-1")).empty());
		ASSERT_EQ(records.list.size(), 1u);
		EXPECT_EQ(records.list[0].code, c.code);
		EXPECT_EQ(records.list[0].type, Error::Failure);
		// Only the start of the message is compared, so text after the pinned part, as in the
		// studiesX case, may vary.
		EXPECT_EQ(records.list[0].message.substr(0, c.message.size()), c.message);
		EXPECT_EQ(server.requests().size() - before, c.requests);
		for (auto const& record : log.records())
		{
			EXPECT_EQ(record.message.find("secret-pw"), std::string::npos) << record.message;
			EXPECT_EQ(record.message.find("tok-1"), std::string::npos) << record.message;
		}
		EXPECT_EQ(records.list[0].message.find("secret-pw"), std::string::npos);
		EXPECT_EQ(records.list[0].message.find("user@"), std::string::npos);
	}
}

// Each case scripts a Provider and pins the number of datasets, the record, the number of requests
// and the reasons in the order the cache gave them to authorizeRequest.
TEST_F(HttpLocation, AProviderIsAskedBeforeEachRoundAndRenewsAfterARefusalWithinABound)
{
	CraftedServer server("web-provider");
	serveTwo(server, "/studies/1");
	// The same answer, for the right credentials only.
	json route = json::parse(VT::readFileBytes(server.dir() + "/routes.json")).at("/studies/1");
	route["auth"] = "Basic good";
	server.route("/studies/1", route);
	std::string const location = server.baseUrl() + "/studies/1";

	struct Case
	{
		char const* name;
		std::vector<std::string> values;
		std::vector<bool> retries;
		std::vector<bool> authorize;
		std::size_t datasets;
		// Either -1 or the Error code that the single record must carry.
		int record; // -1 for none
		std::size_t requests;
		std::vector<std::string> reasons;
	};
	std::string const refused = "Server authorization failed";
	// A trace of the third case: the first request carries "Basic bad" and gets refused. The retry
	// list answers false, so the client gives up. The cache then asks authorizeRequest with the
	// refusal as reason; the empty list agrees. The second request carries "Basic good", so there
	// are 2 requests and reasons {"", refused}. In the last case every request is refused, and the
	// expected counts are 15 requests over three authorizations before one HttpUnauthorized
	// record.
	std::vector<Case> const cases = {
		{"refused by the provider: nothing is asked or recorded", {"Basic good"}, {}, {false}, 0, -1, 0, {""}},
		{"right at once", {"Basic good"}, {}, {}, 2, -1, 1, {""}},
		{"wrong, the client gives up, the provider renews", {"Basic bad", "Basic good"}, {false}, {}, 2, -1, 2,
			{"", refused}},
		{"renewal refused after the server's refusal", {"Basic bad"}, {false}, {true, false}, 0, -1, 1, {"", refused}},
		{"always wrong, always agreeing: bounded, then recorded", {"Basic bad"}, std::vector<bool>(10, true), {}, 0,
			Error::HttpUnauthorized, 15, {"", refused, refused}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::size_t const before = server.requests().size();
		DatasetCache cache(64);
		Records records(cache);
		// A new provider for each case, so its header index and its logged reasons start empty.
		auto const provider = std::make_shared<Provider>(c.values, c.retries, c.authorize);
		cache.setAuthorizationProvider(provider);
		EXPECT_EQ(cache.load(Filesystem::Url(location)).size(), c.datasets);
		if (c.record < 0)
			EXPECT_TRUE(records.list.empty());
		else
		{
			ASSERT_EQ(records.list.size(), 1u);
			EXPECT_EQ(records.list[0].code, c.record);
			EXPECT_EQ(records.list[0].message, refused);
		}
		EXPECT_EQ(server.requests().size() - before, c.requests);
		EXPECT_EQ(provider->reasons, c.reasons);
		// Every authorization question must name the plain location, with nothing added to it.
		for (auto const& url : provider->urls)
			EXPECT_EQ(url, location);
	}
}

// A cancel during the download must give no datasets and exactly one DataNotCreated record that
// names the location.
TEST_F(HttpLocation, ACancelledDownloadGivesNothingAndSaysSo)
{
	CraftedServer server("web-cancel");
	serveTwo(server, "/studies/1");
	DatasetCache cache(64);
	Records records(cache);
	// Passed as the load's progress, so the cancel fires when the download task starts.
	CancellingProgress progress;
	EXPECT_TRUE(cache.load(Filesystem::Url(server.baseUrl() + "/studies/1"), nullptr, &progress).empty());
	ASSERT_EQ(records.list.size(), 1u);
	EXPECT_EQ(records.list[0].code, Error::DataNotCreated);
	EXPECT_EQ(records.list[0].message, "Loading over DICOMweb was cancelled: " + server.baseUrl() + "/studies/1");

	// Through the IO algorithm the read ends as cancelled, not as a read that found nothing.
	DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
	CancellingProgress algorithmProgress;
	algorithm.setProgress(&algorithmProgress);
	algorithm.setLocation(server.baseUrl() + "/studies/1");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 8);
	EXPECT_TRUE(algorithm.takeOutput().empty());
}

// Each kind of second copy is run in both orders, so the result cannot depend on which copy
// arrives first.
TEST_F(HttpLocation, AnInstanceThatComesTwiceHasOneContentWhicheverCopyComesFirst)
{
	// The series and a second copy of its middle slice in one answer, the copy first or last: the same content
	// is dropped with a record, other content fails the load with the instance named, as on the other roads.
	CraftedServer server("web-repeated");
	int number = 0;
	for (VT::SecondCopyKind const& kind : VT::secondCopyKinds())
		for (bool const copyFirst : {true, false})
		{
			SCOPED_TRACE(std::string(kind.name) + (copyFirst ? ", the copy first" : ", the copy last"));
			// A folder per load, so the files written for one kind and order never overwrite
			// another's.
			std::string const folder = m_dir.file("repeated" + std::to_string(number));
			std::filesystem::create_directory(folder);
			std::vector<std::string> const names = VT::writeSeriesWithASecondCopy(folder, kind, copyFirst);
			// The three slices of the series plus the second copy of the middle slice.
			ASSERT_EQ(names.size(), 4u);
			std::vector<std::string> files;
			for (std::string const& name : names)
				files.push_back(folder + "/" + name);
			AnswerLoad const loaded = loadAnswer(server, number++, files);
			auto const& records = loaded.records;
			auto const has = [&](std::string const& text) { return loaded.has(text); };
			auto const images = loaded.images();
			// When the copy's content differs, the load must fail, produce no image and name the
			// repeated instance once. The continue skips the success checks below.
			if (kind.otherValues)
			{
				EXPECT_NE(loaded.status, 0) << ::testing::PrintToString(records);
				EXPECT_TRUE(images.empty()) << "a copy was chosen";
				EXPECT_EQ(has("The instance " + VT::repeatedInstanceUid() + " arrived twice with different content"), 1)
					<< ::testing::PrintToString(records);
				continue;
			}
			EXPECT_EQ(loaded.status, 0) << ::testing::PrintToString(records);
			ASSERT_EQ(images.size(), 1u);
			ASSERT_TRUE(images[0]->mem(0));
			// Three slices, because the identical copy was dropped rather than added as a fourth.
			EXPECT_EQ(images[0]->mem(0)->slices(), 3);
			EXPECT_EQ(images[0]->mem(0)->valueDouble(16 + 5), 105);
			EXPECT_EQ(has("1 datasets repeat an instance of the series with the same content"), 1)
				<< ::testing::PrintToString(records);
		}
}

// Three kinds of copy are loaded under each of three profiles, 9 loads in all, with numbers 100 to
// 108. Only the lossless copy must merge; the patient edits must fail under every profile.
TEST_F(HttpLocation, CopiesInOneAnswerAreJudgedOnWhatArrivedUnderEveryProfile)
{
	// CT_small and a copy of it in one answer: a copy filed under another Patient's Name or Birth Date is refused
	// whether or not the load pseudonymises (which would make the two alike); a lossless copy with the Derivation
	// Code Sequence an older JPEG encoder added is one instance.
	CraftedServer server("web-verdict");
	std::string const source = VT::pydicomFile("CT_small.dcm");
	// Loads input, applies change to its dataset and saves the result under name in the scratch
	// directory. EXS_Unknown lets dcmtk write the transfer syntax the file already had, so only
	// the change differs.
	auto const edited = [&](std::string const& name, std::string const& input, auto change) {
		DcmFileFormat file;
		EXPECT_TRUE(file.loadFile(input.c_str()).good());
		change(*file.getDataset());
		std::string const path = m_dir.file(name);
		EXPECT_TRUE(file.saveFile(path.c_str(), EXS_Unknown).good());
		return path;
	};
	std::string const name =
		edited("name.dcm", source, [](DcmDataset& d) { d.putAndInsertString(DCM_PatientName, "Another^Patient"); });
	std::string const birth =
		edited("birth.dcm", source, [](DcmDataset& d) { d.putAndInsertString(DCM_PatientBirthDate, "19700102"); });
	std::string const jpeg = m_dir.file("jpeg.dcm");
	int status = -1;
	// dcmtk's dcmcjpeg writes a JPEG-lossless copy of the source. Its exit status and output are
	// checked, so a missing tool shows up as a plain failure.
	std::string const output =
		VT::runCommand("dcmcjpeg +e1 " + VT::shellQuote(source) + " " + VT::shellQuote(jpeg) + " 2>&1", &status);
	ASSERT_EQ(status, 0) << output;
	std::string const older = edited("older.dcm", jpeg, [](DcmDataset& d) {
		// The new sequence and item are handed to dcmtk's item and dataset, which own them from
		// then on. OFTrue replaces any Derivation Code Sequence already in the JPEG copy.
		auto* sequence = new DcmSequenceOfItems(DCM_DerivationCodeSequence);
		auto* item = new DcmItem();
		sequence->insert(item);
		item->putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
		item->putAndInsertString(DCM_CodeValue, "121327");
		item->putAndInsertString(DCM_CodeMeaning, "Full fidelity image");
		d.insert(sequence, OFTrue);
	});
	struct Case
	{
		char const* name;
		std::string copy;
		bool same;
	};
	Case const cases[] = {{"another Patient's Name", name, false}, {"another Patient's Birth Date", birth, false},
		{"the older JPEG encoder's lossless copy", older, true}};
	int number = 100;
	for (AnonymizationProfile const profile :
		{AnonymizationProfile::None, AnonymizationProfile::Relaxed, AnonymizationProfile::Strict})
		for (Case const& c : cases)
		{
			SCOPED_TRACE(std::string(c.name) + ", profile " + std::to_string(static_cast<int>(profile)));
			setProfile(profile);
			AnswerLoad const loaded = loadAnswer(server, number++, {source, c.copy});
			if (c.same)
			{
				EXPECT_EQ(loaded.status, 0) << ::testing::PrintToString(loaded.records);
				EXPECT_EQ(loaded.images().size(), 1u);
				EXPECT_EQ(loaded.has("1 datasets repeat an instance of the series with the same content"), 1)
					<< ::testing::PrintToString(loaded.records);
				continue;
			}
			EXPECT_NE(loaded.status, 0) << ::testing::PrintToString(loaded.records);
			EXPECT_TRUE(loaded.images().empty()) << "a copy was chosen";
			EXPECT_EQ(loaded.has("arrived twice with different content; neither copy can be trusted"), 1)
				<< ::testing::PrintToString(loaded.records);
		}
	// Leaves None in this test's store once the loop has set Strict.
	setProfile(AnonymizationProfile::None);
}

// Source and copies must merge into one instance with one record naming the drop count. In the
// changed runs, the edited copy must fail the load and name the instance.
TEST_F(HttpLocation, ObjectsWrittenAgainByEveryLosslessEncoderComeAsOneInstanceInOneAnswer)
{
	// A CT slice (pydicom's CT_small) and an Enhanced MR (three frames of nibabel's philips_mprage) each in one
	// answer with the copies every lossless encoder at hand made of it: one instance, loaded once with a record.
	// A copy with another Series Description beside them refuses the series with the instance named.
	CraftedServer server("web-encoders");
	std::string const enhanced = m_dir.file("enhanced-mr.dcm");
	// The Enhanced MR is written into the scratch directory, so it is made afresh for each run.
	ASSERT_NO_THROW(VT::writeSmallEnhancedMr(enhanced));
	int number = 0;
	for (std::string const& source : {VT::pydicomFile("CT_small.dcm"), enhanced})
		for (bool const changed : {false, true})
		{
			SCOPED_TRACE(source + (changed ? ", with a changed copy" : ""));
			std::string const folder = m_dir.file("encoders" + std::to_string(number));
			std::filesystem::create_directory(folder);
			std::vector<std::string> files;
			ASSERT_NO_THROW(files = VT::writeLosslessCopies(source, folder, "c"));
			// The source goes into position 3 of the list, among the copies rather than first.
			// This needs at least three copies to be returned.
			files.insert(files.begin() + 3, source);
			if (changed)
			{
				int status = -1;
				// dcmtk's dcmodify edits the last file in place; -nb keeps no backup file, so the
				// folder holds only the files being served.
				std::string const output = VT::runCommand("dcmodify -nb -i \"(0008,103e)=Another description\" " +
						VT::shellQuote(files.back()) + " 2>&1",
					&status);
				ASSERT_EQ(status, 0) << output;
			}
			AnswerLoad const loaded = loadAnswer(server, number++, files);
			auto const& records = loaded.records;
			auto const has = [&](std::string const& text) { return loaded.has(text); };
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile(source.c_str()).good());
			OFString uid;
			// The expected UID is read from the source, because the lossless copies keep the same
			// SOP Instance UID.
			ASSERT_TRUE(file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good());
			auto const images = loaded.images();
			if (changed)
			{
				EXPECT_NE(loaded.status, 0) << ::testing::PrintToString(records);
				EXPECT_TRUE(images.empty()) << "a copy was chosen";
				EXPECT_EQ(has(std::string("The instance ") + uid.c_str() + " arrived twice with different content"), 1)
					<< ::testing::PrintToString(records);
				continue;
			}
			EXPECT_EQ(loaded.status, 0) << ::testing::PrintToString(records);
			EXPECT_EQ(images.size(), 1u);
			// All files but one are dropped: with five copies plus the source, six files give "5
			// datasets repeat ...".
			EXPECT_EQ(has(std::to_string(files.size() - 1) +
						  " datasets repeat an instance of the series with the same content: they are dropped (the copies "
						  "differ at most in their encoding; instance: " +
						  uid.c_str() + ")"),
				1)
				<< ::testing::PrintToString(records);
		}
}

// ---- Orthanc -----------------------------------------------------------------------------------------------

/// Three CT slices 5 mm apart (from CT_small, new study, series and instance UIDs) stored on Orthanc.
struct StoredSeries
{
	// A scratch directory of its own, separate from the per-test ones, because the series lives
	// for the whole suite.
	VT::ScratchDir dir{"web-location-series"};
	std::vector<std::string> files;
	std::string study, series;
	std::vector<std::string> sops;

	StoredSeries()
	{
		// Slice 0 starts from CT_small with new study, series and instance UIDs (-gst -gse -gin).
		// Slices 1 and 2 copy slice 0 and get only a new instance UID, so all three share one
		// study and series. Their z positions are -75.7, -70.7 and -65.7, and their instance
		// numbers are 1 to 3.
		for (int i = 0; i < 3; ++i)
		{
			std::string const f = dir.file("slice" + std::to_string(i) + ".dcm");
			std::string const position = "-158.135803\\-179.035797\\" + std::to_string(-75.7 + 5.0 * i);
			int rc = 0;
			std::string const source = i == 0 ? VT::pydicomFile("CT_small.dcm") : files[0];
			VT::runCommand("cp " + VT::shellQuote(source) + " " + VT::shellQuote(f) + " && dcmodify -nb " +
					(i == 0 ? "-gst -gse " : "") + "-gin -m " + VT::shellQuote("ImagePositionPatient=" + position) +
					" -m " + VT::shellQuote("InstanceNumber=" + std::to_string(i + 1)) + " -m PatientID=WEB-LOC " +
					VT::shellQuote(f),
				&rc);
			// Throwing here aborts the suite setup rather than storing an incomplete series.
			if (rc != 0)
				throw std::runtime_error("cannot make " + f);
			files.push_back(f);
			// Study and series are read back from each slice. All three slices carry the same
			// values, so the last read stands.
			auto const ds = VT::loadDicomFile(f);
			study = textOf(*ds, DCM_StudyInstanceUID);
			series = textOf(*ds, DCM_SeriesInstanceUID);
			sops.push_back(textOf(*ds, DCM_SOPInstanceUID));
		}
	}
};

class OrthancHttpLocation : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
			unsetenv(name);
		// The series is built and stored once per suite, and every test reads it through the
		// static pointer.
		s_series = new StoredSeries();
		auto& peers = VT::Peers::require({"orthanc"});
		// dcmtk's storescu sends the three files to the Orthanc peer's DICOM port on the loopback
		// address, and the tests then read them back over DICOMweb.
		std::string command = "storescu -aet WEBTEST -aec ORTHANC 127.0.0.1 " + peers.value("ORTHANC_DICOM_PORT");
		for (auto const& f : s_series->files)
			command += " " + VT::shellQuote(f);
		int rc = 0;
		std::string const output = VT::runCommand(command + " 2>&1", &rc);
		// A failed store ends the suite setup with the tool's output, since no test could find its
		// data otherwise.
		if (rc != 0)
			throw std::runtime_error("storescu failed: " + output);
		s_url = peers.value("ORTHANC_URL") + "/dicom-web";
	}
	// Deletes the series created in SetUpTestSuite, which also ends its scratch directory.
	static void TearDownTestSuite()
	{
		delete s_series;
		s_series = nullptr;
	}

	// The study and series UIDs of the stored series, without the DICOMweb base URL.
	static std::string seriesPath() { return "/studies/" + s_series->study + "/series/" + s_series->series; }

	VT::ScratchDir m_dir{"web-location-orthanc"};
	OwnSettings m_settings{m_dir.file("settings.json")};
	static inline StoredSeries* s_series = nullptr;
	static inline std::string s_url;
};

// Study, series and instance locations must each give exactly the expected SOP UIDs, with pixels
// matching the stored files. An unknown study must give one FailedHttpRequest record.
TEST_F(OrthancHttpLocation, StudySeriesAndInstanceLocationsGiveTheStoredInstances)
{
	// Maps each stored SOP Instance UID to its pixel bytes, to check what comes back.
	std::map<std::string, std::string> stored;
	for (auto const& f : s_series->files)
	{
		auto const ds = VT::loadDicomFile(f);
		stored[textOf(*ds, DCM_SOPInstanceUID)] = pixelBytes(*ds);
	}
	struct Case
	{
		std::string path;
		std::set<std::string> sops;
	};
	std::set<std::string> const all(s_series->sops.begin(), s_series->sops.end());
	std::vector<Case> const cases = {
		{"/studies/" + s_series->study, all},
		{seriesPath(), all},
		{seriesPath() + "/instances/" + s_series->sops[1], {s_series->sops[1]}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.path);
		DatasetCache cache(64);
		Records records(cache);
		auto const datasets = cache.load(Filesystem::Url(s_url + c.path));
		EXPECT_TRUE(records.list.empty());
		std::set<std::string> sops;
		for (auto const& ds : datasets)
		{
			std::string const sop = textOf(*ds, DCM_SOPInstanceUID);
			sops.insert(sop);
			ASSERT_TRUE(stored.count(sop)) << sop;
			EXPECT_EQ(pixelBytes(*ds), stored.at(sop)) << sop;
		}
		EXPECT_EQ(datasets.size(), c.sops.size());
		EXPECT_EQ(sops, c.sops);
	}

	DatasetCache cache(64);
	Records records(cache);
	// New UIDs are made in each run, so this fixed study UID does not name the stored series.
	EXPECT_TRUE(cache.load(Filesystem::Url(s_url + "/studies/1.2.3.4.5")).empty());
	ASSERT_EQ(records.list.size(), 1u);
	EXPECT_EQ(records.list[0].code, Error::FailedHttpRequest);
}

/// Loads a location through the host, with a settings file of its own; its report is JSON.
json hostLoad(std::string const& location, std::string const& settingsFile, int* exitCode)
{
	// The host gets only a --load of the location, and its report is parsed as JSON.
	VT::HostRun const run = VT::runHost(
		VEXALUMA_HOST_EXECUTABLE, VEXALUMA_PLUGIN_LIBRARY, "--load " + VT::shellQuote(location), settingsFile);
	*exitCode = run.exitCode;
	return run.json;
}

TEST_F(OrthancHttpLocation, TheHostLoadsASeriesLocationAsTheSameImageSetAsTheFiles)
{
	int fromFilesCode = -1;
	// An empty name gives the series folder itself, so the host loads the three files from disk as
	// the reference.
	json const fromFiles = hostLoad(s_series->dir.file(""), m_dir.file("host.json"), &fromFilesCode);
	ASSERT_EQ(fromFilesCode, 0) << fromFiles.dump(1);
	int fromWebCode = -1;
	json const fromWeb = hostLoad(s_url + seriesPath(), m_dir.file("host.json"), &fromWebCode);
	ASSERT_EQ(fromWebCode, 0) << fromWeb.dump(1);

	ASSERT_EQ(fromWeb["data"].size(), 1u) << fromWeb.dump(1);
	ASSERT_EQ(fromFiles["data"].size(), 1u) << fromFiles.dump(1);
	json const& web = fromWeb["data"][0];
	json const& files = fromFiles["data"][0];
	EXPECT_EQ(web["numImages"], files["numImages"]);
	EXPECT_EQ(web["seriesInstanceUID"], s_series->series);
	// Pixels (their sum) and geometry (size, spacing, origin) of every image.
	EXPECT_EQ(web["images"], files["images"]);
	ASSERT_EQ(web["images"].size(), 1u);
	// The three 128 by 128 CT slices are stacked as one volume of depth 3.
	EXPECT_EQ(web["images"][0]["size"], json::array({128, 128, 3}));
	EXPECT_EQ(web["source"], s_url + seriesPath());

	int badCode = -1;
	// A path without /studies must fail in the host too, with no data and an error naming the
	// invalid endpoint.
	json const bad = hostLoad(s_url + "/series/" + s_series->series, m_dir.file("host.json"), &badCode);
	EXPECT_EQ(badCode, 3);
	EXPECT_TRUE(bad["data"].empty());
	ASSERT_FALSE(bad["errors"].empty()) << bad.dump(1);
	EXPECT_NE(bad["errors"][0].get<std::string>().find("is not a valid DICOMweb endpoint"), std::string::npos)
		<< bad.dump(1);
}

// Through the host, every location carries credentials: the report, its records and the trace log show none
// of them, and a load that gives nothing says why, a dripping server included, within the settings' limit.
TEST_F(HttpLocation, TheHostReportShowsNoSecretsAndSaysWhyALoadFailed)
{
	// Each path gives the host a different failure: a wrong boundary, an answer with no parts, a
	// slow drip and too many instances. The first path is the successful reference.
	CraftedServer server("web-host");
	serveTwo(server, "/dicom-web/studies/1");
	std::string const ct = VT::readFileBytes(VT::pydicomFile("CT_small.dcm"));
	auto const multipart = [](std::string const& boundary) {
		return json{{"Content-Type", "multipart/related; type=\"application/dicom\"; boundary=" + boundary}};
	};
	// The header announces boundary B, but the body is split with X.
	server.route("/dicom-web/studies/2",
		{{"headers", multipart("B")}, {"body_file", server.bodyFile("other", VT::multipartBody("X", {ct}))}});
	// The body holds only the closing delimiter, so the answer has no instance.
	server.route("/dicom-web/studies/3", {{"headers", multipart("B")}, {"body", "--B--\r\n"}});
	// The drip runs for 15 seconds, far past the 2-second transfer limit set below.
	server.route("/dicom-web/studies/4",
		{{"headers", multipart("B")}, {"drip", {{"bytes", 2000}, {"every", 0.05}, {"for", 15}}}});
	// Four instances against a limit of three.
	server.route("/dicom-web/studies/5",
		{{"headers", multipart("B")}, {"body_file", server.bodyFile("many", VT::multipartBody("B", {ct, ct, ct, ct}))}});
	{
		// The settings are written in a block of their own, so the object is gone before the host
		// runs with this settings file.
		DicomPluginSettings settings;
		settings.p_httpTransferTimeout = 2;
		settings.p_dicomWebMaxInstances = 3;
	}
	std::string const host = server.baseUrl().substr(std::string("http://").size());
	struct Case
	{
		std::string path;
		int exitCode;
		std::string error; // part of the one record; none when empty
	};
	std::vector<Case> const cases = {
		{"/dicom-web/studies/1", 0, ""},
		{"/dicom-web/studies/2", 3, "does not contain the boundary \"B\" that its Content-Type announces"},
		{"/dicom-web/studies/3", 3, "The DICOMweb server answered without any instance: " + server.baseUrl()},
		{"/dicom-web/studies/4", 3, "the transfer did not end within the limit of 2 seconds"},
		{"/dicom-web/studies/5", 3,
			"The answer holds more than 3 instances, the most that the setting \"dicomWebMaxInstances\" admits."},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.path);
		std::string const logFile = m_dir.file("host.log");
		// The location carries a user, a password, two token parameters and one parameter that is
		// no credential, so each kind can be looked for in the output.
		std::string const location =
			"http://alice:pw-1@" + host + c.path + "?access_token=tok-1&includefield=all&token=tok-2";
		auto const start = std::chrono::steady_clock::now();
		VT::HostRun const run = VT::runHost(VEXALUMA_HOST_EXECUTABLE, VEXALUMA_PLUGIN_LIBRARY,
			"--log-level trace --log-file " + VT::shellQuote(logFile) + " --load " + VT::shellQuote(location),
			m_dir.file("settings.json"));
		// The bound proves that the drip is cut at the 2-second limit rather than after its 15
		// seconds.
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
		ASSERT_FALSE(run.json.is_discarded()) << run.out << run.err;
		EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
		// The query parts that are no credential keep their keys, never their values; the data source keeps none
		// of them, since no road reads them.
		std::string const shown = server.baseUrl() + c.path + "?includefield=...";
		EXPECT_EQ(run.json["location"], shown);
		// The server is not asked with the query: its one part that is no credential is named as not read.
		std::vector<std::string> errors;
		// The note about includefield is counted apart from the other errors, so that errors holds
		// only the failure itself.
		std::size_t unread = 0;
		for (auto const& error : run.json["errors"])
			if (error.get<std::string>().find("The key 'includefield' is not read: ") != std::string::npos)
				++unread;
			else
				errors.push_back(error.get<std::string>());
		EXPECT_EQ(unread, 1u) << run.out;
		if (c.error.empty())
		{
			EXPECT_TRUE(errors.empty()) << run.out;
			ASSERT_EQ(run.json["data"].size(), 2u) << run.out;
			EXPECT_EQ(run.json["data"][0]["source"], server.baseUrl() + c.path);
		}
		else
		{
			EXPECT_EQ(run.json["status"], 1);
			ASSERT_EQ(errors.size(), 1u) << run.out;
			EXPECT_NE(errors[0].find(c.error), std::string::npos) << run.out;
		}
		std::string const log = VT::readFileBytes(logFile);
		// The trace log must show the request with the plain URL, with no user info or query.
		EXPECT_NE(log.find("GET " + server.baseUrl() + c.path), std::string::npos);
		// The stdout, stderr and trace log of the host are each searched for the user name, the
		// password and both tokens.
		for (std::string const& text : {run.out, run.err, log})
			for (char const* secret : {"alice", "pw-1", "tok-1", "tok-2"})
				EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text.substr(0, 2000);
	}
}

} // namespace
