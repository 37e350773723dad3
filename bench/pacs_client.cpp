// PACS client speed and memory, against real peers on loopback. Run it through the peers script, which
// starts storescp and Orthanc in a private network namespace and passes their ports in the environment:
//
//   TMPDIR=/dev/shm scripts/peers run storescp orthanc -- build/bench/bench_pacs_client
//
// (TMPDIR on a memory file system keeps storescp's writes and our scratch files off the disk, whose
// write-back would otherwise decide the figures.)
//
//   Store/client/<series>:    the series sent to storescp with DicomPacsCommunication::sendStoreRequest
//   Store/storescu/<series>:  the same instances, written as files, sent by DCMTK's storescu in one run
//       small500:     500 copies of pydicom's CT_small.dcm (128 x 128), each with its own SOP Instance UID
//       ct400:        400 single-frame CT slices of 512 x 512, 16-bit (a series as a scanner sends it)
//       enhanced400:  one enhanced CT instance of 400 frames of 512 x 512 (a series as the plug-in writes it)
//   Associations:    200 C-ECHO and 200 Study Root C-FIND requests in a row against Orthanc, each on its own
//                    association; reports the resident memory after the first 10 rounds and at the end
//
// The store through the host (export included) is measured by bench/pacs_host_store.sh.
#include "Dicom/DicomPacsCommunication.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kSmallInstances = 500;
constexpr int kCtSlices = 400;
constexpr int kCtSide = 512;
constexpr int kRounds = 200;
constexpr int kStoreIterations = 3;

std::string env(char const* name)
{
	char const* value = std::getenv(name);
	if (!value)
	{
		std::fprintf(stderr, "%s is not set: run this through scripts/peers run storescp orthanc -- ...\n", name);
		std::exit(2);
	}
	return value;
}

std::string ctSmall()
{
	char const* data = std::getenv("VEXALUMA_TESTDATA");
	if (data && std::filesystem::exists(std::string(data) + "/pydicom/test_files/CT_small.dcm"))
		return std::string(data) + "/pydicom/test_files/CT_small.dcm";
	return "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
}

std::string newUid(char const* root)
{
	char uid[100];
	return dcmGenerateUniqueIdentifier(uid, root);
}

/// CT_small's attributes with pixels of `side` x `side` x `frames` 16-bit samples.
std::unique_ptr<DcmDataset> ctLike(DcmDataset const& templ, int side, int frames, unsigned seed)
{
	auto dataset = std::make_unique<DcmDataset>(templ);
	dataset->putAndInsertString(DCM_SOPInstanceUID, newUid(SITE_INSTANCE_UID_ROOT).c_str());
	dataset->putAndInsertUint16(DCM_Rows, Uint16(side));
	dataset->putAndInsertUint16(DCM_Columns, Uint16(side));
	std::vector<Uint16> pixels(std::size_t(side) * std::size_t(side) * std::size_t(frames));
	for (std::size_t k = 0; k < pixels.size(); ++k)
		pixels[k] = Uint16((k * 7 + seed * 13) & 0x0fff);
	if (dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size())).bad())
		std::exit(2);
	return dataset;
}

long residentKB()
{
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("VmRSS:", 0) == 0)
			return std::stol(line.substr(6));
	return 0;
}

/// One series: its datasets in memory and the same instances as files in a folder of their own.
struct Series
{
	Series(std::string name, std::vector<std::unique_ptr<DcmDataset>> made)
		: datasets(std::move(made))
	{
		folder = std::filesystem::temp_directory_path() /
			("vxl-bench-pacs-" + std::to_string(::getpid()) + "-" + std::move(name));
		std::filesystem::create_directories(folder);
		for (std::size_t i = 0; i < datasets.size(); ++i)
		{
			DcmFileFormat out(datasets[i].get());
			std::string const path = (folder / ("i" + std::to_string(i) + ".dcm")).string();
			if (out.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad())
				std::exit(2);
			pointers.push_back(datasets[i].get());
		}
	}
	~Series() { std::filesystem::remove_all(folder); }

	std::filesystem::path folder;
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	std::vector<DcmDataset*> pointers;
};

DcmDataset const& templateDataset()
{
	static DcmFileFormat file;
	static bool const loaded =
		file.loadFile(ctSmall().c_str()).good() && file.getDataset()->loadAllDataIntoMemory().good();
	if (!loaded)
		std::exit(2);
	return *file.getDataset();
}

std::vector<std::unique_ptr<DcmDataset>> small500()
{
	std::vector<std::unique_ptr<DcmDataset>> out;
	for (int i = 0; i < kSmallInstances; ++i)
	{
		out.push_back(std::make_unique<DcmDataset>(templateDataset()));
		out.back()->putAndInsertString(DCM_SOPInstanceUID, newUid(SITE_INSTANCE_UID_ROOT).c_str());
	}
	return out;
}

std::vector<std::unique_ptr<DcmDataset>> ct400()
{
	std::string const series = newUid(SITE_SERIES_UID_ROOT);
	std::vector<std::unique_ptr<DcmDataset>> out;
	for (int i = 0; i < kCtSlices; ++i)
	{
		out.push_back(ctLike(templateDataset(), kCtSide, 1, unsigned(i)));
		out.back()->putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
		out.back()->putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
	}
	return out;
}

