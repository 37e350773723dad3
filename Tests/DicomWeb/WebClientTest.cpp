// The DICOMweb client against a loopback server with crafted answers: authorization, transport failures,
// TLS, retrieval of multipart answers and searches.
#include "WebTestSupport.h"

#include "Common/QuietToolkit.h"
#include "Common/LogCapture.h"
#include "Common/ProcessorTime.h"
#include "Common/ReadRefusal.h"
#include "Common/SparseVolume.h"
#include "Common/TestData.h"

#include "Dicom/DicomReadWork.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/WebClient.h"
#include "Dicom/WebClient_Http.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using nlohmann::json;
using Vexaluma::Test::CraftedServer;
using Vexaluma::Test::ScriptedProvider;
namespace VT = Vexaluma::Test;
using VT::pixelBytes;
using VT::textOf;

namespace {

WebClient clientFor(CraftedServer const& server, std::string const& path = "")
{
	return WebClient(Filesystem::Url(server.baseUrl() + path));
}

/// The first part of the multipart body served at /studies/1: CT_small and MR_small as Part 10 files.
struct TwoFiles
{
	std::string ct = VT::readFileBytes(VT::pydicomFile("CT_small.dcm"));
	std::string mr = VT::readFileBytes(VT::pydicomFile("MR_small.dcm"));
};

class WebClientTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// Requests go to loopback only, never through a proxy from the environment.
		for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
			unsetenv(name);
	}
};

// ---- Authorization -------------------------------------------------------------------------------------

struct AuthCase
{
	char const* name;
	std::string fixed;
	bool withProvider;
	std::vector<std::string> providerValues;
	std::vector<bool> retries;
	bool succeeds;
	std::size_t requests;
	std::vector<int> retryAttempts;
	int providerValueCalls;
};

TEST_F(WebClientTest, AuthorizationIsRenewedAfter401AsTheProviderDecidesWithinTheAttemptLimit)
{
	CraftedServer server("web-auth");
	server.route("/studies",
		{{"auth", "Basic good"}, {"headers", {{"Content-Type", "application/dicom+json"}}}, {"body", "[]"}});
	std::vector<AuthCase> const cases = {
		{"fixed value wins and the provider is not asked", "Basic good", true, {"Basic bad"}, {}, true, 1, {}, 0},
		{"fixed value refused: provider still decides on retries", "Basic bad", true, {}, {true, true, false}, false, 3,
			{1, 2, 3}, 0},
		{"provider wrong once, then right", "", true, {"Basic bad", "Basic good"}, {true}, true, 2, {1}, 2},
		{"provider always wrong and always retrying is bounded", "", true, {"Basic bad"},
			{true, true, true, true, true, true, true, true}, false, 5, {1, 2, 3, 4}, 5},
		{"no provider: the 401 comes back at once", "", false, {}, {}, false, 1, {}, 0},
		{"provider declines at attempt 1", "", true, {"Basic bad"}, {false}, false, 1, {1}, 1},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::size_t const before = server.requests().size();
		WebClient client = clientFor(server);
		client.setAuthorizationHeader(c.fixed);
		auto provider = std::make_shared<ScriptedProvider>(c.providerValues, c.retries);
		if (c.withProvider)
			client.setAuthorizationProvider(provider);
		auto const result = client.getStudies("", true);
		EXPECT_EQ(result.hasValue(), c.succeeds);
		if (!c.succeeds && !result.hasValue())
		{
			EXPECT_EQ(result.error().statusCode(), 401);
			EXPECT_EQ(result.error().message(), "Server authorization failed");
		}
		EXPECT_EQ(server.requests().size() - before, c.requests);
		EXPECT_EQ(provider->retryAttempts, c.retryAttempts);
		EXPECT_EQ(provider->valueCalls, c.providerValueCalls);
	}
}

TEST_F(WebClientTest, AnEmptyProviderValueSendsNoAuthorizationHeaderAndSecretsStayOutOfLogs)
{
	CraftedServer server("web-noauth");
	server.route("/base/studies", {{"body", "[]"}});
	VT::LogCapture log;
	WebClient client(Filesystem::Url(server.baseUrl() + "/base?token=abc#frag"));
	EXPECT_EQ(client.baseUrl().string(), server.baseUrl() + "/base");
	client.setAuthorizationProvider(
		std::make_shared<ScriptedProvider>(std::vector<std::string>{""}, std::vector<bool>{}));
	ASSERT_TRUE(client.getStudies("", true).hasValue());
	auto const requests = server.requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
	EXPECT_EQ(requests[0]["query"], "");

	// A URL with a user and password: the credentials reach libcurl, never a log line or a message.
	std::string const withUser = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/missing";
	WebClient userClient{Filesystem::Url(withUser)};
	auto const result = userClient.downloadInstances("/studies/1");
	ASSERT_FALSE(result.hasValue());
	EXPECT_EQ(result.error().message().find("s3cret"), std::string::npos);
	EXPECT_EQ(server.requests().back()["headers"]["authorization"], "Basic YWxpY2U6czNjcmV0");
	// A token in a search's query text goes to the server as it is, and into no log line or message; nor does any
	// other value of the search (a Patient ID is no more for a log than a token).
	auto const search = userClient.getStudies("PatientID=7&access_token=tok-9&limit=2", true);
	ASSERT_FALSE(search.hasValue());
	EXPECT_EQ(search.error().message(),
		"Could not get " + server.baseUrl() + "/missing/studies?PatientID=...&limit=.... (No text) (Status: 404)");
	EXPECT_EQ(server.requests().back()["query"], "PatientID=7&access_token=tok-9&limit=2");
	EXPECT_EQ(log.count(Log::Level::Trace, "DicomWeb", "Creating WebClient for http://127.0.0.1"), 2u);
	EXPECT_EQ(log.count(Log::Level::Trace, "DicomWeb",
				  "GET " + server.baseUrl() + "/missing/studies?PatientID=...&limit=...: 404"),
		1u);
	for (auto const& record : log.records())
		for (char const* secret : {"s3cret", "alice", "tok-9"})
			EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
}

// ---- Transport failures and answers that are not 200 --------------------------------------------------

TEST_F(WebClientTest, FailedAnswersAreDescribedWithStatusAndTransportError)
{
	CraftedServer server("web-fail");
	server.route("/studies/1", {{"status", 500}, {"body", "server broke"}});
	WebClient client = clientFor(server);

	auto const missing = client.downloadInstances("/studies/2");
	ASSERT_FALSE(missing.hasValue());
	EXPECT_EQ(missing.error().statusCode(), 404);
	EXPECT_EQ(missing.error().message(), "Could not get " + server.baseUrl() + "/studies/2. (No text) (Status: 404)");

	auto const broken = client.downloadInstances("/studies/1");
	ASSERT_FALSE(broken.hasValue());
	EXPECT_EQ(broken.error().statusCode(), 500);
	EXPECT_EQ(broken.error().message(), "Could not get " + server.baseUrl() + "/studies/1. server broke (Status: 500)");

	// A port nobody listens on.
	WebClient closed{Filesystem::Url("http://127.0.0.1:1")};
	auto const refused = closed.getStudies("", true);
	ASSERT_FALSE(refused.hasValue());
	EXPECT_EQ(refused.error().statusCode(), 0);
	EXPECT_EQ(refused.error().message().rfind(
				  "Could not get http://127.0.0.1:1/studies. (No text) (Status: 0) (Curl: CONNECTION_FAILURE ", 0),
		0u)
		<< refused.error().message();
}

