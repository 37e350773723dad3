#include "Dicom/RTStructureToLabelMap.h"

#include "Dicom/RTStructureDataComponent.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Mesh.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cmath>
#include <map>
#include <unordered_map>

namespace Vexaluma {

namespace {

using Polygon = std::vector<Eigen::Vector3d>;

/// Fills one slice with the even-odd rule over all its polygons. A pixel (m, r) is inside when the ray from
/// (m, r) towards larger x crosses the polygons an odd number of times; crossings right of the last column
/// count too, so polygons that leave the image are clipped exactly. Only the parity of the count matters:
/// each crossing flips a bit at the first column it does not reach, and a running parity from the right end
/// of the row gives every pixel's.
// A pixel index from a coordinate, clamped to [low, high] before the conversion: a coordinate far outside the
// image does not fit an int, and one that is not a number (an overflow of the edge arithmetic) counts as below.
int clampedIndex(double value, int low, int high)
{
	if (!(value > low))
		return low;
	if (value >= high)
		return high;
	return static_cast<int>(value);
}

void fillPolygons(TypedImage<unsigned char>& slice, std::vector<Polygon> const& polygons, unsigned char value)
{
	int const width = slice.width();
	int const height = slice.height();
	// cuts[r * (width + 1) + k]: parity of the crossings of row r whose first not-reached column is k
	// (k = width: beyond the row).
	std::vector<std::uint8_t> cuts(static_cast<std::size_t>(height) * static_cast<std::size_t>(width + 1), 0);
	for (Polygon const& polygon : polygons)
	{
		std::size_t const n = polygon.size();
		for (std::size_t i = 0; i < n; ++i)
		{
			Eigen::Vector3d const& s = polygon[i];
			Eigen::Vector3d const& r = polygon[i == 0 ? n - 1 : i - 1];
			int const first = clampedIndex(std::floor(std::min(s.y(), r.y())), 0, height - 1);
			int const last = clampedIndex(std::ceil(std::max(s.y(), r.y())), 0, height - 1);
			for (int row = first; row <= last; ++row)
			{
				if ((s.y() > row) == (r.y() > row))
					continue;
				double const x = s.x() + (r.x() - s.x()) * (row - s.y()) / (r.y() - s.y());
				// Columns m < x are crossed: that is the first ceil(x) columns, clamped to the row.
				int const k = clampedIndex(std::ceil(x), 0, width);
				cuts[static_cast<std::size_t>(row) * static_cast<std::size_t>(width + 1) +
					static_cast<std::size_t>(k)] ^= 1u;
			}
		}
	}
	unsigned char* pixels = slice.pointer();
	for (int row = 0; row < height; ++row)
	{
		std::uint8_t const* rowCuts = cuts.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width + 1);
		unsigned char* out = pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
		// Pixel m is crossed by every crossing with k > m.
		std::uint8_t parity = 0;
		for (int m = width - 1; m >= 0; --m)
		{
			parity ^= rowCuts[m + 1];
			out[m] = parity ? value : 0;
		}
	}
}

constexpr char const* mixedSlicesWarning =
	"Some points of a contour are on different slices. This might be caused by:\n"
	"- The reference volume is not the volume referenced by the original DICOM files\n"
	"- The spatial position of the reference volume or the points changed after loading\n"
	"- The original DICOM data contains non-standard point definitions.\n"
	"This contour will be skipped.";

} // namespace

RTStructureToLabelMap::RTStructureToLabelMap(
	std::vector<PointCloud*> const& structures, SharedImageSet const* referenceVolume)
	: m_structures(structures)
	, m_referenceVolume(referenceVolume)
{
	labelValues.setLabel("Label Values");
	std::vector<int> values(structures.size());
	for (std::size_t i = 0; i < values.size(); ++i)
		values[i] = static_cast<int>(i) + 1;
	labelValues.setValue(values);
	outputType.setLabel("Output Type");
	outputType.setType(PropertiesDetail::ParamType(8));
	outputType.setAttribute("values", "Combined Label Map, Separate Label Maps, Mesh");
}

RTStructureToLabelMap::~RTStructureToLabelMap() = default;

bool RTStructureToLabelMap::createCompatible(DataList const& data, Algorithm** algorithm)
{
	if (data.empty())
		return false;
	std::vector<PointCloud*> const clouds = data.getPointClouds();
	if (clouds.empty())
		return false;
	for (PointCloud* cloud : clouds)
		if (!cloud->components().get<Dicom::RTStructureDataComponent>())
			return false;
	SharedImageSet const* volume = data.getImage(Data::Kind::Volume, Data::Modality::NA);
	if (algorithm)
		*algorithm = new RTStructureToLabelMap(clouds, volume);
	return true;
}

