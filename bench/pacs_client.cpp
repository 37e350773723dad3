// PACS client speed and memory, against real peers on loopback. Run it through the peers script, which
// starts storescp and Orthanc in a private network namespace and passes their ports in the environment:
//
//   scripts/peers run storescp orthanc -- build/bench/bench_pacs_client
//
//   Store/client:    500 CT instances (copies of pydicom's CT_small.dcm with their own SOP Instance UIDs) sent
//                    to storescp with DicomPacsCommunication::sendStoreRequest
//   Store/storescu:  the same 500 instances, written as files, sent by DCMTK's storescu in one run
//   Associations:    200 C-ECHO and 200 Study Root C-FIND requests in a row against Orthanc, each on its own
//                    association; reports the resident memory after the first 10 rounds and at the end
#include "Dicom/DicomPacsCommunication.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kInstances = 500;
constexpr int kRounds = 200;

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

struct Instances
{
	Instances()
	{
		DcmFileFormat file;
		if (file.loadFile(ctSmall().c_str()).bad())
			std::exit(2);
		folder = std::filesystem::temp_directory_path() / ("vxl-bench-pacs-" + std::to_string(::getpid()));
		std::filesystem::create_directories(folder);
		for (int i = 0; i < kInstances; ++i)
		{
			auto dataset = std::make_unique<DcmDataset>(*file.getDataset());
			char uid[100];
			dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
			dataset->loadAllDataIntoMemory();
			DcmFileFormat out(dataset.get());
			std::string const path = (folder / ("ct" + std::to_string(i) + ".dcm")).string();
			out.saveFile(path.c_str(), EXS_LittleEndianExplicit);
			datasets.push_back(std::move(dataset));
		}
		for (auto const& d : datasets)
			pointers.push_back(d.get());
	}
	~Instances() { std::filesystem::remove_all(folder); }

	std::filesystem::path folder;
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	std::vector<DcmDataset*> pointers;
};

Instances& instances()
{
	static Instances i;
	return i;
}

long residentKB()
{
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("VmRSS:", 0) == 0)
			return std::stol(line.substr(6));
	return 0;
}

void StoreClient(benchmark::State& state)
{
	auto& data = instances();
	Vexaluma::DicomPacsCommunication client(
		Vexaluma::DicomPacsConfiguration(env("PEERS_HOST"), std::stoi(env("STORESCP_PORT")), env("STORESCP_AET")));
	for (auto _ : state)
	{
		if (!client.sendStoreRequest(data.pointers, EXS_LittleEndianExplicit, nullptr))
			state.SkipWithError("C-STORE failed");
	}
	state.SetItemsProcessed(state.iterations() * kInstances);
}

void StoreStorescu(benchmark::State& state)
{
	auto& data = instances();
	std::string const command = "storescu -aec " + env("STORESCP_AET") + " " + env("PEERS_HOST") + " " +
		env("STORESCP_PORT") + " +sd " + data.folder.string() + " >/dev/null 2>&1";
	for (auto _ : state)
	{
		if (std::system(command.c_str()) != 0)
			state.SkipWithError("storescu failed");
	}
	state.SetItemsProcessed(state.iterations() * kInstances);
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

BENCHMARK(StoreClient)->Name("Store/client")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(StoreStorescu)->Name("Store/storescu")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Associations)->Name("Associations/echo+find")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
	// Our own settings file: the client's settings must not come from (or go to) the user's.
	std::string const settings =
		(std::filesystem::temp_directory_path() / ("vxl-bench-pacs-settings-" + std::to_string(::getpid()) + ".json"))
			.string();
	::setenv("VEXALUMA_SETTINGS_FILE", settings.c_str(), 1);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	std::filesystem::remove(settings);
	return 0;
}
