/*
 * Implements a tree of named blocks and the text codecs that turn typed values into parameter text
 * and back. Each block holds ordered text parameters (value, optional default, type tag,
 * attributes), its own attributes and owned sub-blocks. Decoders trim their input, accept only
 * text that parses completely, and leave the output untouched on failure. Blocks are deep-copied,
 * compared structurally, and converted to and from a JSON form whose reader rejects any input that
 * does not match exactly, so a bad file never yields a half-filled block.
 */
#include "PropertiesJson.h"

#include <VexalumaFramework/Core/String.h>

#include <algorithm>

namespace Vexaluma {

// ---- codec helpers ----

namespace PropertiesDetail {

std::string_view trimmed(std::string_view text)
{
	return String::trimRef(text);
}

namespace {
// std::from_chars does not accept a leading '+', so it is dropped first.
std::string_view withoutPlus(std::string_view t)
{
	if (!t.empty() && t[0] == '+')
		t.remove_prefix(1);
	return t;
}
} // namespace

bool decodeInteger(std::string_view text, long long& out)
{
	std::string_view const t = withoutPlus(trimmed(text));
	if (t.empty())
		return false;
	long long v = 0;
	auto const [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
	// Text must parse completely: " +42 " gives 42, while "42x" or a value beyond the range of
	// long long gives false.
	if (ec != std::errc() || ptr != t.data() + t.size())
		return false;
	out = v;
	return true;
}

bool decodeUnsigned(std::string_view text, unsigned long long& out)
{
	std::string_view const t = withoutPlus(trimmed(text));
	// Negative text is rejected outright, so even "-0" fails.
	if (t.empty() || t[0] == '-')
		return false;
	unsigned long long v = 0;
	auto const [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
	if (ec != std::errc() || ptr != t.data() + t.size())
		return false;
	out = v;
	return true;
}

bool decodeDouble(std::string_view text, double& out)
{
	std::string_view const t = withoutPlus(trimmed(text));
	if (t.empty())
		return false;
	double v = 0;
	// from_chars also reads "nan", "inf" and "-inf", so every text encodeDouble writes decodes
	// again.
	auto const [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
	if (ec != std::errc() || ptr != t.data() + t.size())
		return false;
	out = v;
	return true;
}

std::string encodeDouble(double value)
{
	if (std::isnan(value))
		return "nan";
	if (std::isinf(value))
		return value > 0 ? "inf" : "-inf";
	return fmt::format("{}", value); // the shortest text that reads back the same
}

std::string encodeStringList(std::vector<std::string> const& list)
{
	// Produces a compact JSON array; invalid UTF-8 inside a string is replaced rather than
	// throwing.
	return nlohmann::json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool decodeStringList(std::string_view text, std::vector<std::string>& out)
{
	auto const j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
	// Non-array text or any non-string item fails the whole list; for example ["a", 1] gives false
	// and out stays as it was.
	if (!j.is_array())
		return false;
	std::vector<std::string> result;
	for (auto const& item : j)
	{
		if (!item.is_string())
			return false;
		result.push_back(item.get<std::string>());
	}
	out = std::move(result);
	return true;
}

namespace {
constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int base64Value(char c)
{
	// Linear lookup in the standard alphabet; '=' and any other character give -1.
	char const* p = std::find(base64Alphabet, base64Alphabet + 64, c);
	return p == base64Alphabet + 64 ? -1 : static_cast<int>(p - base64Alphabet);
}
} // namespace

std::string encodeBase64(std::vector<unsigned char> const& bytes)
{
	std::string out;
	// Each started group of three bytes becomes four characters: the two bytes 0x4D 0x61 give
	// "TWE=", and an empty input gives an empty string.
	out.reserve((bytes.size() + 2) / 3 * 4);
	for (std::size_t i = 0; i < bytes.size(); i += 3)
	{
		// Missing input bytes are zero-filled for the bit packing, and their output positions
		// become '='.
		unsigned const b0 = bytes[i], b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0u,
					   b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0u;
		unsigned const triple = (b0 << 16) | (b1 << 8) | b2;
		out += base64Alphabet[(triple >> 18) & 63];
		out += base64Alphabet[(triple >> 12) & 63];
		out += i + 1 < bytes.size() ? base64Alphabet[(triple >> 6) & 63] : '=';
		out += i + 2 < bytes.size() ? base64Alphabet[triple & 63] : '=';
	}
	return out;
}

bool decodeBase64(std::string_view text, std::vector<unsigned char>& out)
{
	std::string_view t = trimmed(text);
	// Only whole four-character groups are accepted; whitespace inside the text is not skipped.
	if (t.size() % 4 != 0)
		return false;
	std::vector<unsigned char> result;
	result.reserve(t.size() / 4 * 3);
	for (std::size_t i = 0; i < t.size(); i += 4)
	{
		int v[4];
		int padding = 0;
		for (int k = 0; k < 4; ++k)
		{
			char const c = t[i + static_cast<std::size_t>(k)];
			// '=' counts as padding only in the last group and only in its third or fourth
			// position; anywhere else base64Value rejects it.
			if (c == '=' && i + 4 == t.size() && k >= 2)
			{
				v[k] = 0;
				++padding;
				continue;
			}
			if (padding) // data after padding
				return false;
			v[k] = base64Value(c);
			if (v[k] < 0)
				return false;
		}
		unsigned const triple =
			(unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
		result.push_back(static_cast<unsigned char>(triple >> 16));
		// One '=' drops the last decoded byte and two drop the last two, so "TWE=" gives two
		// bytes.
		if (padding < 2)
			result.push_back(static_cast<unsigned char>((triple >> 8) & 255));
		if (padding < 1)
			result.push_back(static_cast<unsigned char>(triple & 255));
	}
	out = std::move(result);
	return true;
}

std::vector<std::string_view> splitWords(std::string_view text)
{
	std::vector<std::string_view> words;
	std::size_t i = 0;
	while (i < text.size())
	{
		i = text.find_first_not_of(String::whitespace, i);
		if (i == std::string_view::npos)
			break;
		// Words are views into text, so text must outlive the result. find_first_of returns npos
		// for the last word, which min clamps to the end.
		std::size_t const end = std::min(text.find_first_of(String::whitespace, i), text.size());
		words.push_back(text.substr(i, end - i));
		i = end;
	}
	return words;
}

} // namespace PropertiesDetail

bool ParamCodec<bool>::decode(std::string_view text, bool& out)
{
	// Matching is case-insensitive after trimming: " TRUE " gives true, while "yes" gives false
	// and leaves out unchanged.
	std::string const t = String::toLowerCopy(PropertiesDetail::trimmed(text));
	if (t == "1" || t == "true")
		out = true;
	else if (t == "0" || t == "false")
		out = false;
	else
		return false;
	return true;
}

// ---- Properties ----

Properties::Properties(std::string name)
	: m_name(std::move(name))
{}

Properties::Properties(Properties const& other)
	: m_name(other.m_name)
	, m_params(other.m_params)
	, m_attributes(other.m_attributes)
{
	// Sub-blocks are owned through unique_ptr, so the copy clones each one recursively.
	m_subProperties.reserve(other.m_subProperties.size());
	for (auto const& sub : other.m_subProperties)
		m_subProperties.push_back(std::make_unique<Properties>(*sub));
}

Properties::Properties(Properties&& other) noexcept = default;

Properties& Properties::operator=(Properties const& other)
{
	if (this != &other)
	{
		// Copying first and then moving keeps *this unchanged if the copy throws.
		Properties copy(other);
		*this = std::move(copy);
	}
	return *this;
}

Properties& Properties::operator=(Properties&& other) noexcept = default;

Properties::~Properties() = default;

// The returned pointer points into m_params and is invalidated by any later insertion or removal.
Properties::Param* Properties::find(std::string const& name)
{
	auto it = std::find_if(m_params.begin(), m_params.end(), [&](Param const& p) { return p.name == name; });
	return it == m_params.end() ? nullptr : &*it;
}

Properties::Param const* Properties::find(std::string const& name) const
{
	auto it = std::find_if(m_params.begin(), m_params.end(), [&](Param const& p) { return p.name == name; });
	return it == m_params.end() ? nullptr : &*it;
}

std::string const* Properties::findValue(std::string const& name) const
{
	auto const* p = find(name);
	return p ? &p->value : nullptr;
}

std::string const* Properties::findDefault(std::string const& name) const
{
	auto const* p = find(name);
	return p && p->defaultValue ? &*p->defaultValue : nullptr;
}

void Properties::setParamText(std::string const& name, std::string value)
{
	if (auto* p = find(name))
		p->value = std::move(value);
	else
	{
		Param param;
		param.name = name;
		param.value = std::move(value);
		m_params.push_back(std::move(param));
	}
}

void Properties::setParamText(std::string const& name, std::string value, std::string defaultValue)
{
	setParamText(name, std::move(value));
	// find cannot return null here: the call above either found the parameter or appended it.
	find(name)->defaultValue = std::move(defaultValue);
}

std::optional<std::string> Properties::paramText(std::string const& name) const
{
	auto const* v = findValue(name);
	return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::string> Properties::paramDefaultText(std::string const& name) const
{
	auto const* v = findDefault(name);
	return v ? std::optional<std::string>(*v) : std::nullopt;
}

bool Properties::hasParam(std::string const& name) const
{
	return find(name) != nullptr;
}

void Properties::removeParam(std::string const& name)
{
	// Removes every parameter with that name, not just the first.
	m_params.erase(std::remove_if(m_params.begin(), m_params.end(), [&](Param const& p) { return p.name == name; }),
		m_params.end());
}

std::vector<std::string> Properties::paramNames() const
{
	std::vector<std::string> names;
	names.reserve(m_params.size());
	for (auto const& p : m_params)
		names.push_back(p.name);
	return names;
}

bool Properties::setParamType(std::string const& name, PropertiesDetail::ParamType type)
{
	auto* p = find(name);
	if (!p)
		return false;
	p->type = type;
	return true;
}

PropertiesDetail::ParamType Properties::paramType(std::string const& name) const
{
	auto const* p = find(name);
	// A missing parameter reports ParamType::Default, the same as an untyped one.
	return p ? p->type : PropertiesDetail::ParamType::Default;
}

// For example, "label: 'A, b', hidden" gives label = "A, b" and hidden = "". Only the first colon
// of a pair splits it, so "a:b:c" gives a = "b:c". Empty keyless parts, such as those from ",,",
// are dropped.
Properties::Attributes Properties::parseAttributes(std::string_view text)
{
	// Split at commas and colons outside single quotes; quotes are removed, and text outside quotes is trimmed.
	Attributes result;
	std::string key, value, current;
	bool inQuotes = false, haveKey = false, quotedPart = false;
	auto finishPart = [&]() {
		std::string part = quotedPart ? current : String::trimCopy(current);
		current.clear();
		quotedPart = false;
		return part;
	};
	auto finishPair = [&]() {
		std::string part = finishPart();
		// A key with nothing after it keeps an empty value, and duplicate keys are all kept in
		// order.
		if (haveKey)
			result.emplace_back(std::move(key), std::move(part));
		else if (!part.empty())
			result.emplace_back(std::move(part), std::string());
		key.clear();
		haveKey = false;
	};
	for (char c : text)
	{
		if (c == '\'')
		{
			if (!inQuotes && !quotedPart)
				current = String::trimCopy(current); // blanks before the opening quote do not count
			inQuotes = !inQuotes;
			quotedPart = true;
			continue;
		}
		if (!inQuotes && c == ',')
		{
			finishPair();
			continue;
		}
		if (!inQuotes && c == ':' && !haveKey)
		{
			key = finishPart();
			haveKey = true;
			continue;
		}
		if (quotedPart && !inQuotes && String::whitespace.find(c) != std::string_view::npos)
			continue; // blanks after the closing quote
		current += c;
	}
	finishPair();
	return result;
}

bool Properties::setParamAttributes(std::string const& name, std::string const& text)
{
	return setParamAttributes(name, parseAttributes(text));
}

bool Properties::setParamAttributes(std::string const& name, Attributes const& attributes)
{
	auto* p = find(name);
	if (!p)
		return false;
	// Replaces the whole attribute list; returns false when the parameter does not exist.
	p->attributes = attributes;
	return true;
}

Properties::Attributes Properties::paramAttributes(std::string const& name) const
{
	auto const* p = find(name);
	return p ? p->attributes : Attributes();
}

std::optional<std::string> Properties::paramAttribute(std::string const& name, std::string const& key) const
{
	if (auto const* p = find(name))
		for (auto const& [k, v] : p->attributes)
			if (k == key)
				return v;
	return std::nullopt;
}

Properties* Properties::addSubProperties(std::string const& name)
{
	// Returned pointers stay valid when more blocks are added, because each block lives in its own
	// allocation. They last until the block is removed or cleared.
	m_subProperties.push_back(std::make_unique<Properties>(name));
	return m_subProperties.back().get();
}

Properties* Properties::addSubProperties(Properties const& block)
{
	m_subProperties.push_back(std::make_unique<Properties>(block));
	return m_subProperties.back().get();
}

// Several sub-blocks may share a name; this returns the first, and subPropertiesAll returns every
// one.
Properties* Properties::subProperties(std::string const& name)
{
	for (auto& sub : m_subProperties)
		if (sub->name() == name)
			return sub.get();
	return nullptr;
}

Properties const* Properties::subProperties(std::string const& name) const
{
	for (auto const& sub : m_subProperties)
		if (sub->name() == name)
			return sub.get();
	return nullptr;
}

Properties* Properties::subProperties(std::string const& name, bool create)
{
	if (auto* sub = subProperties(name))
		return sub;
	return create ? addSubProperties(name) : nullptr;
}

std::vector<Properties*> Properties::subProperties()
{
	std::vector<Properties*> result;
	for (auto& sub : m_subProperties)
		result.push_back(sub.get());
	return result;
}

std::vector<Properties const*> Properties::subProperties() const
{
	std::vector<Properties const*> result;
	for (auto const& sub : m_subProperties)
		result.push_back(sub.get());
	return result;
}

std::vector<Properties*> Properties::subPropertiesAll(std::string const& name)
{
	std::vector<Properties*> result;
	for (auto& sub : m_subProperties)
		if (sub->name() == name)
			result.push_back(sub.get());
	return result;
}

std::vector<Properties const*> Properties::subPropertiesAll(std::string const& name) const
{
	std::vector<Properties const*> result;
	for (auto const& sub : m_subProperties)
		if (sub->name() == name)
			result.push_back(sub.get());
	return result;
}

void Properties::removeSubProperties(std::string const& name)
{
	m_subProperties.erase(std::remove_if(m_subProperties.begin(), m_subProperties.end(),
							  [&](auto const& s) { return s->name() == name; }),
		m_subProperties.end());
}

bool Properties::isEmpty() const
{
	// Attributes and the block's name do not count.
	return m_params.empty() && m_subProperties.empty();
}

void Properties::clear()
{
	// The name is kept.
	m_params.clear();
	m_subProperties.clear();
	m_attributes.clear();
}

void Properties::setToDefaultParams()
{
	// Parameters without a default keep their value; sub-blocks are reset recursively.
	for (auto& p : m_params)
		if (p.defaultValue)
			p.value = *p.defaultValue;
	for (auto& sub : m_subProperties)
		sub->setToDefaultParams();
}

// Parameters are merged by name: a match is overwritten whole, including default, type and
// attributes. The filter applies to parameters only. Unless ParamsOnly is set, other's sub-blocks
// are then appended, or with ReplaceBlocks copied over the first same-named block of this one. The
// block's own attributes are not copied.
void Properties::copyFrom(Properties const& other, int options, std::function<bool(std::string const&)> const& filter)
{
	if (&other == this)
		return;
	for (auto const& p : other.m_params)
	{
		if (filter && !filter(p.name))
			continue;
		if (auto* mine = find(p.name))
			*mine = p;
		else
			m_params.push_back(p);
	}
	if (options & ParamsOnly)
		return;
	for (auto const& sub : other.m_subProperties)
	{
		if (options & ReplaceBlocks)
		{
			if (auto* mine = subProperties(sub->name()))
			{
				*mine = *sub;
				continue;
			}
		}
		addSubProperties(*sub);
	}
}

bool Properties::operator==(Properties const& other) const
{
	// Order matters: parameters, attributes and sub-blocks are compared position by position, and
	// sub-blocks recursively.
	if (m_name != other.m_name || m_params != other.m_params || m_attributes != other.m_attributes ||
		m_subProperties.size() != other.m_subProperties.size())
		return false;
	for (std::size_t i = 0; i < m_subProperties.size(); ++i)
		if (!(*m_subProperties[i] == *other.m_subProperties[i]))
			return false;
	return true;
}

std::string Properties::toJson(int indent) const
{
	return PropertiesJson::toJson(*this).dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Properties> Properties::fromJson(std::string_view json)
{
	// Parsing runs without exceptions, so malformed JSON gives none instead of throwing.
	auto const j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
	if (j.is_discarded())
		return std::nullopt;
	return PropertiesJson::fromJson(j);
}

// ---- JSON ----

namespace {
nlohmann::json attributesToJson(Properties::Attributes const& attributes)
{
	auto a = nlohmann::json::array();
	// Pairs are written as two-element arrays rather than an object, which keeps their order and
	// any duplicate keys.
	for (auto const& [k, v] : attributes)
		a.push_back(nlohmann::json::array({k, v}));
	return a;
}

bool attributesFromJson(nlohmann::json const& j, Properties::Attributes& out)
{
	if (!j.is_array())
		return false;
	for (auto const& pair : j)
	{
		if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
			return false;
		// Pairs are appended to out, so a failure can leave it partly filled; fromJson then drops
		// the whole block.
		out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
	}
	return true;
}
} // namespace

nlohmann::json PropertiesJson::toJson(Properties const& p)
{
	nlohmann::json j = nlohmann::json::object();
	j["name"] = p.m_name;
	// Attributes, default, type and parameter attributes are written only when set, while name,
	// params and blocks are always present.
	if (!p.m_attributes.empty())
		j["attributes"] = attributesToJson(p.m_attributes);
	auto params = nlohmann::json::array();
	for (auto const& param : p.m_params)
	{
		nlohmann::json pj = nlohmann::json::object();
		pj["name"] = param.name;
		pj["value"] = param.value;
		if (param.defaultValue)
			pj["default"] = *param.defaultValue;
		if (param.type != PropertiesDetail::ParamType::Default)
			pj["type"] = static_cast<int>(param.type);
		if (!param.attributes.empty())
			pj["attributes"] = attributesToJson(param.attributes);
		params.push_back(std::move(pj));
	}
	j["params"] = std::move(params);
	auto blocks = nlohmann::json::array();
	for (auto const& sub : p.m_subProperties)
		blocks.push_back(toJson(*sub));
	j["blocks"] = std::move(blocks);
	return j;
}

std::optional<Properties> PropertiesJson::fromJson(nlohmann::json const& j, int maxDepth)
{
	// Each nesting level lowers maxDepth by one. With maxDepth 1 a block may carry an empty
	// "blocks" array but no sub-block, since the sub-block call receives 0.
	if (maxDepth <= 0 || !j.is_object())
		return std::nullopt;
	Properties p;
	// Missing keys keep their defaults, but a key of the wrong type anywhere in the tree rejects
	// the whole input.
	if (auto it = j.find("name"); it != j.end())
	{
		if (!it->is_string())
			return std::nullopt;
		p.m_name = it->get<std::string>();
	}
	if (auto it = j.find("attributes"); it != j.end() && !attributesFromJson(*it, p.m_attributes))
		return std::nullopt;
	if (auto it = j.find("params"); it != j.end())
	{
		if (!it->is_array())
			return std::nullopt;
		for (auto const& pj : *it)
		{
			if (!pj.is_object())
				return std::nullopt;
			auto name = pj.find("name");
			auto value = pj.find("value");
			if (name == pj.end() || !name->is_string() || value == pj.end() || !value->is_string())
				return std::nullopt;
			Properties::Param param;
			param.name = name->get<std::string>();
			param.value = value->get<std::string>();
			if (auto d = pj.find("default"); d != pj.end())
			{
				if (!d->is_string())
					return std::nullopt;
				param.defaultValue = d->get<std::string>();
			}
			if (auto t = pj.find("type"); t != pj.end())
			{
				if (!t->is_number_integer())
					return std::nullopt;
				param.type = static_cast<PropertiesDetail::ParamType>(t->get<int>());
			}
			if (auto a = pj.find("attributes"); a != pj.end() && !attributesFromJson(*a, param.attributes))
				return std::nullopt;
			// A repeated parameter name replaces the earlier entry whole, in that entry's original
			// position.
			if (p.find(param.name))
				*p.find(param.name) = std::move(param);
			else
				p.m_params.push_back(std::move(param));
		}
	}
	if (auto it = j.find("blocks"); it != j.end())
	{
		if (!it->is_array())
			return std::nullopt;
		for (auto const& bj : *it)
		{
			auto sub = fromJson(bj, maxDepth - 1);
			if (!sub)
				return std::nullopt;
			p.m_subProperties.push_back(std::make_unique<Properties>(std::move(*sub)));
		}
	}
	return p;
}

} // namespace Vexaluma
