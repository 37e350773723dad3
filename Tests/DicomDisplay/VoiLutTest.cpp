// Window/level and VOI LUT tables between datasets and the display options: real files against pydicom,
// fixtures with tables inserted by dcmodify, the window written back on export (dciodvfy, dcm2pnm).
#include "DisplaySupport.h"

#include "Common/DatasetFile.h"
#include "Common/LogCapture.h"
#include "Common/TestData.h"
#include "Common/WordElements.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomModule.h"
#include "Dicom/VOILUTExtension.h"

#include <VexalumaFramework/Components/DisplayOptions2d.h>
#include <VexalumaFramework/Data/Image.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::runPython;
using Vexaluma::Test::shellQuote;

// A CR file of the pydicom test data that is MONOCHROME1, as asserted further down.
std::string const cr1 = "dicomdirtests/77654033/CR1/6154";

// Values of pydicom for a file, one per line: Window Center, Window Width (first values), photometric.
std::vector<std::string> pydicomWindow(std::string const& file)
{
	// Center and Width may be multi-valued; only the first value of each is printed.
	std::string const out = runPython(R"(
import sys, pydicom
d = pydicom.dcmread(sys.argv[1])
first = lambda v: v[0] if isinstance(v, pydicom.multival.MultiValue) else v
print(float(first(d.WindowCenter)))
print(float(first(d.WindowWidth)))
print(d.PhotometricInterpretation)
)",
		{file});
	std::istringstream lines(out);
	std::vector<std::string> values;
	for (std::string line; std::getline(lines, line);)
		values.push_back(line);
	return values;
}

DisplayOptions2d const* displayOf(SharedImageSet const& set)
{
	return set.components().get<DisplayOptions2d>();
}

TEST(VoiLutLoad, RealFilesGiveTheirFirstWindowAsCurrentPresetAndMonochrome1Inverts)
{
	for (std::string const& name : {cr1, std::string("MR_small.dcm")})
	{
		SCOPED_TRACE(name);
		std::string const file = pydicomFile(name);
		auto const expected = pydicomWindow(file);
		ASSERT_EQ(expected.size(), 3u);
		Records records;
		auto set = loadLocation(file, records);
		ASSERT_TRUE(set) << records.log.describe();
		DisplayOptions2d const* display = displayOf(*set);
		ASSERT_TRUE(display);
		// LINEAR (the default function) shows centre c and width w as the exact window c - 0.5 and w - 1.
		EXPECT_DOUBLE_EQ(display->window(), std::stod(expected[1]) - 1.0);
		EXPECT_DOUBLE_EQ(display->level(), std::stod(expected[0]) - 0.5);
		// Inversion follows Photometric Interpretation exactly: true only for MONOCHROME1.
		EXPECT_EQ(display->invert(), expected[2] == "MONOCHROME1");
		ASSERT_FALSE(display->windowLevelPresets().empty());
		EXPECT_EQ(display->windowLevelPresets()[0].window, display->window());
	}
	Records records;
	auto cr = loadLocation(pydicomFile(cr1), records);
	ASSERT_TRUE(cr);
	EXPECT_TRUE(displayOf(*cr)->invert());
	// A pair without an explanation is named "DICOM Preset #" plus its index.
	EXPECT_EQ(displayOf(*cr)->windowLevelPresets()[0].name, "DICOM Preset #0");
}

// A one-image set of 4x4 unsigned 16-bit pixels and a dataset holding only what each case writes.
struct Synthetic
{
	SharedImageSet set;
	DcmDataset dataset;
	// Member order matters: `modules` needs `dataset`, and `imagePixel` needs `modules`, so none
	// may be moved above what it uses.
	DatasetModuleList modules{dataset};
	ImagePixel imagePixel{modules, Module::Mandatory};
	VOILUTExtension extension;
	ErrorLog log;

