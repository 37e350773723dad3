// What the datasets of one load hold from their reads on is paid by the bytes they arrived in together: each read is
// bounded by its own bytes beside a slack, and many datasets that each build that slack (a folder of them, the parts
// of one answer) would hold a slack apiece. Those past what the load's bytes pay for are refused, each with a record
// that names what the others held; datasets that hold about their bytes, as real ones do, all load.
#include "Common/FileBytes.h"
#include "Common/QuietToolkit.h"
#include "Common/RepeatedInstances.h"
#include "Common/ResidentPeak.h"
#include "Common/ScratchDir.h"

#include <Dicom/DicomArrivedDataset.h>
#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomHeldTogether.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomReadWork.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/WebClient_Multipart.h>

#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
namespace VT = Vexaluma::Test;

namespace {

// The sanitizers' builds grow the rate of the bound as they grow what a read takes (see ReadWork), beyond what these
// reads build there: they run the same roads on fewer datasets, which must then all be kept or each refusal recorded.
constexpr bool kSanitized = VT::sanitizerMemoryGrowth > 1;
constexpr int kDatasets = kSanitized ? 8 : 32;
constexpr char const* kTogether = "more than their bound together";

// A CT image of 4 x 4 samples, a series of its own, beside `bytes` of what it holds: empty items of a
// private sequence (8 bytes each, some twenty times that once read), or samples (about their bytes).
std::string sliceBytes(int index, std::size_t bytes, bool emptyItems, std::string const& path)
{
	DcmFileFormat file;
	DcmDataset& dataset = *file.getDataset();
	VT::describeRepeatedSeriesSlice(dataset, index, false);
	dataset.putAndInsertString(DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.9.7794.1." + std::to_string(index)).c_str());
	dataset.putAndInsertString(
		DCM_SeriesInstanceUID, ("1.2.826.0.1.3680043.9.7794.3." + std::to_string(index)).c_str());
	dataset.putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "VEXALUMA TEST");
	if (emptyItems)
	{
		auto* sequence = new DcmSequenceOfItems(DcmTag(0x0009, 0x1000, EVR_SQ));
		for (std::size_t i = 0; i < bytes / 8; ++i)
			sequence->append(new DcmItem);
		dataset.insert(sequence);
	}
	else
	{
		std::vector<Uint8> values(bytes);
		for (std::size_t i = 0; i < values.size(); ++i)
			values[i] = Uint8(i * 7 + std::size_t(index));
		dataset.putAndInsertUint8Array(DcmTag(0x0009, 0x1001, EVR_OB), values.data(), unsigned(values.size()));
	}
	if (file.saveFile(path.c_str(), EXS_LittleEndianExplicit, EET_ExplicitLength).bad())
		return {};
	return VT::readFileBytes(path);
}

struct Loaded
{
	std::size_t datasets = 0;
	std::vector<std::string> records;
};

Loaded loadWith(DicomLoader& loader)
{
	Loaded loaded;
	loader.registerErrorHandler([&](Error const& error) { loaded.records.push_back(error.message); });
	loaded.datasets = loader.loadImages().size(); // a series each
	return loaded;
}

Loaded loadDatasets(std::vector<std::shared_ptr<DcmDataset>> datasets, std::vector<std::string> records)
{
	datasets.erase(std::remove(datasets.begin(), datasets.end(), nullptr), datasets.end());
	std::vector<std::string> names;
	for (std::size_t k = 0; k < datasets.size(); ++k)
		names.push_back("part-" + std::to_string(k) + ".dcm");
	DicomLoader loader(datasets, nullptr, names);
	Loaded loaded = loadWith(loader);
	loaded.records.insert(loaded.records.begin(), records.begin(), records.end());
	return loaded;
}

// The files as the parts of one DICOMweb answer, read within one load, on a pool or on the reading thread.
Loaded multipartAnswer(std::vector<std::string> const& files, Threading::ThreadPool* pool)
{
	HeldTogether::LoadScope const load(HeldTogether::forLoad());
	MultipartDicomReader reader("B", std::size_t(1) << 30, pool);
	std::string body;
	for (std::string const& file : files)
		body += "--B\r\nContent-Type: application/dicom\r\n\r\n" + file + "\r\n";
	body += "--B--\r\n";
	std::vector<std::string> records;
	if (!reader.consume(body) || !reader.finish())
		records.push_back(reader.error());
	records.insert(records.end(), reader.skipped().begin(), reader.skipped().end());
	return loadDatasets(reader.takeDatasets(), records);
}

// The files as a retrieval's storage SCP receives them: each written into memory and read from there, within the
// retrieval's load, kept until the load ends.
Loaded receivedInstances(std::vector<std::string> const& files)
{
	HeldTogether::LoadScope const load(HeldTogether::forLoad());
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	std::vector<std::string> records;
	for (std::string const& file : files)
	{
		ArrivingFileFormat received;
		OFCondition const read = Dicom::Utils::readWrittenInMemory(received, [&](std::string const& path) {
			VT::writeFileBytes(path, file);
			return EC_Normal;
		});
		if (read.good())
			datasets.emplace_back(received.getAndRemoveDataset());
		else
			records.push_back(read.text());
	}
	return loadDatasets(datasets, records);
}

struct Road
{
	char const* name;
	std::function<Loaded(std::string const& folder, std::vector<std::string> const& files)> load;
};

std::vector<Road> roads()
{
	return {
		{"folder",
			[](std::string const& folder, std::vector<std::string> const&) {
				DicomLoader loader(std::vector<std::string>{folder}, nullptr, nullptr);
				return loadWith(loader);
			}},
		{"folder read whole",
			[](std::string const& folder, std::vector<std::string> const&) {
				HeldTogether::LoadScope const load(HeldTogether::forLoad());
				DatasetCache cache(0);
				std::vector<std::string> records;
				cache.registerErrorHandler([&](Error const& error) { records.push_back(error.message); });
				std::vector<std::shared_ptr<DcmDataset>> datasets =
					cache.loadFromFolder(folder, false, nullptr, nullptr, true, true);
				return loadDatasets(datasets, records);
			}},
		{"parts of one answer",
			[](std::string const&, std::vector<std::string> const& files) { return multipartAnswer(files, nullptr); }},
		{"parts of one answer, read on a pool",
			[](std::string const&, std::vector<std::string> const& files) {
				Threading::ThreadPool pool(2);
				return multipartAnswer(files, &pool);
			}},
		{"instances a retrieval received",
			[](std::string const&, std::vector<std::string> const& files) { return receivedInstances(files); }},
	};
}

// The road run in a process forked for it: what a read takes is measured as the memory it takes from the system,
// and memory that this process freed before (the files made) would be taken again unmeasured.
Loaded inChild(Road const& road, std::string const& folder, std::vector<std::string> const& paths)
{
	std::string const report = folder + ".report";
	int const code = VT::exitCodeInChild([&] {
		std::vector<std::string> files;
		for (std::string const& path : paths)
			files.push_back(VT::readFileBytes(path));
		Loaded const loaded = road.load(folder, files);
		std::ofstream out(report);
		out << loaded.datasets << "\n";
		for (std::string const& record : loaded.records)
			out << record << "\n";
		return 0;
	});
	Loaded loaded;
	std::ifstream in(report);
	if (code != 0 || !(in >> loaded.datasets))
		loaded.records.push_back("the child process ended with " + std::to_string(code));
	for (std::string line; std::getline(in, line);)
		if (!line.empty())
			loaded.records.push_back(line);
	return loaded;
}

std::size_t recordsHolding(std::vector<std::string> const& records, char const* part)
{
	return std::size_t(std::count_if(records.begin(), records.end(),
		[&](std::string const& record) { return record.find(part) != std::string::npos; }));
}

} // namespace

