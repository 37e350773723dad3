// Whether the values of JPEG 2000 data are the source's: judged on every frame, on the codestream the decoder
// decodes, with every coding pass that can change a sample, in steps bounded by the bytes.
#include "Common/HeapPeak.h"
#include "Jp2kSupport.h"

#include "Common/LogCapture.h"
#include "Common/TestData.h"

#include "Dicom/DicomJ2kPasses.h"
#include "Dicom/DicomLoader.h"
#include "Dicom/DicomLossyCompression.h"

#include "dcmjp2k/dj2k.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

using namespace Jp2kTest;
namespace J2k = Vexaluma::Dicom::J2k;
using Vexaluma::Dicom::LossyCompressionHistory;

namespace {

struct Made
{
	std::string path;
	bool lossy = false; ///< some decoded value differs from the source's
	std::string name;
};

// Files the fixture script makes, with what opj_decompress makes of them.
std::vector<Made> make(const std::string& kind, const std::string& folder)
{
	int rc = -1;
	const std::string out = Vexaluma::Test::runCommand("/usr/bin/python3 " +
			Vexaluma::Test::shellQuote(Vexaluma::Test::sourcePath("Tests/Jp2k/lossiness_fixtures.py")) + " " + kind +
			" " + Vexaluma::Test::shellQuote(folder) + " 2>&1",
		&rc);
	if (rc != 0)
		throw std::runtime_error("lossiness fixtures failed: " + out);
	std::vector<Made> made;
	std::istringstream lines(out);
	for (std::string line; std::getline(lines, line);)
	{
		const std::size_t first = line.find('\t'), second = line.find('\t', first + 1);
		if (first == std::string::npos || second == std::string::npos)
			throw std::runtime_error("unexpected fixture line: " + line);
		made.push_back({line.substr(0, first), line.substr(first + 1, 1) == "1", line.substr(second + 1)});
	}
	return made;
}

// What a load keeps with the set: whether the dataset's values are lossy.
bool judgedLossy(const std::string& path)
{
	const std::unique_ptr<DcmFileFormat> file = loadDicom(path);
	return LossyCompressionHistory::of(*file->getDataset()).has_value();
}

class JpegTwoThousandLossiness : public ::testing::Test
{
protected:
	void SetUp() override { registerDefaultCodecs(); }
	ScratchDir m_scratch{"j2k-lossiness"};
};

// Whole codestreams and codestreams cut by a rate just below their whole size, in many coding layouts: every
// one whose decoded values differ from the source's is lossy, every whole one is not. A cut that happens to
// keep every value may be called either, and so may a region of interest: its coder leaves out the bit-planes
// below the shift, which only values outside the region would have needed, and whether there were any cannot
// be told from the codestream.
TEST_F(JpegTwoThousandLossiness, CutsJustBelowTheWholeSizeAreLossyInEveryLayout)
{
	const std::vector<Made> made = make("rates", m_scratch.path);
	ASSERT_GT(made.size(), 60u);
	int lost = 0;
	for (const Made& file : made)
	{
		SCOPED_TRACE(file.name);
		const bool lossy = judgedLossy(file.path);
		if (file.lossy)
		{
			++lost;
			EXPECT_TRUE(lossy);
		}
		if (file.name.find(", whole") != std::string::npos && file.name.find("region of interest") == std::string::npos)
		{
			EXPECT_FALSE(file.lossy) << "the reference decoder lost values of a whole codestream";
			EXPECT_FALSE(lossy);
		}
	}
	EXPECT_GT(lost, 40);
}

// A multi-frame dataset is lossy when any frame lost values, whichever frame that is and however the frames
// lie in the fragments (the decoder's division: one fragment each, an offset table, or a scan for the next
// frame's start); frames that all hold every value leave it lossless. A frame that only lacks passes, which in the
// lossless syntax is no evidence of loss, leaves the later frames judged: one of them that misses packets is.
TEST_F(JpegTwoThousandLossiness, EveryFrameIsJudged)
{
	const std::vector<Made> made = make("frames", m_scratch.path);
	ASSERT_EQ(made.size(), 13u);
	for (const Made& file : made)
	{
		SCOPED_TRACE(file.name);
		EXPECT_EQ(judgedLossy(file.path), file.lossy);
		if (file.name.find("passes left out") == std::string::npos)
			continue;
		// The first frame does lack passes, and the verdict names the frame that decides.
		const std::unique_ptr<DcmFileFormat> dicom = loadDicom(file.path);
		DcmDataset& dataset = *dicom->getDataset();
		DcmElement* element = nullptr;
		DcmPixelSequence* sequence = nullptr;
		ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good());
		ASSERT_TRUE(static_cast<DcmPixelData*>(element)
						->getEncapsulatedRepresentation(dataset.getOriginalXfer(), nullptr, sequence)
						.good());
		const J2k::Verdict verdict = J2k::codingOfFrames(dataset, *sequence);
		EXPECT_EQ(verdict.coding, file.lossy ? J2k::Coding::Incomplete : J2k::Coding::PassesLeftOut);
		EXPECT_EQ(verdict.reason.rfind(file.lossy ? "frame 3: " : "frame 1: ", 0), 0u) << verdict.reason;
	}
}

