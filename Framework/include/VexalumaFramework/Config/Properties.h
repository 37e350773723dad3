#pragma once
// Named, typed parameters and named sub-blocks: the configuration tree of algorithms, components and settings.
#include <Eigen/Core>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vexaluma {

namespace PropertiesDetail {
/// How a settings page shows a parameter. Only Enum has a fixed meaning for callers: a choice among the
/// names of the attribute "values", stored as the numbers of the attribute "keys".
enum class ParamType : int
{
	Default = 0,
	Bool = 1,
	Integer = 2,
	Real = 3,
	Text = 4,
	Path = 5,
	Vector = 6,
	Matrix = 7,
	Enum = 8
};

std::string_view trimmed(std::string_view text);
bool decodeInteger(std::string_view text, long long& out);
bool decodeUnsigned(std::string_view text, unsigned long long& out);
bool decodeDouble(std::string_view text, double& out);
std::string encodeDouble(double value);
std::string encodeStringList(std::vector<std::string> const& list);
bool decodeStringList(std::string_view text, std::vector<std::string>& out);
std::string encodeBase64(std::vector<unsigned char> const& bytes);
bool decodeBase64(std::string_view text, std::vector<unsigned char>& out);
/// Splits at runs of white space.
std::vector<std::string_view> splitWords(std::string_view text);
} // namespace PropertiesDetail

/// Conversion between a parameter value and its canonical stored text. decode returns false, leaving the
/// target untouched, when the text does not convert. Specialised below for bool, integers, floating point,
/// enumerations, text, lists and fixed-size Eigen matrices.
template <class T, class Enable = void>
struct ParamCodec;

template <>
struct ParamCodec<bool>
{
	static std::string encode(bool v) { return v ? "1" : "0"; }
	static bool decode(std::string_view text, bool& out);
};

