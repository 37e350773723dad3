// Algorithm factories and the factory registry: registration, creation, configuration and user options.
#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/Parameter.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>

#include "Common/TestData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

using namespace Vexaluma;

namespace {

// An IO algorithm in read mode with a file location, compatible only with empty input.
class Reader : public IoAlgorithm
{
public:
	Reader()
		: IoAlgorithm(Read, FileLocation)
	{}
	// The creation test expects status -1 from a new instance, so creating it must not run
	// compute.
	void compute() override { m_status = 0; }
	// Reports compatibility, and creates an instance only when out is non-null, so the same
	// function serves as a pure check.
	static bool createCompatible(DataList const& data, Algorithm** out)
	{
		if (!data.empty())
			return false;
		if (out)
			*out = new Reader();
		return true;
	}
};

// Accepts exactly one image set. Its parameter "level" is a read-only user option, "gain" a read-write one,
// "internal" none; the block "extensions" holds one more read-only option.
class Convert : public Algorithm
{
public:
	Convert()
	{
		level.setAttribute("useroption", "r");
		gain.setAttribute("useroption", "rw");
	}
	void compute() override { m_status = 0; }
	// The "extensions" block holds a marked parameter and "hidden" holds none; the user-options
	// test expects the first kept and the second dropped.
	void configuration(Properties* p) const override
	{
		Algorithm::configuration(p);
		Properties* ext = p->addSubProperties("extensions");
		ext->setParam("Overlay", true);
		ext->setParamAttributes("Overlay", "useroption: r");
		p->addSubProperties("hidden")->setParam("x", 1);
	}
	static bool createCompatible(DataList const& data, Algorithm** out)
	{
		// Exactly one data entry, and it must be an image set.
		if (data.size() != 1 || data.getImages().size() != 1)
			return false;
		if (out)
			*out = new Convert();
		return true;
	}
	Parameter<int> level{"level", 1, this};
	Parameter<double> gain{"gain", 0.5, this};
	Parameter<int> internal{"internal", 0, this};
};

class Broken : public Algorithm
{
public:
	void compute() override {}
	// Reports compatible when only asked, but throws when asked to create, to exercise the
	// factory's exception logging.
	static bool createCompatible(DataList const&, Algorithm** out)
	{
		if (out)
			throw std::runtime_error("no input");
		return true;
	}
};

class TestFactory : public AlgorithmFactory
{
public:
	explicit TestFactory(std::string name, bool front = false)
		: AlgorithmFactory(std::move(name), true)
		, m_front(front)
	{}
	// The registry test expects a factory built with front true to come first, even when it is
	// added last.
	bool addAlgorithmFactoryToFront() const override { return m_front; }

private:
	bool m_front;
};

// Captures the log and points the global settings at a scratch file.
class AlgorithmFactoryTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// A memory sink replaces the saved sinks, so tests can count every record exactly. The
		// settings file points into a scratch folder, so stored blocks stay inside this test.
		m_savedSinks = Log::getSinks();
		Log::removeAllSinks();
		Log::addSink(m_log);
		m_dir = ::Vexaluma::Test::makeScratchDir("factory");
		GlobalSettings::setStorageFile(Filesystem::Path(m_dir) / "settings.json");
	}
	void TearDown() override
	{
		// Undoes SetUp: detaches the settings file, deletes the folder, and restores the saved
		// sinks.
		GlobalSettings::setStorageFile(Filesystem::Path());
		std::filesystem::remove_all(m_dir);
		Log::removeAllSinks();
		for (auto& s : m_savedSinks)
			Log::addSink(s);
	}
	std::shared_ptr<Log::MemorySink> m_log = std::make_shared<Log::MemorySink>();
	std::vector<std::shared_ptr<Log::Sink>> m_savedSinks;
	std::string m_dir;
};

} // namespace

