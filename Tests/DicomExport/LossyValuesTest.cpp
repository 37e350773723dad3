// What a compressed write stores reads back as the same real values (stored x slope + intercept, from wherever
// the written object states the rescale), as an independent reader computes them, for enhanced and multi-frame
// secondary capture objects of signed and unsigned samples; the window still shows the same values, and the
// objects validate.
#include "ExportSupport.h"

#include "Common/ScratchDir.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOAlgorithm.h"

#include <VexalumaFramework/Components/DisplayOptions2d.h>
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::ScratchDir;
using Vexaluma::Test::shellQuote;

// One image of 32 x 24 x `slices` samples that rise smoothly from `lowest` to `highest` (as lossy codes keep them),
// with real = stored * slope + intercept and a window of 400 at 40.
std::unique_ptr<SharedImageSet> patternSet(Data::Modality modality, int pixelType, int slices, int lowest,
	int highest, double slope, double intercept)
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
				std::int64_t const value = lowest + span * (x * 23 * slices + y * 31 * slices + z * 31 * 23) /
						(3 * 31 * 23 * std::max(slices - 1, 1));
				if (pixelType == PixelType::Int16)
					static_cast<std::int16_t*>(image->data())[i] = std::int16_t(value);
				else
					static_cast<std::uint16_t*>(image->data())[i] = std::uint16_t(value);
			}
	set->add(std::make_shared<SharedImage>(image));
	set->setModality(modality);
	auto display = std::make_unique<DisplayOptions2d>(set.get());
	display->setWindow(400);
	display->setLevel(40);
	set->components().add(std::move(display));
	return set;
}

// The real values of the set, frame after frame, as float64.
void writeRealValues(SharedImageSet const& set, std::string const& path)
{
	MemImage const* mem = set.mem(0);
	std::vector<double> values(mem->descriptor().numElements());
	for (std::size_t i = 0; i < values.size(); ++i)
	{
		double const stored = mem->pixelType() == PixelType::Int16 ? static_cast<std::int16_t const*>(mem->data())[i]
																   : static_cast<std::uint16_t const*>(mem->data())[i];
		values[i] = stored / mem->descriptor().scale - mem->descriptor().shift;
	}
	std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(values.data()), std::streamsize(values.size() * 8));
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
	struct Code
	{
		int code;
		bool lossless;
		bool nearLossless; ///< stored values within 2
	};
	std::vector<Code> const codes = {{1, true, false}, {4, false, false}, {5, true, false}, {7, false, true},
		{8, false, false}, {9, true, false}};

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
			EXPECT_EQ(Vexaluma::Test::runCommand("dcmdump -q -Un +P SOPClassUID " + shellQuote(path)).find(
						  source.sopClass) != std::string::npos,
				true)
				<< name;
			for (std::string const& error : dciodvfyErrors(path))
			{
				// What a converted series cannot know is missing from enhanced objects (see the README).
				bool const unknowable = error.find("EnhancedGeneralEquipment") != std::string::npos ||
					error.find("<Manufacturer> Module=<GeneralEquipment>") != std::string::npos ||
					error.find("FrameAnatomy") != std::string::npos ||
					error.find("IrradiationEventIdentification") != std::string::npos ||
					error.find("ContentQualification") != std::string::npos ||
					error.find("BurnedInAnnotation") != std::string::npos ||
					error.find("<LossyImageCompression> Module=<EnhancedCTImage>") != std::string::npos;
				EXPECT_TRUE(unknowable) << name << ": " << error;
			}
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

} // namespace
} // namespace Vexaluma::Dicom::Test
