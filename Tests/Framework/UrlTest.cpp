// Parsing, building and printing URLs.
#include <VexalumaFramework/Filesystem/Url.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using Vexaluma::Filesystem::Url;

namespace {

struct ParseCase
{
	char const* text;
	bool valid;
	char const* scheme;
	char const* user;
	char const* password;
	char const* host;
	std::optional<int> port;
	char const* path;
	char const* query;
	char const* fragment;
	char const* printed; // string(); null: the text itself
};

TEST(Url, ParsesEveryPart)
{
	ParseCase const cases[] = {
		{"http://example.org/dicom-web", true, "http", "", "", "example.org", std::nullopt, "/dicom-web", "", "",
			nullptr},
		{"https://user:secret@host.example:8443/a%20b/c?x=1&y=2#frag", true, "https", "user", "secret", "host.example",
			8443, "/a b/c", "x=1&y=2", "frag", nullptr},
		{"pacs://pacs1:11112/ARCHIVE?study=1.2.3&series=4.5#6.7", true, "pacs", "", "", "pacs1", 11112, "/ARCHIVE",
			"study=1.2.3&series=4.5", "6.7", nullptr},
		{"pacs://pacs1:104", true, "pacs", "", "", "pacs1", 104, "", "", "", nullptr},
		{"http://[::1]:8042/studies", true, "http", "", "", "::1", 8042, "/studies", "", "", nullptr},
		{"HTTP://Host/p", true, "http", "", "", "Host", std::nullopt, "/p", "", "", "http://Host/p"},
		{"http://host:/p", true, "http", "", "", "host", std::nullopt, "/p", "", "", "http://host/p"},
		{"http://token@host/", true, "http", "token", "", "host", std::nullopt, "/", "", "", nullptr},
		{"http://host/a?#", true, "http", "", "", "host", std::nullopt, "/a", "", "", "http://host/a"},
		{"http://host/p?q=a#b#c", true, "http", "", "", "host", std::nullopt, "/p", "q=a", "b#c", nullptr},
		// file URLs print canonically as file:// + host + path
		{"file:/tmp/x.dcm", true, "file", "", "", "", std::nullopt, "/tmp/x.dcm", "", "", "file:///tmp/x.dcm"},
		{"file:///tmp/x.dcm?recursive=1", true, "file", "", "", "", std::nullopt, "/tmp/x.dcm", "recursive=1", "",
			nullptr},
		{"file:///tmp/a%3Fb%23c%25d", true, "file", "", "", "", std::nullopt, "/tmp/a?b#c%d", "", "", nullptr},
		// malformed: never throws, keeps what it read
		{"http://host:99999/x", false, "http", "", "", "host", std::nullopt, "/x", "", "", "http://host/x"},
		{"http://host:8a/x", false, "http", "", "", "host", std::nullopt, "/x", "", "", "http://host/x"},
		{"http://[::1/x", false, "http", "", "", "::1", std::nullopt, "/x", "", "", "http://[::1]/x"},
		{"no scheme here", false, "", "", "", "", std::nullopt, "no scheme here", "", "", "no%20scheme%20here"},
		{"://host/x", false, "", "", "", "", std::nullopt, "://host/x", "", "", nullptr},
		{"1http://h/x", false, "", "", "", "", std::nullopt, "1http://h/x", "", "", nullptr},
		{"", false, "", "", "", "", std::nullopt, "", "", "", nullptr},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.text);
		Url const url(c.text);
		EXPECT_EQ(url.isValid(), c.valid);
		EXPECT_EQ(url.scheme(), c.scheme);
		EXPECT_EQ(url.user(), c.user);
		EXPECT_EQ(url.password(), c.password);
		EXPECT_EQ(url.host(), c.host);
		EXPECT_EQ(url.port(), c.port);
		EXPECT_EQ(url.portNumber(), c.port.value_or(0));
		EXPECT_EQ(url.path(), c.path);
		EXPECT_EQ(url.query(), c.query);
		EXPECT_EQ(url.fragment(), c.fragment);
		std::string const printed = c.printed ? c.printed : c.text;
		EXPECT_EQ(url.string(), printed);
		if (c.valid)
		{
			EXPECT_EQ(Url(url.string()), url) << "the printed text parses back to the same URL";
		}
	}
}

TEST(Url, PrintingCanDropUserInformationQueryAndFragment)
{
	Url url("https://user:p%40ss@h:1/p?q=1#f");
	EXPECT_EQ(url.password(), "p@ss");
	EXPECT_EQ(url.string(), "https://user:p%40ss@h:1/p?q=1#f");
	EXPECT_EQ(url.string(Url::RemovePassword), "https://user@h:1/p?q=1#f");
	EXPECT_EQ(url.string(Url::RemoveUserInfo | Url::RemoveQuery | Url::RemoveFragment), "https://h:1/p");
	url.setPassword("");
	EXPECT_EQ(url.string(), "https://user@h:1/p?q=1#f");
	Url onlyPassword("https://:pw@h/");
	EXPECT_EQ(onlyPassword.string(Url::RemovePassword), "https://h/");
}

