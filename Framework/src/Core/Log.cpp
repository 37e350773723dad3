/*
 * Routes log records from any thread to a list of sinks kept in one process-wide state. Records
 * are filtered first by a global minimum level and then by optional per-channel minimums. A record
 * is built only once isAccepted passes, and then each sink's write is called in list order while
 * the state mutex is held. Sinks therefore run one at a time. A sink that calls a locking function
 * of the log from inside write would deadlock on the non-recursive mutex. The file sink, the
 * stderr console sink with its own threshold and the memory sink are defined here.
 */
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Filesystem/Filesystem.h>

#include "../Filesystem/OwnerOnly.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>

#include <unistd.h>

namespace Vexaluma {

namespace {

// The log's state is created on first use and never destroyed: static initialisers of plug-ins log while
// libraries are loaded, and destructors that run at exit may still log.
struct LogState
{
	// Stored as an int so that relaxed atomic loads can filter records without the mutex. The
	// default is Info.
	std::atomic<int> globalLevel{static_cast<int>(Log::Level::Info)};
	// Lets isAccepted skip the mutex and the map lookup while no channel level is set. It is
	// stored with release ordering after every change to the map.
	std::atomic<bool> hasChannelLevels{false};
	std::mutex mutex; // guards channelLevels and sinks, and serialises calls into the sinks
	std::map<std::string, Log::Level, std::less<>> channelLevels;
	std::vector<std::shared_ptr<Log::Sink>> sinks;

	LogState()
	{
		// Unless the variable is exactly "0", a console sink showing warnings and above is
		// installed. An unset variable counts as "1".
		if (Platform::getEnvironmentVariable("VEXALUMA_LOG_CONSOLE", "1") != "0")
			sinks.push_back(std::make_shared<Log::ConsoleSink>(Log::Level::Warning));
	}
};

LogState& state()
{
	static LogState* s = new LogState();
	return *s;
}

} // namespace

Log::Sink::~Sink() = default;

bool Log::isAccepted(Level level, std::string_view channel)
{
	LogState& s = state();
	int const l = static_cast<int>(level);
	// Rejects Off and anything above it, negative values, and levels below the global minimum, all
	// before any lock. For example, a global Info rejects Debug.
	if (l >= static_cast<int>(Level::Off) || l < 0 || l < s.globalLevel.load(std::memory_order_relaxed))
		return false;
	if (!s.hasChannelLevels.load(std::memory_order_acquire))
		return true;
	std::lock_guard<std::mutex> lock(s.mutex);
	auto it = s.channelLevels.find(channel);
	// Channels with no entry pass. A listed channel also needs its own level, on top of the global
	// check. Example: with global Info and channel "io" at Error, a Warning on "io" is dropped,
	// while a Warning on any other channel passes.
	return it == s.channelLevels.end() || l >= static_cast<int>(it->second);
}

void Log::log(Level level, std::string_view channel, std::string_view message, std::string_view file, int line)
{
	if (!isAccepted(level, channel))
		return;
	Record record;
	record.level = level;
	record.channel = std::string(channel);
	record.message = std::string(message);
	record.file = std::string(file);
	record.line = line;
	record.time = std::chrono::system_clock::now();
	record.thread = std::this_thread::get_id();
	LogState& s = state();
	// The lock is held across every sink's write, so each sink receives records one at a time and
	// in the same order as the others.
	std::lock_guard<std::mutex> lock(s.mutex);
	for (auto const& sink : s.sinks)
		sink->write(record);
}

Log::Level Log::globalLevel()
{
	return static_cast<Level>(state().globalLevel.load(std::memory_order_relaxed));
}

void Log::setGlobalLevel(Level level)
{
	state().globalLevel.store(static_cast<int>(level));
}

void Log::setChannelLevel(std::string channel, Level level)
{
	LogState& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	// Trace counts as no limit: its entry is removed rather than stored. This matches
	// channelLevel, which reports Trace for channels without an entry.
	if (level == Level::Trace)
		s.channelLevels.erase(channel);
	else
		s.channelLevels[std::move(channel)] = level;
	// The release store pairs with the acquire load in isAccepted.
	s.hasChannelLevels.store(!s.channelLevels.empty(), std::memory_order_release);
}

Log::Level Log::channelLevel(std::string_view channel)
{
	LogState& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	auto it = s.channelLevels.find(channel);
	return it == s.channelLevels.end() ? Level::Trace : it->second;
}

void Log::resetChannelLevels()
{
	LogState& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.channelLevels.clear();
	s.hasChannelLevels.store(false, std::memory_order_release);
}

void Log::addSink(std::shared_ptr<Sink> sink)
{
	if (!sink)
		return;
	LogState& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.sinks.push_back(std::move(sink));
}

void Log::removeSink(Sink const* sink)
{
	LogState& s = state();
	std::shared_ptr<Sink> keep; // released after the lock: a sink's destructor may be slow (file close)
	// The lock is declared after keep, so it is released first and the sink's last reference is
	// dropped outside the mutex.
	std::lock_guard<std::mutex> lock(s.mutex);
	for (auto it = s.sinks.begin(); it != s.sinks.end(); ++it)
	{
		if (it->get() == sink)
		{
			keep = *it;
			s.sinks.erase(it);
			break;
		}
	}
}

void Log::removeAllSinks()
{
	// Declared before the lock, so the old sinks are destroyed after the mutex is released, as in
	// removeSink.
	std::vector<std::shared_ptr<Sink>> old;
	LogState& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	old.swap(s.sinks);
}

std::vector<std::shared_ptr<Log::Sink>> Log::getSinks()
{
	LogState& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	// Returns a copy, so callers can hold the sinks without the lock.
	return s.sinks;
}

char const* Log::levelName(Level level)
{
	switch (level)
	{
		case Level::Trace:
			return "trace";
		case Level::Debug:
			return "debug";
		case Level::Info:
			return "info";
		case Level::Warning:
			return "warning";
		case Level::Error:
			return "error";
		case Level::Fatal:
			return "fatal";
		case Level::Off:
			return "off";
	}
	return "unknown";
}

bool Log::parseLevel(std::string_view text, Level& level)
{
	std::string const t = String::toLowerCopy(String::trimCopy(text));
	for (int i = 0; i <= static_cast<int>(Level::Off); ++i)
	{
		// Accepts the level name, its index written as a number, or "warn" for index 3, after
		// trimming and lower-casing. For example, " WARN " and "3" give the same level. Off is
		// included in the loop.
		if (t == levelName(static_cast<Level>(i)) || t == std::to_string(i) || (i == 3 && t == "warn"))
		{
			level = static_cast<Level>(i);
			return true;
		}
	}
	return false;
}

std::string formatLogRecord(Log::Record const& record)
{
	std::time_t const t = std::chrono::system_clock::to_time_t(record.time);
	auto const ms =
		std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
	std::tm tm{};
	localtime_r(&t, &tm);
	char stamp[32];
	std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
	// The line reads "stamp.mmm level [channel] message", followed by " (file:line)" only when a
	// file name is present.
	std::string line =
		fmt::format("{}.{:03} {} [{}] {}", stamp, ms, Log::levelName(record.level), record.channel, record.message);
	if (!record.file.empty())
		line += fmt::format(" ({}:{})", record.file, record.line);
	return line;
}

// ---- FileSink ----

struct Log::FileSink::Impl
{
	Filesystem::Path path;
	Filesystem::Path filePath;
	std::FILE* file = nullptr;

