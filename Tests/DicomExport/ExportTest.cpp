// Image sets into datasets: writer choice, slice order, frame descriptors handed to extensions, UIDs, and the
// real CT series written and checked by tools that are not ours.
#include "ExportSupport.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Registry.h"

#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::runCommand;
using Vexaluma::Test::runPython;
using Vexaluma::Test::shellQuote;

std::string stringOf(DcmDataset& dataset, DcmTagKey const& tag)
{
	OFString value;
	dataset.findAndGetOFString(tag, value);
	return value.c_str();
}

// Notes every slice it is handed; throws on every slice when asked to.
class ProbeExtension : public Extension
{
public:
	ProbeExtension(std::string name, std::vector<FrameDescriptor>* seen, bool throws)
		: m_name(std::move(name))
		, m_seen(seen)
		, m_throws(throws)
	{}
	std::unique_ptr<Extension> clone() const override { return std::make_unique<ProbeExtension>(*this); }
	std::string name() const override { return m_name; }
	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const&, SharedImageSet&) const override { return {}; }
	void save(FrameDescriptor const& frame, SharedImageSet const&) const override
	{
		if (m_seen)
			m_seen->push_back(frame);
		if (m_throws)
			throw std::runtime_error("no room");
	}

private:
	std::string m_name;
	std::vector<FrameDescriptor>* m_seen;
	bool m_throws;
};

