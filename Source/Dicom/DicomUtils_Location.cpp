// Location strings: local paths and URLs, the study/series/instance selectors of a location, and the
// check of a DICOMweb server address.
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomShownUrl.h"

#include <regex>
#include <set>

namespace Vexaluma::Dicom::Utils {

bool UrlQueries::operator==(UrlQueries const& other) const
{
	return study == other.study && series == other.series && instance == other.instance;
}

Filesystem::Url parseUserInput(std::string const& input)
{
	// Only these exact, lower-case prefixes make a URL; anything else is a local path.
	for (char const* prefix : {"file:/", "pacs://", "http://", "https://"})
		if (input.compare(0, std::char_traits<char>::length(prefix), prefix) == 0)
			return Filesystem::Url(input);

	std::size_t const question = input.rfind('?');
	if (question == std::string::npos)
		return Filesystem::Url::fromLocalFile(input);
	Filesystem::Url url = Filesystem::Url::fromLocalFile(input.substr(0, question));
	url.setQuery(input.substr(question + 1));
	return url;
}

UrlQueries parseUrlQueries(Filesystem::Url const& url)
{
	UrlQueries queries;
	// The fragment names an instance also when there is no query; dropping it would load more than the
	// location asks for.
	queries.instance = url.fragment();

	std::optional<Filesystem::Url::Subquery> const first = url.subquery(0);
	if (!first)
		return queries;
	if (!first->hasKey())
	{
		queries.series = first->value();
		return queries;
	}
	if (auto series = url.findSubquery("series"))
		queries.series = series->value();
	if (auto study = url.findSubquery("study"))
		queries.study = study->value();
	return queries;
}

std::string whyNotUid(std::string const& text)
{
	if (text.empty())
		return "it is empty";
	if (text.size() > 64)
		return "it is longer than 64 characters";
	bool digitBefore = false;
	for (char const c : text)
	{
		if (c == '.' && digitBefore)
			digitBefore = false;
		else if (c >= '0' && c <= '9')
			digitBefore = true;
		else
			return c == '.' ? "it has an empty component" : "it holds a character other than a digit or a dot";
	}
	return digitBefore ? std::string() : "it has an empty component";
}

std::string shownLocation(Filesystem::Url const& url)
{
	return ShownUrl::shown(url);
}

Filesystem::Url sourceLocation(Filesystem::Url const& url)
{
	Filesystem::Url kept = url;
	kept.setUser(std::string());
	kept.setPassword(std::string());
	kept.setQuery(std::string());
	kept.setFragment(whyNotUid(url.fragment()).empty() ? url.fragment() : std::string());
	std::vector<Filesystem::Url::Subquery> const parts = url.subqueries();
	std::set<std::string> seen;
	for (std::size_t i = 0; i < parts.size(); ++i)
	{
		Filesystem::Url::Subquery const& part = parts[i];
		bool const uid = whyNotUid(part.value()).empty();
		bool integer = !part.value().empty() && part.value().size() < 10;
		for (char const c : part.value())
			integer = integer && c >= '0' && c <= '9';
		// A first part without a key names the series; "study" and "series" are then not read.
		bool const keylessSeries = !parts.front().hasKey();
		bool take = false;
		if (!part.hasKey())
			take = i == 0 && uid;
		else if (part.key() == "study" || part.key() == "series")
			take = !keylessSeries && uid;
		else if (part.key() == "recursive" || part.key() == "ignoreNonDicom")
			take = integer && url.scheme() == "file";
		// The road reads the first part of a key: a later one never stands in for it.
		bool const first = !part.hasKey() || seen.insert(part.key()).second;
		if (take && first)
			kept.appendSubquery(part);
	}
	return kept;
}

std::string checkDicomWebUrlWarnings(std::string const& url)
{
	if (url.empty())
		return {};
	Filesystem::Url const parsed(url);
	if (parsed.scheme() != "http" && parsed.scheme() != "https")
		return "The url should have a http or https scheme";
	static std::regex const studiesEndpoint(R"(\/studies(\/.*(\/series)?)?)", std::regex::ECMAScript);
	if (std::regex_search(parsed.path(), studiesEndpoint))
		return "The url seems to point to the /studies endpoint. This most likely won't work and the root URL of the "
			   "DICOMweb server should be used (e.g. without /studies)";
	return {};
}

} // namespace Vexaluma::Dicom::Utils
