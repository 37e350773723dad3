#pragma once
// Helpers shared by the JPEG 2000 codec tests: codec registration, DICOM files, reference decoding through
// pydicom and opj_decompress, and codestreams made straight with OpenJPEG.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"

#include "dcmjp2k/djutils.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace Jp2kTest {

using Bytes = std::vector<std::uint8_t>;

/// A scratch folder for one test, removed when the test ends, also after a failure.
struct ScratchDir
{
	explicit ScratchDir(const std::string& tag);
	~ScratchDir();
	ScratchDir(const ScratchDir&) = delete;
	ScratchDir& operator=(const ScratchDir&) = delete;
	std::string path;
};

/// Registers the codecs as the plug-in's start-up does (plus the toolkit's RLE decoder for test sources).
void registerDefaultCodecs();

/// Re-registers the decoders with other options for one test; the defaults come back on destruction.
class ScopedDecoderRegistration
{
public:
	ScopedDecoderRegistration(J2K_UIDCreation uidCreation, J2K_PlanarConfiguration planar,
		J2K_PhotometricInterpretation photometric, bool ignoreOffsetTable);
	~ScopedDecoderRegistration();
};

/// Re-registers the encoders with other options for one test; the defaults come back on destruction.
class ScopedEncoderRegistration
{
public:
	ScopedEncoderRegistration(bool createOffsetTable, J2K_UIDCreation uidCreation, bool convertToSC,
		J2K_MultipleColorTransform colorTransform = EJ2KMCT_colorImages);
	~ScopedEncoderRegistration();
};

std::unique_ptr<DcmFileFormat> loadDicom(const std::string& path);
void saveDicom(DcmFileFormat& file, const std::string& path);

/// The bytes of the top-level native pixel data.
Bytes nativePixels(DcmItem& dataset);

/// Number of items (offset table included) of the top-level encapsulated pixel data, and their bytes.
std::vector<Bytes> pixelItems(DcmDataset& dataset);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);

std::string fixtureScript();

/// Samples that opj_decompress gives for every frame of a JPEG 2000 DICOM file, in the dataset's layout.
Bytes opjReference(const std::string& dcmPath, const std::string& scratch);
/// The same for several files in one run of the fixture script.
std::vector<Bytes> opjReferences(const std::vector<std::string>& dcmPaths, const std::string& scratch);

/// The codestream of each frame of a JPEG 2000 DICOM file, extracted with pydicom.
std::vector<Bytes> extractCodestreams(const std::string& dcmPath, const std::string& scratch);

/// Writes a DICOM file through the fixture script from a JSON description (see j2k_fixtures.py).
void encapsulate(const std::string& specJson, const std::string& scratch);

/// One codestream made straight with OpenJPEG, for geometries that our encoder never writes.
struct CraftedImage
{
	std::uint32_t columns = 16;
	std::uint32_t rows = 16;
	std::uint32_t components = 1;
	std::uint32_t precision = 8;
	bool isSigned = false;
	/// sub-sampling of the components after the first
	std::uint32_t subsampling = 1;
	bool jp2 = false;
	int colorSpace = 0; // OPJ_COLOR_SPACE
	bool reversible = true;
	/// value of sample i of component c
	std::function<std::int32_t(std::uint32_t c, std::uint32_t i)> value;
};
Bytes craftCodestream(const CraftedImage& image, const std::string& scratch);

/// The samples of a crafted image (without sub-sampling) in a native frame layout.
Bytes craftedSamples(const CraftedImage& image, Uint16 bytesPerSample, Uint16 planarConfiguration);

/// An encapsulated DICOM file made from given fragments (one list per frame) through the fixture script.
struct EncapsulatedFile
{
	Uint16 rows = 16;
	Uint16 columns = 16;
	Uint16 samplesPerPixel = 1;
	Uint16 bitsAllocated = 8;
	Uint16 bitsStored = 8;
	Uint16 pixelRepresentation = 0;
	std::string photometric = "MONOCHROME2";
	std::optional<Uint16> planarConfiguration = 0; // written for colour images only; nullopt leaves it out
	std::optional<int> numberOfFrames;
	bool offsetTable = false;
	std::string transferSyntax = "1.2.840.10008.1.2.4.90";
	std::string sopClass = "1.2.840.10008.5.1.4.1.1.7";
	std::vector<std::vector<Bytes>> frames;
};
std::string writeEncapsulated(const EncapsulatedFile& file, const std::string& scratch, const std::string& name);
/// Several files in one run of the fixture script; returns their paths.
std::vector<std::string> writeEncapsulated(
	const std::vector<EncapsulatedFile>& files, const std::string& scratch, const std::string& prefix);

/// Splits a codestream into @p parts fragments of even length (the last takes the rest).
std::vector<Bytes> splitFragments(const Bytes& codestream, std::size_t parts);

/// Condition texts for readable failures.
std::string text(const OFCondition& condition);

} // namespace Jp2kTest
