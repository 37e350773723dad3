#include "ExtensionFixtures.h"

#include "Common/TestData.h"

#include "Dicom/DicomIOD.h"
#include "Dicom/DicomLoader.h"

#include <VexalumaFramework/Factory/DataComponentFactory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace Vexaluma::Dicom::Test {

std::string makeClinicalTrialSeries(bool implicitVR);

using Vexaluma::Test::makeScratchDir;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::shellQuote;

std::vector<std::string> filePaths(std::string const& folder)
{
	std::vector<std::string> paths;
	for (auto const& entry : std::filesystem::directory_iterator(folder))
		if (entry.is_regular_file())
			paths.push_back(entry.path().string());
	std::sort(paths.begin(), paths.end());
	return paths;
}

std::string clinicalTrialSeries(bool implicitVR)
{
	// Made once per run: several tests read the same copies.
	static std::string made[2];
	std::string& series = made[implicitVR ? 1 : 0];
	if (series.empty())
		series = makeClinicalTrialSeries(implicitVR);
	return series;
}

std::string makeClinicalTrialSeries(bool implicitVR)
{
	std::string const dir = makeScratchDir(implicitVR ? "ct5n-trial-implicit" : "ct5n-trial-explicit");
	// dcmodify needs the attributes that the installed dictionary lacks to build the sequence items.
	std::string const dictionary = dir + "/extra.dic";
	{
		std::ofstream out(dictionary);
		out << "(0012,0022)\tLO\tIssuerOfClinicalTrialProtocolID\t1\tlocal\n"
			   "(0012,0023)\tSQ\tOtherClinicalTrialProtocolIDsSequence\t1\tlocal\n"
			   "(0012,0032)\tLO\tIssuerOfClinicalTrialSiteID\t1\tlocal\n"
			   "(0012,0041)\tLO\tIssuerOfClinicalTrialSubjectID\t1\tlocal\n"
			   "(0012,0043)\tLO\tIssuerOfClinicalTrialSubjectReadingID\t1\tlocal\n";
	}
	std::string const systemDictionary = runCommand("ls /usr/share/libdcmtk*/dicom.dic | head -1");
	std::string const dictPath = systemDictionary.substr(0, systemDictionary.find('\n')) + ":" + dictionary;
	std::string const series = dir + "/series";
	std::filesystem::create_directories(series);
	for (std::string const& source : filePaths(ct5nFolder()))
	{
		std::string const name = std::filesystem::path(source).filename().string();
		std::string const target = series + "/" + name;
		std::filesystem::copy_file(source, implicitVR ? dir + "/" + name : target);
		std::string const edited = implicitVR ? dir + "/" + name : target;
		int code = 0;
		std::string const output = runCommand("DCMDICTPATH=" + shellQuote(dictPath) +
				" dcmodify -nb -i '(0012,0010)=Sponsor' -i '(0012,0020)=PROT-7' -i '(0012,0021)=Protocol Seven'"
				" -i '(0012,0022)=Issuer P' -i '(0012,0030)=SITE-3' -i '(0012,0031)=Site Three' -i '(0012,0032)=Issuer S'"
				" -i '(0012,0040)=SUBJ-42' -i '(0012,0041)=Issuer J' -i '(0012,0042)=READ-1' -i '(0012,0043)=Issuer R'"
				" -i '(0012,0081)=Committee' -i '(0012,0082)=APP-9'"
				" -i '(0012,0023)[0].(0012,0020)=OTHER-1' -i '(0012,0023)[0].(0012,0022)=Other Issuer'"
				" -i '(0012,0023)[1].(0012,0020)=OTHER-2' " +
				shellQuote(edited) + " 2>&1",
			&code);
		if (code != 0)
			throw std::runtime_error("dcmodify failed: " + output);
		if (implicitVR)
		{
			runCommand("dcmconv +ti " + shellQuote(edited) + " " + shellQuote(target) + " 2>&1", &code);
			if (code != 0)
				throw std::runtime_error("dcmconv failed");
		}
	}
	return series;
}

