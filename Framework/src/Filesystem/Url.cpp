/*
 * Parses, builds and prints URLs split into scheme, user, password, host, port, path, query and
 * fragment. The path, user, password and host are stored decoded and are percent-encoded again by
 * string() and authority(). Query and fragment are stored as given and only escaped where they
 * would break the text. The constructors and the setters for scheme, host and path finish with
 * canonicalise, so a path under an authority or the file scheme starts with '/'. Validity is set
 * only by the constructors, never by the setters.
 */
#include <VexalumaFramework/Filesystem/Url.h>
#include <VexalumaFramework/Core/String.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace Vexaluma::Filesystem {

namespace {

// The first character must be a letter; later ones may also be digits, '+', '-' or '.'.
bool isSchemeChar(char c, bool first)
{
	bool const alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
	if (first)
		return alpha;
	return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters never left raw in any part of the text: controls, space and the escape character itself.
bool alwaysEncoded(unsigned char c)
{
	return c < 0x20 || c == 0x7f || c == ' ' || c == '%';
}

std::string encodePart(std::string_view text, std::string_view alsoEncode)
{
	// Escapes use uppercase hex: a space becomes "%20" and byte 0xC3 becomes "%C3".
	static char const hex[] = "0123456789ABCDEF";
	std::string out;
	out.reserve(text.size());
	for (char ch : text)
	{
		unsigned char const c = static_cast<unsigned char>(ch);
		if (alwaysEncoded(c) || alsoEncode.find(ch) != std::string_view::npos)
		{
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
		else
			out += ch;
	}
	return out;
}

// Query and fragment are kept as given; only what would break the text is escaped (a '%' is left alone,
// since the text may hold escapes already).
std::string escapeRaw(std::string_view text, std::string_view alsoEncode)
{
	static char const hex[] = "0123456789ABCDEF";
	std::string out;
	for (char ch : text)
	{
		unsigned char const c = static_cast<unsigned char>(ch);
		// These are the same characters as alwaysEncoded minus '%', so existing escapes such as
		// "%41" pass through.
		if (c < 0x20 || c == 0x7f || c == ' ' || alsoEncode.find(ch) != std::string_view::npos)
		{
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
		else
			out += ch;
	}
	return out;
}

} // namespace

Url::Subquery::Subquery(std::string key, std::string value)
	: m_hasKey(true)
	, m_key(std::move(key))
	, m_value(std::move(value))
{}

Url::Subquery::Subquery(std::string value)
	: m_hasKey(false)
	, m_value(std::move(value))
{}

std::string Url::percentEncode(std::string_view text, std::string_view alsoEncode)
{
	return encodePart(text, alsoEncode);
}

std::string Url::percentDecode(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	for (std::size_t i = 0; i < text.size(); ++i)
	{
		// A '%' that is not followed by two hex digits is kept as it is: "100%" and "%zz" pass
		// through unchanged.
		if (text[i] == '%' && i + 2 < text.size())
		{
			int const hi = String::hexDigitValue(text[i + 1]), lo = String::hexDigitValue(text[i + 2]);
			if (hi >= 0 && lo >= 0)
			{
				// "%2F" gives hi 2 and lo 15, so 2*16+15 = 47, which is '/'.
				out += static_cast<char>(hi * 16 + lo);
				i += 2;
				continue;
			}
		}
		out += text[i];
	}
	return out;
}

Url::Url() = default;

Url::Url(std::string_view text)
{
	parse(text);
}

Url::Url(std::string scheme, std::string authority, std::string path, std::string query, std::string fragment)
{
	// An empty scheme is invalid, and once any character fails the loop keeps m_valid false.
	m_valid = !scheme.empty();
	for (std::size_t i = 0; i < scheme.size(); ++i)
		m_valid = m_valid && isSchemeChar(scheme[i], i == 0);
	m_scheme = String::toLowerCopy(scheme);
	if (!authority.empty())
	{
		m_hasAuthority = true;
		// parseAuthority runs first so the host and port are stored even when the scheme has
		// already made the URL invalid.
		m_valid = parseAuthority(authority) && m_valid;
	}
	m_path = std::move(path);
	setQuery(std::move(query));
	setFragment(std::move(fragment));
	canonicalise();
}

void Url::parse(std::string_view text)
{
	m_valid = false;
	// scheme
	std::size_t const colon = text.find(':');
	// A colon at index 0, or one after a character that cannot be in a scheme, as in "/a:b", means
	// there is no scheme and the whole text is parsed as the rest.
	bool hasScheme = colon != std::string_view::npos && colon > 0;
	for (std::size_t i = 0; hasScheme && i < colon; ++i)
		hasScheme = isSchemeChar(text[i], i == 0);
	std::string_view rest = text;
	if (hasScheme)
	{
		m_scheme = String::toLowerCopy(text.substr(0, colon));
		rest = text.substr(colon + 1);
	}
	// fragment, then query
	if (std::size_t const hash = rest.find('#'); hash != std::string_view::npos)
	{
		// The fragment is cut before the query because a '?' after '#' belongs to the fragment:
		// "x:a#b?c" has fragment "b?c" and no query.
		m_fragment = std::string(rest.substr(hash + 1));
		// A '#' or '?' with nothing after it leaves the part marked absent.
		m_hasFragment = !m_fragment.empty();
		rest = rest.substr(0, hash);
	}
	if (std::size_t const question = rest.find('?'); question != std::string_view::npos)
	{
		m_query = std::string(rest.substr(question + 1));
		m_hasQuery = !m_query.empty();
		rest = rest.substr(0, question);
	}
	// authority
	bool authorityOk = true;
	if (String::startsWith(rest, "//"))
	{
		rest.remove_prefix(2);
		std::size_t const slash = rest.find('/');
		std::string_view const authority = rest.substr(0, slash);
		rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
		m_hasAuthority = true;
		authorityOk = parseAuthority(authority);
	}
	// Only the path is decoded here; the query and fragment keep their escapes.
	m_path = percentDecode(rest);
	// Text without a scheme still fills the other fields but is invalid.
	m_valid = hasScheme && authorityOk;
	canonicalise();
}

bool Url::parseAuthority(std::string_view authority)
{
	m_user.clear();
	m_password.clear();
	m_hasUserInfo = m_hasPassword = false;
	m_port.reset();
	if (std::size_t const at = authority.rfind('@'); at != std::string_view::npos)
	{
		std::string_view const userInfo = authority.substr(0, at);
		authority = authority.substr(at + 1);
		m_hasUserInfo = true;
		// The last '@' ends the user info, so "a@b@h" has user "a@b". The first colon splits off
		// the password, so a password may itself hold ':'.
		std::size_t const colon = userInfo.find(':');
		m_user = percentDecode(userInfo.substr(0, colon));
		if (colon != std::string_view::npos)
		{
			m_hasPassword = true;
			m_password = percentDecode(userInfo.substr(colon + 1));
		}
	}
	std::string_view portText;
	if (String::startsWith(authority, "["))
	{
		std::size_t const close = authority.find(']');
		if (close == std::string_view::npos)
		{
			m_host = std::string(authority.substr(1));
			return false;
		}
		// The brackets are dropped from the stored host; authority() adds them back when the host
		// holds ':'.
		m_host = std::string(authority.substr(1, close - 1));
		std::string_view const after = authority.substr(close + 1);
		if (!after.empty())
		{
			if (after[0] != ':')
				return false;
			portText = after.substr(1);
		}
	}
	else
	{
		// The last colon starts the port in a host without brackets.
		std::size_t const colon = authority.rfind(':');
		m_host = percentDecode(authority.substr(0, colon));
		if (colon != std::string_view::npos)
			portText = authority.substr(colon + 1);
	}
	// "h:" gives empty port text, which means no port and is still valid.
	if (portText.empty())
		return true;
	// Capping the length at five digits keeps the sum below 100000, so it cannot overflow before
	// the 65535 check.
	if (portText.size() > 5)
		return false;
	int port = 0;
	for (char c : portText)
	{
		if (c < '0' || c > '9')
			return false;
		port = port * 10 + (c - '0');
	}
	if (port > 65535)
		return false;
	// The port is stored only after every check passes; on failure it stays reset from the top of
	// the function.
	m_port = port;
	return true;
}

void Url::canonicalise()
{
	// With an authority the path is absolute: "pacs://h:104" + "AE" is "/AE".
	if ((m_hasAuthority || m_scheme == "file") && !m_path.empty() && m_path[0] != '/')
		m_path.insert(m_path.begin(), '/');
}

Url Url::fromLocalFile(std::string_view localPath)
{
	Url url;
	url.m_scheme = "file";
	url.m_hasAuthority = true;
	// An empty local path gives a file URL with the scheme and authority set but left invalid.
	if (localPath.empty())
		return url; // invalid: names nothing
	std::error_code ec;
	// A relative path is made absolute against the current directory, and if that fails the given
	// text is normalised as it is.
	std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(std::string(localPath)), ec);
	if (ec)
		p = std::filesystem::path(std::string(localPath));
	std::string text = p.lexically_normal().string();
	// "/a/b/" becomes "/a/b", while "/" is kept.
	while (text.size() > 1 && text.back() == '/')
		text.pop_back();
	url.m_path = std::move(text);
	url.m_valid = true;
	return url;
}

std::string Url::toLocalFile() const
{
	// The decoded path is given only for the file scheme; any other scheme yields an empty string.
	return m_scheme == "file" ? m_path : std::string();
}

std::string Url::authority(int options) const
{
	std::string out;
	// User info is printed only when there is a user, or a password that is not being removed:
	// with RemovePassword, "u:p@h" prints "u@h", and ":p@h" prints "h".
	if (m_hasUserInfo && !(options & RemoveUserInfo) &&
		(!m_user.empty() || (m_hasPassword && !m_password.empty() && !(options & RemovePassword))))
	{
		out += encodePart(m_user, ":@/?#[]");
		if (!m_password.empty() && !(options & RemovePassword))
			out += ":" + encodePart(m_password, ":@/?#[]");
		out += '@';
	}
	// A host holding ':' is taken as an IPv6 literal and is bracketed without encoding.
	if (m_host.find(':') != std::string::npos)
		out += "[" + m_host + "]";
	else
		out += encodePart(m_host, "@/?#[]");
	if (m_port)
		out += ":" + std::to_string(*m_port);
	return out;
}

void Url::setScheme(std::string scheme)
{
	m_scheme = String::toLowerCopy(scheme);
	canonicalise();
}

void Url::setHost(std::string host)
{
	m_host = std::move(host);
	m_hasAuthority = true;
	canonicalise();
}

void Url::setPort(std::optional<int> port)
{
	// A port outside 0..65535 clears the port instead of being stored.
	if (port && (*port < 0 || *port > 65535))
		port.reset();
	m_port = port;
	if (port)
		m_hasAuthority = true;
}

void Url::setUser(std::string user)
{
	m_user = std::move(user);
	// User info stays marked while a password remains, even after the user is cleared.
	m_hasUserInfo = !m_user.empty() || m_hasPassword;
}

void Url::setPassword(std::string password)
{
	m_password = std::move(password);
	m_hasPassword = !m_password.empty();
	m_hasUserInfo = !m_user.empty() || m_hasPassword;
}

void Url::setPath(std::string path)
{
	m_path = std::move(path);
	canonicalise();
}

void Url::setQuery(std::string query)
{
	m_query = std::move(query);
	m_hasQuery = !m_query.empty();
}

void Url::setFragment(std::string fragment)
{
	m_fragment = std::move(fragment);
	m_hasFragment = !m_fragment.empty();
}

std::vector<Url::Subquery> Url::subqueries() const
{
	std::vector<Subquery> result;
	// SkipEmpty drops empty parts, so "a&&b" yields two subqueries.
	for (auto part : String::splitRef(m_query, "&", String::SkipEmpty))
	{
		std::size_t const eq = part.find('=');
		if (eq == std::string_view::npos)
			result.emplace_back(percentDecode(part));
		else
			result.emplace_back(percentDecode(part.substr(0, eq)), percentDecode(part.substr(eq + 1)));
	}
	return result;
}

std::optional<Url::Subquery> Url::subquery(int index) const
{
	// The whole query is parsed again on each call.
	auto all = subqueries();
	if (index < 0 || static_cast<std::size_t>(index) >= all.size())
		return std::nullopt;
	return all[static_cast<std::size_t>(index)];
}

std::optional<Url::Subquery> Url::findSubquery(std::string_view key) const
{
	for (auto& s : subqueries())
		if (s.hasKey() && s.key() == key)
			return s;
	return std::nullopt;
}

void Url::appendSubquery(Subquery const& subquery)
{
	// These characters would split or alter a part; '%' and control characters are encoded anyway.
	static constexpr std::string_view special = "&=#+";
	std::string part = subquery.hasKey()
		? encodePart(subquery.key(), special) + "=" + encodePart(subquery.value(), special)
		: encodePart(subquery.value(), special);
	// setQuery also recomputes whether a query is present.
	setQuery(m_query.empty() ? part : m_query + "&" + part);
}

std::string Url::string(int options) const
{
	std::string out;
	if (!m_scheme.empty())
		out += m_scheme + ":";
	if (m_hasAuthority || m_scheme == "file")
		out += "//" + authority(options);
	// '?' and '#' in the path are escaped so that parsing the text again does not cut it: path
	// "/a?b" prints as "/a%3Fb".
	out += encodePart(m_path, "?#");
	if (!m_query.empty() && !(options & RemoveQuery))
		out += "?" + escapeRaw(m_query, "#");
	if (!m_fragment.empty() && !(options & RemoveFragment))
		out += "#" + escapeRaw(m_fragment, "");
	return out;
}

bool Url::isEmpty() const
{
	// User, password, port and the authority flag are not considered.
	return m_scheme.empty() && m_host.empty() && m_path.empty() && m_query.empty() && m_fragment.empty();
}

} // namespace Vexaluma::Filesystem