// A JP2 file is judged by the codestream in its codestream box, the one the decoder decodes, not by a
// codestream that another box before it holds.
TEST_F(JpegTwoThousandLossiness, AJp2FileIsJudgedByItsCodestreamBox)
{
	const std::vector<Made> made = make("boxes", m_scratch.path);
	ASSERT_EQ(made.size(), 9u);
	for (const Made& file : made)
	{
		SCOPED_TRACE(file.name);
		EXPECT_EQ(judgedLossy(file.path), file.lossy);
		EXPECT_EQ(file.name.rfind("cut,", 0) == 0, file.lossy);
		// The check of the image description reads the same codestream, and the decoder decodes it.
		const std::unique_ptr<DcmFileFormat> dicom = loadDicom(file.path);
		EXPECT_EQ(Vexaluma::Dicom::CompressedPixelData::checkCodestream(*dicom->getDataset()), "");
		EXPECT_TRUE(dicom->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
	}
}

// Lossless files of other writers (pydicom's, gdcmconv's, opj_compress's), beside cut, truncated and irreversible
// ones, each in both syntaxes with and without "00". Writers of lossless data leave out passes that carry
// nothing: a code-block that lacks passes makes data lossy only in the lossy-allowed syntax of a dataset that does
// not say "00"; a missing packet, data that ends early and the irreversible wavelet make it lossy in any.
TEST_F(JpegTwoThousandLossiness, LosslessFilesOfOtherWritersAreJudgedByEvidence)
{
	enum class Evidence
	{
		None, ///< every pass there
		PassesOnly, ///< some code-block lacks passes, nothing else is missing
		Loss, ///< a missing packet, data that ends early, or the irreversible wavelet
	};
	const std::map<std::string, Evidence> bases = {
		{"MR_small_jp2klossless.dcm", Evidence::PassesOnly}, // GDCM 2.2.4: lossless, its last cleanup passes left out
		{"GDCMJ2K_TextGBR.dcm", Evidence::None}, // a JP2 file
		{"J2K_pixelrep_mismatch.dcm", Evidence::None},
		{"693_J2KI.dcm", Evidence::PassesOnly}, // the reversible wavelet held to a rate
		{"SC_rgb_gdcm_KY.dcm", Evidence::PassesOnly}, // GDCM 2.6.3
		{"JPEG2000.dcm", Evidence::Loss},
		{"gdcmconv MR_small.dcm", Evidence::None},
		{"gdcmconv CT_small.dcm", Evidence::None},
		{"gdcmconv SC_rgb_rle.dcm", Evidence::None},
		{"opj_compress lossless", Evidence::None},
		{"opj_compress at its lossless size", Evidence::PassesOnly},
		{"opj_compress cut 1.1x", Evidence::PassesOnly},
		{"opj_compress truncated after its first layer", Evidence::Loss},
		{"opj_compress irreversible", Evidence::Loss},
	};
	int rc = -1;
	const std::string out = Vexaluma::Test::runCommand("/usr/bin/python3 " +
			Vexaluma::Test::shellQuote(Vexaluma::Test::sourcePath("Tests/Jp2k/lossiness_fixtures.py")) + " writers " +
			Vexaluma::Test::shellQuote(m_scratch.path) + " 2>&1",
		&rc);
	ASSERT_EQ(rc, 0) << out;
	std::istringstream lines(out);
	std::set<std::string> seen;
	int provenLossless = 0;
	for (std::string line; std::getline(lines, line);)
	{
		std::vector<std::string> field;
		for (std::size_t at = 0, tab; at != std::string::npos; at = tab == std::string::npos ? tab : tab + 1)
		{
			tab = line.find('\t', at);
			field.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
		}
		ASSERT_EQ(field.size(), 5u) << line;
		const std::string &path = field[0], &same = field[1], &base = field[2];
		const bool lossyAllowed = field[3] == "1.2.840.10008.1.2.4.91", statesNone = field[4] == "00";
		SCOPED_TRACE(base + " in " + field[3] + ", Lossy Image Compression " + field[4]);
		ASSERT_TRUE(bases.count(base)) << "a file of no known writer";
		seen.insert(base);
		const Evidence evidence = bases.at(base);
		const bool expected =
			evidence == Evidence::Loss || (evidence == Evidence::PassesOnly && lossyAllowed && !statesNone);
		EXPECT_EQ(judgedLossy(path), expected);
		// Values that the reference decoder does not give back are never called lossless in the syntax that allows
		// loss and where the dataset does not say otherwise.
		if (same == "0")
		{
			EXPECT_NE(evidence, Evidence::None);
		}
		if (same == "1" && !lossyAllowed && !statesNone && !expected)
			++provenLossless;

		// Every road reads the file's codestream as the same verdict: the check before decoding passes it.
		const std::unique_ptr<DcmFileFormat> dicom = loadDicom(path);
		EXPECT_EQ(Vexaluma::Dicom::CompressedPixelData::checkCodestream(*dicom->getDataset()), "");
	}
	EXPECT_EQ(seen.size(), bases.size());
	EXPECT_GE(provenLossless, 5);
}

// A codestream built from its marker segments, for headers that no coder writes.
struct Crafted
{
	std::uint32_t x0 = 0, y0 = 0, x1 = 64, y1 = 64;
	std::uint32_t tileWidth = 64, tileHeight = 64;
	std::uint8_t dx = 1, dy = 1;
	std::uint8_t progression = 0;
	std::uint16_t layers = 1;
	std::uint8_t levels = 5;
	std::uint8_t blockExponent = 4; ///< code-blocks of 2^(2 + this) samples a side
	std::vector<std::uint8_t> precincts; ///< by resolution, PPx | PPy << 4; empty: the largest
	/// the data of every tile-part
	Bytes tileData;
};

Bytes build(const Crafted& c)
{
	Bytes out;
	auto u8 = [&](unsigned v) { out.push_back(std::uint8_t(v)); };
	auto u16 = [&](unsigned v) { u8(v >> 8), u8(v); };
	auto u32 = [&](std::uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); };
	u16(0xFF4F);
	u16(0xFF51), u16(41), u16(0), u32(c.x1), u32(c.y1), u32(c.x0), u32(c.y0), u32(c.tileWidth), u32(c.tileHeight);
	u32(c.x0), u32(c.y0), u16(1), u8(11), u8(c.dx), u8(c.dy);
	u16(0xFF52), u16(12 + unsigned(c.precincts.size())), u8(c.precincts.empty() ? 0 : 1), u8(c.progression);
	u16(c.layers), u8(0), u8(c.levels), u8(c.blockExponent), u8(c.blockExponent), u8(0), u8(1);
	for (std::uint8_t p : c.precincts)
		u8(p);
	u16(0xFF5C), u16(3 + 3 * c.levels + 1), u8(0x40);
	for (unsigned b = 0; b < 3u * c.levels + 1; ++b)
		u8(13 << 3);
	const std::uint64_t tiles = std::uint64_t((c.x1 - c.x0 + c.tileWidth - 1) / c.tileWidth) *
		((c.y1 - c.y0 + c.tileHeight - 1) / c.tileHeight);
	for (std::uint64_t t = 0; t < tiles; ++t)
	{
		u16(0xFF90), u16(10), u16(unsigned(t)), u32(std::uint32_t(14 + c.tileData.size())), u8(0), u8(1);
		u16(0xFF93);
		out.insert(out.end(), c.tileData.begin(), c.tileData.end());
	}
	u16(0xFFD9);
	return out;
}