TEST_F(WebClientTest, AConnectionThatTimesOutIsNotCalledATransferOverItsLimit)
{
	// A listener whose one-place queue is full drops further connection requests: connecting to it waits
	// until the connect time-out, long before the transfer's limit.
	int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(listener, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
	ASSERT_EQ(::listen(listener, 0), 0);
	socklen_t length = sizeof address;
	ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
	std::vector<int> queued;
	for (int i = 0; i < 2; ++i)
	{
		int const client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
		queued.push_back(client);
	}
	std::string const base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
	WebClient client{Filesystem::Url(base)};
	client.setConnectTimeout(std::chrono::milliseconds(500));
	client.setTransferTimeout(std::chrono::seconds(600));
	auto const result = client.getStudies("", true);
	for (int fd : queued)
		::close(fd);
	::close(listener);
	ASSERT_FALSE(result.hasValue());
	EXPECT_EQ(result.error().message().find("did not end within"), std::string::npos) << result.error().message();
	EXPECT_NE(result.error().message().find("OPERATION_TIMEDOUT"), std::string::npos) << result.error().message();
}

TEST_F(WebClientTest, ABodyCutShortOrStalledFailsWithoutAllocatingWhatWasAnnounced)
{
	CraftedServer server("web-stall");
	std::string const kilobyte(1024, 'x');
	json const headers = {{"Content-Type", "multipart/related; boundary=B"}};
	server.route("/studies/cut", {{"headers", headers}, {"body", kilobyte}, {"announce", 1000000000}});
	server.route("/studies/stall", {{"headers", headers}, {"body", kilobyte}, {"announce", 1000000000}, {"hang", 5}});
	WebClient client = clientFor(server);
	client.setStallTimeout(std::chrono::seconds(1));

	auto const cut = client.downloadInstances("/studies/cut");
	ASSERT_FALSE(cut.hasValue());
	EXPECT_EQ(cut.error().statusCode(), 0);
	EXPECT_NE(cut.error().message().find("(Curl: NETWORK_RECEIVE_ERROR"), std::string::npos) << cut.error().message();

	auto const start = std::chrono::steady_clock::now();
	auto const stalled = client.downloadInstances("/studies/stall");
	ASSERT_FALSE(stalled.hasValue());
	EXPECT_NE(stalled.error().message().find("(Curl: OPERATION_TIMEDOUT"), std::string::npos)
		<< stalled.error().message();
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	EXPECT_LT(usage.ru_maxrss, 600L * 1024) << "peak resident KiB";
}

TEST_F(WebClientTest, ATrickleOrAnAnswerWithoutEndIsGivenUpWithinTheBounds)
{
	// Each answer would go on for 12 seconds; a byte now and then keeps restarting the stall limit.
	CraftedServer server("web-drip");
	json const multipart = {{"Content-Type", "multipart/related; boundary=B"}};
	server.route("/studies/trickle", {{"headers", multipart}, {"drip", {{"bytes", 1}, {"every", 0.1}, {"for", 12}}}});
	server.route("/studies", {{"drip", {{"bytes", 1}, {"every", 0.1}, {"for", 12}, {"headers", true}}}});
	server.route(
		"/studies/endless", {{"headers", multipart}, {"drip", {{"bytes", 2000}, {"every", 0.05}, {"for", 12}}}});
	struct Case
	{
		char const* name;
		std::function<std::string(WebClient const&)> fetch; // the error message
		std::string reason;
	};
	auto const download = [](char const* path) {
		return [path](WebClient const& client) {
			auto const result = client.downloadInstances(path);
			return result.hasValue() ? std::string("no error") : result.error().message();
		};
	};
	std::string const tooSlow =
		"(Curl: OPERATION_TIMEDOUT the server sent less than 1000 bytes per second over 1 seconds";
	std::vector<Case> const cases = {
		{"a body that trickles", download("/studies/trickle"), tooSlow},
		{"a header block that trickles and never ends",
			[](WebClient const& client) {
				auto const result = client.getStudies("", true);
				return result.hasValue() ? std::string("no error") : result.error().message();
			},
			tooSlow},
		{"an answer fast enough that never ends", download("/studies/endless"),
			"(Curl: OPERATION_TIMEDOUT the transfer did not end within the limit of 3 seconds; "},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		WebClient client = clientFor(server);
		client.setMinimumTransferRate(1000, std::chrono::seconds(1));
		client.setTransferTimeout(std::chrono::seconds(3));
		auto const start = std::chrono::steady_clock::now();
		std::string const message = c.fetch(client);
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
		EXPECT_NE(message.find(c.reason), std::string::npos) << message;
	}
}

TEST_F(WebClientTest, ASenderOfBurstsIsJudgedByItsAverageOverTheWindow)
{
	// 5600 bytes every 6 seconds: each burst lifts a few-second average over 1000 bytes per second, but the
	// last 6 seconds never hold more than one burst, so the rate falls short as soon as one window has passed.
	CraftedServer server("web-bursts");
	server.route("/studies/bursts", {{"headers", {{"Content-Type", "multipart/related; boundary=B"}}},
										{"drip", {{"bytes", 5600}, {"every", 6}, {"for", 40}}}});
	WebClient client = clientFor(server);
	client.setMinimumTransferRate(1000, std::chrono::seconds(6));
	auto const start = std::chrono::steady_clock::now();
	auto const result = client.downloadInstances("/studies/bursts");
	auto const elapsed = std::chrono::steady_clock::now() - start;
	ASSERT_FALSE(result.hasValue());
	EXPECT_NE(result.error().message().find(
				  "(Curl: OPERATION_TIMEDOUT the server sent less than 1000 bytes per second over 6 seconds"),
		std::string::npos)
		<< result.error().message();
	EXPECT_GE(elapsed, std::chrono::seconds(6));
	EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(WebClientRateWindow, ATransferIsGivenUpOnceTheLastWindowBroughtLessThanTheRate)
{
	// Senders seen on a simulated clock that reports every 250 ms for ten minutes, judged at the production rule
	// of 1 KiB per second over a minute; "never" is 0.
	using namespace std::chrono;
	using Clock = Http::RateWindow::Clock;
	struct Case
	{
		char const* name;
		std::function<std::uint64_t(double)> receivedBy; // bytes received by that second
		double givenUpFrom;
		double givenUpBy;
	};
	auto const bursts = [](std::uint64_t bytes, double every) {
		return [=](double t) { return bytes * (static_cast<std::uint64_t>(t / every) + 1); };
	};
	std::vector<Case> const cases = {
		{"10 KiB every 12 s (853 bytes per second)", bursts(10240, 12), 60, 62.5},
		{"13 KiB every 12 s (1109 bytes per second)", bursts(13312, 12), 0, 0},
		{"a steady 1100 bytes per second", [](double t) { return static_cast<std::uint64_t>(1100 * t); }, 0, 0},
		{"nothing at all", [](double) { return std::uint64_t(0); }, 60, 60.5},
		{"a mebibyte at once, then nothing", [](double) { return std::uint64_t(1) << 20; }, 60, 62.5},
		{"fast for a minute, then 10 bytes per second",
			[](double t) { return static_cast<std::uint64_t>(t < 60 ? 1e5 * t : 6e6 + 10 * (t - 60)); }, 119, 122.5},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Clock::time_point const start{};
		Http::RateWindow rate(1024, seconds(60), start);
		double givenUpAt = 0;
		for (int step = 1; step <= 4 * 600 && givenUpAt == 0; ++step)
		{
			double const t = step * 0.25;
			if (!rate.update(start + duration_cast<Clock::duration>(duration<double>(t)), c.receivedBy(t)))
				givenUpAt = t;
		}
		if (c.givenUpBy == 0)
			EXPECT_EQ(givenUpAt, 0);
		else
		{
			EXPECT_GE(givenUpAt, c.givenUpFrom);
			EXPECT_LE(givenUpAt, c.givenUpBy);
		}
	}
}

TEST_F(WebClientTest, AnswersInAContentEncodingAreDecodedOrTheEncodingIsNamed)
{
	CraftedServer server("web-encoding");
	TwoFiles files;
	std::string const twoParts = server.bodyFile("two", VT::multipartBody("B", {files.ct, files.mr}));
	json const multipart = {{"Content-Type", "multipart/related; boundary=B"}};
	auto withEncoding = [](json headers, char const* encoding) {
		headers["Content-Encoding"] = encoding;
		return headers;
	};
	server.route("/studies/gzip",
		{{"headers", withEncoding(multipart, "gzip")}, {"body_file", twoParts}, {"compress", "gzip"}});
	server.route("/studies/deflate",
		{{"headers", withEncoding(multipart, "deflate")}, {"body_file", twoParts}, {"compress", "deflate"}});
	server.route("/studies/unknown", {{"headers", withEncoding(multipart, "x-crafted")}, {"body_file", twoParts}});
	server.route("/studies/broken", {{"headers", withEncoding(multipart, "gzip")}, {"body_file", twoParts}});
	server.route("/studies",
		{{"headers", withEncoding({{"Content-Type", "application/dicom+json"}}, "gzip")},
			{"body", R"([{"0020000D": {"vr": "UI", "Value": ["1.2.3"]}}])"}, {"compress", "gzip"}});
	WebClient client = clientFor(server);
	for (char const* path : {"/studies/gzip", "/studies/deflate"})
	{
		SCOPED_TRACE(path);
		auto const result = client.downloadInstances(path);
		ASSERT_TRUE(result.hasValue()) << result.error().message();
		ASSERT_EQ(result.value().size(), 2u);
		EXPECT_EQ(pixelBytes(*result.value()[1]), pixelBytes(*VT::loadDicomFile(VT::pydicomFile("MR_small.dcm"))));
	}
	auto studies = client.getStudies("", true);
	ASSERT_TRUE(studies.hasValue()) << studies.error().message();
	ASSERT_EQ(studies.value().size(), 1u);
	EXPECT_EQ(textOf(studies.value()[0], DCM_StudyInstanceUID), "1.2.3");
	// Searches offer every encoding; retrievals ask for none, yet decode what comes encoded all the same.
	auto const requests = server.requests();
	EXPECT_EQ(requests.front()["headers"]["accept-encoding"], "identity");
	EXPECT_NE(requests.back()["headers"]["accept-encoding"].get<std::string>().find("gzip"), std::string::npos);
	for (auto const& [path, named] : {std::pair{"/studies/unknown", "\"x-crafted\""}, {"/studies/broken", "\"gzip\""}})
	{
		SCOPED_TRACE(path);
		auto const result = client.downloadInstances(path);
		ASSERT_FALSE(result.hasValue());
		EXPECT_NE(result.error().message().find(std::string("(Curl: NETWORK_RECEIVE_ERROR the answer in the content "
															"encoding ") + named + " could not be decoded: "),
			std::string::npos)
			<< result.error().message();
	}
}

// A body in a content encoding counts the bytes it decodes to, as a plain body counts its own: a few kilobytes of
// gzip that decode to 8 MiB are refused as 8 MiB sent plain are, once the decoded bytes pass the limit, and the
// refusal says what the body was decoded from; a gzip answer within the limit loads.
TEST_F(WebClientTest, ADecodedBodyIsBoundedAsAPlainOneAndItsRefusalNamesTheEncoding)
{
	CraftedServer server("web-bomb");
	TwoFiles files;
	std::string const zeros(std::size_t(8) << 20, '\0');
	std::string const large = server.bodyFile("large", VT::multipartBody("B", {zeros}));
	std::string const largeJson =
		server.bodyFile("large-json", "[" + std::string(std::size_t(8) << 20, ' ') + "]");
	std::string const twoParts = server.bodyFile("two", VT::multipartBody("B", {files.ct, files.mr}));
	json const multipart = {{"Content-Type", "multipart/related; boundary=B"}};
	json gzipped = multipart;
	gzipped["Content-Encoding"] = "gzip";
	json const gzippedJson = {{"Content-Type", "application/dicom+json"}, {"Content-Encoding", "gzip"}};
	server.route("/studies/bomb", {{"headers", gzipped}, {"body_file", large}, {"compress", "gzip"}});
	server.route("/studies/plain", {{"headers", multipart}, {"body_file", large}});
	server.route("/studies/gzip", {{"headers", gzipped}, {"body_file", twoParts}, {"compress", "gzip"}});
	server.route("/studies", {{"headers", gzippedJson}, {"body_file", largeJson}, {"compress", "gzip"}});
	WebClient client = clientFor(server);
	std::uint64_t const limit = std::uint64_t(1) << 20;
	client.setMaxBufferedBytes(limit);

	std::string const tooLarge = "The HTTP multipart body holds a part larger than " + std::to_string(limit) + " bytes";
	auto const bomb = client.downloadInstances("/studies/bomb");
	ASSERT_FALSE(bomb.hasValue());
	std::string const message = bomb.error().message();
	EXPECT_NE(message.find(tooLarge + " (decoded from the content encoding \"gzip\" of the "), std::string::npos)
		<< message;
	// What arrived is a small part of the limit: the bytes decoded are what it counts.
	std::size_t const arrived = message.find(" of the ");
	ASSERT_NE(arrived, std::string::npos) << message;
	EXPECT_LT(std::stoull(message.substr(arrived + 8)), limit / 64) << message;
	auto const plain = client.downloadInstances("/studies/plain");
	ASSERT_FALSE(plain.hasValue());
	EXPECT_EQ(plain.error().message().find(tooLarge + "."), 0u) << plain.error().message();

	auto const search = client.getStudies("", true);
	ASSERT_FALSE(search.hasValue());
	EXPECT_NE(search.error().message().find(
				  "is larger than " + std::to_string(limit) + " bytes (decoded from the content encoding \"gzip\""),
		std::string::npos)
		<< search.error().message();

	auto const answer = client.downloadInstances("/studies/gzip");
	ASSERT_TRUE(answer.hasValue()) << answer.error().message();
	ASSERT_EQ(answer.value().size(), 2u);
	EXPECT_EQ(pixelBytes(*answer.value()[1]), pixelBytes(*VT::loadDicomFile(VT::pydicomFile("MR_small.dcm"))));
}

// A part of an answer in a content encoding is paid for by the bytes it arrived in, not by those it decodes to:
// CT_small followed by 16 MiB of zeros parses for seconds as two million empty elements, and arrives in some 40 KB of
// gzip or deflate, sent whole or in chunks (where the transfer library counts what arrived only after decoding it).
// It is refused within what those bytes allow, with the record of what was measured; real parts in the same
// encodings load.
TEST_F(WebClientTest, APartInAContentEncodingIsPaidForByTheBytesItArrivedIn)
{
	VT::QuietToolkit const quiet;
	CraftedServer server("web-encoded-budget");
	TwoFiles files;
	std::string const zerosBody = VT::multipartBody("B", {files.ct + std::string(std::size_t(16) << 20, '\0')});
	std::string const zeros = server.bodyFile("zeros", zerosBody);
	// What the body's bytes as they arrive allow the part's read: the part may be paid by a receive of the transfer
	// library more at either end than it arrived in.
	uLongf deflated = compressBound(uLong(zerosBody.size()));
	std::string scratch(deflated, '\0');
	ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(scratch.data()), &deflated,
				  reinterpret_cast<Bytef const*>(zerosBody.data()), uLong(zerosBody.size()), Z_BEST_COMPRESSION),
		Z_OK);
	double const allowed =
		double(ReadWork::slackNanoseconds +
			ReadWork::nanosecondsPerByte * ReadWork::parsedPerArrivedByte * (deflated + (32 << 10))) /
		1e9;
	std::string const real = server.bodyFile("real", VT::multipartBody("B", {files.ct, files.mr}));
	struct Encoding
	{
		char const* name;
		char const* compress;
		bool chunked;
	};
	Encoding const encodings[] = {
		{"gzip", "gzip", false}, {"deflate", "deflate", false}, {"gzip-chunked", "gzip", true}};
	for (Encoding const& encoding : encodings)
	{
		json const headers = {
			{"Content-Type", "multipart/related; boundary=B"}, {"Content-Encoding", encoding.compress}};
		server.route(std::string("/studies/zeros-") + encoding.name,
			{{"headers", headers}, {"body_file", zeros}, {"compress", encoding.compress}, {"chunked", encoding.chunked},
				{"chunk", 1000}});
		server.route(std::string("/studies/real-") + encoding.name,
			{{"headers", headers}, {"body_file", real}, {"compress", encoding.compress}, {"chunked", encoding.chunked},
				{"chunk", 1000}});
	}
	WebClient client = clientFor(server);
	client.setMaxBufferedBytes(std::uint64_t(64) << 20);
	for (Encoding const& encoding : encodings)
	{
		SCOPED_TRACE(encoding.name);
		std::optional<WebClient::DatasetsResult> zeroed;
		double const seconds = VT::processorSecondsOf(
			[&] { zeroed = client.downloadInstances(std::string("/studies/zeros-") + encoding.name); });
		// A sanitizer build widens the bound more than it slows the toolkit's own (uninstrumented) parse: there the
		// part may be read, but never in more time than the bytes that arrived pay for.
		if (VT::sanitizerSlowdown == 1)
		{
			ASSERT_FALSE(zeroed->hasValue());
		}
		std::string const message = zeroed->hasValue() ? "read" : zeroed->error().message();
		if (!zeroed->hasValue())
		{
			EXPECT_TRUE(VT::statesMeasuredCost(message, "processor time")) << message;
		}
		// What the bytes that arrived allow, and as much again for the transfer and the decoding.
		EXPECT_LT(seconds, 2 * allowed) << message;
		auto const answer = client.downloadInstances(std::string("/studies/real-") + encoding.name);
		ASSERT_TRUE(answer.hasValue()) << answer.error().message();
		ASSERT_EQ(answer.value().size(), 2u);
		EXPECT_EQ(pixelBytes(*answer.value()[1]), pixelBytes(*VT::loadDicomFile(VT::pydicomFile("MR_small.dcm"))));
	}

	// A sparse volume of 160 MiB arrives in a thousandth of its bytes, and loads whole.
	std::string const sparsePath = server.dir() + "/sparse.dcm";
	ASSERT_TRUE(VT::SparseVolume::write(sparsePath, EXS_LittleEndianExplicit));
	{
		// The body is the answer of one part (as multipartBody makes it), written without a copy of the volume.
		std::ofstream body(server.dir() + "/sparse-body", std::ios::binary);
		std::ifstream part(sparsePath, std::ios::binary);
		body << "--B\r\nContent-Type: application/dicom\r\n\r\n" << part.rdbuf() << "\r\n--B--\r\n";
		ASSERT_TRUE(body.good());
	}
	server.route("/studies/sparse",
		{{"headers", {{"Content-Type", "multipart/related; boundary=B"}, {"Content-Encoding", "gzip"}}},
			{"body_file", "sparse-body"}, {"compress", "gzip"}});
	client.setMaxBufferedBytes(std::uint64_t(256) << 20);
	auto const sparse = client.downloadInstances("/studies/sparse");
	ASSERT_TRUE(sparse.hasValue()) << sparse.error().message();
	ASSERT_EQ(sparse.value().size(), 1u);
	auto const samplesOf = [](DcmItem& item) {
		DcmElement* element = nullptr;
		Uint8* bytes = nullptr;
		if (item.findAndGetElement(DCM_PixelData, element).bad() || element->getUint8Array(bytes).bad() || !bytes)
			return std::string_view();
		return std::string_view(reinterpret_cast<char const*>(bytes), element->getLength());
	};
	auto const written = VT::loadDicomFile(sparsePath);
	EXPECT_EQ(samplesOf(*sparse.value()[0]).size(), VT::SparseVolume::samples * 2);
	EXPECT_TRUE(samplesOf(*sparse.value()[0]) == samplesOf(*written));
}

