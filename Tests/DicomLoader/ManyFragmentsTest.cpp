// Encapsulated Pixel Data of many fragments. Every walk over the fragments is one pass (the toolkit seeks an item
// by its index from the first one), so the work of a load grows with the fragments, never with their square; and
// fragments that outnumber what their bytes can fill (empty ones, 8 bytes each in the file) are refused with a
// record, on every road and for every codec. The work is measured as the processor time of this process, against
// a bound per fragment far above what one pass costs and far below what a seek per fragment costs at these counts.
#include "LoaderSupport.h"

#include "Common/EncapsulatedPixels.h"
#include "Common/ProcessorTime.h"
#include "Common/ScratchDir.h"

#include "Dicom/DicomCodecs.h"

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Vexaluma::LoaderTest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Vexaluma::Test::processorSecondsOf;
using Vexaluma::Test::sanitizerSlowdown;

// One pass costs a few microseconds a fragment, parse included; a seek per fragment costs about a millisecond a
// fragment at 200,000 of them.
constexpr double secondsPerFragment = 10e-6;
// What a load costs apart from its fragments (its files, the decoding of small images).
constexpr double secondsOnce = 0.5;

struct Syntax
{
	char const* name;
	E_TransferSyntax xfer;
};

// The lossless syntaxes of the codecs a load decodes with.
std::vector<Syntax> const syntaxes{{"jpeg-ls", EXS_JPEGLSLossless}, {"jpeg", EXS_JPEGProcess14SV1},
	{"rle", EXS_RLELossless}, {"jpeg2000", EXS_JPEG2000LosslessOnly}};

void registerEncoders()
{
	Dicom::registerCodecs();
	DcmRLEEncoderRegistration::registerCodecs();
}

Bytes joined(std::vector<Bytes> const& fragments)
{
	Bytes all;
	for (Bytes const& fragment : fragments)
		all.insert(all.end(), fragment.begin(), fragment.end());
	return all;
}

// A new instance of a series of its own, so that no two files of a test are copies of one instance.
void renew(DcmDataset& dataset)
{
	char uid[100];
	dataset.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
	dataset.putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
}

std::string const& ctSmall()
{
	static std::string const path = Vexaluma::Test::pydicomFile("CT_small.dcm");
	return path;
}

// CT_small's frame encoded in the syntax by the registered encoder, as one codestream.
Bytes encodedCtSmall(E_TransferSyntax xfer)
{
	DcmFileFormat file;
	if (file.loadFile(ctSmall().c_str()).bad())
		return {};
	return joined(Vexaluma::Test::encodedFragments(*file.getDataset(), xfer));
}

// CT_small as a new instance whose Pixel Data in the syntax is these fragments.
bool writeCtSmall(std::string const& path, E_TransferSyntax xfer, std::vector<Bytes> const& fragments)
{
	DcmFileFormat file;
	if (file.loadFile(ctSmall().c_str()).bad())
		return false;
	renew(*file.getDataset());
	Vexaluma::Test::putEncapsulatedFragments(*file.getDataset(), xfer, fragments);
	return file.saveFile(path.c_str(), xfer).good();
}

// The samples of every image, in order.
Bytes samplesOf(std::vector<std::unique_ptr<SharedImageSet>> const& sets)
{
	Bytes samples;
	for (auto const& set : sets)
		for (int i = 0; i < set->size(); ++i)
		{
			auto const* p = static_cast<std::uint8_t const*>(set->mem(i)->data());
			samples.insert(samples.end(), p, p + set->mem(i)->descriptor().byteSize());
		}
	return samples;
}

// The folder, its files one by one, and their bytes in memory.
struct Road
{
	char const* name;
	std::function<std::unique_ptr<DicomLoader>(
		std::string const& folder, std::vector<std::string> const& files, std::vector<Bytes> const& bytes)>
		loader;
};

std::vector<Road> const roads{
	{"folder",
		[](std::string const& folder, std::vector<std::string> const&, std::vector<Bytes> const&) {
			return std::make_unique<DicomLoader>(folder, nullptr, nullptr);
		}},
	{"files",
		[](std::string const&, std::vector<std::string> const& files, std::vector<Bytes> const&) {
			return std::make_unique<DicomLoader>(files, nullptr, nullptr);
		}},
	{"bytes in memory",
		[](std::string const&, std::vector<std::string> const& files, std::vector<Bytes> const& bytes) {
			std::vector<DicomLoader::RawBuffer> buffers;
			for (Bytes const& b : bytes)
				buffers.push_back({b.data(), b.size()});
			std::vector<std::string> names;
			for (std::string const& file : files)
				names.push_back(std::filesystem::path(file).filename().string());
			return std::make_unique<DicomLoader>(buffers, nullptr, names);
		}},
};

} // namespace

