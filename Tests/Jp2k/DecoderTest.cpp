// Decoding JPEG 2000 pixel data through the toolkit: whole images and frame by frame.
#include "Jp2kSupport.h"

#include "Common/TestData.h"

#include "dcmjp2k/djcodecd.h"
#include "dcmjp2k/djdecode.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcxfer.h"

#include <gtest/gtest.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

using namespace Jp2kTest;
using Vexaluma::Test::pydicomFile;

class Jp2kDecoder : public ::testing::Test
{
protected:
	void SetUp() override { registerDefaultCodecs(); }

	// Joins all values of the tag into one backslash-separated string, so a multi-valued ratio
	// reads as "5\50". The lookup status is ignored, so an absent tag reads as an empty string.
	static std::string stringOf(DcmItem& item, const DcmTagKey& tag)
	{
		OFString value;
		item.findAndGetOFStringArray(tag, value);
		return value.c_str();
	}

	// Precondition: the dataset must hold Pixel Data. The found element is dereferenced without a
	// check, so the helper only suits datasets that tests have already loaded with pixels.
	static DcmPixelData& pixelData(DcmDataset& dataset)
	{
		DcmElement* element = nullptr;
		dataset.findAndGetElement(DCM_PixelData, element);
		return *static_cast<DcmPixelData*>(element);
	}

	/// A 16-bit grey image of several frames; each frame's codestream comes straight from OpenJPEG.
	EncapsulatedFile multiFrameFile(std::size_t fragmentsPerFrame, Bytes& expected)
	{
		// Three frames of 40 x 24 16-bit samples, 1920 bytes each, go into expected one after
		// another (5760 bytes in all). The frame index enters each sample value, so a decoder that
		// mixed up frames would not match.
		EncapsulatedFile file;
		file.rows = 24;
		file.columns = 40;
		file.bitsAllocated = 16;
		file.bitsStored = 16;
		file.numberOfFrames = 3;
		expected.clear();
		for (int frame = 0; frame < 3; ++frame)
		{
			CraftedImage image;
			image.columns = 40;
			image.rows = 24;
			image.precision = 16;
			// For example, sample 1 of frame 2 is (131 + 19946) % 65536 = 20077.
			image.value = [frame](std::uint32_t, std::uint32_t i) {
				return static_cast<std::int32_t>((i * 131 + frame * 9973) % 65536);
			};
			const Bytes samples = craftedSamples(image, 2, 0);
			expected.insert(expected.end(), samples.begin(), samples.end());
			// Each frame's codestream is cut into fragmentsPerFrame pieces, which become that
			// frame's list of fragments.
			file.frames.push_back(splitFragments(craftCodestream(image, m_scratch), fragmentsPerFrame));
		}
		return file;
	}

	// m_scratchDir is declared before m_scratch, so it is built first and the reference below
	// binds to a live path.
	ScratchDir m_scratchDir{"j2k-decoder"};
	const std::string& m_scratch = m_scratchDir.path;
};

TEST_F(Jp2kDecoder, LosslessFileDecodesToTheOriginalPixels)
{
	auto compressed = loadDicom(pydicomFile("MR_small_jp2klossless.dcm"));
	auto original = loadDicom(pydicomFile("MR_small.dcm"));
	DcmDataset& dataset = *compressed->getDataset();
	// The instance UID is read before decoding, so the check after decoding can show that it did
	// not change.
	const std::string uid = stringOf(dataset, DCM_SOPInstanceUID);

	// Asking for native explicit little endian with no parameter runs the registered JPEG 2000
	// decoder on the whole pixel sequence.
	const OFCondition result = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
	ASSERT_TRUE(result.good()) << result.text();
	EXPECT_EQ(nativePixels(dataset), nativePixels(*original->getDataset()));
	EXPECT_EQ(stringOf(dataset, DCM_PhotometricInterpretation), "MONOCHROME2");
	// One frame and no Number of Frames before: none after; UID creation "default" keeps the instance.
	EXPECT_FALSE(dataset.tagExists(DCM_NumberOfFrames));
	EXPECT_EQ(stringOf(dataset, DCM_SOPInstanceUID), uid);
}