namespace {

// A gzip member of `gibibytes` GiB of zeros in about a megabyte per GiB: one deflated MiB of zeros after a full
// flush (which makes every later MiB deflate to the same bytes), repeated, then the member's check values.
std::string gzipOfZeros(unsigned gibibytes)
{
	std::string const zeros(std::size_t(1) << 20, '\0');
	std::string chunk(std::size_t(1) << 16, '\0');
	z_stream z{};
	if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
		return {};
	auto const deflated = [&](int flush, std::size_t inputBytes) {
		z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
		z.avail_in = uInt(inputBytes);
		z.next_out = reinterpret_cast<Bytef*>(chunk.data());
		z.avail_out = uInt(chunk.size());
		deflate(&z, flush);
		return chunk.substr(0, chunk.size() - z.avail_out);
	};
	deflated(Z_FULL_FLUSH, zeros.size());
	std::string const mebibyte = deflated(Z_FULL_FLUSH, zeros.size());
	std::string const end = deflated(Z_FINISH, 0);
	deflateEnd(&z);
	std::uint64_t const mebibytes = std::uint64_t(gibibytes) << 10;
	std::string member("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
	member.reserve(member.size() + mebibyte.size() * mebibytes + end.size() + 8);
	uLong const crcOfOne = crc32(0, reinterpret_cast<Bytef const*>(zeros.data()), uInt(zeros.size()));
	uLong crc = 0;
	for (std::uint64_t i = 0; i < mebibytes; ++i)
	{
		member += mebibyte;
		crc = crc32_combine(crc, crcOfOne, z_off_t(zeros.size()));
	}
	member += end;
	std::uint32_t const size = std::uint32_t((mebibytes << 20) & 0xFFFFFFFFu);
	for (std::uint32_t value : {std::uint32_t(crc), size})
		for (int shift = 0; shift < 32; shift += 8)
			member.push_back(char((value >> shift) & 0xFF));
	return member;
}

} // namespace

// An error page is kept up to its first 64 KiB, and the rest of its body is neither received nor decoded: 4 MB of
// gzip that decode to 4 GiB cost next to nothing (decoding them all takes about a second), and the answer still
// fails by its status.
TEST_F(WebClientTest, AnErrorPageIsReadNoFurtherThanWhatIsKeptOfIt)
{
	std::string const bomb = gzipOfZeros(4);
	ASSERT_FALSE(bomb.empty());
	CraftedServer server("web-error-bomb");
	server.route("/studies",
		{{"status", 404}, {"headers", {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}},
			{"body_file", server.bodyFile("bomb", bomb)}});
	WebClient client = clientFor(server);
	std::optional<WebClient::ItemsResult> result;
	double const seconds = VT::processorSecondsOf([&] { result = client.getStudies("", true); });
	ASSERT_FALSE(result->hasValue());
	EXPECT_NE(result->error().message().find("(Status: 404)"), std::string::npos);
	EXPECT_LT(seconds, 0.2 * VT::sanitizerSlowdown) << bomb.size() << " bytes of gzip";
}

TEST_F(WebClientTest, AnHttpLibraryThatLacksAFunctionIsRefusedByTheFunctionsName)
{
	std::string const output = VT::runCommand("LD_LIBRARY_PATH=" + VT::shellQuote(INCOMPLETE_CURL_DIR) + " " +
		VT::shellQuote(DICOMWEB_SEARCH_PROBE) + " http://127.0.0.1:1");
	EXPECT_EQ(output.rfind("error 0 ", 0), 0u) << output;
	EXPECT_NE(output.find("could not create an HTTP request: The HTTP library "), std::string::npos) << output;
	EXPECT_NE(output.find(" lacks the function(s) curl_easy_getinfo"), std::string::npos) << output;
}

class CancellingProgress : public Progress
{
protected:
	void onTaskChanged(TaskState const& state) override
	{
		if (state.currentStep > 0)
			cancel();
	}
};

TEST_F(WebClientTest, ATaskCancelledDuringTheTransferGivesAnEmptyListAndProgressIsReported)
{
	CraftedServer server("web-cancel");
	TwoFiles files;
	server.route("/studies/1",
		{{"headers", {{"Content-Type", "multipart/related; boundary=B"}}},
			{"body_file", server.bodyFile("two", VT::multipartBody("B", {files.ct}, false))}, {"hang", 3}});
	CancellingProgress progress;
	Progress::Task task(&progress, 0, "download");
	auto const start = std::chrono::steady_clock::now();
	auto const result = clientFor(server).downloadInstances("/studies/1", &task);
	ASSERT_TRUE(result.hasValue());
	EXPECT_TRUE(result.value().empty());
	EXPECT_GT(task.currentStep(), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// ---- TLS ----------------------------------------------------------------------------------------------

// The certificate bundle is chosen once per process, so each case runs in a process of its own.
TEST_F(WebClientTest, ASelfSignedPeerIsTrustedOnlyThroughTheBundle)
{
	std::string const dir = VT::makeScratchDir("web-tls");
	auto const [cert, key] = VT::makeSelfSignedCertificate(dir);
	CraftedServer server("web-tls-server", cert, key);
	server.route("/studies", {{"body", R"([{"0020000D": {"vr": "UI", "Value": ["1.2.3"]}}])"}});
	std::string const probe = std::string(DICOMWEB_SEARCH_PROBE) + " " + VT::shellQuote(server.baseUrl());

	EXPECT_EQ(VT::runCommand("CURL_CA_BUNDLE=" + VT::shellQuote(cert) + " " + probe), "found 1\n");
	EXPECT_EQ(server.requests().size(), 1u);

	std::string const refused = VT::runCommand("env -u CURL_CA_BUNDLE " + probe);
	EXPECT_EQ(refused.rfind("error 0 Could not get " + server.baseUrl() +
					  "/studies. (No text) (Status: 0) (Curl: SSL_REMOTE_CERTIFICATE_ERROR ",
				  0),
		0u)
		<< refused;
	// The handshake failed: nothing was sent.
	EXPECT_EQ(server.requests().size(), 1u);
	VT::runCommand("rm -rf " + VT::shellQuote(dir));
}

TEST(WebClientCaBundle, TheEnvironmentWinsUncheckedThenTheFirstSystemBundleThatExists)
{
	auto const only = [](std::vector<std::string> present) {
		return
			[present](std::string const& p) { return std::find(present.begin(), present.end(), p) != present.end(); };
	};
	EXPECT_EQ(Http::chooseCaBundle("/no/such/file.pem", only({})), "/no/such/file.pem");
	EXPECT_EQ(
		Http::chooseCaBundle("", only({"/etc/ssl/certs/ca-bundle.crt", "/etc/ssl/cert.pem"})), "/etc/ssl/cert.pem");
	EXPECT_EQ(Http::chooseCaBundle("", only({"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt"})),
		"/etc/ssl/certs/ca-certificates.crt");
	EXPECT_EQ(Http::chooseCaBundle("", only({})), "");
}

// ---- Retrieval ----------------------------------------------------------------------------------------

TEST_F(WebClientTest, ARetrievedStudyHoldsEveryPartInOrderWithItsPixelData)
{
	CraftedServer server("web-two");
	TwoFiles files;
	// Sent in small pieces so that delimiters straddle the pieces the client receives.
	server.route("/wado/studies/1",
		{{"headers", {{"Content-Type", "multipart/related; type=\"application/dicom\"; boundary=\"b-1\""}}},
			{"body_file",
				server.bodyFile("two", "preamble\r\n" + VT::multipartBody("b-1", {files.ct, files.mr}) + "epilogue")},
			{"chunk", 4093}});
	auto const result = clientFor(server, "/wado").downloadInstances("/studies/1");
	ASSERT_TRUE(result.hasValue()) << result.error().message();
	ASSERT_EQ(result.value().size(), 2u);
	auto const ct = VT::loadDicomFile(VT::pydicomFile("CT_small.dcm"));
	auto const mr = VT::loadDicomFile(VT::pydicomFile("MR_small.dcm"));
	EXPECT_EQ(textOf(*result.value()[0], DCM_SOPInstanceUID), textOf(*ct, DCM_SOPInstanceUID));
	EXPECT_EQ(textOf(*result.value()[1], DCM_SOPInstanceUID), textOf(*mr, DCM_SOPInstanceUID));
	// The answer's bytes are gone by now: the datasets own their pixel data.
	EXPECT_EQ(pixelBytes(*result.value()[0]), pixelBytes(*ct));
	EXPECT_EQ(pixelBytes(*result.value()[1]), pixelBytes(*mr));
	auto const requests = server.requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0]["path"], "/wado/studies/1");
	EXPECT_EQ(requests[0]["headers"]["accept"], "multipart/related; type=\"application/dicom\"; transfer-syntax=*");
}

struct MultipartCase
{
	char const* name;
	std::string contentType;
	std::string body;
	int status;
	std::size_t datasets; // when it succeeds
	std::string errorPrefix; // when it fails
	long errorStatus;
};

TEST_F(WebClientTest, CraftedMultipartAnswersGiveTheirDatasetsOrAClearError)
{
	TwoFiles files;
	std::string const ct = files.ct;
	std::string const multi = "multipart/related; type=\"application/dicom\"; boundary=B";
	std::vector<MultipartCase> const cases = {
		{"upper-case parameter name", "multipart/related; Boundary=B", VT::multipartBody("B", {ct}), 200, 1, "", 0},
		{"the last of two boundary parameters wins", "multipart/related; boundary=A; boundary=B",
			VT::multipartBody("B", {ct}), 200, 1, "", 0},
		{"part without header lines", multi, "--B\r\n\r\n" + ct + "\r\n--B--", 200, 1, "", 0},
		{"no boundary parameter", "multipart/related", VT::multipartBody("B", {ct}), 200, 0,
			"Could not determine HTTP multipart boundary", 0},
		{"an HTML page with 200", "text/html", "<html><body>Login</body></html>", 200, 0,
			"Could not determine HTTP multipart boundary", 0},
		{"no delimiter at all", multi, "nothing here", 200, 0,
			"The HTTP multipart body does not contain the boundary \"B\" that its Content-Type announces.", 0},
		{"a boundary other than the one announced", multi, VT::multipartBody("X", {ct, ct}), 200, 0,
			"The HTTP multipart body does not contain the boundary \"B\" that its Content-Type announces.", 0},
		{"an empty body", multi, "", 200, 0, "The HTTP multipart body is empty.", 0},
		{"only the closing delimiter: no parts", multi, "--B--\r\n", 200, 0, "", 0},
		{"204 is not an answer with parts", multi, "", 204, 0, "Could not get ", 204},
		{"missing closing delimiter", multi, VT::multipartBody("B", {ct}, false) + "--B", 200, 0,
			"The HTTP multipart body does not contain the end of a boundary.", 0},
		{"cut off inside a part", multi, "--B\r\n\r\n" + ct.substr(0, 500), 200, 0,
			"The HTTP multipart body does not contain the end of a boundary.", 0},
		{"no empty line after the part headers", multi, "--B\r\nContent-Type: application/dicom\r\n--B--", 200, 0,
			"The HTTP multipart body does not contain contain the seperator between header and body.", 0},
		{"an empty part", multi, "--B\r\n\r\n--B--", 200, 0,
			"The body of the HTTP multipart message is longer than expected.", 0},
		{"a part that is not DICOM", multi, VT::multipartBody("B", {"this is not a DICOM file at all"}), 200, 0,
			"Could not convert HTTP multipart to DcmDataset: ", 0},
		{"a DICOM part after a bad one fails the whole answer", multi,
			VT::multipartBody("B", {ct, std::string(64, '\0') + "DICM"}), 200, 0,
			"Could not convert HTTP multipart to DcmDataset: ", 0},
	};
	CraftedServer server("web-crafted");
	int index = 0;
	for (auto const& c : cases)
	{
		std::string const path = "/studies/" + std::to_string(++index);
		server.route(path,
			{{"status", c.status}, {"headers", {{"Content-Type", c.contentType}}},
				{"body_file", server.bodyFile(std::to_string(index), c.body)}});
	}
	WebClient client = clientFor(server);
	index = 0;
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto const result = client.downloadInstances("/studies/" + std::to_string(++index));
		if (c.errorPrefix.empty())
		{
			ASSERT_TRUE(result.hasValue()) << result.error().message();
			EXPECT_EQ(result.value().size(), c.datasets);
		}
		else
		{
			ASSERT_FALSE(result.hasValue());
			EXPECT_EQ(result.error().statusCode(), c.errorStatus);
			EXPECT_EQ(result.error().message().rfind(c.errorPrefix, 0), 0u) << result.error().message();
		}
	}
}