	Synthetic()
	{
		// One 4 x 4 unsigned 16-bit image; the set starts without display options.
		set.add(std::make_unique<SharedImage>(std::shared_ptr<MemImage>(TypedImage<unsigned short>::create(4, 4))));
		extension.registerErrorHandler(log.handler());
		// Unsigned by default. Tests that want signed data overwrite this value, since
		// putAndInsert replaces an existing element.
		dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	}
	bool load()
	{
		// A fresh VOILUT is built from the dataset on each call, so a test can change the dataset
		// and load again.
		VOILUTExtension::VOILUT const voiLut(dataset, false);
		return extension.load(voiLut, set, imagePixel);
	}
	// Dereferences without a check, so call it only after load has created the display options.
	// That happens even when load returns false.
	DisplayOptions2d& display() { return *set.components().get<DisplayOptions2d>(); }
	/// A VOI LUT Sequence with one item of this descriptor and data.
	void addLut(std::vector<Uint16> const& descriptor, std::vector<Uint16> const& data)
	{
		// Index 0 is found or created, so a second call reuses the same item and replaces its
		// descriptor and data.
		DcmItem* item = nullptr;
		ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_VOILUTSequence, item, 0).good());
		item->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor.data(), unsigned(descriptor.size()));
		item->putAndInsertUint16Array(DCM_LUTData, data.data(), unsigned(data.size()));
	}
};

TEST(VoiLutLoad, WindowPairsBecomePresets)
{
	struct Case
	{
		char const* name;
		char const* centers;
		char const* widths;
		char const* function; // empty: absent
		char const* explanations;
		double window, level;
		std::vector<std::string> presetNames;
		int code;
		char const* text;
	};
	// LINEAR maps 40/400 to level 39.5 and window 399, while LINEAR_EXACT keeps 40/400. A width of
	// 0.5 gives 0.5 - 1 < 1, so the window is clamped to 1 with level 10 - 0.5 = 9.5. An unknown
	// function falls back to the exact values.
	Case const cases[] = {
		{"linear", "40", "400", "LINEAR", "", 399, 39.5, {"DICOM Preset #0"}, -1, ""},
		{"default linear", "40", "400", "", "", 399, 39.5, {"DICOM Preset #0"}, -1, ""},
		{"exact", "40", "400", "LINEAR_EXACT", "", 400, 40, {"DICOM Preset #0"}, -1, ""},
		{"explained pairs", "40\\300", "400\\1500", "LINEAR_EXACT", "SOFT\\BONE", 400, 40, {"SOFT", "BONE"}, -1, ""},
		{"width clamped", "10", "0.5", "LINEAR", "", 1, 9.5, {"DICOM Preset #0"}, 2, "clamped to 1"},
		{"more centres", "40\\50", "400", "LINEAR_EXACT", "", 400, 40, {"DICOM Preset #0"}, 2,
			"Only 1 window center/widths pairs will be loaded instead of 2."},
		{"unknown function", "40", "400", "SIGMOID", "", 400, 40, {"DICOM Preset #0"}, 3,
			"SIGMOID is not a supported VOI LUT Function."},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Synthetic s;
		s.dataset.putAndInsertString(DCM_WindowCenter, c.centers);
		s.dataset.putAndInsertString(DCM_WindowWidth, c.widths);
		// An empty string marks the element as absent.
		if (*c.function)
			s.dataset.putAndInsertString(DCM_VOILUTFunction, c.function);
		if (*c.explanations)
			s.dataset.putAndInsertString(DCM_WindowCenterWidthExplanation, c.explanations);
		EXPECT_TRUE(s.load());
		EXPECT_DOUBLE_EQ(s.display().window(), c.window);
		EXPECT_DOUBLE_EQ(s.display().level(), c.level);
		std::vector<std::string> names;
		for (auto const& preset : s.display().windowLevelPresets())
			names.push_back(preset.name);
		EXPECT_EQ(names, c.presetNames);
		// No photometric value is written, so nothing inverts.
		EXPECT_FALSE(s.display().invert());
		if (c.code < 0)
		{
			EXPECT_TRUE(s.log.errors.empty()) << s.log.describe();
		}
		else
		{
			EXPECT_EQ(s.log.find(c.code, c.text).size(), 1u) << s.log.describe();
		}
	}
}

