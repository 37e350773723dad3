/*
 * Offers ASCII string helpers for splitting, trimming, case changes, prefix and suffix tests,
 * joining and replacement. It also offers a natural ordering that compares digit runs by their
 * numeric value. Functions ending in Ref return views into the caller's text, so that text must
 * outlive the result; the other functions build new strings. Case handling changes only A–Z and
 * a–z and leaves every other byte, including UTF-8, as it is.
 */
#include <VexalumaFramework/Core/String.h>

#include <algorithm>

namespace Vexaluma::String {

namespace {
char lowerAscii(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upperAscii(char c)
{
	return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}
} // namespace

std::vector<std::string_view> splitRef(std::string_view text, std::string_view sep, int options)
{
	std::vector<std::string_view> pieces;
	// Trimming happens before the empty test, so with both options set, a piece that trims to
	// nothing is dropped.
	auto add = [&](std::string_view piece) {
		if (options & Trim)
			piece = trimRef(piece);
		if ((options & SkipEmpty) && piece.empty())
			return;
		pieces.push_back(piece);
	};
	// An empty separator returns the whole text as one piece instead of looping forever.
	if (sep.empty())
	{
		add(text);
		return pieces;
	}
	std::size_t start = 0;
	while (true)
	{
		std::size_t const pos = text.find(sep, start);
		if (pos == std::string_view::npos)
		{
			// Pieces between adjacent separators and at the ends are kept: "a,,b," split on ","
			// gives "a", "", "b", "" unless SkipEmpty is set.
			add(text.substr(start));
			break;
		}
		add(text.substr(start, pos - start));
		start = pos + sep.size();
	}
	return pieces;
}

std::vector<std::string> split(std::string_view text, std::string_view sep, int options)
{
	auto refs = splitRef(text, sep, options);
	// Copies each view into a string of its own.
	return {refs.begin(), refs.end()};
}

std::string_view trimRef(std::string_view text, std::string_view chars)
{
	std::size_t const first = text.find_first_not_of(chars);
	// Text made only of trim characters gives an empty view at its start.
	if (first == std::string_view::npos)
		return text.substr(0, 0);
	std::size_t const last = text.find_last_not_of(chars);
	return text.substr(first, last - first + 1);
}

void trim(std::string& text, std::string_view chars)
{
	std::string_view const t = trimRef(text, chars);
	// Assigns only when something was actually trimmed.
	if (t.size() != text.size())
		text = std::string(t);
}

std::string trimCopy(std::string_view text, std::string_view chars)
{
	return std::string(trimRef(text, chars));
}

void toUpper(std::string& text)
{
	std::transform(text.begin(), text.end(), text.begin(), upperAscii);
}

void toLower(std::string& text)
{
	std::transform(text.begin(), text.end(), text.begin(), lowerAscii);
}

std::string toUpperCopy(std::string_view text)
{
	std::string s(text);
	toUpper(s);
	return s;
}

std::string toLowerCopy(std::string_view text)
{
	std::string s(text);
	toLower(s);
	return s;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
	// substr clamps to the text length, so a prefix longer than the text compares unequal.
	return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix)
{
	return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool iEquals(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (std::size_t i = 0; i < a.size(); ++i)
		if (lowerAscii(a[i]) != lowerAscii(b[i]))
			return false;
	return true;
}

bool iStartsWith(std::string_view text, std::string_view prefix)
{
	return text.size() >= prefix.size() && iEquals(text.substr(0, prefix.size()), prefix);
}

std::string join(std::vector<std::string> const& parts, std::string_view sep)
{
	std::string out;
	for (std::size_t i = 0; i < parts.size(); ++i)
	{
		if (i)
			out += sep;
		out += parts[i];
	}
	return out;
}

int naturalCompare(std::string_view a, std::string_view b)
{
	std::size_t i = 0, j = 0;
	while (i < a.size() && j < b.size())
	{
		if (isDigit(a[i]) && isDigit(b[j]))
		{
			// When both sides are at a digit, the whole digit runs are compared as numbers.
			std::size_t const startA = i, startB = j;
			while (i < a.size() && isDigit(a[i]))
				++i;
			while (j < b.size() && isDigit(b[j]))
				++j;
			std::string_view runA = a.substr(startA, i - startA), runB = b.substr(startB, j - startB);
			std::string_view const fullA = runA, fullB = runB;
			// Compare by value: drop leading zeros, then the longer run is larger, then byte-wise.
			runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
			runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
			// Example: for "a10" against "a9", the runs "10" and "9" differ in significant length,
			// so "a10" sorts after "a9".
			if (runA.size() != runB.size())
				return runA.size() < runB.size() ? -1 : 1;
			if (int const c = runA.compare(runB))
				return c < 0 ? -1 : 1;
			// Equal values with different zero padding sort the shorter run first, so "7" comes
			// before "007".
			if (fullA.size() != fullB.size())
				return fullA.size() < fullB.size() ? -1 : 1;
			continue;
		}
		// Outside digit runs, bytes compare as unsigned values.
		unsigned char const ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
		if (ca != cb)
			return ca < cb ? -1 : 1;
		++i;
		++j;
	}
	// When one string is a prefix of the other, the shorter one sorts first.
	if (i < a.size())
		return 1;
	if (j < b.size())
		return -1;
	return 0;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to)
{
	if (from.empty())
		return;
	std::string out;
	std::size_t start = 0;
	while (true)
	{
		std::size_t const pos = text.find(from, start);
		if (pos == std::string::npos)
			break;
		out.append(text, start, pos - start);
		out += to;
		start = pos + from.size();
	}
	// With no match the text is left untouched and nothing is copied.
	if (start == 0)
		return;
	out.append(text, start, std::string::npos);
	text.swap(out);
}

int hexDigitValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	// Any character that is not a hex digit gives -1.
	return -1;
}

} // namespace Vexaluma::String
