#include "Dicom/WebClient.h"

#include "Dicom/DicomElement.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/WebClient_Http.h"
#include "Dicom/WebClient_Json.h"
#include "Dicom/WebClient_Multipart.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Network/AuthorizationProvider.h>
#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <thread>
#include <functional>
#include <optional>

namespace Vexaluma::Dicom {

namespace {

using nlohmann::json;

constexpr char const* logChannel = "DicomWeb";
/// Of an error answer only this much text is kept for the message.
constexpr std::size_t maxErrorText = 64 * 1024;

void trace(std::string const& message)
{
	Log::log(Log::Level::Trace, logChannel, message, __FILE__, __LINE__);
}

bool traceAccepted()
{
	return Log::isAccepted(Log::Level::Trace, logChannel);
}

/// The URL as it may appear in logs and messages: as every location is shown (a search's query text may hold an
/// access token under any name).
std::string shownUrl(Filesystem::Url const& url)
{
	return Dicom::Utils::shownLocation(url);
}

WebClient::ItemsResult errorForItem(long status, std::string message)
{
	return ::Vexaluma::Utils::makeUnexpected(
		Network::HttpError(static_cast<Network::HttpStatus>(status), std::move(message)));
}

WebClient::DatasetsResult errorForDataset(long status, std::string message)
{
	return ::Vexaluma::Utils::makeUnexpected(
		Network::HttpError(static_cast<Network::HttpStatus>(status), std::move(message)));
}

std::string cprErrorToString(Http::Response const& response)
{
	std::string text = response.text.empty() ? std::string("(No text)") : response.text;
	text += fmt::format(" (Status: {})", response.status_code);
	if (response.error.code != Http::ErrorCode::OK)
		text += fmt::format(" (Curl: {} {})", Http::errorCodeName(response.error.code), response.error.message);
	return text;
}

/// Keeps the first part of a body (an error page, say) and ends the transfer once it has it: the rest is not
/// received, nor decoded from a content encoding.
class LimitedText : public Http::BodyConsumer
{
public:
	bool consume(std::string_view data) override
	{
		text.append(data.substr(0, maxErrorText - text.size()));
		return !hasEnough();
	}
	bool hasEnough() const override { return text.size() >= maxErrorText; }
	std::string text;
};

/// The text with the note before its closing full stop.
std::string withNote(std::string text, std::string const& note)
{
	if (note.empty())
		return text;
	bool const stop = !text.empty() && text.back() == '.';
	if (stop)
		text.pop_back();
	return text + note + (stop ? "." : "");
}

/// The body consumer for an answer: the caller's for status 200 (none means collect the text), a limited
/// one for every other status.
using ConsumerChoice = std::function<Http::BodyConsumer*(Http::Header const&)>;

/// One GET with the client's authorization, renewed after HTTP 401 while the provider agrees and the attempt
/// limit allows. None when the task was cancelled.
std::optional<Http::Response> getWithAuthRenewal(WebClient const& client, Filesystem::Url const& url,
	Http::Header headers, Progress::Task* task, ConsumerChoice const& choose = {})
{
	std::string const urlText = url.string();
	std::string const logUrl = shownUrl(url);
	int attempt = 0;
	for (;;)
	{
		auto const provider = client.authorizationProvider();
		std::string value = client.authorizationHeader();
		if (value.empty() && provider)
		{
			if (traceAccepted())
				trace("Using provider for authorization");
			value = provider->authorizationHeader(url);
		}
		if (!value.empty())
		{
			if (traceAccepted())
				trace("Using Authorization header");
			headers["Authorization"] = value;
		}

		Http::Request request;
		request.url = urlText;
		request.headers = headers;
		request.caInfo = Http::caPath();
		request.connectTimeout = client.connectTimeout();
		request.stallTimeout = client.stallTimeout();
		request.minBytesPerSecond = client.minBytesPerSecond();
		request.lowSpeedWindow = client.lowSpeedWindow();
		request.transferTimeout = client.transferTimeout();
		request.maxCollectedBytes = client.maxBufferedBytes();
		if (task)
		{
			request.progress = [task](std::int64_t total, std::int64_t now) {
				// Counts above what an int holds are shown in KiB, so the bar still moves.
				int const shift = total > INT_MAX || now > INT_MAX ? 10 : 0;
				task->setNumSteps(static_cast<int>(std::min<std::int64_t>(total >> shift, INT_MAX)));
				task->setCurrentStep(static_cast<int>(std::min<std::int64_t>(now >> shift, INT_MAX)));
				return !task->wasCanceled();
			};
		}
		LimitedText errorText;
		request.bodyConsumer = [&](long status, Http::Header const& answerHeaders) -> Http::BodyConsumer* {
			if (status != 200)
				return &errorText;
			return choose ? choose(answerHeaders) : nullptr;
		};

		Http::Response response = Http::get(request);
		if (!errorText.text.empty())
			response.text = std::move(errorText.text);
		if (traceAccepted())
			trace(fmt::format("GET {}: {}", logUrl, response.status_code));
		if (task && task->wasCanceled())
		{
			if (traceAccepted())
				trace("Request to " + logUrl + " was cancelled");
			return std::nullopt;
		}
		if (response.status_code == 401)
		{
			++attempt;
			if (provider && attempt < client.maxAuthorizationAttempts() &&
				provider->shouldRetryAfterUnauthorized(url, attempt))
				continue;
		}
		return response;
	}
}

/// The shared reading of an answer that is not a 200: an error for every status but 200 (401 has its own
/// text); none for 200.
std::optional<Network::HttpError> outcomeError(Filesystem::Url const& url, Http::Response const& response)
{
	if (response.status_code == 200)
		return std::nullopt;
	if (response.status_code == 401)
		return Network::HttpError(Network::HttpStatus::Unauthorized, "Server authorization failed");
	return Network::HttpError(static_cast<Network::HttpStatus>(response.status_code),
		fmt::format("Could not get {}. {}", shownUrl(url), cprErrorToString(response)));
}

/// A UID as a path segment: digits and dots only, at most 64 characters, so that a value taken from a
/// dataset or a server answer cannot change which resource is asked for.
bool isPathSafeUid(std::string const& uid)
{
	if (uid.empty() || uid.size() > 64)
		return false;
	for (char c : uid)
		if (!(c == '.' || (c >= '0' && c <= '9')))
			return false;
	return true;
}

std::string readUid(DcmItem& item, DcmTagKey const& key)
{
	return Element<std::string>(item, DcmTag(key), ElementBase::Optional, false).value(std::string());
}

/// Makes the item of one match; a problem that the match's check did not see (an attribute that cannot be
/// converted) is set in the text and fails the search.
using ItemMapper = std::function<DcmItem(json const&, std::string& problem)>;

/// The body of a search answer: read as it arrives, each match mapped as soon as its text is complete.
class SearchAnswer : public Http::BodyConsumer
{
public:
	SearchAnswer(std::size_t maxMatches, std::uint64_t maxBytes, ItemMapper const& mapper)
		: m_maxBytes(maxBytes)
		, m_mapper(mapper)
		, m_reader(maxMatches, [this](std::string_view text, std::size_t index) { return take(text, index); })
	{}