TEST(VoiLutLoad, Monochrome1WithoutWindowInvertsAndReportsNothingApplied)
{
	Synthetic s;
	s.dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME1");
	EXPECT_FALSE(s.load());
	EXPECT_TRUE(s.display().invert());
	EXPECT_TRUE(s.log.errors.empty());
}

TEST(VoiLutLoad, FirstMappedValueIsSignedForSignedDataOnly)
{
	for (bool const signedPixels : {false, true})
	{
		Synthetic s;
		s.dataset.putAndInsertUint16(DCM_PixelRepresentation, signedPixels ? 1 : 0);
		// Descriptor: 4 entries, first mapped value 61440, 12 bits. The window is the entry count,
		// 4, and the level is first + 4 / 2. Signed data reads 61440 as 61440 - 65536 = -4096,
		// giving -4094; unsigned data gives 61442.
		s.addLut({4, 61440, 12}, {0, 100, 2000, 4095});
		EXPECT_TRUE(s.load());
		EXPECT_DOUBLE_EQ(s.display().window(), 4);
		EXPECT_DOUBLE_EQ(s.display().level(), 2 + (signedPixels ? -4096 : 61440));
	}
}

TEST(VoiLutLoad, DescriptorsHeldAsSsGiveTheWindowOfUs)
{
	// The same table from -4096 over signed values: descriptor held as US (61440) and as SS (-4096); and an SS
	// descriptor of 40000 entries, whose count SS holds as -25536.
	struct Case
	{
		char const* name;
		DcmEVR vr;
		std::vector<int> descriptor;
		std::size_t entries;
		double level;
	};
	Case const cases[] = {
		{"US", EVR_US, {4, 61440, 12}, 4, 2 - 4096},
		{"SS", EVR_SS, {4, -4096, 12}, 4, 2 - 4096},
		{"SS of 40000 entries", EVR_SS, {40000 - 65536, -4096, 16}, 40000, 20000 - 4096},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Synthetic s;
		s.dataset.putAndInsertUint16(DCM_PixelRepresentation, 1);
		DcmItem* item = nullptr;
		ASSERT_TRUE(s.dataset.findOrCreateSequenceItem(DCM_VOILUTSequence, item, 0).good());
		// putWords writes the ints with the chosen VR, so each case holds the same numbers as US
		// or SS.
		Vexaluma::Test::putWords(*item, DCM_LUTDescriptor, c.vr, c.descriptor);
		// The data length matches the descriptor's count; every entry is 7.
		std::vector<Uint16> data(c.entries, 7);
		item->putAndInsertUint16Array(DCM_LUTData, data.data(), unsigned(data.size()));
		ASSERT_TRUE(s.load()) << s.log.describe();
		EXPECT_DOUBLE_EQ(s.display().window(), double(c.entries));
		EXPECT_DOUBLE_EQ(s.display().level(), c.level);
	}
}

TEST(VoiLutLoad, LutWithMismatchedLengthIsUnusableAndPairsServe)
{
	Synthetic s;
	// The descriptor claims 8 entries but the data has 4, so the table is unusable and load
	// reports nothing applied.
	s.addLut({8, 0, 12}, {0, 100, 2000, 4095});
	EXPECT_FALSE(s.load());
	s.dataset.putAndInsertString(DCM_WindowCenter, "100");
	s.dataset.putAndInsertString(DCM_WindowWidth, "50");
	EXPECT_TRUE(s.load());
	// LINEAR by default, so width 50 gives window 49. The unusable table is not kept as the
	// transfer function.
	EXPECT_DOUBLE_EQ(s.display().window(), 49);
	EXPECT_EQ(s.display().transferFunction().lut(), nullptr);
	// Code 11 belongs to a usable LUT alongside pairs, so it must not appear here.
	EXPECT_TRUE(s.log.find(11).empty());
}