TEST_F(Jp2kDecoder, DecodesTheSamplesThatOpenJpegsOwnDecoderGives)
{
	struct Case
	{
		const char* file;
		const char* photometricAfter;
	};
	const Case cases[] = {
		{"JPEG2000.dcm", "MONOCHROME2"}, // signed 16-bit, lossy
		{"693_J2KI.dcm", "MONOCHROME2"}, // Bits Stored 14
		{"J2K_pixelrep_mismatch.dcm", "MONOCHROME2"}, // unsigned 13-bit codestream, signed dataset
		{"GDCMJ2K_TextGBR.dcm", "RGB"}, // YBR_RCT, delivered as RGB
		{"SC_rgb_gdcm_KY.dcm", "RGB"}, // 8-bit colour, lossy
	};
	std::vector<std::string> paths;
	for (const Case& c : cases)
		paths.push_back(pydicomFile(c.file));
	// One OpenJPEG decode for each path gives its reference samples, in the same order as paths,
	// so references[i] belongs to cases[i].
	const std::vector<Bytes> references = opjReferences(paths, m_scratch);
	for (std::size_t i = 0; i < paths.size(); ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(c.file);
		const Bytes& expected = references[i];
		auto file = loadDicom(paths[i]);
		DcmDataset& dataset = *file->getDataset();
		const OFCondition result = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		ASSERT_TRUE(result.good()) << result.text();
		Bytes pixels = nativePixels(dataset);
		pixels.resize(std::min(pixels.size(), expected.size())); // drop the pad byte of an odd length
		// The resize only shortens, so a short decoder output still fails here instead of passing
		// after truncation.
		EXPECT_EQ(pixels.size(), expected.size());
		EXPECT_TRUE(pixels == expected);
		EXPECT_EQ(stringOf(dataset, DCM_PhotometricInterpretation), c.photometricAfter);
	}

	// A file whose codestream header OpenJPEG's decoder refuses too.
	auto broken = loadDicom(pydicomFile("JPEG2000-embedded-sequence-delimiter.dcm"));
	const OFCondition result = broken->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
	// The decoder gives the same invalid-header condition that the reference decoder's refusal
	// stands for.
	EXPECT_TRUE(result == EC_J2KInvalidHeader) << result.text();
}

TEST_F(Jp2kDecoder, MultiFrameWithSeveralFragmentsPerFrame)
{
	Bytes expected;
	// Both files come from one multiFrameFile call, so expected is filled once and fits both. Only
	// the second gets an offset table.
	std::vector<EncapsulatedFile> files(2, multiFrameFile(3, expected));
	files[1].offsetTable = true;
	const std::vector<std::string> paths = writeEncapsulated(files, m_scratch, "multiframe");
	for (const bool offsetTable : {false, true})
	{
		SCOPED_TRACE(offsetTable ? "with offset table" : "without offset table");
		const std::string& path = paths[offsetTable ? 1 : 0];

		// Frame by frame, as the toolkit's image classes read it: the start fragment moves to the next frame.
		{
			auto file = loadDicom(path);
			DcmDataset& dataset = *file->getDataset();
			// With 3 frames of 1920 bytes each, the 5760 expected bytes give frameSize 1920.
			const std::size_t frameSize = expected.size() / 3;
			// startFragment carries over between calls. Each call leaves it at the first fragment
			// of the next frame, which is how the toolkit's image classes move through the
			// sequence.
			Uint32 startFragment = 0;
			for (Uint32 frame = 0; frame < 3; ++frame)
			{
				Bytes buffer(frameSize);
				OFString model;
				const OFCondition result = pixelData(dataset).getUncompressedFrame(
					&dataset, frame, startFragment, buffer.data(), static_cast<Uint32>(buffer.size()), model);
				ASSERT_TRUE(result.good()) << "frame " << frame << ": " << result.text();
				// Item 0 of the pixel sequence is the offset table and each frame has 3 fragments.
				// After frame 0 the next start is 1 + 3 = 4, after frame 1 it is 7, and after
				// frame 2 it is 10.
				EXPECT_EQ(startFragment, 1 + 3 * (frame + 1));
				EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin() + frame * frameSize))
					<< "frame " << frame;
				EXPECT_EQ(model, "MONOCHROME2");
			}
			if (offsetTable)
			{
				// The offset table lets the toolkit find a later frame's first fragment by itself.
				Bytes buffer(frameSize);
				OFString model;
				// Starting again from 0 while asking for frame 2 shows that the toolkit finds the
				// start on its own. It does not depend on the count carried over from the loop.
				startFragment = 0;
				ASSERT_TRUE(pixelData(dataset)
								.getUncompressedFrame(&dataset, 2, startFragment, buffer.data(),
									static_cast<Uint32>(buffer.size()), model)
								.good());
				// 10 = 1 + 3 * 3: the count is past frame 2's three fragments, starting from
				// fragment 7, which the table named.
				EXPECT_EQ(startFragment, 10u);
				EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin() + 2 * frameSize));
			}
		}

		// Whole image.
		auto file = loadDicom(path);
		DcmDataset& dataset = *file->getDataset();
		const OFCondition result = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		ASSERT_TRUE(result.good()) << result.text();
		EXPECT_EQ(nativePixels(dataset), expected);
		// After decoding the whole image, Number of Frames is written as "3" to match the decoded
		// frames.
		EXPECT_EQ(stringOf(dataset, DCM_NumberOfFrames), "3");
	}
}

