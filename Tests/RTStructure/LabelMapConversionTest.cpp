// Label maps to RT structures and back: the outlines of each label, the round trip back to the same voxels,
// the label map outputs (separate, combined with overlaps, mesh) and the refused inputs.
#include "RTTestSupport.h"

#include <Common/LogCapture.h>
#include <Dicom/LabelMapToRTStructure.h>
#include <Dicom/RTStructureToLabelMap.h>

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Data/Mesh.h>
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Plugin/PluginManager.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

using namespace Vexaluma;
using Dicom::RTStructureDataComponent;
using Contour = RTStructureDataComponent::Contour;

namespace {

// Returns the voxel memory as bytes. It is only used on 8-bit maps, indexed as x + width × (y +
// height × z).
unsigned char* voxels(SharedImageSet& set)
{
	return static_cast<unsigned char*>(set.mem(-1)->data());
}

// The spacing is anisotropic and the origin is not zero, so world and pixel coordinates differ,
// and the outline tests have to go through worldToPixel.
std::unique_ptr<SharedImageSet> labelMap(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing = {0.8, 1.1, 2.5},
	Eigen::Vector3d const& origin = {-12.0, 30.5, 7.25})
{
	return Vexaluma::Test::makeVolume(size, spacing, origin, Data::Modality::Label, true);
}

// Runs LabelMapToRTStructure and takes ownership of every output as a PointCloud. The static_cast
// assumes each output is one. status is written only when a pointer is given.
std::vector<std::unique_ptr<PointCloud>> toStructures(SharedImageSet const& map, int* status = nullptr)
{
	LabelMapToRTStructure algorithm(&map);
	algorithm.compute();
	if (status)
		*status = algorithm.status();
	std::vector<std::unique_ptr<PointCloud>> out;
	for (auto& d : algorithm.takeOutput().release())
		out.emplace_back(static_cast<PointCloud*>(d.release()));
	return out;
}

// These are non-owning pointers for the RTStructureToLabelMap constructor, so the unique_ptrs must
// outlive the algorithm.
std::vector<PointCloud*> raw(std::vector<std::unique_ptr<PointCloud>> const& clouds)
{
	std::vector<PointCloud*> out;
	for (auto const& c : clouds)
		out.push_back(c.get());
	return out;
}

// Runs the algorithm and takes ownership of its outputs as image sets. An empty vector means the
// run handed out nothing, which the failure and mesh tests rely on.
std::vector<std::unique_ptr<SharedImageSet>> toLabelMaps(RTStructureToLabelMap& algorithm)
{
	algorithm.compute();
	std::vector<std::unique_ptr<SharedImageSet>> out;
	for (auto& d : algorithm.takeOutput().release())
		out.emplace_back(static_cast<SharedImageSet*>(d.release()));
	return out;
}

} // namespace