	bool consume(std::string_view data) override
	{
		m_bytes += data.size();
		if (m_bytes > m_maxBytes)
		{
			m_tooLarge = true;
			return false;
		}
		return m_reader.feed(data);
	}

	/// Whether the whole answer was a list that every match passed.
	bool finish() { return !m_tooLarge && m_reader.finish(); }
	bool failed() const { return m_tooLarge || m_reader.failure() != JsonObjectListReader::Failure::None; }

	/// `decoded` tells what the body was decoded from, where it came in a content encoding.
	WebClient::ItemsResult error(Filesystem::Url const& url, std::size_t maxMatches, std::string const& decoded = {}) const
	{
		using Failure = JsonObjectListReader::Failure;
		if (m_tooLarge)
			return errorForItem(
				0, fmt::format("The answer of {} is larger than {} bytes{}.", shownUrl(url), m_maxBytes, decoded));
		switch (m_reader.failure())
		{
		case Failure::NotList:
			return errorForItem(200, "Expected a list as result but got a " + m_reader.error());
		case Failure::TooMany:
			return errorForItem(200,
				fmt::format("The answer holds more than {} matches, the most that the setting \"dicomWebMaxMatches\" "
							"admits.",
					maxMatches));
		case Failure::NotObject:
			return errorForItem(200, shownUrl(url) + " did not return DICOM JSON: " + m_reader.error());
		case Failure::Refused:
			if (!m_notJson)
				return errorForItem(200, shownUrl(url) + " did not return DICOM JSON: " + m_reader.error());
			[[fallthrough]];
		default:
			return errorForItem(200, shownUrl(url) + " did not return valid json: " + m_reader.error());
		}
	}