TEST_F(Jp2kDecoder, OffsetTableSplitsFramesWhoseFragmentsCannotBeScanned)
{
	// The last fragment of each frame holds only the end-of-codestream marker: too short for the scan
	// for codestream starts, so only the offset table tells where the next frame begins.
	Bytes expected;
	// Each frame starts as a single fragment holding the whole codestream.
	EncapsulatedFile spec = multiFrameFile(1, expected);
	for (auto& frame : spec.frames)
	{
		Bytes codestream = frame.front();
		if (codestream.size() % 2)
			codestream.push_back(0); // items have even lengths; a pad byte after the end marker is harmless
		// After the optional pad, the first fragment holds all but the last two bytes and the
		// second holds those two. Both lengths are then even. For example, 301 bytes padded to 302
		// split into 300 and 2.
		frame = {Bytes(codestream.begin(), codestream.end() - 2), Bytes(codestream.end() - 2, codestream.end())};
	}
	spec.offsetTable = true;
	const std::string path = writeEncapsulated(spec, m_scratch, "short");

	{
		auto file = loadDicom(path);
		ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
		EXPECT_EQ(nativePixels(*file->getDataset()), expected);
	}
	{
		// The registration lasts until the end of this block. With its last argument true
		// (ignoreTable), the offset table is not used, and the two-byte fragments leave the
		// decoder no way to split the frames.
		ScopedDecoderRegistration ignoreTable(EJ2KUC_default, EJ2KPC_restore, EJ2KPI_codestreamColorSpace, true);
		auto file = loadDicom(path);
		const OFCondition result = file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		EXPECT_TRUE(result == EC_J2KCannotComputeNumberOfFragments) << result.text();
	}
}

TEST_F(Jp2kDecoder, NumberOfFramesFollowsTheDataItems)
{
	Bytes expected;
	EncapsulatedFile spec = multiFrameFile(1, expected);
	// Number of Frames claims 5, but only three frames of data items exist.
	spec.numberOfFrames = 5;
	auto file = loadDicom(writeEncapsulated(spec, m_scratch, "five"));
	DcmDataset& dataset = *file->getDataset();
	ASSERT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
	// The decoded Number of Frames is rewritten from the three data items, not kept at the stored
	// 5.
	EXPECT_EQ(stringOf(dataset, DCM_NumberOfFrames), "3");
	EXPECT_EQ(nativePixels(dataset), expected);
}

