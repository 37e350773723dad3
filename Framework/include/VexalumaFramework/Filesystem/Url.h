#pragma once
// URLs: parsing, building and canonical text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexaluma::Filesystem {

/// A URL of the form scheme:[//authority]path[?query][#fragment], the authority being
/// [user[:password]@]host[:port] (a host may be an IPv6 literal in brackets).
///
/// - The scheme is lower-cased. User, password, host and path are percent-decoded; query and fragment are
///   kept as given.
/// - "file" URLs are canonical: fromLocalFile makes the path absolute and lexically normal, and the text of
///   any file URL is "file://" + host + path, so "file:/x" and fromLocalFile("/x") print the same.
/// - string() percent-encodes space, '%', '?' and '#' (and control bytes) in the path, puts a "/" between an
///   authority and a path that lacks one, and prints the port only when one was given.
/// - Parsing never throws; malformed text gives isValid() == false with the parts read so far.
class Url
{
public:
	/// One part of the query: "key=value" has a key; a part without "=" has only a value.
	class Subquery
	{
	public:
		Subquery(std::string key, std::string value);
		explicit Subquery(std::string value);
		bool hasKey() const { return m_hasKey; }
		std::string const& key() const { return m_key; }
		std::string const& value() const { return m_value; }
		bool operator==(Subquery const& o) const
		{
			return m_hasKey == o.m_hasKey && m_key == o.m_key && m_value == o.m_value;
		}

	private:
		bool m_hasKey;
		std::string m_key;
		std::string m_value;
	};

	enum FormatOptions : int
	{
		Default = 0,
		RemovePassword = 1,
		RemoveQuery = 2,
		RemoveFragment = 4,
		RemoveUserInfo = 8 ///< drops user and password
	};

	Url();
	explicit Url(std::string_view text);
	/// Built from parts; the authority is parsed as [user[:password]@]host[:port], the others are taken as given.
	Url(std::string scheme, std::string authority, std::string path, std::string query, std::string fragment);

	/// A file URL for a local path (made absolute against the current folder and lexically normal).
	static Url fromLocalFile(std::string_view localPath);
	/// The local path of a "file" URL; the empty text for other schemes.
	std::string toLocalFile() const;

	std::string const& scheme() const { return m_scheme; }
	std::string const& user() const { return m_user; }
	std::string const& password() const { return m_password; }
	/// The host name (an IPv6 literal without its brackets).
	std::string host() const { return m_host; }
	std::optional<int> port() const { return m_port; }
	/// The port, or 0 when the URL names none.
	int portNumber() const { return m_port.value_or(0); }
	/// The authority as it prints: [user[:password]@]host[:port].
	std::string authority(int options = Default) const;
	/// The decoded path, with its leading "/" when it has one.
	std::string const& path() const { return m_path; }
	std::string const& query() const { return m_query; }
	std::string const& fragment() const { return m_fragment; }
	bool hasQuery() const { return m_hasQuery; }
	bool hasFragment() const { return m_hasFragment; }

	void setScheme(std::string scheme);
	void setHost(std::string host);
	void setPort(std::optional<int> port);
	void setUser(std::string user);
	void setPassword(std::string password);
	void setPath(std::string path);
	/// Sets the query text; the empty text removes the query.
	void setQuery(std::string query);
	/// Sets the fragment; the empty text removes it.
	void setFragment(std::string fragment);

	/// The index-th part of the query (split at "&"), or none.
	std::optional<Subquery> subquery(int index) const;
	/// The first part with this key, or none.
	std::optional<Subquery> findSubquery(std::string_view key) const;
	std::vector<Subquery> subqueries() const;
	/// Appends a part; key and value are percent-encoded for "&", "=", "#", "%", "+" and space.
	void appendSubquery(Subquery const& subquery);

	std::string string(int options = Default) const;
	bool operator==(Url const& other) const { return string() == other.string(); }
	bool operator!=(Url const& other) const { return !(*this == other); }
	bool isValid() const { return m_valid; }
	bool isEmpty() const;

	static std::string percentEncode(std::string_view text, std::string_view alsoEncode);
	/// Decodes %XX sequences; malformed sequences are kept as they are.
	static std::string percentDecode(std::string_view text);

private:
	void parse(std::string_view text);
	bool parseAuthority(std::string_view authority);
	void canonicalise();

	std::string m_scheme;
	std::string m_user;
	std::string m_password;
	bool m_hasUserInfo = false;
	bool m_hasPassword = false;
	std::string m_host;
	bool m_hasAuthority = false;
	std::optional<int> m_port;
	std::string m_path;
	std::string m_query;
	bool m_hasQuery = false;
	std::string m_fragment;
	bool m_hasFragment = false;
	bool m_valid = false;
};

} // namespace Vexaluma::Filesystem
