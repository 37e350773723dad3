/*
 * Keeps a settings entry for each label pixel value, plus an optional overlap encoder held by
 * unique pointer. Copying deep-copies the encoder, so copies never share one. configuration writes
 * one sub-block per label, named by its value, and configure rebuilds the map from such blocks.
 * defaultLabelConfig gives a name and palette colour for any value that has no entry.
 */
#include <VexalumaFramework/Components/LabelDataComponent.h>

#include <string>

namespace Vexaluma {

// The encoder is cloned, so changing a copy's encoder leaves the original's encoder unchanged.
LabelDataComponent::LabelDataComponent(LabelDataComponent const& other)
	: DataComponent<LabelDataComponent>(other)
	, m_labels(other.m_labels)
	, m_overlapEncoder(
		  other.m_overlapEncoder ? std::make_unique<LabelOverlapEncoder>(*other.m_overlapEncoder) : nullptr)
{}

LabelDataComponent& LabelDataComponent::operator=(LabelDataComponent const& other)
{
	// Self-assignment returns at once and leaves the object untouched.
	if (this == &other)
		return *this;
	DataComponent<LabelDataComponent>::operator=(other);
	m_labels = other.m_labels;
	m_overlapEncoder =
		other.m_overlapEncoder ? std::make_unique<LabelOverlapEncoder>(*other.m_overlapEncoder) : nullptr;
	return *this;
}

LabelDataComponent::~LabelDataComponent() = default;

// Returns a copy of the stored entry; a value never set gives nullopt rather than the default
// configuration.
std::optional<LabelDataComponent::LabelConfig> LabelDataComponent::labelConfig(int value) const
{
	auto it = m_labels.find(value);
	if (it == m_labels.end())
		return std::nullopt;
	return it->second;
}

std::vector<int> LabelDataComponent::labelValues() const
{
	std::vector<int> values;
	values.reserve(m_labels.size());
	for (auto const& entry : m_labels)
		values.push_back(entry.first);
	return values;
}

LabelDataComponent::LabelConfig LabelDataComponent::defaultLabelConfig(int value)
{
	// Twelve well separated colours; values beyond them repeat the palette.
	static Eigen::Vector3d const palette[] = {{0.90, 0.10, 0.10}, {0.10, 0.70, 0.20}, {0.15, 0.35, 0.95},
		{0.95, 0.80, 0.10}, {0.60, 0.20, 0.80}, {0.10, 0.80, 0.80}, {0.95, 0.50, 0.10}, {0.55, 0.80, 0.20},
		{0.90, 0.30, 0.65}, {0.45, 0.30, 0.15}, {0.50, 0.60, 0.95}, {0.65, 0.65, 0.65}};
	LabelConfig config;
	config.name = "Label " + std::to_string(value);
	// Value 0 gets only a name and keeps the LabelConfig default colour.
	if (value == 0)
		return config;
	std::size_t const count = sizeof(palette) / sizeof(palette[0]);
	// Value 1 maps to the first colour and 13 wraps back to it; adding the palette size keeps
	// negative values in range, so -1 gives index 10.
	long long const index = ((static_cast<long long>(value) - 1) % static_cast<long long>(count) + count) % count;
	Eigen::Vector3d const& rgb = palette[index];
	config.color = Eigen::Vector4d(rgb.x(), rgb.y(), rgb.z(), 1.0);
	return config;
}

void LabelDataComponent::setLabelName(int value, std::string name)
{
	// Subscripting creates an entry with a default LabelConfig when the value has none, so these
	// setters also add labels.
	m_labels[value].name = std::move(name);
}

void LabelDataComponent::setLabelColor(int value, double r, double g, double b, double a)
{
	m_labels[value].color = Eigen::Vector4d(r, g, b, a);
}

void LabelDataComponent::setLabelColor(int value, Eigen::Vector4d const& rgba)
{
	m_labels[value].color = rgba;
}

void LabelDataComponent::configure(Properties const* properties)
{
	if (!properties)
		return;
	// The map is cleared before reading, so properties without label blocks leave no labels at
	// all.
	m_labels.clear();
	for (Properties const* block : properties->subProperties())
	{
		int value = 0;
		try
		{
			// std::stoi reads a leading integer, so a name like "7x" still counts as 7; names it
			// cannot read, or values that do not fit, are skipped.
			value = std::stoi(block->name());
		}
		catch (std::exception const&)
		{
			continue;
		}
		LabelConfig config;
		block->param("name", config.name);
		block->param("color", config.color);
		block->param("visible", config.visible);
		block->param("locked", config.locked);
		block->param("algorithmName", config.algorithmName);
		block->param("algorithmType", config.algorithmType);
		block->param("categoryCodeValue", config.categoryCodeValue);
		block->param("categoryCodeMeaning", config.categoryCodeMeaning);
		block->param("typeCodeValue", config.typeCodeValue);
		block->param("typeCodeMeaning", config.typeCodeMeaning);
		// A later block for the same value replaces the earlier one.
		m_labels[value] = config;
	}
}

void LabelDataComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	for (auto const& [value, config] : m_labels)
	{
		Properties* block = properties->addSubProperties(std::to_string(value));
		block->setParam("name", config.name);
		block->setParam("color", config.color);
		block->setParam("visible", config.visible);
		block->setParam("locked", config.locked);
		block->setParam("algorithmName", config.algorithmName);
		block->setParam("algorithmType", config.algorithmType);
		block->setParam("categoryCodeValue", config.categoryCodeValue);
		block->setParam("categoryCodeMeaning", config.categoryCodeMeaning);
		block->setParam("typeCodeValue", config.typeCodeValue);
		block->setParam("typeCodeMeaning", config.typeCodeMeaning);
	}
}

bool LabelDataComponent::operator==(LabelDataComponent const& other) const
{
	if (m_labels != other.m_labels)
		return false;
	// Two missing encoders count as equal; a missing encoder never equals a present one.
	if (!m_overlapEncoder || !other.m_overlapEncoder)
		return !m_overlapEncoder && !other.m_overlapEncoder;
	return *m_overlapEncoder == *other.m_overlapEncoder;
}

} // namespace Vexaluma
