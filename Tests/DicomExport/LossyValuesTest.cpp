// What a compressed write stores reads back as the same real values (stored x slope + intercept, from wherever
// the written object states the rescale), as an independent reader computes them, for enhanced and multi-frame
// secondary capture objects of signed and unsigned samples of 8 and 16 bits; the window still shows the same values, and the
// objects validate.
#include "ExportSupport.h"
#include "SourceSeries.h"

#include "Common/ScratchDir.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomElement.h"
#include "Dicom/DicomEncoding.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOAlgorithm.h"

#include <VexalumaFramework/Components/DisplayOptions2d.h>
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::ScratchDir;
using Vexaluma::Test::shellQuote;

// One image of 32 x 24 x `slices` samples that rise smoothly from `lowest` to `highest` (as lossy codes keep them),
// with real = stored * slope + intercept and a window of 400 at 40.
std::unique_ptr<SharedImageSet> patternSet(
	Data::Modality modality, int pixelType, int slices, int lowest, int highest, double slope, double intercept)
{
	auto set = std::make_unique<SharedImageSet>();
	std::shared_ptr<MemImage> image(MemImage::create(ImageDescriptor(pixelType, 32, 24, slices, 1)));
	image->setSpacing(Eigen::Vector3d(0.7, 0.7, 2.5), true);
	image->setScale(1.0 / slope);
	image->setShift(-intercept);
	std::int64_t const span = std::int64_t(highest) - lowest;
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < 24; ++y)
			for (int x = 0; x < 32; ++x)
			{
				std::int64_t const i = (std::int64_t(z) * 24 + y) * 32 + x;
				std::int64_t const value = lowest +
					span * (x * 23 * slices + y * 31 * slices + z * 31 * 23) / (3 * 31 * 23 * std::max(slices - 1, 1));
				if (pixelType == PixelType::Int16)
					static_cast<std::int16_t*>(image->data())[i] = std::int16_t(value);
				else if (pixelType == PixelType::UInt16)
					static_cast<std::uint16_t*>(image->data())[i] = std::uint16_t(value);
				else if (pixelType == PixelType::Int8)
					static_cast<std::int8_t*>(image->data())[i] = std::int8_t(value);
				else
					static_cast<std::uint8_t*>(image->data())[i] = std::uint8_t(value);
			}
	set->add(std::make_shared<SharedImage>(image));
	set->setModality(modality);
	auto display = std::make_unique<DisplayOptions2d>(set.get());
	display->setWindow(400);
	display->setLevel(40);
	set->components().add(std::move(display));
	return set;
}

// Per file: the mean difference, the mean and largest absolute difference of the real values from the reference, the window (center and
// width) wherever it is stated, and the Pixel Representation. Compressed files are decoded by gdcmconv.
std::string const realValuesScript = R"(
import pydicom, numpy as np, subprocess, sys
def window(d):
    for name in ('SharedFunctionalGroupsSequence', 'PerFrameFunctionalGroupsSequence'):
        if name in d and 'FrameVOILUTSequence' in d[name][0]:
            v = d[name][0].FrameVOILUTSequence[0]
            return '%g/%g' % (float(v.WindowCenter), float(v.WindowWidth))
    return '%g/%g' % (float(d.WindowCenter), float(d.WindowWidth)) if 'WindowCenter' in d else '-'
for out, reference in zip(sys.argv[1::2], sys.argv[2::2]):
    d = pydicom.dcmread(out)
    pixels = d
    if d.file_meta.TransferSyntaxUID.is_compressed:
        subprocess.run(['gdcmconv', '--raw', out, out + '.raw'], check=True)
        pixels = pydicom.dcmread(out + '.raw')
    stored = pixels.pixel_array.astype(float).reshape(int(d.NumberOfFrames), int(d.Rows), int(d.Columns))
    top = (float(d.get('RescaleSlope', 1)), float(d.get('RescaleIntercept', 0)))
    real = []
    for f in range(stored.shape[0]):
        slope, intercept = top
        for name, index in (('SharedFunctionalGroupsSequence', 0), ('PerFrameFunctionalGroupsSequence', f)):
            if name in d and 'PixelValueTransformationSequence' in d[name][index]:
                item = d[name][index].PixelValueTransformationSequence[0]
                slope, intercept = float(item.RescaleSlope), float(item.RescaleIntercept)
        real.append(stored[f] * slope + intercept)
    difference = np.stack(real).ravel() - np.fromfile(reference, dtype='<f8')
    error = np.abs(difference)
    print('%.4f %.4f %.4f %s %d' % (difference.mean(), error.mean(), error.max(), window(d), d.PixelRepresentation))
)";

