#pragma once
// Names and colours of the labels of a label map, and how its pixel values encode overlapping labels.
#include <VexalumaFramework/Components/LabelOverlapEncoder.h>
#include <VexalumaFramework/Data/DataComponent.h>

#include <Eigen/Core>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Vexaluma {

class LabelDataComponent : public DataComponent<LabelDataComponent>
{
public:
	struct LabelConfig
	{
		std::string name;
		Eigen::Vector4d color{0.0, 0.0, 0.0, 0.0}; ///< red, green, blue, alpha in 0..1
		bool operator==(LabelConfig const& o) const { return name == o.name && color == o.color; }
	};

	LabelDataComponent() = default;
	LabelDataComponent(LabelDataComponent const& other);
	LabelDataComponent& operator=(LabelDataComponent const& other);
	~LabelDataComponent() override;

	std::string id() const override { return "LabelDataComponent"; }

	/// The configuration of a label value; none when the value was never named or coloured.
	std::optional<LabelConfig> labelConfig(int value) const;
	std::map<int, LabelConfig> const& labelConfigs() const { return m_labels; }
	void setLabelName(int value, std::string name);
	void setLabelColor(int value, double r, double g, double b, double a);
	void setLabelColor(int value, Eigen::Vector4d const& rgba);
	void removeLabel(int value) { m_labels.erase(value); }

	/// The overlap encoder, or null for a label map whose pixel values are plain labels.
	LabelOverlapEncoder* overlapEncoder() const { return m_overlapEncoder.get(); }
	void setOverlapEncoder(std::unique_ptr<LabelOverlapEncoder> encoder) { m_overlapEncoder = std::move(encoder); }

	/// One block per label named by its value, with "name" and "color"; the encoder is not persisted.
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(LabelDataComponent const& other) const;

private:
	std::map<int, LabelConfig> m_labels;
	std::unique_ptr<LabelOverlapEncoder> m_overlapEncoder;
};

} // namespace Vexaluma
