// Encoding native pixel data to JPEG 2000 through the toolkit, and the attributes that lossy compression writes.
#include "Jp2kSupport.h"

#include "Common/TestData.h"

#include "dcmjp2k/djcodece.h"
#include "dcmjp2k/djrparam.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcsequen.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmdata/dcxfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

using namespace Jp2kTest;
using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::shellQuote;

// Joins all values of the tag with backslashes; a missing tag reads as an empty string because the
// lookup status is ignored.
std::string stringOf(DcmItem& item, const DcmTagKey& tag)
{
	OFString value;
	item.findAndGetOFStringArray(tag, value);
	return value.c_str();
}

/// A native dataset loaded from the test data (RLE sources decoded first), with its original pixels.
std::unique_ptr<DcmFileFormat> nativeSource(const std::string& name)
{
	// Decoding in place turns compressed sources into native pixels. A failure throws, which fails
	// the test that called it instead of letting it run on encapsulated data.
	auto file = loadDicom(pydicomFile(name));
	if (file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
		throw std::runtime_error("cannot decode " + name);
	return file;
}

/// CT_small with every sample moved below zero: the signed path must keep the negative values.
std::unique_ptr<DcmFileFormat> negativeCT()
{
	auto file = nativeSource("CT_small.dcm");
	DcmElement* element = nullptr;
	file->getDataset()->findAndGetElement(DCM_PixelData, element);
	Uint16* words = nullptr;
	// getUint16Array hands out the element's own word array, so the loop below changes the pixel
	// data in place.
	element->getUint16Array(words);
	for (Uint32 i = 0; i < element->getLength() / 2; ++i)
		words[i] = static_cast<Uint16>(static_cast<std::int16_t>(words[i]) - 2500);
	return file;
}

/// The multiple component transform that a codestream's COD marker segment names (after Lcod, Scod, the
/// progression order and the number of layers); -1 without one.
int colourTransformOf(const Bytes& codestream)
{
	// Takes the first 0xFF 0x52 pair and returns the byte 8 past it: 2 marker bytes, 2 for Lcod, 1
	// for Scod, 1 for the progression order and 2 for the layers. The bound i + 9 < size keeps i +
	// 8 inside the buffer.
	for (std::size_t i = 0; i + 9 < codestream.size(); ++i)
		if (codestream[i] == 0xFF && codestream[i + 1] == 0x52)
			return codestream[i + 8];
	return -1;
}

class Jp2kEncoder : public ::testing::Test
{
protected:
	void SetUp() override { registerDefaultCodecs(); }

	// Writes the file into the fixture's scratch directory and returns the path for a later reload
	// or an outside tool.
	std::string save(DcmFileFormat& file, const std::string& name)
	{
		const std::string path = m_scratch + "/" + name + ".dcm";
		saveDicom(file, path);
		return path;
	}

	// m_scratchDir is declared first, so it exists before m_scratch binds to its path.
	ScratchDir m_scratchDir{"j2k-encoder"};
	const std::string& m_scratch = m_scratchDir.path;
};

TEST_F(Jp2kEncoder, LosslessCompressionGivesBackTheOriginalPixels)
{
	struct Case
	{
		const char* name;
		std::function<std::unique_ptr<DcmFileFormat>()> source;
		E_TransferSyntax syntax;
		const char* ratios; // null: no representation parameter
		std::size_t frames;
		// RGB is compressed with the reversible colour transform, and the dataset says so.
		const char* photometric;
	};
	const Case cases[] = {
		{"CT_small", [] { return nativeSource("CT_small.dcm"); }, EXS_JPEG2000LosslessOnly, nullptr, 1, "MONOCHROME2"},
		{"MR_small", [] { return nativeSource("MR_small.dcm"); }, EXS_JPEG2000LosslessOnly, nullptr, 1, "MONOCHROME2"},
		{"CT_small below zero", negativeCT, EXS_JPEG2000LosslessOnly, nullptr, 1, "MONOCHROME2"},
		{"RGB secondary capture", [] { return nativeSource("SC_rgb_rle.dcm"); }, EXS_JPEG2000LosslessOnly, nullptr, 1,
			"YBR_RCT"},
		{"RGB two frames", [] { return nativeSource("SC_rgb_rle_2frame.dcm"); }, EXS_JPEG2000LosslessOnly, nullptr, 2,
			"YBR_RCT"},
		{"RGB 3x3", [] { return nativeSource("SC_rgb_small_odd.dcm"); }, EXS_JPEG2000LosslessOnly, nullptr, 1,
			"YBR_RCT"},
		// The single ratio 1 asks the other encoder for lossless compression: it must be lossless.
		{"CT_small below zero, ratio 1", negativeCT, EXS_JPEG2000, "1", 1, "MONOCHROME2"},
		{"RGB secondary capture, ratio 1", [] { return nativeSource("SC_rgb_rle.dcm"); }, EXS_JPEG2000, "1", 1,
			"YBR_RCT"},
	};

	std::vector<std::string> written;
	std::vector<Bytes> originals;
	for (std::size_t i = 0; i < std::size(cases); ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(c.name);
		auto file = c.source();
		DcmDataset& dataset = *file->getDataset();
		originals.push_back(nativePixels(dataset));
		const std::string uid = stringOf(dataset, DCM_SOPInstanceUID);

		// The parameter is always built, but it is passed only when ratios is set. A null ratio
		// lets the codec use its default.
		const DJ2KRepresentationParameter parameter(std::string(c.ratios ? c.ratios : ""));
		const OFCondition result = dataset.chooseRepresentation(c.syntax, c.ratios ? &parameter : nullptr);
		ASSERT_TRUE(result.good()) << result.text();
		ASSERT_EQ(dataset.getCurrentXfer(), c.syntax);

		// One fragment per frame and a filled offset table.
		const std::vector<Bytes> items = pixelItems(dataset);
		// Item 0 is the offset table, with 4 bytes per frame; one fragment follows for each frame.
		// Two frames give 3 items and an 8-byte table.
		ASSERT_EQ(items.size(), c.frames + 1);
		EXPECT_EQ(items[0].size(), 4 * c.frames);
		for (std::size_t f = 1; f < items.size(); ++f)
			EXPECT_EQ(Bytes(items[f].begin(), items[f].begin() + 4), (Bytes{0xFF, 0x4F, 0xFF, 0x51}));

		// Lossless: the instance and its lossy-compression history stay as they were.
		EXPECT_EQ(stringOf(dataset, DCM_SOPInstanceUID), uid);
		EXPECT_FALSE(dataset.tagExists(DCM_LossyImageCompression));
		EXPECT_EQ(stringOf(dataset, DCM_PhotometricInterpretation), c.photometric);
		// The transform byte of the first fragment is 1 exactly when the dataset says YBR_RCT, and
		// 0 for grey.
		EXPECT_EQ(colourTransformOf(items[1]), std::string(c.photometric) == "YBR_RCT" ? 1 : 0);

		// Each result is saved so that it can be decoded in a second pass by both decoders.
		written.push_back(save(*file, "lossless" + std::to_string(i)));
	}

	// Decoded again by our decoder and by OpenJPEG's own: the original samples.
	const std::vector<Bytes> references = opjReferences(written, m_scratch);
	for (std::size_t i = 0; i < written.size(); ++i)
	{
		SCOPED_TRACE(cases[i].name);
		// The reference holds the samples only, without the pad byte of an odd length.
		ASSERT_EQ(originals[i].size() - references[i].size(), originals[i].size() % 2 ? 0u : references[i].size() % 2);
		// Only the reference's length is compared, so the pad byte is left out.
		EXPECT_TRUE(std::equal(references[i].begin(), references[i].end(), originals[i].begin()));
		auto file = loadDicom(written[i]);
		// Before decoding, the toolkit learns that the frames come out as RGB.
		OFString model;
		DcmElement* element = nullptr;
		ASSERT_TRUE(file->getDataset()->findAndGetElement(DCM_PixelData, element).good());
		auto* pixelData = dynamic_cast<DcmPixelData*>(element);
		ASSERT_NE(pixelData, nullptr);
		// The colour model is asked before any decoding. YBR_RCT files must report RGB and grey
		// files their own model.
		ASSERT_TRUE(pixelData->getDecompressedColorModel(file->getDataset(), model).good());
		EXPECT_EQ(
			std::string(model.c_str()), std::string(cases[i].photometric) == "YBR_RCT" ? "RGB" : cases[i].photometric);
		ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
		EXPECT_TRUE(nativePixels(*file->getDataset()) == originals[i]);
		EXPECT_EQ(stringOf(*file->getDataset(), DCM_PhotometricInterpretation),
			std::string(cases[i].photometric) == "YBR_RCT" ? "RGB" : cases[i].photometric);
		// The outside validator's report must not mention Photometric at all, which checks the
		// written Photometric Interpretation.
		const std::string report = runCommand("dciodvfy " + shellQuote(written[i]) + " 2>&1");
		EXPECT_EQ(report.find("Photometric"), std::string::npos) << report;
	}
}

TEST_F(Jp2kEncoder, YbrSamplesAreNotTransformedAgain)
{
	// YCbCr samples are compressed as they are, without the colour transform, under their own colour model.
	auto full = nativeSource("SC_rgb_rle.dcm");
	DcmDataset& ybr = *full->getDataset();
	// The RGB samples are only relabelled YBR_FULL; the bytes stay the same.
	ASSERT_TRUE(ybr.putAndInsertString(DCM_PhotometricInterpretation, "YBR_FULL").good());
	const Bytes original = nativePixels(ybr);
	// No parameter is given for the lossless-only syntax, so the encoder compresses losslessly.
	ASSERT_TRUE(ybr.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
	EXPECT_EQ(stringOf(ybr, DCM_PhotometricInterpretation), "YBR_FULL");
	// A transform byte of 0 shows that the samples went in untransformed.
	EXPECT_EQ(colourTransformOf(pixelItems(ybr)[1]), 0);
	const std::string path = save(*full, "ybr_full");
	auto back = loadDicom(path);
	ASSERT_TRUE(back->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
	EXPECT_TRUE(nativePixels(*back->getDataset()) == original);
}

TEST_F(Jp2kEncoder, LossyCompressionRecordsHowTheImageWasDerived)
{
	const char* sources[] = {"CT_small.dcm", "MR_small.dcm", "SC_rgb_rle.dcm"};
	std::vector<std::string> written;
	for (const char* name : sources)
	{
		SCOPED_TRACE(name);
		auto file = nativeSource(name);
		DcmDataset& dataset = *file->getDataset();
		const std::string uid = stringOf(dataset, DCM_SOPInstanceUID);

		// The ratios 20 and 10 are given; only the first, 20, goes into Lossy Image Compression
		// Ratio, while the description lists both with two decimals.
		const DJ2KRepresentationParameter parameter(std::string("20,10"));
		const OFCondition result = dataset.chooseRepresentation(EXS_JPEG2000, &parameter);
		ASSERT_TRUE(result.good()) << result.text();

		EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompression), "01");
		// Colour goes through the irreversible colour transform.
		const bool colour = std::string(name) == "SC_rgb_rle.dcm";
		EXPECT_EQ(stringOf(dataset, DCM_PhotometricInterpretation), colour ? "YBR_ICT" : "MONOCHROME2");
		EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompressionRatio), "20");
		EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompressionMethod), "ISO_15444_1");
		EXPECT_EQ(stringOf(dataset, DCM_DerivationDescription), "JPEG-2000 compression, 20 (ratio=20.00, 10.00)");
		DcmItem* code = nullptr;
		ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_DerivationCodeSequence, code, 0).good());
		EXPECT_EQ(stringOf(*code, DCM_CodeValue), "113040");
		EXPECT_EQ(stringOf(*code, DCM_CodingSchemeDesignator), "DCM");

		// A new instance that names its uncompressed predecessor.
		const std::string newUid = stringOf(dataset, DCM_SOPInstanceUID);
		EXPECT_NE(newUid, uid);
		EXPECT_FALSE(newUid.empty());
		DcmItem* source = nullptr;
		ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_SourceImageSequence, source, 0).good());
		EXPECT_EQ(stringOf(*source, DCM_ReferencedSOPInstanceUID), uid);
		// rfind with position 0 checks only the start: Image Type's first value must be DERIVED.
		EXPECT_EQ(stringOf(dataset, DCM_ImageType).rfind("DERIVED", 0), 0u);

		written.push_back(save(*file, std::string("lossy_") + name));
	}

	const std::vector<Bytes> references = opjReferences(written, m_scratch);
	for (std::size_t i = 0; i < written.size(); ++i)
	{
		SCOPED_TRACE(written[i]);
		int rc = -1;
		// Any text "Error" in the validator report fails the case.
		const std::string report = runCommand("dciodvfy " + shellQuote(written[i]) + " 2>&1", &rc);
		EXPECT_EQ(report.find("Error"), std::string::npos) << report;

		// Both decoders agree on the lossy samples.
		auto file = loadDicom(written[i]);
		ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
		// Both decoders must agree on the lossy samples.
		EXPECT_TRUE(nativePixels(*file->getDataset()) == references[i]);
	}
}

