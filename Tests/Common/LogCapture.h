#pragma once
// Captures what the framework log accepts while a test runs, at the given global level, and restores the
// previous level afterwards.
#include <VexalumaFramework/Core/Log.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vexaluma::Test {

class LogCapture
{
public:
	explicit LogCapture(Log::Level level = Log::Level::Trace)
		: m_sink(std::make_shared<Log::MemorySink>())
		, m_previous(Log::globalLevel())
	{
		Log::setGlobalLevel(level);
		Log::addSink(m_sink);
	}
	~LogCapture()
	{
		Log::removeSink(m_sink.get());
		Log::setGlobalLevel(m_previous);
	}
	LogCapture(LogCapture const&) = delete;
	LogCapture& operator=(LogCapture const&) = delete;

	std::size_t count(Log::Level level, std::string_view channel, std::string_view containing = {}) const
	{
		return m_sink->count(level, channel, containing);
	}
	std::vector<Log::Record> records() const { return m_sink->records(); }
	std::size_t total() const { return m_sink->records().size(); }
	/// How many records, at any level and on any channel, hold `text`.
	std::size_t holding(std::string_view text) const
	{
		std::size_t count = 0;
		for (Log::Record const& record : m_sink->records())
			count += record.message.find(text) != std::string::npos ? 1 : 0;
		return count;
	}
	std::string lastMessage() const
	{
		auto const all = m_sink->records();
		return all.empty() ? std::string() : all.back().message;
	}
	void clear() { m_sink->clear(); }

private:
	std::shared_ptr<Log::MemorySink> m_sink;
	Log::Level m_previous;
};

} // namespace Vexaluma::Test
