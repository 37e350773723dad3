#include "Dicom/DicomShownUrl.h"

#include <VexalumaFramework/Core/String.h>

#include <algorithm>
#include <vector>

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

bool isSeparator(char c)
{
	return c == '/' || c == '\\';
}

// A host name, an address or a bracketed IPv6 literal begins so.
bool beginsHost(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '[' || c == '_' ||
		c == '-' || c == '.' || c == '%';
}

// A part of a path that is a scheme or a drive ("https:", "C:"): no user information begins before it.
bool isSchemeOrDrive(std::string_view part)
{
	if (part.size() < 2 || part.back() != ':')
		return false;
	return std::all_of(part.begin(), part.end() - 1, [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
			c == '.';
	});
}

} // namespace

std::string shownPath(std::string_view path)
{
	// An "@" before a host-like part ends user information when a ":" stands before it in its part of the path, or in
	// an earlier part back to a scheme or drive part: a password may hold "/" where a mistyped scheme or a malformed
	// authority left it in a path. One pass: the spans to hide are counted in and out at their ends.
	constexpr std::size_t none = std::string_view::npos;
	std::vector<int> depth(path.size() + 1, 0);
	std::size_t carried = none; // where user information ending in a later part begins
	std::size_t begin = 0; // the current part's first character
	std::size_t inPart = none; // where user information ending further in the current part begins
	std::size_t schemeEnd = none; // after a scheme that begins the current part ("https:" of "https:u:p@h")
	for (std::size_t i = 0; i < path.size(); ++i)
	{
		char const c = path[i];
		if (isSeparator(c))
		{
			if (isSchemeOrDrive(path.substr(begin, i - begin)))
				carried = none;
			else if (inPart != none || schemeEnd != none)
				carried = inPart != none ? inPart : begin;
			begin = i + 1;
			inPart = schemeEnd = none;
		}
		else if (c == ':' && inPart == none)
		{
			if (schemeEnd == none && isSchemeOrDrive(path.substr(begin, i + 1 - begin)))
				schemeEnd = i + 1;
			else
				inPart = schemeEnd != none ? schemeEnd : begin;
		}
		else if (c == '@' && i + 1 < path.size() && beginsHost(path[i + 1]))
		{
			// One ":" that read as a scheme's was the user's ("alice:S1@h").
			std::size_t const start = inPart != none ? inPart : schemeEnd != none ? begin : carried;
			if (start != none)
			{
				++depth[start];
				--depth[i];
			}
		}
	}
	std::string shown;
	int hidden = 0;
	for (std::size_t i = 0; i < path.size(); ++i)
	{
		bool const was = hidden > 0;
		hidden += depth[i];
		if (hidden == 0)
			shown += path[i];
		else if (!was)
			shown += "...";
	}
	return shown;
}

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
	else
		kept.setPath(shownPath(url.path()));
	return kept.string(Url::RemoveUserInfo);
}

std::string shown(std::string_view location)
{
	if (location.find("://") != std::string_view::npos || location.substr(0, 5) == "file:")
		return shown(Filesystem::Url(location));
	std::size_t const question = location.find('?');
	if (question == std::string_view::npos)
		return shownPath(location);
	std::string const query = withoutValues(location.substr(question + 1));
	return shownPath(location.substr(0, question)) + (query.empty() ? std::string() : "?" + query);
}

} // namespace Vexaluma::Dicom::ShownUrl
