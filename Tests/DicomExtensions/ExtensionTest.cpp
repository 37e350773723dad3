// The metadata extension contract: the default extensions and their switches, cloning, configuration by
// name, error forwarding and the drivers' handling of failing extensions.
#include "Dicom/ClinicalTrialSubjectExtension.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomOverlayExtension.h"
#include "Dicom/DicomUserOptions.h"
#include "Dicom/EncryptedAttributesExtension.h"
#include "Dicom/GeneralEquipmentExtension.h"
#include "Dicom/RealWorldValueMappingExtension.h"
#include "Dicom/ReferencedInstancesExtension.h"
#include "Dicom/SourceInfoExtension.h"
#include "Dicom/VOILUTExtension.h"

#include "IodTestDriver.h"

#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Config/SettingsDialog.h>
#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace Vexaluma::Dicom {
namespace {

namespace Driver = Vexaluma::Dicom::Test;

std::vector<std::string> names(std::vector<Extension*> const& extensions)
{
	std::vector<std::string> result;
	for (Extension const* e : extensions)
		result.push_back(e->name());
	return result;
}

TEST(Extensions, DefaultRegistryHoldsTheSevenDefaultsSwitchedOn)
{
	std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
	std::vector<Extension*> const extensions = registry->extensions();
	EXPECT_EQ(names(extensions),
		(std::vector<std::string>{"General Equipment", "VOI LUT", "DICOM Overlays", "Real World Value Mapping",
			"EncryptedAttributesExtension", "Source Info", "Clinical Trial Subject"}));
	std::vector<bool> shown;
	for (Extension const* e : extensions)
	{
		EXPECT_TRUE(e->enabled) << e->name();
		EXPECT_EQ(e->handlerCount(), 0u);
		shown.push_back(e->showInWriterUI());
	}
	EXPECT_EQ(shown, (std::vector<bool>{true, true, false, false, true, true, true}));
	EXPECT_NE(dynamic_cast<OverlayExtension*>(extensions[2]), nullptr);

	// Each registry owns clones of its own.
	std::unique_ptr<IOD_Registry> other = IOD_Registry::createDefault();
	extensions[0]->enabled = false;
	EXPECT_TRUE(other->extensions()[0]->enabled);
}

TEST(Extensions, CloneKeepsTheSwitchExceptWhereItMakesANewOne)
{
	struct Case
	{
		std::unique_ptr<Extension> extension;
		bool cloneKeepsSwitch;
	};
	std::vector<Case> cases;
	cases.push_back({std::make_unique<GeneralEquipmentExtension>(), false});
	cases.push_back({std::make_unique<VOILUTExtension>(), false});
	cases.push_back({std::make_unique<OverlayExtension>(), true});
	cases.push_back({std::make_unique<RealWorldValueMappingExtension>(), true});
	cases.push_back({std::make_unique<EncryptedAttributesExtension>(), true});
	cases.push_back({std::make_unique<SourceInfoExtension>(), true});
	cases.push_back({std::make_unique<ClinicalTrialSubjectExtension>(), true});
	cases.push_back({std::make_unique<ReferencedInstancesExtension>(), true});
	for (auto& c : cases)
	{
		SCOPED_TRACE(c.extension->name());
		c.extension->enabled = false;
		// A record made before any driver connected is held back for the first one.
		c.extension->registerError(11, 1, "held back");
		std::unique_ptr<Extension> unconnected = c.extension->clone();
		Driver::ErrorLog log;
		void* handle = c.extension->registerErrorHandler(log.handler());
		std::unique_ptr<Extension> clone = c.extension->clone();
		ASSERT_TRUE(clone && unconnected);
		EXPECT_EQ(typeid(*clone), typeid(*c.extension));
		EXPECT_EQ(clone->name(), c.extension->name());
		EXPECT_EQ(clone->enabled, !c.cloneKeepsSwitch);

		// A copy keeps what was held back and reports to the original's handlers; a new one starts empty.
		ASSERT_EQ(log.errors.size(), 1u);
		EXPECT_EQ(unconnected->heldBackErrors().size(), c.cloneKeepsSwitch ? 1u : 0u);
		EXPECT_EQ(clone->handlerCount(), c.cloneKeepsSwitch ? 1u : 0u);
		clone->registerError(2, 1, "from the clone");
		EXPECT_EQ(log.errors.size(), c.cloneKeepsSwitch ? 2u : 1u);
		// The driver's handle removes its handler from the copy too.
		clone->unregisterErrorHandler(handle);
		EXPECT_EQ(clone->handlerCount(), 0u);
		c.extension->unregisterErrorHandler(handle);
	}
}

TEST(Extensions, SwitchedByName)
{
	std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
	registry->configure(nullptr);
	Properties unrelated;
	unrelated.setParam("Something Else", false);
	registry->configure(&unrelated);
	for (Extension const* e : registry->extensions())
		EXPECT_TRUE(e->enabled) << e->name();

	Properties voiOff;
	voiOff.setParam("VOI LUT", false);
	registry->configure(&voiOff);
	for (Extension const* e : registry->extensions())
		EXPECT_EQ(e->enabled, e->name() != "VOI LUT") << e->name();

	// The stored configuration: one bool per extension, with the default registry's switch as default.
	Properties stored;
	registry->configuration(&stored);
	EXPECT_EQ(stored.paramNames().size(), 7u);
	for (Extension const* e : registry->extensions())
	{
		bool value = !e->enabled;
		bool defaultValue = false;
		ASSERT_TRUE(stored.param(e->name(), value)) << e->name();
		ASSERT_TRUE(stored.paramDefault(e->name(), defaultValue)) << e->name();
		EXPECT_EQ(value, e->enabled) << e->name();
		EXPECT_TRUE(defaultValue) << e->name();
	}
	EXPECT_TRUE(stored.subProperties().empty());
	registry->configuration(nullptr);

	// A configuration round trip through another registry.
	std::unique_ptr<IOD_Registry> restored = IOD_Registry::createDefault();
	restored->configure(&stored);
	for (Extension const* e : restored->extensions())
		EXPECT_EQ(e->enabled, e->name() != "VOI LUT") << e->name();
}

// An extension of a program: not a default, with behaviour the tests control.
class ProbeExtension : public Extension
{
public:
	explicit ProbeExtension(std::string name, std::vector<std::string>* calls = nullptr)
		: m_name(std::move(name))
		, m_calls(calls)
	{}
	std::unique_ptr<Extension> clone() const override { return std::make_unique<ProbeExtension>(*this); }
	std::string name() const override { return m_name; }
	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet&) const override
	{
		note("load", frame);
		if (frame.frameIndex == m_failAt)
			throw std::runtime_error("cannot read frame");
		if (frame.frameIndex == m_throwOther)
			throw 42;
		std::vector<std::unique_ptr<Data>> data;
		data.push_back(std::make_unique<PointCloud>());
		return data;
	}
	void save(FrameDescriptor const& frame, SharedImageSet const&) const override
	{
		note("save", frame);
		if (frame.frameIndex == m_failAt)
			throw std::invalid_argument("cannot write slice");
	}

