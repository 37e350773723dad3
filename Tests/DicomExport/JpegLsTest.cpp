// JPEG-LS writes: every frame of noise and of real images, at every precision and sign, lossless and
// near-lossless, decodes to its samples (exactly, or within NEAR) in the toolkit's decoder and in dcmdjpls, and
// the same source always gives the same bytes.
#include "ExportSupport.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomEncoding.h"
#include "Dicom/DicomExport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::shellQuote;

// A rescale value of the top level, or `absent` where it has none.
double rescale(DcmItem& item, DcmTagKey const& tag, double absent)
{
	Float64 value = absent;
	return item.findAndGetFloat64(tag, value).good() ? value : absent;
}

// The real values (stored x slope + intercept of the top level) of every sample of every frame of a native
// dataset, in the order they are stored.
std::vector<double> realValues(DcmDataset& dataset)
{
	Uint16 bitsAllocated = 0;
	Uint16 bitsStored = 0;
	Uint16 representation = 0;
	Uint16 rows = 0;
	Uint16 columns = 0;
	Uint16 samplesPerPixel = 1;
	Sint32 frames = 1;
	dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	dataset.findAndGetUint16(DCM_BitsStored, bitsStored);
	dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
	dataset.findAndGetUint16(DCM_Rows, rows);
	dataset.findAndGetUint16(DCM_Columns, columns);
	dataset.findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad())
		frames = 1;
	double const slope = rescale(dataset, DCM_RescaleSlope, 1.0);
	double const intercept = rescale(dataset, DCM_RescaleIntercept, 0.0);
	unsigned long const count = std::size_t(rows) * columns * samplesPerPixel * std::size_t(frames);
	std::uint32_t const mask = (std::uint32_t(1) << bitsStored) - 1u;
	auto const real = [&](std::uint32_t word) {
		std::int64_t value = word & mask;
		if (representation != 0 && value >= (std::int64_t(1) << (bitsStored - 1)))
			value -= std::int64_t(1) << bitsStored;
		return double(value) * slope + intercept;
	};
	std::vector<double> values;
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
		return values;
	if (bitsAllocated == 8)
	{
		Uint8* bytes = nullptr;
		if (element->getUint8Array(bytes).good() && bytes)
			for (unsigned long i = 0; i < std::min<unsigned long>(count, element->getLength()); ++i)
				values.push_back(real(bytes[i]));
	}
	else
	{
		Uint16* words = nullptr;
		if (element->getUint16Array(words).good() && words)
			for (unsigned long i = 0; i < std::min<unsigned long>(count, element->getLength() / 2); ++i)
				values.push_back(real(words[i]));
	}
	return values;
}

// A grey secondary capture of `frames` frames whose samples `value(frame, row, column)` gives (the stored
// pattern is taken from its low `bitsStored` bits).
std::unique_ptr<DcmDataset> greyFrames(int rows, int columns, int frames, int bitsAllocated, int bitsStored,
	bool isSigned, std::function<std::int64_t(int, int, int)> const& value)
{
	auto dataset = tinyDataset(1);
	dataset->putAndInsertString(DCM_SOPClassUID,
		bitsAllocated == 8 ? UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage
						   : UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage);
	if (bitsAllocated == 8 && isSigned)
		dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	dataset->putAndInsertUint16(DCM_Rows, Uint16(rows));
	dataset->putAndInsertUint16(DCM_Columns, Uint16(columns));
	dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset->putAndInsertUint16(DCM_BitsAllocated, Uint16(bitsAllocated));
	dataset->putAndInsertUint16(DCM_BitsStored, Uint16(bitsStored));
	dataset->putAndInsertUint16(DCM_HighBit, Uint16(bitsStored - 1));
	dataset->putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0);
	dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	if (isSigned && bitsAllocated == 16)
	{
		dataset->putAndInsertString(DCM_RescaleIntercept, "0");
		dataset->putAndInsertString(DCM_RescaleSlope, "1");
		dataset->putAndInsertString(DCM_RescaleType, "US");
	}
	std::size_t const count = std::size_t(rows) * std::size_t(columns) * std::size_t(frames);
	std::uint32_t const mask = (std::uint32_t(1) << bitsStored) - 1u;
	std::vector<std::uint32_t> words;
	words.reserve(count);
	for (int f = 0; f < frames; ++f)
		for (int r = 0; r < rows; ++r)
			for (int c = 0; c < columns; ++c)
				words.push_back(std::uint32_t(value(f, r, c)) & mask);
	if (bitsAllocated == 8)
	{
		std::vector<Uint8> bytes(words.begin(), words.end());
		bytes.resize(count + (count & 1u));
		dataset->putAndInsertUint8Array(DCM_PixelData, bytes.data(), unsigned(bytes.size()));
	}
	else
	{
		std::vector<Uint16> pixels(words.begin(), words.end());
		dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
	}
	return dataset;
}

