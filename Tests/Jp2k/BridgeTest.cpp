// The OpenJPEG bridge: one frame in, one codestream out, and back.
#include "Jp2kSupport.h"

#include "Common/TestData.h"

#include "dcmjp2k/dj2k.h"
#include "dcmjp2k/djcparam.h"
#include "dcmjp2k/djrparam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <list>

namespace {

using namespace Jp2kTest;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::shellQuote;

const DJ2KCodecParameter kReversible(false, 64, 64, EJ2KPO_default, EJ2KMCT_colorImages, true, EJ2KUC_default, false);
const DJ2KCodecParameter kIrreversible(true, 64, 64, EJ2KPO_default, EJ2KMCT_colorImages, true, EJ2KUC_default, false);
const DJ2KCodecParameter kDecoder(EJ2KUC_default, EJ2KPC_restore, EJ2KPI_codestreamColorSpace, false);
const DJ2KRepresentationParameter kLossless(std::string("1"));

struct Geometry
{
	Uint16 columns;
	Uint16 rows;
	Uint16 samples;
	Uint16 bytesPerSample;
	Uint16 planar = 0;
	bool isSigned = false;

	std::size_t frameSize() const { return std::size_t(columns) * rows * samples * bytesPerSample; }
};

/// A frame with structure and noise, so that lossy coding would show.
Bytes makeFrame(const Geometry& g, std::uint32_t seed = 1)
{
	Bytes frame(g.frameSize());
	std::uint32_t state = seed;
	for (std::size_t i = 0; i < frame.size(); ++i)
	{
		state = state * 1664525u + 1013904223u;
		frame[i] = static_cast<std::uint8_t>((i / 3) + (state >> 27));
	}
	return frame;
}

OFCondition compress(const DJ2KCodecParameter& cp, const DJ2KRepresentationParameter& rp, const Bytes& frame,
	const Geometry& g, Bytes& codestream)
{
	codestream.assign(2 * frame.size() + 4096, 0);
	unsigned long length = codestream.size();
	const OFCondition result = compressJ2K(cp, rp, codestream.data(), length, frame.data(), frame.size(), "", g.columns,
		g.rows, g.samples, g.bytesPerSample, g.planar, g.isSigned);
	codestream.resize(result.good() ? length : 0);
	return result;
}

OFCondition decompress(const Bytes& codestream, const Geometry& g, Bytes& frame, std::string& colorModel,
	const DJ2KCodecParameter& cp = kDecoder)
{
	frame.assign(g.frameSize(), 0xCD);
	return decompressJ2K(cp, codestream.data(), codestream.size(), frame.data(), frame.size(), colorModel, g.columns,
		g.rows, g.samples, g.bytesPerSample, g.planar);
}

/// The values that opj_decompress gives for each codestream, all components one after the other.
std::vector<std::vector<std::int32_t>> opjValues(const std::vector<Bytes>& codestreams, const std::string& scratch)
{
	std::string command = "/usr/bin/python3 " + shellQuote(fixtureScript()) + " decode";
	for (std::size_t i = 0; i < codestreams.size(); ++i)
	{
		const std::string in = scratch + "/values" + std::to_string(i) + ".j2k";
		writeFile(in, codestreams[i]);
		command += " " + shellQuote(in) + " " + shellQuote(in + ".raw");
	}
	int rc = -1;
	const std::string log = runCommand(command + " 2>&1", &rc);
	if (rc != 0)
		throw std::runtime_error("opj_decompress failed: " + log);
	std::vector<std::vector<std::int32_t>> values;
	for (std::size_t i = 0; i < codestreams.size(); ++i)
	{
		const Bytes raw = readFile(scratch + "/values" + std::to_string(i) + ".j2k.raw");
		values.emplace_back(raw.size() / 4);
		std::memcpy(values.back().data(), raw.data(), raw.size() / 4 * 4);
	}
	return values;
}

TEST(Jp2kBridge, GreyFrameRoundTripsThroughACodestream)
{
	const Geometry g{64, 48, 1, 1};
	const Bytes frame = makeFrame(g);
	Bytes codestream;
	ASSERT_TRUE(compress(kReversible, kLossless, frame, g, codestream).good());
	ASSERT_GE(codestream.size(), 4u);
	EXPECT_EQ(isJPEG2KStartOfImage(codestream.data(), codestream.size()), 2);

	Bytes decoded;
	std::string model = "MONOCHROME2";
	ASSERT_TRUE(decompress(codestream, g, decoded, model).good());
	EXPECT_EQ(decoded, frame);
	EXPECT_EQ(model, "MONOCHROME2");
}

TEST(Jp2kBridge, ColourPlanesLandWhereThePlanarConfigurationSays)
{
	// 16-bit three-sample frame compressed from one layout and decoded into the other.
	struct Case
	{
		Uint16 encodePlanar;
		Uint16 decodePlanar;
	};
	for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1, 0}, Case{0, 1}})
	{
		SCOPED_TRACE("planar " + std::to_string(c.encodePlanar) + " -> " + std::to_string(c.decodePlanar));
		Geometry in{40, 24, 3, 2, c.encodePlanar};
		const Bytes frame = makeFrame(in, 7);
		Bytes codestream;
		ASSERT_TRUE(compress(kReversible, kLossless, frame, in, codestream).good());

		Geometry out = in;
		out.planar = c.decodePlanar;
		Bytes decoded;
		std::string model = "RGB";
		ASSERT_TRUE(decompress(codestream, out, decoded, model).good());
		EXPECT_EQ(model, "RGB");

		const std::size_t pixels = std::size_t(in.columns) * in.rows;
		auto sample = [&](const Bytes& bytes, Uint16 planar, std::size_t pixel, std::size_t component) {
			const std::size_t index = planar == 0 ? pixel * 3 + component : component * pixels + pixel;
			Uint16 value;
			std::memcpy(&value, bytes.data() + 2 * index, 2);
			return value;
		};
		std::size_t wrong = 0;
		for (std::size_t p = 0; p < pixels; ++p)
			for (std::size_t comp = 0; comp < 3; ++comp)
				wrong += sample(frame, c.encodePlanar, p, comp) != sample(decoded, c.decodePlanar, p, comp);
		EXPECT_EQ(wrong, 0u);
	}
}