	int m_failAt = -1;
	int m_throwOther = -1;

private:
	void note(char const* what, FrameDescriptor const& frame) const
	{
		if (m_calls)
			m_calls->push_back(m_name + " " + what + " " + std::to_string(frame.frameIndex));
	}
	std::string m_name;
	std::vector<std::string>* m_calls;
};

TEST(Extensions, AddedExtensionIsSwitchedLikeTheDefaults)
{
	std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
	registry->addExtension(std::make_unique<ProbeExtension>("Probe"));
	Properties stored;
	registry->configuration(&stored);
	bool value = false;
	bool defaultValue = true;
	ASSERT_TRUE(stored.param("Probe", value));
	ASSERT_TRUE(stored.paramDefault("Probe", defaultValue));
	EXPECT_TRUE(value);
	EXPECT_FALSE(defaultValue);

	Properties off;
	off.setParam("Probe", false);
	registry->configure(&off);
	EXPECT_FALSE(registry->extensions().back()->enabled);
	EXPECT_TRUE(registry->extensions().front()->enabled);
}

std::vector<FrameDescriptor> framesNumbered(int count)
{
	std::vector<FrameDescriptor> frames(static_cast<std::size_t>(count));
	for (int i = 0; i < count; ++i)
	{
		frames[std::size_t(i)].frameIndex = i;
		frames[std::size_t(i)].imageIndex = 0;
		frames[std::size_t(i)].sliceIndex = i;
	}
	return frames;
}