// Noise over the whole range of the stored bits.
std::function<std::int64_t(int, int, int)> noise(unsigned seed)
{
	auto random = std::make_shared<std::mt19937>(seed);
	return [random](int, int, int) { return std::int64_t((*random)()); };
}

// The real CT slice of the test data, brought into `bits` bits (shifted down from its 13 bits, or as it is for
// 16), moved by the frame number so that the frames differ.
std::function<std::int64_t(int, int, int)> ctSlice(int bits, bool isSigned)
{
	DcmFileFormat file;
	EXPECT_TRUE(file.loadFile(pydicomFile("CT_small.dcm").c_str()).good());
	Uint16 const* words = nullptr;
	unsigned long count = 0;
	file.getDataset()->findAndGetUint16Array(DCM_PixelData, words, &count);
	auto const samples = std::make_shared<std::vector<std::int64_t>>();
	for (unsigned long i = 0; i < count; ++i)
		samples->push_back(Sint16(words[i]));
	return [samples, bits, isSigned](int frame, int row, int column) {
		std::int64_t const value = (*samples)[std::size_t((row % 128) * 128 + (column % 128))] + 16 * frame;
		if (bits == 16)
			return isSigned ? value : value + 32768;
		std::int64_t const top = (std::int64_t(1) << bits) - 1;
		std::int64_t const shifted = std::clamp<std::int64_t>((value + 2048) >> std::max(0, 13 - bits), 0, top);
		return isSigned ? shifted - (top + 1) / 2 : shifted;
	};
}

struct Source
{
	std::string name;
	std::function<std::unique_ptr<DcmDataset>()> make;
};

std::vector<Source> jpegLsSources()
{
	std::vector<Source> sources;
	struct Layout
	{
		int bitsAllocated;
		int bitsStored;
		bool isSigned;
	};
	for (Layout const l : {Layout{8, 8, false}, Layout{8, 8, true}, Layout{16, 12, false}, Layout{16, 12, true},
			 Layout{16, 16, false}, Layout{16, 16, true}})
	{
		std::string const kind = fmt::format("{}bit{}", l.bitsStored, l.isSigned ? "_signed" : "");
		// Noise at an odd size, several frames; and at the size that overran the old encoder.
		sources.push_back({"noise_37x29x3_" + kind, [l] {
							   return greyFrames(37, 29, 3, l.bitsAllocated, l.bitsStored, l.isSigned,
								   noise(unsigned(l.bitsStored * 2 + l.isSigned)));
						   }});
		sources.push_back({"noise_256x256_" + kind, [l] {
							   return greyFrames(256, 256, 1, l.bitsAllocated, l.bitsStored, l.isSigned,
								   noise(unsigned(l.bitsStored * 3 + l.isSigned)));
						   }});
		sources.push_back({"ct_127x128x2_" + kind, [l] {
							   return greyFrames(127, 128, 2, l.bitsAllocated, l.bitsStored, l.isSigned,
								   ctSlice(l.bitsStored, l.isSigned));
						   }});
	}
	// Frames smaller than the markers of their codestream.
	sources.push_back({"noise_1x1", [] { return greyFrames(1, 1, 1, 8, 8, false, noise(5)); }});
	sources.push_back({"noise_3x5x2_16bit", [] { return greyFrames(3, 5, 2, 16, 16, false, noise(6)); }});
	sources.push_back(
		{"flat_5x3_12bit", [] { return greyFrames(5, 3, 1, 16, 12, false, [](int, int, int) { return 7; }); }});
	// Real images as stored, colour interleaved by pixel.
	auto const fromFile = [](std::string const& name) {
		return [name] {
			DcmFileFormat file;
			EXPECT_TRUE(file.loadFile(pydicomFile(name).c_str()).good()) << name;
			file.loadAllDataIntoMemory();
			return std::unique_ptr<DcmDataset>(static_cast<DcmDataset*>(file.getDataset()->clone()));
		};
	};
	for (char const* name : {"CT_small.dcm", "MR_small.dcm", "SC_rgb_small_odd.dcm", "SC_rgb_jpeg_dcmd.dcm"})
		sources.push_back({name, fromFile(name)});
	// The real colour image stored by plane.
	sources.push_back({"SC_rgb_jpeg_dcmd_by_plane", [fromFile] {
						   std::unique_ptr<DcmDataset> dataset = fromFile("SC_rgb_jpeg_dcmd.dcm")();
						   Uint8 const* bytes = nullptr;
						   unsigned long count = 0;
						   dataset->findAndGetUint8Array(DCM_PixelData, bytes, &count);
						   std::size_t const pixels = count / 3;
						   std::vector<Uint8> planes(count);
						   for (std::size_t i = 0; i < pixels; ++i)
							   for (std::size_t c = 0; c < 3; ++c)
								   planes[c * pixels + i] = bytes[3 * i + c];
						   dataset->putAndInsertUint8Array(DCM_PixelData, planes.data(), planes.size());
						   dataset->putAndInsertUint16(DCM_PlanarConfiguration, 1);
						   return dataset;
					   }});
	return sources;
}

