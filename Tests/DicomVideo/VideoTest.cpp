// Video datasets: an H.264 stream made with ffmpeg at test time and wrapped by pydicom is handed unchanged, as
// a private temporary file, to the Stream companion plug-in; what cannot be handed on leaves no file behind.
#include "Common/LogCapture.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomVideoIOAlgorithm.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Plugin/PluginManager.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <sys/stat.h>

using namespace Vexaluma;
using Vexaluma::Test::ScratchDir;
namespace fs = std::filesystem;

namespace {

// The exact error texts that the algorithm logs. The tests count log lines that contain them.
constexpr char const* kUnsupported = "Unsupported video format (transfer syntax isn't EXS_MPEG4HighProfileLevel4_1)";
constexpr char const* kNoStreamPlugin = "Failed to create a Video File Stream (is the VexalumaStream plugin present?)";

// Reads a whole file as bytes. A file that cannot be opened yields an empty string, because the
// stream gives an empty range.
std::string readBytes(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The video datasets of this process: one stream, wrapped once in every variant of make_video_dataset.py. The
// folder is made before any test points TMPDIR elsewhere.
std::unique_ptr<ScratchDir>& fixtureRoot()
{
	// A function-local static, so the fixture folder outlives each test. It is created in
	// SetUpTestSuite and released in TearDownTestSuite.
	static std::unique_ptr<ScratchDir> root;
	return root;
}

// Runs the generator script lazily, on the first request in a process, and uses stream.h264 as the
// sign that it has already run. stderr is merged into the captured output, so a failure message
// carries the script's own errors. The result is the variant's folder, which holds video.dcm.
std::string fixture(std::string const& variant)
{
	std::string const& root = fixtureRoot()->path();
	if (!fs::exists(root + "/stream.h264"))
	{
		int exitCode = -1;
		std::string const out = Vexaluma::Test::runCommand("/usr/bin/python3 " +
				Vexaluma::Test::shellQuote(Vexaluma::Test::sourcePath("Tests/DicomVideo/make_video_dataset.py")) + " " +
				Vexaluma::Test::shellQuote(root) + " 2>&1",
			&exitCode);
		if (exitCode != 0)
			throw std::runtime_error("could not make the video datasets: " + out);
	}
	if (!fs::exists(root + "/" + variant + "/video.dcm"))
		throw std::runtime_error("no video dataset " + variant);
	return root + "/" + variant;
}

// Returns null when DCMTK cannot load the file. All element values are read into memory before the
// dataset is detached from the file format object, and the caller then owns it through the shared
// pointer.
std::shared_ptr<DcmDataset> readDataset(std::string const& path)
{
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		return nullptr;
	file.loadAllDataIntoMemory();
	return std::shared_ptr<DcmDataset>(file.getAndRemoveDataset());
}

// Each test gets its own temporary folder (where the streams' files go) and settings file.
class Video : public ::testing::Test
{
protected:
	// The Stream plug-in is loaded once for the suite. Its factory is what turns a video dataset
	// into a stream.
	static void SetUpTestSuite()
	{
		fixtureRoot() = std::make_unique<ScratchDir>("video-fixtures");
		ASSERT_TRUE(PluginManager::get().loadPlugin(Filesystem::Path(VEXALUMA_STREAM_PLUGIN)));
	}
	static void TearDownTestSuite() { fixtureRoot().reset(); }

	// Any earlier TMPDIR is saved, keeping "unset" apart from "empty" through m_hadTmp. TMPDIR is
	// then pointed at this test's own folder, so the stream's temporary files land where
	// streamFiles() looks.
	void SetUp() override
	{
		char const* previous = std::getenv("TMPDIR");
		m_previousTmp = previous ? previous : "";
		m_hadTmp = previous != nullptr;
		::setenv("TMPDIR", m_tmp.path().c_str(), 1);
		GlobalSettings::setStorageFile(m_dir.file("settings.json"));
	}
	// Restores TMPDIR exactly as it was, unsetting it if it was absent, and detaches the per-test
	// settings file.
	void TearDown() override
	{
		if (m_hadTmp)
			::setenv("TMPDIR", m_previousTmp.c_str(), 1);
		else
			::unsetenv("TMPDIR");
		GlobalSettings::setStorageFile({});
	}

	// Lists every entry in the test's temporary folder. A count of 0 or 1 tells whether a stream
	// file exists.
	std::vector<std::string> streamFiles() const
	{
		std::vector<std::string> out;
		for (auto const& entry : fs::directory_iterator(m_tmp.path()))
			out.push_back(entry.path().string());
		return out;
	}

	ScratchDir m_dir{"video"};
	ScratchDir m_tmp{"video-tmp"};
	std::string m_previousTmp;
	bool m_hadTmp = false;
};

// Takes the Stream factory out of the registry while it lives, as if the companion plug-in were not there.
class WithoutStreamPlugin
{
public:
	// Removes each registered factory whose module name is "Stream" and keeps it in m_factory, so
	// the destructor can put it back.
	WithoutStreamPlugin()
	{
		for (AlgorithmFactory* factory : FactoryRegistry::get().getAlgorithmFactories())
			if (factory->moduleName() == "Stream")
				m_factory = FactoryRegistry::get().removeAlgorithmFactory(factory);
	}
	~WithoutStreamPlugin() { FactoryRegistry::get().addAlgorithmFactory(std::move(m_factory)); }
	// Tells the test whether a Stream factory was found to hide at all.
	bool removed() const { return m_factory != nullptr; }

private:
	std::unique_ptr<AlgorithmFactory> m_factory;
};

} // namespace

TEST_F(Video, StreamGoesUnchangedIntoAPrivateFileThatLivesWithTheStream)
{
	std::string const folder = fixture("plain");
	Vexaluma::Test::LogCapture log;
	DicomVideoIOAlgorithm algorithm;
	algorithm.setLocation(folder + "/video.dcm");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1);
	EXPECT_EQ(output.dataListView().data().front()->kind(), Data::Kind::Stream);
	// The output was moved out by the first call, so a second call finds nothing.
	EXPECT_TRUE(algorithm.takeOutput().empty());

