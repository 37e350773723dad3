// Every image written carries its pixels. Image sets of real values in floating point (a series with a rescale
// per slice, burnt in at load; a set made in memory) come back, as an independent reader computes them from what
// was written, within the 16-bit quantisation step (plus the error of a lossy code), in folders and in one file,
// and the objects validate; a save in which pixels were lost fails and writes nothing.
#include "ExportSupport.h"
#include "SourceSeries.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Registry.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::shellQuote;

// Per written object (a file, or a folder of single-frame files taken in Instance Number order): the mean
// difference, the mean and the largest absolute difference of its real values from the reference, the number
// of files and of distinct Instance Numbers. Compressed files are decoded by gdcmconv.
std::string const realValuesScript = R"(
import pydicom, numpy as np, subprocess, sys, os
from concurrent.futures import ThreadPoolExecutor
def files(out):
    return sorted(os.path.join(out, name) for name in os.listdir(out)) if os.path.isdir(out) else [out]
def decode(path):
    if pydicom.dcmread(path, stop_before_pixels=True).file_meta.TransferSyntaxUID.is_compressed:
        subprocess.run(['gdcmconv', '--raw', path, path + '.raw'], check=True)
with ThreadPoolExecutor(4) as pool:
    list(pool.map(decode, [path for out in sys.argv[1::2] for path in files(out)]))
def frames(path):
    d = pydicom.dcmread(path)
    pixels = pydicom.dcmread(path + '.raw') if os.path.exists(path + '.raw') else d
    stored = pixels.pixel_array.astype(float).reshape(int(d.get('NumberOfFrames', 1)), int(d.Rows), int(d.Columns))
    top = (float(d.get('RescaleSlope', 1)), float(d.get('RescaleIntercept', 0)))
    real = []
    for f in range(stored.shape[0]):
        slope, intercept = top
        for name, index in (('SharedFunctionalGroupsSequence', 0), ('PerFrameFunctionalGroupsSequence', f)):
            if name in d and 'PixelValueTransformationSequence' in d[name][index]:
                item = d[name][index].PixelValueTransformationSequence[0]
                slope, intercept = float(item.RescaleSlope), float(item.RescaleIntercept)
        real.append(stored[f] * slope + intercept)
    return int(d.get('InstanceNumber', 0)), np.stack(real)
for out, reference in zip(sys.argv[1::2], sys.argv[2::2]):
    read = sorted(frames(path) for path in files(out) if not path.endswith('.raw'))
    numbers = len(set(number for number, _ in read))
    difference = np.concatenate([real.ravel() for _, real in read]) - np.fromfile(reference, dtype='<f8')
    error = np.abs(difference)
    print('%.9g %.9g %.9g %d %d' % (difference.mean(), error.mean(), error.max(), len(read), numbers))
)";

// A set made in memory of `slices` float slices of 20 x 24 with real values rising from lowest to highest (a
// ramp whose steps integer samples would round away), and its reference file.
std::unique_ptr<SharedImageSet> floatSet(
	Data::Modality modality, int slices, double lowest, double highest, std::string const& reference)
{
	auto set = std::make_unique<SharedImageSet>();
	std::shared_ptr<MemImage> image(MemImage::create(ImageDescriptor(PixelType::Float, 20, 24, slices, 1)));
	image->setSpacing(Eigen::Vector3d(2, 2, 3), true);
	auto* values = static_cast<float*>(image->data());
	std::vector<double> real(image->numElements());
	int const last = 19 + 23 + slices - 1;
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < 24; ++y)
			for (int x = 0; x < 20; ++x)
			{
				std::size_t const i = (std::size_t(z) * 24 + std::size_t(y)) * 20 + std::size_t(x);
				values[i] = float(lowest + (highest - lowest) * double(x + y + z) / double(last));
				real[i] = values[i];
			}
	set->add(std::make_shared<SharedImage>(image));
	set->setModality(modality);
	std::ofstream(reference, std::ios::binary)
		.write(reinterpret_cast<char const*>(real.data()), std::streamsize(real.size() * sizeof(double)));
	return set;
}

class WrittenPixels : public WriteFixture
{
protected:
	WrittenPixels()
		: WriteFixture("written-pixels")
	{}
};

