// Starts the plug-in as a headless host does (dlopen through the plug-in manager, the algorithms listed) and
// reports what the start left behind: the libraries it mapped that only some runs use, and whether the
// toolkit's dictionary was read. This program links only the framework and the toolkit's data library, so that
// everything else it maps came with the plug-in.
//
// Usage: vexaluma_test_headless_start <plug-in> <dictionary>; DCMDICTPATH must name <dictionary>, which must
// not exist yet. The program writes it after the start: only a dictionary read after that knows its entry.
#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Plugin/PluginManager.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <fstream>
#include <iostream>
#include <string>

namespace {

// Libraries of roads a start does not take: the widget toolkit (option panels) and the HTTP library with the
// TLS stacks under it.
constexpr char const* kOnDemand[] = {"libVexalumaFrameworkGui", "libQt5Widgets", "libQt5Gui", "libGL", "libX11",
	"libcurl", "libssl", "libgnutls", "libldap"};

constexpr unsigned short kProbeGroup = 0x0099;
constexpr unsigned short kProbeElement = 0x0001;

} // namespace

int main(int argc, char** argv)
{
	if (argc != 3)
	{
		std::cerr << "usage: vexaluma_test_headless_start <plug-in> <dictionary>\n";
		return 1;
	}
	using namespace Vexaluma;
	if (!PluginManager::get().loadPlugin(Filesystem::Path(argv[1])))
		return 2;
	std::size_t algorithms = 0;
	for (AlgorithmFactory const* factory : FactoryRegistry::get().getAlgorithmFactories())
		algorithms += factory->algorithmDescriptors().size();
	std::cout << "algorithms " << algorithms << "\n";

	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line))
	{
		std::string::size_type const slash = line.rfind('/');
		if (slash == std::string::npos)
			continue;
		std::string const file = line.substr(slash + 1);
		for (char const* prefix : kOnDemand)
			if (file.rfind(prefix, 0) == 0)
				std::cout << "mapped " << file << "\n";
	}

	std::ofstream(argv[2]) << "(0099,0001)\tLO\tHeadlessStartProbe\t1\tprobe\n";
	// The first DICOM road readies the toolkit: the plug-in's private entry joins the dictionary then.
	auto algorithm = FactoryRegistry::get().instantiateIoAlgorithm("DICOM.DicomIOAlgorithmFile", DataList());
	std::cout << "created " << (algorithm ? "yes" : "no") << "\n";
	std::cout << "probe " << DcmTag(kProbeGroup, kProbeElement).getTagName() << "\n";
	std::cout << "private " << DcmTag(0x1723, 0x1000, "Vexaluma").getTagName() << "\n";
	return 0;
}
