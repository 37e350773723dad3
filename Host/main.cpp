// vexaluma-host: a small command-line host. It loads plug-in libraries through their exported entry points,
// lists the algorithms they register, and runs one algorithm on a location, printing what came out as JSON.
#include <Dicom/DicomShownUrl.h>

#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Filesystem/Url.h>
#include <VexalumaFramework/Plugin/PluginManager.h>
#include <VexalumaFramework/Progress/Progress.h>
#include <VexalumaFramework/Threading/ThreadPool.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <unistd.h>

#ifndef VEXALUMA_DEFAULT_PLUGIN
#define VEXALUMA_DEFAULT_PLUGIN ""
#endif

using namespace Vexaluma;
using Json = nlohmann::ordered_json;

namespace {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kUsage = 1;
constexpr int kPluginFailed = 2;
constexpr int kNothingToRun = 3;
constexpr int kAlgorithmFailed = 4;

constexpr char const* kUsageText =
	"Usage: vexaluma-host [--plugin <library>]... [--log-level <level>] [--log-file <path>] <command>\n"
	"Commands:\n"
	"  --list-algorithms                 list the algorithms the plug-ins registered\n"
	"  --run <id> --location <text>      run one algorithm on a location and print its output\n"
	"  --load <location>                 read a location with the plug-ins' IO algorithm for it\n"
	"                                    (a folder: an id containing \"Folder\", otherwise \"File\")\n"
	"  --load <location> --save <target> read, then write what was read with the write mode of the IO\n"
	"                                    algorithm for files (or for folders with --save-folder); options:\n"
	"    --set <key>=<value>             a parameter of the writing algorithm (repeatable)\n"
	"    --tag <attribute>=<value>       an attribute every written dataset gets (repeatable)\n"
	"Without --plugin the default plug-in is loaded: " VEXALUMA_DEFAULT_PLUGIN "\n"
	"Exit status: 0 success, 1 usage, 2 a plug-in could not be loaded, 3 nothing to run or nothing loaded,\n"
	"4 the algorithm reported a failure.\n";

struct Options
{
	std::vector<std::string> plugins;
	std::optional<Log::Level> logLevel;
	std::string logFile;
	bool listAlgorithms = false;
	std::string runId;
	std::optional<std::string> location;
	std::optional<std::string> load;
	std::optional<std::string> save;
	bool saveFolder = false;
	std::vector<std::pair<std::string, std::string>> settings;
	std::vector<std::pair<std::string, std::string>> tags;
};

// "key=value" into its two halves; false without "=" or with an empty key.
bool splitAssignment(std::string const& text, std::vector<std::pair<std::string, std::string>>& out)
{
	std::size_t const at = text.find('=');
	if (at == std::string::npos || at == 0)
		return false;
	out.emplace_back(text.substr(0, at), text.substr(at + 1));
	return true;
}

bool parse(int argc, char** argv, Options& o, std::string& error)
{
	for (int i = 1; i < argc; ++i)
	{
		std::string const arg = argv[i];
		auto value = [&](std::string& out) {
			if (i + 1 >= argc)
			{
				error = arg + " needs a value";
				return false;
			}
			out = argv[++i];
			return true;
		};
		std::string v;
		if (arg == "--plugin")
		{
			if (!value(v))
				return false;
			o.plugins.push_back(v);
		}
		else if (arg == "--log-level")
		{
			Log::Level level;
			if (!value(v))
				return false;
			if (!Log::parseLevel(v, level))
			{
				error = "unknown log level " + v;
				return false;
			}
			o.logLevel = level;
		}
		else if (arg == "--log-file")
		{
			if (!value(o.logFile))
				return false;
		}
		else if (arg == "--list-algorithms")
			o.listAlgorithms = true;
		else if (arg == "--run")
		{
			if (!value(o.runId))
				return false;
		}
		else if (arg == "--location")
		{
			if (!value(v))
				return false;
			o.location = v;
		}
		else if (arg == "--load")
		{
			if (!value(v))
				return false;
			o.load = v;
		}
		else if (arg == "--save")
		{
			if (!value(v))
				return false;
			o.save = v;
		}
		else if (arg == "--save-folder")
			o.saveFolder = true;
		else if (arg == "--set" || arg == "--tag")
		{
			if (!value(v))
				return false;
			if (!splitAssignment(v, arg == "--set" ? o.settings : o.tags))
			{
				error = arg + " needs <name>=<value>";
				return false;
			}
		}
		else if (arg == "--help" || arg == "-h")
		{
			error.clear();
			return false;
		}
		else
		{
			error = "unknown option " + arg;
			return false;
		}
	}
	int const commands = (o.listAlgorithms ? 1 : 0) + (o.runId.empty() ? 0 : 1) + (o.load ? 1 : 0);
	if (commands != 1)
	{
		error = "give exactly one of --list-algorithms, --run, --load";
		return false;
	}
	if (!o.runId.empty() && !o.location)
	{
		error = "--run needs --location";
		return false;
	}
	if ((o.save || o.saveFolder || !o.settings.empty() || !o.tags.empty()) && !(o.load && o.save))
	{
		error = "--save, --save-folder, --set and --tag go with --load and --save";
		return false;
	}
	if (o.plugins.empty() && *VEXALUMA_DEFAULT_PLUGIN)
		o.plugins.push_back(VEXALUMA_DEFAULT_PLUGIN);
	return true;
}

Json vec(Eigen::Vector3d const& v)
{
	return Json::array({v.x(), v.y(), v.z()});
}

char const* pixelTypeName(int type)
{
	switch (type)
	{
		case PixelType::Int8:
			return "int8";
		case PixelType::UInt8:
			return "uint8";
		case PixelType::Int16:
			return "int16";
		case PixelType::UInt16:
			return "uint16";
		case PixelType::Int32:
			return "int32";
		case PixelType::UInt32:
			return "uint32";
		case PixelType::Float:
			return "float";
		case PixelType::Double:
			return "double";
		case PixelType::HalfFloat:
			return "half";
		default:
			return "other";
	}
}

// Integer samples are summed exactly in 64 bits within a piece; floating-point ones in double.
template <class T>
using PieceSum = std::conditional_t<std::is_integral_v<T>, std::int64_t, double>;

// The sum of the stored pixel values of an image (every channel), for comparison with other readers. Pieces of
// a fixed size are summed on all cores and added in order, so the result does not depend on the core count.
template <class T>
double sumOf(void const* data, std::uint64_t count)
{
	constexpr std::uint64_t piece = std::uint64_t(1) << 20;
	std::uint64_t const pieces = (count + piece - 1) / piece;
	std::vector<double> sums(pieces, 0.0);
	T const* values = static_cast<T const*>(data);
	auto sumPiece = [&](std::uint64_t p) {
		PieceSum<T> sum = 0;
		for (std::uint64_t i = p * piece, end = std::min(count, i + piece); i < end; ++i)
			sum += static_cast<PieceSum<T>>(values[i]);
		sums[p] = static_cast<double>(sum);
	};
	std::uint64_t const cores = std::min<std::uint64_t>(pieces, std::max(1u, std::thread::hardware_concurrency()));
	if (pieces == 1)
		sumPiece(0); // a thread of its own would cost more than the sum
	else if (pieces > 1)
	{
		Threading::ThreadPool pool(static_cast<int>(cores));
		for (std::uint64_t p = 0; p < pieces; ++p)
			pool.enqueue([&, p] { sumPiece(p); });
		pool.join();
	}
	double total = 0;
	for (double sum : sums)
		total += sum;
	return total;
}

std::optional<double> pixelSum(SharedImage const& image)
{
	MemImage const* mem = image.mem();
	if (!mem || !mem->data())
		return std::nullopt;
	ImageDescriptor const& d = image.descriptor();
	std::uint64_t const count = std::uint64_t(d.width) * std::uint64_t(d.height) *
		std::uint64_t(std::max(d.slices, 1)) * std::uint64_t(std::max(d.channels, 1));
	switch (d.pixelType)
	{
		case PixelType::Int8:
			return sumOf<std::int8_t>(mem->data(), count);
		case PixelType::UInt8:
			return sumOf<std::uint8_t>(mem->data(), count);
		case PixelType::Int16:
			return sumOf<std::int16_t>(mem->data(), count);
		case PixelType::UInt16:
			return sumOf<std::uint16_t>(mem->data(), count);
		case PixelType::Int32:
			return sumOf<std::int32_t>(mem->data(), count);
		case PixelType::UInt32:
			return sumOf<std::uint32_t>(mem->data(), count);
		case PixelType::Float:
			return sumOf<float>(mem->data(), count);
		case PixelType::Double:
			return sumOf<double>(mem->data(), count);
		default:
			return std::nullopt;
	}
}

// Parameters as texts and sub-blocks as objects, in their order.
Json propertiesJson(Properties const& p)
{
	Json j = Json::object();
	for (std::string const& name : p.paramNames())
		j[name] = p.paramText(name).value_or("");
	for (Properties const* block : p.subProperties())
		j[block->name()] = propertiesJson(*block);
	return j;
}

std::string shownLocation(std::string const& location);

Json describe(Data const& data)
{
	Json j;
	j["kind"] = kindName(data.kind());
	j["name"] = data.name();
	j["modality"] = modalityName(data.modality());
	if (auto const* set = dynamic_cast<SharedImageSet const*>(&data))
	{
		if (auto const* info = set->components().get<ImageInfoDataComponent>())
		{
			j["series"] = info->seriesDescription;
			j["seriesNumber"] = info->seriesNumber;
			j["seriesInstanceUID"] = info->seriesInstanceUID;
			j["patientName"] = info->patientName;
		}
		std::string filename;
		if (set->properties().param("filename", filename))
			j["source"] = shownLocation(filename);
		j["numImages"] = set->size();
		Json images = Json::array();
		for (int i = 0; i < set->size(); ++i)
		{
			SharedImage const* image = set->get(i);
			ImageDescriptor const& d = image->descriptor();
			Json im;
			im["size"] = Json::array({d.width, d.height, d.slices});
			im["channels"] = d.channels;
			im["pixelType"] = pixelTypeName(d.pixelType);
			im["spacing"] = vec(d.spacing);
			im["metric"] = d.isMetric;
			im["shift"] = d.shift;
			im["scale"] = d.scale;
			im["modality"] = modalityName(image->modality());
			im["origin"] = vec(image->pixelToWorld(Eigen::Vector3d::Zero()));
			if (set->hasTimestamp(i))
				im["timestamp"] = set->timestamp(i);
			if (auto sum = pixelSum(*image))
				im["pixelSum"] = *sum;
			images.push_back(std::move(im));
		}
		j["images"] = std::move(images);
	}
	else if (auto const* cloud = dynamic_cast<PointCloud const*>(&data))
	{
		j["points"] = cloud->points().size();
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		for (Eigen::Vector3d const& point : cloud->points())
			sum += point;
		j["pointSum"] = vec(sum);
		if (auto const* info = cloud->components().get<ImageInfoDataComponent>())
			j["patientName"] = info->patientName;
		// Components of plug-ins are known to the host by their id and configuration only.
		Json components = Json::object();
		for (DataComponentBase const* component : cloud->components())
		{
			if (component->id().empty() || dynamic_cast<ImageInfoDataComponent const*>(component))
				continue;
			Properties p;
			component->configuration(&p);
			components[component->id()] = propertiesJson(p);
		}
		if (!components.empty())
			j["components"] = std::move(components);
	}
	else if (auto const* group = dynamic_cast<DataGroup const*>(&data))
	{
		if (group->primary())
			j["primary"] = describe(*group->primary());
		Json children = Json::array();
		DataList const view = group->children().dataListView();
		for (Data* child : view.data())
			children.push_back(describe(*child));
		j["children"] = std::move(children);
	}
	return j;
}

std::vector<AlgorithmFactory::Descriptor const*> allDescriptors(bool ioOnly)
{
	std::vector<AlgorithmFactory::Descriptor const*> out;
	for (AlgorithmFactory* factory : FactoryRegistry::get().getAlgorithmFactories())
		for (auto const* d : ioOnly ? factory->ioAlgorithmDescriptors() : factory->algorithmDescriptors())
			out.push_back(d);
	return out;
}

int listAlgorithms()
{
	for (auto const* d : allDescriptors(false))
		std::cout << d->id << '\t' << d->name << (d->isIoAlgorithm() ? "\t(IO)" : "") << '\n';
	return kOk;
}

// Shows the running tasks on a terminal once a run takes longer than a second; plain lines otherwise.
class HostProgress : public Progress
{
public:
	HostProgress()
		: m_terminal(isatty(STDERR_FILENO) != 0)
		, m_start(std::chrono::steady_clock::now())
	{}
	~HostProgress() override
	{
		if (m_terminal && m_shown)
			std::cerr << '\n';
	}

protected:
	void onTaskStarted(TaskState const& state) override { show(state, !m_terminal); }
	void onTaskChanged(TaskState const& state) override { show(state, false); }
	void onTaskEnded(TaskState const&) override {}

private:
	void show(TaskState const& state, bool plainLine)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (std::chrono::steady_clock::now() - m_start < std::chrono::seconds(1))
			return;
		if (!m_terminal)
		{
			if (plainLine || state.description != m_lastDescription)
				std::cerr << "progress: " << state.description << '\n';
			m_lastDescription = state.description;
			return;
		}
		int const width = 30;
		int const filled = state.numSteps > 0 ? std::min(width, width * state.currentStep / state.numSteps) : 0;
		std::cerr << "\r[" << std::string(std::size_t(filled), '#') << std::string(std::size_t(width - filled), '.')
				  << "] " << state.currentStep << "/" << state.numSteps << ' ' << state.description.substr(0, 40)
				  << "\x1b[K" << std::flush;
		m_shown = true;
	}