// Headers that claim far more structure than their bytes hold are read in steps bounded by their bytes and the
// frame's samples, are
// never called lossless where packets are missing, and are refused before the decoder is given them.
TEST_F(JpegTwoThousandLossiness, CraftedHeadersAreReadInStepsBoundedByTheirBytes)
{
	struct Case
	{
		const char* name;
		Crafted crafted;
		std::uint64_t samples;
		J2k::Coding coding;
		bool overclaims;
	};
	std::vector<Case> cases;
	{
		// Tens of thousands of one-sample tiles, in none of which the sub-sampled component has a sample, with
		// 65,535 layers of 33 resolutions.
		Crafted c;
		c.x0 = c.y0 = 1;
		c.x1 = c.y1 = 255;
		c.tileWidth = c.tileHeight = 1;
		c.dx = c.dy = 255;
		c.layers = 65535;
		c.levels = 32;
		// Nothing to lose: no packets, no samples.
		cases.push_back({"empty tiles, every layer and resolution", c, 254u * 254u, J2k::Coding::Complete, false});
	}
	{
		// Precincts of 2 x 2 samples on a large image, and a few bytes of data.
		Crafted c;
		c.x1 = c.y1 = 2048;
		c.tileWidth = c.tileHeight = 2048;
		c.precincts.assign(6, 0x11);
		c.blockExponent = 0;
		c.tileData.assign(64, 0);
		// Fewer bytes than packets: packets are missing.
		cases.push_back({"2 x 2 precincts on 2048 x 2048", c, 2048u * 2048u, J2k::Coding::Incomplete, true});
	}
	{
		// One precinct of many small code-blocks, every packet of 65,535 layers saying it has a body.
		Crafted c;
		c.x1 = c.y1 = 2048;
		c.tileWidth = c.tileHeight = 2048;
		c.blockExponent = 0;
		c.layers = 65535;
		c.tileData.assign(6u * 65535u, 0x80);
		cases.push_back({"many code-blocks visited in every layer", c, 2048u * 2048u, J2k::Coding::Unknown, true});
	}
	{
		// An order driven by position whose precincts are narrow at one resolution and flat at another: the
		// positions to visit are far more than the precincts, but fewer than the samples that a decoder must
		// produce anyway, and every packet is there and empty.
		Crafted c;
		c.x1 = c.y1 = 4096;
		c.tileWidth = c.tileHeight = 4096;
		c.levels = 2;
		c.precincts = {0xFF, 0xF1, 0x1F};
		c.progression = 2;
		c.tileData.assign(4096, 0);
		cases.push_back({"positions far more than precincts", c, 4096u * 4096u, J2k::Coding::Complete, false});
	}
	{
		// A second image size of more components than the first: the layout follows neither.
		Crafted c;
		c.tileData.assign(16, 0);
		cases.push_back({"a second image size", c, 64u * 64u * 3u, J2k::Coding::Unknown, false});
	}
	std::vector<Bytes> codestreams;
	std::vector<EncapsulatedFile> files;
	for (const Case& c : cases)
	{
		codestreams.push_back(build(c.crafted));
		if (std::string(c.name) == "a second image size")
		{
			// SOC, then the SIZ segment again with three components.
			Bytes& bytes = codestreams.back();
			Bytes siz(bytes.begin() + 2, bytes.begin() + 2 + 2 + 41);
			siz[3] = 41 + 6;
			siz[2 + 36 + 1] = 3;
			siz.insert(siz.end(), {11, 1, 1, 11, 1, 1});
			bytes.insert(bytes.begin() + 2 + 2 + 41, siz.begin(), siz.end());
		}
		EncapsulatedFile file;
		file.rows = Uint16(c.crafted.y1 - c.crafted.y0);
		file.columns = Uint16(c.crafted.x1 - c.crafted.x0);
		file.bitsAllocated = 16;
		file.bitsStored = 12;
		file.transferSyntax = "1.2.840.10008.1.2.4.91";
		file.frames = {{codestreams.back()}};
		files.push_back(file);
	}
	const std::vector<std::string> paths = writeEncapsulated(files, m_scratch.path, "crafted");
	ASSERT_EQ(paths.size(), cases.size());
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(c.name);
		const Bytes& bytes = codestreams[i];
		const J2k::Verdict verdict = J2k::codingOf(bytes.data(), bytes.size(), c.samples);
		EXPECT_LE(verdict.steps, J2k::stepBound(bytes.size(), c.samples));
		EXPECT_LE(verdict.memory, J2k::memoryBound(bytes.size(), c.samples));
		EXPECT_EQ(verdict.coding, c.coding) << verdict.reason;

		// Through a dataset, as every load road judges it: lossy unless it holds every pass, with a record
		// when the reading cannot tell.
		Vexaluma::Test::LogCapture log(Vexaluma::Log::Level::Warning);
		EXPECT_EQ(judgedLossy(paths[i]), c.coding != J2k::Coding::Complete);
		EXPECT_EQ(log.count(Vexaluma::Log::Level::Warning, "DICOM", "cannot be told"),
			c.coding == J2k::Coding::Unknown ? 1u : 0u);

		// The check before any decoding refuses what claims more than its bytes hold: the decoder would lay out
		// and walk all of it.
		const std::unique_ptr<DcmFileFormat> dicom = loadDicom(paths[i]);
		const std::string problem = Vexaluma::Dicom::CompressedPixelData::checkCodestream(*dicom->getDataset());
		EXPECT_EQ(problem.find("is not decoded: it") != std::string::npos, verdict.overclaims) << problem;
		EXPECT_EQ(verdict.overclaims, c.overclaims);
	}
}