TEST(Export, RefusalsAndWriterChoice)
{
	using M = Data::Modality;
	struct Case
	{
		char const* what;
		M modality;
		std::vector<int> slices;
		int type;
		char const* record; // empty: datasets expected
	};
	std::vector<Case> const cases = {
		{"label map", M::Label, {3}, 1, "Modality LABEL must be exported with DicomSegIoAlgorithm."},
		{"empty set", M::NA, {}, 2,
			"The image cannot be exported as DICOM. Common reasons are an unsupported modality or unsupported dimensions."},
		{"one US image as folder", M::Ultrasound, {1}, 1, ""},
		{"type 3", M::CT, {2}, 3, "Could not find writer that can export to a Folder"},
		{"one US image as file", M::Ultrasound, {1}, 0, ""},
		{"CT volume, any", M::CT, {2}, 2, ""},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto set = makeSet(c.modality, c.slices, PixelType::Int16);
		Records records;
		auto datasets = exportToDataset(*set, records.recorder, ExportFileType(c.type));
		if (*c.record)
		{
			EXPECT_TRUE(datasets.empty());
			ASSERT_EQ(records.all().size(), 1u) << records.log.describe();
			EXPECT_EQ(records.all()[0].code, 16);
			EXPECT_EQ(records.all()[0].type, 2);
			EXPECT_EQ(records.all()[0].message, c.record);
		}
		else
			EXPECT_FALSE(datasets.empty()) << records.log.describe();
	}

	// "Any" takes the first writer offered: for a CT volume the per-slice CT writer, ahead of the enhanced one.
	auto ct = makeSet(M::CT, {3}, PixelType::Int16);
	Records records;
	auto any = exportToDataset(*ct, records.recorder, ExportFileType::Any);
	ASSERT_EQ(any.size(), 3u);
	EXPECT_EQ(stringOf(*any[0], DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.2");
	auto file = exportToDataset(*ct, records.recorder, ExportFileType::File);
	ASSERT_EQ(file.size(), 1u);
	EXPECT_EQ(stringOf(*file[0], DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.2.1");
}

TEST(Export, SlicesDescriptorsUidsAndFailingExtensions)
{
	auto set = makeSet(Data::Modality::CT, {2, 1, 4}, PixelType::Int16);
	for (int i = 0; i < set->size(); ++i)
	{
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		matrix(2, 3) = -10.0 * i;
		set->get(i)->setMatrix(matrix);
	}

	for (auto type : {ExportFileType::Folder, ExportFileType::File})
	{
		bool const folder = type == ExportFileType::Folder;
		SCOPED_TRACE(folder ? "one dataset per slice" : "one dataset");
		std::vector<FrameDescriptor> seen;
		std::vector<FrameDescriptor> ignored;
		auto registry = IOD_Registry::createEmpty();
		registry->addExtension(std::make_unique<ProbeExtension>("Failing", nullptr, true));
		registry->addExtension(std::make_unique<ProbeExtension>("Probe", &seen, false));
		auto off = std::make_unique<ProbeExtension>("Off", &ignored, false);
		off->enabled = false;
		registry->addExtension(std::move(off));

		RecordingProgress progress;
		Records records;
		auto datasets = exportToDataset(*set, records.recorder, type, registry.get(), &progress);

		ASSERT_EQ(datasets.size(), folder ? 7u : 1u) << records.log.describe();
		EXPECT_EQ(records.count(99, "Writer extension 'Failing' failed: no room"), 7u);
		EXPECT_TRUE(ignored.empty());
		ASSERT_FALSE(progress.started().empty());
		EXPECT_EQ(progress.started()[0].description, "Creating Datasets...");
		EXPECT_EQ(progress.started()[0].numSteps, 7);

		std::vector<std::pair<int, int>> const expected = {{0, 0}, {0, 1}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}};
		ASSERT_EQ(seen.size(), expected.size());
		std::set<IOD*> iods;
		for (std::size_t k = 0; k < seen.size(); ++k)
		{
			EXPECT_EQ(seen[k].frameIndex, int(k));
			EXPECT_EQ(std::make_pair(seen[k].imageIndex, seen[k].sliceIndex), expected[k]);
			EXPECT_TRUE(seen[k].hasPose);
			EXPECT_DOUBLE_EQ(seen[k].pose(2, 3), -10.0 * seen[k].imageIndex);
			EXPECT_EQ(seen[k].imageDescriptor.slices, set->get(seen[k].imageIndex)->descriptor().slices);
			iods.insert(seen[k].iod);
		}
		EXPECT_EQ(iods.size(), folder ? 7u : 1u);

		std::set<std::string> studies, series;
		for (auto const& dataset : datasets)
		{
			studies.insert(stringOf(*dataset, DCM_StudyInstanceUID));
			series.insert(stringOf(*dataset, DCM_SeriesInstanceUID));
		}
		EXPECT_EQ(studies.size(), 1u);
		EXPECT_EQ(series.size(), 1u);
		EXPECT_FALSE(studies.begin()->empty());
		if (!folder)
		{
			EXPECT_EQ(stringOf(*datasets[0], DCM_NumberOfFrames), "7");
		}
	}
}

// A per-slice writer for sets that carry the property "sliceProbe". Each slice notes itself as a record, the
// later slices sooner, so that slices made side by side finish out of order; the slice `throwAt` throws after
// its record; and the first slice waits (bounded) for another slice to begin, which only happens when the
// slices are made side by side.
struct SliceProbe
{
	static constexpr char const* property = "sliceProbe";
	static constexpr int code = 77;
	static inline std::atomic<int> throwAt{-1};
	static inline std::atomic<int> started{0};
};

class SliceProbeIOD : public MultiFrameImageIOD
{
public:
	using MultiFrameImageIOD::MultiFrameImageIOD;
	void save(SharedImageSet& set, int image, int slice) override
	{
		++SliceProbe::started;
		MultiFrameImageIOD::save(set, image, slice);
		int index = slice;
		for (int i = 0; i < image; ++i)
			index += set.get(i)->descriptor().slices;
		if (index == 0)
		{
			auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
			while (SliceProbe::started < 2 && std::chrono::steady_clock::now() < until)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			if (SliceProbe::started < 2)
				registerError(SliceProbe::code, Error::Warning, "made alone");
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(3 * (8 - index)));
		registerError(SliceProbe::code, Error::Warning, fmt::format("image {} slice {}", image, slice));
		if (index == SliceProbe::throwAt)
			throw std::runtime_error("probe failed");
	}
};

// Slices are made side by side, and what they record, their progress steps and their datasets still come in
// slice order; a slice that throws ends the export there, with the records of the slices before it.
TEST(Export, SlicesMadeSideBySideReportInSliceOrder)
{
	if (Platform::hardwareThreads() < 2)
		GTEST_SKIP() << "one hardware thread";
	static bool const registered = [] {
		IOD_Registry::registerWriterIOD<SliceProbeIOD>("Slice Probe", false, [](SharedImageSet& set) {
			return set.properties().hasParam(SliceProbe::property) ? std::string(UID_SecondaryCaptureImageStorage)
																   : std::string();
		});
		return true;
	}();
	ASSERT_TRUE(registered);
	auto set = makeSet(Data::Modality::CT, {3, 2, 3}, PixelType::Int16);
	set->properties().setParam(SliceProbe::property, true);
	std::vector<std::string> expected;
	for (auto [image, slices] : std::vector<std::pair<int, int>>{{0, 3}, {1, 2}, {2, 3}})
		for (int slice = 0; slice < slices; ++slice)
			expected.push_back(fmt::format("image {} slice {}", image, slice));

	for (int throwAt : {-1, 4})
	{
		SCOPED_TRACE(throwAt < 0 ? "every slice made" : "slice 4 throws");
		SliceProbe::throwAt = throwAt;
		SliceProbe::started = 0;
		RecordingProgress progress;
		Records records;
		std::vector<std::pair<std::string, int>> seen; // a probe's record and the step of the task then
		records.recorder.registerErrorHandler([&](Error const& error) {
			if (error.code == SliceProbe::code)
				seen.emplace_back(
					error.message, progress.changes().empty() ? 0 : progress.changes().back().currentStep);
		});
		std::vector<std::unique_ptr<DcmDataset>> datasets;
		if (throwAt < 0)
			datasets = exportToDataset(*set, records.recorder, ExportFileType::Folder, nullptr, &progress);
		else
			EXPECT_THROW(exportToDataset(*set, records.recorder, ExportFileType::Folder, nullptr, &progress),
				std::runtime_error);

		std::size_t const made = throwAt < 0 ? expected.size() : std::size_t(throwAt) + 1;
		ASSERT_EQ(seen.size(), made) << records.log.describe();
		for (std::size_t k = 0; k < made; ++k)
		{
			EXPECT_EQ(seen[k].first, expected[k]);
			EXPECT_EQ(seen[k].second, int(k) + 1) << seen[k].first;
		}
		if (throwAt >= 0)
			continue;
		ASSERT_EQ(datasets.size(), expected.size());
		std::vector<std::string> numbers;
		for (std::size_t k = 0; k < datasets.size(); ++k)
		{
			EXPECT_EQ(stringOf(*datasets[k], DCM_SOPClassUID), UID_SecondaryCaptureImageStorage);
			numbers.push_back(stringOf(*datasets[k], DCM_InstanceNumber));
			// makeSet numbers the samples through the set: slice k starts at 12 k.
			Uint16 const* pixels = nullptr;
			ASSERT_TRUE(datasets[k]->findAndGetUint16Array(DCM_PixelData, pixels).good());
			EXPECT_EQ(Sint16(pixels[0]), Sint16(12 * k));
		}
		// One series: the slices are numbered on across the images.
		EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
	}
}

// A per-slice writer for sets that carry the property "failFromSliceOne": slice 0 is made, every later slice throws.
class FailFromSliceOneIOD : public MultiFrameImageIOD
{
public:
	static constexpr char const* property = "failFromSliceOne";
	using MultiFrameImageIOD::MultiFrameImageIOD;
	void save(SharedImageSet& set, int image, int slice) override
	{
		MultiFrameImageIOD::save(set, image, slice);
		registerError(SliceProbe::code, Error::Warning, fmt::format("slice {}", slice));
		if (slice > 0)
			throw std::runtime_error(fmt::format("slice {} failed", slice));
	}
};

// A slice that a worker took just before a later slice failed is still made: the export does not wait for it
// forever, and throws the first failing slice's exception after the records of the slices before it.
TEST(Export, ASliceTakenBeforeALaterOneFailedIsStillMade)
{
	if (Platform::hardwareThreads() < 2)
		GTEST_SKIP() << "one hardware thread";
	static bool const registered = [] {
		IOD_Registry::registerWriterIOD<FailFromSliceOneIOD>("Fail From Slice One", false, [](SharedImageSet& set) {
			return set.properties().hasParam(FailFromSliceOneIOD::property)
				? std::string(UID_SecondaryCaptureImageStorage)
				: std::string();
		});
		return true;
	}();
	ASSERT_TRUE(registered);
	auto set = makeSet(Data::Modality::CT, {8}, PixelType::Int16);
	set->properties().setParam(FailFromSliceOneIOD::property, true);
	HoldTakenIndex hold(0);
	Records records;
	std::string thrown;
	try
	{
		exportToDataset(*set, records.recorder, ExportFileType::Folder, nullptr, nullptr);
	}
	catch (std::runtime_error const& e)
	{
		thrown = e.what();
	}
	EXPECT_EQ(thrown, "slice 1 failed");
	std::vector<std::string> seen;
	for (Error const& error : records.all())
		if (error.code == SliceProbe::code)
			seen.push_back(error.message);
	EXPECT_EQ(seen, (std::vector<std::string>{"slice 0", "slice 1"})) << records.log.describe();
}

// The datasets of an export share one copy of each image, taken when they are made: what the image holds later,
// and whether it is still there, changes nothing in them, in memory or in the files they are saved to. Slices
// of an odd number of bytes keep a copy of their own.
TEST(Export, DatasetsKeepThePixelsOfTheirExport)
{
	struct Case
	{
		char const* what;
		int pixelType;
		int width;
		int height;
		bool shared;
	};
	for (Case const& c : {Case{"16-bit slices", PixelType::Int16, 4, 3, true},
			 Case{"8-bit slices of an odd size", PixelType::UInt8, 3, 3, false}})
	{
		SCOPED_TRACE(c.what);
		constexpr int slices = 3;
		std::shared_ptr<MemImage> image(MemImage::create(ImageDescriptor(c.pixelType, c.width, c.height, slices, 1)));
		auto* bytes = static_cast<std::uint8_t*>(image->data());
		std::size_t const sliceBytes = image->descriptor().byteSize() / slices;
		for (std::size_t i = 0; i < image->descriptor().byteSize(); ++i)
			bytes[i] = std::uint8_t(i * 7 + 1);
		std::vector<std::vector<std::uint8_t>> expected;
		for (int k = 0; k < slices; ++k)
			expected.emplace_back(bytes + k * sliceBytes, bytes + (k + 1) * sliceBytes);
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::make_shared<SharedImage>(image));

		Records records;
		auto datasets = exportToDataset(*set, records.recorder, ExportFileType::Folder);
		ASSERT_EQ(datasets.size(), std::size_t(slices)) << records.log.describe();
		for (auto const& dataset : datasets)
		{
			DcmElement* pixels = nullptr;
			ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, pixels).good());
			EXPECT_EQ(pixels->valueLoaded(), !c.shared) << "a dataset holds a copy of its own";
		}
		std::memset(bytes, 0x55, image->descriptor().byteSize());
		set.reset();
		image.reset();

		ScratchDir scratch("export-keeps-pixels");
		ASSERT_TRUE(saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(scratch.path), records.recorder,
			Compression::LittleEndianExplicit, 90, "", nullptr))
			<< records.log.describe();
		std::vector<std::string> const names = fileNames(scratch.path);
		ASSERT_EQ(names.size(), std::size_t(slices));
		for (int k = 0; k < slices; ++k)
		{
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile((scratch.path + "/" + names[std::size_t(k)]).c_str()).good());
			for (DcmItem* item :
				{static_cast<DcmItem*>(datasets[std::size_t(k)].get()), static_cast<DcmItem*>(file.getDataset())})
			{
				DcmElement* pixels = nullptr;
				Uint8* value = nullptr;
				ASSERT_TRUE(item->findAndGetElement(DCM_PixelData, pixels).good());
				ASSERT_TRUE(pixels->getUint8Array(value).good() && value);
				EXPECT_EQ(std::vector<std::uint8_t>(value, value + sliceBytes), expected[std::size_t(k)]) << k;
			}
		}
	}
}

