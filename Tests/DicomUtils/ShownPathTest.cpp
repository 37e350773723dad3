// Credentials that a mistyped location left where no URL parser finds user information: in the path of a URL whose
// authority is empty, and in texts that are taken for local paths ("https:/", "https:", "http:\\"). Whatever the
// form, "user:secret@" before a host-like part is not shown; the rest of the text is.
#include "Dicom/DicomShownUrl.h"

#include <gtest/gtest.h>

namespace Vexaluma::Dicom::ShownUrl {
namespace {

struct Case
{
	char const* text;
	char const* shown;
};

TEST(ShownPath, PasswordShapedPartsAreHiddenWhateverTheForm)
{
	Case const cases[] = {
		// An empty authority leaves the user information in the path.
		{"https:///alice:S1@host/x", "https:///...@host/x"},
		{"pacs:///AE:S1@h:104/PACS?study=S2", "pacs:///...@h:104/PACS?study=..."},
		{"https:////alice:S1@host/dicom-web", "https:////...@host/dicom-web"},
		// A mistyped scheme makes the text a local path.
		{"https:/alice:S1@host/x", "https:/...@host/x"},
		{"https:alice:S1@host/x", "https:...@host/x"},
		{"http:\\\\alice:S1@host\\x", "http:\\\\...@host\\x"},
		{"http:\\alice:S1@host\\x?series=S2", "http:\\...@host\\x?series=..."},
		// A password that holds "/" or "@" goes whole; so does one of a local path's parts.
		{"https:/alice:S1/S2@host/x", "https:/...@host/x"},
		{"https:///alice:S1/S2@host/x", "https:///...@host/x"},
		{"https:/alice:S1@S2@host/x", "https:/...@host/x"},
		{"/tmp/run/https:/alice:S1@[::1]:8042/x", "/tmp/run/https:/...@[::1]:8042/x"},
		{"C:\\scans\\alice:S1@host\\ct.dcm", "C:\\scans\\...@host\\ct.dcm"},
		// Nothing password-shaped: shown as given.
		{"/data/scan@2x.dcm", "/data/scan@2x.dcm"},
		{"C:\\scans\\me@home\\ct.dcm", "C:\\scans\\me@home\\ct.dcm"},
		{"https:/host/x", "https:/host/x"},
		{"/data/a:b/c.dcm", "/data/a:b/c.dcm"},
		{"/data/a:b@/c.dcm", "/data/a:b@/c.dcm"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.text);
		std::string const text = shown(std::string_view(c.text));
		EXPECT_EQ(text.find("S1"), std::string::npos) << text;
		EXPECT_EQ(text.find("S2"), std::string::npos) << text;
		EXPECT_EQ(text, c.shown);
	}
	// A local path is shown with nothing taken for a query.
	EXPECT_EQ(shownPath("/run/https:alice:S1@host/a?b"), "/run/https:...@host/a?b");
	EXPECT_EQ(shownPath("/run/x@y/alice:S1@host/ct.dcm"), "/run/x@y/...@host/ct.dcm");
	EXPECT_EQ(shownPath("/a:S1@S2@S3@h@h/x"), "/...@h/x");
}

} // namespace
} // namespace Vexaluma::Dicom::ShownUrl
