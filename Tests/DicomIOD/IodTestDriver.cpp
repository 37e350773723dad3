#include "IodTestDriver.h"

#include "Common/TestData.h"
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
	std::vector<Error> found;
	for (auto const& error : errors)
		if (static_cast<int>(error.code) == code && error.message.find(text) != std::string::npos)
			found.push_back(error);
	return found;
}

std::string ErrorLog::describe() const
{
	std::ostringstream out;
	for (auto const& error : errors)
		out << "[" << static_cast<int>(error.code) << "/" << static_cast<int>(error.type) << " " << error.tag.toString() << "] "
			<< error.message << "\n";
	return out.str();
}

namespace {
// The plug-in registers the toolkit's decoders when it starts; the driver needs the RLE decoder for the same
// decompression step.
struct DecoderRegistration
{
	DecoderRegistration() { DcmRLEDecoderRegistration::registerCodecs(); }
	~DecoderRegistration() { DcmRLEDecoderRegistration::cleanup(); }
};
} // namespace

TestLoader::TestLoader(IodFactory factory) : m_factory(std::move(factory))
{
	static DecoderRegistration const registration;
}

TestLoader::~TestLoader()
{
	// IODs go before their datasets.
	m_iods.clear();
	m_files.clear();
}

void TestLoader::addFile(std::string const& path)
{
	auto file = std::make_unique<DcmFileFormat>();
	OFCondition const status = file->loadFile(path.c_str());
	if (status.bad())
		throw std::runtime_error("cannot read " + path + ": " + status.text());
	addDataset(std::move(file), path);
}

void TestLoader::addFolder(std::string const& path)
{
	std::vector<std::string> files;
	for (auto const& entry : std::filesystem::directory_iterator(path))
		if (entry.is_regular_file())
			files.push_back(entry.path().string());
	std::sort(files.begin(), files.end());
	for (auto const& file : files)
		addFile(file);
}

void TestLoader::addDataset(std::unique_ptr<DcmFileFormat> file, std::string const& sourceName)
{
	OFString sopClassUid;
	file->getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClassUid);
	std::unique_ptr<IOD> iod = m_factory(*file->getDataset(), sopClassUid.c_str());
	iod->registerErrorHandler(m_log.handler());
	iod->m_sourceName = sourceName;
	m_files.push_back(std::move(file));
	m_iods.push_back(std::move(iod));
}

FrameGroups TestLoader::sortAndGroupSeries()
{
	std::vector<FrameDescriptor> frames;
	for (auto const& iod : m_iods)
	{
		try
		{
			std::vector<FrameDescriptor> const own = iod->loadFrames();
			frames.insert(frames.end(), own.begin(), own.end());
		}
		catch (value_error const& e)
		{
			m_log.errors.emplace_back(2, 2, e.what());
		}
	}
	if (m_iods.empty())
		return {};
	try
	{
		return m_iods.front()->sortAndGroupFrames(frames);
	}
	catch (value_error const& e)
	{
		m_log.errors.emplace_back(2, 2, e.what());
		return {};
	}
}