// 32 datasets of 1 MiB of empty items, each within what its own bytes allow (some 20 MiB once read, beside a slack of
// 64 MiB), on every road that gives one load many datasets: what they hold together is paid by their 32 MiB, one
// slack for all. Some load, the others are refused, each with a record; 32 datasets of 1 MiB of values all load.
// (Under the sanitizers, 8 of each: see kSanitized.)
TEST(LoadHeldTogether, WhatTheDatasetsOfALoadHoldIsPaidByTheBytesTheyArrivedIn)
{
	VT::QuietToolkit const quiet;
	constexpr std::size_t bytes = std::size_t(1) << 20;
	for (bool const emptyItems : {true, false})
	{
		VT::ScratchDir dir(emptyItems ? "held-items" : "held-values");
		std::string const folder = dir.file("files");
		std::vector<std::string> paths;
		for (int k = 0; k < kDatasets; ++k)
			paths.push_back(folder + "/slice" + std::to_string(k) + ".dcm");
		// Made in a process of their own: what making them took and freed stays there.
		ASSERT_EQ(VT::exitCodeInChild([&] {
			std::filesystem::create_directories(folder);
			for (int k = 0; k < kDatasets; ++k)
				if (sliceBytes(k, bytes, emptyItems, paths[std::size_t(k)]).size() <= bytes)
					return 1;
			return 0;
		}),
			0);
		for (Road const& road : roads())
		{
			SCOPED_TRACE(std::string(road.name) + (emptyItems ? ", empty items" : ", values"));
			Loaded const loaded = inChild(road, folder, paths);
			if (!emptyItems)
			{
				EXPECT_EQ(loaded.datasets, std::size_t(kDatasets)) << ::testing::PrintToString(loaded.records);
				EXPECT_EQ(recordsHolding(loaded.records, kTogether), 0u);
				continue;
			}
			EXPECT_GE(loaded.datasets, 2u) << ::testing::PrintToString(loaded.records);
			if (!kSanitized)
			{
				EXPECT_LT(loaded.datasets, std::size_t(kDatasets));
			}
			EXPECT_EQ(recordsHolding(loaded.records, kTogether), std::size_t(kDatasets) - loaded.datasets)
				<< ::testing::PrintToString(loaded.records);
		}
	}
}