	bool const m_terminal;
	std::chrono::steady_clock::time_point const m_start;
	std::mutex m_mutex;
	std::string m_lastDescription;
	bool m_shown = false;
};

// The problems an algorithm reports on the DICOM log channels while `work` runs (warnings and worse).
template <class Work>
Json collectProblems(Work&& work)
{
	auto problems = std::make_shared<Log::MemorySink>();
	Log::addSink(problems);
	work();
	Log::removeSink(problems.get());
	Json errors = Json::array();
	for (Log::Record const& record : problems->records())
		if ((record.channel == "DICOM" || record.channel == "DicomVideoIOAlgorithm") &&
			static_cast<int>(record.level) >= static_cast<int>(Log::Level::Warning))
			errors.push_back(std::string(Log::levelName(record.level)) + ": " + record.message);
	return errors;
}

// Several locations may be given as one text, joined by this.
constexpr char const* kLocationSeparator = "##";

// A location as the report shows it: each of the locations joined by "##" without user information and without
// the value of any query or fragment part, whatever its key.
std::string shownLocation(std::string const& location)
{
	std::vector<std::string> pieces = String::split(location, kLocationSeparator);
	for (std::string& piece : pieces)
		piece = Dicom::ShownUrl::shown(std::string_view(piece));
	return String::join(pieces, kLocationSeparator);
}