template <class T>
struct ParamCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
{
	static std::string encode(T v) { return std::to_string(v); }
	static bool decode(std::string_view text, T& out)
	{
		if constexpr (std::is_signed_v<T>)
		{
			long long v = 0;
			if (!PropertiesDetail::decodeInteger(text, v) ||
				v < static_cast<long long>(std::numeric_limits<T>::min()) ||
				v > static_cast<long long>(std::numeric_limits<T>::max()))
				return false;
			out = static_cast<T>(v);
		}
		else
		{
			unsigned long long v = 0;
			if (!PropertiesDetail::decodeUnsigned(text, v) ||
				v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
				return false;
			out = static_cast<T>(v);
		}
		return true;
	}
};

template <class T>
struct ParamCodec<T, std::enable_if_t<std::is_floating_point_v<T>>>
{
	static std::string encode(T v) { return PropertiesDetail::encodeDouble(static_cast<double>(v)); }
	static bool decode(std::string_view text, T& out)
	{
		double v = 0;
		if (!PropertiesDetail::decodeDouble(text, v))
			return false;
		out = static_cast<T>(v);
		return true;
	}
};

/// Enumerations are stored as their underlying integer; any integer of that type is accepted.
template <class T>
struct ParamCodec<T, std::enable_if_t<std::is_enum_v<T>>>
{
	using U = std::underlying_type_t<T>;
	static std::string encode(T v) { return ParamCodec<U>::encode(static_cast<U>(v)); }
	static bool decode(std::string_view text, T& out)
	{
		U v{};
		if (!ParamCodec<U>::decode(text, v))
			return false;
		out = static_cast<T>(v);
		return true;
	}
};

template <>
struct ParamCodec<std::string>
{
	static std::string encode(std::string const& v) { return v; }
	static bool decode(std::string_view text, std::string& out)
	{
		out = std::string(text);
		return true;
	}
};

/// A list of texts is stored as a JSON array.
template <>
struct ParamCodec<std::vector<std::string>>
{
	static std::string encode(std::vector<std::string> const& v) { return PropertiesDetail::encodeStringList(v); }
	static bool decode(std::string_view text, std::vector<std::string>& out)
	{
		return PropertiesDetail::decodeStringList(text, out);
	}
};

/// Bytes are stored as base64.
template <>
struct ParamCodec<std::vector<unsigned char>>
{
	static std::string encode(std::vector<unsigned char> const& v) { return PropertiesDetail::encodeBase64(v); }
	static bool decode(std::string_view text, std::vector<unsigned char>& out)
	{
		return PropertiesDetail::decodeBase64(text, out);
	}
};

/// Lists of numbers are stored separated by single blanks.
template <class T>
struct ParamCodec<std::vector<T>, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, unsigned char>>>
{
	static std::string encode(std::vector<T> const& v)
	{
		std::string s;
		for (std::size_t i = 0; i < v.size(); ++i)
		{
			if (i)
				s += ' ';
			s += ParamCodec<T>::encode(v[i]);
		}
		return s;
	}
	static bool decode(std::string_view text, std::vector<T>& out)
	{
		std::vector<T> result;
		for (auto word : PropertiesDetail::splitWords(text))
		{
			T value{};
			if (!ParamCodec<T>::decode(word, value))
				return false;
			result.push_back(value);
		}
		out = std::move(result);
		return true;
	}
};

/// Fixed-size Eigen vectors and matrices: the coefficients column by column, separated by single blanks.
template <class S, int R, int C, int O, int MR, int MC>
struct ParamCodec<Eigen::Matrix<S, R, C, O, MR, MC>, std::enable_if_t<(R > 0 && C > 0)>>
{
	using M = Eigen::Matrix<S, R, C, O, MR, MC>;
	static std::string encode(M const& m)
	{
		std::string s;
		for (int c = 0; c < C; ++c)
			for (int r = 0; r < R; ++r)
			{
				if (!s.empty())
					s += ' ';
				s += ParamCodec<S>::encode(m(r, c));
			}
		return s;
	}
	static bool decode(std::string_view text, M& out)
	{
		auto words = PropertiesDetail::splitWords(text);
		if (words.size() != static_cast<std::size_t>(R * C))
			return false;
		M m;
		for (int c = 0; c < C; ++c)
			for (int r = 0; r < R; ++r)
				if (!ParamCodec<S>::decode(words[static_cast<std::size_t>(c * R + r)], m(r, c)))
					return false;
		out = m;
		return true;
	}
};

/// A block of named parameters and named sub-blocks, both kept in insertion order; several sub-blocks may
/// share a name. Each parameter holds its value (and optionally a default) as canonical text (ParamCodec),
/// a type code and a list of attributes. Deep copies; not thread-safe.
class Properties
{
public:
	using Attributes = std::vector<std::pair<std::string, std::string>>;

	/// Options of copyFrom (bit flags).
	enum CopyOptions : int
	{
		CopyAll = 0,
		ParamsOnly = 1, ///< leave the sub-blocks out
		ReplaceBlocks = 2 ///< a copied sub-block replaces the first one of the same name instead of being appended
	};

	explicit Properties(std::string name = {});
	Properties(Properties const& other);
	Properties(Properties&& other) noexcept;
	Properties& operator=(Properties const& other);
	Properties& operator=(Properties&& other) noexcept;
	~Properties();

	std::string const& name() const { return m_name; }
	void setName(std::string name) { m_name = std::move(name); }

	/// Sets the value (creating the parameter at the end, or replacing the value in place; type, default and
	/// attributes are kept).
	template <class T>
	void setParam(std::string const& name, T const& value)
	{
		setParamText(name, ParamCodec<T>::encode(value));
	}
	/// Sets value and default.
	template <class T>
	void setParam(std::string const& name, T const& value, T const& defaultValue)
	{
		setParamText(name, ParamCodec<T>::encode(value), ParamCodec<T>::encode(defaultValue));
	}
	void setParam(std::string const& name, char const* value) { setParamText(name, std::string(value ? value : "")); }
	void setParam(std::string const& name, char const* value, char const* defaultValue)
	{
		setParamText(name, std::string(value ? value : ""), std::string(defaultValue ? defaultValue : ""));
	}

	/// True, with target set, when the parameter exists and its text converts to T; otherwise target is untouched.
	/// Every parameter reads as std::string.
	template <class T>
	bool param(std::string const& name, T& target) const
	{
		auto const* text = findValue(name);
		return text && ParamCodec<T>::decode(*text, target);
	}
	/// As param(), for the default value.
	template <class T>
	bool paramDefault(std::string const& name, T& target) const
	{
		auto const* text = findDefault(name);
		return text && ParamCodec<T>::decode(*text, target);
	}