TEST_F(Jp2kDecoder, UidCreationAlwaysGivesANewInstance)
{
	// Registered with UID creation always for this test only; the scoped object restores the
	// registration when it goes out of scope.
	ScopedDecoderRegistration always(EJ2KUC_always, EJ2KPC_restore, EJ2KPI_codestreamColorSpace, false);
	auto file = loadDicom(pydicomFile("MR_small_jp2klossless.dcm"));
	DcmDataset& dataset = *file->getDataset();
	const std::string uid = stringOf(dataset, DCM_SOPInstanceUID);
	ASSERT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
	EXPECT_NE(stringOf(dataset, DCM_SOPInstanceUID), uid);
	EXPECT_FALSE(stringOf(dataset, DCM_SOPInstanceUID).empty());
}

TEST_F(Jp2kDecoder, ColourImagesGetTheirPlanarConfigurationAndColourModel)
{
	CraftedImage image;
	image.components = 3;
	image.colorSpace = OPJ_CLRSPC_SRGB;
	// Component c adds c * 80 to each value, so the three planes differ. An interleaved layout and
	// a planar layout then give different bytes.
	image.value = [](std::uint32_t c, std::uint32_t i) { return static_cast<std::int32_t>((i * 3 + c * 80) % 256); };
	// One sRGB codestream serves every case; only the dataset attributes around it change.
	const Bytes codestream = craftCodestream(image, m_scratch);

	struct Case
	{
		const char* name;
		J2K_PlanarConfiguration mode;
		std::optional<Uint16> storedPlanar;
		const char* sopClass;
		Uint16 expectedLayout;
	};
	// Under restore, a valid stored value is kept. The invalid 7 falls back to a choice by SOP
	// class, giving 1 for the hardcopy class. Under auto, the stored value is ignored and the
	// class decides: hardcopy gives 1 and secondary capture gives 0. The two fixed modes override
	// both.
	const Case cases[] = {
		{"restore colour-by-pixel", EJ2KPC_restore, 0, "1.2.840.10008.5.1.4.1.1.7", 0},
		{"restore colour-by-plane", EJ2KPC_restore, 1, "1.2.840.10008.5.1.4.1.1.7", 1},
		{"restore a bad value chooses", EJ2KPC_restore, 7, "1.2.840.10008.5.1.1.30", 1},
		{"automatic, hardcopy colour", EJ2KPC_auto, 0, "1.2.840.10008.5.1.1.30", 1},
		{"automatic, secondary capture", EJ2KPC_auto, 1, "1.2.840.10008.5.1.4.1.1.7", 0},
		{"always colour-by-plane", EJ2KPC_colorByPlane, 0, "1.2.840.10008.5.1.4.1.1.7", 1},
		{"always colour-by-pixel", EJ2KPC_colorByPixel, 1, "1.2.840.10008.5.1.4.1.1.7", 0},
	};
	std::vector<EncapsulatedFile> files;
	for (const Case& c : cases)
	{
		EncapsulatedFile spec;
		spec.samplesPerPixel = 3;
		// The dataset claims YBR_FULL although the codestream is sRGB; the checks below expect the
		// codestream's colour space to win.
		spec.photometric = "YBR_FULL";
		spec.transferSyntax = "1.2.840.10008.1.2.4.91";
		spec.planarConfiguration = c.storedPlanar;
		spec.sopClass = c.sopClass;
		spec.frames = {{codestream}};
		files.push_back(spec);
	}
	// An extra file is added: the first case, relabelled RGB and without Planar Configuration. It
	// sits at paths.back() and is left out of the case loop.
	files.push_back(files.front());
	files.back().photometric = "RGB";
	files.back().planarConfiguration = std::nullopt;
	const std::vector<std::string> paths = writeEncapsulated(files, m_scratch, "colour");

	for (std::size_t i = 0; i < std::size(cases); ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(c.name);
		ScopedDecoderRegistration registration(EJ2KUC_default, c.mode, EJ2KPI_codestreamColorSpace, false);
		auto file = loadDicom(paths[i]);
		DcmDataset& dataset = *file->getDataset();
		const OFCondition result = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		ASSERT_TRUE(result.good()) << result.text();
		// The expected samples are built in the layout that the case predicts: 0 is
		// colour-by-pixel and 1 is colour-by-plane.
		EXPECT_EQ(nativePixels(dataset), craftedSamples(image, 1, c.expectedLayout));
		// The 99 starting value keeps a failed lookup from passing by chance as 0 or 1.
		Uint16 planar = 99;
		EXPECT_TRUE(dataset.findAndGetUint16(DCM_PlanarConfiguration, planar).good());
		EXPECT_EQ(planar, c.expectedLayout);
		// The codestream declares no YCbCr colour space: the samples are RGB.
		EXPECT_EQ(stringOf(dataset, DCM_PhotometricInterpretation), "RGB");
	}

	// A colour image needs its Planar Configuration.
	auto file = loadDicom(paths.back());
	const OFCondition result = file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
	// Without Planar Configuration the colour file is refused outright instead of a layout being
	// guessed.
	EXPECT_TRUE(result == EC_IllegalParameter) << result.text();
}