// What a converted series cannot know is missing from enhanced objects (see the README).
bool unknowable(std::string const& error)
{
	for (char const* missing : {"EnhancedGeneralEquipment", "<Manufacturer> Module=<GeneralEquipment>", "FrameAnatomy",
			 "IrradiationEventIdentification", "ContentQualification", "BurnedInAnnotation",
			 "<LossyImageCompression> Module=<EnhancedCTImage>", "ComplexImageComponent",
			 "ApplicableSafetyStandardAgency"})
		if (error.find(missing) != std::string::npos)
			return true;
	return false;
}

class LossyValues : public ::testing::Test
{
protected:
	void SetUp() override { GlobalSettings::setStorageFile(m_dir.file("settings.json")); }
	void TearDown() override { GlobalSettings::setStorageFile({}); }

	bool write(SharedImageSet* set, std::string const& path, int compression)
	{
		DicomIOAlgorithmFile writer(set, IoAlgorithm::Write);
		writer.setLocation(path);
		writer.setCompression(compression);
		writer.compute();
		return writer.status() == 0;
	}

	ScratchDir m_dir{"lossy-values"};
};

TEST_F(LossyValues, EveryCodeKeepsTheRealValuesOfEnhancedAndWordSecondaryCaptures)
{
	using M = Data::Modality;
	struct Source
	{
		char const* name;
		std::unique_ptr<SharedImageSet> set;
		double range; ///< of the real values
		double slope;
		char const* sopClass;
	};
	std::vector<Source> sources;
	sources.push_back({"ct-signed-12", patternSet(M::CT, PixelType::Int16, 20, -1024, 2047, 1, 0), 3071, 1,
		"1.2.840.10008.5.1.4.1.1.2.1"});
	sources.push_back({"sc-unsigned-12", patternSet(M::NA, PixelType::UInt16, 6, 0, 4095, 2, -100), 8190, 2,
		"1.2.840.10008.5.1.4.1.1.7.3"});
	sources.push_back({"sc-signed-16", patternSet(M::NA, PixelType::Int16, 6, -16000, 16000, 1, 0), 32000, 1,
		"1.2.840.10008.5.1.4.1.1.7.3"});
	// Signed bytes go into the word class, which can offset them; unsigned ones stay in the byte class.
	sources.push_back(
		{"sc-signed-8", patternSet(M::NA, PixelType::Int8, 6, -128, 127, 1, 0), 255, 1, "1.2.840.10008.5.1.4.1.1.7.3"});
	sources.push_back(
		{"sc-unsigned-8", patternSet(M::NA, PixelType::UInt8, 6, 0, 255, 1, 0), 255, 1, "1.2.840.10008.5.1.4.1.1.7.2"});
	struct Code
	{
		int code;
		bool lossless;
		bool nearLossless; ///< stored values within 2
	};
	std::vector<Code> const codes = {
		{1, true, false}, {4, false, false}, {5, true, false}, {7, false, true}, {8, false, false}, {9, true, false}};

	std::vector<std::string> args;
	std::vector<std::string> names;
	for (Source const& source : sources)
	{
		std::string const reference = m_dir.file(std::string(source.name) + ".f64");
		writeRealValues(*source.set, reference);
		for (Code const& code : codes)
		{
			std::string const name = std::string(source.name) + "-" + std::to_string(code.code);
			std::string const path = m_dir.file(name + ".dcm");
			ASSERT_TRUE(write(source.set.get(), path, code.code)) << name;
			EXPECT_EQ(
				Vexaluma::Test::runCommand("dcmdump -q -Un +P SOPClassUID " + shellQuote(path)).find(source.sopClass) !=
					std::string::npos,
				true)
				<< name;
			for (std::string const& error : dciodvfyErrors(path))
				EXPECT_TRUE(unknowable(error)) << name << ": " << error;
			args.insert(args.end(), {path, reference});
			names.push_back(name);
		}
	}

	std::istringstream lines(Vexaluma::Test::runPython(realValuesScript, args));
	std::size_t k = 0;
	std::string window;
	for (std::string line; std::getline(lines, line); ++k)
	{
		ASSERT_LT(k, names.size()) << line;
		Source const& source = sources[k / codes.size()];
		Code const& code = codes[k % codes.size()];
		SCOPED_TRACE(names[k] + ": " + line);
		std::istringstream words(line);
		double bias = 1e9;
		double mean = -1;
		double largest = -1;
		std::string stated;
		int representation = -1;
		words >> bias >> mean >> largest >> stated >> representation;
		if (code.lossless)
			EXPECT_EQ(largest, 0.0);
		else if (code.nearLossless)
			EXPECT_LE(largest, 2 * source.slope + 1e-6);
		else
		{
			// The codes that state only a ratio lose detail, evenly: they do not move the values.
			EXPECT_LT(std::abs(bias), source.range / 50);
			EXPECT_LT(mean, source.range / 20);
		}
		// The word class takes unsigned samples only.
		if (std::string(source.sopClass) == "1.2.840.10008.5.1.4.1.1.7.3")
		{
			EXPECT_EQ(representation, 0);
		}
		// The window shows the same real values whatever the code.
		if (k % codes.size() == 0)
			window = stated;
		EXPECT_EQ(stated, window);
	}
	EXPECT_EQ(k, names.size());
}