TEST(LabelMapToRTStructure, OutlinesPerLabel)
{
	// The map has 6 columns, 5 rows and 2 slices.
	auto map = labelMap({6, 5, 2});
	unsigned char* v = voxels(*map);
	v[0] = 7; // a corner voxel of slice 0, touching two borders
	// The index is 6 × 5 + 2 × 6 + 3 = 45, which is slice 1, row 2, column 3: the centre (3, 2, 1)
	// expected below for label 3.
	v[6 * 5 + 2 * 6 + 3] = 3; // one voxel inside slice 1
	auto& labels = map->components().getOrCreate<LabelDataComponent>();
	labels.setLabelName(7, "seven");
	// Label 3 gets no colour, so its structure is expected to have colour (0, 0, 0).
	labels.setLabelColor(7, 0.25, 0.5, 0.75, 1.0);
	auto& info = map->components().getOrCreate<ImageInfoDataComponent>();
	info.frameOfReferenceUID = "1.2.3.9";
	info.patientName = "Label^Map";

	// The status starts at -5, so reading 0 proves that toStructures wrote it.
	int status = -5;
	auto clouds = toStructures(*map, &status);
	EXPECT_EQ(status, 0);
	// There is one structure per non-zero label, and expected[] lists label 3 before label 7, in
	// the order the outputs come.
	ASSERT_EQ(clouds.size(), 2u);
	struct Expect
	{
		Eigen::Vector3d color;
		Eigen::Vector3d centre; // pixel coordinates of the voxel
	};
	Expect const expected[] = {{{0, 0, 0}, {3, 2, 1}}, {{0.25, 0.5, 0.75}, {0, 0, 0}}};
	SharedImage const& image = *map->get(-1);
	for (std::size_t i = 0; i < 2; ++i)
	{
		PointCloud const& cloud = *clouds[i];
		EXPECT_EQ(cloud.name(), "");
		auto const* component = cloud.components().get<RTStructureDataComponent>();
		ASSERT_NE(component, nullptr);
		EXPECT_EQ(component->color, expected[i].color);
		EXPECT_EQ(component->referencedFrameOfReferenceUID, "1.2.3.9");
		EXPECT_EQ(component->generationAlgorithm, RTStructureDataComponent::NONE);
		ASSERT_NE(cloud.components().get<ImageInfoDataComponent>(), nullptr);
		EXPECT_EQ(cloud.components().get<ImageInfoDataComponent>()->patientName, "Label^Map");
		// One closed diamond around the voxel, also at the border, without a repeated point.
		ASSERT_EQ(component->contours.size(), 1u);
		EXPECT_EQ(component->contours[0], (Contour{0, 4, Contour::CLOSED_PLANAR}));
		ASSERT_EQ(cloud.points().size(), 4u);
		for (auto const& world : cloud.points())
		{
			Eigen::Vector3d const pixel = image.worldToPixel(world);
			EXPECT_NEAR(pixel.z(), expected[i].centre.z(), 1e-9);
			// Each point lies 0.5 from the voxel centre in x plus y, so the four points are the
			// midpoints of the voxel's edges. For label 3 they are (3.5, 2), (3, 2.5), (2.5, 2)
			// and (3, 1.5).
			EXPECT_NEAR((pixel - expected[i].centre).head<2>().lpNorm<1>(), 0.5, 1e-9);
		}
	}
}

TEST(LabelMapToRTStructure, RoundTripGivesTheSameVoxels)
{
	// Random blobs with holes, corner contacts and border contacts: outlines burnt back give every voxel.
	auto map = labelMap({23, 17, 4});
	// A fixed seed makes every run build the same map.
	std::mt19937 random(7);
	unsigned char* v = voxels(*map);
	for (std::size_t i = 0; i < 23 * 17 * 4; ++i)
		v[i] = random() % 3 == 0 ? static_cast<unsigned char>(1 + random() % 2) : 0;
	auto clouds = toStructures(*map);
	ASSERT_EQ(clouds.size(), 2u);
	// The original map serves as the reference volume, so the burnt maps share its grid and can be
	// compared voxel for voxel.
	RTStructureToLabelMap back(raw(clouds), map.get());
	back.outputType = RTStructureToLabelMap::SeparateLabelMaps;
	auto maps = toLabelMaps(back);
	ASSERT_EQ(maps.size(), 2u);
	for (int label = 1; label <= 2; ++label)
	{
		unsigned char const* got = voxels(*maps[std::size_t(label - 1)]);
		for (std::size_t i = 0; i < 23 * 17 * 4; ++i)
			ASSERT_EQ(got[i] == label, v[i] == label) << "label " << label << " voxel " << i;
	}
}