	void setParamText(std::string const& name, std::string value);
	void setParamText(std::string const& name, std::string value, std::string defaultValue);
	std::optional<std::string> paramText(std::string const& name) const;
	std::optional<std::string> paramDefaultText(std::string const& name) const;

	bool hasParam(std::string const& name) const;
	void removeParam(std::string const& name);
	std::vector<std::string> paramNames() const;

	/// Type and attributes of an existing parameter; false (nothing changed) when there is no such parameter.
	bool setParamType(std::string const& name, PropertiesDetail::ParamType type);
	PropertiesDetail::ParamType paramType(std::string const& name) const;
	/// Parses comma-separated "key: value" pairs; single quotes protect commas, colons and blanks, and keys
	/// and unquoted values are trimmed: "label: 'Reconstruct volume', useroption: r".
	bool setParamAttributes(std::string const& name, std::string const& text);
	bool setParamAttributes(std::string const& name, Attributes const& attributes);
	Attributes paramAttributes(std::string const& name) const;
	/// The value of one attribute of a parameter (the first of that key).
	std::optional<std::string> paramAttribute(std::string const& name, std::string const& key) const;
	static Attributes parseAttributes(std::string_view text);

	/// Attributes of the block itself.
	void setAttributes(Attributes const& attributes) { m_attributes = attributes; }
	Attributes const& attributes() const { return m_attributes; }

	/// Always appends a new, empty block and returns it.
	Properties* addSubProperties(std::string const& name);
	/// Appends a copy of the given block (under its own name) and returns it.
	Properties* addSubProperties(Properties const& block);
	/// The first block of that name, or null.
	Properties* subProperties(std::string const& name);
	Properties const* subProperties(std::string const& name) const;
	/// The first block of that name; when there is none and `create` is set, a new one.
	Properties* subProperties(std::string const& name, bool create);
	std::vector<Properties*> subProperties();
	std::vector<Properties const*> subProperties() const;
	std::vector<Properties*> subPropertiesAll(std::string const& name);
	std::vector<Properties const*> subPropertiesAll(std::string const& name) const;
	/// Removes every block of that name.
	void removeSubProperties(std::string const& name);

	/// No parameters and no sub-blocks.
	bool isEmpty() const;
	/// Removes parameters, sub-blocks and attributes (the name stays).
	void clear();
	/// Sets every parameter that has a default to it, in this block and all sub-blocks.
	void setToDefaultParams();
	/// Copies every parameter of `other` that passes the filter (by name; all when empty), with its default,
	/// type and attributes, replacing same-named ones; then appends deep copies of its sub-blocks (see CopyOptions).
	void copyFrom(
		Properties const& other, int options = CopyAll, std::function<bool(std::string const&)> const& filter = {});

	bool operator==(Properties const& other) const;
	bool operator!=(Properties const& other) const { return !(*this == other); }

	/// A JSON object that keeps every name, value, default, type, attribute and the order of everything.
	std::string toJson(int indent = -1) const;
	/// None when the text is not JSON of the form toJson writes.
	static std::optional<Properties> fromJson(std::string_view json);

private:
	struct Param
	{
		std::string name;
		std::string value;
		std::optional<std::string> defaultValue;
		PropertiesDetail::ParamType type = PropertiesDetail::ParamType::Default;
		Attributes attributes;
		bool operator==(Param const& o) const
		{
			return name == o.name && value == o.value && defaultValue == o.defaultValue && type == o.type &&
				attributes == o.attributes;
		}
	};
	Param* find(std::string const& name);
	Param const* find(std::string const& name) const;
	std::string const* findValue(std::string const& name) const;
	std::string const* findDefault(std::string const& name) const;
	friend struct PropertiesJson;

	std::string m_name;
	std::vector<Param> m_params;
	std::vector<std::unique_ptr<Properties>> m_subProperties;
	Attributes m_attributes;
};

} // namespace Vexaluma