	std::vector<std::string> const files = streamFiles();
	ASSERT_EQ(files.size(), 1u);
	EXPECT_EQ(fs::path(files[0]).extension(), ".mpg");
	// The written file must equal the raw stream that the generator encoded, byte for byte.
	EXPECT_EQ(readBytes(files[0]), readBytes(folder + "/../stream.h264"));
	struct stat info
	{};
	ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
	// The 0777 mask keeps only the permission bits: read and write for the owner, nothing for
	// group or others.
	EXPECT_EQ(info.st_mode & 0777, 0600u);
	std::string const probe =
		Vexaluma::Test::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile "
								   "-of default=noprint_wrappers=1 " +
			Vexaluma::Test::shellQuote(files[0]));
	EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
	EXPECT_NE(probe.find("profile=High"), std::string::npos) << probe;
	EXPECT_EQ(log.count(Log::Level::Error, "DicomVideoIOAlgorithm"), 0u);

	// The temporary file lives exactly as long as the stream object; dropping the output must
	// delete it.
	output.clear();
	EXPECT_TRUE(streamFiles().empty());
}

TEST_F(Video, OnlyTheFirstNonEmptyFragmentIsWritten)
{
	// Both datasets begin with an empty offset table; "split" spreads the stream over two fragments.
	for (char const* variant : {"plain", "split"})
	{
		std::string const folder = fixture(variant);
		// The static entry point is called directly on the dataset, skipping location handling.
		// fragment.bin holds the bytes the script expects in the file.
		std::unique_ptr<Data> stream = DicomVideoIOAlgorithm::loadVideoStream(readDataset(folder + "/video.dcm"));
		ASSERT_TRUE(stream) << variant;
		std::vector<std::string> const files = streamFiles();
		ASSERT_EQ(files.size(), 1u) << variant;
		EXPECT_EQ(readBytes(files[0]), readBytes(folder + "/fragment.bin")) << variant;
		stream.reset();
		EXPECT_TRUE(streamFiles().empty()) << variant;
	}
}