	std::vector<DcmItem> takeItems() { return std::move(m_items); }

private:
	std::string take(std::string_view text, std::size_t index)
	{
		try
		{
			json const match = json::parse(text);
			std::string const problem = dicomJsonObjectProblem(match);
			if (!problem.empty())
				return "match " + std::to_string(index + 1) + " " + problem;
			std::string conversion;
			m_items.push_back(m_mapper(match, conversion));
			if (!conversion.empty())
				return "match " + std::to_string(index + 1) + " has an attribute that cannot be read: " + conversion;
			return {};
		}
		catch (json::exception const& e)
		{
			m_notJson = true;
			return e.what();
		}
	}

	std::uint64_t m_maxBytes;
	ItemMapper const& m_mapper;
	JsonObjectListReader m_reader;
	std::uint64_t m_bytes = 0;
	bool m_tooLarge = false;
	bool m_notJson = false;
	std::vector<DcmItem> m_items;
};

WebClient::ItemsResult getItems(WebClient const& client, Filesystem::Url const& url, ItemMapper const& mapper)
{
	Http::Header headers;
	headers["Accept"] = "application/dicom+json";
	SearchAnswer answer(client.maxMatches(), client.maxBufferedBytes(), mapper);
	auto const response =
		getWithAuthRenewal(client, url, headers, nullptr, [&](Http::Header const&) { return &answer; });
	if (!response)
		return std::vector<DcmItem>();
	// A failed reading stopped the transfer: its reason counts, not the transfer's.
	if (answer.failed())
		return answer.error(url, client.maxMatches(), Http::decodedBodyNote(*response));
	// No match may also be told with "204 No Content".
	if (response->status_code == 204 && response->error.code == Http::ErrorCode::OK)
		return std::vector<DcmItem>();
	if (auto error = outcomeError(url, *response))
		return ::Vexaluma::Utils::makeUnexpected(std::move(*error));
	if (!answer.finish())
		return answer.error(url, client.maxMatches());
	return answer.takeItems();
}

std::string firstValue(json const& match, char const* key)
{
	return match.at(key).at("Value").at(0).get<std::string>();
}

void putText(DcmItem& item, DcmTagKey const& key, std::string const& value)
{
	item.putAndInsertOFStringArray(DcmTag(key), value.c_str(), OFTrue);
}

DcmItem mapStudy(json const& match)
{
	DcmItem item;
	putText(item, DCM_StudyInstanceUID, firstValue(match, "0020000D"));
	try
	{
		putText(item, DCM_RetrieveURL, firstValue(match, "00081190"));
	}
	catch (json::exception const&)
	{}
	return item;
}

DcmItem mapSeries(json const& match)
{
	DcmItem item;
	putText(item, DCM_StudyInstanceUID, firstValue(match, "0020000D"));
	putText(item, DCM_SeriesInstanceUID, firstValue(match, "0020000E"));
	try
	{
		putText(item, DCM_RetrieveURL, firstValue(match, "00081190"));
	}
	catch (json::exception const&)
	{}
	return item;
}

DcmItem mapInstance(json const& match)
{
	DcmItem item;
	putText(item, DCM_StudyInstanceUID, firstValue(match, "0020000D"));
	putText(item, DCM_SeriesInstanceUID, firstValue(match, "0020000E"));
	putText(item, DCM_SOPInstanceUID, firstValue(match, "00080018"));
	try
	{
		putText(item, DCM_SOPClassUID, firstValue(match, "00080016"));
		putText(item, DCM_RetrieveURL, firstValue(match, "00081190"));
	}
	catch (json::exception const&)
	{}
	return item;
}

ItemMapper mapperFor(bool uidsOnly, DcmItem (*uidMapper)(json const&))
{
	if (uidsOnly)
		return [uidMapper](json const& match, std::string&) { return uidMapper(match); };
	return [](json const& match, std::string& problem) { return convertJsonToDcmItem(match, &problem); };
}

Filesystem::Url withPath(Filesystem::Url url, std::string const& path, std::string const& query)
{
	url.setPath(url.path() + path);
	url.setQuery(query);
	return url;
}

} // namespace

WebClient::WebClient(Filesystem::Url baseUrl, ErrorRecorder*)
	: m_baseUrl(std::move(baseUrl))
	, m_minBytesPerSecond(Http::defaultMinBytesPerSecond)
	, m_lowSpeedWindow(Http::defaultLowSpeedWindow)
{
	m_baseUrl.setQuery("");
	m_baseUrl.setFragment("");
	DicomPluginSettings const settings;
	// The same connection time-out as the plug-in's DIMSE associations; 0 leaves libcurl's own.
	int const seconds = settings.p_pacsConnectionTimeout.value();
	m_connectTimeout = std::chrono::seconds(seconds > 0 ? seconds : 0);
	// Every request ends in bounded time: a value that would switch the limit off gives the default.
	int const transferSeconds = settings.p_httpTransferTimeout.value();
	m_transferTimeout =
		std::chrono::seconds(transferSeconds > 0 ? transferSeconds : settings.p_httpTransferTimeout.defaultValue());
	int const instances = settings.p_dicomWebMaxInstances.value();
	m_maxInstances = static_cast<std::size_t>(instances > 0 ? instances : settings.p_dicomWebMaxInstances.defaultValue());
	int const matches = settings.p_dicomWebMaxMatches.value();
	m_maxMatches = static_cast<std::size_t>(matches > 0 ? matches : settings.p_dicomWebMaxMatches.defaultValue());
	if (traceAccepted())
		trace("Creating WebClient for " + shownUrl(m_baseUrl));
}

WebClient::~WebClient() = default;

WebClient::ItemsResult WebClient::getStudies(std::string const& query, bool uidsOnly) const
{
	return getItems(*this, withPath(m_baseUrl, "/studies", query), mapperFor(uidsOnly, mapStudy));
}

WebClient::ItemsResult WebClient::getSeries(std::string const& studyPath, std::string const& query, bool uidsOnly) const
{
	return getItems(*this, withPath(m_baseUrl, studyPath + "/series", query), mapperFor(uidsOnly, mapSeries));
}

WebClient::ItemsResult WebClient::getSeries(DcmItem& study, std::string const& query, bool uidsOnly) const
{
	std::string const studyUid = readUid(study, DCM_StudyInstanceUID);
	if (studyUid.empty())
		return errorForItem(0, "The given study is missing a StudyInstanceUID");
	if (!isPathSafeUid(studyUid))
		return errorForItem(0, "The given study has an invalid StudyInstanceUID");
	return getSeries("/studies/" + studyUid, query, uidsOnly);
}

WebClient::ItemsResult WebClient::getInstances(
	std::string const& seriesPath, std::string const& query, bool uidsOnly) const
{
	return getItems(*this, withPath(m_baseUrl, seriesPath + "/instances", query), mapperFor(uidsOnly, mapInstance));
}

WebClient::ItemsResult WebClient::getInstances(DcmItem& series, std::string const& query, bool uidsOnly) const
{
	std::string const studyUid = readUid(series, DCM_StudyInstanceUID);
	if (studyUid.empty())
		return errorForItem(0, "The given series is missing a StudyInstanceUID");
	std::string const seriesUid = readUid(series, DCM_SeriesInstanceUID);
	if (seriesUid.empty())
		return errorForItem(0, "The given series is missing a SeriesInstanceUID");
	if (!isPathSafeUid(studyUid) || !isPathSafeUid(seriesUid))
		return errorForItem(0, "The given series has an invalid StudyInstanceUID or SeriesInstanceUID");
	return getInstances("/studies/" + studyUid + "/series/" + seriesUid, query, uidsOnly);
}

/// Parts are read into datasets on these threads while the answer keeps arriving. One pool for the process:
/// threads that live on keep their memory arenas warm, where a pool per retrieval starts them afresh each time.
/// Retrievals on several threads share it; each waits for its own parts only.
namespace {
Threading::ThreadPool& readerPool()
{
	static Threading::ThreadPool pool(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8));
	return pool;
}
} // namespace

