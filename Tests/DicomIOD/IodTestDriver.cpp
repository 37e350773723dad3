/*
 * Test helpers that feed DICOM datasets into a DicomLoader, using IODs built by a factory the
 * caller supplies, and then run the loader's grouping and image-set construction. A second helper
 * drives writer IODs slice by slice to produce datasets. Records from the loader and the IODs go
 * into an ErrorLog through a handler that captures the log's own address. Data takes the path
 * addFile or addFolder, then addDataset (where the factory builds the IOD), then
 * sortAndGroupSeries, then constructSharedImageSet; load runs the last two in that order.
 * pydicomFrames and sliceBytes supply the reference bytes and the slice bytes that tests compare.
 */
#include "IodTestDriver.h"

#include "Common/TestData.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <Eigen/LU>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace Vexaluma::Dicom::Test {

std::vector<Error> ErrorLog::find(int code, std::string const& text) const
{
	// A record matches when its code equals `code` and its message contains `text`; the default
	// empty text matches every message, so find(2) returns all code-2 records.
	std::vector<Error> found;
	for (auto const& error : errors)
		if (static_cast<int>(error.code) == code && error.message.find(text) != std::string::npos)
			found.push_back(error);
	return found;
}

std::string ErrorLog::describe() const
{
	std::ostringstream out;
	// Writes one line per record in the form "[code/type tag] message", which tests append to
	// failed expectations.
	for (auto const& error : errors)
		out << "[" << static_cast<int>(error.code) << "/" << static_cast<int>(error.type) << " " << error.tag.toString()
			<< "] " << error.message << "\n";
	return out.str();
}

namespace {
// The plug-in registers the toolkit's decoders when it starts; the driver needs the RLE decoder for the same
// decompression step.
struct DecoderRegistration
{
	// Registered once for the process, when the first TestLoader is constructed; cleanup runs at
	// static destruction after all tests.
	DecoderRegistration() { DcmRLEDecoderRegistration::registerCodecs(); }
	~DecoderRegistration() { DcmRLEDecoderRegistration::cleanup(); }
};
} // namespace

// The loader starts with no datasets, no paths and an empty IOD registry, so only datasets added
// through addDataset reach it, with the IODs the factory makes.
TestLoader::TestLoader(IodFactory factory)
	: m_factory(std::move(factory))
	, m_loader(std::make_unique<DicomLoader>(
		  std::vector<std::shared_ptr<DcmDataset>>{}, nullptr, std::vector<std::string>{}, IOD_Registry::createEmpty()))
{
	// A function-local static, so repeated TestLoader construction does not register the codecs
	// twice.
	static DecoderRegistration const registration;
	// One image set per series, as the IOD's own grouping gives it.
	m_loader->setSplitVolumes(false);
	// The handler captures m_log by address; m_log is declared before m_loader, so it is built
	// first and destroyed last and outlives every call the loader makes.
	m_loader->registerErrorHandler(m_log.handler());
}

TestLoader::~TestLoader() = default;

void TestLoader::addFile(std::string const& path)
{
	auto file = std::make_unique<DcmFileFormat>();
	OFCondition const status = file->loadFile(path.c_str());
	// A read failure throws with the toolkit's status text, so the test stops instead of loading a
	// partial series.
	if (status.bad())
		throw std::runtime_error("cannot read " + path + ": " + status.text());
	addDataset(std::move(file), path);
}

void TestLoader::addFolder(std::string const& path)
{
	std::vector<std::string> files;
	// directory_iterator yields entries in an unspecified order. Sorting by full path makes the
	// add order reproducible. Subfolders and other non-regular entries are skipped, not recursed
	// into.
	for (auto const& entry : std::filesystem::directory_iterator(path))
		if (entry.is_regular_file())
			files.push_back(entry.path().string());
	std::sort(files.begin(), files.end());
	for (auto const& file : files)
		addFile(file);
}

void TestLoader::addDataset(std::unique_ptr<DcmFileFormat> file, std::string const& sourceName)
{
	// getAndRemoveDataset hands ownership of the dataset to the caller, so the shared_ptr keeps it
	// alive after the DcmFileFormat is destroyed at return.
	std::shared_ptr<DcmDataset> dataset(file->getAndRemoveDataset());
	OFString sopClassUid;
	dataset->findAndGetOFString(DCM_SOPClassUID, sopClassUid);
	// The factory receives the SOP Class UID as read from the dataset, so one test factory can
	// serve datasets of several classes.
	std::unique_ptr<IOD> iod = m_factory(*dataset, sopClassUid.c_str());
	m_loader->addDataset(std::move(dataset), std::move(iod), sourceName);
}

std::vector<IOD*> TestLoader::iods() const
{
	std::vector<IOD*> iods;
	// Pointers are returned in the loader's dataset order. The loader owns the IODs, so the
	// pointers stay valid only while this TestLoader lives.
	for (auto const& pair : m_loader->datasets())
		iods.push_back(pair.iod.get());
	return iods;
}

FrameGroups TestLoader::sortAndGroupSeries()
{
	int frameCount = 0;
	// The frame count is discarded. With split volumes off, only the first image set is kept; if
	// the loader yields none, the result is an empty FrameGroups.
	DicomLoader::ImageSetFrames sets = m_loader->sortAndGroupSeries(iods(), frameCount);
	return sets.empty() ? FrameGroups() : std::move(sets.front());
}