TEST_F(Jp2kDecoder, FrameByFrameReportsTheDeliveredColourModel)
{
	auto file = loadDicom(pydicomFile("GDCMJ2K_TextGBR.dcm"));
	DcmDataset& dataset = *file->getDataset();
	Uint32 frameSize = 0;
	// The buffer is sized from the toolkit's own uncompressed frame size, so the decoder must fit
	// exactly that.
	ASSERT_TRUE(pixelData(dataset).getUncompressedFrameSize(&dataset, frameSize).good());
	Bytes buffer(frameSize);
	Uint32 startFragment = 0;
	OFString model;
	ASSERT_TRUE(
		pixelData(dataset).getUncompressedFrame(&dataset, 0, startFragment, buffer.data(), frameSize, model).good());
	// The file is YBR_RCT, but frame decoding reports RGB, because the samples come out already
	// converted.
	EXPECT_EQ(model, "RGB");
	EXPECT_EQ(buffer, opjReference(pydicomFile("GDCMJ2K_TextGBR.dcm"), m_scratch));

	// There is no second frame.
	startFragment = 0;
	EXPECT_TRUE(
		pixelData(dataset).getUncompressedFrame(&dataset, 1, startFragment, buffer.data(), frameSize, model).bad());
}

TEST_F(Jp2kDecoder, RefusesCraftedInputs)
{
	// A codestream builder for these cases: three components get sRGB and one component gets grey.
	// The subsampling argument feeds the sub-sampled-components case.
	auto grey = [](std::uint32_t precision, std::uint32_t components = 1, std::uint32_t subsampling = 1) {
		CraftedImage image;
		image.precision = precision;
		image.components = components;
		image.subsampling = subsampling;
		image.colorSpace = components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY;
		return image;
	};
	const Bytes eightBit = craftCodestream(grey(8), m_scratch);
	const Bytes twelveBit = craftCodestream(grey(12), m_scratch);
	const Bytes subsampled = craftCodestream(grey(8, 3, 2), m_scratch);

	struct Case
	{
		const char* name;
		EncapsulatedFile file;
		OFConditionConst const* expected;
	};
	// Builds a dataset spec with the given bit depths and frames; every other attribute keeps its
	// default.
	auto file = [](Uint16 bitsAllocated, Uint16 bitsStored, std::vector<std::vector<Bytes>> frames) {
		EncapsulatedFile f;
		f.bitsAllocated = bitsAllocated;
		f.bitsStored = bitsStored;
		f.frames = std::move(frames);
		return f;
	};
	std::vector<Case> cases = {
		{"Bits Stored above Bits Allocated", file(8, 12, {{twelveBit}}), &EC_J2KUnsupportedBitDepth},
		{"12-bit codestream in an 8-bit dataset", file(8, 8, {{twelveBit}}), &EC_J2KImageDataMismatch},
		{"Bits Stored 0", file(8, 0, {{eightBit}}), &EC_J2KUnsupportedBitDepth},
		{"Bits Allocated 12", file(12, 12, {{twelveBit}}), &EC_J2KUnsupportedBitDepth},
		{"truncated codestream", file(8, 8, {{Bytes(eightBit.begin(), eightBit.begin() + eightBit.size() / 2)}}),
			&EC_J2KInvalidImageData},
		{"more fragments than frames", file(8, 8, {{eightBit}, {Bytes(64, 0x11)}, {Bytes(64, 0x22)}}),
			&EC_J2KCannotComputeNumberOfFragments},
		{"no data item", file(8, 8, {}), &EC_J2KCannotComputeNumberOfFragments},
	};
	// Index 5 is "more fragments than frames". Three one-fragment frames under Number of Frames 2
	// cannot be matched to frames, so this index must stay in step with the list above.
	cases[5].file.numberOfFrames = 2;
	{
		// The same spec f is copied into two cases. The first push copies it before
		// samplesPerPixel changes to 2, so the two cases differ only there.
		EncapsulatedFile f = file(8, 8, {{subsampled}});
		f.samplesPerPixel = 3;
		f.photometric = "RGB";
		cases.push_back({"sub-sampled components", f, &EC_J2KImageDataMismatch});
		f.samplesPerPixel = 2;
		cases.push_back({"two samples per pixel", f, &EC_InvalidTag});
	}
	{
		EncapsulatedFile f = file(8, 8, {{eightBit}});
		f.rows = 0;
		cases.push_back({"no rows", f, &EC_InvalidTag});
	}

	std::vector<EncapsulatedFile> files;
	for (const Case& c : cases)
		files.push_back(c.file);
	const std::vector<std::string> paths = writeEncapsulated(files, m_scratch, "crafted");
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(c.name);
		auto loaded = loadDicom(paths[i]);
		DcmDataset& dataset = *loaded->getDataset();
		const OFCondition result = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		EXPECT_TRUE(result == *c.expected) << result.text();
		// A refused decode leaves the dataset in its encapsulated transfer syntax: a failure
		// changes nothing.
		EXPECT_FALSE(DcmXfer(dataset.getCurrentXfer()).isNotEncapsulated());
	}
}