std::vector<std::unique_ptr<DcmDataset>> enhanced400()
{
	auto dataset = ctLike(templateDataset(), kCtSide, kCtSlices, 0);
	dataset->putAndInsertString(DCM_SOPClassUID, UID_EnhancedCTImageStorage);
	dataset->putAndInsertString(DCM_SeriesInstanceUID, newUid(SITE_SERIES_UID_ROOT).c_str());
	dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(kCtSlices).c_str());
	// Per-frame positions, as a multi-frame image of a volume has them.
	for (int i = 0; i < kCtSlices; ++i)
	{
		DcmItem* frame = nullptr;
		DcmItem* plane = nullptr;
		DcmItem* content = nullptr;
		if (dataset->findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, frame, i).bad() ||
			frame->findOrCreateSequenceItem(DCM_PlanePositionSequence, plane, 0).bad() ||
			frame->findOrCreateSequenceItem(DCM_FrameContentSequence, content, 0).bad())
			std::exit(2);
		plane->putAndInsertString(DCM_ImagePositionPatient, ("-125\\-125\\" + std::to_string(i * 0.5)).c_str());
		content->putAndInsertUint32(DCM_InStackPositionNumber, Uint32(i + 1));
	}
	std::vector<std::unique_ptr<DcmDataset>> out;
	out.push_back(std::move(dataset));
	return out;
}

/// The series by name, made on first use and kept until the program ends.
Series& series(std::string const& name)
{
	static std::map<std::string, std::unique_ptr<Series>> made;
	static std::map<std::string, std::function<std::vector<std::unique_ptr<DcmDataset>>()>> const makers{
		{"small500", small500}, {"ct400", ct400}, {"enhanced400", enhanced400}};
	auto& entry = made[name];
	if (!entry)
		entry = std::make_unique<Series>(name, makers.at(name)());
	return *entry;
}

void StoreClient(benchmark::State& state, std::string const& name)
{
	auto& data = series(name);
	Vexaluma::DicomPacsCommunication client(
		Vexaluma::DicomPacsConfiguration(env("PEERS_HOST"), std::stoi(env("STORESCP_PORT")), env("STORESCP_AET")));
	for (auto _ : state)
	{
		if (!client.sendStoreRequest(data.pointers, EXS_LittleEndianExplicit, nullptr))
			state.SkipWithError("C-STORE failed");
	}
	state.SetItemsProcessed(state.iterations() * std::int64_t(data.pointers.size()));
}

void StoreStorescu(benchmark::State& state, std::string const& name)
{
	auto& data = series(name);
	std::string const command = "storescu -aec " + env("STORESCP_AET") + " " + env("PEERS_HOST") + " " +
		env("STORESCP_PORT") + " +sd " + data.folder.string() + " >/dev/null 2>&1";
	for (auto _ : state)
	{
		if (std::system(command.c_str()) != 0)
			state.SkipWithError("storescu failed");
	}
	state.SetItemsProcessed(state.iterations() * std::int64_t(data.pointers.size()));
}

void Associations(benchmark::State& state)
{
	Vexaluma::DicomPacsCommunication client(
		Vexaluma::DicomPacsConfiguration(env("PEERS_HOST"), std::stoi(env("ORTHANC_DICOM_PORT")), env("ORTHANC_AET")));
	DcmDataset query;
	query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
	query.putAndInsertString(DCM_StudyInstanceUID, "");
	long after10 = 0;
	long atEnd = 0;
	for (auto _ : state)
	{
		for (int round = 0; round < kRounds; ++round)
		{
			client.sendEchoRequest();
			client.sendFindRequest(Vexaluma::DicomPacsCommunication::StudyRootInformationModel, query, {}, nullptr);
			if (round == 9)
				after10 = residentKB();
		}
		atEnd = residentKB();
	}
	state.SetItemsProcessed(state.iterations() * kRounds * 2);
	state.counters["rss_after_10_KB"] = double(after10);
	state.counters["rss_end_KB"] = double(atEnd);
	state.counters["rss_growth_pct"] = after10 > 0 ? 100.0 * double(atEnd - after10) / double(after10) : 0.0;
}

} // namespace

int main(int argc, char** argv)
{
	// Our own settings file: the client's settings must not come from (or go to) the user's.
	std::string const settings =
		(std::filesystem::temp_directory_path() / ("vxl-bench-pacs-settings-" + std::to_string(::getpid()) + ".json"))
			.string();
	::setenv("VEXALUMA_SETTINGS_FILE", settings.c_str(), 1);
	// Each client run beside its yardstick, so that both see the same load of the machine.
	for (char const* name : {"small500", "ct400", "enhanced400"})
	{
		benchmark::RegisterBenchmark(("Store/client/" + std::string(name)).c_str(), StoreClient, std::string(name))
			->Unit(benchmark::kMillisecond)
			->Iterations(kStoreIterations)
			->UseRealTime();
		benchmark::RegisterBenchmark(("Store/storescu/" + std::string(name)).c_str(), StoreStorescu, std::string(name))
			->Unit(benchmark::kMillisecond)
			->Iterations(kStoreIterations)
			->UseRealTime();
	}
	benchmark::RegisterBenchmark("Associations/echo+find", Associations)
		->Unit(benchmark::kMillisecond)
		->Iterations(1)
		->UseRealTime();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	std::filesystem::remove(settings);
	return 0;
}