// A position-driven order visits every component at every position. Thousands of components sub-sampled to one
// precinct each, beside one component of one-sample precincts, make components x positions visits of a small
// codestream: each visit is a step, so the reading stops at its bound instead of running for seconds.
TEST_F(JpegTwoThousandLossiness, PositionOrdersCountEveryComponentTheyVisit)
{
	constexpr std::uint32_t components = 16000;
	constexpr std::uint32_t side = 256;
	Bytes cs;
	auto u8 = [&](unsigned v) { cs.push_back(std::uint8_t(v)); };
	auto u16 = [&](unsigned v) { u8(v >> 8); u8(v); };
	auto u32 = [&](std::uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); };
	u16(0xFF4F);
	u16(0xFF51);
	u16(38 + 3 * components);
	u16(0);
	for (std::uint32_t v : {side, side, 0u, 0u, side, side, 0u, 0u})
		u32(v);
	u16(components);
	for (unsigned v : {7, 1, 1})
		u8(v);
	for (std::uint32_t k = 1; k < components; ++k)
		for (unsigned v : {7, 255, 255})
			u8(v);
	// COD: precincts given, PCRL, one layer, no transform; 4 levels, blocks of 64, reversible; precincts 2^15.
	u16(0xFF52);
	u16(2 + 11);
	for (unsigned v : {1, 3, 0, 1, 0, 0, 4, 4, 0, 1, 0xFF})
		u8(v);
	// COC: component 0 has precincts of one sample at every resolution.
	u16(0xFF53);
	u16(2 + 9);
	u16(0);
	for (unsigned v : {1, 0, 4, 4, 0, 1, 0})
		u8(v);
	u16(0xFF5C);
	u16(2 + 2);
	u8(0x40);
	u8(0x40);
	std::size_t const data = std::size_t(side) * side + components + 16;
	u16(0xFF90);
	u16(10);
	u16(0);
	u32(std::uint32_t(12 + 2 + data));
	u8(0);
	u8(1);
	u16(0xFF93);
	cs.insert(cs.end(), data, 0);
	u16(0xFFD9);

	const std::uint64_t samples = std::uint64_t(65535) * 65535;
	const J2k::Verdict verdict = J2k::codingOf(cs.data(), cs.size(), samples);
	EXPECT_LE(verdict.steps, J2k::stepBound(cs.size(), samples));
	EXPECT_EQ(verdict.coding, J2k::Coding::Unknown) << verdict.reason;
	EXPECT_TRUE(verdict.overclaims) << verdict.reason << " after " << verdict.steps << " steps";
}

