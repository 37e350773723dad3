#pragma once
// Text helpers. Case functions are ASCII-only; nothing here depends on the locale.
#include <string>
#include <string_view>
#include <vector>

namespace Vexaluma::String {

/// Options of split/splitRef (bit flags).
enum SplitOptions : int
{
	None = 0,
	SkipEmpty = 1, ///< drop empty pieces (after trimming, when Trim is set too)
	Trim = 4 ///< trim white space around each piece
};

/// The white-space set used by trim and trimCopy by default.
inline constexpr std::string_view whitespace = " \t\r\n\f\v";

/// Splits at every occurrence of sep. Empty pieces are kept unless SkipEmpty is set:
/// "" gives [""], "a##" split at "#" gives ["a", "", ""], "$0000$" split at "$" gives ["", "0000", ""].
/// An empty separator gives the whole text as one piece.
std::vector<std::string> split(std::string_view text, std::string_view sep, int options = None);
/// As split, but the pieces point into text.
std::vector<std::string_view> splitRef(std::string_view text, std::string_view sep, int options = None);

/// Removes the characters of `chars` from both ends.
void trim(std::string& text, std::string_view chars = whitespace);
std::string trimCopy(std::string_view text, std::string_view chars = whitespace);
std::string_view trimRef(std::string_view text, std::string_view chars = whitespace);

void toUpper(std::string& text);
void toLower(std::string& text);
std::string toUpperCopy(std::string_view text);
std::string toLowerCopy(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
/// Case-insensitive (ASCII) prefix test.
bool iStartsWith(std::string_view text, std::string_view prefix);
/// Case-insensitive (ASCII) equality.
bool iEquals(std::string_view a, std::string_view b);

/// Joins with the separator between neighbours only.
std::string join(std::vector<std::string> const& parts, std::string_view sep);

/// <0, 0 or >0. Runs of decimal digits compare by their value (then by length, so "01" sorts after "1"),
/// everything else byte-wise.
int naturalCompare(std::string_view a, std::string_view b);

/// Replaces every occurrence of `from` (non-empty) by `to`, left to right, without rescanning the replacement.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

/// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);

} // namespace Vexaluma::String