// CT_small in each codec's syntax, followed by 200,000 empty fragments (1.6 MB): refused with a record, on every
// road, in work that grows with the fragments. The same frame followed by three empty fragments loads as the
// uncompressed file does: a writer may leave an empty fragment, and only fragments beyond what the bytes can
// fill are refused.
TEST(LoaderManyFragments, EmptyFragmentsBeyondWhatTheBytesFillAreRefusedOnEveryRoadForEveryCodec)
{
	registerEncoders();
	constexpr int empties = 200000;
	Vexaluma::Test::ScratchDir const scratch("many-fragments");
	std::string const folder = scratch.file("files");
	std::filesystem::create_directories(folder);
	for (Syntax const& syntax : syntaxes)
	{
		Bytes const codestream = encodedCtSmall(syntax.xfer);
		ASSERT_FALSE(codestream.empty()) << syntax.name;
		std::vector<Bytes> fragments{codestream, {}, {}, {}};
		ASSERT_TRUE(writeCtSmall(folder + "/" + syntax.name + "-few.dcm", syntax.xfer, fragments)) << syntax.name;
		fragments.resize(1 + empties);
		ASSERT_TRUE(writeCtSmall(folder + "/" + syntax.name + "-many.dcm", syntax.xfer, fragments)) << syntax.name;
	}
	std::vector<std::string> const files = filesOf(folder);
	std::vector<Bytes> bytes;
	for (std::string const& file : files)
		bytes.push_back(fileBytes(file));

	Bytes expected;
	{
		DicomLoader uncompressed(std::vector<std::shared_ptr<DcmDataset>>{readFile(ctSmall())}, nullptr, {"ct"});
		expected = samplesOf(uncompressed.loadImages());
		ASSERT_FALSE(expected.empty());
	}
	for (Road const& road : roads)
	{
		SCOPED_TRACE(road.name);
		Records records;
		std::vector<std::unique_ptr<SharedImageSet>> sets;
		double const seconds = processorSecondsOf([&] {
			std::unique_ptr<DicomLoader> loader = road.loader(folder, files, bytes);
			records.attach(*loader);
			sets = loader->loadImages();
		});
		EXPECT_LT(seconds, (secondsOnce + secondsPerFragment * empties * double(syntaxes.size())) * sanitizerSlowdown);
		ASSERT_EQ(sets.size(), syntaxes.size()) << records.describe();
		for (auto& set : sets)
		{
			std::vector<std::unique_ptr<SharedImageSet>> one;
			one.push_back(std::move(set));
			EXPECT_EQ(samplesOf(one), expected);
		}
		for (Syntax const& syntax : syntaxes)
			EXPECT_EQ(records.count(Dicom::Error::InvalidValue,
						  std::string(syntax.name) + "-many.dcm not loaded: the compressed Pixel Data holds " +
							  std::to_string(empties + 1) + " fragments"),
				1)
				<< syntax.name << "\n"
				<< records.describe();
	}
}

// A frame of 512 x 512 samples of 12 bits that hardly compress, its codestream split into fragments of four bytes
// after the first (about 100,000 of them): each codec, the toolkit's among them, gathers the frame in one pass and
// decodes the samples it was made of. (The toolkit's JPEG decoder reads fragments of two bytes wrong.)
TEST(LoaderManyFragments, AFrameSplitIntoFragmentsOfFourBytesLoadsInOnePass)
{
	registerEncoders();
	constexpr int side = 512;
	auto const describe = [](DcmDataset& dataset) {
		dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
		dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.9.7791.77.1");
		dataset.putAndInsertString(DCM_Modality, "OT");
		renew(dataset);
		Vexaluma::Test::describeGrey(dataset, side, side, 16, 12);
	};
	std::vector<Uint16> samples(std::size_t(side) * side);
	std::uint32_t state = 12345;
	for (Uint16& sample : samples)
	{
		state = state * 1664525u + 1013904223u;
		sample = Uint16(state >> 20);
	}
	Bytes expected;
	{
		auto native = std::make_shared<DcmDataset>();
		describe(*native);
		native->putAndInsertUint16Array(DCM_PixelData, samples.data(), Uint32(samples.size()));
		DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{native}, nullptr, {"native"});
		expected = samplesOf(loader.loadImages());
		ASSERT_EQ(expected.size(), samples.size() * 2);
	}

	Vexaluma::Test::ScratchDir const scratch("split-fragments");
	for (Syntax const& syntax : syntaxes)
	{
		SCOPED_TRACE(syntax.name);
		DcmDataset native;
		describe(native);
		native.putAndInsertUint16Array(DCM_PixelData, samples.data(), Uint32(samples.size()));
		Bytes codestream = joined(Vexaluma::Test::encodedFragments(native, syntax.xfer));
		ASSERT_FALSE(codestream.empty());
		if (codestream.size() % 2)
			codestream.push_back(0);
		// The first fragment holds the headers, which decoders (and the checks before them) read from the first
		// fragment of a frame.
		constexpr std::size_t head = 1024;
		std::vector<Bytes> pieces{Bytes(codestream.begin(), codestream.begin() + head)};
		for (std::size_t at = head; at < codestream.size(); at += 4)
			pieces.push_back(Bytes(codestream.begin() + std::ptrdiff_t(at),
				codestream.begin() + std::ptrdiff_t(std::min(at + 4, codestream.size()))));

		DcmFileFormat file;
		describe(*file.getDataset());
		Vexaluma::Test::putEncapsulatedFragments(*file.getDataset(), syntax.xfer, pieces);
		std::string const path = scratch.file(std::string(syntax.name) + ".dcm");
		ASSERT_TRUE(file.saveFile(path.c_str(), syntax.xfer).good());

		Records records;
		Bytes loaded;
		double const seconds = processorSecondsOf([&] {
			DicomLoader loader(path, nullptr, nullptr);
			records.attach(loader);
			loaded = samplesOf(loader.loadImages());
		});
		EXPECT_TRUE(loaded == expected) << pieces.size() << " fragments\n" << records.describe();
		EXPECT_LT(seconds, (secondsOnce + secondsPerFragment * double(pieces.size())) * sanitizerSlowdown)
			<< pieces.size() << " fragments";
	}
}

