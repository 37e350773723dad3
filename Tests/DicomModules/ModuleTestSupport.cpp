/*
 * Provides the shared helpers for the pixel module tests. A module list keeps every error the
 * modules report, and a loader runs one file through the common, pixel, modality LUT and spacing
 * modules. It also has a writer that builds a multi-frame Secondary Capture file from an image,
 * byte and scratch-folder helpers, and a runner that feeds job lines to a pydicom script. Decoders
 * are registered once before any load. Module records collect in RecordingModuleList::errors and
 * the loader's own failures in m_driverErrors; allErrors and describeErrors merge the two, module
 * records first.
 */
#include "ModuleTestSupport.h"

#include "Common/TestData.h"
#include "Dicom/DicomCodecs.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Vexaluma::Dicom::Test {

// Keeps a pointer to the item rather than a copy, so the item must outlive the list.
RecordingModuleList::RecordingModuleList(DcmItem& item)
	: m_item(&item)
{
	// The handler captures `this`, so records are appended, in report order, to the object that
	// registered it.
	registerErrorHandler([this](Error const& error) { errors.push_back(error); });
}

// An empty `text` (the default) matches every message, because find of an empty string returns 0.
// The match is by substring, so "Palettes have wrong number of entries" also counts the message
// that ends with a period.
std::size_t RecordingModuleList::count(int code, std::string const& text) const
{
	std::size_t n = 0;
	for (auto const& e : errors)
		if (int(e.code) == code && e.message.find(text) != std::string::npos)
			++n;
	return n;
}

// One line per record as "[code type tag] message", used as extra output of failed assertions.
std::string RecordingModuleList::describe() const
{
	std::string out;
	for (auto const& e : errors)
		out += fmt::format("[{} {} {}] {}\n", int(e.code), int(e.type), e.tag.toString(), e.message);
	return out;
}

void registerDecoders()
{
	static std::once_flag once;
	// std::call_once runs the registrations at most once per process, even when several tests call
	// this at the same time.
	std::call_once(once, [] {
		DJDecoderRegistration::registerCodecs();
		// JPEG-LS as the plug-in decodes it.
		Vexaluma::Dicom::registerJpegLsCodec();
		DcmRLEDecoderRegistration::registerCodecs();
	});
}

// Never returns null: a bad load condition becomes an exception carrying the path and the
// toolkit's text.
std::unique_ptr<DcmFileFormat> readFile(std::string const& path)
{
	auto file = std::make_unique<DcmFileFormat>();
	OFCondition const condition = file->loadFile(path.c_str());
	if (condition.bad())
		throw std::runtime_error("cannot read " + path + ": " + condition.text());
	return file;
}

FrameLoader::FrameLoader(std::string const& path)
	: FrameLoader(readFile(path))
{}

// Members are initialised in declaration order, and m_file is declared first. Its dataset
// therefore exists when m_list is built over it, and m_list exists before the modules that are
// constructed against it.
FrameLoader::FrameLoader(std::unique_ptr<DcmFileFormat> file)
	: m_file(std::move(file))
	, m_list(*m_file->getDataset())
	, m_common(m_list, Module::Type(0))
	, m_pixel(m_list, Module::Type(0))
	, m_modalityLut(m_list, Module::Type(2), false)
	, m_spacing(m_list, Module::Type(2), false)
{}

bool FrameLoader::load()
{
	registerDecoders();
	DcmDataset& data = dataset();
	// Encapsulated transfer syntaxes are converted in place to explicit little endian through the
	// registered decoders. A failure records driver code 99, type 2, and returns before any module
	// is checked.
	if (DcmXfer(data.getCurrentXfer()).isEncapsulated())
	{
		OFCondition const condition = data.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
		if (condition.bad())
		{
			m_driverErrors.emplace_back(99, 2, std::string("Could not decompress: ") + condition.text());
			return false;
		}
	}
	for (Module const* module : m_list.modules())
		module->checkErrors(!module->isMandatory());

	// The descriptor comes first because the modality LUT and spacing modules load from it. Both
	// still run on an invalid descriptor, so their records are kept before load returns false.
	m_descriptor = m_pixel.loadDescriptor();
	m_modalityLut.load(m_descriptor);
	m_spacing.load(m_descriptor);
	if (!m_descriptor.isValid())
		return false;

	// An absent, zero or negative Number of Frames counts as 1. A claim of 5 over pixel data
	// holding 3 records code 2, type 1, and loads 3 frames.
	Element<int> numberOfFrames(data, DCM_NumberOfFrames, ElementBase::Optional);
	std::int64_t claimed = numberOfFrames.value(1);
	if (claimed < 1)
		claimed = 1;
	std::int64_t const available = m_pixel.framesInPixelData(m_descriptor);
	if (available < 1)
	{
		m_driverErrors.emplace_back(2, 2, "Pixel data does not hold a single frame");
		return false;
	}
	if (claimed > available)
	{
		m_driverErrors.emplace_back(
			2, 1, fmt::format("Number of Frames {} but pixel data holds {}", claimed, available));
		claimed = available;
	}
	m_frames = int(claimed);

	// The image is the single-frame descriptor with one slice per frame.
	ImageDescriptor volume = m_descriptor;
	volume.slices = m_frames;
	m_image = MemImage::create(volume);
	if (!m_image)
	{
		m_driverErrors.emplace_back(99, 2, "Cannot allocate the image");
		return false;
	}
	bool ok = true;
	// The copy comes before `&& ok` so every frame is attempted even after one fails. Writing `ok
	// && copy` would skip the remaining frames.
	for (int frame = 0; frame < m_frames; ++frame)
		ok = m_pixel.copyAndConvertPixelData(*m_image, frame, frame) && ok;
	// The LUT is burned in only after all frames are copied, and only when the sequence is present
	// and has items.
	if (m_modalityLut.m_modalityLutSequence.isValid() && !m_modalityLut.m_modalityLutSequence.empty())
		m_modalityLut.burnInLut(*m_image);
	return ok;
}

