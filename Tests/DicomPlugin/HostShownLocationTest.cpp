// Mistyped locations through the host: the password they carry reaches neither the records, nor the host's log, nor
// the report, whether the text parses as a URL with an empty authority or is taken for a local path.
#include "Common/FileBytes.h"
#include "Common/HostRun.h"
#include "Common/ScratchDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

TEST(HostShownLocation, APasswordInAMistypedLocationIsShownNowhere)
{
	struct Case
	{
		char const* location;
		char const* shown; ///< the report's location
		char const* record; ///< what the record shows of it
	};
	Case const cases[] = {
		{"https:///alice:S3cr3t@host/x", "https:///...@host/x", "The URL https:///...@host/x is not a valid DICOMweb"},
		{"pacs:///AE:S3cr3t@host:104/PACS", "pacs:///...@host:104/PACS",
			"Malformed PACS url: pacs:///...@host:104/PACS"},
		{"https:/alice:S3cr3t@host/x", "https:/...@host/x", "https:/...@host/x (No such file"},
		{"https:alice:S3cr3t@host/x", "https:...@host/x", "/https:...@host/x (No such file"},
		{"http:\\\\alice:S3cr3t@host\\x", "http:\\\\...@host\\x", "/http:\\\\...@host\\x (No such file"},
		{"https:/alice:S3/cr3t@host/x", "https:/...@host/x", "https:/...@host/x (No such file"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.location);
		Vexaluma::Test::ScratchDir dir("host-shown-location");
		std::string const log = dir.file("host.log");
		Vexaluma::Test::HostRun const run = Vexaluma::Test::runHost(VEXALUMA_HOST_EXECUTABLE, VEXALUMA_PLUGIN_LIBRARY,
			"--log-file " + Vexaluma::Test::shellQuote(log) + " --load " + Vexaluma::Test::shellQuote(c.location),
			dir.file("settings.json"));
		ASSERT_FALSE(run.json.is_discarded()) << run.out;
		EXPECT_NE(run.exitCode, 0);
		for (std::string const& text : {run.out, run.err, Vexaluma::Test::readFileBytes(log)})
		{
			EXPECT_EQ(text.find("cr3t"), std::string::npos) << text;
			EXPECT_EQ(text.find("alice"), std::string::npos) << text;
		}
		EXPECT_EQ(run.json["location"], std::string(c.shown));
		ASSERT_FALSE(run.json["errors"].empty());
		EXPECT_NE(run.json["errors"][0].get<std::string>().find(c.record), std::string::npos) << run.json["errors"];
		EXPECT_NE(Vexaluma::Test::readFileBytes(log).find(c.record), std::string::npos);
	}
}