// The codec is reached on other roads than a load (a conversion for a peer, a rendering): it refuses such a frame
// itself, also where a frame after it is whole, and decodes the frame with a few empty fragments.
TEST(LoaderManyFragments, TheJpegLsCodecRefusesAFrameOfMoreFragmentsThanItsBytesFill)
{
	registerEncoders();
	constexpr int empties = 200000;
	Bytes const codestream = encodedCtSmall(EXS_JPEGLSLossless);
	ASSERT_FALSE(codestream.empty());
	struct Case
	{
		char const* name;
		std::vector<Bytes> fragments;
		int frames;
		char const* refusal; // none: decoded
	};
	std::vector<Bytes> many{codestream};
	many.resize(1 + empties);
	std::vector<Bytes> twoFrames = many;
	twoFrames.push_back(codestream);
	std::vector<Case> const cases{
		{"a few empty fragments", {codestream, {}, {}}, 1, nullptr},
		{"many empty fragments", many, 1, "its 200001 fragments hold"},
		{"many empty fragments in the first of two frames", twoFrames, 2, "frame 1: its 200001 fragments hold"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(ctSmall().c_str()).good());
		DcmDataset& dataset = *file.getDataset();
		Vexaluma::Test::putEncapsulatedFragments(dataset, EXS_JPEGLSLossless, c.fragments);
		dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(c.frames).c_str());
		OFCondition result;
		double const seconds =
			processorSecondsOf([&] { result = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr); });
		EXPECT_LT(seconds, (secondsOnce + secondsPerFragment * double(c.fragments.size())) * sanitizerSlowdown);
		if (!c.refusal)
		{
			EXPECT_TRUE(result.good()) << result.text();
			continue;
		}
		EXPECT_TRUE(result.bad());
		EXPECT_NE(std::string(result.text()).find(c.refusal), std::string::npos) << result.text();
	}
}

