// The framework's widget library is loaded when a panel is first asked for, by a process that did not link it.
#include "Common/TestData.h"

#include <gtest/gtest.h>

#include <string>

TEST(PanelOnDemand, TheWidgetLibraryIsLoadedWithTheFirstPanelWhichReportsItsEdits)
{
	int exitCode = -1;
	std::string const out = Vexaluma::Test::runCommand("QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 " +
			Vexaluma::Test::shellQuote(VEXALUMA_PANEL_ON_DEMAND) + " 2>/dev/null",
		&exitCode);
	ASSERT_EQ(exitCode, 0) << out;
	EXPECT_EQ(out,
		"mapped-before 0\n"
		"mapped-after 1\n"
		"panel Vexaluma::PropertiesWidget margin 8\n"
		"reported 9\n");
}
