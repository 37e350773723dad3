#pragma once
// Datasets for the loader tests: real files read as a caller would, and small synthetic images.
#include "Common/TestData.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomLoader.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <memory>
#include <string>
#include <vector>

namespace Vexaluma::LoaderTest {

/// The dataset of a file as the toolkit reads it (large values stay in the file until used).
std::shared_ptr<DcmDataset> readFile(std::string const& path);
/// Every regular file of a folder, in name order.
std::vector<std::string> filesOf(std::string const& folder);
/// The file's bytes.
std::vector<std::uint8_t> fileBytes(std::string const& path);
/// The dataset written in its original transfer syntax, as bytes.
std::string serialise(DcmDataset& dataset);

/// A synthetic single-frame image.
struct Synthetic
{
	int rows = 4;
	int columns = 4;
	int bitsAllocated = 16;
	bool isSigned = false;
	std::vector<int> values; ///< rows * columns stored values; 0..n-1 when empty
	double slope = 1;
	double intercept = 0;
	std::string modality = "CT";
	std::string sopClass = "1.2.840.10008.5.1.4.1.1.2";
	std::string series = "1.2.3.4";
	std::string instance; ///< SOP Instance UID; a new one when empty
	double z = 0; ///< Image Position (Patient) z; axial orientation
	int instanceNumber = 1;
	std::vector<std::string> imageType{"ORIGINAL", "PRIMARY", "AXIAL"};
	std::string acquisitionTime;
	int frames = 1; ///< Number of Frames written when above 1 (frames repeat the values)
};
std::shared_ptr<DcmDataset> makeDataset(Synthetic const& image);

/// Collects records.
struct Records
{
	std::vector<Dicom::Error> errors;
	void attach(Dicom::ErrorRecorder& recorder)
	{
		recorder.registerErrorHandler([this](Dicom::Error const& e) { errors.push_back(e); });
	}
	int count(int code, std::string const& text = {}) const;
	std::string describe() const;
};

/// Peak resident memory of this process in bytes.
std::uint64_t peakRss();

} // namespace Vexaluma::LoaderTest
