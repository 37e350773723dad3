// JPEG-LS both ways: every frame of noise and of real images, at every precision and sign, lossless and
// near-lossless, decodes to its samples (exactly, or within NEAR) in the plug-in's own decoder, in dcmdjpls and in
// pydicom with GDCM, through a save and a load as through the codec; the same source always gives the same bytes;
// files of other writers load as those writers decode them; bad codestreams fail with the reason.
#include "ExportSupport.h"
#include "SourceSeries.h"

#include "Common/EncapsulatedPixels.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomEncoding.h"
#include "Dicom/DicomExport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmjpls/djcodecd.h>
#include <dcmtk/dcmjpls/djcparam.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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
// dataset, pixel after pixel (colour stored by plane is read across its planes).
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
	Uint16 planar = 0;
	dataset.findAndGetUint16(DCM_PlanarConfiguration, planar);
	if (samplesPerPixel > 1 && planar == 1 && values.size() == count)
	{
		std::vector<double> const byPlane = values;
		std::size_t const pixels = std::size_t(rows) * columns;
		for (std::size_t f = 0; f < std::size_t(frames); ++f)
			for (std::size_t p = 0; p < pixels; ++p)
				for (std::size_t c = 0; c < samplesPerPixel; ++c)
					values[(f * pixels + p) * samplesPerPixel + c] = byPlane[f * pixels * samplesPerPixel + c * pixels + p];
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

// The values of a written JPEG-LS file as the plug-in's decoder and dcmdjpls give them.
std::vector<Decoded> decodeBoth(std::string const& path)
{
	std::vector<Decoded> decoded;
	DcmFileFormat file;
	EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
	DcmDataset& dataset = *file.getDataset();
	EXPECT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good()) << path;
	decoded.push_back({"plug-in", realValues(dataset)});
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

// ---------------------------------------------------------------------------------------------------------------
// Decoding

// The stored samples of a native dataset as words (bytes widened), in the order they are stored.
std::vector<std::uint32_t> storedWords(DcmDataset& dataset)
{
	Uint16 bitsAllocated = 0;
	dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	std::vector<std::uint32_t> words;
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
		return words;
	if (bitsAllocated == 8)
	{
		Uint8* bytes = nullptr;
		if (element->getUint8Array(bytes).good() && bytes)
			words.assign(bytes, bytes + element->getLength());
	}
	else
	{
		Uint16* values = nullptr;
		if (element->getUint16Array(values).good() && values)
			words.assign(values, values + element->getLength() / 2);
	}
	return words;
}

// The SOS segment's interleave mode of a JPEG-LS codestream (0 none, 1 line, 2 sample), or -1.
int interleaveMode(std::vector<Uint8> const& codestream)
{
	for (std::size_t i = 2; i + 4 <= codestream.size();)
	{
		if (codestream[i] != 0xff)
			return -1;
		unsigned const marker = codestream[i + 1];
		unsigned const length = (unsigned(codestream[i + 2]) << 8) | codestream[i + 3];
		if (marker == 0xda)
		{
			std::size_t const components = codestream[i + 4];
			std::size_t const at = i + 4 + 1 + 2 * components + 1;
			return at < codestream.size() ? codestream[at] : -1;
		}
		i += 2 + length;
	}
	return -1;
}

// Series of every Bits Stored that 8-bit and 16-bit words hold, from 2 bits, signed and unsigned.
std::vector<SeriesSource> const& everyPrecision()
{
	static std::vector<std::string> const names = [] {
		std::vector<std::string> n;
		for (int allocated : {8, 16})
			for (int stored = 2; stored <= allocated; ++stored)
				for (bool isSigned : {false, true})
					n.push_back(fmt::format("jls{}_{}{}", allocated, stored, isSigned ? "s" : "u"));
		return n;
	}();
	static std::vector<SeriesSource> const sources = [] {
		std::vector<SeriesSource> s;
		for (std::string const& name : names)
		{
			int allocated = 0, stored = 0;
			char sign = 0;
			std::sscanf(name.c_str(), "jls%d_%d%c", &allocated, &stored, &sign);
			s.push_back({name.c_str(), "SC", allocated, stored, sign == 's', 1.0, 0.0, 2});
		}
		return s;
	}();
	return sources;
}

// Per pair of arguments (reference values, written folder): the largest difference of the real values that
// pydicom with GDCM and that dcmdjpls give (-1 when dcmdjpls fails or gives another count), and the precision of
// the first codestream.
std::string const otherReadersScript = R"(
import pydicom, numpy as np, subprocess, sys, os
def values(d):
    stored, signed = int(d.BitsStored), int(d.PixelRepresentation) == 1
    v = d.pixel_array.astype(np.int64).ravel() & ((1 << stored) - 1)
    if signed:
        v = np.where(v >= (1 << (stored - 1)), v - (1 << stored), v)
    return v * float(d.get('RescaleSlope', 1)) + float(d.get('RescaleIntercept', 0))
def largest(found, expected):
    if not found:
        return -1.0
    found.sort(key=lambda f: f[0])
    got = np.concatenate([f[1] for f in found])
    return float(np.abs(got - expected).max()) if got.size == expected.size else -1.0
for reference, written in zip(sys.argv[1::2], sys.argv[2::2]):
    expected = np.fromfile(reference, dtype='<f8')
    gdcm, dcmdjpls, precision = [], [], 0
    failed = False
    for name in sorted(os.listdir(written)):
        path = os.path.join(written, name)
        d = pydicom.dcmread(path)
        z = float(d.ImagePositionPatient[2])
        data = bytes(d.PixelData)
        at = data.find(b'\xff\xf7')
        precision = data[at + 4] if at >= 0 else 0
        gdcm.append((z, values(d)))
        raw = path + '.raw'
        if subprocess.run(['dcmdjpls', path, raw], capture_output=True).returncode == 0:
            dcmdjpls.append((z, values(pydicom.dcmread(raw))))
            os.remove(raw)
        else:
            failed = True
    print('%g %g %d' % (largest(gdcm, expected), -1.0 if failed else largest(dcmdjpls, expected), precision))
)";

