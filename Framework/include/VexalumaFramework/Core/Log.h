#pragma once
// Process-wide log with levels, named channels and pluggable sinks.
#include <VexalumaFramework/Filesystem/Path.h>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Vexaluma {

/// Static facade over the one process-wide log.
///
/// A record is accepted when its level is below Off, at or above the global level, and at or above the
/// level set for its channel (channels without a level of their own filter nothing beyond the global
/// level). The empty channel is the unnamed channel. Accepted records go to every sink, in the order the
/// sinks were added, under one mutex.
///
/// Default state: global level Info; one ConsoleSink (stderr, Warning and above) unless the environment
/// variable VEXALUMA_LOG_CONSOLE is "0"; no file sink.
class Log
{
public:
	enum class Level : int
	{
		Trace = 0,
		Debug = 1,
		Info = 2,
		Warning = 3,
		Error = 4,
		Fatal = 5,
		Off = 6
	};

	struct Record
	{
		Level level = Level::Info;
		std::string channel;
		std::string message;
		std::string file;
		int line = -1;
		std::chrono::system_clock::time_point time;
		std::thread::id thread;
	};

	/// Receives every accepted record. Called under the log's mutex: a sink must not log itself.
	class Sink
	{
	public:
		virtual ~Sink();
		virtual void write(Record const& record) = 0;
	};

	class FileSink;
	class ConsoleSink;
	class MemorySink;

	static bool isAccepted(Level level, std::string_view channel);
	/// Sends the record to every sink when isAccepted(level, channel) holds. Callers test isAccepted first
	/// so that a message is only composed when it will be used (the macro below does).
	static void log(
		Level level, std::string_view channel, std::string_view message, std::string_view file = {}, int line = -1);

	static Level globalLevel();
	static void setGlobalLevel(Level level);
	/// Extra filter for one channel (exact name). Trace removes the filter in effect.
	static void setChannelLevel(std::string channel, Level level);
	static Level channelLevel(std::string_view channel);
	static void resetChannelLevels();

	static void addSink(std::shared_ptr<Sink> sink);
	static void removeSink(Sink const* sink);
	static void removeAllSinks();
	/// A copy of the sink list, in the order the sinks were added.
	static std::vector<std::shared_ptr<Sink>> getSinks();

	/// Level names "trace", "debug", "info", "warning", "error", "fatal", "off".
	static char const* levelName(Level level);
	/// Reads a level name (case-insensitive) or its number; false when the text is neither.
	static bool parseLevel(std::string_view text, Level& level);
};

/// Appends formatted lines to a file. Given an existing folder, it writes "<folder>/framework.log";
/// path() always returns exactly the path it was constructed with.
class Log::FileSink : public Log::Sink
{
public:
	explicit FileSink(Filesystem::Path path, bool truncate = true);
	~FileSink() override;
	Filesystem::Path path() const;
	/// The file actually written (the path itself, or framework.log inside the folder).
	Filesystem::Path filePath() const;
	/// False when the file could not be opened; records are then dropped.
	bool isOpen() const;
	void write(Record const& record) override;

private:
	struct Impl;
	std::unique_ptr<Impl> m_impl;
};

/// Writes records at or above a minimum level to stderr.
class Log::ConsoleSink : public Log::Sink
{
public:
	explicit ConsoleSink(Level minLevel = Level::Warning);
	void write(Record const& record) override;
	Level minLevel() const { return m_minLevel; }

private:
	Level m_minLevel;
};

/// Keeps records in memory (a log window, or a test capturing what was logged).
class Log::MemorySink : public Log::Sink
{
public:
	void write(Record const& record) override;
	std::vector<Record> records() const;
	void clear();
	/// Records of exactly this level and channel whose message contains the given text (any text when empty).
	std::size_t count(Level level, std::string_view channel, std::string_view containing = {}) const;

private:
	mutable std::mutex m_mutex;
	std::vector<Record> m_records;
};

/// One line of text for a record: "<time> <level> [<channel>] <message>" and " (<file>:<line>)" when known.
std::string formatLogRecord(Log::Record const& record);

} // namespace Vexaluma

/// Logs a message built with fmt's "{}" placeholders; the arguments are only formatted when the record is
/// accepted (the cheap global-level test comes first).
#define VEXALUMA_LOG(level, channel, ...) \
	do \
	{ \
		if (static_cast<int>(level) >= static_cast<int>(::Vexaluma::Log::globalLevel()) && \
			::Vexaluma::Log::isAccepted((level), (channel))) \
			::Vexaluma::Log::log((level), (channel), ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
	} while (false)