// Text from outside (file names on disk, values read from datasets) need not be UTF-8: such bytes are shown as
// U+FFFD rather than costing the whole report.
void printReport(Json const& report)
{
	std::cout << report.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

// Runs one algorithm on a location; the summary goes into `result`, the data into `output`. False when the
// algorithm could not be created.
bool readLocation(std::string const& id, std::string const& location, Json& result, OwningDataList& output)
{
	std::unique_ptr<Algorithm> algorithm = FactoryRegistry::get().instantiateAlgorithm(id, DataList());
	if (!algorithm)
	{
		std::cerr << "vexaluma-host: no algorithm " << id << " can be created for an empty input\n";
		return false;
	}
	if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
		io->setLocation(location);
	else
	{
		Properties p;
		p.setParam("location", location);
		algorithm->configure(&p);
	}
	HostProgress progress;
	algorithm->setProgress(&progress);
	Json errors = collectProblems([&] { algorithm->compute(); });
	algorithm->setProgress(nullptr);
	output = algorithm->takeOutput();

	result["algorithm"] = id;
	result["location"] = shownLocation(location);
	result["status"] = algorithm->status();
	Json data = Json::array();
	DataList const view = output.dataListView();
	for (Data* d : view.data())
		data.push_back(describe(*d));
	result["data"] = std::move(data);
	result["errors"] = std::move(errors);
	return true;
}

int runAlgorithm(std::string const& id, std::string const& location)
{
	Json result;
	OwningDataList output;
	if (!readLocation(id, location, result, output))
		return kNothingToRun;
	printReport(result);
	return result["status"] == 0 ? kOk : (output.empty() ? kNothingToRun : kAlgorithmFailed);
}

std::vector<AlgorithmFactory::Descriptor const*> ioDescriptorsNamed(std::string const& wanted)
{
	std::vector<AlgorithmFactory::Descriptor const*> out;
	for (auto const* d : allDescriptors(true))
		if (d->id.find(wanted) != std::string::npos)
			out.push_back(d);
	return out;
}

// Why a value does not fit the kind of value a setting declares (its type, range or choices), or none.
std::optional<std::string> refusedValue(Properties const& known, std::string const& key, std::string const& value)
{
	using PropertiesDetail::ParamType;
	auto bound = [&](char const* name) {
		double limit = 0.0;
		std::optional<std::string> const text = known.paramAttribute(key, name);
		return text && PropertiesDetail::decodeDouble(*text, limit) ? std::optional<double>(limit) : std::nullopt;
	};
	auto inRange = [&](double number) -> std::optional<std::string> {
		std::optional<double> const min = bound("min");
		std::optional<double> const max = bound("max");
		if ((min && number < *min) || (max && number > *max))
			return "out of range (" + known.paramAttribute(key, "min").value_or("") + " to " +
				known.paramAttribute(key, "max").value_or("") + ")";
		return std::nullopt;
	};
	switch (known.paramType(key))
	{
		case ParamType::Bool:
		{
			bool flag = false;
			if (!ParamCodec<bool>::decode(value, flag))
				return std::string("not a yes/no value (1, 0, true or false)");
			return std::nullopt;
		}
		case ParamType::Integer:
		{
			long long number = 0;
			if (!PropertiesDetail::decodeInteger(value, number))
				return std::string("not an integer");
			return inRange(double(number));
		}
		case ParamType::Real:
		{
			double number = 0.0;
			if (!PropertiesDetail::decodeDouble(value, number))
				return std::string("not a number");
			return inRange(number);
		}
		case ParamType::Enum:
		{
			std::vector<std::string> const keys = String::split(known.paramAttribute(key, "keys").value_or(""), ",");
			std::vector<std::string> const names = String::split(known.paramAttribute(key, "values").value_or(""), ",");
			std::string choices;
			for (std::size_t i = 0; i < keys.size(); ++i)
			{
				std::string const choice(PropertiesDetail::trimmed(keys[i]));
				if (choice == PropertiesDetail::trimmed(value))
					return std::nullopt;
				choices += (i ? ", " : "") + choice;
				if (i < names.size())
					choices += " (" + std::string(PropertiesDetail::trimmed(names[i])) + ")";
			}
			return "not one of " + choices;
		}
		default:
			return std::nullopt;
	}
}

// Configures the writing algorithm with the settings and tags of the command line. A setting the algorithm does
// not report, a value its declared kind refuses, and anything the algorithm reports as an error while it is
// configured (a tag it cannot write) are refused: one message each, none when everything was taken.
std::vector<std::string> configureWriter(Algorithm& algorithm, Options const& o)
{
	std::vector<std::string> refusals;
	Properties known;
	algorithm.configuration(&known);
	Properties p;
	for (auto const& [key, value] : o.settings)
	{
		if (!known.hasParam(key))
		{
			std::string names;
			for (std::string const& name : known.paramNames())
				names += (names.empty() ? "" : ", ") + name;
			refusals.push_back("--set " + key + ": the writer has no such setting (it has " + names + ")");
		}
		else if (std::optional<std::string> const why = refusedValue(known, key, value))
			refusals.push_back("--set " + key + "=" + value + ": " + *why);
		p.setParamText(key, value);
	}
	if (!o.tags.empty())
	{
		Properties* tags = p.subProperties("Tags", true);
		for (auto const& [key, value] : o.tags)
			tags->setParamText(key, value);
	}
	auto said = std::make_shared<Log::MemorySink>();
	Log::addSink(said);
	algorithm.configure(&p);
	Log::removeSink(said.get());
	for (Log::Record const& record : said->records())
		if (static_cast<int>(record.level) >= static_cast<int>(Log::Level::Error))
			refusals.push_back(record.message);
	return refusals;
}

// Writes the data that was read with the write mode of the first IO algorithm for files (or folders) that
// accepts it, or else the first data object alone. The image sets inside data groups are written, not the
// groups.
Json saveData(OwningDataList const& output, Options const& o, int& exitCode)
{
	DataList data;
	DataList const view = output.dataListView();
	for (Data* d : view.data())
	{
		auto const* group = dynamic_cast<DataGroup const*>(d);
		data.add(group ? group->primary() : d);
	}
	Json result;
	result["location"] = shownLocation(*o.save);
	// Image sets other than label maps go into a file one at a time: several are a usage error before anything
	// is written, since only a folder takes each of them.
	std::vector<SharedImageSet*> const images = data.getImages();
	auto const imageCount = std::count_if(images.begin(), images.end(),
		[](SharedImageSet const* set) { return set->modality() != Data::Modality::Label; });
	if (!o.saveFolder && imageCount > 1)
	{
		std::cerr << "vexaluma-host: --save " << shownLocation(*o.save) << ": " << imageCount
				  << " image sets were loaded and one file holds one; --save-folder writes each set\n";
		exitCode = kUsage;
		return result;
	}
	std::unique_ptr<Algorithm> algorithm;
	// Data that no writer takes together is written one at a time: then the first is written alone, and the
	// report names what was not written.
	Json notWritten = Json::array();
	for (DataList const& candidate :
		{data, DataList(std::vector<Data*>(data.data().begin(), data.data().begin() + std::min(1, data.size())))})
	{
		for (auto const* d : ioDescriptorsNamed(o.saveFolder ? "Folder" : "File"))
			if ((algorithm = FactoryRegistry::get().instantiateAlgorithm(d->id, candidate)))
			{
				result["algorithm"] = d->id;
				result["written"] = candidate.size();
				for (int k = candidate.size(); k < data.size(); ++k)
					notWritten.push_back("data object " + std::to_string(k + 1) + " of " + std::to_string(data.size()) +
						" (" + kindName(data.data()[std::size_t(k)]->kind()) +
						") was not written: no writer takes it with the others");
				break;
			}
		if (algorithm)
			break;
	}
	auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get());
	if (!io || io->ioMode() != IoAlgorithm::Write)
	{
		result["status"] = nullptr;
		result["errors"] = Json::array({"no IO algorithm writes this data"});
		exitCode = kNothingToRun;
		return result;
	}
	std::vector<std::string> const refusals = configureWriter(*io, o);
	if (!refusals.empty())
	{
		for (std::string const& refusal : refusals)
			std::cerr << "vexaluma-host: " << refusal << '\n';
		exitCode = kUsage;
		return result;
	}
	io->setLocation(*o.save);
	HostProgress progress;
	io->setProgress(&progress);
	result["errors"] = collectProblems([&] { io->compute(); });
	io->setProgress(nullptr);
	for (auto const& entry : notWritten)
		result["errors"].push_back(entry);
	result["status"] = io->status();
	exitCode = io->status() == 0 && notWritten.empty() ? kOk : kAlgorithmFailed;
	return result;
}

