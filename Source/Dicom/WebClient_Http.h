#pragma once
// The one HTTP primitive of the DICOMweb client: a GET over libcurl with request headers, verified TLS,
// time-outs, a progress callback and a body that is either collected (with a size limit) or streamed to a
// consumer as it arrives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <deque>
#include <utility>

namespace Vexaluma::Dicom::Http {

/// Compares header names without regard to letter case (ASCII).
struct CaseInsensitiveLess
{
	bool operator()(std::string const& a, std::string const& b) const;
};

/// Header name to value; setting "Authorization" replaces an "authorization" entry.
using Header = std::map<std::string, std::string, CaseInsensitiveLess>;

/// Transport failures, as the client reports them by name.
enum class ErrorCode : int
{
	OK = 0,
	CONNECTION_FAILURE,
	EMPTY_RESPONSE,
	HOST_RESOLUTION_FAILURE,
	INTERNAL_ERROR,
	INVALID_URL_FORMAT,
	NETWORK_RECEIVE_ERROR,
	NETWORK_SEND_FAILURE,
	OPERATION_TIMEDOUT,
	PROXY_RESOLUTION_FAILURE,
	SSL_CONNECT_ERROR,
	SSL_LOCAL_CERTIFICATE_ERROR,
	SSL_REMOTE_CERTIFICATE_ERROR,
	SSL_CACERT_ERROR,
	GENERIC_SSL_ERROR,
	UNSUPPORTED_PROTOCOL,
	REQUEST_CANCELLED,
	TOO_MANY_REDIRECTS,
	UNKNOWN_ERROR = 1000
};

/// The enumerator's name; "UNKNOWN_ERROR" for any value outside the list.
std::string errorCodeName(ErrorCode code);
/// The code for a libcurl result.
ErrorCode errorCodeForCurl(int curlCode);

struct Error
{
	ErrorCode code = ErrorCode::OK;
	std::string message;
};

/// One HTTP answer. The status is 0 whenever the transfer failed (then `error` says why), also when a status
/// line had arrived before the failure, so that a cut-off body is never taken for a complete one.
struct Response
{
	long status_code = 0;
	std::string text;
	Header header;
	Error error;
	/// Bytes of body received (also those handed to a body consumer), decoded from its content encoding.
	std::uint64_t bodyBytes = 0;
	/// Bytes of body as they arrived, before their content encoding was decoded.
	std::uint64_t arrivedBytes = 0;
};

/// What a refusal of a body by its size adds where the body came in a content encoding (the limits count the bytes
/// it decodes to, which may be any number of times those that arrived): " (decoded from the content encoding
/// "gzip" of the N bytes that arrived)". Empty without an encoding.
std::string decodedBodyNote(Response const& response);

/// The bounds of a transfer unless a request sets its own: a server that sends less than this many bytes per
/// second on average over the window (a byte now and then, say) is given up.
inline constexpr std::uint64_t defaultMinBytesPerSecond = 1024;
inline constexpr std::chrono::seconds defaultLowSpeedWindow{60};

/// The rate rule of a transfer: it falls short once fewer than minBytesPerSecond times the window's seconds
/// arrived within the last window. A sender that brings a burst now and then is judged by its average, not by
/// the burst: the window does not restart when data comes. No verdict before one window has passed.
class RateWindow
{
public:
	using Clock = std::chrono::steady_clock;
	RateWindow(std::uint64_t minBytesPerSecond, std::chrono::milliseconds window, Clock::time_point start);
	/// Takes the count of bytes received by `now` (never decreasing, `now` never earlier than before); false
	/// once the rate fell short.
	bool update(Clock::time_point now, std::uint64_t received);

private:
	// Counts at most window/resolution apart, oldest first; the first is the newest that is at least one window
	// old once a window has passed. Judging by it takes a little more than the window into account, so only a
	// transfer that fell short of the rule is given up.
	static constexpr int resolution = 32;
	double m_quota;
	Clock::duration m_window;
	std::deque<std::pair<Clock::time_point, std::uint64_t>> m_samples;
};

/// Takes the body of an answer piece by piece instead of collecting it.
class BodyConsumer
{
public:
	virtual ~BodyConsumer() = default;
	/// A piece of body in arrival order; false stops the transfer.
	virtual bool consume(std::string_view data) = 0;
	/// Whether the consumer stopped the transfer because it holds all it wants of the body: the answer then
	/// stands as it came (its status kept, no error), rather than failing.
	virtual bool hasEnough() const { return false; }
	/// Where the body comes in a content encoding, before each consume(): the piece it is given next was decoded from
	/// bytes that lie between `from` and `to` of the body as it arrived (still encoded). Not called otherwise.
	virtual void decodedFrom(std::uint64_t from, std::uint64_t to)
	{
		(void)from;
		(void)to;
	}
};

struct Request
{
	std::string url;
	Header headers;
	/// Certificate authority file; empty uses libcurl's built-in store. Peers are verified either way.
	std::string caInfo;
	/// Limit for establishing the connection (TCP and TLS handshake); 0 means libcurl's default.
	std::chrono::milliseconds connectTimeout{10000};
	/// The transfer is given up when no byte arrives for this long; 0 disables the check.
	std::chrono::seconds stallTimeout{60};
	/// The transfer is given up when less than minBytesPerSecond arrive on average over the last lowSpeedWindow
	/// (see RateWindow; a trickle of bytes restarts the stall limit each time); 0 for either disables the check.
	std::uint64_t minBytesPerSecond = defaultMinBytesPerSecond;
	std::chrono::seconds lowSpeedWindow = defaultLowSpeedWindow;
	/// Limit of the whole transfer: connecting, redirects and the complete answer; 0 disables it.
	std::chrono::seconds transferTimeout{0};
	/// Limit of a collected body; a larger answer fails with NETWORK_RECEIVE_ERROR.
	std::uint64_t maxCollectedBytes = std::uint64_t(1) << 30;
	/// Called with (bytes expected or 0, bytes received so far); false cancels (REQUEST_CANCELLED).
	std::function<bool(std::int64_t, std::int64_t)> progress;
	/// Called once the headers of the final answer are in, with its status and headers; a consumer returned
	/// here receives the body instead of Response::text. It must outlive the call to get().
	std::function<BodyConsumer*(long, Header const&)> bodyConsumer;
};

/// Why requests cannot be made at all (the HTTP library or one of its functions is missing); empty when they can.
std::string const& libraryError();

/// Sends one GET and waits for the whole answer. Redirects are followed (at most 10) to http and https
/// locations only, and never from https to http.
Response get(Request const& request);

/// The process-wide certificate bundle: "CURL_CA_BUNDLE" when set (used unchecked), else the first of the
/// usual system bundles that exists; chosen once, on first use.
std::string const& caPath();

/// The bundle choice behind caPath, given the environment value and an existence test.
std::string chooseCaBundle(std::string const& environmentValue, std::function<bool(std::string const&)> const& exists);

} // namespace Vexaluma::Dicom::Http