// One frame decoded on its own (a rendering of a later frame) starts where the offset table says: the decoders find
// that fragment, and the frame's fragments, in one pass, also where each frame is split into fragments of four
// bytes (about 100,000 of them before the second frame).
TEST(LoaderManyFragments, ALaterFrameDecodedOnItsOwnIsFoundInOnePass)
{
	registerEncoders();
	constexpr int side = 512;
	constexpr int frames = 2;
	auto const describe = [](DcmDataset& dataset) {
		dataset.putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage);
		renew(dataset);
		Vexaluma::Test::describeGrey(dataset, side, side, 16, 12);
		dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	};
	std::size_t const frameSamples = std::size_t(side) * side;
	std::vector<Uint16> samples(frameSamples * frames);
	std::uint32_t state = 54321;
	for (Uint16& sample : samples)
	{
		state = state * 1664525u + 1013904223u;
		sample = Uint16(state >> 20);
	}
	for (Syntax const& syntax : syntaxes)
	{
		// A frame of the toolkit's RLE decoder ends where its samples are decoded, not at a fragment the offset
		// table names.
		if (syntax.xfer == EXS_RLELossless)
			continue;
		SCOPED_TRACE(syntax.name);
		DcmDataset native;
		describe(native);
		native.putAndInsertUint16Array(DCM_PixelData, samples.data(), Uint32(samples.size()));
		std::vector<Bytes> const encoded = Vexaluma::Test::encodedFragments(native, syntax.xfer);
		ASSERT_EQ(encoded.size(), std::size_t(frames));
		// Each frame's headers in its first fragment, the rest in fragments of four bytes; the offset table names
		// where each frame's first fragment starts.
		std::vector<Bytes> pieces;
		std::vector<Uint32> offsets;
		Uint32 offset = 0;
		auto const add = [&](Bytes piece) {
			if (piece.size() % 2)
				piece.push_back(0);
			offset += Uint32(8 + piece.size());
			pieces.push_back(std::move(piece));
		};
		for (Bytes const& codestream : encoded)
		{
			offsets.push_back(offset);
			constexpr std::size_t head = 1024;
			add(Bytes(codestream.begin(), codestream.begin() + head));
			for (std::size_t at = head; at < codestream.size(); at += 4)
				add(Bytes(codestream.begin() + std::ptrdiff_t(at),
					codestream.begin() + std::ptrdiff_t(std::min(at + 4, codestream.size()))));
		}
		DcmDataset dataset;
		describe(dataset);
		Vexaluma::Test::putEncapsulatedFragments(dataset, syntax.xfer, pieces, offsets);
		DcmElement* element = nullptr;
		ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good());
		std::vector<Uint16> frame(frameSamples);
		Uint32 start = 0;
		OFString model;
		OFCondition result;
		double const seconds = processorSecondsOf([&] {
			result = static_cast<DcmPixelData*>(element)->getUncompressedFrame(
				&dataset, 1, start, frame.data(), Uint32(frame.size() * 2), model);
		});
		ASSERT_TRUE(result.good()) << result.text();
		EXPECT_TRUE(std::equal(frame.begin(), frame.end(), samples.begin() + std::ptrdiff_t(frameSamples)));
		EXPECT_LT(seconds, (secondsOnce + secondsPerFragment * double(pieces.size())) * sanitizerSlowdown)
			<< pieces.size() << " fragments";
	}
}

// The rule at its edge: a fragment that is not empty holds two bytes at least, so a frame of n bytes split into
// fragments of two bytes (n / 2 of them) loads, past the loader's check and the JPEG-LS codec's own, and one empty
// fragment more is refused with the record.
TEST(LoaderManyFragments, FragmentsOfTwoBytesLoadAndOneEmptyFragmentMoreIsRefused)
{
	registerEncoders();
	Vexaluma::Test::ScratchDir const scratch("fragment-edge");
	Bytes expected;
	{
		DicomLoader uncompressed(std::vector<std::shared_ptr<DcmDataset>>{readFile(ctSmall())}, nullptr, {"ct"});
		expected = samplesOf(uncompressed.loadImages());
		ASSERT_FALSE(expected.empty());
	}
	Syntax const& syntax = syntaxes[0]; // JPEG-LS, whose codec has a check of its own
	for (bool const oneMore : {false, true})
	{
		SCOPED_TRACE(std::string(syntax.name) + (oneMore ? ", one empty fragment more" : ""));
		Bytes const codestream = encodedCtSmall(syntax.xfer);
		ASSERT_FALSE(codestream.empty());
		ASSERT_EQ(codestream.size() % 2, 0u);
		std::vector<Bytes> fragments;
		for (std::size_t at = 0; at < codestream.size(); at += 2)
			fragments.push_back(
				Bytes(codestream.begin() + std::ptrdiff_t(at), codestream.begin() + std::ptrdiff_t(at + 2)));
		if (oneMore)
			fragments.push_back({});
		std::string const folder = scratch.file(std::string(syntax.name) + (oneMore ? "-more" : "-edge"));
		std::filesystem::create_directories(folder);
		ASSERT_TRUE(writeCtSmall(folder + "/ct.dcm", syntax.xfer, fragments));
		Records records;
		DicomLoader loader(folder, nullptr, nullptr);
		records.attach(loader);
		auto sets = loader.loadImages();
		if (!oneMore)
		{
			ASSERT_EQ(sets.size(), 1u) << records.describe();
			EXPECT_EQ(samplesOf(sets), expected);
			continue;
		}
		EXPECT_TRUE(sets.empty());
		EXPECT_EQ(records.count(Dicom::Error::InvalidValue,
					  "ct.dcm not loaded: the compressed Pixel Data holds " + std::to_string(fragments.size()) +
						  " fragments for " + std::to_string(codestream.size()) + " bytes"),
			1)
			<< records.describe();
	}
}

} // namespace Vexaluma::LoaderTest