TEST(Jp2kBridge, SignedSamplesAreCodedAsSignedValues)
{
	// Other decoders must see the negative values: the samples are handed to OpenJPEG sign-extended.
	const ScratchDir scratchDir("j2k-signed");
	const std::string& scratch = scratchDir.path;
	std::vector<Bytes> codestreams;
	std::vector<std::vector<std::int32_t>> expected;
	for (const Uint16 bytesPerSample : {Uint16(1), Uint16(2)})
	{
		SCOPED_TRACE("bytes per sample " + std::to_string(bytesPerSample));
		const Geometry g{32, 32, 1, bytesPerSample, 0, true};
		Bytes frame(g.frameSize());
		expected.emplace_back();
		for (std::size_t i = 0; i < std::size_t(g.columns) * g.rows; ++i)
		{
			if (bytesPerSample == 1)
			{
				const std::int8_t v = static_cast<std::int8_t>(int(i % 256) - 128);
				frame[i] = static_cast<std::uint8_t>(v);
				expected.back().push_back(v);
			}
			else
			{
				const std::int16_t v = static_cast<std::int16_t>(int(i * 97 % 65536) - 32768);
				std::memcpy(frame.data() + 2 * i, &v, 2);
				expected.back().push_back(v);
			}
		}
		Bytes codestream;
		ASSERT_TRUE(compress(kReversible, kLossless, frame, g, codestream).good());
		codestreams.push_back(codestream);

		Bytes decoded;
		std::string model;
		ASSERT_TRUE(decompress(codestream, g, decoded, model).good());
		EXPECT_EQ(decoded, frame);
	}
	EXPECT_EQ(opjValues(codestreams, scratch), expected);
}

TEST(Jp2kBridge, SignedCodestreamOfFewerBitsDecodesSignExtended)
{
	const ScratchDir scratchDir("j2k-signed12");
	const std::string& scratch = scratchDir.path;
	CraftedImage spec;
	spec.columns = 32;
	spec.rows = 32;
	spec.precision = 12;
	spec.isSigned = true;
	spec.value = [](std::uint32_t, std::uint32_t i) { return static_cast<std::int32_t>(i * 4) - 2048; };
	const Bytes codestream = craftCodestream(spec, scratch);

	const Geometry g{32, 32, 1, 2};
	Bytes decoded;
	std::string model;
	ASSERT_TRUE(decompress(codestream, g, decoded, model).good());
	for (std::uint32_t i = 0; i < 32 * 32; ++i)
	{
		std::int16_t v;
		std::memcpy(&v, decoded.data() + 2 * i, 2);
		ASSERT_EQ(v, spec.value(0, i)) << "sample " << i;
	}
}

