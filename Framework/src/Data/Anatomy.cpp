/*
 * Maps anatomical regions to and from upper-case body part terms through one table, and picks such
 * terms out of free text. Name lookups ignore ASCII case, and name() of a region missing from the
 * table is empty.
 */
#include <VexalumaFramework/Data/Anatomy.h>

#include <VexalumaFramework/Core/String.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace Vexaluma {

namespace {
struct Term
{
	Anatomy::Region region;
	char const* name;
};

// DICOM body part terms, one per region.
constexpr Term kTerms[] = {
	{Anatomy::Region::Head, "HEAD"},
	{Anatomy::Region::Brain, "BRAIN"},
	{Anatomy::Region::Neck, "NECK"},
	{Anatomy::Region::Chest, "CHEST"},
	{Anatomy::Region::Breast, "BREAST"},
	{Anatomy::Region::Abdomen, "ABDOMEN"},
	{Anatomy::Region::Pelvis, "PELVIS"},
	{Anatomy::Region::Spine, "SPINE"},
	{Anatomy::Region::CSpine, "CSPINE"},
	{Anatomy::Region::TSpine, "TSPINE"},
	{Anatomy::Region::LSpine, "LSPINE"},
	{Anatomy::Region::Shoulder, "SHOULDER"},
	{Anatomy::Region::Elbow, "ELBOW"},
	{Anatomy::Region::Wrist, "WRIST"},
	{Anatomy::Region::Hand, "HAND"},
	{Anatomy::Region::Hip, "HIP"},
	{Anatomy::Region::Knee, "KNEE"},
	{Anatomy::Region::Ankle, "ANKLE"},
	{Anatomy::Region::Foot, "FOOT"},
	{Anatomy::Region::Heart, "HEART"},
	{Anatomy::Region::Lung, "LUNG"},
	{Anatomy::Region::Liver, "LIVER"},
	{Anatomy::Region::Kidney, "KIDNEY"},
	{Anatomy::Region::Extremity, "EXTREMITY"},
	{Anatomy::Region::WholeBody, "WHOLEBODY"},
};
} // namespace

// Scans the table in order and returns the first term for this region.
std::string Anatomy::name() const
{
	for (auto const& t : kTerms)
		if (t.region == m_region)
			return t.name;
	return {};
}

// Only an exact match on the whole term counts, ignoring case: "Chest" matches, but "CHESTS" does
// not.
std::optional<Anatomy> Anatomy::fromName(std::string_view term)
{
	for (auto const& t : kTerms)
		if (String::iEquals(term, t.name))
			return Anatomy(t.region);
	return std::nullopt;
}

std::vector<Anatomy> Anatomy::fromText(std::string_view text)
{
	std::vector<Anatomy> out;
	std::size_t i = 0;
	while (i < text.size())
	{
		// Tokens are runs of letters and digits, and any other byte separates them. For example,
		// "Head/Neck CT" yields Head and Neck, while "L-SPINE" yields Spine.
		while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i])))
			++i;
		std::size_t const start = i;
		while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])))
			++i;
		if (i == start)
			continue;
		if (auto a = fromName(text.substr(start, i - start)))
			if (std::find(out.begin(), out.end(), *a) == out.end())
				out.push_back(*a);
	}
	return out;
}

std::vector<Anatomy> Anatomy::all()
{
	std::vector<Anatomy> out;
	// The result follows table order.
	for (auto const& t : kTerms)
		out.emplace_back(t.region);
	return out;
}

} // namespace Vexaluma