// A codestream of one-pixel tiles whose main header quantises each sub-band with `exponents` exponents (one byte
// each) and whose every tile-part header carries `tileSegment`.
Bytes bigHeader(std::uint32_t width, std::uint32_t height, unsigned exponents, const Bytes& tileSegment,
	unsigned components = 1, unsigned levels = 5)
{
	Bytes out;
	auto u8 = [&](unsigned v) { out.push_back(std::uint8_t(v)); };
	auto u16 = [&](unsigned v) { u8(v >> 8), u8(v); };
	auto u32 = [&](std::uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); };
	u16(0xFF4F);
	u16(0xFF51), u16(38 + 3 * components), u16(0), u32(width), u32(height), u32(0), u32(0), u32(1), u32(1), u32(0),
		u32(0);
	u16(components);
	for (unsigned c = 0; c < components; ++c)
		u8(7), u8(1), u8(1);
	u16(0xFF52), u16(12), u8(0), u8(0), u16(1), u8(0), u8(levels), u8(4), u8(4), u8(0), u8(1);
	u16(0xFF5C), u16(3 + exponents), u8(0x40);
	for (unsigned e = 0; e < exponents; ++e)
		u8(9 << 3);
	for (std::uint32_t t = 0; t < width * height; ++t)
	{
		u16(0xFF90), u16(10), u16(t), u32(std::uint32_t(14 + tileSegment.size())), u8(0), u8(1);
		out.insert(out.end(), tileSegment.begin(), tileSegment.end());
		u16(0xFF93);
	}
	u16(0xFFD9);
	return out;
}