struct Decoded
{
	std::string by;
	std::vector<double> values;
};

// The values of a written JPEG-LS file as the toolkit's decoder and dcmdjpls give them.
std::vector<Decoded> decodeBoth(std::string const& path)
{
	std::vector<Decoded> decoded;
	DcmFileFormat file;
	EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
	DcmDataset& dataset = *file.getDataset();
	EXPECT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good()) << path;
	decoded.push_back({"toolkit", realValues(dataset)});
	std::string const raw = path + ".raw.dcm";
	EXPECT_EQ(runCommand("dcmdjpls " + shellQuote(path) + " " + shellQuote(raw) + " >/dev/null 2>&1; echo $?"), "0\n")
		<< path;
	DcmFileFormat other;
	if (other.loadFile(raw.c_str()).good())
		decoded.push_back({"dcmdjpls", realValues(*other.getDataset())});
	else
		ADD_FAILURE() << "dcmdjpls wrote nothing readable for " << path;
	return decoded;
}

// The fragments of the first Pixel Data of a file, offset table first.
std::vector<std::vector<Uint8>> fragmentsOf(std::string const& path)
{
	std::vector<std::vector<Uint8>> fragments;
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		return fragments;
	DcmElement* element = nullptr;
	if (file.getDataset()->findAndGetElement(DCM_PixelData, element).bad())
		return fragments;
	auto* pixelData = dynamic_cast<DcmPixelData*>(element);
	DcmPixelSequence* sequence = nullptr;
	E_TransferSyntax const syntax = file.getDataset()->getOriginalXfer();
	if (!pixelData || pixelData->getEncapsulatedRepresentation(syntax, nullptr, sequence).bad() || !sequence)
		return fragments;
	for (unsigned long i = 0; i < sequence->card(); ++i)
	{
		DcmPixelItem* item = nullptr;
		Uint8* bytes = nullptr;
		if (sequence->getItem(item, i).good() && item)
		{
			item->getUint8Array(bytes);
			Uint32 const length = item->getLength();
			fragments.emplace_back(bytes, bytes + (bytes ? length : 0));
		}
	}
	return fragments;
}