// Per pair of reference and written file or folder: the mean difference, the mean and largest absolute difference of
// the real values (frames in the order of their position), the range of the reference, Bits Allocated and the storage
// class. Compressed files are decoded by the reader's GDCM handler.
std::string const writtenValuesScript = R"(
import pydicom, numpy as np, sys, os
def frames(path):
    d = pydicom.dcmread(path)
    count = int(d.get('NumberOfFrames', 1))
    stored = d.pixel_array.astype(float).reshape(count, int(d.Rows), int(d.Columns))
    out = []
    for f in range(count):
        slope, intercept = float(d.get('RescaleSlope', 1)), float(d.get('RescaleIntercept', 0))
        z = float(d.ImagePositionPatient[2]) if 'ImagePositionPatient' in d else 0.0
        for name, index in (('SharedFunctionalGroupsSequence', 0), ('PerFrameFunctionalGroupsSequence', f)):
            if name in d and 'PixelValueTransformationSequence' in d[name][index]:
                item = d[name][index].PixelValueTransformationSequence[0]
                slope, intercept = float(item.RescaleSlope), float(item.RescaleIntercept)
            if name in d and 'PlanePositionSequence' in d[name][index]:
                z = float(d[name][index].PlanePositionSequence[0].ImagePositionPatient[2])
        out.append((z, stored[f] * slope + intercept))
    return d, out
for reference, written in zip(sys.argv[1::2], sys.argv[2::2]):
    paths = sorted(os.path.join(written, n) for n in os.listdir(written)) if os.path.isdir(written) else [written]
    found = []
    for path in paths:
        d, each = frames(path)
        found += each
    found.sort(key=lambda f: f[0])
    expected = np.fromfile(reference, dtype='<f8')
    difference = np.concatenate([f[1].ravel() for f in found]) - expected
    error = np.abs(difference)
    print('%.6g %.6g %.6g %.6g %d %s' % (difference.mean(), error.mean(), error.max(), np.ptp(expected),
        d.BitsAllocated, d.SOPClassUID))
)";

class LossySeries : public WriteFixture
{
protected:
	LossySeries()
		: WriteFixture("lossy-series")
	{}
};

