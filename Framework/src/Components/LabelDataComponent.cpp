#include <VexalumaFramework/Components/LabelDataComponent.h>

#include <string>

namespace Vexaluma {

LabelDataComponent::LabelDataComponent(LabelDataComponent const& other)
	: DataComponent<LabelDataComponent>(other)
	, m_labels(other.m_labels)
	, m_overlapEncoder(other.m_overlapEncoder ? std::make_unique<LabelOverlapEncoder>(*other.m_overlapEncoder) : nullptr)
{}

LabelDataComponent& LabelDataComponent::operator=(LabelDataComponent const& other)
{
	if (this == &other)
		return *this;
	DataComponent<LabelDataComponent>::operator=(other);
	m_labels = other.m_labels;
	m_overlapEncoder = other.m_overlapEncoder ? std::make_unique<LabelOverlapEncoder>(*other.m_overlapEncoder) : nullptr;
	return *this;
}

LabelDataComponent::~LabelDataComponent() = default;

std::optional<LabelDataComponent::LabelConfig> LabelDataComponent::labelConfig(int value) const
{
	auto it = m_labels.find(value);
	if (it == m_labels.end())
		return std::nullopt;
	return it->second;
}

void LabelDataComponent::setLabelName(int value, std::string name)
{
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
	m_labels.clear();
	for (Properties const* block : properties->subProperties())
	{
		int value = 0;
		try
		{
			value = std::stoi(block->name());
		}
		catch (std::exception const&)
		{
			continue;
		}
		LabelConfig config;
		block->param("name", config.name);
		block->param("color", config.color);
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
	}
}

bool LabelDataComponent::operator==(LabelDataComponent const& other) const
{
	if (m_labels != other.m_labels)
		return false;
	if (!m_overlapEncoder || !other.m_overlapEncoder)
		return !m_overlapEncoder && !other.m_overlapEncoder;
	return *m_overlapEncoder == *other.m_overlapEncoder;
}

} // namespace Vexaluma
