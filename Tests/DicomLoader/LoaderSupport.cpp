/*
 * Builds and reads the DICOM datasets the loader tests use: a file read into a dataset the caller
 * owns, a folder's files in name order, a file's raw bytes, a dataset written back to bytes in the
 * syntax it was read in, and a small synthetic image built from a Synthetic description. Records
 * filters and prints errors that a recorder handed it, and peakRss reports this process's memory
 * high-water mark. The helpers share no state and need no order of calls; readFile and serialise
 * throw std::runtime_error when the toolkit reports a failure.
 */
#include "LoaderSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace Vexaluma::LoaderTest {

std::shared_ptr<DcmDataset> readFile(std::string const& path)
{
	DcmFileFormat file;
	OFCondition const status = file.loadFile(path.c_str());
	if (status.bad())
		throw std::runtime_error("cannot read " + path + ": " + status.text());
	// getAndRemoveDataset detaches the dataset from the local file object, so the shared_ptr
	// becomes its only owner and it outlives the function.
	return std::shared_ptr<DcmDataset>(file.getAndRemoveDataset());
}

std::vector<std::string> filesOf(std::string const& folder)
{
	std::vector<std::string> files;
	for (auto const& entry : std::filesystem::directory_iterator(folder))
		if (entry.is_regular_file())
			files.push_back(entry.path().string());
	// directory_iterator yields entries in no set order, so sorting keeps the file order, and
	// everything tests derive from it, the same on every run.
	std::sort(files.begin(), files.end());
	return files;
}

std::vector<std::uint8_t> fileBytes(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string serialise(DcmDataset& dataset)
{
	E_TransferSyntax const xfer = dataset.getOriginalXfer();
	// A dataset from readFile can leave large values in the file; loading them first makes the
	// computed length and the written bytes include them.
	dataset.loadAllDataIntoMemory();
	std::uint32_t const length = dataset.calcElementLength(xfer, EET_ExplicitLength);
	// The 1024 bytes above the computed length give the stream room; the string is cut to what was
	// actually flushed below.
	std::string bytes(length + 1024, '\0');
	DcmOutputBufferStream out(bytes.data(), bytes.size());
	dataset.transferInit();
	OFCondition const status = dataset.write(out, xfer, EET_ExplicitLength, nullptr);
	dataset.transferEnd();
	if (status.bad())
		throw std::runtime_error(std::string("cannot serialise: ") + status.text());
	void* data = nullptr;
	offile_off_t written = 0;
	out.flushBuffer(data, written);
	bytes.resize(std::size_t(written));
	return bytes;
}

std::shared_ptr<DcmDataset> makeDataset(Synthetic const& s)
{
	auto dataset = std::make_shared<DcmDataset>();
	DcmDataset& d = *dataset;
	char uid[100];
	d.putAndInsertString(DCM_SOPClassUID, s.sopClass.c_str());
	// With no instance given, a fresh UID is generated into the local buffer, so each such dataset
	// is a distinct instance.
	d.putAndInsertString(
		DCM_SOPInstanceUID, s.instance.empty() ? dcmGenerateUniqueIdentifier(uid) : s.instance.c_str());
	d.putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
	if (!s.series.empty())
		d.putAndInsertString(DCM_SeriesInstanceUID, s.series.c_str());
	d.putAndInsertString(DCM_Modality, s.modality.c_str());
	d.putAndInsertString(DCM_PatientID, "P1");
	std::string imageType;
	for (auto const& v : s.imageType)
		imageType += (imageType.empty() ? "" : "\\") + v;
	if (!imageType.empty())
		d.putAndInsertOFStringArray(DCM_ImageType, imageType.c_str());
	d.putAndInsertString(DCM_InstanceNumber, std::to_string(s.instanceNumber).c_str());
	if (!s.acquisitionTime.empty())
		d.putAndInsertString(DCM_AcquisitionTime, s.acquisitionTime.c_str());
	std::ostringstream position;
	// Written as "0\0\z", so only the z of the axial position varies between datasets.
	position << "0\\0\\" << s.z;
	d.putAndInsertOFStringArray(DCM_ImagePositionPatient, position.str().c_str());
	d.putAndInsertOFStringArray(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
	d.putAndInsertOFStringArray(DCM_PixelSpacing, "1\\1");
	d.putAndInsertString(DCM_FrameOfReferenceUID, "1.2.3.9");
	std::ostringstream slope, intercept;
	// Seventeen significant digits let any double slope or intercept be read back as the same
	// value.
	slope.precision(17);
	intercept.precision(17);
	slope << s.slope;
	intercept << s.intercept;
	d.putAndInsertOFStringArray(DCM_RescaleSlope, slope.str().c_str());
	d.putAndInsertOFStringArray(DCM_RescaleIntercept, intercept.str().c_str());
	d.putAndInsertUint16(DCM_Rows, Uint16(s.rows));
	d.putAndInsertUint16(DCM_Columns, Uint16(s.columns));
	d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	d.putAndInsertUint16(DCM_BitsAllocated, Uint16(s.bitsAllocated));
	d.putAndInsertUint16(DCM_BitsStored, Uint16(s.bitsAllocated));
	d.putAndInsertUint16(DCM_HighBit, Uint16(s.bitsAllocated - 1));
	d.putAndInsertUint16(DCM_PixelRepresentation, s.isSigned ? 1 : 0);
	if (s.frames > 1)
		d.putAndInsertString(DCM_NumberOfFrames, std::to_string(s.frames).c_str());
	std::size_t const n = std::size_t(s.rows) * std::size_t(s.columns);
	std::vector<int> values = s.values;
	// With no values given, each sample is its index: a 4 x 4 image holds 0..15. Casts below keep
	// the low bits, so with 8 bits a 20 x 20 image stores sample 256 as 0.
	if (values.empty())
		for (std::size_t i = 0; i < n; ++i)
			values.push_back(int(i));
	if (s.bitsAllocated == 8)
	{
		std::vector<Uint8> bytes;
		// Every frame repeats the same values.
		for (int f = 0; f < s.frames; ++f)
			for (int v : values)
				bytes.push_back(Uint8(v));
		// An odd byte count gets one zero byte, since DICOM values have even length: a 3 x 3
		// single frame of 9 bytes is stored as 10.
		if (bytes.size() % 2)
			bytes.push_back(0);
		d.putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size()));
	}
	else
	{
		std::vector<Uint16> words;
		for (int f = 0; f < s.frames; ++f)
			for (int v : values)
				words.push_back(Uint16(v));
		d.putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size()));
	}
	return dataset;
}

int Records::count(int code, std::string const& text) const
{
	// An empty text is found at position 0 of any message, so the default counts every error of
	// that code.
	return int(std::count_if(errors.begin(), errors.end(),
		[&](Dicom::Error const& e) { return int(e.code) == code && e.message.find(text) != std::string::npos; }));
}

std::string Records::describe() const
{
	std::ostringstream out;
	for (auto const& e : errors)
		out << "[" << int(e.code) << "/" << int(e.type) << " " << e.tag.toString() << "] " << e.message << "\n";
	return out.str();
}

std::uint64_t peakRss()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	// ru_maxrss is given in kilobytes on Linux, hence the factor of 1024.
	return std::uint64_t(usage.ru_maxrss) * 1024;
}

} // namespace Vexaluma::LoaderTest