TEST_F(WrittenPixels, FloatSetsKeepTheirRealValuesInEveryFormAndCode)
{
	struct Source
	{
		char const* name;
		char const* form; ///< "folder", "enhanced" (written by pydicom) or "memory" (a float set of that many slices)
		char const* modality;
		bool isSigned;
		double lowest;
		double highest;
		char const* slopes; ///< one per slice
		char const* intercepts;
		bool folder; ///< also written into a folder (a single slice goes into one file only)
	};
	std::vector<Source> const sources = {
		{"pet-tiny-slopes", "folder", "PT", false, 0.0, 3.0, "0.0001,0.00012,0.00009,0.0001", "0,0,0,0", true},
		{"pet-large-slopes", "folder", "PT", true, -2000.0, 1.5e6, "46,50,60,48", "-2000,-1500,0,-2000", true},
		{"ct-varying-slopes", "folder", "CT", true, -1024.0, 3071.0, "0.5,0.25,1,0.5", "-1024,-1000,-1024,-1024.5",
			true},
		{"pet-enhanced-frames", "enhanced", "PT", false, 0.0, 2500.0, "0.05,0.06,0.045,0.07", "0,-3,-1.5,0", true},
		{"memory-volume", "memory", "NA", false, -3.25, 7.5, "", "", true},
		{"memory-single-slice", "memory", "NA", false, 0.001, 0.002, "", "", false},
	};
	struct Code
	{
		int code;
		double meanSteps; ///< largest mean error, in quantisation steps of the 16-bit samples
		double largestSteps; ///< largest error, in steps (0: not checked)
		double biasSteps; ///< largest mean difference, in steps (0: not checked)
	};
	// 0 keeps the samples: half a step. JPEG-LS deviates by 2 samples at most.
	// Lossy JPEG (12 bits: 16 steps a unit) is checked on single-frame objects, whose rescale is stated once at
	// the top level; lossy codes into multi-frame objects with a rescale in functional groups are checked with
	// those objects.
	std::vector<Code> const codes = {{0, 0.5, 0.5, 0}, {4, 80, 0, 32}, {7, 2.5, 2.5, 0}};

	std::vector<std::string> args;
	std::vector<std::string> names;
	std::vector<double> steps;
	std::vector<double> floatErrors;
	std::vector<Code> used;
	std::vector<std::unique_ptr<SharedImageSet>> made;
	std::vector<RescaledSeriesSource> series;
	for (Source const& source : sources)
		if (std::string(source.form) != "memory")
			series.push_back({source.name, source.form, source.modality, source.isSigned, source.lowest, source.highest,
				source.slopes, source.intercepts});
	ASSERT_EQ(writeRescaledSeries(m_dir.path(), series), "");

	for (Source const& source : sources)
	{
		SCOPED_TRACE(source.name);
		std::string const reference = m_dir.file(std::string(source.name) + ".f64");
		SharedImageSet* set = nullptr;
		if (std::string(source.form) == "memory")
		{
			int const slices = source.folder ? 3 : 1;
			made.push_back(floatSet(std::string(source.modality) == "CT" ? Data::Modality::CT : Data::Modality::NA,
				slices, source.lowest, source.highest, reference));
			set = made.back().get();
		}
		else
		{
			std::string const location = m_dir.file(source.name);
			bool const folder = std::string(source.form) == "folder";
			std::vector<SharedImageSet*> const sets = read(folder ? location : location + "/enhanced.dcm", folder);
			ASSERT_EQ(sets.size(), 1u);
			set = sets.front();
			// A rescale per slice becomes real values at load: the class this test is about.
			ASSERT_EQ(set->mem(0)->pixelType(), PixelType::Float);
		}
		// Real values within the stated range come back within half a step of 16-bit samples over that range,
		// and within what 32-bit floats keep of them.
		double const step = (source.highest - source.lowest) / 65535.0;
		double const floatError = 1.2e-7 * std::max(std::abs(source.lowest), std::abs(source.highest));
		for (bool folder : {true, false})
		{
			if (folder && !source.folder)
				continue;
			bool const multiFrame = !folder && source.folder;
			for (Code const& code : codes)
			{
				if (multiFrame && code.code == 4)
					continue;
				std::string const name =
					std::string(source.name) + (folder ? "-folder-" : "-file-") + std::to_string(code.code);
				std::vector<std::string> const files = write(set, name, folder, code.code);
				ASSERT_FALSE(files.empty()) << name;
				if (code.code == 0 || code.code == 4)
					for (std::string const& error : dciodvfyErrors(files.front()))
					{
						// What a converted series cannot know is missing from enhanced objects (see the README).
						bool const unknowable = error.find("EnhancedGeneralEquipment") != std::string::npos ||
							error.find("<Manufacturer> Module=<GeneralEquipment>") != std::string::npos ||
							error.find("FrameAnatomy") != std::string::npos ||
							error.find("IrradiationEventIdentification") != std::string::npos ||
							error.find("ContentQualification") != std::string::npos ||
							error.find("BurnedInAnnotation") != std::string::npos ||
							error.find("<LossyImageCompression> Module=<EnhancedCTImage>") != std::string::npos ||
							error.find("<LossyImageCompression> Module=<EnhancedMRImage>") != std::string::npos ||
							error.find("ComplexImageComponent") != std::string::npos ||
							error.find("ApplicableSafetyStandardAgency") != std::string::npos;
						EXPECT_TRUE(unknowable) << name << ": " << error;
					}
				args.insert(args.end(), {folder ? m_dir.file(name) : files.front(), reference});
				names.push_back(name);
				steps.push_back(step);
				floatErrors.push_back(std::string(source.form) == "memory" ? 0.0 : floatError);
				used.push_back(code);
			}
		}
	}

	std::istringstream lines(Vexaluma::Test::runPython(realValuesScript, args));
	std::size_t k = 0;
	for (std::string line; std::getline(lines, line); ++k)
	{
		ASSERT_LT(k, names.size()) << line;
		SCOPED_TRACE(names[k] + ": " + line);
		std::istringstream words(line);
		double bias = 1e30;
		double mean = 1e30;
		double largest = 1e30;
		int files = 0;
		int numbers = 0;
		words >> bias >> mean >> largest >> files >> numbers;
		// The rescale's decimals and the arithmetic of the reader add a millionth of a step.
		double const bound = used[k].largestSteps * steps[k] * (1 + 1e-6) + floatErrors[k];
		EXPECT_LE(mean, used[k].meanSteps * steps[k] * (1 + 1e-6) + floatErrors[k]);
		if (used[k].largestSteps > 0)
		{
			EXPECT_LE(largest, bound);
		}
		if (used[k].biasSteps > 0)
		{
			EXPECT_LE(std::abs(bias), used[k].biasSteps * steps[k]);
		}
		// Instances of one series are numbered distinctly.
		EXPECT_EQ(numbers, files);
	}
	EXPECT_EQ(k, names.size());
}

