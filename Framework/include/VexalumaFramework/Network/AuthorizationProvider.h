#pragma once
// Supplies credentials for HTTP requests made by plug-ins.
#include <VexalumaFramework/Filesystem/Url.h>

#include <string>

namespace Vexaluma::Network {

class AuthorizationProvider
{
public:
	virtual ~AuthorizationProvider();
	/// The value of the Authorization header for a request to url; empty for none.
	virtual std::string authorizationHeader(Filesystem::Url const& url) = 0;
	/// Whether a request refused with HTTP 401 is sent again; attempt counts from 1.
	virtual bool shouldRetryAfterUnauthorized(Filesystem::Url const& url, int attempt) = 0;
	/// Whether a request to url may go ahead (the provider may obtain or renew its credential here);
	/// reason tells the user why access is wanted.
	virtual bool authorizeRequest(Filesystem::Url const& url, std::string const& reason) = 0;
};

} // namespace Vexaluma::Network