TEST(LabelMapToRTStructure, RefusedInputs)
{
	auto ct = Vexaluma::Test::makeVolume({4, 4, 1}, {1, 1, 1}, {0, 0, 0}, Data::Modality::CT, false);
	auto wide = Vexaluma::Test::makeVolume({4, 4, 1}, {1, 1, 1}, {0, 0, 0}, Data::Modality::Label, false); // 16-bit
	auto encoded = labelMap({4, 4, 1});
	// The volume is an 8-bit, one-channel label map, so the attached overlap encoder is the only
	// reason it is refused.
	encoded->components().getOrCreate<LabelDataComponent>().setOverlapEncoder(std::make_unique<LabelOverlapEncoder>());
	auto twoChannels =
		std::make_unique<SharedImageSet>(std::shared_ptr<Image>(TypedImage<unsigned char>::zeros(4, 4, 1, 2)));
	twoChannels->setModality(Data::Modality::Label);
	struct Case
	{
		SharedImageSet const* input;
		char const* message;
	};
	Case const cases[] = {
		{ct.get(), "This algorithm only works with labelmaps"},
		{wide.get(), "Labelmap must be 8-bit"},
		{encoded.get(), "Labelmaps with overlapEncoder are currently not supported"},
		{twoChannels.get(), "Labelmap must have one channel"},
	};
	for (auto const& c : cases)
	{
		Vexaluma::Test::LogCapture log;
		int status = 0;
		EXPECT_TRUE(toStructures(*c.input, &status).empty());
		// Each refused input gives status 2 and exactly one error logged under the algorithm's
		// name.
		EXPECT_EQ(status, 2) << c.message;
		EXPECT_EQ(log.count(Log::Level::Error, "LabelMapToRTStructure", c.message), 1u) << c.message;
	}
	DataList two;
	two.add(encoded.get());
	two.add(ct.get());
	// createCompatible accepts only a list of one label map. Two entries or a single CT volume are
	// refused. The encoded map is accepted here even though compute refuses it above.
	EXPECT_FALSE(LabelMapToRTStructure::createCompatible(two, nullptr));
	DataList one;
	one.add(ct.get());
	EXPECT_FALSE(LabelMapToRTStructure::createCompatible(one, nullptr));
	DataList label;
	label.add(encoded.get());
	Algorithm* made = nullptr;
	EXPECT_TRUE(LabelMapToRTStructure::createCompatible(label, &made));
	// A successful createCompatible gives the caller ownership of the new algorithm.
	delete made;
}

TEST(RTStructureToLabelMap, SeparateMapsAndLabelValues)
{
	auto volume = Vexaluma::Test::makeVolume({8, 8, 3}, {1, 1, 1}, {0, 0, 0});
	volume->setName("CT");
	auto a = Vexaluma::Test::makeStructure("a", {{{1, 1, 1}, {4, 1, 1}, {4, 4, 1}, {1, 4, 1}}});
	auto b = Vexaluma::Test::makeStructure("b", {{{2, 2, 1}, {6, 2, 1}, {6, 6, 1}, {2, 6, 1}}});
	auto empty = Vexaluma::Test::makeStructure("empty", {});
	a->components().get<RTStructureDataComponent>()->color = {1, 0, 0};
	empty->components().get<RTStructureDataComponent>()->color = {0, 1, 0};
	a->components().getOrCreate<ImageInfoDataComponent>().patientName = "P";

	RTStructureToLabelMap algorithm({a.get(), nullptr, b.get(), empty.get()}, volume.get());
	std::vector<int> initial = algorithm.labelValues;
	// The defaults count up from 1, one value for each entry of the list, the null entry included.
	EXPECT_EQ(initial, (std::vector<int>{1, 2, 3, 4}));
	// There are two values for three structures: a gets 5, while b and empty both get 9, so the
	// last value is reused.
	algorithm.labelValues = std::vector<int>{5, 9};
	algorithm.outputType = RTStructureToLabelMap::SeparateLabelMaps;
	auto maps = toLabelMaps(algorithm);
	EXPECT_EQ(algorithm.status(), 0);
	// The null entry produces no map, which leaves three maps.
	ASSERT_EQ(maps.size(), 3u);
	int const values[] = {5, 9, 9};
	char const* names[] = {"a", "b", "empty"};
	for (std::size_t k = 0; k < 3; ++k)
	{
		SharedImageSet const& map = *maps[k];
		EXPECT_EQ(map.name(), names[k]);
		EXPECT_EQ(map.modality(), Data::Modality::Label);
		EXPECT_EQ(map.matrix(), volume->matrix());
		auto const* labels = map.components().get<LabelDataComponent>();
		ASSERT_NE(labels, nullptr);
		ASSERT_TRUE(labels->labelConfig(values[k]));
		EXPECT_EQ(labels->labelConfig(values[k])->name, names[k]);
		unsigned char const* v = static_cast<unsigned char const*>(map.mem(-1)->data());
		std::size_t inside = 0;
		for (int i = 0; i < 8 * 8 * 3; ++i)
			inside += v[i] == values[k];
		// Edges at x = 4 and y = 4 stay out of the fill, so a covers 3 × 3 = 9 voxels of slice 1
		// and b covers 4 × 4 = 16.
		EXPECT_EQ(inside, k == 0 ? 9u : k == 1 ? 16u : 0u) << names[k];
	}
	// The RGB colour of the structure gets an alpha of 1.
	EXPECT_EQ(maps[0]->components().get<LabelDataComponent>()->labelConfig(5)->color, Eigen::Vector4d(1, 0, 0, 1));
	// The structure without contours is named but not coloured.
	EXPECT_EQ(maps[2]->components().get<LabelDataComponent>()->labelConfig(9)->color, Eigen::Vector4d::Zero());
	ASSERT_NE(maps[0]->components().get<ImageInfoDataComponent>(), nullptr);
	// Image info is copied only from a structure that has it, and only a has it.
	EXPECT_EQ(maps[1]->components().get<ImageInfoDataComponent>(), nullptr);
}

