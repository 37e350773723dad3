#include "Dicom/WebClient_Http.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Filesystem/Path.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

namespace Vexaluma::Dicom::Http {

namespace {

// How far apart our clock and the transfer library's may be when both measure one transfer.
constexpr std::chrono::milliseconds timeoutClockTolerance{250};
// The most bytes the transfer library receives at once. It counts the bytes of a body as they arrive either before it
// decodes them or, in a chunked body, after: the count it gives while a piece is decoded may lack at most these.
constexpr long receiveBufferBytes = 16 << 10;

constexpr char const* logChannel = "DicomWeb";

void initialiseCurl()
{
	// curl_global_init is not thread-safe itself; every request goes through here first.
	static std::once_flag once;
	std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer
{
	Request const* request = nullptr;
	Response* response = nullptr;
	CURL* curl = nullptr;
	bool consumerChosen = false;
	BodyConsumer* consumer = nullptr;
	bool consumerStopped = false;
	bool consumerHasEnough = false;
	// Whether the body comes in a content encoding, and the library's counts of its bytes as they arrived: the last
	// seen while a piece was decoded, and the one before it.
	bool encoded = false;
	std::uint64_t arrivedSeen = 0;
	std::uint64_t arrivedBefore = 0;
	bool tooLarge = false;
	bool stalled = false;
	bool tooSlow = false;
	std::int64_t lastReceived = -1;
	std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
	std::optional<RateWindow> rate;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user)
{
	auto* t = static_cast<Transfer*>(user);
	std::size_t const n = size * count;
	std::string_view line(data, n);
	while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.remove_suffix(1);
	if (line.size() >= 5 && line.substr(0, 5) == "HTTP/")
	{
		// A new status line: an interim answer or a redirect came before; only the last answer's headers count.
		t->response->header.clear();
		t->consumerChosen = false;
		t->consumer = nullptr;
		t->arrivedSeen = 0;
		t->arrivedBefore = 0;
		return n;
	}
	auto const colon = line.find(':');
	if (colon == std::string_view::npos || colon == 0)
		return n;
	std::string name(line.substr(0, colon));
	std::string value(line.substr(colon + 1));
	String::trim(value);
	String::trim(name);
	auto [it, inserted] = t->response->header.emplace(name, value);
	if (!inserted)
		it->second += ", " + value; // repeated headers combine as a list
	return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
	auto* t = static_cast<Transfer*>(user);
	std::size_t const n = size * count;
	if (!t->consumerChosen)
	{
		t->consumerChosen = true;
		long status = 0;
		curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
		if (t->request->bodyConsumer)
			t->consumer = t->request->bodyConsumer(status, t->response->header);
		auto const encoding = t->response->header.find("Content-Encoding");
		CaseInsensitiveLess const less;
		t->encoded = encoding != t->response->header.end() && !encoding->second.empty() &&
			(less(encoding->second, "identity") || less("identity", encoding->second));
	}
	t->response->bodyBytes += n;
	if (t->consumer)
	{
		if (t->encoded)
		{
			// A piece is decoded from bytes of the last receive: after those the library counted before it (the
			// count before the last one it gave, or that one), and at most a receive after the count it gives now.
			curl_off_t now = 0;
			if (curl_easy_getinfo(t->curl, CURLINFO_SIZE_DOWNLOAD_T, &now) == CURLE_OK && now > 0 &&
				std::uint64_t(now) != t->arrivedSeen)
			{
				t->arrivedBefore = t->arrivedSeen;
				t->arrivedSeen = std::uint64_t(now);
			}
			t->consumer->decodedFrom(t->arrivedBefore, t->arrivedSeen + receiveBufferBytes);
		}
		if (!t->consumer->consume(std::string_view(data, n)))
		{
			if (t->consumer->hasEnough())
				t->consumerHasEnough = true;
			else
				t->consumerStopped = true;
			return 0;
		}
		return n;
	}
	// The announced length is not trusted for sizing: the text grows only with what arrives.
	if (t->response->text.size() + n > t->request->maxCollectedBytes)
	{
		t->tooLarge = true;
		return 0;
	}
	t->response->text.append(data, n);
	return n;
}

int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t)
{
	auto* t = static_cast<Transfer*>(user);
	// libcurl's own low-speed check averages over several seconds, so a server that sent a little and then
	// went silent would be waited for far longer than the limit; this counts from the last byte received.
	auto const now = std::chrono::steady_clock::now();
	if (static_cast<std::int64_t>(dlNow) != t->lastReceived)
	{
		t->lastReceived = static_cast<std::int64_t>(dlNow);
		t->lastProgress = now;
	}
	else if (t->request->stallTimeout.count() > 0 && now - t->lastProgress > t->request->stallTimeout)
	{
		t->stalled = true;
		return 1;
	}
	if (t->rate && !t->rate->update(now, static_cast<std::uint64_t>(std::max<curl_off_t>(dlNow, 0))))
	{
		t->tooSlow = true;
		return 1;
	}
	if (t->request->progress &&
		!t->request->progress(static_cast<std::int64_t>(dlTotal), static_cast<std::int64_t>(dlNow)))
		return 1;
	return 0;
}

bool isHttps(std::string const& url)
{
	return String::iStartsWith(url, "https:");
}

} // namespace

RateWindow::RateWindow(std::uint64_t minBytesPerSecond, std::chrono::milliseconds window, Clock::time_point start)
	: m_quota(static_cast<double>(minBytesPerSecond) * static_cast<double>(window.count()) / 1000.0)
	, m_window(window)
{
	m_samples.emplace_back(start, 0);
}

bool RateWindow::update(Clock::time_point now, std::uint64_t received)
{
	if (now - m_samples.back().first >= m_window / resolution)
		m_samples.emplace_back(now, received);
	while (m_samples.size() >= 2 && m_samples[1].first <= now - m_window)
		m_samples.pop_front();
	auto const& [since, then] = m_samples.front();
	if (now - since < m_window)
		return true;
	return static_cast<double>(received - then) >= m_quota;
}

bool CaseInsensitiveLess::operator()(std::string const& a, std::string const& b) const
{
	return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
		[](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

std::string errorCodeName(ErrorCode code)
{
	switch (code)
	{
		case ErrorCode::OK:
			return "OK";
		case ErrorCode::CONNECTION_FAILURE:
			return "CONNECTION_FAILURE";
		case ErrorCode::EMPTY_RESPONSE:
			return "EMPTY_RESPONSE";
		case ErrorCode::HOST_RESOLUTION_FAILURE:
			return "HOST_RESOLUTION_FAILURE";
		case ErrorCode::INTERNAL_ERROR:
			return "INTERNAL_ERROR";
		case ErrorCode::INVALID_URL_FORMAT:
			return "INVALID_URL_FORMAT";
		case ErrorCode::NETWORK_RECEIVE_ERROR:
			return "NETWORK_RECEIVE_ERROR";
		case ErrorCode::NETWORK_SEND_FAILURE:
			return "NETWORK_SEND_FAILURE";
		case ErrorCode::OPERATION_TIMEDOUT:
			return "OPERATION_TIMEDOUT";
		case ErrorCode::PROXY_RESOLUTION_FAILURE:
			return "PROXY_RESOLUTION_FAILURE";
		case ErrorCode::SSL_CONNECT_ERROR:
			return "SSL_CONNECT_ERROR";
		case ErrorCode::SSL_LOCAL_CERTIFICATE_ERROR:
			return "SSL_LOCAL_CERTIFICATE_ERROR";
		case ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR:
			return "SSL_REMOTE_CERTIFICATE_ERROR";
		case ErrorCode::SSL_CACERT_ERROR:
			return "SSL_CACERT_ERROR";
		case ErrorCode::GENERIC_SSL_ERROR:
			return "GENERIC_SSL_ERROR";
		case ErrorCode::UNSUPPORTED_PROTOCOL:
			return "UNSUPPORTED_PROTOCOL";
		case ErrorCode::REQUEST_CANCELLED:
			return "REQUEST_CANCELLED";
		case ErrorCode::TOO_MANY_REDIRECTS:
			return "TOO_MANY_REDIRECTS";
		default:
			return "UNKNOWN_ERROR";
	}
}

ErrorCode errorCodeForCurl(int curlCode)
{
	switch (static_cast<CURLcode>(curlCode))
	{
		case CURLE_OK:
			return ErrorCode::OK;
		case CURLE_UNSUPPORTED_PROTOCOL:
			return ErrorCode::UNSUPPORTED_PROTOCOL;
		case CURLE_URL_MALFORMAT:
			return ErrorCode::INVALID_URL_FORMAT;
		case CURLE_COULDNT_RESOLVE_PROXY:
			return ErrorCode::PROXY_RESOLUTION_FAILURE;
		case CURLE_COULDNT_RESOLVE_HOST:
			return ErrorCode::HOST_RESOLUTION_FAILURE;
		case CURLE_COULDNT_CONNECT:
			return ErrorCode::CONNECTION_FAILURE;
		case CURLE_OPERATION_TIMEDOUT:
			return ErrorCode::OPERATION_TIMEDOUT;
		case CURLE_SSL_CONNECT_ERROR:
			return ErrorCode::SSL_CONNECT_ERROR;
		case CURLE_PEER_FAILED_VERIFICATION:
			return ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR;
		case CURLE_ABORTED_BY_CALLBACK:
		case CURLE_WRITE_ERROR:
			return ErrorCode::REQUEST_CANCELLED;
		case CURLE_GOT_NOTHING:
			return ErrorCode::EMPTY_RESPONSE;
		case CURLE_SSL_ENGINE_NOTFOUND:
		case CURLE_SSL_ENGINE_SETFAILED:
		case CURLE_SSL_CIPHER:
		case CURLE_USE_SSL_FAILED:
		case CURLE_SSL_ENGINE_INITFAILED:
			return ErrorCode::GENERIC_SSL_ERROR;
		case CURLE_SEND_ERROR:
			return ErrorCode::NETWORK_SEND_FAILURE;
		// A body cut short is a receive failure, not an internal one.
		case CURLE_RECV_ERROR:
		case CURLE_PARTIAL_FILE:
			return ErrorCode::NETWORK_RECEIVE_ERROR;
		case CURLE_SSL_CERTPROBLEM:
			return ErrorCode::SSL_LOCAL_CERTIFICATE_ERROR;
		case CURLE_SSL_CACERT_BADFILE:
			return ErrorCode::SSL_CACERT_ERROR;
		case CURLE_TOO_MANY_REDIRECTS:
			return ErrorCode::TOO_MANY_REDIRECTS;
		default:
			return ErrorCode::INTERNAL_ERROR;
	}
}

Response get(Request const& request)
{
	initialiseCurl();
	Response response;
	std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
	if (!curl)
	{
		std::string const& reason = libraryError();
		response.error = {ErrorCode::INTERNAL_ERROR,
			"could not create an HTTP request" + (reason.empty() ? std::string() : ": " + reason)};
		return response;
	}
	std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(nullptr, curl_slist_free_all);
	for (auto const& [name, value] : request.headers)
	{
		// "Name;" is libcurl's way to send a header with an empty value.
		std::string const line = value.empty() ? name + ";" : name + ": " + value;
		curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
		if (!next)
		{
			response.error = {ErrorCode::INTERNAL_ERROR, "out of memory for the request headers"};
			return response;
		}
		headerList.release();
		headerList.reset(next);
	}

	Transfer transfer;
	transfer.request = &request;
	transfer.response = &response;
	transfer.curl = curl.get();
	char errorBuffer[CURL_ERROR_SIZE] = {};

	CURL* c = curl.get();
	curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
	curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
	curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
	// Only web protocols, and no step down from https to http on a redirect. libcurl itself keeps a custom
	// Authorization header from being sent to another host.
	curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, isHttps(request.url) ? "https" : "http,https");
	// Every content encoding the library can decode is offered, and what the server sends in one of them is
	// decoded before the body is read; without this the encoded bytes would be taken for the body itself.
	curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
	curl_easy_setopt(c, CURLOPT_BUFFERSIZE, receiveBufferBytes);
	curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
	curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
	// Peers are always verified; there is no switch to turn this off.
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
	if (!request.caInfo.empty())
		curl_easy_setopt(c, CURLOPT_CAINFO, request.caInfo.c_str());
	if (request.connectTimeout.count() > 0)
		curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
	if (request.transferTimeout.count() > 0)
		curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.transferTimeout.count()));
	curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
	curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
	curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
	curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
	curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

