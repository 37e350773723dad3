#include "Dicom/DicomShownUrl.h"

#include <VexalumaFramework/Core/String.h>

#include <algorithm>

namespace Vexaluma::Dicom::ShownUrl {

namespace {

// The "&"-separated parts of a query or fragment with their values left out: a plain key is kept (decoded), a part
// whose key names a credential goes whole. The parts are read as a query's are, key and value decoded.
std::string withoutValues(std::string_view text)
{
	Filesystem::Url holder;
	holder.setQuery(std::string(text));
	std::string kept;
	for (Filesystem::Url::Subquery const& part : holder.subqueries())
	{
		if (part.hasKey() && isSecretKey(part.key()))
			continue;
		if (!kept.empty())
			kept += '&';
		// An empty value hides nothing, and a record about it reads better with it shown.
		bool const empty = part.hasKey() && part.value().empty();
		kept += part.hasKey() && isPlainKey(part.key()) ? part.key() + (empty ? "=" : "=...") : std::string("...");
	}
	return kept;
}

} // namespace

bool isSecretKey(std::string_view key)
{
	std::string const lower = String::toLowerCopy(key);
	for (char const* word : {"token", "key", "auth", "password", "passwd", "pwd", "secret", "sig", "credential", "jwt",
			 "session", "sessid"})
		if (lower.find(word) != std::string::npos)
			return true;
	// Short names that are secrets only on their own (an OAuth "code", a session "sid"): inside longer names they
	// mean other things ("encoder", "side").
	for (char const* word : {"sid", "code"})
		if (lower == word)
			return true;
	return false;
}

bool isPlainKey(std::string_view key)
{
	if (key.empty() || key.size() > 64)
		return false;
	return std::all_of(key.begin(), key.end(), [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
			c == '.';
	});
}

std::string shown(Filesystem::Url const& url)
{
	using Filesystem::Url;
	Url kept = url;
	// Secrets travel in the fragment as well as in the query (an implicit grant's "#access_token=...").
	kept.setQuery(withoutValues(url.query()));
	kept.setFragment(withoutValues(url.fragment()));
	// A malformed authority may leave part of a password in the path ("u:p/w@h" ends the authority at "/"). Only a
	// URL with an authority prints "//" after its scheme.
	std::string const bare = url.string(Url::RemoveUserInfo | Url::RemoveQuery | Url::RemoveFragment);
	std::size_t const afterScheme = url.scheme().empty() ? 0 : url.scheme().size() + 1;
	if (!url.isValid() && bare.compare(afterScheme, 2, "//") == 0 && url.path().find('@') != std::string::npos)
		kept.setPath("/...");
	return kept.string(Url::RemoveUserInfo);
}

std::string shown(std::string_view location)
{
	if (location.find("://") != std::string_view::npos || location.substr(0, 5) == "file:")
		return shown(Filesystem::Url(location));
	std::size_t const question = location.find('?');
	if (question == std::string_view::npos)
		return std::string(location);
	std::string const query = withoutValues(location.substr(question + 1));
	return std::string(location.substr(0, question)) + (query.empty() ? std::string() : "?" + query);
}

} // namespace Vexaluma::Dicom::ShownUrl