TEST_F(Jp2kDecoder, FrameBufferSizedFromBitsAllocatedIsNeverOverrun)
{
	// The toolkit sizes the frame buffer from Bits Allocated 8; a 12-bit codestream would need twice that.
	CraftedImage image;
	// A 12-bit codestream needs two bytes per sample, while Bits Allocated 8 gives one.
	image.precision = 12;
	const Bytes twelveBit = craftCodestream(image, m_scratch);
	EncapsulatedFile spec;
	spec.bitsAllocated = 8;
	spec.frames = {{twelveBit}};
	std::vector<EncapsulatedFile> files(2, spec);
	files[0].bitsStored = 8;
	files[1].bitsStored = 12;
	const std::vector<std::string> paths = writeEncapsulated(files, m_scratch, "overrun");
	for (std::size_t i = 0; i < paths.size(); ++i)
	{
		SCOPED_TRACE("Bits Stored " + std::to_string(files[i].bitsStored));
		auto file = loadDicom(paths[i]);
		DcmDataset& dataset = *file->getDataset();
		Uint32 frameSize = 0;
		ASSERT_TRUE(pixelData(dataset).getUncompressedFrameSize(&dataset, frameSize).good());
		// The spec defaults give 16 x 16 pixels at one byte each: 256 bytes.
		ASSERT_EQ(frameSize, 16u * 16u);
		// The buffer holds 16 guard bytes of 0x5A past frameSize, but only frameSize is passed to
		// the decoder. Any write past the limit would change a guard byte.
		Bytes buffer(frameSize + 16, 0x5A);
		Uint32 startFragment = 0;
		OFString model;
		const OFCondition result =
			pixelData(dataset).getUncompressedFrame(&dataset, 0, startFragment, buffer.data(), frameSize, model);
		// Both depths fail: Bits Stored 8 does not match the 12-bit codestream, and Bits Stored 12
		// needs more bytes than Bits Allocated 8 gives.
		EXPECT_TRUE(result.bad());
		EXPECT_TRUE(std::all_of(buffer.begin() + frameSize, buffer.end(), [](std::uint8_t b) { return b == 0x5A; }));
	}
}