TEST(Extensions, LoaderRunsEachExtensionOverAllFramesAndSurvivesFailures)
{
	std::vector<std::string> calls;
	ProbeExtension first("First", &calls);
	first.m_failAt = 1;
	ProbeExtension off("Off", &calls);
	off.enabled = false;
	ProbeExtension second("Second", &calls);
	std::vector<Extension*> const extensions{&first, nullptr, &off, &second};

	SharedImageSet set;
	Driver::ErrorLog log;
	ErrorRecorder recorder;
	recorder.registerErrorHandler(log.handler());
	std::vector<std::unique_ptr<Data>> extra;
	{
		Driver::LogCapture trace;
		runLoaderExtensions(extensions, framesNumbered(3), set, recorder, &extra);
		EXPECT_EQ(trace.count(Log::Level::Trace, "DICOM", "Running loader extension: First"), 1u);
		EXPECT_EQ(trace.count(Log::Level::Trace, "DICOM", "Running loader extension: Off"), 0u);
	}
	EXPECT_EQ(calls,
		(std::vector<std::string>{
			"First load 0", "First load 1", "First load 2", "Second load 0", "Second load 1", "Second load 2"}));
	ASSERT_EQ(log.errors.size(), 1u);
	EXPECT_EQ(int(log.errors[0].code), 99);
	EXPECT_EQ(int(log.errors[0].type), 1);
	EXPECT_EQ(log.errors[0].message, "Loader extension 'First' failed: cannot read frame");
	EXPECT_EQ(log.errors[0].tag, TagProxy());
	EXPECT_EQ(extra.size(), 5u); // one object per successful load

	// Without a list for extra data the objects are destroyed; other exceptions leave the driver.
	runLoaderExtensions({&second}, framesNumbered(2), set, recorder, nullptr);
	second.m_throwOther = 0;
	EXPECT_THROW(runLoaderExtensions({&second}, framesNumbered(1), set, recorder, nullptr), int);
}

TEST(Extensions, WritersRunEachExtensionOverAllSlicesAndSurviveFailures)
{
	std::vector<std::string> calls;
	ProbeExtension first("First", &calls);
	first.m_failAt = 0;
	ProbeExtension off("Off", &calls);
	off.enabled = false;
	ProbeExtension second("Second", &calls);

	SharedImageSet set;
	Driver::ErrorLog log;
	ErrorRecorder recorder;
	recorder.registerErrorHandler(log.handler());
	{
		Driver::LogCapture trace;
		runWriterExtensions({&first, &off, &second}, framesNumbered(2), set, recorder);
		EXPECT_EQ(trace.count(Log::Level::Trace, "DICOM", "Running writer extension: Second"), 1u);
	}
	EXPECT_EQ(calls, (std::vector<std::string>{"First save 0", "First save 1", "Second save 0", "Second save 1"}));
	ASSERT_EQ(log.errors.size(), 1u);
	EXPECT_EQ(int(log.errors[0].code), 99);
	EXPECT_EQ(int(log.errors[0].type), 1);
	EXPECT_EQ(log.errors[0].message, "Writer extension 'First' failed: cannot write slice");
}