TEST_F(WebClientTest, ADelimiterWithoutLineBreakIsWarnedAbout)
{
	CraftedServer server("web-warn");
	TwoFiles files;
	server.route("/studies/1",
		{{"headers", {{"Content-Type", "multipart/related; boundary=B"}}},
			{"body_file", server.bodyFile("b", VT::multipartBody("B", {files.ct}, false) + "--Bxx")}});
	VT::LogCapture log(Log::Level::Warning);
	auto const result = clientFor(server).downloadInstances("/studies/1");
	ASSERT_FALSE(result.hasValue());
	EXPECT_EQ(
		log.count(Log::Level::Warning, "DicomWeb", "The HTTP multipart boundary is not followed by a newline."), 1u);
}

TEST_F(WebClientTest, RetrievedTextIsUtf8)
{
	std::string const dir = VT::makeScratchDir("web-latin1");
	auto dataset = VT::loadDicomFile(VT::pydicomFile("CT_small.dcm"));
	dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
	dataset->putAndInsertString(DCM_PatientName, "M\xfcller^Hans");
	DcmFileFormat file(dataset.get());
	ASSERT_TRUE(file.saveFile((dir + "/latin1.dcm").c_str(), EXS_LittleEndianExplicit).good());

	CraftedServer server("web-utf8");
	server.route("/studies/1",
		{{"headers", {{"Content-Type", "multipart/related; boundary=B"}}},
			{"body_file", server.bodyFile("b", VT::multipartBody("B", {VT::readFileBytes(dir + "/latin1.dcm")}))}});
	auto const result = clientFor(server).downloadInstances("/studies/1");
	ASSERT_TRUE(result.hasValue()) << result.error().message();
	ASSERT_EQ(result.value().size(), 1u);
	EXPECT_EQ(textOf(*result.value()[0], DCM_PatientName), "M\xc3\xbcller^Hans");
	VT::runCommand("rm -rf " + VT::shellQuote(dir));
}