	auto const start = std::chrono::steady_clock::now();
	// libcurl's own low-speed check starts its window afresh whenever its few-second average reaches the
	// limit, so a sender that bursts now and then is never given up however little it brings in all.
	if (request.minBytesPerSecond > 0 && request.lowSpeedWindow.count() > 0)
		transfer.rate.emplace(request.minBytesPerSecond, request.lowSpeedWindow, start);
	CURLcode const result = curl_easy_perform(c);
	auto const elapsed = std::chrono::steady_clock::now() - start;
	long status = 0;
	curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
	// The library counts the body as it arrives, before decoding its content encoding.
	curl_off_t arrived = 0;
	if (curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &arrived) == CURLE_OK && arrived > 0)
		response.arrivedBytes = static_cast<std::uint64_t>(arrived);
	// A consumer that has all it wants of a body ends the transfer early; the rest is neither received nor
	// decoded (an encoded body may decode to any number of times its bytes).
	if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.consumerHasEnough))
	{
		response.status_code = status;
		return response;
	}
	response.status_code = 0;
	response.error.code = errorCodeForCurl(result);
	curl_off_t connectMicroseconds = 0;
	curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connectMicroseconds);
	std::string const received = "; " + std::to_string(response.bodyBytes) + " bytes of the answer had arrived";
	if (transfer.stalled)
	{
		response.error.code = ErrorCode::OPERATION_TIMEDOUT;
		response.error.message = "no data received for " + std::to_string(request.stallTimeout.count()) + " seconds";
	}
	else if (transfer.tooSlow)
	{
		response.error.code = ErrorCode::OPERATION_TIMEDOUT;
		response.error.message = "the server sent less than " + std::to_string(request.minBytesPerSecond) +
			" bytes per second over " + std::to_string(request.lowSpeedWindow.count()) + " seconds" + received;
	}
	// The library says only that time ran out: once connected, only the overall limit is left to run out. Its
	// clock started a little after ours, so a transfer that was never connected ran into the overall limit when
	// it ended about when that was reached, and timed out connecting otherwise (the library's own words say so).
	else if (result == CURLE_OPERATION_TIMEDOUT && request.transferTimeout.count() > 0 &&
		(connectMicroseconds > 0 || elapsed + timeoutClockTolerance >= request.transferTimeout))
		response.error.message = "the transfer did not end within the limit of " +
			std::to_string(request.transferTimeout.count()) + " seconds" + received;
	else if (transfer.tooLarge)
	{
		response.error.code = ErrorCode::NETWORK_RECEIVE_ERROR;
		response.error.message = "the answer is larger than " + std::to_string(request.maxCollectedBytes) + " bytes" +
			decodedBodyNote(response);
	}
	else if (transfer.consumerStopped)
		response.error.message = "the reading of the answer was stopped";
	else if (result == CURLE_BAD_CONTENT_ENCODING)
	{
		auto const encoding = response.header.find("Content-Encoding");
		response.error.code = ErrorCode::NETWORK_RECEIVE_ERROR;
		response.error.message = "the answer in the content encoding \"" +
			(encoding == response.header.end() ? std::string() : encoding->second) +
			"\" could not be decoded: " + (errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result)));
	}
	else
		response.error.message = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
	return response;
}