// Series of every Bits Stored from 8 to 16, signed and unsigned, with and without a rescale (fine, coarse, with
// intercepts), loaded and saved with each lossy code into a folder and into one file (an enhanced or multi-frame
// object, or a secondary capture for a single slice), then read by an independent reader: the real values stay
// within the code's loss, samples of 16-bit words stay in 16-bit words, each object is of a class that can state
// its rescale, and the objects validate.
TEST_F(LossySeries, RealValuesSurviveEveryLossyCodeAtEveryBitDepthAndRescale)
{
	std::vector<SeriesSource> const& sources = lossySeriesSources();
	std::vector<int> const codes = {4, 7, 8};
	ASSERT_EQ(writeSeriesSources(m_dir.path(), sources), "");

	struct Written
	{
		SeriesSource const* source;
		int code;
		bool folder;
		std::string name;
	};
	std::vector<Written> written;
	std::vector<std::string> checked; ///< one file of each
	std::vector<std::string> args;
	for (SeriesSource const& source : sources)
	{
		std::vector<SharedImageSet*> const sets = read(m_dir.file(source.name), true);
		ASSERT_EQ(sets.size(), 1u) << source.name;
		// A single slice goes into one file only.
		std::vector<bool> const forms = source.slices > 1 ? std::vector<bool>{true, false} : std::vector<bool>{false};
		for (int code : codes)
			for (bool folder : forms)
			{
				std::string const name = fmt::format("{}-{}-{}", source.name, code, folder ? "folder" : "file.dcm");
				std::vector<std::string> const files = write(sets.front(), name, folder, code);
				ASSERT_FALSE(files.empty()) << name;
				checked.push_back(files.front());
				written.push_back({&source, code, folder, name});
				args.insert(args.end(), {m_dir.file(std::string(source.name) + ".f64"), m_dir.file(name)});
			}
	}

	std::vector<std::vector<std::string>> const errors = dciodvfyErrorsOf(checked);
	for (std::size_t i = 0; i < written.size(); ++i)
		for (std::string const& error : errors[i])
			EXPECT_TRUE(unknowable(error)) << written[i].name << ": " << error;

	std::istringstream lines(Vexaluma::Test::runPython(writtenValuesScript, args));
	std::size_t k = 0;
	for (std::string line; std::getline(lines, line); ++k)
	{
		ASSERT_LT(k, written.size()) << line;
		Written const& w = written[k];
		SCOPED_TRACE(w.name + ": " + line);
		std::istringstream words(line);
		double bias = 1e9;
		double mean = -1;
		double largest = -1;
		double range = 0;
		int bitsAllocated = 0;
		std::string sopClass;
		words >> bias >> mean >> largest >> range >> bitsAllocated >> sopClass;
		ASSERT_GT(range, 0.0);
		if (w.code == 7)
		{
			// Near-lossless: every stored value within 2.
			EXPECT_LE(largest, 2 * std::abs(w.source->slope) * (1 + 1e-9) + range * 1e-9);
		}
		else
		{
			// The codes that state only a ratio lose detail, evenly: they neither move nor scale the values, nor
			// wrap the brightest and darkest ones.
			EXPECT_LT(std::abs(bias), w.code == 4 ? range / 100 : range / 20);
			EXPECT_LT(mean, w.code == 4 ? range / 100 : range / 10);
			EXPECT_LT(largest, w.code == 4 ? range / 20 : range / 2);
		}
		if (w.source->bitsAllocated == 16)
		{
			EXPECT_EQ(bitsAllocated, 16);
		}
		// The byte class admits no rescale: rescaled bytes go where it can be stated.
		if (w.source->intercept != 0 && w.source->bitsAllocated == 8)
		{
			EXPECT_NE(sopClass, "1.2.840.10008.5.1.4.1.1.7.2");
		}
	}
	EXPECT_EQ(k, written.size());
}

// A grayscale dataset of the class with `frames` frames of 16 x 16 samples from `lowest` to `highest`, each
// frame with the rescale given for it in a per-frame Pixel Value Transformation item, or, with one rescale,
// at the top level (or in the shared functional group).
struct Fixture
{
	char const* sopClass;
	int bitsAllocated;
	bool isSigned;
	std::int64_t lowest;
	std::int64_t highest;
	std::vector<std::pair<double, double>> rescales; ///< (slope, intercept) per frame, or one for the top level
	int bitsStored = 0; ///< 0: all allocated bits
	bool shared = false; ///< one rescale in the shared functional group
	bool lookupTable = false; ///< the one rescale as a Modality LUT Sequence over the stored range
};

