#pragma once
// Anatomical regions, named by DICOM body part terms.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexaluma {

class Anatomy
{
public:
	enum class Region : int
	{
		Head,
		Brain,
		Neck,
		Chest,
		Breast,
		Abdomen,
		Pelvis,
		Spine,
		CSpine,
		TSpine,
		LSpine,
		Shoulder,
		Elbow,
		Wrist,
		Hand,
		Hip,
		Knee,
		Ankle,
		Foot,
		Heart,
		Lung,
		Liver,
		Kidney,
		Extremity,
		WholeBody
	};

	explicit Anatomy(Region region)
		: m_region(region)
	{}

	Region region() const { return m_region; }
	/// The body part term ("CHEST"); fromName(name()) gives the same anatomy back.
	std::string name() const;

	/// The anatomy of one term, compared without regard to case; nothing for an unknown term.
	static std::optional<Anatomy> fromName(std::string_view term);
	/// Every known term found among the words of `text` (split at anything but letters and digits), in order of
	/// appearance, each once. Empty for empty or unrecognised text.
	static std::vector<Anatomy> fromText(std::string_view text);
	/// Every region, in declaration order.
	static std::vector<Anatomy> all();

	bool operator==(Anatomy const& o) const { return m_region == o.m_region; }
	bool operator!=(Anatomy const& o) const { return m_region != o.m_region; }

private:
	Region m_region;
};

} // namespace Vexaluma