class JpegLsSeries : public WriteFixture
{
protected:
	JpegLsSeries()
		: WriteFixture("jpegls-series")
	{}
};

// Every Bits Stored from 2 to the bits allocated (8 and 16), signed and unsigned, saved into a folder with either
// JPEG-LS code, loads back through the plug-in with its real values (exactly, or within NEAR 2) as a folder, as a
// file and through a DICOMDIR, and pydicom with GDCM reads the same (2 bits admit no NEAR 2: that save fails). dcmdjpls, whose JPEG-LS library is older, reads every file whose codestreams hold 8 bits or
// more; below that it is not asked to agree.
TEST_F(JpegLsSeries, EveryPrecisionLoadsBackInEveryReader)
{
	std::vector<SeriesSource> const& sources = everyPrecision();
	ASSERT_EQ(writeSeriesSources(m_dir.path(), sources), "");
	struct Written
	{
		std::string name;
		int code;
	};
	std::vector<Written> written;
	std::vector<std::string> args;
	std::vector<std::vector<double>> oneSlice; ///< the first file of each folder, on its own
	for (SeriesSource const& source : sources)
	{
		std::vector<SharedImageSet*> const sets = read(m_dir.file(source.name), true);
		ASSERT_EQ(sets.size(), 1u) << source.name;
		std::string const reference = m_dir.file(std::string(source.name) + ".f64");
		for (int code : {6, 7})
		{
			std::string const name = fmt::format("{}-{}", source.name, code);
			SCOPED_TRACE(name);
			// NEAR 2 is more than samples of 2 bits admit: that save fails with the reason.
			if (code == 7 && source.bitsAllocated == 8 && source.bitsStored == 2)
			{
				EXPECT_NE(writeSet(sets.front(), m_dir.file(name), true, code), 0);
				continue;
			}
			ASSERT_FALSE(write(sets.front(), name, true, code).empty());
			// Our own load of what was saved: every file, every slice.
			std::vector<SharedImageSet*> const loaded = read(m_dir.file(name), true);
			ASSERT_EQ(loaded.size(), 1u);
			std::string const ours = m_dir.file(name + ".ours.f64");
			writeRealValues(*loaded.front(), ours);
			// The other roads share the decode: one slice alone, as a file and through a DICOMDIR, loads as it
			// does in the folder.
			std::vector<std::string> const files = fileNames(m_dir.file(name));
			ASSERT_FALSE(files.empty());
			std::string const directory = m_dir.file(name + "-dicomdir");
			std::filesystem::create_directory(directory);
			std::filesystem::copy_file(m_dir.file(name) + "/" + files.front(), directory + "/IMAGE");
			int made = -1;
			std::string const output =
				runCommand("cd " + shellQuote(directory) + " && dcmmkdir -q +I -Nxc +r IMAGE 2>&1", &made);
			ASSERT_EQ(made, 0) << output;
			std::vector<double> slices[2];
			for (int road = 0; road < 2; ++road)
			{
				std::vector<SharedImageSet*> const one =
					read(road == 0 ? directory + "/IMAGE" : directory + "/DICOMDIR", false);
				ASSERT_EQ(one.size(), 1u) << "road " << road;
				writeRealValues(*one.front(), m_dir.file(name + ".one.f64"));
				std::ifstream in(m_dir.file(name + ".one.f64"), std::ios::binary);
				for (double x = 0; in.read(reinterpret_cast<char*>(&x), sizeof x);)
					slices[road].push_back(x);
			}
			EXPECT_FALSE(slices[0].empty());
			EXPECT_EQ(slices[0], slices[1]);
			oneSlice.push_back(slices[0]);
			written.push_back({name, code});
			args.insert(args.end(), {reference, ours});
			args.insert(args.end(), {reference, m_dir.file(name)});
		}
	}
	// The plug-in's values against the reference, in C++.
	auto const readValues = [](std::string const& path) {
		std::ifstream in(path, std::ios::binary);
		std::vector<double> v;
		for (double x = 0; in.read(reinterpret_cast<char*>(&x), sizeof x);)
			v.push_back(x);
		return v;
	};
	std::vector<std::string> folders;
	for (std::size_t i = 0; i < written.size(); ++i)
	{
		SCOPED_TRACE(written[i].name);
		std::vector<double> const expected = readValues(args[4 * i]);
		std::vector<double> const ours = readValues(args[4 * i + 1]);
		ASSERT_EQ(ours.size(), expected.size());
		double largest = 0;
		for (std::size_t k = 0; k < ours.size(); ++k)
			largest = std::max(largest, std::abs(ours[k] - expected[k]));
		EXPECT_LE(largest, written[i].code == 7 ? 2.0 : 0.0);
		// The slice loaded on its own is one of the folder's.
		std::vector<double> const& one = oneSlice[i];
		bool const first = one.size() <= ours.size() && std::equal(one.begin(), one.end(), ours.begin());
		bool const second = one.size() * 2 == ours.size() && std::equal(one.begin(), one.end(), ours.begin() + long(one.size()));
		EXPECT_TRUE(first || second);
		folders.insert(folders.end(), {args[4 * i + 2], args[4 * i + 3]});
	}
	std::istringstream lines(Vexaluma::Test::runPython(otherReadersScript, folders));
	std::size_t k = 0;
	for (std::string line; std::getline(lines, line); ++k)
	{
		ASSERT_LT(k, written.size()) << line;
		SCOPED_TRACE(written[k].name + ": " + line);
		double gdcm = -2, dcmdjpls = -2;
		int precision = 0;
		std::istringstream(line) >> gdcm >> dcmdjpls >> precision;
		double const allowed = written[k].code == 7 ? 2.0 : 0.0;
		EXPECT_GE(gdcm, 0.0);
		EXPECT_LE(gdcm, allowed);
		if (precision >= 8)
		{
			EXPECT_GE(dcmdjpls, 0.0);
			EXPECT_LE(dcmdjpls, allowed);
		}
	}
	EXPECT_EQ(k, written.size());
}

