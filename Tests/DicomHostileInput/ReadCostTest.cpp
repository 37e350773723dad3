// What the costliest hostile input costs a read, beside what real files cost: processor time by the bytes the reader
// parsed (not the bytes it passed over), and memory by the bytes it took. Elements in descending tag order cost the
// toolkit's reader a search through its item for each; elements in descending blocks of a chosen size cost as much
// as the bound lets them, with the block tuned; empty items cost it some thirty times their bytes in memory.
#include "Common/QuietToolkit.h"
#include "Common/DescendingElements.h"
#include "Common/FileBytes.h"
#include "Common/MeasurementReport.h"
#include "Common/ResidentPeak.h"
#include "Common/NestedData.h"
#include "Common/NestingWays.h"
#include "Common/ReadRefusal.h"
#include "Common/ProcessorTime.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomArrivedDataset.h>
#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomReadWork.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/WebClient_Multipart.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
namespace VT = Vexaluma::Test;

namespace {

constexpr double mib = 1024.0 * 1024.0;

std::string le16(unsigned value)
{
	return {char(value & 0xFF), char(value >> 8)};
}

std::string le32(std::uint32_t value)
{
	return le16(value & 0xFFFF) + le16(value >> 16);
}

using Vexaluma::Test::descendingBlocks;

// A private OB of `size` zeros, before every other private element (group 0009).
std::string privateOb(std::size_t size)
{
	return le16(0x0009) + le16(0x1010) + "OB" + std::string(2, '\0') + le32(std::uint32_t(size)) +
		std::string(size, '\0');
}

// A sequence of `items` empty items, before every other private element (group 0009).
std::string emptyItems(std::size_t items)
{
	std::string out = le16(0x0009) + le16(0x1020) + "SQ" + std::string(2, '\0') + le32(0xFFFFFFFF);
	std::string const item = le16(0xFFFE) + le16(0xE000) + le32(0);
	out.reserve(out.size() + items * item.size() + 8);
	for (std::size_t i = 0; i < items; ++i)
		out += item;
	return out + le16(0xFFFE) + le16(0xE0DD) + le32(0);
}

// CT_small (explicit VR little endian) with elements in its dataset before group 0010: as a file, as a file whose
// dataset is deflated, and as the body of a multipart answer; made before any road reads them, so that what a road
// holds is its own.
struct CtSmall
{
	std::string file;
	std::string deflated;
	std::string body;
};

CtSmall ctSmallWith(std::string const& elements)
{
	std::string const original = VT::readFileBytes(VT::pydicomFile("CT_small.dcm"));
	std::size_t const groupLength = std::uint8_t(original[140]) | std::uint8_t(original[141]) << 8;
	std::size_t const metaEnd = 144 + groupLength;
	std::size_t const at = original.find(std::string("\x10\x00\x10\x00", 4), metaEnd);
	std::string const dataset = original.substr(metaEnd, at - metaEnd) + elements + original.substr(at);
	CtSmall out;
	out.file = original.substr(0, metaEnd) + dataset;
	out.deflated = VT::ways_detail::meta("1.2.840.10008.1.2.1.99", {true, false}) + VT::nested_detail::deflate(dataset);
	out.body = "--B\r\nContent-Type: application/dicom\r\n\r\n" + out.file + "\r\n--B--\r\n";
	return out;
}

// A road that reads outside bytes: whether it read them, and whether its record says it refused them for `word`.
struct Road
{
	char const* name;
	std::function<bool(CtSmall const& input, std::string& record)> reads;
};

std::vector<Road> roads(VT::ScratchDir const& dir)
{
	return {
		{"memory",
			[](CtSmall const& input, std::string& record) {
				Vexaluma::Dicom::ArrivingFileFormat format;
				OFCondition const read = Utils::readFromBuffer(format, input.file.data(), input.file.size());
				record = read.text();
				return read.good();
			}},
		{"deflated",
			[](CtSmall const& input, std::string& record) {
				Vexaluma::Dicom::ArrivingFileFormat format;
				OFCondition const read = Utils::readFromBuffer(format, input.deflated.data(), input.deflated.size());
				record = read.text();
				return read.good();
			}},
		{"file",
			[&dir](CtSmall const& input, std::string& record) {
				VT::writeFileBytes(dir.file("cost.dcm"), input.file);
				DatasetCache cache(100);
				std::vector<std::string> texts;
				cache.registerErrorHandler([&texts](Error const& e) { texts.push_back(e.message); });
				bool const read = cache.loadFromFile(dir.file("cost.dcm"), nullptr, true) != nullptr;
				record = texts.empty() ? "" : texts[0];
				return read;
			}},
		{"multipart part",
			[](CtSmall const& input, std::string& record) {
				MultipartDicomReader reader("B", std::size_t(1) << 30);
				bool const read = reader.consume(input.body) && reader.finish();
				record = reader.error();
				return read;
			}},
	};
}

} // namespace