TEST_F(Jp2kEncoder, EachRatioGetsItsOwnRepresentation)
{
	// The toolkit keeps earlier representations and hands one out again when its parameter compares equal.
	auto file = nativeSource("MR_small.dcm");
	DcmDataset& dataset = *file->getDataset();
	const DJ2KRepresentationParameter ratio5(std::string("5"));
	const DJ2KRepresentationParameter ratio50(std::string("50"));
	ASSERT_TRUE(dataset.chooseRepresentation(EXS_JPEG2000, &ratio5).good());
	// Item 1 is the first fragment. Its size is the compressed size of the single frame.
	const std::size_t size5 = pixelItems(dataset)[1].size();
	ASSERT_TRUE(dataset.chooseRepresentation(EXS_JPEG2000, &ratio50).good());
	const std::size_t size50 = pixelItems(dataset)[1].size();
	// Ratio 50 must give a fragment under a quarter the size of ratio 5.
	EXPECT_LT(size50 * 4, size5);
	// The second lossy step appends its ratio after the first, so the attribute keeps one value
	// per compression.
	EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompressionRatio), "5\\50");
}

TEST_F(Jp2kEncoder, LosslessOnlySyntaxRefusesOtherRatios)
{
	auto file = nativeSource("MR_small.dcm");
	DcmDataset& dataset = *file->getDataset();
	const DJ2KRepresentationParameter parameter(std::string("10"));
	const OFCondition result = dataset.chooseRepresentation(EXS_JPEG2000LosslessOnly, &parameter);
	// A ratio other than 1 cannot be lossless, so the lossless-only syntax refuses it.
	EXPECT_TRUE(result == EC_J2KInvalidLosslessCompression) << result.text();
	// The refusal leaves the dataset native and writes no lossy attributes.
	EXPECT_EQ(dataset.getCurrentXfer(), EXS_LittleEndianExplicit);
	EXPECT_FALSE(dataset.tagExists(DCM_LossyImageCompression));
}