WebClient::DatasetsResult WebClient::downloadInstances(std::string const& path, Progress::Task* task,
	std::vector<Charset::DatasetText>* texts, std::vector<std::string>* skipped) const
{
	Http::Header headers;
	headers["Accept"] = "multipart/related; type=\"application/dicom\"; transfer-syntax=*";
	// Instances are mostly pixels that a server's compression would shrink little at great cost to both ends (a
	// retrieval over loopback takes several times as long in gzip); an encoded answer is still decoded.
	headers["Accept-Encoding"] = "identity";
	Filesystem::Url const url = withPath(m_baseUrl, path, "");

	Threading::ThreadPool& pool = readerPool();
	std::optional<MultipartDicomReader> reader;
	bool noBoundary = false;
	auto const choose = [&](Http::Header const& answerHeaders) -> Http::BodyConsumer* {
		auto const it = answerHeaders.find("Content-Type");
		auto const boundary =
			multipartBoundary(it == answerHeaders.end() ? std::string_view() : std::string_view(it->second));
		if (!boundary)
		{
			noBoundary = true;
			return nullptr;
		}
		reader.emplace(*boundary, static_cast<std::size_t>(m_maxBufferedBytes), &pool);
		reader->setMaxParts(m_maxInstances);
		return &*reader;
	};
	auto const response = getWithAuthRenewal(*this, url, headers, task, choose);
	if (!response)
		return std::vector<std::shared_ptr<DcmDataset>>();
	// A reading that failed stopped the transfer: its reason counts, with what the body was decoded from.
	if (reader && reader->failed())
		return errorForDataset(0, withNote(reader->error(), Http::decodedBodyNote(*response)));
	if (auto error = outcomeError(url, *response))
		return ::Vexaluma::Utils::makeUnexpected(std::move(*error));
	if (!reader)
	{
		// An empty body never reached the consumer choice.
		if (!noBoundary)
			choose(response->header);
		if (!reader)
			return errorForDataset(0, "Could not determine HTTP multipart boundary");
	}
	if (!reader->finish())
		return errorForDataset(0, reader->error());
	if (texts)
		*texts = reader->texts();
	if (skipped)
		*skipped = reader->skipped();
	return reader->takeDatasets();
}

WebClient::DatasetsResult WebClient::downloadInstance(DcmItem& instance) const
{
	std::string const studyUid = readUid(instance, DCM_StudyInstanceUID);
	if (studyUid.empty())
		return errorForDataset(0, "The given instance is missing a StudyInstanceUID");
	std::string const seriesUid = readUid(instance, DCM_SeriesInstanceUID);
	if (seriesUid.empty())
		return errorForDataset(0, "The given instance is missing a SeriesInstanceUID");
	std::string const sopUid = readUid(instance, DCM_SOPInstanceUID);
	if (sopUid.empty())
		return errorForDataset(0, "The given instance is missing a SOPInstanceUID");
	if (!isPathSafeUid(studyUid) || !isPathSafeUid(seriesUid) || !isPathSafeUid(sopUid))
		return errorForDataset(
			0, "The given instance has an invalid StudyInstanceUID, SeriesInstanceUID or SOPInstanceUID");
	return downloadInstances("/studies/" + studyUid + "/series/" + seriesUid + "/instances/" + sopUid, nullptr);
}

} // namespace Vexaluma::Dicom
