#pragma once
// What the record of a read refused for its cost says: the processor time or the memory the read took, beside what
// its bytes allowed, and nothing of what the data may hold that was not measured.
#include <regex>
#include <string>

namespace Vexaluma::Test {

/// Whether `record` refuses a read for what was measured: "took <X> s of processor time" or "took <X> MiB of memory",
/// "more than the <Y> ... allowed for" the bytes that paid, X no less than Y; `measure` ("processor time", "memory",
/// or empty for either) names the measure it must state.
inline bool statesMeasuredCost(std::string const& record, std::string const& measure = {})
{
	static std::regex const pattern(
		R"(took ([0-9.]+) (s of processor time|MiB of memory)[^;]* more than the ([0-9.]+) (s|MiB) allowed for )");
	std::smatch match;
	if (!std::regex_search(record, match, pattern))
		return false;
	if (!measure.empty() && match[2].str().find(measure) == std::string::npos)
		return false;
	// Nothing said of a cause that was not measured.
	for (char const* claim : {"tag order", "empty items", "as a great many"})
		if (record.find(claim) != std::string::npos)
			return false;
	return std::stod(match[1].str()) >= std::stod(match[3].str());
}

} // namespace Vexaluma::Test