TEST_F(Jp2kEncoder, UidCreationAndSecondaryCaptureConversion)
{
	struct Case
	{
		const char* name;
		J2K_UIDCreation uidCreation;
		bool convertToSC;
		E_TransferSyntax syntax;
		const char* ratios;
		bool newInstance;
		bool lossyRecorded;
	};
	// A new instance comes from UID creation always or from conversion to secondary capture. Lossy
	// coding under never keeps the UID unless the class is converted. Only ratio 20 records lossy
	// compression.
	const Case cases[] = {
		{"lossless, default", EJ2KUC_default, false, EXS_JPEG2000, "1", false, false},
		{"lossless, always", EJ2KUC_always, false, EXS_JPEG2000, "1", true, false},
		{"lossless only, always", EJ2KUC_always, false, EXS_JPEG2000LosslessOnly, "1", true, false},
		{"lossless, to secondary capture", EJ2KUC_default, true, EXS_JPEG2000, "1", true, false},
		{"lossy, never", EJ2KUC_never, false, EXS_JPEG2000, "20", false, true},
		{"lossy, never, to secondary capture", EJ2KUC_never, true, EXS_JPEG2000, "20", true, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The registration holds only for this case and is replaced by the next case's.
		ScopedEncoderRegistration registration(true, c.uidCreation, c.convertToSC);
		auto file = nativeSource("MR_small.dcm");
		DcmDataset& dataset = *file->getDataset();
		const std::string uid = stringOf(dataset, DCM_SOPInstanceUID);
		const DJ2KRepresentationParameter parameter{std::string(c.ratios)};
		const OFCondition result = dataset.chooseRepresentation(c.syntax, &parameter);
		ASSERT_TRUE(result.good()) << result.text();
		EXPECT_EQ(stringOf(dataset, DCM_SOPInstanceUID) != uid, c.newInstance);
		EXPECT_EQ(dataset.tagExists(DCM_LossyImageCompression), c.lossyRecorded);
		EXPECT_EQ(stringOf(dataset, DCM_SOPClassUID) == UID_SecondaryCaptureImageStorage, c.convertToSC);
	}
}

TEST_F(Jp2kEncoder, PixelDataInsideAnItemLeavesTheItemAlone)
{
	auto file = nativeSource("MR_small.dcm");
	DcmDataset& dataset = *file->getDataset();
	DcmItem* icon = nullptr;
	// A nested icon item with its own native 8-bit Pixel Data, 8 x 8 pixels.
	ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_IconImageSequence, icon, 0).good());
	icon->putAndInsertUint16(DCM_SamplesPerPixel, 1);
	icon->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	icon->putAndInsertUint16(DCM_Rows, 8);
	icon->putAndInsertUint16(DCM_Columns, 8);
	icon->putAndInsertUint16(DCM_BitsAllocated, 8);
	icon->putAndInsertUint16(DCM_BitsStored, 8);
	icon->putAndInsertUint16(DCM_HighBit, 7);
	icon->putAndInsertUint16(DCM_PixelRepresentation, 0);
	Bytes iconPixels(64);
	for (std::size_t i = 0; i < iconPixels.size(); ++i)
		iconPixels[i] = static_cast<std::uint8_t>(i * 4);
	icon->putAndInsertUint8Array(DCM_PixelData, iconPixels.data(), static_cast<unsigned long>(iconPixels.size()));

	const DJ2KRepresentationParameter parameter(std::string("20"));
	ASSERT_TRUE(dataset.chooseRepresentation(EXS_JPEG2000, &parameter).good());
	EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompression), "01");
	// The lossy attributes and the new UID go only to the top-level dataset; the icon item gets
	// none of them.
	EXPECT_FALSE(icon->tagExists(DCM_LossyImageCompression));
	EXPECT_FALSE(icon->tagExists(DCM_DerivationDescription));
	EXPECT_FALSE(icon->tagExists(DCM_SOPInstanceUID));

	DcmElement* element = nullptr;
	ASSERT_TRUE(icon->findAndGetElement(DCM_PixelData, element).good());
	DcmPixelSequence* sequence = nullptr;
	// The icon's Pixel Data has a JPEG 2000 representation for the same parameter, so the icon's
	// pixels were encoded too.
	EXPECT_TRUE(
		static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(EXS_JPEG2000, &parameter, sequence).good());
	EXPECT_NE(sequence, nullptr);
}