TEST_F(WebClientTest, AnInstanceItemNeedsThreeSafeUidsBeforeAnyRequest)
{
	CraftedServer server("web-item");
	WebClient client = clientFor(server);
	struct Case
	{
		char const* study;
		char const* series;
		char const* sop;
		char const* message;
	};
	std::vector<Case> const cases = {
		{"", "", "", "The given instance is missing a StudyInstanceUID"},
		{"1.2", "", "1.4", "The given instance is missing a SeriesInstanceUID"},
		{"1.2", "1.3", "", "The given instance is missing a SOPInstanceUID"},
		{"1.2", "../../x", "1.4",
			"The given instance has an invalid StudyInstanceUID, SeriesInstanceUID or SOPInstanceUID"},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.message);
		DcmItem item;
		if (*c.study)
			item.putAndInsertString(DCM_StudyInstanceUID, c.study);
		if (*c.series)
			item.putAndInsertString(DCM_SeriesInstanceUID, c.series);
		if (*c.sop)
			item.putAndInsertString(DCM_SOPInstanceUID, c.sop);
		auto const result = client.downloadInstance(item);
		ASSERT_FALSE(result.hasValue());
		EXPECT_EQ(result.error().statusCode(), 0);
		EXPECT_EQ(result.error().message(), c.message);
	}
	EXPECT_TRUE(server.requests().empty());

	DcmItem good;
	good.putAndInsertString(DCM_StudyInstanceUID, "1.2");
	good.putAndInsertString(DCM_SeriesInstanceUID, "1.3");
	good.putAndInsertString(DCM_SOPInstanceUID, "1.4");
	client.downloadInstance(good);
	ASSERT_EQ(server.requests().size(), 1u);
	EXPECT_EQ(server.requests()[0]["path"], "/studies/1.2/series/1.3/instances/1.4");
}

// ---- Searches -----------------------------------------------------------------------------------------

TEST_F(WebClientTest, ASearchAsksForJsonOnThePathAndQueryGiven)
{
	CraftedServer server("web-search");
	server.route("/dicomweb/studies", {{"body", "[]"}});
	server.route("/dicomweb//studies", {{"body", "[]"}});
	auto const result = clientFor(server, "/dicomweb").getStudies("PatientID=12", true);
	ASSERT_TRUE(result.hasValue()) << result.error().message();
	EXPECT_TRUE(result.value().empty());
	ASSERT_TRUE(clientFor(server, "/dicomweb/").getStudies("", false).hasValue());
	auto const requests = server.requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0]["path"], "/dicomweb/studies");
	EXPECT_EQ(requests[0]["query"], "PatientID=12");
	EXPECT_EQ(requests[0]["headers"]["accept"], "application/dicom+json");
	EXPECT_EQ(requests[1]["path"], "/dicomweb//studies");
}