// Headers of tens of kilobytes whose settings a reading could copy into every tile and component: what the
// reading holds grows with the bytes read, on its own and through the check of every load.
TEST_F(JpegTwoThousandLossiness, CraftedHeadersHoldMemoryBoundedByTheirBytes)
{
	const Bytes comment = {0xFF, 0x64, 0x00, 0x04, 0x00, 0x01};
	const Bytes ownQuantisation = {0xFF, 0x5D, 0x00, 0x05, 0x00, 0x40, 9 << 3};
	struct Case
	{
		const char* name;
		Bytes codestream;
		Uint16 columns, rows;
		unsigned components;
	};
	const Case cases[] = {
		{"60,000 exponents over 2,400 tiles with a comment each", bigHeader(60, 40, 60000, comment), 60, 40, 1},
		{"60,000 exponents over 2,400 tiles with a QCC each", bigHeader(60, 40, 60000, ownQuantisation), 60, 40, 1},
		{"4,000 exponents over 9,600 tiles with a comment each", bigHeader(120, 80, 4000, comment), 120, 80, 1},
		{"16,384 components of 32 levels", bigHeader(4, 4, 1000, {}, 16384, 32), 4, 4, 16384},
	};
	std::vector<EncapsulatedFile> files;
	for (const Case& c : cases)
	{
		EncapsulatedFile file;
		file.columns = c.columns;
		file.rows = c.rows;
		file.transferSyntax = "1.2.840.10008.1.2.4.90";
		file.frames = {{c.codestream}};
		files.push_back(file);
	}
	const std::vector<std::string> paths = writeEncapsulated(files, m_scratch.path, "headers");
	ASSERT_EQ(paths.size(), std::size(cases));
	for (std::size_t i = 0; i < std::size(cases); ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(c.name);
		const std::size_t size = c.codestream.size();
		ASSERT_GT(size, 50000u);
		const std::uint64_t samples = std::uint64_t(c.columns) * c.rows * c.components;
		J2k::Verdict verdict;
		const std::uint64_t peak =
			Vexaluma::Test::peakHeapBytesOf([&] { verdict = J2k::codingOf(c.codestream.data(), c.codestream.size(), samples); });
		EXPECT_NE(verdict.coding, J2k::Coding::Complete) << verdict.reason;
		EXPECT_LE(verdict.steps, J2k::stepBound(size, samples));
		EXPECT_LE(verdict.memory, J2k::memoryBound(size, samples));
		// What the reading holds, measured: a few dozen bytes for each byte read.
		EXPECT_LT(peak, 48 * size) << peak / size << " bytes held for each byte read";

		// The check of every load reads the file's codestream the same way.
		if (c.components != 1)
			continue;
		const std::unique_ptr<DcmFileFormat> dicom = loadDicom(paths[i]);
		std::string problem;
		const std::uint64_t checked =
			Vexaluma::Test::peakHeapBytesOf([&] { problem = Vexaluma::Dicom::CompressedPixelData::checkCodestream(*dicom->getDataset()); });
		EXPECT_LT(checked, 48 * size + (std::uint64_t(1) << 20)) << checked / size << " bytes held for each byte read";
		EXPECT_EQ(problem.find("is not decoded: it") != std::string::npos, verdict.overclaims) << problem;
	}
}