// MR_small with a VOI LUT Sequence of `entries` entries (values i * 4095 / (entries - 1) for 12 bits, i for
// 16 bits) inserted by dcmodify; with `withPairs` the file keeps its window pair.
std::string lutFixture(int entries, int bits, bool withPairs)
{
	std::string const file = copyToScratch(pydicomFile("MR_small.dcm"), "voi-lut");
	std::vector<unsigned short> words(static_cast<std::size_t>(entries));
	for (int i = 0; i < entries; ++i)
		words[std::size_t(i)] = bits == 12 ? (unsigned short)(i * 4095 / (entries - 1)) : (unsigned short)i;
	std::string const raw = writeWords(file + ".lut", words);
	// 65536 entries are written as 0 in the descriptor's first value, the standard's encoding for
	// that count.
	std::string const first = entries == 65536 ? "0" : std::to_string(entries);
	modify(file,
		"-i " + shellQuote("(0028,3010)[0].(0028,3002)=" + first + "\\0\\" + std::to_string(bits)) + " -if " +
			shellQuote("(0028,3010)[0].(0028,3006)=" + raw) +
			(withPairs ? "" : " -imt -e '(0028,1050)' -e '(0028,1051)' -e '(0028,1055)'"));
	return file;
}

TEST(VoiLutLoad, LutTablesFromFilesBecomeTheTransferFunction)
{
	struct Case
	{
		int entries, bits;
		std::size_t lutSize;
		double window, level;
	};
	// 4096 entries stay 4096 long. 65536 entries are resampled to 8192. Window is the entry count
	// and level is first (0) + entries / 2.
	for (Case const c : {Case{4096, 12, 4096, 4096, 2048}, Case{65536, 16, 8192, 65536, 32768}})
	{
		SCOPED_TRACE(c.entries);
		std::string const file = lutFixture(c.entries, c.bits, false);
		// The table as an independent reader sees it.
		std::string const count = runPython(R"(
import sys, pydicom
item = pydicom.dcmread(sys.argv[1]).VOILUTSequence[0]
print(len(item.LUTData) // 2 if isinstance(item.LUTData, bytes) else len(item.LUTData))
)",
			{file});
		ASSERT_EQ(std::stoi(count), c.entries);
		Records records;
		auto set = loadLocation(file, records);
		ASSERT_TRUE(set) << records.log.describe();
		DisplayOptions2d const* display = displayOf(*set);
		ASSERT_TRUE(display);
		EXPECT_DOUBLE_EQ(display->window(), c.window);
		EXPECT_DOUBLE_EQ(display->level(), c.level);
		ASSERT_TRUE(display->transferFunction().lut());
		EXPECT_EQ(display->transferFunction().presetName(), "DICOM LUT");
		MemImage const* lut = display->transferFunction().lut()->mem();
		ASSERT_TRUE(lut);
		EXPECT_EQ(std::size_t(lut->descriptor().width), c.lutSize);
		// RGBA: entry k starts at element 4k, and alpha at +3 must be opaque.
		EXPECT_EQ(lut->channels(), 4);
		// 12-bit entries are spread over 16 bits: v * 16 / 65535; the last entry of both tables is full scale.
		std::size_t const last = (c.lutSize - 1) * 4;
		// 4095 * 16 / 65535 = 65520 / 65535 ≈ 0.99977 for 12 bits; 16-bit tables end at exactly 1.
		float const lastValue = c.bits == 12 ? float(4095 * 16) / 65535.0f : 1.0f;
		EXPECT_FLOAT_EQ(float(lut->valueDouble(last)), lastValue);
		EXPECT_FLOAT_EQ(float(lut->valueDouble(last + 3)), 1.0f);
		if (c.bits == 12)
		{
			// Entry 1000 holds 1000 (see lutFixture), which becomes 16000 / 65535.
			EXPECT_FLOAT_EQ(float(lut->valueDouble(4 * 1000)), float(1000 * 16) / 65535.0f);
		}
		EXPECT_TRUE(display->originalTransferFunction() == display->transferFunction());
		ASSERT_EQ(display->windowLevelPresets().size(), 1u);
		EXPECT_EQ(display->windowLevelPresets()[0].name, "DICOM LUT Windowing");
	}
}