TEST(RTStructureToLabelMap, CombinedMapEncodesOverlaps)
{
	auto volume = Vexaluma::Test::makeVolume({8, 8, 1}, {1, 1, 1}, {0, 0, 0});
	volume->setName("CT");
	auto a = Vexaluma::Test::makeStructure(
		"a", {{{-0.5, -0.5, 0}, {4.5, -0.5, 0}, {4.5, 2.5, 0}, {-0.5, 2.5, 0}}}); // 5x3 = 15
	auto b = Vexaluma::Test::makeStructure(
		"b", {{{2.5, -0.5, 0}, {4.5, -0.5, 0}, {4.5, 5.5, 0}, {2.5, 5.5, 0}}}); // 2x6 = 12
	a->components().get<RTStructureDataComponent>()->color = {1, 0, 0};
	b->components().get<RTStructureDataComponent>()->color = {0, 0, 1};
	Vexaluma::Test::LogCapture log;
	RTStructureToLabelMap algorithm({a.get(), b.get()}, volume.get());
	auto maps = toLabelMaps(algorithm);
	ASSERT_EQ(maps.size(), 1u);
	EXPECT_EQ(algorithm.status(), 0);
	// The four configurations are the empty set, {a}, {b} and {a, b}.
	EXPECT_EQ(
		log.count(Log::Level::Info, "", "2 labels, maximum simultaneously overlapping 2, different configs 4"), 1u);
	SharedImageSet const& map = *maps[0];
	// The combined map is named after the reference volume with " RT Struct" appended.
	EXPECT_EQ(map.name(), "CT RT Struct");
	// {a} 9 voxels, {b} 6, {a, b} 6: ranks 1, then 2 and 3 for the two of equal count.
	auto const* labels = map.components().get<LabelDataComponent>();
	ASSERT_TRUE(labels && labels->overlapEncoder());
	// The sets hold the structures' labels: a is label 1, b label 2.
	std::bitset<256> onlyA, onlyB, both;
	onlyA.set(1);
	onlyB.set(2);
	both.set(1);
	both.set(2);
	auto const* encoder = labels->overlapEncoder();
	EXPECT_EQ(encoder->labelValues(), (std::vector<int>{1, 2}));
	ASSERT_EQ(encoder->entries().size(), 3u);
	EXPECT_EQ(encoder->labels(1), onlyA);
	unsigned char const* v = static_cast<unsigned char const*>(map.mem(-1)->data());
	// Voxel (0, 0) is only in a, whose 9 voxels make it the largest set and so rank 1. Voxel (3,
	// 0) is in both, voxel (3, 4) only in b, and voxel (7, 7) in neither, which gives 0.
	EXPECT_EQ(v[0], 1);
	EXPECT_EQ(encoder->labels(v[3]), both);
	EXPECT_EQ(encoder->labels(v[4 * 8 + 3]), onlyB);
	EXPECT_EQ(v[7 * 8 + 7], 0);
	EXPECT_EQ(labels->labelConfig(1)->name, "a");
	EXPECT_EQ(labels->labelConfig(2)->color, Eigen::Vector4d(0, 0, 1, 1));
}