TEST_F(Jp2kEncoder, ChecksTheImageDescription)
{
	struct Case
	{
		const char* name;
		Uint16 samples;
		Uint16 bitsAllocated;
		Uint16 rows;
		const char* numberOfFrames; // null: absent
		bool planarConfiguration;
		std::size_t framesOfData;
		OFConditionConst const* expected;
		std::size_t fragments;
	};
	// "no Number of Frames" carries two frames of data but encodes one fragment, and Number of
	// Frames "0" also counts as one frame. "more frames than data" claims 3 frames with 2 present.
	// At 128 bytes a frame, 2147483647 frames pass 32-bit sizes.
	const Case cases[] = {
		{"no Number of Frames: one frame", 1, 8, 8, nullptr, false, 2, &EC_Normal, 1},
		{"Number of Frames 0: one frame", 1, 8, 8, "0", false, 1, &EC_Normal, 1},
		{"two frames", 1, 16, 8, "2", false, 2, &EC_Normal, 2},
		{"colour without Planar Configuration", 3, 8, 8, nullptr, false, 1, &EC_TagNotFound, 0},
		{"Bits Allocated 12", 1, 12, 8, nullptr, false, 1, &EC_J2KUnsupportedImageType, 0},
		{"no rows", 1, 8, 0, nullptr, false, 1, &EC_J2KUnsupportedImageType, 0},
		{"four samples per pixel", 4, 8, 8, nullptr, true, 1, &EC_J2KUnsupportedSamplesPerPixel, 0},
		{"more frames than data", 1, 8, 8, "3", false, 2, &EC_J2KUncompressedBufferTooSmall, 0},
		{"frames beyond 32-bit sizes", 1, 16, 8, "2147483647", false, 1, &EC_J2KUncompressedBufferTooSmall, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmFileFormat file;
		DcmDataset& dataset = *file.getDataset();
		dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
		dataset.putAndInsertUint16(DCM_SamplesPerPixel, c.samples);
		dataset.putAndInsertString(DCM_PhotometricInterpretation, c.samples == 1 ? "MONOCHROME2" : "RGB");
		dataset.putAndInsertUint16(DCM_Rows, c.rows);
		dataset.putAndInsertUint16(DCM_Columns, 8);
		dataset.putAndInsertUint16(DCM_BitsAllocated, c.bitsAllocated);
		dataset.putAndInsertUint16(DCM_BitsStored, c.bitsAllocated);
		dataset.putAndInsertUint16(DCM_HighBit, c.bitsAllocated - 1);
		dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
		if (c.numberOfFrames)
			dataset.putAndInsertString(DCM_NumberOfFrames, c.numberOfFrames);
		if (c.planarConfiguration)
			dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
		// The size is columns 8 times rows (at least 1, so the no-rows case still has data) times
		// samples, bytes per sample and frames. For "two frames": 8 * 8 * 1 * 2 * 2 = 256 bytes.
		const std::size_t bytes =
			std::size_t(8) * std::max<Uint16>(c.rows, 1) * c.samples * (c.bitsAllocated > 8 ? 2 : 1) * c.framesOfData;
		// Rounded up to whole 16-bit words so that an odd byte count still fits.
		std::vector<Uint16> words((bytes + 1) / 2);
		for (std::size_t i = 0; i < words.size(); ++i)
			words[i] = static_cast<Uint16>(i * 37);
		dataset.putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size()));

		const OFCondition result = dataset.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr);
		EXPECT_TRUE(result == *c.expected) << result.text();
		if (result.good())
		{
			// On success, the count is the offset-table item plus one fragment per encoded frame.
			EXPECT_EQ(pixelItems(dataset).size(), c.fragments + 1);
		}
	}
}

