#pragma once
// An HTTP failure: status and message.
#include <string>

namespace Vexaluma::Network {

/// HTTP status codes; any other code may be cast in. 0 means no HTTP answer (a transport failure).
enum class HttpStatus : long
{
	None = 0,
	Ok = 200,
	PartialContent = 206,
	BadRequest = 400,
	Unauthorized = 401,
	Forbidden = 403,
	NotFound = 404,
	NotAcceptable = 406,
	InternalServerError = 500,
	ServiceUnavailable = 503
};

class HttpError
{
public:
	HttpError(HttpStatus status, std::string message)
		: m_status(status)
		, m_message(std::move(message))
	{}
	HttpStatus status() const { return m_status; }
	long statusCode() const { return static_cast<long>(m_status); }
	std::string const& message() const { return m_message; }

private:
	HttpStatus m_status;
	std::string m_message;
};

} // namespace Vexaluma::Network