TEST(RTStructureToLabelMap, CombinedMapRanksEqualCountsByTheirLabels)
{
	// Sets of equal count rank as binary numbers of their labels (label 1 the lowest bit), whichever labels they
	// hold; past 255 sets the rest become background.
	struct Case
	{
		char const* what;
		Eigen::Vector3i size;
		int structureCount;
		/// The structures (0-based) that cover voxel i of the slice.
		std::function<bool(int structure, int voxel)> covers;
		std::vector<std::vector<int>> labelsByRank; // ranks 1, 2, ...: the labels of their sets (checked up to 4)
		std::function<int(int voxel)> value;
		std::size_t entries; // of the overlap encoder
		char const* info;
		char const* warning;
	};
	// Labels on either side of the 64-bit boundaries and the highest: voxel 3 holds all three.
	std::vector<int> const far{63, 64, 199};
	// First case: 32 × 16 = 512 voxels, and voxel i lies in structure k when bit k of i is set, so
	// every one of the 512 sets has exactly one voxel. Ranked as binary numbers, rank r is voxel
	// r: for example rank 3 = 0b11 = {1, 2}. Only 255 values fit, so voxels 256 to 511 become 0.
	// Second case: voxels 0 to 2 hold labels 64, 65 and 200 alone, and voxel 3 holds all three,
	// whose binary number is the highest.
	Case const cases[] = {
		{"bit k of the voxel index puts it in structure k: 511 sets of one voxel", {32, 16, 1}, 9,
			[](int k, int i) { return ((i >> k) & 1) != 0; }, {{1}, {2}, {1, 2}, {3}},
			[](int i) { return i <= 255 ? i : 0; }, 255, "9 labels, maximum simultaneously overlapping 9, different configs 512",
			"511 overlap combinations do not fit an 8-bit label map; the voxels of the 256 rarest become background."},
		{"200 structures, three of them used", {4, 1, 1}, 200,
			[&far](int k, int i) { return i == 3 ? std::count(far.begin(), far.end(), k) != 0 : k == far[std::size_t(i)]; },
			{{64}, {65}, {200}, {64, 65, 200}}, [](int i) { return i + 1; }, 4,
			"200 labels, maximum simultaneously overlapping 3, different configs 4", nullptr},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto volume = Vexaluma::Test::makeVolume(c.size, {1, 1, 1}, {0, 0, 0});
		int const columns = c.size.x(), voxelCount = c.size.x() * c.size.y();
		std::vector<std::unique_ptr<PointCloud>> owned;
		for (int k = 0; k < c.structureCount; ++k)
		{
			// One square contour around each voxel the structure covers.
			Vexaluma::Test::Contours contours;
			for (int i = 0; i < voxelCount; ++i)
				if (c.covers(k, i))
				{
					// This is the centre of voxel i, so the square ±0.5 around it covers exactly
					// that voxel.
					double const x = i % columns, y = i / columns;
					contours.push_back(
						{{x - 0.5, y - 0.5, 0}, {x + 0.5, y - 0.5, 0}, {x + 0.5, y + 0.5, 0}, {x - 0.5, y + 0.5, 0}});
				}
			// Labels default to k + 1, so structure k carries label k + 1, the label that bit k of
			// the voxel index stands for.
			owned.push_back(Vexaluma::Test::makeStructure("s" + std::to_string(k + 1), contours));
		}
		Vexaluma::Test::LogCapture log;
		RTStructureToLabelMap algorithm(raw(owned), volume.get());
		auto maps = toLabelMaps(algorithm);
		ASSERT_EQ(maps.size(), 1u);
		EXPECT_EQ(log.count(Log::Level::Info, "", c.info), 1u);
		if (c.warning)
		{
			EXPECT_EQ(log.count(Log::Level::Warning, "", c.warning), 1u);
		}
		unsigned char const* v = voxels(*maps[0]);
		for (int i = 0; i < voxelCount; ++i)
			ASSERT_EQ(v[i], c.value(i)) << "voxel " << i;
		auto const* encoder = maps[0]->components().get<LabelDataComponent>()->overlapEncoder();
		ASSERT_NE(encoder, nullptr);
		EXPECT_EQ(encoder->entries().size(), c.entries);
		for (std::size_t r = 0; r < c.labelsByRank.size(); ++r)
		{
			std::bitset<256> expected;
			for (int label : c.labelsByRank[r])
				expected.set(std::size_t(label));
			// Encoder values are 8-bit, and rank r + 1 is looked up for entry r.
			EXPECT_EQ(encoder->labels(static_cast<std::uint8_t>(r + 1)), expected) << "rank " << r + 1;
		}
	}
}