std::unique_ptr<DcmDataset> fixtureDataset(Fixture const& f)
{
	auto dataset = std::make_unique<DcmDataset>();
	int const frames = f.rescales.size() > 1 ? int(f.rescales.size()) : 2;
	dataset->putAndInsertString(DCM_SOPClassUID, f.sopClass);
	dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
	dataset->putAndInsertUint16(DCM_Rows, 16);
	dataset->putAndInsertUint16(DCM_Columns, 16);
	dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset->putAndInsertUint16(DCM_BitsAllocated, Uint16(f.bitsAllocated));
	int const bitsStored = f.bitsStored ? f.bitsStored : f.bitsAllocated;
	dataset->putAndInsertUint16(DCM_BitsStored, Uint16(bitsStored));
	dataset->putAndInsertUint16(DCM_HighBit, Uint16(bitsStored - 1));
	dataset->putAndInsertUint16(DCM_PixelRepresentation, f.isSigned ? 1 : 0);
	dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	dataset->putAndInsertString(DCM_WindowCenter, "40");
	dataset->putAndInsertString(DCM_WindowWidth, "400");
	if (f.rescales.size() == 1 && f.shared)
	{
		DcmItem* group = nullptr;
		DcmItem* transformation = nullptr;
		dataset->findOrCreateSequenceItem(DCM_SharedFunctionalGroupsSequence, group, 0);
		group->findOrCreateSequenceItem(DCM_PixelValueTransformationSequence, transformation, 0);
		transformation->putAndInsertString(DCM_RescaleSlope, toDecimalString(f.rescales[0].first, 16).c_str());
		transformation->putAndInsertString(DCM_RescaleIntercept, toDecimalString(f.rescales[0].second, 16).c_str());
		transformation->putAndInsertString(DCM_RescaleType, "US");
	}
	else if (f.rescales.size() == 1 && f.lookupTable)
	{
		DcmItem* lut = nullptr;
		dataset->findOrCreateSequenceItem(DCM_ModalityLUTSequence, lut, 0);
		std::vector<Uint16> entries(std::size_t(1) << bitsStored);
		for (std::size_t v = 0; v < entries.size(); ++v)
			entries[v] = Uint16(std::llround(double(v) * f.rescales[0].first + f.rescales[0].second));
		Uint16 const descriptor[3] = {Uint16(entries.size() & 0xffff), 0, 16};
		lut->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor, 3);
		lut->putAndInsertUint16Array(DCM_LUTData, entries.data(), unsigned(entries.size()));
		lut->putAndInsertString(DCM_ModalityLUTType, "US");
	}
	else if (f.rescales.size() == 1)
	{
		dataset->putAndInsertString(DCM_RescaleSlope, toDecimalString(f.rescales[0].first, 16).c_str());
		dataset->putAndInsertString(DCM_RescaleIntercept, toDecimalString(f.rescales[0].second, 16).c_str());
	}
	else
		for (int k = 0; k < frames; ++k)
		{
			DcmItem* group = nullptr;
			DcmItem* transformation = nullptr;
			dataset->findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, k);
			group->findOrCreateSequenceItem(DCM_PixelValueTransformationSequence, transformation, 0);
			transformation->putAndInsertString(DCM_RescaleSlope, toDecimalString(f.rescales[k].first, 16).c_str());
			transformation->putAndInsertString(DCM_RescaleIntercept, toDecimalString(f.rescales[k].second, 16).c_str());
			transformation->putAndInsertString(DCM_RescaleType, "US");
		}
	std::size_t const count = std::size_t(frames) * 256;
	std::vector<std::int64_t> values(count);
	for (std::size_t i = 0; i < count; ++i)
		values[i] = f.lowest + (f.highest - f.lowest) * std::int64_t((i % 256) / 16 + (i % 16)) / 30;
	if (f.bitsAllocated == 8)
	{
		std::vector<Uint8> bytes(values.begin(), values.end());
		dataset->putAndInsertUint8Array(DCM_PixelData, bytes.data(), unsigned(count));
	}
	else if (f.bitsAllocated == 16)
	{
		std::vector<Uint16> words(count);
		std::transform(values.begin(), values.end(), words.begin(), [](std::int64_t v) { return Uint16(v); });
		dataset->putAndInsertUint16Array(DCM_PixelData, words.data(), unsigned(count));
	}
	else
	{
		std::vector<Uint32> longs(count);
		std::transform(values.begin(), values.end(), longs.begin(), [](std::int64_t v) { return Uint32(v); });
		std::vector<Uint16> words(count * 2);
		std::memcpy(words.data(), longs.data(), count * 4);
		dataset->putAndInsertUint16Array(DCM_PixelData, words.data(), unsigned(words.size()));
	}
	return dataset;
}