// A long value that the reader leaves in the file, or copies whole, is not parsed: it buys no time for the elements
// after it. 40,000 private elements in descending order (80,000 in a sanitizer build) cost many times the bound; behind a private OB of 8 MiB they
// are refused as soon as without it, on every road.
TEST(ReadCost, ValuesPassedOverBuyNoTime)
{
	VT::QuietToolkit const quiet;
	VT::ScratchDir dir("read-cost");
	// The sanitizers slow the reader's search less than the bound widens for them: more elements there, so that they
	// still cost many times the bound.
	std::size_t const count = VT::sanitizerSlowdown > 1 ? 80000 : 40000;
	CtSmall const input = ctSmallWith(privateOb(std::size_t(8) << 20) + descendingBlocks(count, count));
	for (Road const& road : roads(dir))
	{
		SCOPED_TRACE(road.name);
		std::string record;
		bool read = true;
		double const seconds = VT::processorSecondsOf([&] { read = road.reads(input, record); });
		EXPECT_FALSE(read);
		EXPECT_TRUE(VT::statesMeasuredCost(record, "processor time")) << record;
		EXPECT_LT(seconds, 2.0 * VT::sanitizerSlowdown);
	}
}

// Elements in descending blocks, the block sized so that some read stays just under the bound and others pass it:
// whatever the block, no road spends more than about 1.5 s of processor time per MiB (its bytes in elements). A
// larger block costs more per element; the table spans blocks from far under the bound to far over it.
TEST(ReadCost, ElementsInDescendingBlocksCostAtMostTheBoundPerMiBOnEveryRoad)
{
	VT::QuietToolkit const quiet;
	VT::ScratchDir dir("read-cost");
	constexpr std::size_t count = 200000; // 2 MB of elements
	for (std::size_t block : {std::size_t(1500), std::size_t(8000), std::size_t(40000), count})
	{
		SCOPED_TRACE(fmt::format("blocks of {}", block));
		CtSmall const input = ctSmallWith(descendingBlocks(count, block));
		double const size = double(input.file.size()) / mib;
		for (Road const& road : roads(dir))
		{
			SCOPED_TRACE(road.name);
			std::string record;
			bool read = false;
			double const seconds = VT::processorSecondsOf([&] { read = road.reads(input, record); });
			EXPECT_TRUE(read || VT::statesMeasuredCost(record, "processor time")) << record;
			EXPECT_LT(seconds / size, 1.5 * VT::sanitizerSlowdown)
				<< size << " MiB took " << seconds << " s (" << (read ? "read" : "refused") << ")";
		}
	}
}