TEST(RTStructureToLabelMap, FullyCoveredVolumeKeepsBackgroundFree)
{
	// Every voxel lies in a structure: none of them may become 0.
	auto volume = Vexaluma::Test::makeVolume({4, 4, 1}, {1, 1, 1}, {0, 0, 0});
	// a covers all 16 voxels and b covers columns 0 and 1. That leaves the sets {a} and {a, b}
	// with 8 voxels each and no empty voxel, so there are only two entries and no set is pushed to
	// 0.
	auto a = Vexaluma::Test::makeStructure("a", {{{-1, -1, 0}, {5, -1, 0}, {5, 5, 0}, {-1, 5, 0}}});
	auto b = Vexaluma::Test::makeStructure("b", {{{-1, -1, 0}, {1.5, -1, 0}, {1.5, 5, 0}, {-1, 5, 0}}});
	RTStructureToLabelMap algorithm({a.get(), b.get()}, volume.get());
	auto maps = toLabelMaps(algorithm);
	ASSERT_EQ(maps.size(), 1u);
	unsigned char const* v = static_cast<unsigned char const*>(maps[0]->mem(-1)->data());
	for (int i = 0; i < 16; ++i)
		EXPECT_NE(v[i], 0) << i;
	EXPECT_EQ(maps[0]->components().get<LabelDataComponent>()->overlapEncoder()->entries().size(), 2u);
}

TEST(RTStructureToLabelMap, OneStructureCombinedIsItsOwnMap)
{
	auto volume = Vexaluma::Test::makeVolume({4, 4, 1}, {1, 1, 1}, {0, 0, 0});
	auto a = Vexaluma::Test::makeStructure("only", {{{0.5, 0.5, 0}, {2.5, 0.5, 0}, {2.5, 2.5, 0}, {0.5, 2.5, 0}}});
	RTStructureToLabelMap algorithm({a.get()}, volume.get());
	// With a single structure the combined output is a plain map: it takes the structure's name
	// and its value 4 at voxel (1, 1), and has no overlap encoder.
	algorithm.labelValues = std::vector<int>{4};
	auto maps = toLabelMaps(algorithm);
	ASSERT_EQ(maps.size(), 1u);
	EXPECT_EQ(maps[0]->name(), "only");
	EXPECT_EQ(static_cast<unsigned char const*>(maps[0]->mem(-1)->data())[5], 4);
	EXPECT_EQ(maps[0]->components().get<LabelDataComponent>()->overlapEncoder(), nullptr);
}

TEST(RTStructureToLabelMap, FailuresAndCancellation)
{
	auto volume = Vexaluma::Test::makeVolume({4, 4, 2}, {1, 1, 1}, {0, 0, 0});
	// a has one triangle on each of the two slices, so one structure counts two contours.
	auto a = Vexaluma::Test::makeStructure("a", {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}}, {{0, 0, 1}, {2, 0, 1}, {2, 2, 1}}});
	PointCloud plain(0, 0, "plain");
	struct Case
	{
		std::vector<PointCloud*> structures;
		SharedImageSet const* volume;
		std::vector<int> values;
		int status;
		char const* message;
	};
	// An empty labelValues gives status 2. A missing reference volume gives 3, and so does a cloud
	// without an RT structure component, whose error names the cloud.
	Case const cases[] = {
		{{a.get()}, volume.get(), {}, 2, "labelValues must contain at least one label number."},
		{{a.get()}, nullptr, {1}, 3, "This algorithm requires a reference volume."},
		{{a.get(), &plain}, volume.get(), {1}, 3,
			"The plain is missing a RTStructureDataComponent. This is usually added by the DicomLoader. Maybe some other algorithm removed it?"},
	};
	for (auto const& c : cases)
	{
		Vexaluma::Test::LogCapture log;
		RTStructureToLabelMap algorithm(c.structures, c.volume);
		algorithm.labelValues = c.values;
		EXPECT_TRUE(toLabelMaps(algorithm).empty());
		EXPECT_EQ(algorithm.status(), c.status);
		EXPECT_EQ(log.count(Log::Level::Error, "", c.message), 1u) << c.message;
	}

	// Cancelled on the second contour: reported as cancelled, nothing handed out.
	struct CancelAtSecondStep : Progress
	{
		void onTaskChanged(TaskState const& state) override
		{
			// Cancels as soon as the progress reports step 2 or later.
			if (state.currentStep >= 2)
				cancel();
		}
	};
	CancelAtSecondStep progress;
	// Passing a twice gives four contours, so step 2 is reached.
	RTStructureToLabelMap algorithm({a.get(), a.get()}, volume.get());
	algorithm.setProgress(&progress);
	EXPECT_TRUE(toLabelMaps(algorithm).empty());
	EXPECT_EQ(algorithm.status(), RTStructureToLabelMap::statusCancelled);

	// Accepted without a volume; the run then asks for one until it is set.
	DataList data;
	data.add(a.get());
	Algorithm* made = nullptr;
	// A single RT structure is accepted without a reference volume.
	ASSERT_TRUE(RTStructureToLabelMap::createCompatible(data, &made));
	std::unique_ptr<RTStructureToLabelMap> created(static_cast<RTStructureToLabelMap*>(made));
	created->compute();
	// Without a volume the run fails with status 3, as in the missing-volume case above.
	EXPECT_EQ(created->status(), 3);
	created->setReferenceVolume(volume.get());
	created->compute();
	EXPECT_EQ(created->status(), 0);
	// After setReferenceVolume the input list holds the structure and the volume.
	EXPECT_EQ(created->inputData().size(), 2);
	DataList withPlain;
	withPlain.add(&plain);
	// A cloud without the RT structure component is refused, and so is an empty list.
	EXPECT_FALSE(RTStructureToLabelMap::createCompatible(withPlain, nullptr));
	EXPECT_FALSE(RTStructureToLabelMap::createCompatible(DataList(), nullptr));
}