std::string decodedBodyNote(Response const& response)
{
	auto const encoding = response.header.find("Content-Encoding");
	CaseInsensitiveLess const less;
	if (encoding == response.header.end() || encoding->second.empty() ||
		(!less(encoding->second, "identity") && !less("identity", encoding->second)))
		return {};
	return " (decoded from the content encoding \"" + encoding->second + "\" of the " +
		std::to_string(response.arrivedBytes) + " bytes that arrived)";
}

std::string chooseCaBundle(std::string const& environmentValue, std::function<bool(std::string const&)> const& exists)
{
	if (!environmentValue.empty())
	{
		if (Log::isAccepted(Log::Level::Debug, logChannel))
			Log::log(Log::Level::Debug, logChannel, "Using CURL_CA_BUNDLE environment variable", __FILE__, __LINE__);
		return environmentValue;
	}
	static char const* const candidates[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
		"/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt", "/etc/ssl/cert.pem",
		"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs/ca-bundle.crt"};
	for (char const* candidate : candidates)
	{
		if (exists(candidate))
		{
			if (Log::isAccepted(Log::Level::Debug, logChannel))
				Log::log(Log::Level::Debug, logChannel, std::string("Using '") + candidate + "' as CA bundle.",
					__FILE__, __LINE__);
			return candidate;
		}
	}
	return {};
}

std::string const& caPath()
{
	static std::string const path = chooseCaBundle(Platform::getEnvironmentVariable("CURL_CA_BUNDLE", ""),
		[](std::string const& p) { return Filesystem::Path(p).exists(); });
	return path;
}

} // namespace Vexaluma::Dicom::Http