TEST(VoiLutLoad, PairsAndLutTogetherKeepTheLutCurrentAndThePairsAsPresets)
{
	// With the file's own pair kept, the LUT wins. The pair comes first among the presets and the
	// LUT window last, and code 11 is logged once.
	std::string const file = lutFixture(4096, 12, true);
	Records records;
	auto set = loadLocation(file, records);
	ASSERT_TRUE(set);
	DisplayOptions2d const* display = displayOf(*set);
	EXPECT_EQ(records.count(11, "Only the LUT Sequence will be used"), 1u) << records.log.describe();
	EXPECT_DOUBLE_EQ(display->window(), 4096);
	EXPECT_EQ(display->transferFunction().presetName(), "DICOM LUT");
	std::vector<std::string> names;
	for (auto const& preset : display->windowLevelPresets())
		names.push_back(preset.name);
	EXPECT_EQ(names, (std::vector<std::string>{"DICOM Preset #0", "DICOM LUT Windowing"}));
}

TEST(VoiLutLoad, EnhancedDatasetsReadTheSharedGroupOrTheMiddleFrame)
{
	// Our Enhanced CT export of CT5N carries the window once, in the shared group: it loads back unchanged.
	Records records;
	auto ct = loadLocation(ct5nFolder(), records);
	ASSERT_TRUE(ct);
	auto files = exportToFiles(*ct, records, "voi-enhanced-load", ExportFileType::File);
	ASSERT_EQ(files.size(), 1u) << records.log.describe();
	auto again = loadLocation(files[0], records);
	ASSERT_TRUE(again) << records.log.describe();
	ASSERT_TRUE(displayOf(*again));
	EXPECT_DOUBLE_EQ(displayOf(*again)->window(), displayOf(*ct)->window());
	EXPECT_DOUBLE_EQ(displayOf(*again)->level(), displayOf(*ct)->level());
	ASSERT_EQ(displayOf(*again)->windowLevelPresets().size(), 1u);

	// Windows per frame instead: the middle slice's frame (2 of 5) gives the window.
	std::string arguments = "-e '(5200,9229)[0].(0028,9132)'";
	for (int frame = 0; frame < 5; ++frame)
	{
		std::string const item = "(5200,9230)[" + std::to_string(frame) + "].(0028,9132)[0].";
		arguments += " -i " + shellQuote(item + "(0028,1050)=" + std::to_string(100 + frame)) + " -i " +
			shellQuote(item + "(0028,1051)=" + std::to_string(500 + frame)) + " -i " +
			shellQuote(item + "(0028,1056)=LINEAR_EXACT");
	}
	modify(files[0], arguments);
	auto perFrame = loadLocation(files[0], records);
	ASSERT_TRUE(perFrame) << records.log.describe();
	ASSERT_TRUE(displayOf(*perFrame));
	EXPECT_DOUBLE_EQ(displayOf(*perFrame)->level(), 102);
	EXPECT_DOUBLE_EQ(displayOf(*perFrame)->window(), 502);
	EXPECT_EQ(displayOf(*perFrame)->windowLevelPresets().size(), 1u);
}

TEST(VoiLutLoad, ResamplingKeepsEndsAndReportsItsLoss)
{
	// A ramp resamples without loss; a saw-tooth cannot and says so.
	std::vector<unsigned short> ramp(65536);
	for (std::size_t i = 0; i < ramp.size(); ++i)
		ramp[i] = (unsigned short)i;
	double largest = -1;
	// 65536 entries go down to 8192, eight per sample. The ends are kept and the ramp's largest
	// difference stays at most 1.
	auto resampled = VOILUTExtension::resampleLut(ramp, &largest);
	ASSERT_EQ(resampled.size(), 8192u);
	EXPECT_EQ(resampled.front(), 0);
	EXPECT_EQ(resampled.back(), 65535);
	EXPECT_LE(largest, 1.0);

	std::vector<unsigned short> saw(10000);
	// A saw-tooth alternating 0 and 60000 cannot survive resampling, so both warnings must appear
	// once. The window still counts the original 10000 entries.
	for (std::size_t i = 0; i < saw.size(); ++i)
		saw[i] = (i % 2) ? 60000 : 0;
	Synthetic s;
	s.addLut({10000, 0, 16}, saw);
	Vexaluma::Test::LogCapture log(Log::Level::Warning);
	EXPECT_TRUE(s.load());
	EXPECT_EQ(log.count(Log::Level::Warning, "DICOM", "Accuracy loss from LUT downsampling"), 1u);
	EXPECT_EQ(log.count(Log::Level::Warning, "DICOM", "Maximum difference: "), 1u);
	EXPECT_DOUBLE_EQ(s.display().window(), 10000);
}