TEST_F(Video, DatasetsThatCannotBeHandedOnLeaveNoFile)
{
	struct Case
	{
		std::string name;
		std::string file;
		std::string message;
		bool withoutPlugin = false;
	};
	std::vector<Case> const cases = {
		{"another transfer syntax", Vexaluma::Test::pydicomFile("CT_small.dcm"), kUnsupported},
		{"the fragmentable H.264 syntax", fixture("fragmentable") + "/video.dcm", kUnsupported},
		{"a second Pixel Data in a sequence item", fixture("nested") + "/video.dcm", "Could not find pixel data"},
		{"no Stream plug-in", fixture("plain") + "/video.dcm", kNoStreamPlugin, true},
	};
	for (Case const& c : cases)
	{
		// The plug-in is hidden only for its own case. The guard is destroyed at the end of the
		// iteration, which restores the factory.
		std::unique_ptr<WithoutStreamPlugin> hidden;
		if (c.withoutPlugin)
		{
			hidden = std::make_unique<WithoutStreamPlugin>();
			ASSERT_TRUE(hidden->removed());
		}
		Vexaluma::Test::LogCapture log;
		DicomVideoIOAlgorithm algorithm;
		algorithm.setLocation(c.file);
		algorithm.compute();
		// Each refusal must set status 1, give no output, log its message exactly once and leave
		// the temporary folder empty.
		EXPECT_EQ(algorithm.status(), 1) << c.name;
		EXPECT_TRUE(algorithm.takeOutput().empty()) << c.name;
		EXPECT_EQ(log.count(Log::Level::Error, "DicomVideoIOAlgorithm", c.message), 1u) << c.name;
		EXPECT_TRUE(streamFiles().empty()) << c.name;
	}
}

TEST_F(Video, LocationsWithoutExactlyOneDatasetEndWithStatusOne)
{
	std::string const folder = fixture("plain");
	fs::create_directories(m_dir.file("two"));
	fs::copy_file(folder + "/video.dcm", m_dir.file("two/a.dcm"));
	fs::copy_file(Vexaluma::Test::pydicomFile("CT_small.dcm"), m_dir.file("two/b.dcm"));

	// A successful run comes first, so the failing runs below reuse an algorithm whose last status
	// was 0 and whose last output was a stream.
	DicomVideoIOAlgorithm algorithm;
	algorithm.setLocation(folder + "/video.dcm");
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	algorithm.takeOutput();

	// A failure must not read as the success of the run before.
	for (std::string const& location : {m_dir.file("two"), m_dir.file("missing.dcm")})
	{
		Vexaluma::Test::LogCapture log;
		algorithm.setLocation(location);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 1) << location;
		EXPECT_TRUE(algorithm.takeOutput().empty()) << location;
		EXPECT_TRUE(streamFiles().empty()) << location;
		if (location == m_dir.file("missing.dcm"))
		{
			// A missing file is reported by the dataset cache under the "DICOM" category, not by
			// the video algorithm.
			EXPECT_EQ(log.count(Log::Level::Error, "DICOM", "missing.dcm"), 1u) << "the cache's record is reported";
		}
	}
}

TEST_F(Video, RepeatedRecordsAreReportedOnceWithTheirCount)
{
	struct Case
	{
		Dicom::Error::Type type;
		Log::Level level;
		std::string suffix;
	};
	// Each error type maps to a log level and a plural: MinorWarning to Warning, Warning and
	// Failure to Error, Message to Info.
	for (Case const& c : {Case{Dicom::Error::MinorWarning, Log::Level::Warning, " (3 warnings)"},
			 Case{Dicom::Error::Warning, Log::Level::Error, " (3 errors)"},
			 Case{Dicom::Error::Failure, Log::Level::Error, " (3 errors)"},
			 Case{Dicom::Error::Message, Log::Level::Info, " (3 messages)"}})
	{
		DicomVideoIOAlgorithm algorithm;
		std::vector<std::string> seen;
		algorithm.registerErrorHandler([&seen](Dicom::Error const& e) { seen.push_back(e.message); });
		for (int i = 0; i < 3; ++i)
			algorithm.cache()->registerError(Dicom::Error::FileNotLoadable, c.type, "the same problem");
		algorithm.cache()->registerError(Dicom::Error::FileNotLoadable, c.type, "another problem");
		// The handler sees each record as it arrives, repeats included; only printErrors merges
		// them.
		EXPECT_EQ(seen.size(), 4u);
		Vexaluma::Test::LogCapture log;
		algorithm.printErrors();
		// Three identical messages become one log line ending in "(3 …)", and the single message
		// carries no count.
		EXPECT_EQ(log.count(c.level, "DICOM", "the same problem" + c.suffix), 1u) << c.suffix;
		EXPECT_EQ(log.count(c.level, "DICOM", "another problem"), 1u);
		EXPECT_EQ(log.total(), 2u);
		log.clear();
		algorithm.printErrors();
		EXPECT_EQ(log.total(), 0u) << "the table is emptied by the report";
	}
}