TEST(Extensions, ErrorsReachTheDriverOnlyWhileItIsConnected)
{
	ProbeExtension on("On");
	ProbeExtension off("Off");
	off.enabled = false;
	on.registerError(11, 0, "recorded before the driver came");

	Driver::ErrorLog log;
	{
		ErrorRecorder driver;
		driver.registerErrorHandler(log.handler());
		ExtensionErrorForwarding const forwarding({&on, nullptr, &off}, driver);
		off.registerError(3, 1, "a switched-off extension is connected too");
		EXPECT_EQ(on.handlerCount(), 1u);
		EXPECT_EQ(off.handlerCount(), 1u);
	}
	// The driver is gone; its handlers went with it.
	EXPECT_EQ(on.handlerCount(), 0u);
	EXPECT_EQ(off.handlerCount(), 0u);
	on.registerError(2, 2, "after the driver");
	ASSERT_EQ(log.errors.size(), 2u);
	EXPECT_EQ(log.errors[0].message, "recorded before the driver came");
	EXPECT_EQ(log.errors[1].message, "a switched-off extension is connected too");
}

// An IO algorithm of the "DICOM" factory whose user options are the switches of its registry's extensions,
// as the plug-in's IO algorithms offer them.
class SwitchingIoAlgorithm : public IoAlgorithm
{
public:
	SwitchingIoAlgorithm()
		: IoAlgorithm(IoAlgorithm::Read, IoAlgorithm::FileLocation)
		, m_registry(IOD_Registry::createDefault())
	{}
	static bool createCompatible(DataList const& data, Algorithm** algorithm)
	{
		if (!data.empty())
			return false;
		if (algorithm)
			*algorithm = new SwitchingIoAlgorithm;
		return true;
	}
	void compute() override {}
	void configuration(Properties* p) const override
	{
		IoAlgorithm::configuration(p);
		if (!p)
			return;
		Properties* block = p->subProperties("extensions", true);
		m_registry->configuration(block);
		for (auto const& name : block->paramNames())
			block->setParamAttributes(name, "useroption: r");
	}

private:
	std::unique_ptr<IOD_Registry> m_registry;
};

// Changes the class-wide defaults and the host's factories: run in a child process.
bool laterDefaultExtensionIsOfferedToTheHost()
{
	auto factory = std::make_unique<AlgorithmFactory>("DICOM", true);
	factory->registerAlgorithm<SwitchingIoAlgorithm>(
		"File", "IO;DICOM File", AlgorithmFactory::Descriptor::IoAlgorithm);
	FactoryRegistry::get().addAlgorithmFactory(std::move(factory));

	// Until the plug-in's initialisation installs the options, the registry leaves the host's page alone.
	std::size_t const offeredAtLoad = SettingsDialog::m_customSettingsSchema.subProperties().size();
	IOD_Registry::registerDefaultExtension(std::make_unique<ProbeExtension>("Early"));
	bool const pageUntouched = SettingsDialog::m_customSettingsSchema.subProperties().size() == offeredAtLoad;
	installDicomUserOptions();
	bool const installedOffers = SettingsDialog::m_customSettingsSchema.subProperties().size() == offeredAtLoad + 1;

	std::unique_ptr<IOD_Registry> before = IOD_Registry::createDefault();
	IOD_Registry::registerDefaultExtension(nullptr);
	std::size_t const offeredBefore = SettingsDialog::m_customSettingsSchema.subProperties().size();
	IOD_Registry::registerDefaultExtension(std::make_unique<ProbeExtension>("Late"));
	std::unique_ptr<IOD_Registry> after = IOD_Registry::createDefault();

	// The host got the algorithm's options again, now with the new switch (default on).
	std::vector<Properties*> const offered = SettingsDialog::m_customSettingsSchema.subProperties();
	bool lateOffered = false;
	if (offered.size() == offeredBefore + 1)
		if (Properties const* block = offered.back()->subProperties("extensions"))
		{
			bool value = false;
			lateOffered = block->param("Late", value) && value && block->paramNames().size() == 9;
		}
	return pageUntouched && installedOffers && lateOffered && before->extensions().size() == 8 &&
		after->extensions().size() == 9 && after->extensions().back()->name() == "Late" &&
		after->extensions().back() != nullptr;
}

TEST(ExtensionsDeathTest, DefaultRegisteredLaterReachesLaterRegistriesAndTheHost)
{
	EXPECT_EXIT(std::exit(laterDefaultExtensionIsOfferedToTheHost() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Vexaluma::Dicom