void RTStructureToLabelMap::setReferenceVolume(SharedImageSet const* volume)
{
	m_referenceVolume = volume;
	DataList list;
	for (PointCloud* cloud : m_structures)
		list.add(cloud);
	if (volume)
		list.add(const_cast<SharedImageSet*>(volume));
	setInputData(list);
}

OwningDataList RTStructureToLabelMap::takeOutput()
{
	return std::move(m_output);
}

void RTStructureToLabelMap::convert(SharedImage const& reference, PointCloud const& structure,
	Dicom::RTStructureDataComponent const& component, TypedImage<unsigned char>& labelMap, int labelValue,
	std::function<bool()> cancel)
{
	using Contour = Dicom::RTStructureDataComponent::Contour;
	std::unordered_map<int, std::vector<Polygon>> slices;
	int const sliceCount = labelMap.slices();
	// World to pixel is affine: take it from the reference once instead of inverting its matrix per point.
	Eigen::Vector3d const origin = reference.worldToPixel(Eigen::Vector3d::Zero());
	Eigen::Matrix3d toPixel;
	for (int a = 0; a < 3; ++a)
		toPixel.col(a) = reference.worldToPixel(Eigen::Vector3d::Unit(a)) - origin;
	for (Contour const& contour : component.contours)
	{
		if (cancel())
			return;
		if (contour.type != Contour::CLOSED_PLANAR)
		{
			VEXALUMA_LOG(Log::Level::Debug, "", "Skipping non-closed, non-planer contour");
			continue;
		}
		Polygon points = contour.extractPoints(structure);
		if (points.empty())
			continue;
		bool finite = true;
		for (auto& p : points)
		{
			p = toPixel * p + origin;
			finite = finite && p.allFinite();
		}
		if (!finite)
		{
			// A coordinate that is not a number has no pixel position and no slice.
			VEXALUMA_LOG(Log::Level::Warning, "",
				"A contour holds coordinates that are not finite numbers. This contour will be skipped.");
			continue;
		}
		double const z = std::round(points.front().z());
		bool sameSlice = true;
		for (auto const& p : points)
			sameSlice = sameSlice && std::round(p.z()) == z;
		if (!sameSlice)
		{
			VEXALUMA_LOG(Log::Level::Warning, "", mixedSlicesWarning);
			continue;
		}
		if (z < 0.0 || z >= sliceCount)
		{
			// Outside the reference volume: nothing to fill, and the other slices are still filled.
			VEXALUMA_LOG(Log::Level::Warning, "",
				"A contour lies outside the reference volume (slice {}). This contour will be skipped.", z);
			continue;
		}
		slices[static_cast<int>(z)].push_back(std::move(points));
	}

	unsigned char const value = static_cast<unsigned char>(labelValue & 0xFF);
	std::vector<std::pair<int, std::vector<Polygon> const*>> work;
	work.reserve(slices.size());
	for (auto const& [z, polygons] : slices)
		work.emplace_back(z, &polygons);
	// Slices are independent: each thread counts and fills whole slices, in one parallel region per structure
	// (a region per slice costs more in start-up and barriers than small slices take to fill).
	bool missingView = false;
	long long const pixelsPerSlice = static_cast<long long>(labelMap.width()) * labelMap.height();
#pragma omp parallel for schedule( \
	dynamic) if (work.size() > 1 && pixelsPerSlice * static_cast <long long>(work.size()) > 262144)
	for (std::size_t i = 0; i < work.size(); ++i)
	{
		std::unique_ptr<TypedImage<unsigned char>> view = labelMap.getSliceView(work[i].first);
		if (!view)
		{
#pragma omp atomic write
			missingView = true;
			continue;
		}
		fillPolygons(*view, *work[i].second, value);
	}
	if (missingView)
		VEXALUMA_LOG(Log::Level::Error, "", "Internal error: Could not extract slice from label map.");
}