std::unique_ptr<SharedImageSet> loadWithExtensions(TestLoader& loader, std::string const& folder,
	std::vector<Extension*> const& extensions, ErrorRecorder const& recorder)
{
	loader.addFolder(folder);
	FrameGroups groups = loader.sortAndGroupSeries();
	std::unique_ptr<SharedImageSet> set = loader.constructSharedImageSet(groups);
	if (set)
		for (auto const& group : groups)
			runLoaderExtensions(extensions, group, *set, recorder, nullptr);
	return set;
}

std::unique_ptr<DataComponentBase> roundTrip(DataComponentBase const& original)
{
	Properties stored;
	original.configuration(&stored);
	auto restored = DataComponentFactory::get().create(original.id());
	if (restored)
		restored->configure(&stored);
	return restored;
}

std::string dumpValue(std::string const& file, std::string const& tag)
{
	std::string const output = runCommand("dcmdump +P " + shellQuote(tag) + " " + shellQuote(file) + " 2>/dev/null");
	auto const open = output.find('[');
	auto const close = output.find(']', open);
	if (open == std::string::npos || close == std::string::npos || output.find('\n') < open)
		return {};
	return output.substr(open + 1, close - open - 1);
}

std::string encryptedAttributesSeries()
{
	static std::string made;
	if (!made.empty())
		return made;
	std::string const dir = makeScratchDir("ct5n-encrypted");
	std::string const first = dir + "/content0.bin";
	std::string const second = dir + "/content1.bin";
	{
		std::ofstream out(first, std::ios::binary);
		for (int i = 0; i < 64; ++i)
			out.put(char(i % 5 == 0 ? 0 : (i * 37) & 0xff));
		std::ofstream out2(second, std::ios::binary);
		for (int i = 0; i < 16; ++i)
			out2.put(char(i % 4 == 3 ? 9 : 0));
	}
	std::string const series = dir + "/series";
	std::filesystem::create_directories(series);
	for (std::string const& source : filePaths(ct5nFolder()))
	{
		std::string const target = series + "/" + std::filesystem::path(source).filename().string();
		std::filesystem::copy_file(source, target);
		int code = 0;
		std::string const output = runCommand("dcmodify -nb -i '(0400,0500)[0].(0400,0510)=1.2.840.10008.1.2.1'"
											  " -if " +
				shellQuote("(0400,0500)[0].(0400,0520)=" + first) + " -if " +
				shellQuote("(0400,0500)[1].(0400,0520)=" + second) + " " + shellQuote(target) + " 2>&1",
			&code);
		if (code != 0)
			throw std::runtime_error("dcmodify failed: " + output);
	}
	made = series;
	return made;
}

std::unique_ptr<SharedImageSet> loadFolder(
	std::string const& folder, Records& records, std::shared_ptr<IOD_Registry> registry)
{
	DicomLoader loader(folder, nullptr, nullptr, std::move(registry));
	loader.forwardErrors(&records.recorder);
	std::vector<std::unique_ptr<SharedImageSet>> sets = loader.loadImages();
	if (sets.size() != 1 || !sets.front())
		return nullptr;
	return std::move(sets.front());
}

std::vector<std::string> exportToFiles(
	SharedImageSet& set, ExportFileType type, Records& records, IOD_Registry* registry)
{
	std::vector<std::unique_ptr<DcmDataset>> datasets = exportToDataset(set, records.recorder, type, registry);
	if (datasets.empty())
		return {};
	std::string const folder = makeScratchDir("extension-export") + "/out";
	Filesystem::Url const url = Filesystem::Url::fromLocalFile(datasets.size() == 1 ? folder + ".dcm" : folder);
	if (!saveDatasets(pointers(datasets), url, records.recorder, Compression::LittleEndianExplicit, 100, ""))
		return {};
	return datasets.size() == 1 ? std::vector<std::string>{folder + ".dcm"} : filePaths(folder);
}

} // namespace Vexaluma::Dicom::Test