int load(Options const& o)
{
	std::string const& location = *o.load;
	auto const io = allDescriptors(true);
	if (io.empty())
	{
		std::cout << "The DICOM plug-in does not register its IO algorithms yet; nothing was loaded.\n";
		return kNothingToRun;
	}
	// Several locations may be joined by "##"; the first one decides which algorithm reads them.
	std::string const first = location.substr(0, location.find(kLocationSeparator));
	bool const folder = Filesystem::Path(first).isDirectory();
	std::string const wanted = folder ? "Folder" : "File";
	auto readers = ioDescriptorsNamed(wanted);
	// A reader that names the file types it takes (a video reader, say) is passed over for other files.
	Filesystem::Path const firstPath(first);
	if (!folder && firstPath.exists())
		readers.erase(std::remove_if(readers.begin(), readers.end(),
						  [&](AlgorithmFactory::Descriptor const* d) {
							  std::unique_ptr<IoAlgorithm> reader =
								  FactoryRegistry::get().instantiateIoAlgorithm(d->id, DataList());
							  return reader && !reader->supportedFileExtensions().empty() &&
								  !reader->canLoad(firstPath);
						  }),
			readers.end());
	if (readers.empty())
	{
		std::cerr << "vexaluma-host: no IO algorithm for " << (folder ? "folders" : "files")
				  << " is registered (no id containing \"" << wanted << "\")\n";
		return kNothingToRun;
	}
	if (!o.save)
		return runAlgorithm(readers.front()->id, location);

	Json result;
	OwningDataList output;
	if (!readLocation(readers.front()->id, location, result, output))
		return kNothingToRun;
	int exitCode = kNothingToRun;
	if (result["status"] == 0)
		result["save"] = saveData(output, o, exitCode);
	if (exitCode == kUsage)
		return kUsage;
	printReport(result);
	return exitCode;
}