// A read refused for what it built gives the memory back to the system once it has freed it: the bounds on what
// reads hold together count the memory each reading thread takes from the system, and take a refused read's as given
// back. 16 MiB of empty items (some 300 MiB once read, past the read's own bound), read on threads of their own one
// after another, as the storage SCP's associations and a folder's pool read: what the process holds afterwards stays
// near what it held before, however many were refused.
TEST(LoadHeldTogether, AReadRefusedForMemoryGivesBackWhatItBuilt)
{
	if (kSanitized)
		GTEST_SKIP() << "the sanitizers hold freed memory back from reuse and from the system";
	VT::QuietToolkit const quiet;
	VT::ScratchDir dir("held-refused");
	std::string const path = dir.file("items.dcm");
	ASSERT_EQ(VT::exitCodeInChild([&] {
		return sliceBytes(0, std::size_t(16) << 20, true, path).empty() ? 1 : 0;
	}),
		0);
	std::size_t const grown = std::size_t(64) << 20;
	int const code = VT::exitCodeInChild([&] {
		std::string const bytes = VT::readFileBytes(path);
		std::size_t const before = VT::statusBytes("VmRSS:");
		for (int k = 0; k < 4; ++k)
		{
			bool refused = false;
			std::thread reader([&] {
				ArrivingFileFormat file;
				refused = isReadMemoryRefusal(Dicom::Utils::readFromBuffer(file, bytes.data(), bytes.size()));
			});
			reader.join();
			if (!refused)
				return 2;
		}
		std::size_t const after = VT::statusBytes("VmRSS:");
		return after > before + grown ? 3 : 0;
	});
	EXPECT_EQ(code, 0) << "2: a read was not refused; 3: the process holds what the refused reads built";
}