// A per-slice writer for sets with the property "losePixels": slice 1 reports that its pixels were not created,
// and either leaves them out or keeps the (zero) pixels it had made.
class LosePixelsIOD : public MultiFrameImageIOD
{
public:
	static constexpr char const* property = "losePixels";
	using MultiFrameImageIOD::MultiFrameImageIOD;
	void savePixelData(SharedImageSet& set, int image, int slice) override
	{
		MultiFrameImageIOD::savePixelData(set, image, slice);
		if (slice != 1)
			return;
		std::string how;
		if (set.properties().param(property, how) && how == "leave out")
			m_dataset.findAndDeleteElement(DCM_PixelData);
		registerError(Error::DataNotCreated, Error::Failure, "Failed to create pixel data for slice 1");
	}
};

// A save in which any slice lost its pixels (left out, or only reported) fails: nothing is written, and the
// record says why.
TEST_F(WrittenPixels, ASaveThatLostPixelsFailsAndWritesNothing)
{
	static bool const registered = [] {
		IOD_Registry::registerWriterIOD<LosePixelsIOD>("Lose Pixels", false, [](SharedImageSet& set) {
			return set.properties().hasParam(LosePixelsIOD::property) ? std::string(UID_SecondaryCaptureImageStorage)
																	  : std::string();
		});
		return true;
	}();
	ASSERT_TRUE(registered);
	for (std::string const how : {"leave out", "report only"})
	{
		SCOPED_TRACE(how);
		std::unique_ptr<SharedImageSet> set = makeSet(Data::Modality::NA, {3}, PixelType::Int16);
		set->properties().setParam(LosePixelsIOD::property, how);
		Records records;
		EXPECT_TRUE(exportToDataset(*set, records.recorder, ExportFileType::Folder).empty());
		EXPECT_EQ(records.count(Error::DataNotCreated, "The pixels of the image set could not all be written"), 1u)
			<< records.log.describe();

		std::string const folder = m_dir.file("lost-" + how);
		DicomIOAlgorithmFolder writer(set.get(), IoAlgorithm::Write);
		writer.setLocation(folder);
		writer.compute();
		EXPECT_NE(writer.status(), 0);
		EXPECT_FALSE(std::filesystem::exists(folder));
	}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