// The extensions of a registry that the caller keeps report to the call's recorder only while it runs.
TEST(Export, ExtensionHandlersLastForTheCallOnly)
{
	auto registry = IOD_Registry::createDefault();
	std::vector<std::size_t> before;
	for (Extension* extension : registry->extensions())
		before.push_back(extension->handlerCount());
	auto set = makeSet(Data::Modality::CT, {2}, PixelType::Int16);
	{
		Records records;
		EXPECT_EQ(exportToDataset(*set, records.recorder, ExportFileType::Folder, registry.get()).size(), 2u);
	}
	std::vector<std::size_t> after;
	for (Extension* extension : registry->extensions())
		after.push_back(extension->handlerCount());
	EXPECT_EQ(before, after);
}

// The real CT series written slice by slice and as one enhanced file: the files pass the reference
// validators, keep the source's identity and geometry, and give back the source's Hounsfield values.
TEST(Export, RealCtSeriesAsFolderAndAsFile)
{
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	auto set = loadCt5n(loader);
	ASSERT_TRUE(set);
	ScratchDir scratch("export-ct5n");
	std::string const folder = scratch.path + "/folder";
	std::string const file = scratch.path + "/enhancedonly/enhanced.dcm";

	Records records;
	auto slices = exportToDataset(*set, records.recorder, ExportFileType::Folder);
	ASSERT_EQ(slices.size(), 5u) << records.log.describe();
	std::string const sourceUids = runPython("import pydicom,sys,glob\n"
											 "d=pydicom.dcmread(sorted(glob.glob(sys.argv[1]+'/*'))[0])\n"
											 "print(d.StudyInstanceUID, d.SeriesInstanceUID)\n",
		{ct5nFolder()});
	for (auto const& dataset : slices)
		EXPECT_EQ(stringOf(*dataset, DCM_StudyInstanceUID) + " " + stringOf(*dataset, DCM_SeriesInstanceUID) + "\n",
			sourceUids);
	ASSERT_TRUE(saveDatasets(pointers(slices), Filesystem::Url::fromLocalFile(folder), records.recorder,
		Compression::LittleEndianExplicit, 90, "", nullptr))
		<< records.log.describe();

	std::vector<std::string> written;
	for (auto const& name : fileNames(folder))
		written.push_back(folder + "/" + name);
	ASSERT_EQ(written.size(), 5u);
	// What the export and the storing write themselves: the identifying UIDs, the file meta information and
	// the pixel data; the other modules belong to the writer IODs and the extensions.
	for (auto const& path : written)
		for (auto const& error : dciodvfyErrors(path))
			for (char const* attribute : {"StudyInstanceUID", "SeriesInstanceUID", "SOPInstanceUID", "SOPClassUID",
					 "MediaStorage", "TransferSyntax", "PixelData", "NumberOfFrames"})
				EXPECT_EQ(error.find(attribute), std::string::npos) << path << ": " << error;
	std::string entities;
	for (auto const& path : written)
		entities += " " + shellQuote(path);
	std::string const consistency = runCommand("dcentvfy" + entities + " 2>&1");
	EXPECT_EQ(consistency.find("Error"), std::string::npos) << consistency;
	EXPECT_EQ(consistency.find("nconsistent"), std::string::npos) << consistency;

	// Hounsfield values: the source's and ours, both as pydicom rescales them, matched by slice position.
	std::string const hounsfield = runPython(
		"import pydicom,sys,glob,numpy as np\n"
		"def hu(folder):\n"
		"  out={}\n"
		"  for f in glob.glob(folder+'/*'):\n"
		"    d=pydicom.dcmread(f)\n"
		"    out[round(float(d.ImagePositionPatient[2]),3)]=d.pixel_array*float(d.RescaleSlope)+float(d.RescaleIntercept)\n"
		"  return out\n"
		"a=hu(sys.argv[1]); b=hu(sys.argv[2])\n"
		"print(sorted(a)==sorted(b) and all(np.array_equal(a[k],b[k]) for k in a))\n",
		{ct5nFolder(), folder});
	EXPECT_EQ(hounsfield, "True\n");

	auto enhanced = exportToDataset(*set, records.recorder, ExportFileType::File);
	ASSERT_EQ(enhanced.size(), 1u);
	ASSERT_TRUE(saveDatasets(pointers(enhanced), Filesystem::Url::fromLocalFile(file), records.recorder,
		Compression::LittleEndianExplicit, 90, "", nullptr));
	EXPECT_EQ(stringOf(*enhanced[0], DCM_NumberOfFrames), "5");

	// The same volume geometry from the slices of the source and from our enhanced file, as dcm2niix sees it.
	std::string const geometry =
		runPython("import subprocess,sys,glob,os,nibabel,numpy as np\n"
				  "def convert(src,out):\n"
				  "  os.makedirs(out)\n"
				  "  subprocess.run(['dcm2niix','-z','n','-o',out,'-f','vol',src],capture_output=True,check=True)\n"
				  "  img=nibabel.load(glob.glob(out+'/*.nii')[0])\n"
				  "  return img.shape,img.affine\n"
				  "s=convert(sys.argv[1],sys.argv[3]+'/a'); e=convert(sys.argv[2],sys.argv[3]+'/b')\n"
				  "print(s[0]==e[0], np.allclose(s[1],e[1],atol=1e-3))\n",
			{ct5nFolder(), scratch.path + "/enhancedonly", scratch.path});
	EXPECT_EQ(geometry, "True True\n");
}

} // namespace
} // namespace Vexaluma::Dicom::Test
