#pragma once
// Names and colours of the labels of a label map, and how its pixel values encode overlapping labels.
#include <VexalumaFramework/Components/LabelOverlapEncoder.h>
#include <VexalumaFramework/Data/DataComponent.h>

#include <Eigen/Core>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexaluma {

class LabelDataComponent : public DataComponent<LabelDataComponent>
{
public:
	struct LabelConfig
	{
		std::string name;
		Eigen::Vector4d color{0.0, 0.0, 0.0, 0.0}; ///< red, green, blue, alpha in 0..1
		bool visible = true;
		bool locked = false;
		/// How the label was made: 0 unknown, 1 automatic, 2 semi-automatic, 3 manual.
		std::string algorithmName;
		int algorithmType = 0;
		/// Coded concepts of what the label shows (empty when unknown).
		std::string categoryCodeValue;
		std::string categoryCodeMeaning;
		std::string typeCodeValue;
		std::string typeCodeMeaning;

		bool operator==(LabelConfig const& o) const
		{
			return name == o.name && color == o.color && visible == o.visible && locked == o.locked &&
				algorithmName == o.algorithmName && algorithmType == o.algorithmType &&
				categoryCodeValue == o.categoryCodeValue && categoryCodeMeaning == o.categoryCodeMeaning &&
				typeCodeValue == o.typeCodeValue && typeCodeMeaning == o.typeCodeMeaning;
		}
		bool operator!=(LabelConfig const& o) const { return !(*this == o); }
	};

	LabelDataComponent() = default;
	LabelDataComponent(LabelDataComponent const& other);
	LabelDataComponent& operator=(LabelDataComponent const& other);
	~LabelDataComponent() override;

	std::string id() const override { return "LabelDataComponent"; }

	/// The configuration of a label value; none when the value was never named or coloured.
	std::optional<LabelConfig> labelConfig(int value) const;
	std::map<int, LabelConfig> const& labelConfigs() const { return m_labels; }
	void setLabelConfig(int value, LabelConfig config) { m_labels[value] = std::move(config); }
	/// The values that have a configuration, ascending.
	std::vector<int> labelValues() const;
	/// Name "Label <value>" and a colour from a fixed palette of distinct colours (transparent black for 0).
	static LabelConfig defaultLabelConfig(int value);
	void setLabelName(int value, std::string name);
	void setLabelColor(int value, double r, double g, double b, double a);
	void setLabelColor(int value, Eigen::Vector4d const& rgba);
	void removeLabel(int value) { m_labels.erase(value); }

	/// The overlap encoder, or null for a label map whose pixel values are plain labels.
	LabelOverlapEncoder* overlapEncoder() const { return m_overlapEncoder.get(); }
	void setOverlapEncoder(std::unique_ptr<LabelOverlapEncoder> encoder) { m_overlapEncoder = std::move(encoder); }

	/// One block per label named by its value, with "name", "color" and the other fields of its configuration;
	/// the encoder is not persisted.
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(LabelDataComponent const& other) const;

private:
	std::map<int, LabelConfig> m_labels;
	std::unique_ptr<LabelOverlapEncoder> m_overlapEncoder;
};

} // namespace Vexaluma