	~Impl()
	{
		if (file)
			std::fclose(file);
	}
};

Log::FileSink::FileSink(Filesystem::Path path, bool truncate)
	: m_impl(std::make_unique<Impl>())
{
	m_impl->path = path;
	// A directory path gets "framework.log" inside it, while path() still returns what was passed.
	m_impl->filePath = path.isDirectory() ? path / "framework.log" : path;
	// At detailed levels the log holds what was read (names, identifiers): it is the owner's alone.
	int const fd = Filesystem::openOwnerOnly(m_impl->filePath, truncate);
	if (fd < 0)
		return;
	// The stream mode follows truncate. If fdopen fails, the descriptor is closed and the sink
	// stays closed, so write does nothing.
	m_impl->file = ::fdopen(fd, truncate ? "w" : "a");
	if (!m_impl->file)
		::close(fd);
}

Log::FileSink::~FileSink() = default;

Filesystem::Path Log::FileSink::path() const
{
	return m_impl->path;
}

Filesystem::Path Log::FileSink::filePath() const
{
	return m_impl->filePath;
}

bool Log::FileSink::isOpen() const
{
	return m_impl->file != nullptr;
}

void Log::FileSink::write(Record const& record)
{
	if (!m_impl->file)
		return;
	std::string const line = formatLogRecord(record) + "\n";
	std::fwrite(line.data(), 1, line.size(), m_impl->file);
	// Flushed after every record, so the file stays current even if the process ends abruptly.
	std::fflush(m_impl->file);
}

// ---- ConsoleSink ----

Log::ConsoleSink::ConsoleSink(Level minLevel)
	: m_minLevel(minLevel)
{}

void Log::ConsoleSink::write(Record const& record)
{
	// This threshold applies on top of the log's own filtering. LogState's default console sink
	// uses Warning.
	if (static_cast<int>(record.level) < static_cast<int>(m_minLevel))
		return;
	std::string const line = formatLogRecord(record) + "\n";
	std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---- MemorySink ----

void Log::MemorySink::write(Record const& record)
{
	// Has its own mutex because records(), clear() and count() can be called outside the log's
	// lock.
	std::lock_guard<std::mutex> lock(m_mutex);
	m_records.push_back(record);
}

std::vector<Log::Record> Log::MemorySink::records() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_records;
}

void Log::MemorySink::clear()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_records.clear();
}

std::size_t Log::MemorySink::count(Level level, std::string_view channel, std::string_view containing) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::size_t n = 0;
	for (auto const& r : m_records)
		if (r.level == level && r.channel == channel && r.message.find(containing) != std::string::npos)
			++n;
	return n;
}

} // namespace Vexaluma