// Every frame of every source, at every precision and sign, lossless and with NEAR 1 to 7, is written (none is
// refused) as one even fragment per frame ending in EOI (and a 00 pad), and decodes in both decoders to its
// values: exactly when lossless, within NEAR steps otherwise. Near-lossless writes state its history.
TEST(JpegLs, EveryFrameDecodesToItsValuesWithinNear)
{
	registerCodecs();
	ScratchDir scratch("jpegls-frames");
	struct Coding
	{
		E_TransferSyntax syntax;
		int near;
	};
	std::vector<Coding> const codings = {
		{EXS_JPEGLSLossless, 0}, {EXS_JPEGLSLossy, 1}, {EXS_JPEGLSLossy, 2}, {EXS_JPEGLSLossy, 7}};
	for (Source const& source : jpegLsSources())
		for (Coding const& coding : codings)
		{
			SCOPED_TRACE(fmt::format("{} NEAR {}", source.name, coding.near));
			std::unique_ptr<DcmDataset> const original = source.make();
			ASSERT_TRUE(original);
			Sint32 frames = 1;
			if (original->findAndGetSint32(DCM_NumberOfFrames, frames).bad())
				frames = 1;
			std::vector<double> const expected = realValues(*original);
			ASSERT_FALSE(expected.empty());
			std::unique_ptr<DcmDataset> const dataset(static_cast<DcmDataset*>(original->clone()));
			DJLSRepresentationParameter const parameter(Uint16(coding.near), OFFalse);
			OFCondition const encoded =
				encodeKeepingValues(*dataset, coding.syntax, coding.syntax == EXS_JPEGLSLossy ? &parameter : nullptr);
			EXPECT_TRUE(encoded.good()) << encoded.text();
			if (encoded.bad())
				continue;
			ASSERT_EQ(dataset->getCurrentXfer(), coding.syntax);
			std::string const path = fmt::format("{}/{}_{}.dcm", scratch.path, source.name, coding.near);
			DcmFileFormat file(dataset.get());
			ASSERT_TRUE(file.saveFile(path.c_str(), coding.syntax).good());

			std::vector<std::vector<Uint8>> const fragments = fragmentsOf(path);
			ASSERT_EQ(fragments.size(), std::size_t(frames) + 1);
			for (std::size_t i = 1; i < fragments.size(); ++i)
			{
				std::vector<Uint8> const& f = fragments[i];
				ASSERT_GE(f.size(), 4u);
				EXPECT_EQ(f.size() % 2, 0u);
				EXPECT_TRUE(f[0] == 0xff && f[1] == 0xd8) << "frame " << i;
				std::size_t const end = f.back() == 0 ? f.size() - 3 : f.size() - 2;
				EXPECT_TRUE(f[end] == 0xff && f[end + 1] == 0xd9) << "frame " << i;
			}

			OFString lossy, method, description;
			dataset->findAndGetOFString(DCM_LossyImageCompression, lossy);
			dataset->findAndGetOFStringArray(DCM_LossyImageCompressionMethod, method);
			dataset->findAndGetOFString(DCM_DerivationDescription, description);
			if (coding.near == 0)
				EXPECT_TRUE(lossy.empty() || lossy == "00") << lossy;
			else
			{
				EXPECT_EQ(lossy, "01");
				EXPECT_EQ(method, "ISO_14495_1");
				EXPECT_NE(description.find(fmt::format("(NEAR={})", coding.near)), OFString::npos) << description;
			}

			for (Decoded const& d : decodeBoth(path))
			{
				ASSERT_EQ(d.values.size(), expected.size()) << d.by;
				double const allowed = coding.near * std::abs(rescale(*dataset, DCM_RescaleSlope, 1.0)) + 1e-9;
				std::size_t wrong = 0;
				for (std::size_t i = 0; i < expected.size(); ++i)
					if (std::abs(d.values[i] - expected[i]) > allowed && wrong++ == 0)
						ADD_FAILURE() << d.by << ": sample " << i << " decodes to " << d.values[i] << " for "
									  << expected[i];
				EXPECT_EQ(wrong, 0u) << d.by;
			}
		}
}

// Saving one source twice, or three times, writes the same Pixel Data, byte for byte, with every code of the
// encoder (frames of odd and even codestream lengths among them).
TEST(JpegLs, OneSourceSavedTwiceGivesTheSamePixelData)
{
	ScratchDir scratch("jpegls-twice");
	std::vector<Source> const sources = jpegLsSources();
	for (Source const& source : sources)
		for (Compression const code : {Compression::JpegLsLossless, Compression::JpegLsNearLossless})
		{
			SCOPED_TRACE(fmt::format("{} code {}", source.name, int(code)));
			std::vector<std::vector<std::vector<Uint8>>> written;
			for (int run = 0; run < 3; ++run)
			{
				std::unique_ptr<DcmDataset> const dataset = source.make();
				std::string const path = fmt::format("{}/{}_{}_{}.dcm", scratch.path, source.name, int(code), run);
				Records records;
				bool const saved = saveDatasets(
					{dataset.get()}, Filesystem::Url::fromLocalFile(path), records.recorder, code, 90, "", nullptr);
				EXPECT_TRUE(saved) << records.log.describe();
				if (!saved)
					break;
				written.push_back(fragmentsOf(path));
				ASSERT_GE(written.back().size(), 2u);
			}
			for (std::size_t run = 1; run < written.size(); ++run)
				EXPECT_EQ(written[run], written[0]) << "run " << run;
		}
}

