// Locations as records, logs and reports show them: no user information, no credential and no value of a query or
// fragment part, whatever its key.
#include "Dicom/DicomShownUrl.h"

#include <gtest/gtest.h>

namespace Vexaluma::Dicom::ShownUrl {
namespace {

using Filesystem::Url;

struct Case
{
	char const* text;
	char const* shown;
};

// A key that is not known as a credential's ("pw", "passwort", "bearer", an encoded or repeated one) hides nothing
// by its name: its value is left out all the same.
TEST(ShownUrl, NoValueAndNoUserInformation)
{
	Case const cases[] = {
		{"pacs://alice:S1@h:104/AE?study=1.2&series=3.4#5.6", "pacs://h:104/AE?study=...&series=...#..."},
		{"pacs://h:104/AE?study=&series=", "pacs://h:104/AE?study=&series="},
		{"https://h/dicom-web/studies/1.2?pass=S1&pw=S2&passwort=S3&bearer=S4",
			"https://h/dicom-web/studies/1.2?pass=...&pw=...&passwort=...&bearer=..."},
		// Encoded keys and values, a repeated key, a part without a key, an empty key, a value with "=", a key that
		// is no plain name.
		{"file:///d/ct?p%61ss=S%31&pass=S2&pass=S3&S4&=S5&x=S6=S7&S4%23pw=S5&S6#pw=S7",
			"file:///d/ct?pass=...&pass=...&pass=...&...&...&x=...&...&...#pw=..."},
		// Credential keys go whole, in the query and in the fragment.
		{"https://h/cb?access_token=S1&state=S2#id_token=S3&S4", "https://h/cb?state=...#..."},
		// Nothing of a password survives a malformed authority.
		{"https://u:S1/S2@h/p?q=S3", "https://u/...?q=..."},
		{"https://u:S1@h:notaport/p?q=S2", "https://h/p?q=..."},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.text);
		std::string const text = shown(Url(c.text));
		for (char const* secret : {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "alice"})
			EXPECT_EQ(text.find(secret), std::string::npos) << text;
		EXPECT_EQ(text, c.shown);
		EXPECT_EQ(shown(std::string_view(c.text)), text);
	}
	// Texts that are not URLs are local paths: what follows their first "?" is a query.
	EXPECT_EQ(shown(std::string_view("/d/ct")), "/d/ct");
	EXPECT_EQ(shown(std::string_view("/d/ct?series=S1&pw=S2#S3")), "/d/ct?series=...&pw=...");
	EXPECT_EQ(shown(std::string_view("relative/ct?S1?S2")), "relative/ct?...");
	EXPECT_EQ(shown(std::string_view("file:/d/ct?pw=S1")), "file:///d/ct?pw=...");
}

// The keys that name credentials, in any case and however encoded: their parts go whole, key and all; study and
// series selectors and other plain keys stay by their key.
TEST(ShownUrl, CredentialPartsGoWhole)
{
	Case const cases[] = {
		{"https://alice:pw@h/dicom-web/studies/1?token=T1#f", "https://h/dicom-web/studies/1#..."},
		{"https://h/w?studyUID=1.2&access_token=T2&objectUID=3", "https://h/w?studyUID=...&objectUID=..."},
		{"https://h/w?Access%5FToken=T3&limit=5", "https://h/w?limit=..."},
		{"https://h/w?ApiKey=T4&X-Amz-Signature=T5&X-Amz-Credential=T6&id_token=T7&auth=T8", "https://h/w"},
		{"https://h/w?PatientID=12&includefield=all&fuzzymatching=true",
			"https://h/w?PatientID=...&includefield=...&fuzzymatching=..."},
		// A part without "=" has no key: it shows as "..."; study and series selectors show by their key.
		{"pacs://AE@h:104/PACS?1.2.3&study=4&series=5#6", "pacs://h:104/PACS?...&study=...&series=...#..."},
		// Session and one-time secrets, in the query and in the fragment; "sid" and "code" only as whole keys.
		{"https://h/w?jwt=T1&JSESSIONID=T2&session_id=T3&sid=T4&code=T5&side=L&encoder=x",
			"https://h/w?side=...&encoder=..."},
		{"https://h/cb#access_token=T6&state=s&ID_TOKEN=T7", "https://h/cb#state=..."},
		{"pacs://alice:PW@h/AE?token=T8#code=T9", "pacs://h/AE"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.text);
		EXPECT_EQ(shown(Url(c.text)), c.shown);
	}
}

} // namespace
} // namespace Vexaluma::Dicom::ShownUrl
