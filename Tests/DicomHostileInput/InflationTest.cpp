// Deflated datasets are bounded by what they inflate to, not by what they cost to send: a deflated dataset of a few
// KB can hold hundreds of MB of zeros. Every road that inflates counts the inflated bytes against the setting
// "maxInflatedSize" and refuses a dataset past it with a record, before it holds what it inflated; a stream whose
// bytes end before its end mark is refused, never taken as whole.
#include "Common/FileBytes.h"
#include "Common/HeapPeak.h"
#include "Common/OwnSettings.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomArrivedDataset.h>
#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomFileIdentity.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/WebClient_Multipart.h>

#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
namespace VT = Vexaluma::Test;
using VT::readFileBytes;
using VT::writeFileBytes;

namespace {

// Where the dataset starts: after the preamble, the marker and the meta group, whose length the first element,
// (0002,0000) UL, gives.
std::size_t datasetStart(std::string const& file)
{
	std::uint32_t groupLength = 0;
	for (int i = 3; i >= 0; --i)
		groupLength = (groupLength << 8) | static_cast<unsigned char>(file[140 + i]);
	return 144 + groupLength;
}

// Raw deflate of `whole` and then `cut`: with `ends`, the stream ends after both; without, it stops after a flush
// that puts every byte of `whole` out, so what inflates is `whole` exactly and the stream has no end mark.
std::string deflated(std::string const& whole, bool ends)
{
	z_stream zs{};
	EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
	std::string out(deflateBound(&zs, uLong(whole.size())) + 64, '\0');
	zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(whole.data()));
	zs.avail_in = uInt(whole.size());
	zs.next_out = reinterpret_cast<Bytef*>(out.data());
	zs.avail_out = uInt(out.size());
	EXPECT_EQ(deflate(&zs, ends ? Z_FINISH : Z_SYNC_FLUSH), ends ? Z_STREAM_END : Z_OK);
	out.resize(zs.total_out);
	deflateEnd(&zs);
	if (out.size() % 2 != 0)
		out.push_back('\0'); // a deflated dataset is padded to even length
	return out;
}

// CT_small's dataset with Pixel Data of `zeros` zero bytes in place of its own.
std::string ctWithZeros(std::size_t zeros)
{
	std::string const file = readFileBytes(VT::pydicomFile("CT_small.dcm"));
	std::string dataset = file.substr(datasetStart(file));
	std::string const tag{'\xE0', '\x7F', '\x10', '\x00', 'O', 'W', '\0', '\0'};
	std::size_t const pixelData = dataset.find(tag);
	EXPECT_NE(pixelData, std::string::npos);
	std::string length(4, '\0');
	for (int i = 0; i < 4; ++i)
		length[i] = static_cast<char>((zeros >> (8 * i)) & 0xFF);
	return dataset.substr(0, pixelData) + tag + length + std::string(zeros, '\0');
}

// A deflated file: the meta information of pydicom's deflated file, then `dataset` deflated.
std::string deflatedFile(std::string const& dataset, bool ends = true)
{
	std::string const model = readFileBytes(VT::pydicomFile("image_dfl.dcm"));
	return model.substr(0, datasetStart(model)) + deflated(dataset, ends);
}

// One road that inflates: whether it refused the file at `path` (holding `bytes`) with a record.
struct Road
{
	char const* name;
	std::function<bool(std::string const& path, std::string const& bytes)> refuses;
};

std::vector<Road> roads()
{
	auto const cacheRecords = [](DatasetCache& cache, std::vector<std::string>& texts) {
		cache.registerErrorHandler([&texts](Error const& e) { texts.push_back(e.message); });
	};
	auto const multipart = [](std::string const& bytes, Threading::ThreadPool* pool) {
		MultipartDicomReader reader("B", 1 << 20, pool);
		std::string const body = "--B\r\nContent-Type: application/dicom\r\n\r\n" + bytes + "\r\n--B--\r\n";
		bool const read = reader.consume(body) && reader.finish();
		return !read && reader.error().find("eflated") != std::string::npos;
	};
	return {
		{"buffer",
			[](std::string const&, std::string const& bytes) {
				Vexaluma::Dicom::ArrivingFileFormat file;
				OFCondition const read = Dicom::Utils::readFromBuffer(file, bytes.data(), bytes.size());
				return read.bad() && std::string(read.text()).find("eflated") != std::string::npos;
			}},
		{"file",
			[=](std::string const& path, std::string const&) {
				DatasetCache cache(100);
				std::vector<std::string> texts;
				cacheRecords(cache, texts);
				return cache.loadFromFile(path, nullptr, true) == nullptr && !texts.empty();
			}},
		{"folder",
			[=](std::string const& path, std::string const&) {
				DatasetCache cache(100);
				std::vector<std::string> texts;
				cacheRecords(cache, texts);
				std::string const folder = path.substr(0, path.rfind('/'));
				return cache.loadFromFolder(folder, false, nullptr, nullptr, true).empty() && !texts.empty();
			}},
		// What a DICOMDIR and the referenced files of a save are read through: the toolkit's reader of the file.
		{"file left in place",
			[](std::string const& path, std::string const&) {
				Vexaluma::Dicom::ArrivingFileFormat file;
				FileIdentity identity;
				OFCondition const read = readFileLeavingValues(file, path, 4096, identity);
				return read.bad() && std::string(read.text()).find("eflated") != std::string::npos;
			}},
		{"multipart part", [=](std::string const&, std::string const& bytes) { return multipart(bytes, nullptr); }},
		{"multipart part read on a pool",
			[=](std::string const&, std::string const& bytes) {
				Threading::ThreadPool pool(2);
				return multipart(bytes, &pool);
			}},
	};
}

