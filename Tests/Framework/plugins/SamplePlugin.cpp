// A small plug-in library for the plug-in loader tests, built in four variants (SAMPLE_PLUGIN_VARIANT, see
// area.cmake): 1 a good plug-in, 2 a good plug-in without IO algorithms, 3 one whose descriptor lacks the magic
// text, 4 one whose init fails. Its factory "Sample" offers "SampleIoFile" (one volume per existing file),
// "SampleIoFolder" (one image per file of a folder) and "SampleCount" (not an IO algorithm).
#if SAMPLE_PLUGIN_VARIANT == 1
#define SAMPLE_PLUGIN_ID "Sample.Good"
#elif SAMPLE_PLUGIN_VARIANT == 2
#define SAMPLE_PLUGIN_ID "Sample.NoIo"
#elif SAMPLE_PLUGIN_VARIANT == 3
#define SAMPLE_PLUGIN_ID "Sample.BadMagic"
#elif SAMPLE_PLUGIN_VARIANT == 4
#define SAMPLE_PLUGIN_ID "Sample.FailInit"
#else
#error "SAMPLE_PLUGIN_VARIANT must be 1 to 4"
#endif

#if SAMPLE_PLUGIN_VARIANT == 3
#define SAMPLE_PLUGIN_DESCRIPTOR "__SOME_OTHER_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion="
#else
#define SAMPLE_PLUGIN_DESCRIPTOR "__VEXALUMA_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=1.0"
#endif
#define SAMPLE_PLUGIN_WITH_IO (SAMPLE_PLUGIN_VARIANT != 2)
#define SAMPLE_PLUGIN_INIT_RESULT (SAMPLE_PLUGIN_VARIANT == 4 ? 1 : 0)

#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Plugin/PluginAutoRegistrationGuard.h>
#include <VexalumaFramework/Plugin/VexalumaLibPlugin.h>

#include <filesystem>

namespace {

using namespace Vexaluma;

std::unique_ptr<SharedImageSet> makeSet(int images, int slices, std::string const& name)
{
	auto set = std::make_unique<SharedImageSet>();
	set->setName(name);
	for (int i = 0; i < images; ++i)
	{
		auto mem = MemImage::create(ImageDescriptor(PixelType::UInt16, 4, 3, slices));
		mem->setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
		set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
	}
	set->setModality(Data::Modality::CT);
	set->components().getOrCreate<ImageInfoDataComponent>().seriesDescription = "Sample series";
	return set;
}

class SampleIo : public IoAlgorithm
{
public:
	explicit SampleIo(int locations)
		: IoAlgorithm(Read, locations)
	{}
	void compute() override
	{
		std::error_code ec;
		std::filesystem::path const path(location());
		if (supportedLocations() == FolderLocation)
		{
			int files = 0;
			for (auto it = std::filesystem::directory_iterator(path, ec);
				 !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
				files += it->is_regular_file(ec) ? 1 : 0;
			if (files > 0)
				m_output.add(makeSet(files, 1, path.filename().string()));
		}
		else if (std::filesystem::is_regular_file(path, ec))
		{
			m_output.add(makeSet(1, 5, path.filename().string()));
		}
		m_status = m_output.empty() ? 1 : 0;
	}
	OwningDataList takeOutput() override { return std::move(m_output); }

private:
	OwningDataList m_output;
};

class SampleIoFile : public SampleIo
{
public:
	SampleIoFile()
		: SampleIo(FileLocation)
	{}
	static bool createCompatible(DataList const& data, Algorithm** out)
	{
		if (!data.empty())
			return false;
		if (out)
			*out = new SampleIoFile();
		return true;
	}
};

class SampleIoFolder : public SampleIo
{
public:
	SampleIoFolder()
		: SampleIo(FolderLocation)
	{}
	static bool createCompatible(DataList const& data, Algorithm** out)
	{
		if (!data.empty())
			return false;
		if (out)
			*out = new SampleIoFolder();
		return true;
	}
};

class SampleCount : public Algorithm
{
public:
	void compute() override { m_status = 0; }
	static bool createCompatible(DataList const& /*data*/, Algorithm** out)
	{
		if (out)
			*out = new SampleCount();
		return true;
	}
};

class SampleFactory : public AlgorithmFactory
{
public:
	SampleFactory()
		: AlgorithmFactory("Sample", true)
	{
		registerAlgorithm<SampleCount>("SampleCount", "Sample;Count");
		if (SAMPLE_PLUGIN_WITH_IO)
		{
			registerAlgorithm<SampleIoFile>("SampleIoFile", "IO;Sample File", Descriptor::IoAlgorithm);
			registerAlgorithm<SampleIoFolder>("SampleIoFolder", "IO;Sample Folder", Descriptor::IoAlgorithm);
		}
	}
};

class SamplePlugin : public VexalumaLibPlugin
{
public:
	static char const* id() { return SAMPLE_PLUGIN_ID; }
	std::string author() const override { return "Framework tests"; }
	int init() override
	{
		if (SAMPLE_PLUGIN_INIT_RESULT == 0)
			registerFactories(std::make_unique<SampleFactory>(), nullptr, nullptr);
		return SAMPLE_PLUGIN_INIT_RESULT;
	}
};

PluginAutoRegistrationGuard g_guard(&SamplePlugin::id);

} // namespace

extern "C" {
__attribute__((visibility("default"))) char const* vexalumaPluginDescriptor = SAMPLE_PLUGIN_DESCRIPTOR;
__attribute__((visibility("default"))) char const* vexalumaPluginId()
{
	return SamplePlugin::id();
}
__attribute__((visibility("default"))) Vexaluma::PluginBase* vexalumaCreatePlugin()
{
	return new SamplePlugin();
}
}