TEST(Jp2kEncoderAttributes, LossyRatioAndMethodKeepOneValuePerStep)
{
	struct Case
	{
		const char* oldRatio;
		const char* oldMethod;
		double ratio;
		const char* expectedRatio;
		const char* expectedMethod;
	};
	// New values are appended to old ones. A method list shorter than the ratio list is padded
	// with empty values, so "10\5" with no method gives two empty methods before ISO_15444_1.
	// Ratios keep at most five significant digits: 3.1416 and 1.2346E+06.
	const Case cases[] = {
		{nullptr, nullptr, 20, "20", "ISO_15444_1"},
		{"10", "ISO_10918_1", 20, "10\\20", "ISO_10918_1\\ISO_15444_1"},
		{"10\\5", nullptr, 20, "10\\5\\20", "\\\\ISO_15444_1"},
		{nullptr, nullptr, 12.5, "12.5", "ISO_15444_1"},
		{nullptr, nullptr, 3.14159265, "3.1416", "ISO_15444_1"},
		{nullptr, nullptr, 1234567, "1.2346E+06", "ISO_15444_1"},
	};
	const DJ2KEncoder encoder;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.expectedRatio);
		DcmDataset dataset;
		if (c.oldRatio)
			dataset.putAndInsertString(DCM_LossyImageCompressionRatio, c.oldRatio);
		if (c.oldMethod)
			dataset.putAndInsertString(DCM_LossyImageCompressionMethod, c.oldMethod);
		ASSERT_TRUE(encoder.updateLossyCompressionRatio(&dataset, c.ratio).good());
		EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompression), "01");
		EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompressionRatio), c.expectedRatio);
		EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompressionMethod), c.expectedMethod);
	}
	// A null dataset is refused with EC_IllegalCall instead of being written.
	EXPECT_TRUE(encoder.updateLossyCompressionRatio(nullptr, 20) == EC_IllegalCall);
}