// Files of other writers (pydicom's JPEG-LS sample, and GDCM's JPEG-LS of grey and colour images) decode, whole and
// frame by frame, to exactly what GDCM decodes them to.
TEST(JpegLsDecoding, FilesOfOtherWritersDecodeAsTheirWritersDecodeThem)
{
	registerCodecs();
	ScratchDir scratch("jpegls-others");
	struct Case
	{
		std::string name;
		std::string source; ///< a pydicom file, given to gdcmconv --jpegls unless it is JPEG-LS already
	};
	std::vector<Case> const cases = {{"pydicom's sample", "MR_small_jpeg_ls_lossless.dcm"},
		{"GDCM, CT", "CT_small.dcm"}, {"GDCM, MR", "MR_small.dcm"}, {"GDCM, RGB", "SC_rgb_small_odd.dcm"},
		{"GDCM, RGB of 16 bits", "SC_rgb_rle_16bit.dcm"}, {"GDCM, frames", "SC_rgb_rle_2frame.dcm"}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string path = pydicomFile(c.source);
		if (c.source.find("jpeg_ls") == std::string::npos)
		{
			path = scratch.path + "/" + c.source + ".jls.dcm";
			ASSERT_EQ(runCommand("gdcmconv --jpegls " + shellQuote(pydicomFile(c.source)) + " " + shellQuote(path) +
						  " >/dev/null 2>&1; echo $?"),
				"0\n");
		}
		std::string const raw = scratch.path + "/" + c.source + ".raw.dcm";
		ASSERT_EQ(
			runCommand("gdcmconv --raw " + shellQuote(path) + " " + shellQuote(raw) + " >/dev/null 2>&1; echo $?"),
			"0\n");
		DcmFileFormat expectedFile;
		ASSERT_TRUE(expectedFile.loadFile(raw.c_str()).good());
		std::vector<std::uint32_t> const expected = storedWords(*expectedFile.getDataset());
		ASSERT_FALSE(expected.empty());

		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(path.c_str()).good());
		DcmDataset& dataset = *file.getDataset();
		ASSERT_TRUE(dataset.getOriginalXfer() == EXS_JPEGLSLossless || dataset.getOriginalXfer() == EXS_JPEGLSLossy);
		// Frame by frame, as a comparison of contents decodes them.
		DcmElement* element = nullptr;
		ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good());
		auto* pixelData = dynamic_cast<DcmPixelData*>(element);
		ASSERT_TRUE(pixelData);
		Uint32 frameSize = 0;
		ASSERT_TRUE(pixelData->getUncompressedFrameSize(&dataset, frameSize).good());
		Sint32 frames = 1;
		if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad())
			frames = 1;
		std::vector<Uint8> byFrames;
		Uint32 fragment = 0;
		for (Sint32 f = 0; f < frames; ++f)
		{
			OFString model;
			// The toolkit asks for a pad byte after a frame of odd length.
			std::vector<Uint8> frame(frameSize + (frameSize & 1u));
			OFCondition const decoded = pixelData->getUncompressedFrame(
				&dataset, Uint32(f), fragment, frame.data(), Uint32(frame.size()), model);
			ASSERT_TRUE(decoded.good()) << "frame " << f << ": " << decoded.text();
			byFrames.insert(byFrames.end(), frame.begin(), frame.begin() + frameSize);
		}
		// Whole.
		ASSERT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
		std::vector<std::uint32_t> const whole = storedWords(dataset);
		EXPECT_TRUE(whole == expected);
		Uint16 bitsAllocated = 0;
		dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
		std::vector<std::uint32_t> frameWords;
		for (std::size_t i = 0; i + (bitsAllocated / 8) <= byFrames.size(); i += bitsAllocated / 8)
			frameWords.push_back(bitsAllocated == 8 ? byFrames[i] : *reinterpret_cast<Uint16 const*>(&byFrames[i]));
		frameWords.resize(std::min(frameWords.size(), expected.size()));
		EXPECT_TRUE(frameWords == std::vector<std::uint32_t>(expected.begin(), expected.begin() + frameWords.size()));
	}
}