int run(Options const& o)
{
	if (o.logLevel)
		Log::setGlobalLevel(*o.logLevel);
	if (!o.logFile.empty())
		Log::addSink(std::make_shared<Log::FileSink>(Filesystem::Path(o.logFile)));

	PluginManager& manager = PluginManager::get();
	for (auto const& library : o.plugins)
	{
		if (!manager.loadPlugin(Filesystem::Path(library)))
		{
			PluginManager::Entry entry;
			std::string const why = manager.entry(library, &entry) ? entry.error : "unknown error";
			std::cerr << "vexaluma-host: " << why << '\n';
			return kPluginFailed;
		}
	}
	if (o.listAlgorithms)
		return listAlgorithms();
	if (o.load)
		return load(o);
	return runAlgorithm(o.runId, *o.location);
}

} // namespace

int main(int argc, char** argv)
{
	// A write past the file-size limit then fails with "File too large", which the save reports and cleans up
	// after, instead of the signal ending the host without a word.
	std::signal(SIGXFSZ, SIG_IGN);
	Options options;
	std::string error;
	if (!parse(argc, argv, options, error))
	{
		if (!error.empty())
			std::cerr << "vexaluma-host: " << error << "\n\n";
		std::cerr << kUsageText;
		return error.empty() ? kOk : kUsage;
	}
	int status = kOk;
	try
	{
		status = run(options);
	}
	catch (std::exception const& e)
	{
		std::cerr << "vexaluma-host: " << e.what() << '\n';
		status = kAlgorithmFailed;
	}
	PluginManager::get().unloadAll();
	return status;
}