// The grey values of dcm2pnm's rendering of a file with its first window.
std::vector<int> rendering(std::string const& file)
{
	int code = 0;
	// Renders with the file's first window (+Wi 1) and discards stderr. The output is parsed as a
	// text header (magic, width, height, maximum) followed by one number per pixel.
	std::string const out = runCommand("dcm2pnm --write-8-bit-pnm +Wi 1 " + shellQuote(file) + " 2>/dev/null", &code);
	EXPECT_EQ(code, 0) << out;
	std::istringstream in(out);
	std::string magic;
	int width = 0, height = 0, maximum = 0;
	in >> magic >> width >> height >> maximum;
	std::vector<int> values;
	for (int v; in >> v;)
		values.push_back(v);
	// Width times height values, or the parse went wrong.
	EXPECT_EQ(values.size(), std::size_t(width) * std::size_t(height));
	return values;
}

// The third value of Image Position (Patient), 0 when absent.
double zOf(std::string const& file)
{
	std::string const position = dumpValue(file, "0020,0032");
	auto const last = position.rfind('\\');
	// No backslash, as when the element is absent, gives 0, so single files without a position all
	// compare at z 0.
	return last == std::string::npos ? 0.0 : std::stod(position.substr(last + 1));
}

TEST(VoiLutSave, ExportCarriesTheWindowAndRendersLikeTheSource)
{
	struct Case
	{
		std::string source; // a file or a folder
		ExportFileType type;
	};
	// The CR file exports as a single file. CT5N exports as a folder, and each exported slice is
	// matched to a source file.
	for (Case const& c : {Case{pydicomFile(cr1), ExportFileType::Any}, Case{ct5nFolder(), ExportFileType::Folder}})
	{
		SCOPED_TRACE(c.source);
		Records records;
		auto set = loadLocation(c.source, records);
		ASSERT_TRUE(set);
		DisplayOptions2d const* display = displayOf(*set);
		ASSERT_TRUE(display);
		auto files = exportToFiles(*set, records, "voi-export", c.type);
		ASSERT_FALSE(files.empty()) << records.log.describe();
		std::vector<std::string> sources{c.source};
		if (c.type == ExportFileType::Folder)
			sources = filePaths(c.source);
		std::vector<double> sourceZ;
		for (std::string const& source : sources)
			sourceZ.push_back(zOf(source));
		for (std::string const& file : files)
		{
			// Export writes LINEAR_EXACT, so the stored center and width equal the display's level
			// and window with no half-step shift.
			EXPECT_EQ(dumpValue(file, "0028,1056"), "LINEAR_EXACT");
			EXPECT_DOUBLE_EQ(std::stod(dumpValue(file, "0028,1050")), display->level());
			EXPECT_DOUBLE_EQ(std::stod(dumpValue(file, "0028,1051")), display->window());
			EXPECT_EQ(dumpValue(file, "0028,0004"), display->invert() ? "MONOCHROME1" : "MONOCHROME2");
			// dciodvfy runs only on the first file, to limit run time.
			if (file == files.front())
				for (std::string const& error : dciodvfyErrors(file))
				{
					EXPECT_EQ(error.find("VOI"), std::string::npos) << error;
					EXPECT_EQ(error.find("Window"), std::string::npos) << error;
				}

			// The toolkit's renderer shows our file as it shows the source slice at the same position. It
			// does not know LINEAR_EXACT and reads the pair as LINEAR, half a step off, so grey values may differ by one.
			double const z = zOf(file);
			// The nearest source slice by z is used, so export order does not have to follow
			// source order.
			std::size_t nearest = 0;
			for (std::size_t i = 0; i < sources.size(); ++i)
				if (std::abs(sourceZ[i] - z) < std::abs(sourceZ[nearest] - z))
					nearest = i;
			std::string const& source = sources[nearest];
			std::vector<int> const ours = rendering(file);
			std::vector<int> const theirs = rendering(source);
			ASSERT_EQ(ours.size(), theirs.size());
			ASSERT_FALSE(ours.empty());
			int largest = 0;
			for (std::size_t i = 0; i < ours.size(); ++i)
				largest = std::max(largest, std::abs(ours[i] - theirs[i]));
			EXPECT_LE(largest, 1) << file << " against " << source;
		}
	}
}

