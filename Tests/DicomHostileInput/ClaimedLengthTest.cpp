// Values whose length field claims far more bytes than the data holds. The toolkit allocates a value's
// claimed length before it reads the value, so every road that parses bytes (memory buffers, files, folders
// and multipart parts) must refuse such a value before it is read: a 40 KB file never makes a 1.25 GiB
// allocation. Values that are long but honest still arrive whole.
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/WebClient_Multipart.h>

#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

// The toolkit allocates values with new[]: this test binary takes over the array forms to see the largest
// single request. They pair with each other only, so every new[] and delete[] of the process goes through
// them alike.
namespace {
std::atomic<std::size_t> largestArray{0};
void noteArray(std::size_t size)
{
	std::size_t seen = largestArray.load();
	while (size > seen && !largestArray.compare_exchange_weak(seen, size))
	{}
}
} // namespace

void* operator new[](std::size_t size)
{
	noteArray(size);
	if (void* p = std::malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept
{
	noteArray(size);
	return std::malloc(size ? size : 1);
}
void operator delete[](void* p) noexcept
{
	std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
	std::free(p);
}
void operator delete[](void* p, std::nothrow_t const&) noexcept
{
	std::free(p);
}

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::ScratchDir;

namespace {

constexpr std::uint32_t claimed = 0x50000000; // 1.25 GiB

std::string readFile(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(std::string const& path, std::string const& bytes)
{
	std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// CT_small (explicit VR little endian) with one more element after the pixel data: a private OB value that
// claims 1.25 GiB and holds 16 bytes.
std::string hostileFile()
{
	std::string bytes = readFile(pydicomFile("CT_small.dcm"));
	std::string const tag{'\xE1', '\x7F', '\x10', '\x00', 'O', 'B', '\0', '\0'};
	std::string length(4, '\0');
	for (int i = 0; i < 4; ++i)
		length[i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
	return bytes + tag + length + std::string(16, '\x5A');
}

// Where the dataset starts: after the preamble, the marker and the meta group, whose length the first
// element, (0002,0000) UL, gives.
std::size_t datasetStart(std::string const& file)
{
	std::uint32_t groupLength = 0;
	for (int i = 3; i >= 0; --i)
		groupLength = (groupLength << 8) | static_cast<unsigned char>(file[140 + i]);
	return 144 + groupLength;
}

// The same dataset deflated, behind the meta information of pydicom's deflated file.
std::string deflatedHostileFile()
{
	std::string const plain = hostileFile();
	std::string const dataset = plain.substr(datasetStart(plain));
	std::string const deflatedFile = readFile(pydicomFile("image_dfl.dcm"));
	std::string out = deflatedFile.substr(0, datasetStart(deflatedFile));

	z_stream zs{};
	EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
	std::string compressed(deflateBound(&zs, uLong(dataset.size())), '\0');
	zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(dataset.data()));
	zs.avail_in = uInt(dataset.size());
	zs.next_out = reinterpret_cast<Bytef*>(compressed.data());
	zs.avail_out = uInt(compressed.size());
	EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
	compressed.resize(zs.total_out);
	deflateEnd(&zs);
	return out + compressed;
}

} // namespace

// The roads also refuse data on which the toolkit's reader throws, with a record instead of the exception.
TEST(ClaimedLength, EveryParsingRoadRefusesAValueLongerThanItsDataWithoutAllocatingIt)
{
	// pydicom's DICOMDIR with one record type whose length field reads 1601: the toolkit's reader throws
	// while it checks that value.
	std::string recordType = readFile(pydicomFile("dicomdirtests/DICOMDIR"));
	std::size_t const at = recordType.find(std::string("\x04\x00\x30\x14"
													   "CS\x06\x00STUDY ",
		12));
	ASSERT_NE(at, std::string::npos);
	recordType[at + 6] = '\x41';
	recordType[at + 7] = '\x06';

	for (auto const& [name, bytes] :
		{std::pair{"explicit little endian", hostileFile()}, std::pair{"deflated", deflatedHostileFile()},
			std::pair{"DICOMDIR record type the toolkit throws on", recordType}})
	{
		SCOPED_TRACE(name);
		ASSERT_LT(bytes.size(), 64u << 10);
		ScratchDir dir("claimed-length");
		writeFile(dir.file("hostile.dcm"), bytes);

		// Each road returns whether it refused the data and said why.
		struct Road
		{
			char const* name;
			std::function<bool()> refuses;
		};
		std::vector<Road> const roads{
			{"buffer", [&] { return Dicom::Utils::datasetFromBuffer(bytes.data(), bytes.size()) == nullptr; }},
			{"file, every value read",
				[&] {
					DatasetCache cache(100);
					std::vector<std::string> texts;
					cache.registerErrorHandler([&texts](Error const& e) { texts.push_back(e.message); });
					return cache.loadFromFile(dir.file("hostile.dcm"), nullptr, true) == nullptr && !texts.empty();
				}},
			{"folder",
				[&] {
					DatasetCache cache(100);
					std::vector<std::string> texts;
					cache.registerErrorHandler([&texts](Error const& e) { texts.push_back(e.message); });
					return cache.loadFromFolder(dir.file(""), false, nullptr, nullptr, true).empty() && !texts.empty();
				}},
			{"multipart part",
				[&] {
					MultipartDicomReader reader("B", 1 << 20);
					std::string const body = "--B\r\nContent-Type: application/dicom\r\n\r\n" + bytes + "\r\n--B--\r\n";
					bool const read = reader.consume(body) && reader.finish();
					return !read && !reader.error().empty();
				}},
			{"multipart part read on a pool, pixels left in the part",
				[&] {
					Threading::ThreadPool pool(2);
					MultipartDicomReader reader("B", 1 << 20, &pool);
					std::string const body = "--B\r\nContent-Type: application/dicom\r\n\r\n" + bytes + "\r\n--B--\r\n";
					bool const read = reader.consume(body) && reader.finish();
					return !read && !reader.error().empty();
				}},
		};
		for (Road const& road : roads)
		{
			SCOPED_TRACE(road.name);
			largestArray = 0;
			EXPECT_TRUE(road.refuses());
			EXPECT_LT(largestArray.load(), std::size_t(16) << 20) << "the claimed length was allocated";
		}
	}
}

// Pixel bytes as stored: the value of native Pixel Data, or every fragment of encapsulated Pixel Data.
std::string storedPixels(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
		return {};
	auto* pixelData = static_cast<DcmPixelData*>(element);
	E_TransferSyntax syntax = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixelData->getOriginalRepresentationKey(syntax, parameter);
	DcmPixelSequence* fragments = nullptr;
	std::string out;
	if (DcmXfer(syntax).isEncapsulated() &&
		pixelData->getEncapsulatedRepresentation(syntax, parameter, fragments).good() && fragments)
	{
		for (unsigned long i = 0; i < fragments->card(); ++i)
		{
			DcmPixelItem* item = nullptr;
			Uint8* value = nullptr;
			if (fragments->getItem(item, i).good() && item->getUint8Array(value).good() && value)
				out.append(reinterpret_cast<char const*>(value), item->getLength());
		}
		return out;
	}
	Uint8* value = nullptr;
	if (element->getUint8Array(value).good() && value)
		out.assign(reinterpret_cast<char const*>(value), element->getLength());
	return out;
}

// The stored pixel bytes of a file as the toolkit reads it; empty when it cannot.
std::string filePixels(std::string const& path)
{
	DcmFileFormat reference;
	if (reference.loadFile(path.c_str()).bad())
		return {};
	reference.loadAllDataIntoMemory();
	return storedPixels(*reference.getDataset());
}

TEST(ClaimedLength, LongHonestValuesArriveWholeFromMemory)
{
	// Native, encapsulated (fragments longer than the read length) and deflated pixel data.
	for (char const* name : {"CT_small.dcm", "MR_small_RLE.dcm", "MR_small_jp2klossless.dcm", "image_dfl.dcm"})
	{
		SCOPED_TRACE(name);
		std::string const path = pydicomFile(name);
		std::string const expected = filePixels(path);
		ASSERT_GT(expected.size(), 4096u);

		std::string bytes = readFile(path);
		std::shared_ptr<DcmDataset> const dataset = Dicom::Utils::datasetFromBuffer(bytes.data(), bytes.size());
		ASSERT_NE(dataset, nullptr);
		// The dataset owns its values: the buffer may be overwritten, also before a value that the toolkit
		// would drop and reload from its source when compacted is read again.
		std::fill(bytes.begin(), bytes.end(), '\0');
		EXPECT_EQ(storedPixels(*dataset), expected);
		dataset->compactElements(0);
		EXPECT_EQ(storedPixels(*dataset), expected);
	}

	// A value that is honest about its length but cut short by the end of the data is still refused.
	std::string const bytes = readFile(pydicomFile("CT_small.dcm"));
	EXPECT_EQ(Dicom::Utils::datasetFromBuffer(bytes.data(), bytes.size() - 1000), nullptr);
}

// Parts read on a pool keep their Pixel Data in the part's bytes instead of copying it out: the bytes stay
// alive and unchanged for the dataset, and a value that the part does not hold whole is refused all the same.
TEST(ClaimedLength, MultipartPartsLeaveTheirPixelsInThePart)
{
	auto const readParts = [](std::vector<std::string> const& parts, std::string* error = nullptr) {
		Threading::ThreadPool pool(2);
		MultipartDicomReader reader("B", 1 << 20, &pool);
		std::string body;
		for (std::string const& part : parts)
			body += "--B\r\nContent-Type: application/dicom\r\n\r\n" + part + "\r\n";
		body += "--B--\r\n";
		// In pieces, as a transfer brings it: the reader's buffer moves on while parts are being read.
		bool read = true;
		for (std::size_t at = 0; read && at < body.size(); at += 1000)
			read = reader.consume(std::string_view(body).substr(at, 1000));
		read = read && reader.finish();
		if (error)
			*error = reader.error();
		return reader.takeDatasets();
	};

	for (char const* name : {"CT_small.dcm", "MR_small.dcm"})
	{
		SCOPED_TRACE(name);
		std::string const path = pydicomFile(name);
		std::string const expected = filePixels(path);
		ASSERT_GT(expected.size(), 4096u);
		std::string const bytes = readFile(path);

		std::vector<std::shared_ptr<DcmDataset>> datasets = readParts({bytes, bytes, bytes});
		ASSERT_EQ(datasets.size(), 3u);
		for (auto const& dataset : datasets)
		{
			DcmElement* pixelData = nullptr;
			ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, pixelData).good());
			EXPECT_FALSE(pixelData->valueLoaded()) << "the pixels were copied out of the part";
			// Every other value is the dataset's own.
			EXPECT_TRUE(dataset->tagExistsWithValue(DCM_PatientName));
			EXPECT_EQ(storedPixels(*dataset), expected);
			dataset->compactElements(0);
			EXPECT_EQ(storedPixels(*dataset), expected);
		}

		// Cut short: the Pixel Data claims fewer bytes than the part holds, but more than follow its start.
		std::string error;
		EXPECT_TRUE(readParts({bytes, bytes.substr(0, bytes.size() - 1000)}, &error).empty());
		EXPECT_FALSE(error.empty());
	}
}