TEST_F(AlgorithmFactoryTest, RegistrationPrefixesIdsAndRefusesDuplicatesWithOneWarning)
{
	TestFactory factory("Test");
	factory.registerAlgorithm<Convert>("Convert", "Filters;Convert Things");
	factory.registerAlgorithm<Reader>("Reader", "IO;Test Reader", AlgorithmFactory::Descriptor::IoAlgorithm);
	// Broken reuses the id "Convert", so it is refused with one warning, and that warning is the
	// only log record.
	factory.registerAlgorithm<Broken>("Convert", "Other;Same Id");

	auto const all = factory.algorithmDescriptors();
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(all[0]->id, "Test.Convert");
	EXPECT_EQ(all[0]->name, "Filters;Convert Things");
	EXPECT_EQ(all[1]->id, "Test.Reader");
	EXPECT_EQ(all[1]->attributes.value(), 4);
	ASSERT_EQ(factory.ioAlgorithmDescriptors().size(), 1u);
	EXPECT_EQ(factory.ioAlgorithmDescriptors()[0], all[1]);
	EXPECT_EQ(m_log->count(Log::Level::Warning, "AlgorithmFactory", "Algorithm already registered: Test.Convert"), 1u);
	EXPECT_EQ(m_log->records().size(), 1u);
	EXPECT_EQ(factory.algorithmId(typeid(Reader)), "Test.Reader");
	EXPECT_EQ(factory.algorithmId(typeid(Broken)), "");
	// With true the lookup finds Test.Reader but not Test.Convert, which was not registered as an
	// IO algorithm.
	EXPECT_EQ(factory.algorithmDescriptor("Test.Convert", true), nullptr);
	EXPECT_EQ(factory.algorithmDescriptor("Test.Reader", true), all[1]);

	// An empty module name leaves ids unprefixed, with no dot.
	TestFactory unnamed("");
	unnamed.registerAlgorithm<Reader>("Reader", "IO;Test Reader");
	EXPECT_EQ(unnamed.algorithmDescriptors()[0]->id, "Reader");
}

TEST_F(AlgorithmFactoryTest, CreationRecordsFactoryInfoAndConfiguresOnlyIoAlgorithmsFromSettings)
{
	Properties stored;
	stored.setParam("location", std::string("/from/settings"));
	stored.setParam("level", 9);
	// Both ids get a stored block, but only the IO algorithm takes values from it: location here,
	// while level stays 1 on Convert.
	GlobalSettings::storeProperties("Test.Reader", stored);
	GlobalSettings::storeProperties("Test.Convert", stored);

	Properties registration;
	registration.setParam("gain", 2.0);
	TestFactory factory("Test");
	factory.registerAlgorithm<Reader>("Reader", "IO;Test Reader", AlgorithmFactory::Descriptor::IoAlgorithm);
	factory.registerAlgorithm<Convert>("Convert", "Filters;Sub;Convert Things", {}, &registration);

	std::unique_ptr<IoAlgorithm> reader = factory.instantiateIoAlgorithm("Test.Reader", DataList());
	ASSERT_TRUE(reader);
	EXPECT_EQ(reader->factoryInfo().id, "Test.Reader");
	// The name is the last segment of the menu path: "IO;Test Reader" gives "Test Reader", and
	// "Filters;Sub;Convert Things" gives "Convert Things".
	EXPECT_EQ(reader->factoryInfo().name, "Test Reader");
	EXPECT_TRUE(reader->factoryInfo().data.empty());
	EXPECT_EQ(reader->location(), "/from/settings");
	EXPECT_EQ(reader->status(), -1);
	EXPECT_EQ(reader->ioMode(), IoAlgorithm::Read);

	SharedImageSet set;
	DataList input({&set});
	// Empty input is incompatible with Convert, and asking for Convert as an IO algorithm gives
	// null even with compatible input.
	EXPECT_EQ(factory.instantiateAlgorithm("Test.Convert", DataList()), nullptr);
	EXPECT_EQ(factory.instantiateIoAlgorithm("Test.Convert", input), nullptr);
	std::unique_ptr<Algorithm> convert = factory.instantiateAlgorithm("Test.Convert", input);
	ASSERT_TRUE(convert);
	auto& c = static_cast<Convert&>(*convert);
	EXPECT_EQ(c.factoryInfo().name, "Convert Things");
	ASSERT_EQ(c.inputData().size(), 1);
	EXPECT_EQ(c.inputData()[0], &set);
	EXPECT_EQ(c.level.value(), 1); // not an IO algorithm: the stored block is not applied
	EXPECT_EQ(c.gain.value(), 2.0); // the registration properties are
	EXPECT_EQ(factory.instantiateAlgorithm("Test.Unknown", input), nullptr);

	auto const compatible = factory.compatibleDescriptors(input);
	ASSERT_EQ(compatible.size(), 1u);
	EXPECT_EQ(compatible[0]->id, "Test.Convert");
	EXPECT_EQ(factory.compatibleIoDescriptors(DataList()).size(), 1u);
	// Successful creation and lookups log nothing.
	EXPECT_TRUE(m_log->records().empty());
}