TEST(Jp2kEncoderAttributes, DerivationDescriptionKeepsTheStartOfTheOldOne)
{
	const DJ2KEncoder encoder;
	const DJ2KRepresentationParameter parameter(std::string("20,10"));

	DcmDataset dataset;
	dataset.putAndInsertString(DCM_DerivationDescription, "resampled");
	// The new text comes first and the old description follows in square brackets.
	ASSERT_TRUE(encoder.updateDerivationDescription(&dataset, &parameter, 20).good());
	EXPECT_EQ(
		stringOf(dataset, DCM_DerivationDescription), "JPEG-2000 compression, 20 (ratio=20.00, 10.00) [resampled]");

	DcmDataset longHistory;
	longHistory.putAndInsertString(DCM_DerivationDescription, std::string(1100, 'x').c_str());
	ASSERT_TRUE(encoder.updateDerivationDescription(&longHistory, &parameter, 20).good());
	const std::string text = stringOf(longHistory, DCM_DerivationDescription);
	// The 1100-character old text is cut so that the whole value is exactly 1024 characters,
	// ending in "...]".
	EXPECT_EQ(text.size(), 1024u);
	EXPECT_EQ(text.rfind("JPEG-2000 compression, 20 (ratio=20.00, 10.00) [xxx", 0), 0u);
	EXPECT_EQ(text.substr(1020), "...]");
	DcmItem* code = nullptr;
	ASSERT_TRUE(longHistory.findAndGetSequenceItem(DCM_DerivationCodeSequence, code, 0).good());
	EXPECT_EQ(stringOf(*code, DCM_CodeMeaning), "Lossy Compression");
}