TEST_F(Jp2kDecoder, ValuesBeyondBitsStoredAreClampedToTheStoredRange)
{
	// Lossy coding can overshoot: a 16-bit codestream of 12-bit data holds values past the 12 bits. They come
	// out as the nearest value that Bits Stored can hold, never as their low bits (4096 would become 0).
	// The range is taken in the codestream's own signedness: a codestream that is unsigned while the dataset is
	// signed carries the stored bit patterns (4095 is -1), which stay as they are.
	struct Case
	{
		const char* name;
		bool codestreamSigned;
		bool datasetSigned;
		std::vector<std::int32_t> values;
		std::vector<std::int32_t> expected;
	};
	// With 12 bits stored, the unsigned range is 0..4095 and the signed range is -2048..2047. So
	// 5000 becomes 4095 and -2049 becomes -2048. In the mixed case, 2048 and 4095 are kept as
	// unsigned patterns and only 4096 and up are clamped.
	const std::vector<Case> cases{
		{"unsigned", false, false, {0, 100, 4095, 4096, 4097, 5000, 65535}, {0, 100, 4095, 4095, 4095, 4095, 4095}},
		{"signed", true, true, {-2048, -2049, -32768, -1, 2047, 2048, 32767},
			{-2048, -2048, -2048, -1, 2047, 2047, 2047}},
		{"unsigned codestream of signed data", false, true, {0, 2047, 2048, 4095, 4096, 65535},
			{0, 2047, 2048, 4095, 4095, 4095}},
	};
	// The values repeat over an 8 x 8 image (the coder's resolution levels need a few rows).
	const std::uint32_t side = 8;
	// The values are cycled over 64 pixels. With 7 values, pixel 7 gets values[0] and pixel 63
	// gets values[0] as well.
	const auto repeated = [side](const std::vector<std::int32_t>& values) {
		std::vector<std::int32_t> image;
		for (std::uint32_t i = 0; i < side * side; ++i)
			image.push_back(values[i % values.size()]);
		return image;
	};
	std::vector<EncapsulatedFile> specs;
	for (const Case& c : cases)
	{
		const std::vector<std::int32_t> values = repeated(c.values);
		CraftedImage image;
		image.columns = side;
		image.rows = side;
		image.precision = 16;
		image.isSigned = c.codestreamSigned;
		// The lambda holds a reference to values, which lives only for this loop pass.
		// craftCodestream uses it later in the same pass, before values goes away.
		image.value = [&values](std::uint32_t, std::uint32_t i) { return values[i]; };
		EncapsulatedFile spec;
		spec.columns = Uint16(side);
		spec.rows = Uint16(side);
		spec.bitsAllocated = 16;
		spec.bitsStored = 12;
		spec.pixelRepresentation = c.datasetSigned ? 1 : 0;
		spec.transferSyntax = "1.2.840.10008.1.2.4.91";
		spec.frames = {{craftCodestream(image, m_scratch)}};
		specs.push_back(spec);
	}
	const std::vector<std::string> paths = writeEncapsulated(specs, m_scratch, "overshoot");
	for (std::size_t k = 0; k < cases.size(); ++k)
	{
		const Case& c = cases[k];
		SCOPED_TRACE(c.name);
		const std::vector<std::int32_t> expected = repeated(c.expected);
		// Reads at most expected.size() little words, stopping early if the buffer is shorter.
		// Words are read as signed only when the codestream is signed. In the mixed case, -1 is
		// then seen as its stored pattern 4095.
		const auto samples = [&](const Bytes& bytes) {
			std::vector<std::int32_t> values;
			for (std::size_t i = 0; i < expected.size() && 2 * i + 1 < bytes.size(); ++i)
			{
				Uint16 word;
				// memcpy reads the word in host byte order and avoids an unaligned access.
				std::memcpy(&word, bytes.data() + 2 * i, 2);
				values.push_back(c.codestreamSigned ? std::int32_t(std::int16_t(word)) : std::int32_t(word));
			}
			return values;
		};

		// Frame by frame, as the loader reads.
		auto frameFile = loadDicom(paths[k]);
		DcmDataset& frameDataset = *frameFile->getDataset();
		// 64 samples of 2 bytes each give a 128-byte frame buffer.
		Bytes frame(2 * expected.size());
		Uint32 startFragment = 0;
		OFString model;
		ASSERT_TRUE(
			pixelData(frameDataset)
				.getUncompressedFrame(&frameDataset, 0, startFragment, frame.data(), Uint32(frame.size()), model)
				.good());
		EXPECT_EQ(samples(frame), expected);

		// The whole image.
		auto file = loadDicom(paths[k]);
		DcmDataset& dataset = *file->getDataset();
		ASSERT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
		// The whole-image path must clamp the same way as the frame path above.
		EXPECT_EQ(samples(nativePixels(dataset)), expected);
	}
}

