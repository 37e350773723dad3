// The toolkit's log file as the plug-in opens it: only a regular file is opened, and the toolkit writes to the
// file that was opened and checked, whatever takes its name afterwards.
#include "Common/FileBytes.h"
#include "Common/ScratchDir.h"

#include <Dicom/DicomToolkitLog.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Vexaluma;

namespace {
void logToolkitWarning(char const* text)
{
	OFLog::getLogger("dcmtk.test").getParent().forcedLog(dcmtk::log4cplus::WARN_LOG_LEVEL, text);
}

// Takes the appenders that a test added to the toolkit's root logger off again.
class RootAppenders
{
public:
	RootAppenders()
		: m_before(dcmtk::log4cplus::Logger::getRoot().getAllAppenders())
	{}
	~RootAppenders()
	{
		dcmtk::log4cplus::Logger root = dcmtk::log4cplus::Logger::getRoot();
		dcmtk::log4cplus::SharedAppenderPtrList const now = root.getAllAppenders();
		for (auto const& appender : now)
		{
			bool before = false;
			for (auto const& old : m_before)
				before = before || old.get() == appender.get();
			if (!before)
				root.removeAppender(appender);
		}
	}

private:
	dcmtk::log4cplus::SharedAppenderPtrList m_before;
};

} // namespace

// The name is taken over between the open and the toolkit's first line, as another process may do while the host
// starts: the lines still go to the file that was opened, and the file that took the name, or that a link there
// points to, is left as it was.
TEST(ToolkitLog, WritesToTheFileItOpenedWhateverTakesItsNameLater)
{
	struct Case
	{
		char const* name;
		bool link; ///< the name becomes a link to another file; otherwise another regular file
	};
	for (Case const c : {Case{"a link to another file", true}, Case{"another regular file", false}})
	{
		SCOPED_TRACE(c.name);
		Vexaluma::Test::ScratchDir dir("toolkit-log-swap");
		std::string const name = dir.file("dcmtk.log");
		std::string const victim = dir.file("victim.txt");
		std::ofstream(victim) << "not the toolkit's\n";
		std::ofstream(name) << "left over\n";
		RootAppenders const restore;

		Dicom::ToolkitLog::OpenedFile opened = Dicom::ToolkitLog::open(Filesystem::Path(name));
		ASSERT_TRUE(opened);
		// The opened file stays reachable under another name; its own name is taken over.
		std::filesystem::rename(name, dir.file("opened.log"));
		if (c.link)
			std::filesystem::create_symlink(victim, name);
		else
			std::filesystem::copy_file(victim, name);
		Dicom::ToolkitLog::attach(std::move(opened));
		logToolkitWarning("toolkit line after the swap");

		EXPECT_EQ(Vexaluma::Test::readFileBytes(victim), "not the toolkit's\n");
		EXPECT_EQ(Vexaluma::Test::readFileBytes(name), "not the toolkit's\n");
		std::string const written = Vexaluma::Test::readFileBytes(dir.file("opened.log"));
		EXPECT_EQ(written.find("left over"), std::string::npos) << written;
		EXPECT_NE(written.find("toolkit line after the swap"), std::string::npos) << written;
	}
}

// What stands at the name when it is opened: a regular file is emptied and made its owner's alone; a link is not
// followed and a pipe without a reader is not waited on, and neither is opened.
TEST(ToolkitLog, OpensOnlyARegularFile)
{
	enum class Kind
	{
		Missing,
		Regular,
		Link,
		Pipe
	};
	struct Case
	{
		char const* name;
		Kind kind;
		bool opened;
	};
	for (Case const c : {Case{"nothing", Kind::Missing, true}, Case{"a file anyone may read", Kind::Regular, true},
			 Case{"a link to another file", Kind::Link, false}, Case{"a pipe without a reader", Kind::Pipe, false}})
	{
		SCOPED_TRACE(c.name);
		Vexaluma::Test::ScratchDir dir("toolkit-log-open");
		std::string const name = dir.file("dcmtk.log");
		std::string const target = dir.file("elsewhere.txt");
		std::ofstream(target) << "not the toolkit's\n";
		switch (c.kind)
		{
			case Kind::Missing:
				break;
			case Kind::Regular:
				std::ofstream(name) << "left over\n";
				std::filesystem::permissions(name, std::filesystem::perms::all);
				break;
			case Kind::Link:
				std::filesystem::create_symlink(target, name);
				break;
			case Kind::Pipe:
				ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
				break;
		}

		Dicom::ToolkitLog::OpenedFile const opened = Dicom::ToolkitLog::open(Filesystem::Path(name));
		EXPECT_EQ(static_cast<bool>(opened), c.opened);
		EXPECT_EQ(Vexaluma::Test::readFileBytes(target), "not the toolkit's\n");
		if (c.opened)
		{
			EXPECT_EQ(Vexaluma::Test::readFileBytes(name), "");
			EXPECT_EQ(std::filesystem::status(name).permissions(),
				std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
		}
	}
}