TEST_F(WebClientTest, SearchAnswersAreMappedToUidItemsOrRefusedAsAWhole)
{
	CraftedServer server("web-uids");
	auto const uid = [](std::string const& v) { return json{{"vr", "UI"}, {"Value", {v}}}; };
	json const studies =
		json::array({{{"0020000D", uid("1.1")}, {"00081190", {{"vr", "UR"}, {"Value", {"http://x/studies/1.1"}}}}},
			{{"0020000D", {{"vr", "UI"}, {"Value", {"1.2", "9.9"}}}}},
			{{"0020000D", uid("1.3")}, {"00081190", {{"vr", "UR"}}}}});
	server.route("/studies", {{"body", studies.dump()}});
	server.route("/studies/1.1/series", {{"body", json::array({{{"0020000D", uid("1.1")}}}).dump()}});
	server.route("/studies/1.1/series/2.1/instances",
		{{"body",
			json::array({{{"0020000D", uid("1.1")}, {"0020000E", uid("2.1")}, {"00080018", uid("3.1")},
							 {"00081190", {{"vr", "UR"}, {"Value", {"http://x"}}}}},
							{{"0020000D", uid("1.1")}, {"0020000E", uid("2.1")}, {"00080018", uid("3.2")},
								{"00080016", uid("1.2.840.10008.5.1.4.1.1.2")}}})
				.dump()}});
	server.route("/empty/studies", {{"status", 204}});
	server.route("/object/studies", {{"body", "{}"}});
	server.route("/broken/studies", {{"body", "[{"}});

	WebClient client = clientFor(server);
	auto const found = client.getStudies("", true);
	ASSERT_TRUE(found.hasValue()) << found.error().message();
	auto items = found.value();
	ASSERT_EQ(items.size(), 3u);
	EXPECT_EQ(textOf(items[0], DCM_StudyInstanceUID), "1.1");
	EXPECT_EQ(textOf(items[0], DCM_RetrieveURL), "http://x/studies/1.1");
	EXPECT_EQ(textOf(items[1], DCM_StudyInstanceUID), "1.2");
	EXPECT_EQ(items[1].card(), 1u);
	EXPECT_EQ(items[2].card(), 1u);

	// A series without its own UID fails the whole search.
	auto const series = client.getSeries(items[0], "", true);
	ASSERT_FALSE(series.hasValue());
	EXPECT_EQ(series.error().statusCode(), 200);
	EXPECT_EQ(
		series.error().message().rfind(server.baseUrl() + "/studies/1.1/series did not return valid json: ", 0), 0u)
		<< series.error().message();

	auto const instances = client.getInstances("/studies/1.1/series/2.1", "", true);
	ASSERT_TRUE(instances.hasValue()) << instances.error().message();
	auto list = instances.value();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].card(), 3u); // no SOP Class UID: the Retrieve URL of the same group is left out too
	EXPECT_FALSE(list[0].tagExists(DCM_SOPClassUID));
	EXPECT_EQ(textOf(list[1], DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.2");

	auto const empty = WebClient(Filesystem::Url(server.baseUrl() + "/empty")).getStudies("", true);
	ASSERT_TRUE(empty.hasValue());
	EXPECT_TRUE(empty.value().empty());
	auto const object = WebClient(Filesystem::Url(server.baseUrl() + "/object")).getStudies("", true);
	ASSERT_FALSE(object.hasValue());
	EXPECT_EQ(object.error().statusCode(), 200);
	EXPECT_EQ(object.error().message(), "Expected a list as result but got a object");
	auto const broken = WebClient(Filesystem::Url(server.baseUrl() + "/broken")).getStudies("", true);
	ASSERT_FALSE(broken.hasValue());
	EXPECT_EQ(broken.error().message().rfind(server.baseUrl() + "/broken/studies did not return valid json: ", 0), 0u);
}

// Whatever a server answers, a search yields matches only from a list of DICOM JSON objects; anything else fails
// it with the reason, in either kind of search.
TEST_F(WebClientTest, AnAnswerThatIsNotAListOfDicomJsonObjectsFailsTheSearch)
{
	std::string const match = R"({"0020000D": {"vr": "UI", "Value": ["1.1"]}})";
	struct Case
	{
		char const* name;
		std::string body;
		std::string error; // the whole message after the URL, or after "Expected"; none for a valid answer
	};
	std::string const dicom = " did not return DICOM JSON: ";
	std::string const invalid = " did not return valid json: ";
	std::vector<Case> cases = {
		{"nested lists", "[[[" + match + "]]]", dicom + "element 1 of the list is an array, not an object"},
		{"numbers", "[1, 2]", dicom + "element 1 of the list is a number, not an object"},
		{"strings", R"(["1.1"])", dicom + "element 1 of the list is a string, not an object"},
		{"null", "[null]", dicom + "element 1 of the list is null, not an object"},
		{"booleans", "[true]", dicom + "element 1 of the list is a boolean, not an object"},
		{"an object, not a list", match, "Expected a list as result but got a object"},
		{"a number, not a list", "42", "Expected a list as result but got a number"},
		{"objects and others", "[" + match + ", 7]", dicom + "element 2 of the list is a number, not an object"},
		{"a name that is not a tag", R"([{"StudyInstanceUID": {"vr": "UI", "Value": ["1.1"]}}])",
			dicom + "match 1 has the name \"StudyInstanceUID\", which is not a tag"},
		{"a tag that is not hexadecimal", R"([{"0020000G": {"vr": "UI", "Value": ["1.1"]}}])",
			dicom + "match 1 has the name \"0020000G\", which is not a tag"},
		{"an attribute that is not an object", R"([{"0020000D": "1.1"}])",
			dicom + "match 1 has 0020000D as a string, not an object"},
		{"an attribute without a VR", R"([{"0020000D": {"Value": ["1.1"]}}])",
			dicom + "match 1 has 0020000D without a value representation"},
		{"a VR that is not one", R"([{"0020000D": {"vr": 7, "Value": ["1.1"]}}])",
			dicom + "match 1 has 0020000D without a value representation"},
		{"a value that is not a list", R"([{"0020000D": {"vr": "UI", "Value": "1.1"}}])",
			dicom + "match 1 has 0020000D with a \"Value\" that is a string, not a list"},
		{"a sequence item that is not an object",
			"[" + match + R"(, {"0020000D": {"vr": "UI", "Value": ["1.2"]}, "00081115": {"vr": "SQ", "Value": [{}, 5]}}])",
			dicom + "match 2 has a sequence item that is a number, not an object"},
		{"a nested item with a name that is not a tag",
			R"([{"0020000D": {"vr": "UI", "Value": ["1.2"]}, "00081115": {"vr": "SQ", "Value": [{"x": {}}]}}])",
			dicom + "match 1 has a sequence item that has the name \"x\", which is not a tag"},
		{"an empty list", " [ ] ", ""},
		{"one match", "\xEF\xBB\xBF[" + match + "]\n", ""},
		{"truncated", "[" + match, invalid + "the text ends before the list does"},
		{"truncated inside a match", "[" + match.substr(0, 20), invalid + "the text ends before the list does"},
		{"a trailing comma", "[" + match + ",]", invalid + "unexpected ']' where a list element begins"},
		{"text after the list", "[" + match + "] []", invalid + "text follows the list: '['"},
		{"no separator", "[" + match + match + "]", invalid + "unexpected '{' after element 1"},
		{"an empty body", "", invalid + "the text is empty"},
	};
	// Attributes that are not DICOM JSON fail the search as the structure's faults do; each is shown beside a
	// valid match, so no other fault hides it.
	struct Invalid
	{
		char const* name;
		char const* member;
		char const* error; // after "match 1 has "
	};
	std::vector<Invalid> const attributes = {
		{"a VR that is not one of the model's", R"("00100010": {"vr": "XX", "Value": ["x"]})",
			"00100010 with the value representation \"XX\", which is not one"},
		{"a person name as a number", R"("00100010": {"vr": "PN", "Value": [5]})",
			"00100010 whose value 1 is a number, not an object of name groups"},
		{"a person name as a string", R"("00100010": {"vr": "PN", "Value": ["Doe^John"]})",
			"00100010 whose value 1 is a string, not an object of name groups"},
		{"a name group that is a number", R"("00100010": {"vr": "PN", "Value": [{"Alphabetic": 5}]})",
			"00100010 whose value 1 is a name whose \"Alphabetic\" is a number, not a string"},
		{"a number for a text VR", R"("00080060": {"vr": "CS", "Value": [1]})",
			"00080060 whose value 1 is a number, which CS does not take"},
		{"an object for a text VR", R"("00080008": {"vr": "CS", "Value": ["A", {}]})",
			"00080008 whose value 2 is an object, which CS does not take"},
		{"US beyond its range", R"("00280010": {"vr": "US", "Value": [70000]})",
			"00280010 whose value 1 is 70000, which US cannot hold"},
		{"US negative", R"("00280010": {"vr": "US", "Value": [-1]})",
			"00280010 whose value 1 is -1, which US cannot hold"},
		{"SS beyond its range", R"("00280106": {"vr": "SS", "Value": [40000]})",
			"00280106 whose value 1 is 40000, which SS cannot hold"},
		{"SL with a fraction", R"("00186020": {"vr": "SL", "Value": [1.5]})",
			"00186020 whose value 1 is 1.5, which SL cannot hold"},
		{"US as text", R"("00280010": {"vr": "US", "Value": ["512"]})",
			"00280010 whose value 1 is a string, which US cannot hold"},
		{"FL as a boolean", R"("00089459": {"vr": "FL", "Value": [true]})",
			"00089459 whose value 1 is a boolean, which FL cannot hold"},
		{"FL beyond its range", R"("00089459": {"vr": "FL", "Value": [1e39]})",
			"00089459 whose value 1 is 1e+39, which FL cannot hold"},
		{"a null among US values", R"("00280010": {"vr": "US", "Value": [1, null]})",
			"00280010 whose value 2 is null (an empty value), which US cannot hold"},
		{"IS with a fraction", R"("00200013": {"vr": "IS", "Value": [42.5]})",
			"00200013 whose value 1 is 42.5, which is not an integer that IS holds"},
		{"IS text that is no integer", R"("00200013": {"vr": "IS", "Value": ["4x"]})",
			"00200013 whose value 1 is \"4x\", which is not an integer that IS holds"},
		{"DS text with a tail", R"("00180050": {"vr": "DS", "Value": ["12abc"]})",
			"00180050 whose value 1 is \"12abc\", which is not a decimal that DS holds"},
		{"DS as a boolean", R"("00180050": {"vr": "DS", "Value": [false]})",
			"00180050 whose value 1 is false, which is not a decimal that DS holds"},
		{"an attribute tag that is not hexadecimal", R"("00209165": {"vr": "AT", "Value": ["0010zz10"]})",
			"00209165 whose value 1 is \"0010zz10\", which is not a tag"},
		{"an attribute tag as a number", R"("00209165": {"vr": "AT", "Value": [1048592]})",
			"00209165 whose value 1 is a number, not a tag"},
		{"binary data as a list of values", R"("7FE00010": {"vr": "OB", "Value": [1, 2]})",
			"7FE00010 with a \"Value\", which OB does not take"},
		{"inline binary that is not base64", R"("7FE00010": {"vr": "OB", "InlineBinary": "A@=="})",
			"7FE00010 with an \"InlineBinary\" that is not base64 bytes of OB"},
		{"inline binary of an odd number of OW bytes", R"("7FE00010": {"vr": "OW", "InlineBinary": "AQID"})",
			"7FE00010 with an \"InlineBinary\" that is not base64 bytes of OW"},
		{"inline binary for a VR of numbers", R"("00280010": {"vr": "US", "InlineBinary": "AAI="})",
			"00280010 with an \"InlineBinary\" that is not base64 bytes of US"},
		{"a link that is not text", R"("7FE00010": {"vr": "OB", "BulkDataURI": 5})",
			"7FE00010 with a \"BulkDataURI\" that is not a link to OB values"},
		{"a link for a sequence", R"("00081115": {"vr": "SQ", "BulkDataURI": "http://x/1"})",
			"00081115 with a \"BulkDataURI\" that is not a link to SQ values"},
		{"values and a link", R"("00280010": {"vr": "US", "Value": [1], "BulkDataURI": "http://x/1"})",
			"00280010 with more than one of \"Value\", \"InlineBinary\" and \"BulkDataURI\""},
		{"a fault inside a sequence item",
			R"("00081115": {"vr": "SQ", "Value": [{"00081150": {"vr": "UI", "Value": [7]}}]})",
			"a sequence item that has 00081150 whose value 1 is a number, which UI does not take"},
	};
	for (Invalid const& a : attributes)
		cases.push_back({a.name, R"([{"0020000D": {"vr": "UI", "Value": ["1.1"]}, )" + std::string(a.member) + "}]",
			dicom + "match 1 has " + a.error});
	// Sequences nested past the bound are refused before anything walks them.
	std::string deep = R"({"0020000D": {"vr": "UI", "Value": ["1.1"]}})";
	for (int depth = 0; depth < 65; ++depth)
		deep = R"({"00081115": {"vr": "SQ", "Value": [)" + deep + "]}}";
	cases.push_back({"sequences nested 65 deep", "[" + deep + "]",
		dicom + "match 1 has a sequence item that has 00081115 with sequences nested deeper than 64"});
	CraftedServer server("web-notjson");
	for (std::size_t i = 0; i < cases.size(); ++i)
		server.route("/" + std::to_string(i) + "/studies", {{"body", cases[i].body}});
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		Case const& c = cases[i];
		for (bool const uidsOnly : {true, false})
		{
			SCOPED_TRACE(std::string(c.name) + (uidsOnly ? ", UIDs only" : ", whole matches"));
			std::string const base = server.baseUrl() + "/" + std::to_string(i);
			auto const result = WebClient(Filesystem::Url(base)).getStudies("", uidsOnly);
			if (c.error.empty())
			{
				ASSERT_TRUE(result.hasValue()) << result.error().message();
				EXPECT_EQ(result.value().size(), c.body.find('{') == std::string::npos ? 0u : 1u);
				continue;
			}
			ASSERT_FALSE(result.hasValue()) << "found " << result.value().size();
			EXPECT_EQ(result.error().statusCode(), 200);
			std::string const expected = c.error.front() == 'E' ? c.error : base + "/studies" + c.error;
			EXPECT_EQ(result.error().message(), expected);
		}
	}
	// Malformed text inside a match is reported by the JSON parser, with its own words.
	server.route("/bad/studies", {{"body", R"([{"0020000D": {"vr": "UI", "Value": ["1.1"],}}])"}});
	auto const bad = WebClient(Filesystem::Url(server.baseUrl() + "/bad")).getStudies("", false);
	ASSERT_FALSE(bad.hasValue());
	EXPECT_EQ(bad.error().message().rfind(server.baseUrl() + "/bad/studies" + invalid + "[json.exception.parse_error", 0), 0u)
		<< bad.error().message();

	// What a DICOM JSON answer holds comes through with its values and its VR: every kind of VR, private tags
	// with the VR the answer gives, sequences item by item, bytes from base64, nulls as empty values in place.
	struct Valid
	{
		char const* name;
		char const* member;
		DcmTagKey tag;
		char const* vr;
		char const* value; // as the toolkit prints the values; a sequence as [item|item], an item as tag=value,...
	};
	std::vector<Valid> const valid = {
		{"text", R"("00180021": {"vr": "CS", "Value": ["SK", "MP"]})", DCM_SequenceVariant, "CS", "SK\\MP"},
		{"a null among texts", R"("00080008": {"vr": "CS", "Value": ["ORIGINAL", null, "AXIAL"]})", DCM_ImageType, "CS",
			"ORIGINAL\\\\AXIAL"},
		{"no value", R"("00100030": {"vr": "DA"})", DCM_PatientBirthDate, "DA", ""},
		{"person names and a null",
			R"("00100010": {"vr": "PN", "Value": [{"Alphabetic": "Doe^J", "Phonetic": "P"}, null]})", DCM_PatientName,
			"PN", "Doe^J==P\\"},
		{"decimals as numbers, text and null", R"("00280030": {"vr": "DS", "Value": [0.5, "1e1", null]})",
			DCM_PixelSpacing, "DS", "0.500000\\10.000000\\"},
		{"integers as numbers and text", R"("00200013": {"vr": "IS", "Value": [7, "-8"]})", DCM_InstanceNumber, "IS",
			"7\\-8"},
		{"US", R"("00280010": {"vr": "US", "Value": [512]})", DCM_Rows, "US", "512"},
		{"SS where the dictionary allows US or SS", R"("00280106": {"vr": "SS", "Value": [-5]})",
			DCM_SmallestImagePixelValue, "SS", "-5"},
		{"SL", R"("00186020": {"vr": "SL", "Value": [-2, 3]})", DCM_ReferencePixelX0, "SL", "-2\\3"},
		{"UL", R"("00081161": {"vr": "UL", "Value": [1, 4000000000]})", DCM_SimpleFrameList, "UL", "1\\4000000000"},
		{"FL", R"("00089459": {"vr": "FL", "Value": [1.5]})", DcmTagKey(0x0008, 0x9459), "FL", "1.5"},
		{"FD", R"("00189087": {"vr": "FD", "Value": [1000, 0.25]})", DCM_DiffusionBValue, "FD", "1000\\0.25"},
		{"attribute tags", R"("00209165": {"vr": "AT", "Value": ["00100010"]})", DCM_DimensionIndexPointer, "AT",
			"(0010,0010)"},
		{"private creator", R"("00090010": {"vr": "LO", "Value": ["MAKER_01"]})", DcmTagKey(0x0009, 0x0010), "LO",
			"MAKER_01"},
		{"private text", R"("00091002": {"vr": "SH", "Value": ["CT01"]})", DcmTagKey(0x0009, 0x1002), "SH", "CT01"},
		{"private SL", R"("00091027": {"vr": "SL", "Value": [862399669]})", DcmTagKey(0x0009, 0x1027), "SL",
			"862399669"},
		{"private UL", R"("000910E7": {"vr": "UL", "Value": [973283917]})", DcmTagKey(0x0009, 0x10E7), "UL",
			"973283917"},
		{"private SV", R"("00091040": {"vr": "SV", "Value": [-5000000000]})", DcmTagKey(0x0009, 0x1040), "SV",
			"-5000000000"},
		{"private UV", R"("00091041": {"vr": "UV", "Value": [5000000000]})", DcmTagKey(0x0009, 0x1041), "UV",
			"5000000000"},
		{"private DS", R"("00191003": {"vr": "DS", "Value": [373.75]})", DcmTagKey(0x0019, 0x1003), "DS", "373.750000"},
		{"OB from base64", R"("00431028": {"vr": "OB", "InlineBinary": "AQIDBA=="})", DcmTagKey(0x0043, 0x1028), "OB",
			"01\\02\\03\\04"},
		{"OW from little-endian bytes", R"("7FE00010": {"vr": "OW", "InlineBinary": "AQACAQ=="})", DCM_PixelData, "OW",
			"0001\\0102"},
		{"OF", R"("00660016": {"vr": "OF", "InlineBinary": "AADAPw=="})", DcmTagKey(0x0066, 0x0016), "OF", "1.5"},
		{"OD", R"("00640009": {"vr": "OD", "InlineBinary": "AAAAAAAA+D8="})", DcmTagKey(0x0064, 0x0009), "OD", "1.5"},
		{"OL", R"("00660040": {"vr": "OL", "InlineBinary": "AQAAAAIAAAA="})", DcmTagKey(0x0066, 0x0040), "OL", "1\\2"},
		{"OV", R"("00660050": {"vr": "OV", "InlineBinary": "BQAAAAAAAAA="})", DcmTagKey(0x0066, 0x0050), "OV", "5"},
		{"UN", R"("00111010": {"vr": "UN", "InlineBinary": "/wE="})", DcmTagKey(0x0011, 0x1010), "UN", "ff\\01"},
		{"bytes behind a link: an empty element",
			R"("7FE00010": {"vr": "OB", "BulkDataURI": "http://x/bulk/7fe00010"})", DCM_PixelData, "OB", ""},
		{"a sequence of two items",
			R"("00101002": {"vr": "SQ", "Value": [{"00100020": {"vr": "LO", "Value": ["ABCD1234"]}},
			                                       {"00100020": {"vr": "LO", "Value": ["1234ABCD"]}, "00100022": {"vr": "CS", "Value": ["TEXT"]}}]})",
			DCM_OtherPatientIDsSequence, "SQ", "[(0010,0020)=ABCD1234|(0010,0020)=1234ABCD,(0010,0022)=TEXT]"},
		{"sequences in a sequence",
			R"("00081115": {"vr": "SQ", "Value": [{"0008114A": {"vr": "SQ", "Value": [{"00081150": {"vr": "UI", "Value": ["1.2"]}}]}}]})",
			DCM_ReferencedSeriesSequence, "SQ", "[(0008,114a)=[(0008,1150)=1.2]]"},
		{"an empty sequence", R"("00081140": {"vr": "SQ", "Value": []})", DCM_ReferencedImageSequence, "SQ", "[]"},
		{"an item's own character set is UTF-8's",
			R"("00400275": {"vr": "SQ", "Value": [{"00080005": {"vr": "CS", "Value": ["ISO_IR 100"]}, "00321060": {"vr": "LO", "Value": ["Kn\u00e9e"]}}]})",
			DCM_RequestAttributesSequence, "SQ",
			"[(0008,0005)=ISO_IR 192,(0032,1060)=Kn\xc3\xa9"
			"e]"},
	};
	std::string members = R"("0020000D": {"vr": "UI", "Value": ["1.1"]})";
	for (Valid const& v : valid)
		if (v.tag != DCM_PixelData)
			members += std::string(", ") + v.member;
	server.route("/valid/studies", {{"body", "[{" + members + "}]"}});
	// Pixel data comes in two forms: each has a match of its own.
	for (Valid const& v : valid)
		if (v.tag == DCM_PixelData)
			server.route("/pixels" + std::to_string(&v - valid.data()) + "/studies",
				{{"body", std::string(R"([{"0020000D": {"vr": "UI", "Value": ["1.1"]}, )") + v.member + "}]"}});
	auto const all = WebClient(Filesystem::Url(server.baseUrl() + "/valid")).getStudies("", false);
	ASSERT_TRUE(all.hasValue()) << all.error().message();
	ASSERT_EQ(all.value().size(), 1u);
	DcmItem whole = all.value()[0];
	for (Valid const& v : valid)
	{
		SCOPED_TRACE(v.name);
		DcmItem item = whole;
		if (v.tag == DCM_PixelData)
		{
			auto const one =
				WebClient(Filesystem::Url(server.baseUrl() + "/pixels" + std::to_string(&v - valid.data())))
					.getStudies("", false);
			ASSERT_TRUE(one.hasValue()) << one.error().message();
			ASSERT_EQ(one.value().size(), 1u);
			item = one.value()[0];
		}
		DcmElement* element = nullptr;
		ASSERT_TRUE(item.findAndGetElement(v.tag, element).good() && element) << "missing";
		EXPECT_STREQ(element->getTag().getVR().getValidVRName(), v.vr);
		EXPECT_EQ(VT::describeElement(*element), v.value);
	}
	// The whole item says that its text is UTF-8, as the nested item does.
	EXPECT_EQ(textOf(whole, DCM_SpecificCharacterSet), "ISO_IR 192");
}

