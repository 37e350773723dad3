// Location strings and their study/series/instance selectors, and the DICOMweb address check.
#include "Dicom/DicomUtils.h"

#include <gtest/gtest.h>

namespace Vexaluma::Dicom::Utils {
namespace {

struct LocationCase
{
	std::string input;
	std::string scheme;
	std::string path;
	std::string query;
	UrlQueries selectors;
};

TEST(Location, ParseUserInputAndSelectors)
{
	std::vector<LocationCase> const cases = {
		// A local path is a file URL; without "?" it has no query.
		{"/data/ct", "file", "/data/ct", "", {}},
		// With two "?" the query follows the last one.
		{"/data/a?b?series=1.2", "file", "/data/a?b", "series=1.2", {"", "1.2", ""}},
		// A first query part without a key is the series, whatever keyed parts follow.
		{"/data/x?1.2.3&study=9&series=8", "file", "/data/x", "1.2.3&study=9&series=8", {"", "1.2.3", ""}},
		{"/data/x?recursive=1&ignoreNonDicom=0", "file", "/data/x", "recursive=1&ignoreNonDicom=0", {}},
		// URLs keep query and fragment as the URL parser reads them.
		{"file:/data/x?study=1.1&series=2.2#3.3", "file", "/data/x", "study=1.1&series=2.2", {"1.1", "2.2", "3.3"}},
		{"pacs://AE@host:104/PACS?study=7", "pacs", "/PACS", "study=7", {"7", "", ""}},
		{"https://web.example/dicomweb?other=1#5.5", "https", "/dicomweb", "other=1", {"", "", "5.5"}},
		// The fragment selects an instance also without a query.
		{"http://web.example/dicomweb#4.4", "http", "/dicomweb", "", {"", "", "4.4"}},
		// Only the lower-case prefixes make a URL: this is a (relative) local path.
		{"HTTP://host/x", "file", "", "", {}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.input);
		Filesystem::Url const url = parseUserInput(c.input);
		EXPECT_EQ(url.scheme(), c.scheme);
		if (!c.path.empty())
		{
			EXPECT_EQ(url.path(), c.path);
		}
		EXPECT_EQ(url.query(), c.query);
		UrlQueries const selectors = parseUrlQueries(url);
		EXPECT_EQ(selectors.study, c.selectors.study);
		EXPECT_EQ(selectors.series, c.selectors.series);
		EXPECT_EQ(selectors.instance, c.selectors.instance);
	}

	// The capitalised prefix went through the local-file route: the text ends up inside the path.
	EXPECT_NE(parseUserInput("HTTP://host/x").path().find("HTTP:/host/x"), std::string::npos);
}

TEST(Location, SelectorsCompareAllThreeFields)
{
	EXPECT_EQ((UrlQueries{"1", "2", "3"}), (UrlQueries{"1", "2", "3"}));
	EXPECT_FALSE((UrlQueries{"1", "2", "3"}) == (UrlQueries{"1", "2", "4"}));
	EXPECT_FALSE((UrlQueries{"1", "2", ""}) == (UrlQueries{"1", "", "2"}));
}

TEST(Location, DicomWebAddressWarnings)
{
	std::string const scheme = "The url should have a http or https scheme";
	std::string const studies = "The url seems to point to the /studies endpoint. This most likely won't work and the "
								"root URL of the DICOMweb server should be used (e.g. without /studies)";
	std::vector<std::pair<std::string, std::string>> const cases = {
		{"", ""}, {"pacs://AE@host:104/PACS", scheme}, {"/plain/path", scheme}, {"ftp://host/dicomweb", scheme},
		{"https://web.example/dicomweb", ""}, {"http://web.example:8080/", ""},
		{"https://web.example/dicomweb/studies", studies},
		{"https://web.example/dicomweb/studies/1.2/series/3.4", studies},
		{"https://web.example/studiesX", studies}, // "/studies" anywhere in the path
	};
	for (auto const& [url, warning] : cases)
		EXPECT_EQ(checkDicomWebUrlWarnings(url), warning) << url;
}

} // namespace
} // namespace Vexaluma::Dicom::Utils
