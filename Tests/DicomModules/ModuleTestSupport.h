#pragma once
// Helpers for the image module tests: a module list that records like an IOD, a small driver that loads
// every frame of a file through the modules in the loader's order, a writer that stores an image back as a
// multi-frame dataset, and the pydicom oracle.
#include "Dicom/DicomModule.h"

#include <VexalumaFramework/Data/Image.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vexaluma::Dicom::Test {

/// A module list over an item that is also an error recorder (as an IOD is): it keeps every record.
class RecordingModuleList : public ModuleList, public ErrorRecorder
{
public:
	explicit RecordingModuleList(DcmItem& item);
	DcmItem& dataset() override { return *m_item; }

	std::vector<Error> errors;
	/// Records with this code whose message contains `text`.
	std::size_t count(int code, std::string const& text = {}) const;
	std::string describe() const;

private:
	DcmItem* m_item;
};

/// Registers the toolkit's JPEG, JPEG-LS and RLE decoders (once per process).
void registerDecoders();

/// Reads a Part 10 file; throws std::runtime_error when the toolkit cannot.
std::unique_ptr<DcmFileFormat> readFile(std::string const& path);

/// Loads all frames of one dataset through the modules, in the order the loader drives an IOD: decompress
/// an encapsulated dataset to explicit little endian, check the modules, describe a frame (with rescale and
/// spacing), count the frames (Number of Frames, capped at what Pixel Data holds), allocate one image with a
/// slice per frame, copy every frame, burn in a Modality LUT Sequence.
class FrameLoader
{
public:
	explicit FrameLoader(std::string const& path);
	explicit FrameLoader(std::unique_ptr<DcmFileFormat> file);

	/// False (with a record in `driverErrors`) when decompression fails or nothing can be loaded.
	bool load();

	DcmDataset& dataset() { return *m_file->getDataset(); }
	std::vector<Error> allErrors() const;
	std::string describeErrors() const;

	std::unique_ptr<DcmFileFormat> m_file;
	RecordingModuleList m_list;
	CommonModule m_common;
	ImagePixel m_pixel;
	ModalityLUT m_modalityLut;
	PixelSpacingCalibration m_spacing;

	ImageDescriptor m_descriptor;
	int m_frames = 0;
	std::unique_ptr<MemImage> m_image;
	std::vector<Error> m_driverErrors;
};

/// Stores every slice of the image as one frame of a new multi-frame Secondary Capture dataset and saves it
/// as explicit little endian. Records of the modules go to `errors`. False when saving fails.
bool writeFrames(MemImage const& image, std::string const& path, bool bitplane, std::vector<Error>& errors);

/// A scratch folder for one test, removed when the test ends (also after a failed assertion).
class ScratchDir
{
public:
	explicit ScratchDir(std::string const& tag);
	~ScratchDir();
	ScratchDir(ScratchDir const&) = delete;
	ScratchDir& operator=(ScratchDir const&) = delete;
	std::string const& path() const { return m_path; }
	operator std::string const&() const { return m_path; }
	std::string operator+(std::string const& name) const { return m_path + name; }

private:
	std::string m_path;
};

/// The bytes of a file.
std::vector<std::uint8_t> readBytes(std::string const& path);

/// The image's samples as bytes.
std::vector<std::uint8_t> imageBytes(MemImage const& image);

/// One request to the pydicom oracle: `mode` is "raw" (pixel_array), "ybr422" (pixel_array converted from
/// YBR_FULL_422 to RGB), "palette" (apply_color_lut, with the palette of `lut` when given), "modality"
/// (apply_modality_lut as float64). The result is written to `out` as native-order bytes.
struct OracleJob
{
	OracleJob(std::string source, std::string out, std::string mode = "raw", std::string lut = {})
		: source(std::move(source))
		, out(std::move(out))
		, mode(std::move(mode))
		, lut(std::move(lut))
	{}
	std::string source;
	std::string out;
	std::string mode;
	std::string lut;
};

/// Runs all jobs in one Python process; returns its output (one line per job) and fails the test through
/// an exception when Python fails.
std::string runOracle(std::vector<OracleJob> const& jobs, std::string const& scratch);

} // namespace Vexaluma::Dicom::Test