std::unique_ptr<SharedImageSet> TestLoader::constructSharedImageSet(FrameGroups& groups)
{
	std::vector<IOD*> const all = iods();
	// With no datasets, the result is an empty set rather than null; null is kept for a failed
	// construction.
	if (all.empty())
		return std::make_unique<SharedImageSet>();
	try
	{
		// The first dataset's IOD leads the construction; the callback passed here always returns
		// false.
		return m_loader->constructSharedImageSet(*all.front(), groups, nullptr, [] { return false; });
	}
	catch (std::exception const& e)
	{
		// Exceptions become a record with code 99, type 2 and the exception text, and the result
		// is null, so tests see the failure in the log.
		m_log.errors.emplace_back(99, 2, e.what());
		return nullptr;
	}
}

std::unique_ptr<SharedImageSet> TestLoader::load()
{
	FrameGroups groups = sortAndGroupSeries();
	return constructSharedImageSet(groups);
}

std::vector<std::unique_ptr<DcmFileFormat>> exportImageSet(
	SharedImageSet& set, IodFactory const& writer, bool multiFrame, std::string const& sopClassUid, ErrorLog& log)
{
	std::vector<std::unique_ptr<DcmFileFormat>> files;
	std::unique_ptr<IOD> iod;
	// Each call appends a fresh file and replaces the current IOD with a writer over that file's
	// dataset, which the file keeps owning.
	auto startDataset = [&] {
		files.push_back(std::make_unique<DcmFileFormat>());
		iod = writer(*files.back()->getDataset(), sopClassUid);
		iod->registerErrorHandler(log.handler());
	};
	if (multiFrame)
		startDataset();
	// Images are walked in order, then slices. For a set of one image with 2 slices, the
	// single-frame mode yields 2 files and the multi-frame mode yields 1.
	for (int image = 0; image < set.size(); ++image)
	{
		for (int slice = 0; slice < set.get(image)->descriptor().slices; ++slice)
		{
			if (!multiFrame)
				startDataset();
			// Attributes are saved before pixel data, in the same order the export uses.
			iod->save(set, image, slice);
			iod->savePixelData(set, image, slice);
			if (!multiFrame)
				iod->checkErrors();
		}
	}
	// In multi-frame mode, errors are checked once, after every slice of every image has gone into
	// the single dataset.
	if (multiFrame && iod)
		iod->checkErrors();
	return files;
}

ScratchDir::ScratchDir(std::string const& tag)
	: path(Vexaluma::Test::makeScratchDir(tag))
{}

ScratchDir::~ScratchDir()
{
	std::error_code ignored;
	// The error_code overload keeps the destructor from throwing when removal fails.
	std::filesystem::remove_all(path, ignored);
}

std::map<std::string, std::vector<std::vector<unsigned char>>> pydicomFrames(std::vector<std::string> const& paths)
{
	// The folder and the raw files are removed when the function returns or throws, after all
	// frames have been read back.
	ScratchDir const scratch("frames");
	std::string const& folder = scratch.path;
	// The script reads the folder from argv[1] and the files from argv[2:]. It treats a missing or
	// zero NumberOfFrames as 1 and gives single-frame arrays a leading axis, so frame 0 can be
	// indexed the same way.
	std::vector<std::string> args{folder};
	args.insert(args.end(), paths.begin(), paths.end());
	int rc = -1;
	std::string const text = Vexaluma::Test::runPython(R"(
import sys, numpy, pydicom
folder = sys.argv[1]
for n, path in enumerate(sys.argv[2:]):
    ds = pydicom.dcmread(path)
    a = ds.pixel_array
    frames = int(ds.get('NumberOfFrames', 1) or 1)
    if frames == 1:
        a = a[numpy.newaxis]
    for f in range(frames):
        numpy.ascontiguousarray(a[f]).tofile('%s/%d_%d.raw' % (folder, n, f))
    print(frames)
)",
		args, &rc);
	// A non-zero exit code throws, carrying the script's output so the Python error is visible.
	if (rc != 0)
		throw std::runtime_error("pydicom could not read the files: " + text);
	std::map<std::string, std::vector<std::vector<unsigned char>>> result;
	// Counts are read in the order they were printed, one per path. For paths {a, b} where a has 2
	// frames, the loop reads 0_0.raw and 0_1.raw for a, then 1_0.raw for b. A path given twice
	// gets both runs' frames appended to one list.
	std::istringstream counts(text);
	for (std::size_t n = 0; n < paths.size(); ++n)
	{
		int frames = 0;
		counts >> frames;
		auto& list = result[paths[n]];
		for (int f = 0; f < frames; ++f)
		{
			std::ifstream in(folder + "/" + std::to_string(n) + "_" + std::to_string(f) + ".raw", std::ios::binary);
			// The extra parentheses keep the declaration from being parsed as a function, so the
			// whole file is read as bytes.
			list.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		}
	}
	return result;
}

std::vector<unsigned char> sliceBytes(MemImage const& image, int slice)
{
	// A copy of the descriptor with one slice gives the byte size of one slice. For 3x2 8-bit
	// single-channel images that is 6 bytes, so slice 1 starts at byte 6. The caller keeps slice
	// within the image's slice count.
	ImageDescriptor d = image.descriptor();
	d.slices = 1;
	std::uint64_t const size = d.byteSize();
	auto const* start = static_cast<unsigned char const*>(image.data()) + size * static_cast<std::uint64_t>(slice);
	return std::vector<unsigned char>(start, start + size);
}

} // namespace Vexaluma::Dicom::Test