TEST(Jp2kDecoderRules, PlanarConfigurationByClassAndColourModel)
{
	// Either the SOP class or the colour model can call for colour-by-plane. The class ending 6.1
	// gives 1 with YBR_FULL but 0 with RGB, and empty strings give 0.
	EXPECT_EQ(DJ2KDecoderBase::determinePlanarConfiguration("1.2.840.10008.5.1.1.30", "RGB"), 1);
	EXPECT_EQ(DJ2KDecoderBase::determinePlanarConfiguration("1.2.840.10008.5.1.4.1.1.3.1", "YBR_FULL"), 1);
	EXPECT_EQ(DJ2KDecoderBase::determinePlanarConfiguration("1.2.840.10008.5.1.4.1.1.6.1", "YBR_FULL"), 1);
	EXPECT_EQ(DJ2KDecoderBase::determinePlanarConfiguration("1.2.840.10008.5.1.4.1.1.6.1", "RGB"), 0);
	EXPECT_EQ(DJ2KDecoderBase::determinePlanarConfiguration("1.2.840.10008.5.1.4.1.1.7", "YBR_FULL"), 0);
	EXPECT_EQ(DJ2KDecoderBase::determinePlanarConfiguration("", ""), 0);
}

TEST(Jp2kDecoderRules, CodingChangesAndBitDepths)
{
	const DJ2KDecoder decoder;
	const DJ2KLosslessDecoder lossless;
	EXPECT_EQ(decoder.supportedTransferSyntax(), EXS_JPEG2000);
	EXPECT_EQ(lossless.supportedTransferSyntax(), EXS_JPEG2000LosslessOnly);
	for (const DJ2KDecoderBase* codec :
		{static_cast<const DJ2KDecoderBase*>(&decoder), static_cast<const DJ2KDecoderBase*>(&lossless)})
	{
		// Each decoder accepts both JPEG 2000 syntaxes as a source and only native syntaxes as a
		// target.
		EXPECT_TRUE(codec->canChangeCoding(EXS_JPEG2000, EXS_LittleEndianExplicit));
		EXPECT_TRUE(codec->canChangeCoding(EXS_JPEG2000LosslessOnly, EXS_LittleEndianImplicit));
		EXPECT_FALSE(codec->canChangeCoding(EXS_JPEG2000, EXS_JPEGLSLossless));
		EXPECT_FALSE(codec->canChangeCoding(EXS_JPEGProcess14SV1, EXS_LittleEndianExplicit));
		// A return of 0 marks an unsupported depth: only 8 and 16 bits allocated are decoded, and
		// 16 with 12 stored still gives 16.
		EXPECT_EQ(codec->decodedBitsAllocated(8, 8), 8);
		EXPECT_EQ(codec->decodedBitsAllocated(16, 12), 16);
		EXPECT_EQ(codec->decodedBitsAllocated(12, 12), 0);
		EXPECT_EQ(codec->decodedBitsAllocated(32, 16), 0);
	}
}

} // namespace