TEST_F(Video, CreationAndConfiguration)
{
	SharedImageSet set;
	DataList one;
	one.add(&set);
	Algorithm* created = nullptr;
	// Any input data makes creation fail and leaves the out pointer untouched. Empty input
	// succeeds, and passing nullptr only asks whether creation would succeed.
	EXPECT_FALSE(DicomVideoIOAlgorithm::createCompatible(one, &created));
	EXPECT_EQ(created, nullptr);
	EXPECT_TRUE(DicomVideoIOAlgorithm::createCompatible(DataList(), nullptr));
	ASSERT_TRUE(DicomVideoIOAlgorithm::createCompatible(DataList(), &created));
	std::unique_ptr<Algorithm> algorithm(created);
	auto* video = dynamic_cast<DicomVideoIOAlgorithm*>(algorithm.get());
	ASSERT_NE(video, nullptr);
	EXPECT_EQ(video->ioMode(), IoAlgorithm::Read);

	Properties p;
	video->configuration(&p);
	// "location" is the only direct parameter. The extension switches live in the "extensions"
	// sub-properties, each with the single attribute useroption set to "r".
	EXPECT_EQ(p.paramNames(), std::vector<std::string>{"location"});
	Properties const* extensions = p.subProperties("extensions");
	ASSERT_NE(extensions, nullptr);
	ASSERT_FALSE(extensions->paramNames().empty());
	for (std::string const& name : extensions->paramNames())
	{
		Properties::Attributes const attributes = extensions->paramAttributes(name);
		ASSERT_EQ(attributes.size(), 1u) << name;
		EXPECT_EQ(attributes[0].first, "useroption");
		EXPECT_EQ(attributes[0].second, "r");
	}

	// A switch turned off comes back off.
	std::string const first = extensions->paramNames().front();
	Properties change;
	change.subProperties("extensions", true)->setParam(first, false);
	video->configure(&change);
	Properties after;
	video->configuration(&after);
	bool on = true;
	// param returns whether the name was found and writes the stored value into on, which starts
	// true so a skipped write cannot pass.
	ASSERT_TRUE(after.subProperties("extensions")->param(first, on));
	EXPECT_FALSE(on);
}

TEST_F(Video, ReadingALocationHandsVideoDatasetsToTheStreamPlugin)
{
	// A folder with an image and a video: the image set comes first, then the stream, and the video never
	// reaches the image loader.
	fs::create_directories(m_dir.file("mixed"));
	fs::copy_file(fixture("plain") + "/video.dcm", m_dir.file("mixed/a_video.dcm"));
	fs::copy_file(Vexaluma::Test::pydicomFile("CT_small.dcm"), m_dir.file("mixed/b_ct.dcm"));
	// The folder reader sees both files. The video must go to the stream plug-in, and no caught
	// error may name it as a failed image.
	DicomIOAlgorithmFolder algorithm(nullptr, IoAlgorithm::Read);
	algorithm.setLocation(m_dir.file("mixed"));
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	for (auto const& e : algorithm.caughtErrors())
		EXPECT_EQ(e.message.find("a_video.dcm"), std::string::npos) << e.message;
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 2);
	std::vector<Data*> const data = output.dataListView().data();
	auto const* set = dynamic_cast<SharedImageSet const*>(data[0]);
	ASSERT_NE(set, nullptr);
	std::string filename;
	// The image set carries the filename property of the CT file it was read from.
	ASSERT_TRUE(set->properties().param("filename", filename));
	EXPECT_EQ(data[1]->kind(), Data::Kind::Stream);
	EXPECT_EQ(streamFiles().size(), 1u);
	// Clearing the folder reader's output deletes the stream's temporary file as well.
	output.clear();
	EXPECT_TRUE(streamFiles().empty());
}