// Colour stored by plane is written interleaved by sample and states Planar Configuration 0 (readers lay out what
// they decode by pixel); the dataset then decodes to the same colours interleaved, and GDCM reads them too.
TEST(JpegLsDecoding, ColourByPlaneIsWrittenInterleavedByPixel)
{
	registerCodecs();
	ScratchDir scratch("jpegls-planar");
	DcmFileFormat source;
	ASSERT_TRUE(source.loadFile(pydicomFile("SC_rgb_small_odd.dcm").c_str()).good());
	source.loadAllDataIntoMemory();
	std::vector<std::uint32_t> const pixels = storedWords(*source.getDataset());
	std::size_t const count = pixels.size() / 3;
	for (bool byPlane : {false, true})
		for (E_TransferSyntax syntax : {EXS_JPEGLSLossless, EXS_JPEGLSLossy})
		{
			SCOPED_TRACE(fmt::format("by plane {}, syntax {}", byPlane, int(syntax)));
			std::unique_ptr<DcmDataset> const dataset(static_cast<DcmDataset*>(source.getDataset()->clone()));
			if (byPlane)
			{
				std::vector<Uint8> planes(pixels.size());
				for (std::size_t i = 0; i < count; ++i)
					for (std::size_t c = 0; c < 3; ++c)
						planes[c * count + i] = Uint8(pixels[3 * i + c]);
				dataset->putAndInsertUint8Array(DCM_PixelData, planes.data(), unsigned(planes.size()));
				dataset->putAndInsertUint16(DCM_PlanarConfiguration, 1);
			}
			DJLSRepresentationParameter const parameter(0, OFTrue);
			ASSERT_TRUE(encodeKeepingValues(*dataset, syntax, &parameter).good());
			std::string const path = fmt::format("{}/{}_{}.dcm", scratch.path, byPlane, int(syntax));
			DcmFileFormat file(dataset.get());
			ASSERT_TRUE(file.saveFile(path.c_str(), syntax).good());
			Uint16 planar = 9;
			EXPECT_TRUE(dataset->findAndGetUint16(DCM_PlanarConfiguration, planar).good());
			EXPECT_EQ(planar, 0);
			std::vector<std::vector<Uint8>> const fragments = fragmentsOf(path);
			ASSERT_EQ(fragments.size(), 2u);
			EXPECT_EQ(interleaveMode(fragments[1]), 2);
			// What the dataset holds natively now is what it states.
			ASSERT_TRUE(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
			EXPECT_TRUE(storedWords(*dataset) == pixels);
			std::string const raw = path + ".raw.dcm";
			ASSERT_EQ(runCommand("gdcmconv --raw " + shellQuote(path) + " " + shellQuote(raw) +
						  " >/dev/null 2>&1; echo $?"),
				"0\n");
			DcmFileFormat decoded;
			ASSERT_TRUE(decoded.loadFile(raw.c_str()).good());
			EXPECT_TRUE(storedWords(*decoded.getDataset()) == pixels);
		}
}

// A JPEG-LS dataset of one frame of 5 x 4 samples of 8 bits (or of the layout given), with fragments as given.
std::unique_ptr<DcmDataset> encapsulated(std::vector<std::vector<Uint8>> const& frames, int bitsAllocated = 8,
	int bitsStored = 8, int rows = 4, int columns = 5, int numberOfFrames = 1)
{
	auto dataset = tinyDataset(1);
	dataset->putAndInsertUint16(DCM_Rows, Uint16(rows));
	dataset->putAndInsertUint16(DCM_Columns, Uint16(columns));
	dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset->putAndInsertUint16(DCM_BitsAllocated, Uint16(bitsAllocated));
	dataset->putAndInsertUint16(DCM_BitsStored, Uint16(bitsStored));
	dataset->putAndInsertUint16(DCM_HighBit, Uint16(bitsStored - 1));
	dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
	dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(numberOfFrames).c_str());
	auto* pixelData = new DcmPixelData(DCM_PixelData);
	auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
	sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
	for (std::vector<Uint8> const& f : frames)
	{
		auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
		std::vector<Uint8> even = f;
		even.resize(even.size() + (even.size() & 1u));
		item->putUint8Array(even.data(), Uint32(even.size()));
		sequence->insert(item);
	}
	pixelData->putOriginalRepresentation(EXS_JPEGLSLossless, nullptr, sequence);
	dataset->insert(pixelData);
	return dataset;
}