TEST(Jp2kBridge, RatioOneIsLosslessAlsoForTheIrreversibleEncoder)
{
	// Data that the dataset records as lossless must come back unchanged.
	const Geometry g{64, 64, 1, 2};
	const Bytes frame = makeFrame(g, 3);
	Bytes codestream;
	ASSERT_TRUE(compress(kIrreversible, kLossless, frame, g, codestream).good());
	Bytes decoded;
	std::string model;
	ASSERT_TRUE(decompress(codestream, g, decoded, model).good());
	EXPECT_EQ(decoded, frame);

	// Any other ratio list takes the irreversible wavelet.
	ASSERT_TRUE(compress(kIrreversible, DJ2KRepresentationParameter(std::string("8")), frame, g, codestream).good());
	ASSERT_TRUE(decompress(codestream, g, decoded, model).good());
	EXPECT_NE(decoded, frame);
}

TEST(Jp2kBridge, SmallImagesCompress)
{
	for (const Uint16 side : {Uint16(1), Uint16(3), Uint16(17)})
	{
		SCOPED_TRACE("side " + std::to_string(side));
		const Geometry g{side, side, 3, 1};
		const Bytes frame = makeFrame(g, side);
		Bytes codestream;
		ASSERT_TRUE(compress(kReversible, kLossless, frame, g, codestream).good());
		Bytes decoded;
		std::string model;
		ASSERT_TRUE(decompress(codestream, g, decoded, model).good());
		EXPECT_EQ(decoded, frame);
	}
}

// A JP2 file of a 48 x 32 frame of 8-bit grey samples, made by the reference encoder; empty when it fails.
Bytes jp2File(const Bytes& frame, const std::string& scratch)
{
	const std::string pgm = "P5\n48 32\n255\n" + std::string(frame.begin(), frame.end());
	writeFile(scratch + "/in.pgm", Bytes(pgm.begin(), pgm.end()));
	int rc = -1;
	runCommand("opj_compress -i " + shellQuote(scratch + "/in.pgm") + " -o " + shellQuote(scratch + "/out.jp2") +
			" >/dev/null 2>&1",
		&rc);
	return rc == 0 ? readFile(scratch + "/out.jp2") : Bytes();
}

TEST(Jp2kBridge, JP2FilesAreDecodedAsJP2)
{
	const ScratchDir scratchDir("j2k-jp2");
	const std::string& scratch = scratchDir.path;
	const Geometry g{48, 32, 1, 1};
	const Bytes frame = makeFrame(g, 5);
	const Bytes jp2 = jp2File(frame, scratch);
	ASSERT_FALSE(jp2.empty());
	ASSERT_EQ(isJPEG2KStartOfImage(jp2.data(), jp2.size()), 1);

	Bytes decoded;
	std::string model;
	ASSERT_TRUE(decompress(jp2, g, decoded, model).good());
	EXPECT_EQ(decoded, frame);
}