// Lossless files of images black but for a 5 x 5 patch, whose packets list every code-block of their precincts
// for next to no bytes, and of images whose area begins away from the origin: each is read as lossless, passes
// the check before decoding and decodes to its source, as the reference decoder gives it back.
TEST_F(JpegTwoThousandLossiness, SparseAndOffsetImagesAreReadAsTheyAre)
{
	int rc = -1;
	const std::string out = Vexaluma::Test::runCommand("/usr/bin/python3 " +
			Vexaluma::Test::shellQuote(Vexaluma::Test::sourcePath("Tests/Jp2k/lossiness_fixtures.py")) + " sparse " +
			Vexaluma::Test::shellQuote(m_scratch.path) + " 2>&1",
		&rc);
	ASSERT_EQ(rc, 0) << out;
	std::istringstream lines(out);
	int files = 0;
	for (std::string line; std::getline(lines, line); ++files)
	{
		const std::size_t first = line.find('\t'), second = line.find('\t', first + 1);
		ASSERT_NE(second, std::string::npos) << line;
		const std::string path = line.substr(0, first), raw = line.substr(first + 1, second - first - 1);
		SCOPED_TRACE(line.substr(second + 1));
		const std::vector<Bytes> frames = extractCodestreams(path, m_scratch.path);
		ASSERT_EQ(frames.size(), 1u);
		const std::unique_ptr<DcmFileFormat> dicom = loadDicom(path);
		DcmDataset& dataset = *dicom->getDataset();
		Uint16 rows = 0, columns = 0;
		dataset.findAndGetUint16(DCM_Rows, rows);
		dataset.findAndGetUint16(DCM_Columns, columns);
		const J2k::Verdict verdict =
			J2k::codingOf(frames.front().data(), frames.front().size(), std::uint64_t(rows) * columns);
		EXPECT_EQ(verdict.coding, J2k::Coding::Complete) << verdict.reason;
		EXPECT_FALSE(LossyCompressionHistory::of(dataset).has_value());
		EXPECT_EQ(Vexaluma::Dicom::CompressedPixelData::checkCodestream(dataset), "");
		const OFCondition decoded = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		ASSERT_TRUE(decoded.good()) << text(decoded);
		EXPECT_TRUE(nativePixels(dataset) == readFile(raw));
	}
	EXPECT_EQ(files, 5);
}

} // namespace