std::vector<Error> FrameLoader::allErrors() const
{
	std::vector<Error> all = m_list.errors;
	all.insert(all.end(), m_driverErrors.begin(), m_driverErrors.end());
	return all;
}

std::string FrameLoader::describeErrors() const
{
	std::string out = m_list.describe();
	for (auto const& e : m_driverErrors)
		out += fmt::format("[driver {} {}] {}\n", int(e.code), int(e.type), e.message);
	return out;
}

// The return value reflects only saveFile; failures while storing slices reach the caller only as
// records in `errors`.
bool writeFrames(MemImage const& image, std::string const& path, bool bitplane, std::vector<Error>& errors)
{
	DcmFileFormat file;
	DcmDataset& data = *file.getDataset();
	bool saved = false;
	{
		// The list and modules live in an inner block, and their records are copied into `errors`
		// before the block ends.
		RecordingModuleList list(data);
		CommonModule common(list, Module::Type(0));
		ImagePixel pixel(list, Module::Type(0));
		common.save(nullptr);
		common.saveMandatory(UID_SecondaryCaptureImageStorage);
		common.m_modality.setValue(Data::Modality(0));
		// The pixel module is given the descriptor of one frame, while Number of Frames carries
		// the slice count. Slices are stored only when createPixelData succeeds.
		ImageDescriptor frame = image.descriptor();
		frame.slices = 1;
		pixel.saveDescriptor(frame, bitplane);
		data.putAndInsertString(DCM_NumberOfFrames, std::to_string(image.slices()).c_str());
		if (pixel.createPixelData(frame, image.slices(), bitplane))
			for (int slice = 0; slice < image.slices(); ++slice)
				pixel.convertAndStorePixelData(image, slice, slice, bitplane);
		errors.insert(errors.end(), list.errors.begin(), list.errors.end());
	}
	saved = file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
	return saved;
}

ScratchDir::ScratchDir(std::string const& tag)
	: m_path(Vexaluma::Test::makeScratchDir(tag))
{}

// The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
// left behind silently.
ScratchDir::~ScratchDir()
{
	std::error_code ignored;
	std::filesystem::remove_all(m_path, ignored);
}

// Reads the whole file in binary mode; an empty file gives an empty vector.
std::vector<std::uint8_t> readBytes(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot open " + path);
	return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> imageBytes(MemImage const& image)
{
	auto const* data = static_cast<std::uint8_t const*>(image.data());
	// Copies byteSize() bytes of the descriptor, starting at data().
	return std::vector<std::uint8_t>(data, data + image.descriptor().byteSize());
}

std::string runOracle(std::vector<OracleJob> const& jobs, std::string const& scratch)
{
	// One tab-separated line per job with four fields. The script splits on tabs, so no field may
	// hold a tab or newline. An empty `lut` makes palette mode use the source dataset's own
	// tables.
	std::string const jobFile = scratch + "/oracle-jobs.txt";
	{
		std::ofstream out(jobFile);
		for (auto const& job : jobs)
			out << job.source << '\t' << job.out << '\t' << job.mode << '\t' << job.lut << '\n';
	}
	// For each job the script prints the output path, dtype and shape. The byte-order step makes
	// the written array native order before tofile.
	static char const* const script = R"PY(
import sys, warnings
import numpy as np
import pydicom
from pydicom.pixel_data_handlers.util import apply_color_lut, apply_modality_lut, convert_color_space
warnings.simplefilter('ignore')
for line in open(sys.argv[1]):
    source, out, mode, lut = line.rstrip('\n').split('\t')
    ds = pydicom.dcmread(source)
    arr = ds.pixel_array
    if mode == 'ybr422':
        arr = convert_color_space(arr, 'YBR_FULL_422', 'RGB')
    elif mode == 'palette':
        arr = apply_color_lut(arr, pydicom.dcmread(lut) if lut else ds)
    elif mode == 'modality':
        arr = apply_modality_lut(arr, ds).astype(np.float64)
    arr = np.ascontiguousarray(arr, dtype=arr.dtype.newbyteorder('='))
    arr.tofile(out)
    print(out, arr.dtype.str, arr.shape)
)PY";
	int rc = -1;
	std::string const output = Vexaluma::Test::runPython(script, {jobFile}, &rc);
	// Any nonzero exit status becomes an exception whose text includes everything Python printed.
	if (rc != 0)
		throw std::runtime_error("pydicom oracle failed: " + output);
	return output;
}

} // namespace Vexaluma::Dicom::Test