// The codestream the decoder reads: the bytes when they begin one, else a JP2 file's codestream box, found by the
// box lengths (short, long, or up to the end), never a codestream that another box holds before it.
TEST(Jp2kBridge, FindsTheCodestreamTheDecoderReads)
{
	const Bytes codestream{0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x02};
	auto box = [](const char* type, const Bytes& payload, int form) {
		Bytes out;
		auto u32 = [&](std::uint64_t v) {
			for (int shift = 24; shift >= 0; shift -= 8)
				out.push_back(std::uint8_t(v >> shift));
		};
		u32(form == 0 ? 8 + payload.size() : form == 1 ? 1 : 0);
		out.insert(out.end(), type, type + 4);
		if (form == 1)
			u32(0), u32(16 + payload.size());
		out.insert(out.end(), payload.begin(), payload.end());
		return out;
	};
	const Bytes signature = box("jP  ", {0x0D, 0x0A, 0x87, 0x0A}, 0);
	const Bytes decoy{0xFF, 0x4F, 0xFF, 0x51, 0xDE, 0xC0};
	auto join = [](std::initializer_list<Bytes> parts) {
		Bytes out;
		for (const Bytes& part : parts)
			out.insert(out.end(), part.begin(), part.end());
		return out;
	};
	struct Case
	{
		const char* name;
		Bytes bytes;
		std::ptrdiff_t at; ///< where the codestream found begins; -1: none
		std::uint64_t length;
	};
	const Bytes longBox = join({signature, box("xml ", decoy, 1), box("jp2c", codestream, 0)});
	const std::vector<Case> cases{
		{"a bare codestream", codestream, 0, 6},
		{"the codestream box after a decoy", join({signature, box("uuid", decoy, 0), box("jp2c", codestream, 0)}),
			12 + 14 + 8, 6},
		{"after a decoy in a box of a long length", longBox, 12 + 22 + 8, 6},
		{"a codestream box up to the end", join({signature, box("free", decoy, 0), box("jp2c", codestream, 2)}),
			12 + 14 + 8, 6},
		{"a codestream box longer than the bytes", Bytes(longBox.begin(), longBox.end() - 2), 12 + 22 + 8, 4},
		{"no codestream box", join({signature, box("xml ", decoy, 0)}), -1, 0},
		{"a box longer than the bytes before it", join({signature, box("xml ", decoy, 0)}), -1, 0},
		{"a box shorter than its header", join({signature, Bytes{0, 0, 0, 4, 'x', 'm', 'l', ' '}}), -1, 0},
		{"neither", Bytes{0x00, 0xFF, 0x4F, 0xFF, 0x51}, -1, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Bytes bytes = c.bytes;
		if (std::string(c.name) == "a box longer than the bytes before it")
			bytes[12 + 3] += 40; // the decoy's box claims more than there is, so no box follows it
		std::uint64_t length = 99;
		const std::uint8_t* found = findJ2KCodestream(bytes.data(), bytes.size(), length);
		if (c.at < 0)
		{
			EXPECT_EQ(found, nullptr);
			EXPECT_EQ(length, 0u);
			continue;
		}
		ASSERT_NE(found, nullptr);
		EXPECT_EQ(found - bytes.data(), c.at);
		EXPECT_EQ(length, c.length);
	}
}

// The gate in front of the decoder counts the tiles of the codestream the decoder reads: a decoy that announces
// many tiles does not refuse a good JP2 file, and a decoy of a good codestream does not let one through whose
// codestream box announces more tiles than it holds.
TEST(Jp2kBridge, TheTileGateReadsTheCodestreamBox)
{
	const ScratchDir scratchDir("j2k-gate");
	const std::string& scratch = scratchDir.path;
	const Geometry g{48, 32, 1, 1};
	const Bytes frame = makeFrame(g, 7);
	const Bytes jp2 = jp2File(frame, scratch);
	ASSERT_FALSE(jp2.empty());
	std::uint64_t length = 0;
	const std::uint8_t* found = findJ2KCodestream(jp2.data(), jp2.size(), length);
	ASSERT_NE(found, nullptr);
	const std::size_t boxAt = std::size_t(found - jp2.data()) - 8;
	const Bytes real(found, found + length);
	// A main header of one-sample tiles over the whole frame: far more tiles than a few bytes hold.
	Bytes manyTiles{0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x29, 0x00, 0x00};
	for (std::uint32_t v : {48u, 32u, 0u, 0u, 1u, 1u, 0u, 0u})
		for (int shift = 24; shift >= 0; shift -= 8)
			manyTiles.push_back(std::uint8_t(v >> shift));
	manyTiles.insert(manyTiles.end(), {0x00, 0x01, 0x07, 0x01, 0x01, 0xFF, 0xD9});
	auto withBoxes = [&](const Bytes& decoy, const Bytes& codestream) {
		Bytes out(jp2.begin(), jp2.begin() + std::ptrdiff_t(boxAt));
		for (const auto& [type, payload] : {std::make_pair("xml ", &decoy), std::make_pair("jp2c", &codestream)})
		{
			const std::uint32_t size = std::uint32_t(8 + payload->size());
			for (int shift = 24; shift >= 0; shift -= 8)
				out.push_back(std::uint8_t(size >> shift));
			out.insert(out.end(), type, type + 4);
			out.insert(out.end(), payload->begin(), payload->end());
		}
		return out;
	};

	Bytes decoded;
	std::string model;
	ASSERT_TRUE(decompress(withBoxes(manyTiles, real), g, decoded, model).good());
	EXPECT_EQ(decoded, frame);
	EXPECT_EQ(decompress(withBoxes(real, manyTiles), g, decoded, model), EC_J2KInvalidHeader);
}

TEST(Jp2kBridge, RefusesCodestreamsThatDoNotFitTheFrame)
{
	const ScratchDir scratchDir("j2k-mismatch");
	const std::string& scratch = scratchDir.path;
	struct Case
	{
		const char* name;
		CraftedImage image;
		Geometry caller;
		OFConditionConst const* expected;
	};
	auto crafted = [](std::uint32_t columns, std::uint32_t rows, std::uint32_t components, std::uint32_t precision,
					   std::uint32_t subsampling = 1) {
		CraftedImage image;
		image.columns = columns;
		image.rows = rows;
		image.components = components;
		image.precision = precision;
		image.subsampling = subsampling;
		image.colorSpace = components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY;
		return image;
	};
	const Case cases[] = {
		{"wider than the frame", crafted(17, 16, 1, 8), {16, 16, 1, 1}, &EC_J2KImageDataMismatch},
		{"taller than the frame", crafted(16, 17, 1, 8), {16, 16, 1, 1}, &EC_J2KImageDataMismatch},
		{"grey codestream for colour frame", crafted(16, 16, 1, 8), {16, 16, 3, 1}, &EC_J2KImageDataMismatch},
		{"12-bit codestream for 8-bit samples", crafted(16, 16, 1, 12), {16, 16, 1, 1}, &EC_J2KImageDataMismatch},
		// Fewer bits than the samples hold are laid out as they are.
		{"8-bit codestream for 16-bit samples", crafted(16, 16, 1, 8), {16, 16, 1, 2}, &EC_Normal},
		{"20-bit codestream for 16-bit samples", crafted(16, 16, 1, 20), {16, 16, 1, 2}, &EC_J2KImageDataMismatch},
		{"sub-sampled colour components", crafted(16, 16, 3, 8, 2), {16, 16, 3, 1}, &EC_J2KImageDataMismatch},
		{"two components", crafted(16, 16, 2, 8), {16, 16, 2, 1}, &EC_J2KUnsupportedSamplesPerPixel},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const Bytes codestream = craftCodestream(c.image, scratch);
		Bytes decoded;
		std::string model;
		const OFCondition result = decompress(codestream, c.caller, decoded, model);
		EXPECT_TRUE(result == *c.expected) << result.text();
	}

	// An output buffer smaller than the frame is refused before anything is written.
	const Bytes codestream = craftCodestream(crafted(16, 16, 1, 12), scratch);
	Bytes output(16 * 16 * 2 - 1, 0xAB);
	std::string model;
	const OFCondition result = decompressJ2K(
		kDecoder, codestream.data(), codestream.size(), output.data(), output.size(), model, 16, 16, 1, 2, 0);
	EXPECT_TRUE(result == EC_J2KUncompressedBufferTooSmall) << result.text();
	EXPECT_EQ(output, Bytes(output.size(), 0xAB));
}

TEST(Jp2kBridge, RefusesTruncatedAndForeignData)
{
	const Geometry g{64, 64, 1, 2};
	const Bytes frame = makeFrame(g, 9);
	Bytes codestream;
	ASSERT_TRUE(compress(kReversible, kLossless, frame, g, codestream).good());

	struct Case
	{
		const char* name;
		Bytes data;
	};
	const Case cases[] = {
		{"signature only", Bytes(codestream.begin(), codestream.begin() + 4)},
		{"main header cut", Bytes(codestream.begin(), codestream.begin() + 40)},
		{"half the codestream", Bytes(codestream.begin(), codestream.begin() + codestream.size() / 2)},
		{"all but the last 100 bytes", Bytes(codestream.begin(), codestream.end() - 100)},
		{"not a codestream", Bytes(200, 0x42)},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Bytes decoded;
		std::string model;
		const OFCondition result = decompress(c.data, g, decoded, model);
		EXPECT_TRUE(result.bad());
		EXPECT_TRUE(result == EC_J2KInvalidHeader || result == EC_J2KInvalidImageData) << result.text();
	}
}

TEST(Jp2kBridge, TilesAnnouncedBeyondTheBytesAreRefusedAtTheHeader)
{
	// A 341-byte codestream whose SIZ announces 65296 x 16 samples in 8 x 8 tiles: 16324 tiles, each of which
	// needs at least 14 bytes. Preparing them took the decoder seconds before it found the data missing.
	static const std::uint8_t announced[] = {
		0xFF,
		0x4F,
		0xFF,
		0x51,
		0x00,
		0x29,
		0x00,
		0x00,
		0x00,
		0x00,
		0xFF,
		0x10,
		0x00,
		0x00,
		0x00,
		0x10,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x08,
		0x00,
		0x00,
		0x00,
		0x08,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x01,
		0x07,
		0x01,
		0x01,
		0xFF,
		0x52,
		0x00,
		0x0C,
		0x00,
		0x00,
		0x00,
		0x01,
		0x00,
		0x02,
		0x04,
		0x04,
		0x00,
		0x01,
		0xFF,
		0x5C,
		0x00,
		0x0A,
		0x40,
		0x40,
		0x48,
		0x48,
		0x50,
		0x48,
		0x48,
		0x50,
		0xFF,
		0x64,
		0x00,
		0x25,
		0x00,
		0x01,
		0x43,
		0x72,
		0x65,
		0x61,
		0x74,
		0x65,
		0x64,
		0x20,
		0x62,
		0x79,
		0x20,
		0x4F,
		0x70,
		0x65,
		0x6E,
		0x4A,
		0x50,
		0x45,
		0x47,
		0x20,
		0x76,
		0x65,
		0x72,
		0x73,
		0x69,
		0x6F,
		0x6E,
		0x20,
		0x32,
		0x2E,
		0x35,
		0x2E,
		0x30,
		0xFF,
		0x90,
		0x00,
		0x0A,
		0x00,
		0x00,
		0x00,
		0x00,
		0x00,
		0x2F,
		0x00,
		0x01,
		0xFF,
		0x93,
		0xDF,
		0x80,
		0x28,
		0x07,
		0x83,
		0x4E,
		0x7E,
		0xBC,
		0xC1,
		0xF3,
		0x82,
		0x83,
		0xE7,
		0x06,
		0x0D,
		0x03,
		0x0B,
		0x38,
		0x00,
		0xC0,
		0x7C,
		0x21,
		0xC0,
		0xF9,
		0x02,
		0x00,
		0x22,
		0x18,
		0x7F,
		0x03,
		0x7E,
		0x8A,
		0xBF,
		0xFF,
		0x90,
		0x00,
		0x0A,
		0x00,
		0x01,
		0x00,
		0x00,
		0x00,
		0x2F,
		0x00,
		0x01,
		0xFF,
		0x93,
		0xCF,
		0xB4,
		0x14,
		0x07,
		0xAB,
		0x57,
		0xAC,
		0xDA,
		0xC1,
		0xF3,
		0x82,
		0x83,
		0xE7,
		0x06,
		0x0D,
		0x03,
		0x0B,
		0x38,
		0x00,
		0xC0,
		0x7C,
		0x21,
		0xC0,
		0xF9,
		0x02,
		0x00,
		0x22,
		0x18,
		0x7F,
		0x03,
		0x7E,
		0x8A,
		0xBF,
		0xFF,
		0x90,
		0x00,
		0x0A,
		0x00,
		0x02,
		0x00,
		0x00,
		0x00,
		0x2F,
		0x00,
		0x01,
		0xFF,
		0x93,
		0xCF,
		0xB4,
		0x14,
		0x0F,
		0x7C,
		0x4F,
		0x2E,
		0xC7,
		0xC1,
		0xF3,
		0x82,
		0x83,
		0xE7,
		0x06,
		0x0D,
		0x03,
		0x0B,
		0x38,
		0x00,
		0xC0,
		0x7C,
		0x21,
		0xC0,
		0xF9,
		0x02,
		0x00,
		0x22,
		0x18,
		0x7F,
		0x03,
		0x7E,
		0xFF,
		0x00,
		0x90,
		0xBF,
		0x8A,
		0x0A,
		0x00,
		0x03,
		0x00,
		0x00,
		0x00,
		0x58,
		0x00,
		0x01,
		0xFF,
		0x93,
		0xCF,
		0xB4,
		0x14,
		0x0A,
		0xDE,
		0x62,
		0x9A,
		0x27,
		0xC7,
		0xDA,
		0x0B,
		0x3F,
		0x00,
		0x58,
		0x7D,
		0xA0,
		0xA0,
		0x10,
		0x91,
		0x3A,
		0xCB,
		0x5F,
		0x10,
		0x65,
		0xC2,
		0xDE,
		0x19,
		0x0C,
		0xED,
		0x9B,
		0xD1,
		0x0F,
		0xCF,
		0xC0,
		0x36,
		0x7E,
		0x01,
		0xB1,
		0xF8,
		0x03,
		0x80,
		0x2B,
		0x18,
		0x73,
		0xE9,
		0x1A,
		0xD2,
		0x94,
		0x3C,
		0xC0,
		0x7C,
		0xBD,
		0x24,
		0x9F,
		0x1A,
		0x7F,
		0xC6,
		0xDE,
		0x07,
		0xA8,
		0x74,
		0x5E,
		0x2F,
		0xBF,
		0xC1,
		0xEC,
		0x7F,
		0x00,
		0x3A,
		0x79,
		0x06,
		0xAD,
		0x28,
		0x1B,
		0xFF,
		0xD9,
	};
	Bytes decoded;
	std::string model;
	const OFCondition result =
		decompress(Bytes(std::begin(announced), std::end(announced)), {65296, 16, 1, 1}, decoded, model);
	EXPECT_TRUE(result == EC_J2KInvalidHeader) << result.text();

	// Real tiled codestreams (a tile-part each, small tiles) still decode, raw and inside a JP2 file.
	const ScratchDir scratchDir("j2k-tiles");
	const std::string& scratch = scratchDir.path;
	const Geometry g{64, 16, 1, 1};
	const Bytes frame = makeFrame(g, 11);
	const std::string pgm = "P5\n64 16\n255\n" + std::string(frame.begin(), frame.end());
	writeFile(scratch + "/in.pgm", Bytes(pgm.begin(), pgm.end()));
	for (const char* extension : {"j2k", "jp2"})
	{
		SCOPED_TRACE(extension);
		const std::string out = scratch + "/tiles." + extension;
		int rc = -1;
		runCommand("opj_compress -t 8,8 -n 3 -i " + shellQuote(scratch + "/in.pgm") + " -o " + shellQuote(out) +
				" >/dev/null 2>&1",
			&rc);
		ASSERT_EQ(rc, 0);
		ASSERT_TRUE(decompress(readFile(out), g, decoded, model).good());
		EXPECT_EQ(decoded, frame);
	}
}

TEST(Jp2kBridge, ColourModelFollowsThePhotometricMode)
{
	const ScratchDir scratchDir("j2k-colour");
	const std::string& scratch = scratchDir.path;
	const DJ2KCodecParameter convert(EJ2KUC_default, EJ2KPC_restore, EJ2KPI_convertToCallerModel, false);
	const DJ2KCodecParameter unknownMode(
		EJ2KUC_default, EJ2KPC_restore, static_cast<J2K_PhotometricInterpretation>(7), false);
	auto colour = [](bool jp2, int space) {
		CraftedImage image;
		image.components = 3;
		image.jp2 = jp2;
		image.colorSpace = space;
		return image;
	};
	struct Case
	{
		const char* name;
		CraftedImage image;
		const DJ2KCodecParameter* parameter;
		const char* callerModel;
		OFConditionConst const* expected;
		const char* modelAfter;
	};
	const Case cases[] = {
		{"codestream colour space, raw codestream", colour(false, OPJ_CLRSPC_SRGB), &kDecoder, "YBR_RCT", &EC_Normal,
			"RGB"},
		{"codestream colour space, sRGB file", colour(true, OPJ_CLRSPC_SRGB), &kDecoder, "YBR_FULL", &EC_Normal, "RGB"},
		{"codestream colour space, sYCC file", colour(true, OPJ_CLRSPC_SYCC), &kDecoder, "YBR_FULL", &EC_IllegalCall,
			"RGB"},
		{"codestream colour space, grey file", colour(true, OPJ_CLRSPC_GRAY), &kDecoder, "RGB",
			&EC_J2KUnsupportedColorTransform, "RGB"},
		{"caller's model, same", colour(true, OPJ_CLRSPC_SRGB), &convert, "RGB", &EC_Normal, "RGB"},
		{"caller's model, other", colour(true, OPJ_CLRSPC_SRGB), &convert, "YBR_FULL", &EC_IllegalCall, "YBR_FULL"},
		{"caller's model, raw codestream", colour(false, OPJ_CLRSPC_SRGB), &convert, "RGB",
			&EC_J2KUnsupportedColorTransform, "RGB"},
		{"unknown mode", colour(false, OPJ_CLRSPC_SRGB), &unknownMode, "RGB", &EC_IllegalParameter, "RGB"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const Bytes data = craftCodestream(c.image, scratch);
		Bytes decoded;
		std::string model = c.callerModel;
		const OFCondition result = decompress(data, {16, 16, 3, 1}, decoded, model, *c.parameter);
		EXPECT_TRUE(result == *c.expected) << result.text();
		EXPECT_EQ(model, c.modelAfter);
	}
}

TEST(Jp2kBridge, CompressionParametersAreChecked)
{
	const Geometry g{64, 64, 1, 1};
	const Bytes frame = makeFrame(g, 11);
	Bytes codestream;

	std::list<float> ratios;
	for (int r = 100; r > 1; --r)
		ratios.push_back(static_cast<float>(r));
	ASSERT_EQ(ratios.size(), 99u);
	EXPECT_TRUE(compress(kIrreversible, DJ2KRepresentationParameter(ratios), frame, g, codestream).good());
	ratios.push_back(1.0f);
	const OFCondition tooMany = compress(kIrreversible, DJ2KRepresentationParameter(ratios), frame, g, codestream);
	EXPECT_TRUE(tooMany == EC_J2KCodecInvalidParameters) << tooMany.text();

	const DJ2KCodecParameter badTransform(
		false, 64, 64, EJ2KPO_default, static_cast<J2K_MultipleColorTransform>(5), true, EJ2KUC_default, false);
	EXPECT_TRUE(compress(badTransform, kLossless, frame, g, codestream) == EC_IllegalParameter);

	const Geometry fourSamples{8, 8, 4, 1};
	EXPECT_TRUE(compress(kReversible, kLossless, Bytes(fourSamples.frameSize()), fourSamples, codestream) ==
		EC_J2KUnsupportedSamplesPerPixel);

	// A frame shorter than its geometry is refused instead of being read beyond its end.
	unsigned long capacity = 4 * frame.size();
	Bytes output(capacity);
	EXPECT_TRUE(compressJ2K(kReversible, kLossless, output.data(), capacity, frame.data(), frame.size() - 1, "", 64, 64,
					1, 1, 0, false) == EC_J2KUncompressedBufferTooSmall);

	// A codestream that does not fit into the output buffer fails and leaves the length alone.
	Bytes small(100);
	unsigned long length = small.size();
	const OFCondition full = compressJ2K(
		kReversible, kLossless, small.data(), length, frame.data(), frame.size(), "", 64, 64, 1, 1, 0, false);
	EXPECT_TRUE(full == EC_J2KEncodingFailed) << full.text();
	EXPECT_EQ(length, 100u);
}

TEST(Jp2kBridge, RecognisesTheStartOfCodestreamsAndFiles)
{
	struct Case
	{
		Bytes bytes;
		int expected;
	};
	const Case cases[] = {
		{{0xFF, 0x4F, 0xFF, 0x51, 0x00}, 2},
		{{0xFF, 0x4F, 0xFF, 0x51}, 2},
		{{0xFF, 0x4F, 0xFF, 0x52}, 0},
		{{0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20}, 1},
		{{0x00, 0x00, 0x00, 0x0C}, 0}, // too short for the file signature
		{{0xFF, 0x4F}, 0},
		{{}, 0},
	};
	for (const Case& c : cases)
		EXPECT_EQ(isJPEG2KStartOfImage(c.bytes.data(), c.bytes.size()), c.expected);
}

} // namespace