void RTStructureToLabelMap::compute()
{
	m_output.clear();
	std::vector<int> const values = labelValues.value();
	if (values.empty())
	{
		m_status = 2;
		VEXALUMA_LOG(Log::Level::Error, "", "labelValues must contain at least one label number.");
		return;
	}
	SharedImage const* reference = m_referenceVolume ? m_referenceVolume->get(-1) : nullptr;
	if (!reference || !reference->mem())
	{
		m_status = 3;
		VEXALUMA_LOG(Log::Level::Error, "", "This algorithm requires a reference volume.");
		return;
	}
	std::vector<std::pair<PointCloud*, Dicom::RTStructureDataComponent const*>> pairs;
	std::size_t totalContours = 0;
	for (PointCloud* structure : m_structures)
	{
		if (!structure)
			continue;
		auto const* component = structure->components().get<Dicom::RTStructureDataComponent>();
		if (!component)
		{
			m_status = 3;
			VEXALUMA_LOG(Log::Level::Error, "",
				"The {} is missing a RTStructureDataComponent. This is usually added by the DicomLoader. Maybe some other "
				"algorithm removed it?",
				structure->name());
			return;
		}
		pairs.emplace_back(structure, component);
		totalContours += component->contours.size();
	}

	Progress::Task task(progress(), static_cast<int>(std::min<std::size_t>(totalContours, INT32_MAX)), "Computing...");
	bool cancelled = false;
	auto cancel = [&task, &cancelled] {
		task.incrementStep();
		cancelled = cancelled || task.wasCanceled();
		return cancelled;
	};

	ImageDescriptor const& d = reference->descriptor();
	std::vector<std::unique_ptr<SharedImageSet>> maps;
	for (std::size_t k = 0; k < pairs.size(); ++k)
	{
		auto const& [structure, component] = pairs[k];
		int const labelValue = k < values.size() ? values[k] : values.back();
		if (labelValue < 1 || labelValue > 255)
			VEXALUMA_LOG(Log::Level::Warning, "",
				"Label value {} of {} does not fit an 8-bit label map; its low eight bits ({}) are written.",
				labelValue, structure->name(), labelValue & 0xFF);
		auto image = TypedImage<unsigned char>::zeros(d.width, d.height, d.slices, 1);
		if (!image)
		{
			VEXALUMA_LOG(Log::Level::Error, "", "Internal error: Could not create label map");
			m_status = 4;
			return;
		}
		image->setSpacing(d.spacing, d.isMetric);
		convert(*reference, *structure, *component, *image, labelValue, cancel);
		auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(image)));
		set->setMatrix(m_referenceVolume->matrix());
		set->setModality(Data::Modality::Label);
		set->setName(structure->name());
		auto& labels = set->components().getOrCreate<LabelDataComponent>();
		labels.setLabelName(labelValue, structure->name());
		if (!component->contours.empty())
			labels.setLabelColor(labelValue, component->color[0], component->color[1], component->color[2], 1.0);
		if (auto const* info = structure->components().get<ImageInfoDataComponent>())
			set->components().add(info->clone());
		maps.push_back(std::move(set));
	}

	// A cancelled run reports it and hands out nothing: half-made label maps would pass for results.
	if (cancelled)
	{
		m_status = statusCancelled;
		return;
	}

	OutputType const type = outputType.value();
	if (type == MeshOutput)
	{
		for (auto& map : maps)
		{
			DataList input;
			input.add(map.get());
			std::unique_ptr<Algorithm> mesher = FactoryRegistry::get().instantiateAlgorithm("Seg.LabelToMesh", input);
			if (!mesher)
			{
				VEXALUMA_LOG(Log::Level::Error, "",
					"Meshes can only be generated if the 'Extract Mesh' algorithm is available.");
				break;
			}
			Properties p;
			p.setParam("Label Map Mode", true);
			mesher->configure(&p);
			mesher->compute();
			OwningDataList out = mesher->takeOutput();
			std::vector<std::unique_ptr<Mesh>> meshes = out.extractAll<Mesh>(Data::Kind::Unknown);
			if (mesher->status() != 0 || meshes.empty())
			{
				VEXALUMA_LOG(Log::Level::Error, "", "Mesh generation failed for {}", map->name());
				continue;
			}
			for (auto& mesh : meshes)
			{
				mesh->setName(map->name());
				m_output.add(std::move(mesh));
			}
		}
	}
	else if (type == CombinedLabelMap && maps.size() >= 2 && maps.size() <= 255)
	{
		std::size_t const n = maps.size();
		std::vector<unsigned char*> buffers(n);
		for (std::size_t k = 0; k < n; ++k)
			buffers[k] = static_cast<unsigned char*>(maps[k]->mem(-1)->data());
		MemImage const& first = *maps[0]->mem(-1);
		std::size_t const voxels = static_cast<std::size_t>(first.numElements());

		// Structure k is label k + 1, in the sets of the overlap encoder as in the names: a set's bits are the
		// labels it holds, which is how every reader of the encoder takes them. A voxel's set is held as four
		// words (label l is bit l % 64 of word l / 64) and looked up by its hash; neighbouring voxels mostly
		// share their set, so a voxel whose set equals the one before takes that one's entry without a look-up.
		using Set = std::array<std::uint64_t, 4>;
		struct SetHash
		{
			std::size_t operator()(Set const& set) const
			{
				std::uint64_t h = 0x9E3779B97F4A7C15ull;
				for (std::uint64_t word : set)
					h = (h ^ word) * 0xFF51AFD7ED558CCDull;
				return static_cast<std::size_t>(h ^ (h >> 29));
			}
		};
		auto setAt = [&](std::size_t i) {
			Set set{};
			for (std::size_t k = 0; k < n; ++k)
				if (buffers[k][i])
					set[(k + 1) / 64] |= std::uint64_t(1) << ((k + 1) % 64);
			return set;
		};
		std::unordered_map<Set, std::size_t, SetHash> entryOf; // set -> its entry in sets and counts
		std::vector<Set> sets;
		std::vector<std::size_t> counts;
		// The entry of each voxel's set in turn, made on first sight.
		auto forEachVoxelEntry = [&](auto&& visit) {
			Set previous{};
			std::size_t previousEntry = SIZE_MAX;
			for (std::size_t i = 0; i < voxels; ++i)
			{
				Set const set = setAt(i);
				if (previousEntry == SIZE_MAX || set != previous)
				{
					auto const [it, added] = entryOf.try_emplace(set, sets.size());
					if (added)
					{
						sets.push_back(set);
						counts.push_back(0);
					}
					previous = set;
					previousEntry = it->second;
				}
				visit(i, previousEntry);
			}
		};
		forEachVoxelEntry([&](std::size_t, std::size_t entry) { ++counts[entry]; });
		std::size_t maxOverlap = 0;
		for (Set const& set : sets)
		{
			std::size_t bits = 0;
			for (std::uint64_t word : set)
				bits += static_cast<std::size_t>(__builtin_popcountll(word));
			maxOverlap = std::max(maxOverlap, bits);
		}
		VEXALUMA_LOG(Log::Level::Info, "", "{} labels, maximum simultaneously overlapping {}, different configs {}", n,
			maxOverlap, sets.size());

		// Sets of equal count keep the order of the sets taken as 256-bit numbers (label 255 the highest bit).
		// Background always keeps 0, even where every voxel lies in some structure: a structure's voxels must
		// never turn into background.
		Set const empty{};
		std::vector<std::size_t> ranked; // entries, by rank
		for (std::size_t e = 0; e < sets.size(); ++e)
			if (sets[e] != empty)
				ranked.push_back(e);
		std::sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
			if (counts[a] != counts[b])
				return counts[a] > counts[b];
			return std::lexicographical_compare(sets[a].rbegin(), sets[a].rend(), sets[b].rbegin(), sets[b].rend());
		});
		// The background's rank 0, held by the empty set's entry or by none.
		auto const emptyEntry = entryOf.find(empty);
		ranked.insert(ranked.begin(), emptyEntry != entryOf.end() ? emptyEntry->second : SIZE_MAX);
		if (ranked.size() > 256)
			VEXALUMA_LOG(Log::Level::Warning, "",
				"{} overlap combinations do not fit an 8-bit label map; the voxels of the {} rarest become background.",
				ranked.size() - 1, ranked.size() - 256);
		std::vector<unsigned char> pixelOf(sets.size(), 0);
		for (std::size_t r = 1; r < ranked.size() && r <= 255; ++r)
			pixelOf[ranked[r]] = static_cast<unsigned char>(r);
		forEachVoxelEntry([&](std::size_t i, std::size_t entry) { buffers[0][i] = pixelOf[entry]; });
		auto const asBitset = [](Set const& set) {
			std::bitset<256> bits;
			for (std::size_t l = 0; l < 256; ++l)
				if ((set[l / 64] >> (l % 64)) & 1u)
					bits.set(l);
			return bits;
		};

		SharedImageSet& combined = *maps[0];
		auto& labels = combined.components().getOrCreate<LabelDataComponent>();
		for (std::size_t k = 0; k < n; ++k)
		{
			auto const& [structure, component] = pairs[k];
			labels.setLabelName(static_cast<int>(k) + 1, structure->name());
			labels.setLabelColor(
				static_cast<int>(k) + 1, component->color[0], component->color[1], component->color[2], 1.0);
		}
		labels.setOverlapEncoder(std::make_unique<LabelOverlapEncoder>());
		for (std::size_t r = 1; r < ranked.size() && r <= 255; ++r)
			labels.overlapEncoder()->setPixelValue(static_cast<std::uint8_t>(r), asBitset(sets[ranked[r]]));
		combined.setName(m_referenceVolume->name() + " RT Struct");
		m_output.add(std::move(maps[0]));
	}
	else
	{
		if (type == CombinedLabelMap && maps.size() > 255)
			VEXALUMA_LOG(Log::Level::Info, "",
				"{} structures are too many for one combined label map; each gets its own.", maps.size());
		for (auto& map : maps)
			m_output.add(std::move(map));
	}
	m_status = 0;
}

} // namespace Vexaluma