// A sequence of empty items costs the toolkit some thirty times its bytes in objects. 60 MiB of them are refused with
// a record on every road before the read holds more than a few times their bytes (under a sanitizer, more than the
// bound allows); 100,000 of them (800 KB) are read.
// The memory bound is mostly reached first, but the fresh memory's faults cost the thread processor time too, more so
// on a loaded machine: either refusal holds, and its record states what was measured. Each road reads in a process
// of its own, forked before any of them read.
TEST(ReadCost, ASequenceOfEmptyItemsIsRefusedBeforeItHoldsManyTimesItsBytes)
{
	VT::QuietToolkit const quiet;
	VT::ScratchDir dir("read-cost");
	CtSmall const input = ctSmallWith(emptyItems(std::size_t(60) << 17));
	double const size = double(input.file.size());
	for (Road const& road : roads(dir))
	{
		SCOPED_TRACE(road.name);
		int const code = VT::exitCodeInChild([&] {
			std::string record;
			bool read = true;
			std::size_t const peak = VT::peakResidentGrowthOf([&] { read = road.reads(input, record); });
			// The road holds the bytes themselves (the memory road a copy of the body, the deflated road what it
			// inflated).
			// Under a sanitizer, what the toolkit's objects cost grows by another factor than the bound widens by:
			// there the read is judged by the bound itself, the bytes and the copy of them included.
			double const most = VT::sanitizerMemoryGrowth > 1
				? double(Dicom::ReadWork::slackBytesHeld) + double(Dicom::ReadWork::bytesHeldPerByte) * size + 2 * size
				: 4 * size;
			bool const within = double(peak) < most;
			std::fprintf(stderr, "%s: %s, held %.0f MiB for %.0f MiB: %s\n", road.name, read ? "read" : "refused",
				double(peak) / mib, size / mib, record.c_str());
			return !read && VT::statesMeasuredCost(record) && within ? 0 : 1;
		});
		EXPECT_EQ(code, 0) << "see the line of " << road.name << " above";
	}
	CtSmall const real = ctSmallWith(emptyItems(100000));
	for (Road const& road : roads(dir))
	{
		SCOPED_TRACE(std::string(road.name) + ", 100,000 items");
		std::string record;
		EXPECT_TRUE(road.reads(real, record)) << record;
	}
}

// A measurement report of 16 MB, its content a great many small items as real reports hold them, costs the toolkit
// some 19 bytes of memory per byte: a read either passes it or is refused with the record of what it measured (the
// memory, mostly) against what the bytes allowed, never with a cause it did not measure. The report is made, and each road reads it,
// in a process of its own: memory that a read finds freed and kept is not measured.
TEST(ReadCost, AReportOfRealShapeLoadsOrIsRefusedForTheMemoryItMeasured)
{
	VT::ScratchDir dir("read-cost");
	std::string const path = dir.file("report.dcm");
	ASSERT_EQ(VT::exitCodeInChild([&] {
		return VT::measurementReport(10500).saveFile(path.c_str(), EXS_LittleEndianExplicit).good() ? 0 : 1;
	}),
		0);
	CtSmall input;
	input.file = VT::readFileBytes(path);
	ASSERT_GT(input.file.size(), std::size_t(16) << 20);
	std::size_t const metaEnd = 144 + (std::uint8_t(input.file[140]) | std::uint8_t(input.file[141]) << 8);
	input.deflated = VT::ways_detail::meta("1.2.840.10008.1.2.1.99", {true, false}) +
		VT::nested_detail::deflate(input.file.substr(metaEnd));
	input.body = "--B\r\nContent-Type: application/dicom\r\n\r\n" + input.file + "\r\n--B--\r\n";
	for (Road const& road : roads(dir))
	{
		SCOPED_TRACE(road.name);
		int const code = VT::exitCodeInChild([&] {
			std::string record;
			bool const read = road.reads(input, record);
			std::fprintf(stderr, "%s: %s: %s\n", road.name, read ? "read" : "refused", record.c_str());
			return read || VT::statesMeasuredCost(record) ? 0 : 1;
		});
		EXPECT_EQ(code, 0) << "see the line of " << road.name << " above";
	}
}
