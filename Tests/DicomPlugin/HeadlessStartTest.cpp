// What a headless start of the plug-in costs: it maps neither the widget toolkit nor the HTTP library (with the
// TLS stacks under it), and it leaves the toolkit's dictionary unread until the first DICOM road.
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <gtest/gtest.h>

#include <string>

TEST(HeadlessStart, MapsNoOnDemandLibraryAndReadsTheDictionaryOnlyWhenARoadStarts)
{
	Vexaluma::Test::ScratchDir dir("headless-start");
	std::string const dictionary = dir.file("probe.dic");
	int exitCode = -1;
	std::string const out = Vexaluma::Test::runCommand(
		"ASAN_OPTIONS=detect_leaks=0 VEXALUMA_SETTINGS_FILE=" + Vexaluma::Test::shellQuote(dir.file("settings.json")) +
			" DCMDICTPATH=" + Vexaluma::Test::shellQuote(dictionary) + " " +
			Vexaluma::Test::shellQuote(VEXALUMA_HEADLESS_START) + " " +
			Vexaluma::Test::shellQuote(VEXALUMA_PLUGIN_LIBRARY) + " " + Vexaluma::Test::shellQuote(dictionary) +
			" 2>/dev/null",
		&exitCode);
	ASSERT_EQ(exitCode, 0) << out;
	EXPECT_NE(out.find("algorithms 5\n"), std::string::npos) << out;
	EXPECT_EQ(out.find("mapped "), std::string::npos) << out;
	EXPECT_NE(out.find("created yes\n"), std::string::npos) << out;
	// Written after the start: known only to a dictionary read after it.
	EXPECT_NE(out.find("probe HeadlessStartProbe\n"), std::string::npos) << out;
	EXPECT_NE(out.find("private SegmentPixelValue\n"), std::string::npos) << out;
}