TEST(Url, SubqueriesKeepOrderAndDecode)
{
	Url const url("pacs://h:1/AE?5.6.7&study=1.2&series=3%264&series=second&flag#9");
	auto const all = url.subqueries();
	ASSERT_EQ(all.size(), 5u);
	EXPECT_FALSE(all[0].hasKey());
	EXPECT_EQ(all[0].value(), "5.6.7");
	EXPECT_EQ(all[1], Url::Subquery("study", "1.2"));
	EXPECT_EQ(all[4], Url::Subquery("flag"));
	EXPECT_EQ(url.subquery(0)->value(), "5.6.7");
	EXPECT_FALSE(url.subquery(5));
	EXPECT_FALSE(url.subquery(-1));
	EXPECT_EQ(url.findSubquery("series")->value(), "3&4"); // the first match, decoded
	EXPECT_FALSE(url.findSubquery("flag")); // a part without "=" has no key
	EXPECT_FALSE(url.findSubquery("missing"));
	EXPECT_TRUE(Url("http://h/p").subqueries().empty());
	EXPECT_FALSE(Url("http://h/p#f").subquery(0));
}

TEST(Url, BuiltFromPartsWithAppendedSubqueries)
{
	Url url("pacs", "pacs1:11112", "ARCHIVE", "", "");
	url.setFragment("1.2.3.4");
	url.appendSubquery(Url::Subquery("study", "1.2"));
	url.appendSubquery(Url::Subquery("series", ""));
	EXPECT_TRUE(url.isValid());
	EXPECT_EQ(url.host(), "pacs1");
	EXPECT_EQ(url.portNumber(), 11112);
	EXPECT_EQ(url.path(), "/ARCHIVE");
	EXPECT_EQ(url.string(), "pacs://pacs1:11112/ARCHIVE?study=1.2&series=#1.2.3.4");

	// Special characters survive the trip through the text.
	url.appendSubquery(Url::Subquery("k&=y", "a b#c%d+e"));
	Url const reparsed(url.string());
	EXPECT_EQ(reparsed.findSubquery("k&=y")->value(), "a b#c%d+e");
	EXPECT_EQ(reparsed.fragment(), "1.2.3.4");
	EXPECT_EQ(reparsed.subquery(1)->key(), "series");
	EXPECT_EQ(reparsed.subquery(1)->value(), "");

	Url web("https", "tok:en@server.org", "/dicom-web/studies/1.2", "includefield=all", "");
	EXPECT_EQ(web.user(), "tok");
	EXPECT_EQ(web.password(), "en");
	EXPECT_EQ(web.string(Url::RemovePassword), "https://tok@server.org/dicom-web/studies/1.2?includefield=all");
	web.setPath("/other path");
	EXPECT_EQ(web.string(Url::RemoveUserInfo), "https://server.org/other%20path?includefield=all");
	web.setQuery("");
	EXPECT_EQ(web.string(Url::RemoveUserInfo), "https://server.org/other%20path");

	EXPECT_FALSE(Url("ht tp", "h", "/", "", "").isValid());
	EXPECT_FALSE(Url("http", "h:port", "/", "", "").isValid());
}

TEST(Url, LocalFilesAreCanonical)
{
	std::string const cwd = std::filesystem::current_path().string();
	Url const relative = Url::fromLocalFile("sub/../dir/./x y.dcm");
	EXPECT_EQ(relative.path(), cwd + "/dir/x y.dcm");
	EXPECT_EQ(relative.toLocalFile(), cwd + "/dir/x y.dcm");
	EXPECT_EQ(relative.string(), "file://" + cwd + "/dir/x%20y.dcm");

	EXPECT_EQ(Url::fromLocalFile("/data/study/"), Url("file:/data/study"));
	EXPECT_EQ(Url::fromLocalFile("/data/study").string(), "file:///data/study");
	EXPECT_EQ(Url::fromLocalFile("/data/a?b#c").toLocalFile(), "/data/a?b#c");
	EXPECT_EQ(Url(Url::fromLocalFile("/data/a?b#c").string()).toLocalFile(), "/data/a?b#c");

	Url withQuery = Url::fromLocalFile("/data");
	withQuery.setQuery("recursive=1&ignoreNonDicom=1");
	EXPECT_EQ(withQuery.string(), "file:///data?recursive=1&ignoreNonDicom=1");
	EXPECT_EQ(withQuery.findSubquery("ignoreNonDicom")->value(), "1");

	EXPECT_FALSE(Url::fromLocalFile("").isValid());
	EXPECT_EQ(Url("http://h/x").toLocalFile(), "");
	EXPECT_EQ(Url("file://server/share/x").string(), "file://server/share/x");
}

} // namespace