class Inflation : public VT::OwnSettings
{
protected:
	void SetUp() override
	{
		VT::OwnSettings::SetUp();
		DicomPluginSettings settings;
		settings.p_maxInflatedSize = 8;
	}
};

} // namespace

TEST_F(Inflation, EveryRoadRefusesADatasetPastTheBoundBeforeItHoldsIt)
{
	// 64 MiB of zeros deflate to about 64 KB: the bound is 8 MiB.
	std::string const bytes = deflatedFile(ctWithZeros(std::size_t(64) << 20));
	ASSERT_LT(bytes.size(), std::size_t(256) << 10);
	VT::ScratchDir dir("inflation");
	writeFileBytes(dir.file("zeros.dcm"), bytes);
	for (Road const& road : roads())
	{
		SCOPED_TRACE(road.name);
		bool refused = false;
		std::size_t const peak = VT::peakHeapBytesOf([&] { refused = road.refuses(dir.file("zeros.dcm"), bytes); });
		EXPECT_TRUE(refused);
		// What the road reads (the file, a copy of the part) and its own buffers, never what it inflates.
		EXPECT_LT(peak, std::size_t(4) << 20);
	}
}

TEST_F(Inflation, EveryRoadRefusesAStreamCutShort)
{
	// The stream stops after a flush where an element ends, or within the Pixel Data: what it holds up to the Pixel
	// Data parses, but its end never came.
	std::string const dataset = ctWithZeros(4096);
	std::size_t const pixelData = dataset.find(std::string("\xE0\x7F\x10\x00", 4));
	ASSERT_NE(pixelData, std::string::npos);
	for (std::size_t cut : {pixelData, pixelData + 12 + 2048})
	{
		SCOPED_TRACE(cut);
		std::string const bytes = deflatedFile(dataset.substr(0, cut), false);
		VT::ScratchDir dir("inflation");
		writeFileBytes(dir.file("cut.dcm"), bytes);
		for (Road const& road : roads())
		{
			SCOPED_TRACE(road.name);
			EXPECT_TRUE(road.refuses(dir.file("cut.dcm"), bytes));
		}
	}
}

TEST_F(Inflation, ADatasetWithinTheBoundArrivesWholeAndIsHeldOnce)
{
	// Pixel Data of 6 MiB of zeros, within the bound of 8 MiB: every value arrives, and the inflated bytes are held
	// once (the Pixel Data is not copied out of them, and they are not grown by doubling).
	std::size_t const zeros = std::size_t(6) << 20;
	std::string const bytes = deflatedFile(ctWithZeros(zeros));
	VT::ScratchDir dir("inflation");
	writeFileBytes(dir.file("zeros.dcm"), bytes);
	Vexaluma::Dicom::ArrivingFileFormat file;
	OFCondition read = EC_Normal;
	std::size_t const peak =
		VT::peakHeapBytesOf([&] { read = Dicom::Utils::readFromBuffer(file, bytes.data(), bytes.size()); });
	ASSERT_TRUE(read.good()) << read.text();
	EXPECT_LT(peak, zeros + (std::size_t(2) << 20));
	DcmElement* element = nullptr;
	ASSERT_TRUE(file.getDataset()->findAndGetElement(DCM_PixelData, element).good());
	Uint8* value = nullptr;
	ASSERT_TRUE(element->getUint8Array(value).good());
	EXPECT_EQ(element->getLength(), zeros);
	EXPECT_TRUE(file.getDataset()->tagExists(DCM_SOPInstanceUID));

	DatasetCache cache(100);
	std::vector<std::string> texts;
	cache.registerErrorHandler([&texts](Error const& e) { texts.push_back(e.message); });
	auto const loaded = cache.loadFromFile(dir.file("zeros.dcm"), nullptr, true);
	ASSERT_NE(loaded, nullptr) << (texts.empty() ? "" : texts[0]);
	EXPECT_TRUE(loaded->tagExists(DCM_PixelData));
	FileIdentity identity;
	Vexaluma::Dicom::ArrivingFileFormat inPlace;
	EXPECT_TRUE(readFileLeavingValues(inPlace, dir.file("zeros.dcm"), 4096, identity).good());
	EXPECT_TRUE(inPlace.getDataset()->tagExists(DCM_PixelData));
}