// A search takes at most the matches its bound allows; one more fails it with a record as soon as that match
// begins, without waiting for the rest of the answer.
TEST_F(WebClientTest, ASearchTakesAtMostItsBoundOfMatchesAndStopsReadingBeyond)
{
	auto const match = [](int i) {
		return json{{"0020000D", {{"vr", "UI"}, {"Value", {"1." + std::to_string(i)}}}},
			{"00100010", {{"vr", "PN"}, {"Value", {{{"Alphabetic", "Doe^" + std::to_string(i)}}}}}}}
			.dump();
	};
	std::string list = "[";
	for (int i = 0; i < 4; ++i)
		list += (i ? "," : "") + match(i);
	CraftedServer server("web-bound");
	server.route("/four/studies", {{"body", list + "]"}});
	// Four matches, then nothing for a minute, while the header claims a gigabyte.
	server.route("/endless/studies", {{"body", list + ","}, {"announce", 1 << 30}, {"hang", 60}});
	std::string const refused = "The answer holds more than 3 matches, the most that the setting "
								"\"dicomWebMaxMatches\" admits.";
	struct Case
	{
		char const* path;
		std::size_t maxMatches;
		std::size_t found; // when no error
		std::string error;
	};
	std::vector<Case> const cases = {
		{"/four", 4, 4, ""},
		{"/four", 3, 0, refused},
		{"/four", 1, 0, "The answer holds more than 1 matches, the most that the setting \"dicomWebMaxMatches\" admits."},
		{"/endless", 3, 0, refused},
	};
	for (auto const& c : cases)
	{
		for (bool const uidsOnly : {true, false})
		{
			SCOPED_TRACE(std::string(c.path) + " at most " + std::to_string(c.maxMatches) + (uidsOnly ? ", UIDs" : ""));
			WebClient client = clientFor(server, c.path);
			client.setMaxMatches(c.maxMatches);
			auto const result = client.getStudies("", uidsOnly);
			if (c.error.empty())
			{
				ASSERT_TRUE(result.hasValue()) << result.error().message();
				auto items = result.value();
				ASSERT_EQ(items.size(), c.found);
				EXPECT_EQ(textOf(items.back(), DCM_StudyInstanceUID), "1.3");
				continue;
			}
			ASSERT_FALSE(result.hasValue());
			EXPECT_EQ(result.error().statusCode(), 200);
			EXPECT_EQ(result.error().message(), c.error);
		}
	}
	// The bytes of one answer are bounded as well.
	WebClient small = clientFor(server, "/four");
	small.setMaxBufferedBytes(100);
	auto const tooLarge = small.getStudies("", false);
	ASSERT_FALSE(tooLarge.hasValue());
	EXPECT_EQ(tooLarge.error().message(),
		"The answer of " + server.baseUrl() + "/four/studies is larger than 100 bytes.");
}

