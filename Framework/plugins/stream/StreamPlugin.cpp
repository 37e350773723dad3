// The "Stream" companion plug-in: "Stream.VideoStreamIoFile" opens a video file and hands it on as one stream
// data object. Nothing is decoded: the object stands for the file, which must stay in place while the object
// lives; whoever owns the file can tie its removal to the object's deletion signal.
#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Filesystem/File.h>
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Plugin/PluginAutoRegistrationGuard.h>
#include <VexalumaFramework/Plugin/VexalumaLibPlugin.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Vexaluma;

constexpr char const* kChannel = "Stream";

/// A video file as a data object: its path and its size in bytes when it was opened.
class FileVideoStream : public Data
{
public:
	FileVideoStream(std::string path, std::int64_t bytes)
		: m_path(std::move(path))
		, m_bytes(bytes)
	{
		setName(Filesystem::Path(m_path).filename());
		setModality(Modality::Video);
	}
	Kind kind() const override { return Kind::Stream; }
	std::string const& path() const { return m_path; }
	std::int64_t bytes() const { return m_bytes; }

private:
	std::string m_path;
	std::int64_t m_bytes;
};

class VideoStreamIoFile : public IoAlgorithm
{
public:
	VideoStreamIoFile()
		: IoAlgorithm(Read, FileLocation)
	{}

	static bool createCompatible(DataList const& data, Algorithm** out)
	{
		if (!data.empty())
			return false;
		if (out)
			*out = new VideoStreamIoFile();
		return true;
	}

	/// Hosts that pick a reader by file name see that this one reads video files only.
	std::vector<std::string> supportedFileExtensions() const override
	{
		return {"mpg", "mpeg", "mp4", "m4v", "h264", "264", "hevc", "h265", "mkv", "mov", "avi", "ts"};
	}

	/// Keys "location" (the video file) and "mode" (0 reads; nothing else is supported).
	void configure(Properties const* properties) override
	{
		IoAlgorithm::configure(properties);
		if (properties)
			properties->param("mode", m_mode);
	}
	void configuration(Properties* properties) const override
	{
		IoAlgorithm::configuration(properties);
		if (properties)
			properties->setParam("mode", m_mode, 0);
	}

	/// Status 0 with one stream in the output; 1 when the mode is not reading or the file is missing, not a
	/// regular file or empty.
	void compute() override
	{
		m_output.clear();
		m_status = 1;
		if (m_mode != 0)
		{
			VEXALUMA_LOG(Log::Level::Error, kChannel, "Only reading video files is supported (mode {})", m_mode);
			return;
		}
		Filesystem::Path const path(location());
		std::int64_t const bytes = path.isFile() ? Filesystem::File(path).size() : -1;
		if (bytes <= 0)
		{
			VEXALUMA_LOG(Log::Level::Error, kChannel, "Cannot open the video file {}", location());
			return;
		}
		m_output.add(std::make_unique<FileVideoStream>(location(), bytes));
		m_status = 0;
	}

	OwningDataList takeOutput() override { return std::move(m_output); }

private:
	int m_mode = 0;
	OwningDataList m_output;
};

class StreamFactory : public AlgorithmFactory
{
public:
	StreamFactory()
		: AlgorithmFactory("Stream", true)
	{
		registerAlgorithm<VideoStreamIoFile>("VideoStreamIoFile", "IO;Video File", Descriptor::IoAlgorithm);
	}
};

class StreamPlugin : public VexalumaLibPlugin
{
public:
	static char const* id() { return "VexalumaFramework.Stream"; }
	std::string author() const override { return "VexalumaFramework"; }
	int init() override
	{
		registerFactories(std::make_unique<StreamFactory>(), nullptr, nullptr);
		return 0;
	}
};

PluginAutoRegistrationGuard g_guard(&StreamPlugin::id);

} // namespace

extern "C" {
__attribute__((visibility("default"))) char const* vexalumaPluginDescriptor =
	"__VEXALUMA_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=1.0";
__attribute__((visibility("default"))) char const* vexalumaPluginId()
{
	return StreamPlugin::id();
}
__attribute__((visibility("default"))) Vexaluma::PluginBase* vexalumaCreatePlugin()
{
	return new StreamPlugin();
}
}