TEST_F(AlgorithmFactoryTest, AStandardExceptionWhileCreatingIsLoggedAndGivesNothing)
{
	TestFactory factory("Test");
	factory.registerAlgorithm<Broken>("Broken", "Tools;Broken Tool");
	EXPECT_TRUE(factory.algorithmDescriptors()[0]->compatible(DataList()));
	EXPECT_EQ(factory.instantiateAlgorithm("Test.Broken", DataList()), nullptr);
	// The error names the menu path and carries the exception's message.
	EXPECT_EQ(m_log->count(Log::Level::Error, "", "Cannot create algorithm Tools;Broken Tool: no input"), 1u);
}

TEST_F(AlgorithmFactoryTest, UserOptionsKeepTheMarkedParametersAndTheBlocksThatHoldThem)
{
	SharedImageSet set;
	TestFactory factory("Test");
	factory.registerAlgorithm<Convert>("Convert", "Filters;Convert Things");
	std::unique_ptr<Algorithm> convert = factory.instantiateAlgorithm("Test.Convert", DataList({&set}));
	ASSERT_TRUE(convert);

	// With both flags, level ("r") and gain ("rw") are kept and internal is dropped. With only the
	// second flag, only gain remains, and no block survives. With neither flag, the result is
	// empty.
	std::unique_ptr<Properties> both = convert->userOptions(true, true);
	EXPECT_EQ(both->name(), "Test.Convert");
	EXPECT_EQ(both->paramNames(), (std::vector<std::string>{"level", "gain"}));
	ASSERT_NE(both->subProperties("extensions"), nullptr);
	EXPECT_TRUE(both->subProperties("extensions")->hasParam("Overlay"));
	EXPECT_EQ(both->subProperties("hidden"), nullptr);

	EXPECT_EQ(convert->userOptions(false, true)->paramNames(), (std::vector<std::string>{"gain"}));
	EXPECT_EQ(convert->userOptions(false, true)->subProperties("extensions"), nullptr);
	EXPECT_TRUE(convert->userOptions(false, false)->isEmpty());
}

TEST_F(AlgorithmFactoryTest, TheRegistryOrdersFactoriesAndFindsAlgorithmsById)
{
	// The registry is process-wide, so the test counts factories first and removes its own at the
	// end to restore that count.
	FactoryRegistry& registry = FactoryRegistry::get();
	auto back = std::make_unique<TestFactory>("Back");
	back->registerAlgorithm<Reader>("Reader", "IO;Back Reader", AlgorithmFactory::Descriptor::IoAlgorithm);
	auto front = std::make_unique<TestFactory>("Front", true);
	front->registerAlgorithm<Reader>("Reader", "IO;Front Reader", AlgorithmFactory::Descriptor::IoAlgorithm);
	AlgorithmFactory* backPtr = back.get();
	AlgorithmFactory* frontPtr = front.get();
	std::size_t const before = registry.getAlgorithmFactories().size();
	registry.addAlgorithmFactory(std::move(back));
	registry.addAlgorithmFactory(std::move(front));
	// A null factory is ignored, so the count rises by two.
	registry.addAlgorithmFactory(nullptr);

	auto const factories = registry.getAlgorithmFactories();
	ASSERT_EQ(factories.size(), before + 2);
	EXPECT_EQ(factories.front(), frontPtr);
	EXPECT_EQ(factories.back(), backPtr);
	EXPECT_EQ(frontPtr->moduleName(), "Front");

	// The module prefix keeps ids distinct across factories, so "Back.Reader" reaches the back
	// factory even though the front one also registered a "Reader".
	std::unique_ptr<IoAlgorithm> reader = registry.instantiateIoAlgorithm("Back.Reader", DataList());
	ASSERT_TRUE(reader);
	EXPECT_EQ(reader->factoryInfo().name, "Back Reader");
	EXPECT_EQ(registry.instantiateAlgorithm("Nowhere.Reader", DataList()), nullptr);

	EXPECT_TRUE(registry.removeAlgorithmFactory(backPtr));
	EXPECT_TRUE(registry.removeAlgorithmFactory(frontPtr));
	// A second removal of the same factory finds nothing and gives null.
	EXPECT_EQ(registry.removeAlgorithmFactory(frontPtr), nullptr);
	EXPECT_EQ(registry.getAlgorithmFactories().size(), before);
}