TEST_F(WebClientTest, ItemBasedSearchesCheckTheirUidsBeforeAnyRequest)
{
	CraftedServer server("web-itemsearch");
	WebClient client = clientFor(server);
	DcmItem none;
	auto const noStudy = client.getSeries(none, "", true);
	ASSERT_FALSE(noStudy.hasValue());
	EXPECT_EQ(noStudy.error().message(), "The given study is missing a StudyInstanceUID");
	auto const noUids = client.getInstances(none, "", true);
	ASSERT_FALSE(noUids.hasValue());
	EXPECT_EQ(noUids.error().statusCode(), 0);
	EXPECT_EQ(noUids.error().message(), "The given series is missing a StudyInstanceUID");
	DcmItem studyOnly;
	studyOnly.putAndInsertString(DCM_StudyInstanceUID, "1.2");
	EXPECT_EQ(
		client.getInstances(studyOnly, "", true).error().message(), "The given series is missing a SeriesInstanceUID");
	DcmItem hostile;
	hostile.putAndInsertString(DCM_StudyInstanceUID, "1.2/../../admin");
	EXPECT_FALSE(client.getSeries(hostile, "", true).hasValue());
	EXPECT_TRUE(server.requests().empty());

	DcmItem complete;
	complete.putAndInsertString(DCM_StudyInstanceUID, "1.2");
	complete.putAndInsertString(DCM_SeriesInstanceUID, "1.3");
	auto const notFound = client.getInstances(complete, "limit=1", true);
	ASSERT_FALSE(notFound.hasValue());
	EXPECT_EQ(notFound.error().statusCode(), 404);
	EXPECT_EQ(notFound.error().message(),
		"Could not get " + server.baseUrl() + "/studies/1.2/series/1.3/instances?limit=.... (No text) (Status: 404)");
}

TEST_F(WebClientTest, AFullSearchItemKeepsUtf8TextWhateverCharacterSetTheAnswerDeclares)
{
	CraftedServer server("web-full");
	json const match = {{"00080005", {{"vr", "CS"}, {"Value", {"ISO_IR 100"}}}},
		{"00100010", {{"vr", "PN"}, {"Value", {{{"Alphabetic", "M\xc3\xbcller^Hans"}}}}}},
		{"0020000D", {{"vr", "UI"}, {"Value", {"1.2.3"}}}}};
	server.route("/studies", {{"body", json::array({match}).dump()}});
	auto const result = clientFor(server).getStudies("", false);
	ASSERT_TRUE(result.hasValue()) << result.error().message();
	auto items = result.value();
	ASSERT_EQ(items.size(), 1u);
	EXPECT_EQ(textOf(items[0], DCM_PatientName), "M\xc3\xbcller^Hans");
	EXPECT_EQ(textOf(items[0], DCM_SpecificCharacterSet), "ISO_IR 192");
	// A later conversion to UTF-8 by a reader of the item leaves the text alone.
	items[0].convertToUTF8();
	EXPECT_EQ(textOf(items[0], DCM_PatientName), "M\xc3\xbcller^Hans");
}

} // namespace