// The real values of every frame, with the rescale from wherever the dataset states it.
std::vector<double> realValues(DcmDataset& dataset)
{
	Uint16 bitsAllocated = 0;
	Uint16 bitsStored = 0;
	Uint16 representation = 0;
	dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	dataset.findAndGetUint16(DCM_BitsStored, bitsStored);
	dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
		return {};
	std::vector<std::int64_t> stored;
	if (bitsAllocated == 8)
	{
		Uint8* bytes = nullptr;
		if (element->getUint8Array(bytes).good() && bytes)
			stored.assign(bytes, bytes + element->getLength());
	}
	else if (bitsAllocated == 16)
	{
		Uint16* words = nullptr;
		if (element->getUint16Array(words).good() && words)
			stored.assign(words, words + element->getLength() / 2);
	}
	else
	{
		Uint16* words = nullptr;
		std::vector<Uint32> longs(element->getLength() / 4);
		if (element->getUint16Array(words).good() && words)
			std::memcpy(longs.data(), words, longs.size() * 4);
		stored.assign(longs.begin(), longs.end());
	}
	std::vector<double> real(stored.size());
	for (std::size_t i = 0; i < stored.size(); ++i)
	{
		std::int64_t value = stored[i] & ((std::int64_t(1) << bitsStored) - 1);
		if (representation && value >= (std::int64_t(1) << (bitsStored - 1)))
			value -= std::int64_t(1) << bitsStored;
		Float64 slope = 1;
		Float64 intercept = 0;
		dataset.findAndGetFloat64(DCM_RescaleSlope, slope);
		dataset.findAndGetFloat64(DCM_RescaleIntercept, intercept);
		DcmItem* group = nullptr;
		DcmItem* transformation = nullptr;
		if (dataset.findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, group, 0).good() &&
			group->findAndGetSequenceItem(DCM_PixelValueTransformationSequence, transformation, 0).good())
		{
			transformation->findAndGetFloat64(DCM_RescaleSlope, slope);
			transformation->findAndGetFloat64(DCM_RescaleIntercept, intercept);
		}
		if (dataset.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, int(i / 256)).good() &&
			group->findAndGetSequenceItem(DCM_PixelValueTransformationSequence, transformation, 0).good())
		{
			transformation->findAndGetFloat64(DCM_RescaleSlope, slope);
			transformation->findAndGetFloat64(DCM_RescaleIntercept, intercept);
		}
		real[i] = double(value) * slope + intercept;
		DcmItem* lut = nullptr;
		Uint16 const* entries = nullptr;
		unsigned long count = 0;
		if (dataset.findAndGetSequenceItem(DCM_ModalityLUTSequence, lut, 0).good() &&
			lut->findAndGetUint16Array(DCM_LUTData, entries, &count).good() && entries && count > 0)
			real[i] = entries[std::clamp<std::int64_t>(value, 0, std::int64_t(count) - 1)];
	}
	return real;
}