// What JPEG-LS cannot hold is refused with the reason, and the dataset stays uncompressed: words of 32 bits, four
// samples per pixel, subsampled colour, and a NEAR beyond what the precision admits.
TEST(JpegLs, WhatItCannotHoldIsRefusedWithTheReason)
{
	registerCodecs();
	struct Case
	{
		std::string name;
		std::function<void(DcmDataset&)> change;
		int near;
		std::string reason;
	};
	auto const colour = [](char const* photometric, Uint16 samples) {
		return [photometric, samples](DcmDataset& d) {
			std::vector<Uint8> bytes(std::size_t(samples) * 5 * 4, 7);
			d.putAndInsertUint16(DCM_SamplesPerPixel, samples);
			d.putAndInsertString(DCM_PhotometricInterpretation, photometric);
			d.putAndInsertUint16(DCM_PlanarConfiguration, 0);
			d.putAndInsertUint8Array(DCM_PixelData, bytes.data(), unsigned(bytes.size()));
		};
	};
	std::vector<Case> const cases = {
		{"32 bits allocated",
			[](DcmDataset& d) {
				std::vector<Uint16> words(2 * 5 * 4, 7);
				d.putAndInsertUint16(DCM_BitsAllocated, 32);
				d.putAndInsertUint16(DCM_BitsStored, 32);
				d.putAndInsertUint16(DCM_HighBit, 31);
				d.putAndInsertUint16Array(DCM_PixelData, words.data(), unsigned(words.size()));
			},
			0, "32 bits allocated"},
		{"four samples per pixel", colour("ARGB", 4), 0, "4 samples per pixel"},
		{"subsampled colour", colour("YBR_FULL_422", 3), 0, "subsampled colour"},
		{"NEAR beyond 8 bits", [](DcmDataset&) {}, 128, "NEAR 128"},
		{"fewer samples than the frames claim", [](DcmDataset& d) { d.putAndInsertString(DCM_NumberOfFrames, "2"); },
			0, "fewer samples than its frames"},
		// Frame size times Number of Frames wraps past 64 bits to about 720 kB, which the pixel data holds.
		{"a frame count that wraps the size",
			[](DcmDataset& d) {
				std::vector<Uint16> words(720884 / 2 + 1, 7);
				d.putAndInsertUint16(DCM_Rows, 65350);
				d.putAndInsertUint16(DCM_Columns, 65535);
				d.putAndInsertUint16(DCM_SamplesPerPixel, 3);
				d.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
				d.putAndInsertUint16(DCM_PlanarConfiguration, 0);
				d.putAndInsertUint16(DCM_BitsAllocated, 16);
				d.putAndInsertUint16(DCM_BitsStored, 16);
				d.putAndInsertUint16(DCM_HighBit, 15);
				d.putAndInsertString(DCM_NumberOfFrames, "717876235");
				d.putAndInsertUint16Array(DCM_PixelData, words.data(), unsigned(words.size()));
			},
			0, "fewer samples than its frames"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<DcmDataset> const dataset = greyFrames(5, 4, 1, 8, 8, false, noise(3));
		c.change(*dataset);
		DJLSRepresentationParameter const parameter(Uint16(c.near), OFFalse);
		E_TransferSyntax const syntax = c.near > 0 ? EXS_JPEGLSLossy : EXS_JPEGLSLossless;
		OFCondition const encoded = encodeKeepingValues(*dataset, syntax, c.near > 0 ? &parameter : nullptr);
		EXPECT_TRUE(encoded.bad());
		EXPECT_NE(std::string(encoded.text()).find(c.reason), std::string::npos) << encoded.text();
		EXPECT_FALSE(DcmXfer(dataset->getCurrentXfer()).isEncapsulated());
	}
}

// What a JPEG-LS save writes of a real CT and MR slice validates as its source does.
TEST(JpegLs, WrittenObjectsValidate)
{
	ScratchDir scratch("jpegls-valid");
	for (char const* name : {"CT_small.dcm", "MR_small.dcm"})
	{
		std::vector<std::string> const before = dciodvfyErrors(pydicomFile(name));
		for (Compression const code : {Compression::JpegLsLossless, Compression::JpegLsNearLossless})
		{
			SCOPED_TRACE(fmt::format("{} code {}", name, int(code)));
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile(pydicomFile(name).c_str()).good());
			std::string const path = fmt::format("{}/{}_{}", scratch.path, name, int(code));
			Records records;
			ASSERT_TRUE(saveDatasets(
				{file.getDataset()}, Filesystem::Url::fromLocalFile(path), records.recorder, code, 90, "", nullptr))
				<< records.log.describe();
			for (std::string const& error : dciodvfyErrors(path))
				EXPECT_NE(std::find(before.begin(), before.end(), error), before.end()) << error;
		}
	}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