TEST(VoiLutSave, WindowGoesOnlyWhereItBelongs)
{
	// A set without display options: nothing chose a window, so none is written.
	auto plain = makeSet(Data::Modality::CT, {2}, PixelType::Int16);
	Records records;
	auto files = exportToFiles(*plain, records, "voi-none");
	ASSERT_EQ(files.size(), 2u) << records.log.describe();
	for (std::string const& file : files)
		EXPECT_EQ(dumpValue(file, "0028,1050"), "");

	// With display options every single-frame dataset carries it.
	plain->components().add(std::make_unique<DisplayOptions2d>(plain.get()));
	plain->components().get<DisplayOptions2d>()->setWindow(300);
	plain->components().get<DisplayOptions2d>()->setLevel(-20);
	plain->components().get<DisplayOptions2d>()->setInvert(true);
	files = exportToFiles(*plain, records, "voi-each");
	ASSERT_EQ(files.size(), 2u);
	for (std::string const& file : files)
	{
		EXPECT_EQ(dumpValue(file, "0028,1050"), "-20");
		EXPECT_EQ(dumpValue(file, "0028,1051"), "300");
	}

	// An enhanced writer gets it once, in the shared group's Frame VOI LUT Sequence, and stays MONOCHROME2.
	auto enhanced = exportToDataset(*plain, records.recorder, ExportFileType::File);
	ASSERT_EQ(enhanced.size(), 1u) << records.log.describe();
	DcmItem* shared = nullptr;
	ASSERT_TRUE(enhanced[0]->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good());
	DcmItem* frameVoi = nullptr;
	ASSERT_TRUE(shared->findAndGetSequenceItem(DCM_FrameVOILUTSequence, frameVoi, 0).good());
	OFString center;
	frameVoi->findAndGetOFStringArray(DCM_WindowCenter, center);
	EXPECT_EQ(std::string(center.c_str()), "-20");
	EXPECT_FALSE(enhanced[0]->tagExists(DCM_WindowCenter, false));
	OFString photometric;
	enhanced[0]->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
	EXPECT_EQ(std::string(photometric.c_str()), "MONOCHROME2");
	std::string const file = Vexaluma::Test::makeScratchDir("voi-enhanced") + "/enhanced.dcm";
	Vexaluma::Test::saveDataset(*enhanced[0], file);
	for (std::string const& error : dciodvfyErrors(file))
		EXPECT_EQ(error.find("VOI"), std::string::npos) << error;

	// A segmentation writer IOD gets none.
	DcmDataset segmentation;
	// The segmentation IOD has no VOI place: save adds neither a shared group nor a window.
	EnhancedMultiFrameImageIOD segIod(segmentation, UID_SegmentationStorage);
	FrameDescriptor frame;
	frame.iod = &segIod;
	frame.imageIndex = 0;
	frame.sliceIndex = 0;
	VOILUTExtension().save(frame, *plain);
	EXPECT_FALSE(segmentation.tagExists(DCM_SharedFunctionalGroupsSequence, true));
	EXPECT_FALSE(segmentation.tagExists(DCM_WindowCenter, true));
}

} // namespace
} // namespace Vexaluma::Dicom::Test
