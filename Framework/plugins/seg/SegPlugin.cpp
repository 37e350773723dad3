// The "Seg" companion plug-in: "Seg.LabelToMesh" turns a label map into one surface mesh per label value
// present, made of the faces between a label's voxels and the rest, in world coordinates.
#include <VexalumaFramework/Algorithm/Algorithm.h>
#include <VexalumaFramework/Config/Parameter.h>
#include <VexalumaFramework/Data/Mesh.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Plugin/PluginAutoRegistrationGuard.h>
#include <VexalumaFramework/Plugin/VexalumaLibPlugin.h>

#include <set>

namespace {

using namespace Vexaluma;

class LabelToMesh : public Algorithm
{
public:
	explicit LabelToMesh(SharedImageSet const* labelMap)
		: m_labelMap(labelMap)
	{}

	/// One label map (modality Label, 8-bit).
	static bool createCompatible(DataList const& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		SharedImageSet* set = data.getImage(Data::Kind::Unknown, Data::Modality::Label);
		if (!set || !dynamic_cast<TypedImage<unsigned char> const*>(set->mem(-1)))
			return false;
		if (out)
			*out = new LabelToMesh(set);
		return true;
	}

	void compute() override
	{
		m_output.clear();
		auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(m_labelMap->mem(-1));
		SharedImage const* shared = m_labelMap->get(-1);
		if (!image || !shared || image->channels() != 1)
		{
			m_status = 1;
			return;
		}
		int const w = image->width(), h = image->height(), s = image->slices();
		unsigned char const* v = image->pointer();
		auto at = [&](int x, int y, int z) -> int {
			if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= s)
				return 0;
			return v[(std::size_t(z) * h + y) * w + x];
		};
		std::set<int> labels;
		for (std::size_t i = 0; i < image->numElements(); ++i)
			if (v[i])
				labels.insert(v[i]);
		for (int label : labels)
		{
			std::vector<Eigen::Vector3d> vertices;
			std::vector<Eigen::Vector3i> faces;
			for (int z = 0; z < s; ++z)
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
					{
						if (at(x, y, z) != label)
							continue;
						for (int axis = 0; axis < 3; ++axis)
							for (int side : {-1, 1})
							{
								Eigen::Vector3i n(x, y, z);
								n[axis] += side;
								if (at(n.x(), n.y(), n.z()) == label)
									continue;
								// The face between the voxel and its neighbour, as two triangles.
								int const u = (axis + 1) % 3, t = (axis + 2) % 3;
								int const base = int(vertices.size());
								for (auto const& corner : {Eigen::Vector2d(-0.5, -0.5), Eigen::Vector2d(0.5, -0.5),
										 Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(-0.5, 0.5)})
								{
									Eigen::Vector3d p(x, y, z);
									p[axis] += 0.5 * side;
									p[u] += corner.x();
									p[t] += corner.y();
									vertices.push_back(shared->pixelToWorld(p));
								}
								faces.emplace_back(base, base + 1, base + 2);
								faces.emplace_back(base, base + 2, base + 3);
							}
					}
			auto mesh = std::make_unique<Mesh>();
			mesh->setGeometry(std::move(vertices), std::move(faces));
			mesh->setName(m_labelMap->name());
			m_output.add(std::move(mesh));
		}
		m_status = m_output.empty() ? 1 : 0;
	}

	OwningDataList takeOutput() override { return std::move(m_output); }

	Parameter<bool> labelMapMode{"Label Map Mode", true, this};

private:
	SharedImageSet const* m_labelMap;
	OwningDataList m_output;
};

class SegFactory : public AlgorithmFactory
{
public:
	SegFactory()
		: AlgorithmFactory("Seg", true)
	{
		registerAlgorithm<LabelToMesh>("LabelToMesh", "Segmentation;Label Map to Mesh");
	}
};

class SegPlugin : public VexalumaLibPlugin
{
public:
	static char const* id() { return "VexalumaFramework.Seg"; }
	std::string author() const override { return "VexalumaFramework"; }
	int init() override
	{
		registerFactories(std::make_unique<SegFactory>(), nullptr, nullptr);
		return 0;
	}
};

PluginAutoRegistrationGuard g_guard(&SegPlugin::id);

} // namespace

extern "C" {
__attribute__((visibility("default"))) char const* vexalumaPluginDescriptor =
	"__VEXALUMA_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=1.0";
__attribute__((visibility("default"))) char const* vexalumaPluginId()
{
	return SegPlugin::id();
}
__attribute__((visibility("default"))) Vexaluma::PluginBase* vexalumaCreatePlugin()
{
	return new SegPlugin();
}
}