TEST(RTStructureToLabelMap, MeshOutputNeedsTheMeshAlgorithm)
{
	auto volume = Vexaluma::Test::makeVolume({4, 4, 1}, {1, 1, 1}, {0, 0, 0});
	auto a = Vexaluma::Test::makeStructure("a", {{{0.5, 0.5, 0}, {2.5, 0.5, 0}, {2.5, 2.5, 0}}});
	Vexaluma::Test::LogCapture log;
	RTStructureToLabelMap algorithm({a.get(), a.get()}, volume.get());
	algorithm.outputType = RTStructureToLabelMap::MeshOutput;
	EXPECT_TRUE(toLabelMaps(algorithm).empty());
	// The missing mesh algorithm does not change the status. It logs one error, and the run hands
	// out nothing.
	EXPECT_EQ(algorithm.status(), 0);
	EXPECT_EQ(
		log.count(Log::Level::Error, "", "Meshes can only be generated if the 'Extract Mesh' algorithm is available."),
		1u);
}

#ifdef VEXALUMA_SEG_PLUGIN
TEST(RTStructureToLabelMap, MeshOutputThroughTheSegPlugin)
{
	// The plugin path comes from the build definition that also enables this test.
	ASSERT_TRUE(PluginManager::get().loadPlugin(Filesystem::Path(VEXALUMA_SEG_PLUGIN)));
	auto volume = Vexaluma::Test::makeVolume({6, 6, 2}, {1, 1, 1}, {0, 0, 0});
	auto a = Vexaluma::Test::makeStructure(
		"a", {{{0.5, 0.5, 0}, {2.5, 0.5, 0}, {2.5, 2.5, 0}, {0.5, 2.5, 0}}}); // 2 x 2 voxels
	auto empty = Vexaluma::Test::makeStructure("empty", {});
	auto b =
		Vexaluma::Test::makeStructure("b", {{{2.5, 2.5, 1}, {3.5, 2.5, 1}, {3.5, 3.5, 1}, {2.5, 3.5, 1}}}); // 1 voxel
	Vexaluma::Test::LogCapture log;
	RTStructureToLabelMap algorithm({a.get(), empty.get(), b.get()}, volume.get());
	algorithm.outputType = RTStructureToLabelMap::MeshOutput;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	auto meshes = algorithm.takeOutput().extractAll<Mesh>();
	// The structure without contours yields no mesh and logs an error, while the other two meshes
	// are still produced.
	ASSERT_EQ(meshes.size(), 2u);
	EXPECT_EQ(meshes[0]->name(), "a");
	EXPECT_EQ(meshes[1]->name(), "b");
	// The 2 × 2 × 1 block has 4 top, 4 bottom and 8 side faces, two triangles each. The single
	// voxel of b has 6 faces, or 12 triangles.
	EXPECT_EQ(meshes[0]->faces().size(), 2u * 16u); // the surface of a 2 x 2 x 1 block: 16 voxel faces
	EXPECT_EQ(meshes[1]->faces().size(), 2u * 6u);
	EXPECT_EQ(log.count(Log::Level::Error, "", "Mesh generation failed for empty"), 1u);
	// Unloading keeps the plugin out of the tests that run after this one.
	PluginManager::get().unloadAll();
}
#endif
