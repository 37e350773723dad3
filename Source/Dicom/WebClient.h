#pragma once
// The DICOMweb client: searches (QIDO-RS) and retrieval (WADO-RS) against one server.
#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Filesystem/Url.h>
#include <VexalumaFramework/Network/HttpError.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vexaluma::Network {
class AuthorizationProvider;
}

namespace Vexaluma::Dicom {

class ErrorRecorder;

namespace Charset {
enum class DatasetText;
}

/// A small, synchronous HTTP client for one DICOMweb server. Every request is a GET with the client's
/// authorization: the fixed Authorization value when one is set, otherwise the provider's value; after an
/// HTTP 401 the provider decides whether the request goes out again, up to maxAuthorizationAttempts times.
/// TLS peers are always verified, against the bundle named by "CURL_CA_BUNDLE" or the system's.
/// Failures come back as the error of the results; nothing is reported to an error recorder.
/// One client is used by one thread at a time.
class WebClient
{
public:
	using ItemsResult = ::Vexaluma::Utils::Expected<std::vector<DcmItem>, Network::HttpError>;
	using DatasetsResult = ::Vexaluma::Utils::Expected<std::vector<std::shared_ptr<DcmDataset>>, Network::HttpError>;

	/// The base URL loses its query and fragment. The connection and transfer time-outs are read from the
	/// plug-in settings.
	/// The recorder is not used.
	explicit WebClient(Filesystem::Url baseUrl, ErrorRecorder* recorder = nullptr);
	~WebClient();

	Filesystem::Url const& baseUrl() const { return m_baseUrl; }

	/// A fixed value of the "Authorization" header; the empty text switches it off.
	void setAuthorizationHeader(std::string value) { m_authorizationHeader = std::move(value); }
	std::string authorizationHeader() const { return m_authorizationHeader; }
	void setAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider)
	{
		m_provider = std::move(provider);
	}
	std::shared_ptr<Network::AuthorizationProvider> authorizationProvider() const { return m_provider; }

	/// Limit for establishing a connection (TCP and TLS); the plug-in setting "pacsConnectionTimeout" unless
	/// set (0: libcurl's default).
	void setConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }
	std::chrono::milliseconds connectTimeout() const { return m_connectTimeout; }
	/// A transfer from which nothing arrives for this long is given up; 60 seconds unless set.
	void setStallTimeout(std::chrono::seconds timeout) { m_stallTimeout = timeout; }
	std::chrono::seconds stallTimeout() const { return m_stallTimeout; }
	/// A transfer that brings less than bytesPerSecond on average over the window is given up; 1 KiB per
	/// second over 60 seconds unless set (0 for either turns the check off).
	void setMinimumTransferRate(std::uint64_t bytesPerSecond, std::chrono::seconds window)
	{
		m_minBytesPerSecond = bytesPerSecond;
		m_lowSpeedWindow = window;
	}
	std::uint64_t minBytesPerSecond() const { return m_minBytesPerSecond; }
	std::chrono::seconds lowSpeedWindow() const { return m_lowSpeedWindow; }
	/// Limit of one whole request (connecting, redirects, the complete answer); the plug-in setting
	/// "httpTransferTimeout" unless set, its default where the stored value is not positive.
	void setTransferTimeout(std::chrono::seconds timeout) { m_transferTimeout = timeout; }
	std::chrono::seconds transferTimeout() const { return m_transferTimeout; }
	/// How many times one request is sent at most when the server keeps answering 401 (at least 1).
	void setMaxAuthorizationAttempts(int attempts) { m_maxAuthorizationAttempts = attempts < 1 ? 1 : attempts; }
	int maxAuthorizationAttempts() const { return m_maxAuthorizationAttempts; }
	/// The most instances one retrieval takes; the plug-in setting "dicomWebMaxInstances" unless set, its
	/// default where the stored value is not positive.
	void setMaxInstances(std::size_t instances) { m_maxInstances = instances; }
	std::size_t maxInstances() const { return m_maxInstances; }
	/// The most matches one search takes; the plug-in setting "dicomWebMaxMatches" unless set, its default where
	/// the stored value is not positive.
	void setMaxMatches(std::size_t matches) { m_maxMatches = matches; }
	std::size_t maxMatches() const { return m_maxMatches; }
	/// The most bytes of one search answer, and the most held at once for one retrieved part not yet read.
	void setMaxBufferedBytes(std::uint64_t bytes) { m_maxBufferedBytes = bytes; }
	std::uint64_t maxBufferedBytes() const { return m_maxBufferedBytes; }

	// ---- Searches: one item per match, in the server's order -------------------------------------------
	// With uidsOnly the items hold only the identifying UIDs (and the Retrieve URL when given); otherwise the
	// whole match converted from the DICOM JSON model. The query text is sent as given. An answer that is not a
	// list of DICOM JSON objects, or that holds more than maxMatches() of them, fails the search; it is read as it
	// arrives, one match at a time, and no further once it fails.

	ItemsResult getStudies(std::string const& query, bool uidsOnly) const;
	/// studyPath: "/studies/" + Study Instance UID.
	ItemsResult getSeries(std::string const& studyPath, std::string const& query, bool uidsOnly) const;
	ItemsResult getSeries(DcmItem& study, std::string const& query, bool uidsOnly) const;
	/// seriesPath: "/studies/" + Study Instance UID + "/series/" + Series Instance UID.
	ItemsResult getInstances(std::string const& seriesPath, std::string const& query, bool uidsOnly) const;
	ItemsResult getInstances(DcmItem& series, std::string const& query, bool uidsOnly) const;

	// ---- Retrieval --------------------------------------------------------------------------------------

	/// Downloads the instances below path ("/studies/<uid>[/series/<uid>[/instances/<uid>]]"), one dataset
	/// per part of the multipart answer, in order, with their text in UTF-8. The task gets the download's
	/// progress; a cancelled task gives an empty list. `texts`, when given, gets what became of the text of each
	/// dataset, in the same order (text that does not decode in its declared set is left as stored), for the
	/// caller's records. `skipped`, when given, gets why parts were left out that the load had no room for.
	DatasetsResult downloadInstances(std::string const& path, Progress::Task* task = nullptr,
		std::vector<Charset::DatasetText>* texts = nullptr, std::vector<std::string>* skipped = nullptr) const;
	/// Downloads the one instance that the item names by its Study, Series and SOP Instance UIDs.
	DatasetsResult downloadInstance(DcmItem& instance) const;

private:
	Filesystem::Url m_baseUrl;
	std::string m_authorizationHeader;
	std::shared_ptr<Network::AuthorizationProvider> m_provider;
	std::chrono::milliseconds m_connectTimeout{10000};
	std::chrono::seconds m_stallTimeout{60};
	std::uint64_t m_minBytesPerSecond;
	std::chrono::seconds m_lowSpeedWindow;
	std::chrono::seconds m_transferTimeout{0};
	int m_maxAuthorizationAttempts = 5;
	std::uint64_t m_maxBufferedBytes = std::uint64_t(1) << 30;
	std::size_t m_maxInstances = 0;
	std::size_t m_maxMatches = 0;
};

} // namespace Vexaluma::Dicom