// A JPEG-LS codestream of 5 x 4 samples of noise of `bits` bits, as the plug-in encodes it.
std::vector<Uint8> codestream(int bits, int rows = 4, int columns = 5)
{
	std::unique_ptr<DcmDataset> const dataset =
		greyFrames(rows, columns, 1, bits > 8 ? 16 : 8, bits, false, noise(unsigned(bits)));
	EXPECT_TRUE(dataset->chooseRepresentation(EXS_JPEGLSLossless, nullptr).good());
	DcmElement* element = nullptr;
	dataset->findAndGetElement(DCM_PixelData, element);
	DcmPixelSequence* sequence = nullptr;
	static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(EXS_JPEGLSLossless, nullptr, sequence);
	DcmPixelItem* item = nullptr;
	Uint8* bytes = nullptr;
	sequence->getItem(item, 1);
	item->getUint8Array(bytes);
	return std::vector<Uint8>(bytes, bytes + item->getLength());
}

// Codestreams that do not fit the dataset, or are broken, fail to decode with the reason, whole and frame by
// frame; nothing the dataset merely claims is allocated first.
TEST(JpegLsDecoding, BadCodestreamsFailWithTheReason)
{
	registerCodecs();
	std::vector<Uint8> const good = codestream(8);
	std::vector<Uint8> truncated(good.begin(), good.begin() + long(good.size() / 2));
	std::vector<Uint8> cutShort = truncated;
	cutShort.insert(cutShort.end(), {0xff, 0xd9});
	std::vector<Uint8> const noHeader = {0x12, 0x34, 0x56, 0x78, 0xff, 0xd9};
	struct Case
	{
		std::string name;
		std::function<std::unique_ptr<DcmDataset>()> make;
		std::string reason;
	};
	std::vector<Case> const cases = {
		{"truncated", [&] { return encapsulated({truncated}); }, "ends before its end-of-image marker"},
		{"scan cut short", [&] { return encapsulated({cutShort}); }, "Cannot decode JPEG-LS data"},
		{"no frame header", [&] { return encapsulated({noHeader}); }, "no JPEG-LS frame header"},
		{"other size", [&] { return encapsulated({good}, 8, 8, 5, 4); }, "5x4 pixels"},
		{"more bits than allocated", [&] { return encapsulated({codestream(12)}); }, "12-bit samples"},
		{"second frame broken", [&] { return encapsulated({good, truncated}, 8, 8, 4, 5, 2); }, "frame 2"},
		{"more frames than fragments", [&] { return encapsulated({good}, 8, 8, 4, 5, 40000); }, "40000 frames"},
		// 40000 x 40000 claimed of a few bytes: refused by its header before 1.6 GB are asked for; more than a value
		// can hold is refused before anything is read.
		{"huge frame claimed", [&] { return encapsulated({good}, 8, 8, 40000, 40000); }, "5x4 pixels"},
		{"frames beyond a value", [&] { return encapsulated({good}, 16, 16, 65535, 65535); }, "do not fit"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<DcmDataset> dataset = c.make();
		DcmElement* element = nullptr;
		ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
		auto* pixelData = static_cast<DcmPixelData*>(element);
		Uint32 fragment = 0;
		OFString model;
		std::vector<Uint8> frame;
		Uint32 frameSize = 0;
		if (pixelData->getUncompressedFrameSize(dataset.get(), frameSize).good() && frameSize <= 1024)
		{
			frame.resize(frameSize + (frameSize & 1u));
			Sint32 frames = 1;
			dataset->findAndGetSint32(DCM_NumberOfFrames, frames);
			OFCondition byFrame = EC_Normal;
			for (Sint32 f = 0; f < frames && f < 2 && byFrame.good(); ++f)
				byFrame = pixelData->getUncompressedFrame(
					dataset.get(), Uint32(f), fragment, frame.data(), Uint32(frame.size()), model);
			EXPECT_TRUE(byFrame.bad());
			EXPECT_NE(std::string(byFrame.text()).find(c.reason), std::string::npos) << byFrame.text();
		}
		OFCondition const whole = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		EXPECT_TRUE(whole.bad());
		EXPECT_NE(std::string(whole.text()).find(c.reason), std::string::npos) << whole.text();
	}
	// The good codestream itself decodes.
	std::unique_ptr<DcmDataset> const dataset = encapsulated({good});
	EXPECT_TRUE(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
}

// A codestream without what follows its scan: its end-of-image marker, the fill bytes FF before it and what
// follows it. (A scan never ends in FF: a byte after an FF in scan data carries its stuffed bit.)
std::vector<Uint8> scanOnly(std::vector<Uint8> codestream)
{
	std::size_t end = codestream.size();
	while (end >= 4 && !(codestream[end - 2] == 0xff && codestream[end - 1] == 0xd9))
		--end;
	end -= 2;
	while (end > 0 && codestream[end - 1] == 0xff)
		--end;
	codestream.resize(end);
	return codestream;
}

// The stored words of every frame of a JPEG-LS file, decoded by the plug-in frame by frame, following the
// fragments from frame to frame (`stepped`: each frame on its own, the frames before it stepped over), or whole.
enum class Road
{
	Whole,
	Frames,
	EachFrameAlone,
};
std::vector<std::uint32_t> decodedWords(std::string const& path, Road road, std::string& failure)
{
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		return failure = "cannot read " + path, std::vector<std::uint32_t>{};
	DcmDataset& dataset = *file.getDataset();
	if (road == Road::Whole)
	{
		OFCondition const decoded = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		if (decoded.bad())
			failure = decoded.text();
		return storedWords(dataset);
	}
	DcmElement* element = nullptr;
	dataset.findAndGetElement(DCM_PixelData, element);
	auto* pixelData = static_cast<DcmPixelData*>(element);
	Uint32 frameSize = 0;
	pixelData->getUncompressedFrameSize(&dataset, frameSize);
	Sint32 frames = 1;
	dataset.findAndGetSint32(DCM_NumberOfFrames, frames);
	std::vector<std::uint32_t> words;
	std::vector<Uint8> frame(frameSize + (frameSize & 1u));
	Uint32 fragment = 0;
	for (Sint32 f = 0; f < frames; ++f)
	{
		OFString model;
		if (road == Road::EachFrameAlone)
			fragment = 0;
		OFCondition const decoded =
			pixelData->getUncompressedFrame(&dataset, Uint32(f), fragment, frame.data(), Uint32(frame.size()), model);
		if (decoded.bad())
			return failure = fmt::format("frame {}: {}", f + 1, decoded.text()), words;
		for (std::size_t i = 0; i + 1 < frameSize; i += 2)
			words.push_back(frame[i] | (frame[i + 1] << 8));
	}
	return words;
}

// The stored words of a JPEG-LS file as dcmdjpls decodes it; empty when it cannot.
std::vector<std::uint32_t> toolkitWords(std::string const& path)
{
	std::string const raw = path + ".raw.dcm";
	DcmFileFormat decoded;
	if (runCommand("dcmdjpls " + shellQuote(path) + " " + shellQuote(raw) + " >/dev/null 2>&1; echo $?") != "0\n" ||
		decoded.loadFile(raw.c_str()).bad())
		return {};
	return storedWords(*decoded.getDataset());
}

// Writers leave bytes between the end of the scan and the end-of-image marker (00 as the NEMA reference file
// MR1_JLSL does, FF fill as dcmcjpls does, both), and after the marker (fill, or one pad byte of any value after a
// codestream of odd length, as dcmcjpls +en does): whatever dcmdjpls reads, the plug-in reads to the same samples
// (and a few bytes more between scan and marker, which dcmdjpls refuses),
// whole, frame by frame and each frame alone, with one frame over several fragments behind an empty offset table
// and with more fragments than frames. The codestreams are dcmcjpls's of a 512 x 512 signed image, their scans
// followed by each case's bytes; and dcmcjpls's own files of a 10-frame image, lossless and near-lossless.
TEST(JpegLsDecoding, BytesWritersLeaveAroundTheEndMarkerAreReadAsTheToolkitReadsThem)
{
	registerCodecs();
	ScratchDir scratch("jpegls-around-marker");
	int const frames = 3;
	std::unique_ptr<DcmDataset> const source = greyFrames(512, 512, frames, 16, 16, true, ctSlice(16, true));
	std::vector<std::uint32_t> const sourceWords = storedWords(*source);
	std::string const native = scratch.path + "/native.dcm";
	std::string const written = scratch.path + "/dcmcjpls.dcm";
	ASSERT_TRUE(DcmFileFormat(source.get()).saveFile(native.c_str(), EXS_LittleEndianExplicit).good());
	ASSERT_EQ(runCommand("dcmcjpls " + shellQuote(native) + " " + shellQuote(written) + " >/dev/null 2>&1; echo $?"),
		"0\n");
	std::vector<std::vector<Uint8>> scans = fragmentsOf(written);
	ASSERT_EQ(scans.size(), std::size_t(frames) + 1);
	scans.erase(scans.begin());
	for (std::vector<Uint8>& scan : scans)
		scan = scanOnly(scan);

	struct Case
	{
		std::string name;
		std::vector<Uint8> between; ///< between the scan and the marker
		std::vector<Uint8> after; ///< after the marker
		bool oddOnly = false; ///< `after` is a pad byte, there only after a codestream of odd length
		bool toolkitReads = true; ///< dcmdjpls reads it right (else it fails)
	};
	std::vector<Case> const cases = {
		{"the marker right after the scan", {}, {}},
		{"00", {0x00}, {}},
		{"00 00", {0x00, 0x00}, {}, false, false},
		{"FF fill", {0xff}, {}},
		{"FF FF fill", {0xff, 0xff}, {}},
		{"00, FF fill", {0x00, 0xff}, {}},
		{"00 00 00, FF FF fill", {0x00, 0x00, 0x00, 0xff, 0xff}, {}, false, false},
		{"pad 00", {}, {0x00}, true},
		{"pad FF", {}, {0xff}, true},
		{"pad 63", {}, {0x63}, true},
		{"00, pad 63", {0x00}, {0x63}, true},
		{"FF fill, pad 9C", {0xff}, {0x9c}, true},
		{"FF FF after", {}, {0xff, 0xff}},
		{"00 00 00 00 after", {}, {0x00, 0x00, 0x00, 0x00}},
		{"00, FF FF after", {0x00}, {0xff, 0xff}},
	};
	struct Layout
	{
		std::string name;
		std::vector<std::size_t> pieces; ///< fragments of each frame
	};
	std::vector<Layout> const layouts = {{"one frame in 4 fragments", {4}}, {"3 frames in 2, 1 and 3", {2, 1, 3}}};
	for (Case const& c : cases)
	{
		int padded = 0;
		for (Layout const& layout : layouts)
		{
			SCOPED_TRACE(c.name + ", " + layout.name);
			std::vector<std::vector<Uint8>> fragments;
			for (std::size_t f = 0; f < layout.pieces.size(); ++f)
			{
				std::vector<Uint8> codestream = scans[f];
				codestream.insert(codestream.end(), c.between.begin(), c.between.end());
				codestream.insert(codestream.end(), {0xff, 0xd9});
				if (!c.oddOnly || codestream.size() % 2 == 1)
				{
					padded += c.oddOnly;
					codestream.insert(codestream.end(), c.after.begin(), c.after.end());
				}
				// Even pieces; the last takes the rest, padded with 00 by the dataset's writer.
				std::size_t const piece = (codestream.size() / layout.pieces[f] + 1) & ~std::size_t(1);
				for (std::size_t p = 0, at = 0; p < layout.pieces[f]; ++p, at += piece)
					fragments.emplace_back(codestream.begin() + long(at),
						p + 1 == layout.pieces[f] ? codestream.end() : codestream.begin() + long(at + piece));
			}
			std::unique_ptr<DcmDataset> const dataset(static_cast<DcmDataset*>(source->clone()));
			dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(layout.pieces.size()).c_str());
			Vexaluma::Test::putEncapsulatedFragments(*dataset, EXS_JPEGLSLossless, fragments);
			std::string const path = fmt::format("{}/{}.dcm", scratch.path, &c - cases.data());
			ASSERT_TRUE(DcmFileFormat(dataset.get()).saveFile(path.c_str(), EXS_JPEGLSLossless).good());

			std::vector<std::uint32_t> const expected(
				sourceWords.begin(), sourceWords.begin() + long(sourceWords.size() / frames * layout.pieces.size()));
			std::vector<std::uint32_t> const toolkit = toolkitWords(path);
			EXPECT_TRUE(c.toolkitReads ? toolkit == expected : toolkit.empty()) << "dcmdjpls";
			for (Road road : {Road::Whole, Road::Frames, Road::EachFrameAlone})
			{
				std::string failure;
				std::vector<std::uint32_t> const words = decodedWords(path, road, failure);
				EXPECT_EQ(failure, "") << "road " << int(road);
				EXPECT_TRUE(words == expected) << "road " << int(road);
			}
		}
		EXPECT_TRUE(!c.oddOnly || padded > 0) << c.name << ": no codestream of odd length";
	}

	// dcmcjpls's own files of a 10-frame image: lossless (FF fill before the marker of an odd codestream) and
	// near-lossless (a pad byte after it, of whatever value its buffer held).
	std::unique_ptr<DcmDataset> const tenFrames = greyFrames(128, 128, 10, 16, 12, false, ctSlice(12, false));
	std::string const tenNative = scratch.path + "/ten.dcm";
	ASSERT_TRUE(DcmFileFormat(tenFrames.get()).saveFile(tenNative.c_str(), EXS_LittleEndianExplicit).good());
	std::vector<std::uint32_t> const tenWords = storedWords(*tenFrames);
	int nonZeroPads = 0;
	for (std::string const option : {"+el", "+en"})
	{
		SCOPED_TRACE("dcmcjpls " + option);
		std::string const path = scratch.path + "/ten" + option + ".dcm";
		ASSERT_EQ(runCommand("dcmcjpls " + option + " " + shellQuote(tenNative) + " " + shellQuote(path) +
					  " >/dev/null 2>&1; echo $?"),
			"0\n");
		for (std::vector<Uint8> const& fragment : fragmentsOf(path))
			nonZeroPads += fragment.size() > 3 && fragment[fragment.size() - 3] == 0xff &&
				fragment[fragment.size() - 2] == 0xd9 && fragment.back() != 0;
		std::vector<std::uint32_t> const expected = toolkitWords(path);
		ASSERT_EQ(expected.size(), tenWords.size());
		for (std::size_t i = 0; i < expected.size(); ++i)
		{
			ASSERT_LE(std::abs(int(expected[i]) - int(tenWords[i])), option == std::string("+en") ? 2 : 0) << i;
		}
		for (Road road : {Road::Whole, Road::Frames, Road::EachFrameAlone})
		{
			std::string failure;
			std::vector<std::uint32_t> const words = decodedWords(path, road, failure);
			EXPECT_EQ(failure, "") << "road " << int(road);
			EXPECT_TRUE(words == expected) << "road " << int(road);
		}
	}
	EXPECT_GT(nonZeroPads, 0) << "dcmcjpls +en no longer pads with a byte of another value";
}

// Once a dataset's JPEG-LS data is decoded, its fragments are let go, as the toolkit's decoder lets them go: a
// folder of JPEG-LS files then holds its samples, not its codestreams beside them. The frame by frame road, which
// the toolkit leaves to the caller, keeps them.
TEST(JpegLsDecoding, DecodedDataLetsItsFragmentsGoAsTheToolkitsDecoderDoes)
{
	registerCodecs();
	std::unique_ptr<DcmDataset> const dataset = greyFrames(64, 48, 3, 16, 12, false, ctSlice(12, false));
	ASSERT_TRUE(dataset->chooseRepresentation(EXS_JPEGLSLossless, nullptr).good());
	DcmElement* element = nullptr;
	ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
	auto* pixelData = static_cast<DcmPixelData*>(element);
	pixelData->removeAllButCurrentRepresentations();
	ASSERT_FALSE(pixelData->hasRepresentation(EXS_LittleEndianExplicit, nullptr));

	// The toolkit's decoder asks for it.
	DcmPixelSequence* fragments = nullptr;
	ASSERT_TRUE(pixelData->getEncapsulatedRepresentation(EXS_JPEGLSLossless, nullptr, fragments).good());
	DJLSLosslessDecoder const toolkit;
	DJLSCodecParameter const parameter;
	DcmPixelData target(DCM_PixelData);
	DcmStack stack;
	stack.push(dataset.get());
	stack.push(pixelData);
	OFBool removeOld = OFFalse;
	ASSERT_TRUE(toolkit.decode(nullptr, fragments, target, &parameter, stack, removeOld).good());
	EXPECT_TRUE(removeOld);

	DcmDataset byFrame(*dataset);
	ASSERT_TRUE(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
	EXPECT_TRUE(pixelData->hasRepresentation(EXS_LittleEndianExplicit, nullptr));
	EXPECT_FALSE(pixelData->hasRepresentation(EXS_JPEGLSLossless, nullptr));

	ASSERT_TRUE(byFrame.findAndGetElement(DCM_PixelData, element).good());
	Uint32 fragment = 0;
	OFString model;
	std::vector<Uint8> frame(64 * 48 * 2);
	EXPECT_TRUE(static_cast<DcmPixelData*>(element)
					->getUncompressedFrame(&byFrame, 1, fragment, frame.data(), Uint32(frame.size()), model)
					.good());
	EXPECT_TRUE(static_cast<DcmPixelData*>(element)->hasRepresentation(EXS_JPEGLSLossless, nullptr));
}

// Words that hold more than their stored bits, as real files hold them (signed samples sign-extended, other
// uses of the bits above): the codec encodes the stored bits, whether it encodes the words where they are or
// gathers them, and they decode to the same values.
TEST(JpegLs, OnlyTheStoredBitsOfAWordAreEncoded)
{
	registerCodecs();
	struct Case
	{
		std::string name;
		int bitsAllocated, bitsStored;
		bool isSigned;
		std::uint32_t above; ///< set in every word above the stored bits (or as a sign extension: ~0)
	};
	std::vector<Case> const cases = {
		{"12 of 16, signed, sign-extended", 16, 12, true, ~0u},
		{"12 of 16, bits above set", 16, 12, false, 0xA000},
		{"15 of 16, top bit set", 16, 15, false, 0x8000},
		{"7 of 8, top bit set", 8, 7, false, 0x80},
		{"6 of 8, signed, sign-extended", 8, 6, true, ~0u},
		{"8 of 16, bits above set", 16, 8, false, 0x0F00},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<DcmDataset> const dataset = greyFrames(
			31, 17, 2, c.bitsAllocated, c.bitsStored, c.isSigned, noise(unsigned(c.bitsStored * 5 + c.isSigned)));
		std::vector<double> const expected = realValues(*dataset);
		std::uint32_t const mask = (std::uint32_t(1) << c.bitsStored) - 1u;
		std::uint32_t const sign = std::uint32_t(1) << (c.bitsStored - 1);
		auto const dirty = [&](std::uint32_t word) {
			if (c.above != ~0u)
				return word | c.above;
			return (word & sign) ? word | ~mask : word;
		};
		std::vector<std::uint32_t> words = storedWords(*dataset);
		for (std::uint32_t& word : words)
			word = dirty(word);
		if (c.bitsAllocated == 8)
		{
			std::vector<Uint8> bytes(words.begin(), words.end());
			dataset->putAndInsertUint8Array(DCM_PixelData, bytes.data(), unsigned(bytes.size()));
		}
		else
		{
			std::vector<Uint16> values(words.begin(), words.end());
			dataset->putAndInsertUint16Array(DCM_PixelData, values.data(), unsigned(values.size()));
		}
		ASSERT_TRUE(realValues(*dataset) == expected);
		// The codec itself, as every save and conversion calls it.
		ASSERT_TRUE(dataset->chooseRepresentation(EXS_JPEGLSLossless, nullptr).good());
		DcmElement* element = nullptr;
		ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
		static_cast<DcmPixelData*>(element)->removeAllButCurrentRepresentations();
		ASSERT_TRUE(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
		EXPECT_TRUE(realValues(*dataset) == expected);
	}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