// The samples a lossy encoder cannot hold are brought into its range with the rescale restated everywhere,
// also for samples of 32 bits, ranges wider than 12 bits and frames of different rescales; samples of fewer bits
// stored than the encoder's precision and rescales in the shared functional group keep their real values, and
// 16-bit words stay 16-bit; the window keeps its real values; a class that cannot state the change is refused
// with the reason.
TEST(LossyRange, SamplesAreBroughtIntoTheEncodersRangeOrRefused)
{
	registerCodecs();
	struct Case
	{
		char const* what;
		Fixture fixture;
		E_TransferSyntax syntax;
		double tolerance; ///< largest real difference; negative: refused with this record
		char const* refusal = nullptr;
	};
	DJ_RPLossy const jpeg(90);
	DJLSRepresentationParameter const nearLossless(2, OFFalse);
	DJLSRepresentationParameter const lossless(0, OFTrue);
	std::vector<Case> const cases = {
		{"signed 16 bits wider than 12", {UID_CTImageStorage, 16, true, -30000, 30000, {{1, 0}}}, EXS_JPEGProcess2_4,
			60},
		{"signed 32 bits", {UID_CTImageStorage, 32, true, -100000, 100000, {{0.5, 10}}}, EXS_JPEGProcess2_4, 100},
		{"fractional slope", {UID_SecondaryCaptureImageStorage, 16, false, 0, 4000, {{0.37, -12.5}}},
			EXS_JPEGProcess2_4, 3},
		{"frames of their own rescale",
			{UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, 16, true, -2000, 2000,
				{{1, 0}, {2, -5}, {0.5, 7}}},
			EXS_JPEGLSLossy, 2 * 2},
		// The encoder renders through the modality transformation, stretching what Bits Stored can hold.
		{"MR of 10 bits stored", {UID_MRImageStorage, 16, false, 0, 1023, {{1, 0}}, 10}, EXS_JPEGProcess2_4, 8},
		{"CT of 10 bits stored with an intercept", {UID_CTImageStorage, 16, false, 0, 1023, {{1, -512}}, 10},
			EXS_JPEGProcess2_4, 8},
		{"enhanced MR of a fine slope in the shared group",
			{UID_EnhancedMRImageStorage, 16, false, 0, 30000, {{0.0001, 0}}, 0, true}, EXS_JPEGProcess2_4, 0.02},
		{"enhanced CT of a half slope in the shared group",
			{UID_EnhancedCTImageStorage, 16, true, -2048, 2047, {{0.5, -1024}}, 12, true}, EXS_JPEGProcess2_4, 4},
		{"MR of 10 bits stored through a lookup table",
			{UID_MRImageStorage, 16, false, 0, 1023, {{2, 5}}, 10, false, true}, EXS_JPEGProcess2_4, 16},
		{"MR of 8 bits in words, near-lossless", {UID_MRImageStorage, 16, false, 0, 255, {{1, 0}}, 8}, EXS_JPEGLSLossy,
			2},
		// Lossless JPEG-LS takes signed samples too, but not of fewer bits than their words.
		{"MR of 8 bits in words, lossless", {UID_MRImageStorage, 16, false, 0, 255, {{1, 0}}, 8}, EXS_JPEGLSLossless,
			0},
		{"signed MR of 8 bits in words, lossless", {UID_MRImageStorage, 16, true, -128, 127, {{1, 0}}, 8},
			EXS_JPEGLSLossless, 0},
		{"signed CT of 12 bits, lossless", {UID_CTImageStorage, 16, true, -2048, 2047, {{1, -1024}}, 12},
			EXS_JPEGLSLossless, 0},
		{"signed bytes", {UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage, 8, true, -100, 100, {{1, 0}}},
			EXS_JPEGProcess1, -1,
			"JPEG lossy (8 bits) cannot hold these samples (-100 to 100) unchanged, and the storage class has no rescale to state their adjustment"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto dataset = fixtureDataset(c.fixture);
		std::vector<double> const before = realValues(*dataset);
		ASSERT_EQ(before.size(), c.fixture.rescales.size() > 1 ? 256 * c.fixture.rescales.size() : 512u);
		DcmRepresentationParameter const* parameter = nullptr;
		if (c.syntax == EXS_JPEGLSLossy)
			parameter = &nearLossless;
		else if (c.syntax == EXS_JPEGLSLossless)
			parameter = &lossless;
		else
			parameter = &jpeg;
		OFCondition const encoded = encodeKeepingValues(*dataset, c.syntax, parameter);
		if (c.refusal)
		{
			EXPECT_EQ(std::string(encoded.text()), c.refusal);
			EXPECT_NE(dataset->getCurrentXfer(), c.syntax);
			continue;
		}
		ASSERT_TRUE(encoded.good()) << encoded.text();
		// Samples of 16-bit words stay in 16-bit words.
		Uint16 bitsAllocated = 0;
		dataset->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
		EXPECT_EQ(bitsAllocated, std::min(c.fixture.bitsAllocated, 16));
		ASSERT_TRUE(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
		std::vector<double> const after = realValues(*dataset);
		ASSERT_EQ(after.size(), before.size());
		double largest = 0;
		for (std::size_t i = 0; i < before.size(); ++i)
			largest = std::max(largest, std::abs(after[i] - before[i]));
		EXPECT_LE(largest, c.tolerance);
		OFString center;
		OFString width;
		dataset->findAndGetOFString(DCM_WindowCenter, center);
		dataset->findAndGetOFString(DCM_WindowWidth, width);
		EXPECT_EQ(std::stod(center.c_str()), 40.0);
		EXPECT_EQ(std::stod(width.c_str()), 400.0);
	}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
