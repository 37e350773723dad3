// Decimal strings: the shortest text of a number that fits a DS value, and number lists in and out of text.
#include "Dicom/DicomElement.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

namespace Vexaluma::Dicom {

// ---- decimal strings and number lists --------------------------------------------------------------------

namespace {

// Characters of a %g text that are not significant digits: a leading '-', the run of '0', '.' and ','
// after it (one more when no point is among them, for the point among or after the digits), and the
// exponent suffix.
int overheadOf(std::string const& text)
{
	int overhead = 0;
	std::size_t i = 0;
	if (!text.empty() && text[0] == '-')
	{
		++overhead;
		++i;
	}
	bool point = false;
	for (; i < text.size() && (text[i] == '0' || text[i] == '.' || text[i] == ','); ++i)
	{
		++overhead;
		point = point || text[i] != '0';
	}
	if (!point)
		++overhead;
	std::size_t const e = text.find('e');
	if (e != std::string::npos)
		overhead += int(text.size() - e);
	return overhead;
}

// Widths too small for the general form: mantissa and a plain exponent ("2e-300"), with as many mantissa
// digits as fit; empty when not even one digit fits.
std::string exponentForm(std::ostringstream& stream, double value, int width)
{
	std::string best;
	for (int digits = 1; digits <= 17; ++digits)
	{
		stream.str(std::string());
		stream.clear();
		stream << std::scientific << std::setprecision(digits - 1) << value;
		std::string const text = stream.str();
		std::size_t const e = text.find('e');
		if (e == std::string::npos)
			return text.size() <= std::size_t(width) ? text : std::string();
		std::string mantissa = text.substr(0, e);
		if (mantissa.find('.') != std::string::npos)
		{
			mantissa.erase(mantissa.find_last_not_of('0') + 1);
			if (mantissa.back() == '.')
				mantissa.pop_back();
		}
		std::string const candidate = mantissa + "e" + std::to_string(std::stoi(text.substr(e + 1)));
		if (candidate.size() > std::size_t(width))
			break;
		best = candidate;
		if (candidate.size() == std::size_t(width))
			break;
	}
	return best;
}

} // namespace

std::string toDecimalString(double value, int width)
{
	static std::locale const recycledLocale = std::locale::classic();
	if (width < 1)
		return std::string();
	std::ostringstream stream;
	stream.imbue(recycledLocale);
	stream << std::setprecision(std::max(width - 1, 1)) << value;
	std::string text = stream.str();
	if (text.size() <= std::size_t(width))
		return text;
	int const overhead = overheadOf(text);
	if (width > overhead)
	{
		stream.str(std::string());
		stream.clear();
		stream << std::setprecision(width - overhead) << value;
		text = stream.str();
		if (text.size() > std::size_t(width))
			text.resize(std::size_t(width));
		return text;
	}
	if (!std::isfinite(value))
		return text.substr(0, std::size_t(width));
	return exponentForm(stream, value, width);
}

namespace Utils {

template <typename T>
std::vector<T> splitString(std::string const& text)
{
	std::istringstream stream(text);
	stream.imbue(std::locale::classic());
	std::vector<T> result;
	while (stream.good())
	{
		T number{};
		if (stream >> number)
			result.push_back(number);
		char separator = 0;
		stream >> separator;
	}
	return result;
}

template std::vector<int> splitString<int>(std::string const&);
template std::vector<double> splitString<double>(std::string const&);

} // namespace Utils

} // namespace Vexaluma::Dicom