std::unique_ptr<SharedImageSet> TestLoader::constructSharedImageSet(FrameGroups& groups)
{
	auto set = std::make_unique<SharedImageSet>();
	try
	{
		for (auto& group : groups)
		{
			ImageDescriptor descriptor = group.front().imageDescriptor;
			descriptor.slices = static_cast<int>(group.size());
			descriptor.spacing.z() = VolumeReconstruction::computeSliceSpacing(group);
			std::shared_ptr<MemImage> image = MemImage::create(descriptor);
			if (!image)
			{
				m_log.errors.emplace_back(99, 2, "Could not allocate image data");
				return nullptr;
			}
			for (std::size_t s = 0; s < group.size(); ++s)
			{
				FrameDescriptor& frame = group[s];
				DcmDataset& dataset = frame.iod->dataset();
				DcmXfer const xfer(dataset.getCurrentXfer());
				if (xfer.isEncapsulated() && (xfer.isLossless() || xfer.isLossy()) &&
					dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
					return nullptr;
				frame.imageIndex = set->size();
				frame.sliceIndex = static_cast<int>(s);
				frame.iod->loadFrameData(frame, *image, static_cast<int>(s));
			}
			auto shared = std::make_shared<SharedImage>(image);
			shared->setModality(m_iods.front()->m_commonModule.m_modality.value(Data::Modality(0)));
			set->add(shared);
			if (group.front().hasPose)
			{
				Eigen::Matrix4d matrix = group.front().pose.inverse();
				if (group.size() > 1)
				{
					Eigen::Matrix4d const last = group.back().pose.inverse();
					matrix.block<3, 1>(0, 3) += 0.5 * (last.block<3, 1>(0, 3) - matrix.block<3, 1>(0, 3));
				}
				if (set->matrixConvention() == 1)
					matrix = Eigen::Matrix4d(matrix.inverse());
				set->setMatrix(set->size() - 1, matrix, false);
			}
		}
		for (auto const& group : groups)
			for (auto const& frame : group)
				frame.iod->loadFrameProperties(frame, *set);
	}
	catch (std::exception const& e)
	{
		m_log.errors.emplace_back(99, 2, e.what());
	}
	return set;
}

std::unique_ptr<SharedImageSet> TestLoader::load()
{
	FrameGroups groups = sortAndGroupSeries();
	return constructSharedImageSet(groups);
}

std::vector<std::unique_ptr<DcmFileFormat>> exportImageSet(SharedImageSet& set, IodFactory const& writer, bool multiFrame,
															 std::string const& sopClassUid, ErrorLog& log)
{
	std::vector<std::unique_ptr<DcmFileFormat>> files;
	std::unique_ptr<IOD> iod;
	auto startDataset = [&] {
		files.push_back(std::make_unique<DcmFileFormat>());
		iod = writer(*files.back()->getDataset(), sopClassUid);
		iod->registerErrorHandler(log.handler());
	};
	if (multiFrame)
		startDataset();
	for (int image = 0; image < set.size(); ++image)
	{
		for (int slice = 0; slice < set.get(image)->descriptor().slices; ++slice)
		{
			if (!multiFrame)
				startDataset();
			iod->save(set, image, slice);
			iod->savePixelData(set, image, slice);
			if (!multiFrame)
				iod->checkErrors();
		}
	}
	if (multiFrame && iod)
		iod->checkErrors();
	return files;
}

ScratchDir::ScratchDir(std::string const& tag) : path(Vexaluma::Test::makeScratchDir(tag)) {}

ScratchDir::~ScratchDir()
{
	std::error_code ignored;
	std::filesystem::remove_all(path, ignored);
}

std::map<std::string, std::vector<std::vector<unsigned char>>> pydicomFrames(std::vector<std::string> const& paths)
{
	ScratchDir const scratch("frames");
	std::string const& folder = scratch.path;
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
	if (rc != 0)
		throw std::runtime_error("pydicom could not read the files: " + text);
	std::map<std::string, std::vector<std::vector<unsigned char>>> result;
	std::istringstream counts(text);
	for (std::size_t n = 0; n < paths.size(); ++n)
	{
		int frames = 0;
		counts >> frames;
		auto& list = result[paths[n]];
		for (int f = 0; f < frames; ++f)
		{
			std::ifstream in(folder + "/" + std::to_string(n) + "_" + std::to_string(f) + ".raw", std::ios::binary);
			list.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		}
	}
	return result;
}

std::vector<unsigned char> sliceBytes(MemImage const& image, int slice)
{
	ImageDescriptor d = image.descriptor();
	d.slices = 1;
	std::uint64_t const size = d.byteSize();
	auto const* start = static_cast<unsigned char const*>(image.data()) + size * static_cast<std::uint64_t>(slice);
	return std::vector<unsigned char>(start, start + size);
}

} // namespace Vexaluma::Dicom::Test