TEST(Jp2kEncoderAttributes, CodingChangesAndUnsupportedOperations)
{
	const DJ2KEncoder encoder;
	const DJ2KLosslessEncoder lossless;
	EXPECT_TRUE(encoder.canChangeCoding(EXS_LittleEndianExplicit, EXS_JPEG2000));
	// The lossy encoder produces only the general JPEG 2000 syntax, and the lossless encoder only
	// the lossless-only one.
	EXPECT_FALSE(encoder.canChangeCoding(EXS_LittleEndianExplicit, EXS_JPEG2000LosslessOnly));
	EXPECT_TRUE(lossless.canChangeCoding(EXS_LittleEndianImplicit, EXS_JPEG2000LosslessOnly));
	EXPECT_FALSE(lossless.canChangeCoding(EXS_JPEGProcess14SV1, EXS_JPEG2000LosslessOnly));
	EXPECT_EQ(encoder.decodedBitsAllocated(16, 12), 16);
	// 32 bits allocated is not supported and gives 0.
	EXPECT_EQ(encoder.decodedBitsAllocated(32, 32), 0);

	DcmPixelSequence* sequence = nullptr;
	DcmStack stack;
	OFBool removeOld = OFFalse;
	// Asked to encode to a syntax it does not produce, the encoder refuses with EC_IllegalCall
	// before touching any argument, so the null arguments are never used.
	EXPECT_TRUE(encoder.encode(EXS_JPEGProcess14SV1, nullptr, nullptr, nullptr, sequence, nullptr, stack, removeOld) ==
		EC_IllegalCall);
	OFString model;
	// An encoder cannot report a decompressed colour model; it refuses in the same way.
	EXPECT_TRUE(encoder.determineDecompressedColorModel(nullptr, nullptr, nullptr, nullptr, model) == EC_IllegalCall);
}

} // namespace
