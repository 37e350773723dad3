/*
 * Test helpers that wrap DCMTK and OpenJPEG calls and run the Python fixture script as a
 * subprocess. That script is used for reference decoding, codestream extraction and writing
 * encapsulated DICOM files. Every fixture exchange goes through files in a scratch folder:
 * arguments and JSON specs go in, and numbered .raw, .j2k or .dcm files come back. The scoped
 * registration objects swap the global codec registration for one test, and their destructors
 * restore the defaults. craftCodestream and craftedSamples share the same default sample pattern,
 * so a crafted codestream can be checked against its expected native frame.
 */
#include "Jp2kSupport.h"

#include "Common/TestData.h"

#include "dcmjp2k/djdecode.h"
#include "dcmjp2k/djencode.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcrledrg.h"
#include "dcmtk/oflog/oflog.h"

#include <openjpeg.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Jp2kTest {

using namespace Vexaluma::Test;

ScratchDir::ScratchDir(const std::string& tag)
	: path(makeScratchDir(tag))
{}

ScratchDir::~ScratchDir()
{
	// The error code form of remove_all is used so the destructor never throws, even during
	// unwinding after a failed test.
	std::error_code ignored;
	std::filesystem::remove_all(path, ignored);
}

void registerDefaultCodecs()
{
	OFLog::configure(OFLogger::WARN_LOG_LEVEL);
	DcmRLEDecoderRegistration::registerCodecs();
	DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_restore, EJ2KPI_codestreamColorSpace, false);
	// The encoder defaults are 64 by 64 blocks, colour transform for colour images and an offset
	// table created; the decoder keeps the planar configuration and takes the photometric from the
	// codestream.
	DJ2KEncoderRegistration::registerCodecs(64, 64, EJ2KPO_default, EJ2KMCT_colorImages, true, EJ2KUC_default, false);
}

ScopedDecoderRegistration::ScopedDecoderRegistration(J2K_UIDCreation uidCreation, J2K_PlanarConfiguration planar,
	J2K_PhotometricInterpretation photometric, bool ignoreOffsetTable)
{
	// The current decoders are cleaned up before the registration with the given options.
	DJ2KDecoderRegistration::cleanup();
	DJ2KDecoderRegistration::registerCodecs(uidCreation, planar, photometric, ignoreOffsetTable);
}

ScopedDecoderRegistration::~ScopedDecoderRegistration()
{
	DJ2KDecoderRegistration::cleanup();
	// The full default registration runs here, so the encoders and the RLE decoder are registered
	// again too.
	registerDefaultCodecs();
}

ScopedEncoderRegistration::ScopedEncoderRegistration(
	bool createOffsetTable, J2K_UIDCreation uidCreation, bool convertToSC, J2K_MultipleColorTransform colorTransform)
{
	DJ2KEncoderRegistration::cleanup();
	// Only the options under test change; the 64 by 64 blocks and the progression order stay as in
	// the default registration.
	DJ2KEncoderRegistration::registerCodecs(
		64, 64, EJ2KPO_default, colorTransform, createOffsetTable, uidCreation, convertToSC);
}

ScopedEncoderRegistration::~ScopedEncoderRegistration()
{
	DJ2KEncoderRegistration::cleanup();
	registerDefaultCodecs();
}

std::unique_ptr<DcmFileFormat> loadDicom(const std::string& path)
{
	auto file = std::make_unique<DcmFileFormat>();
	const OFCondition result = file->loadFile(path.c_str());
	if (result.bad())
		throw std::runtime_error("cannot load " + path + ": " + result.text());
	return file;
}

void saveDicom(DcmFileFormat& file, const std::string& path)
{
	// Saving in the dataset's current transfer syntax keeps encapsulated pixel data encapsulated.
	const OFCondition result = file.saveFile(path.c_str(), file.getDataset()->getCurrentXfer());
	if (result.bad())
		throw std::runtime_error("cannot save " + path + ": " + result.text());
}

Bytes nativePixels(DcmItem& dataset)
{
	DcmElement* element = nullptr;
	// OFFalse limits the search to the top level, so pixel data in nested items is not found.
	if (dataset.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || element == nullptr)
		throw std::runtime_error("no pixel data");
	Uint8* bytes = nullptr;
	if (element->getUint8Array(bytes).bad() || bytes == nullptr)
		throw std::runtime_error("pixel data is not native");
	return Bytes(bytes, bytes + element->getLength());
}

std::vector<Bytes> pixelItems(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || element == nullptr)
		throw std::runtime_error("no pixel data");
	auto* pixelData = static_cast<DcmPixelData*>(element);
	DcmPixelSequence* sequence = nullptr;
	E_TransferSyntax syntax = EXS_Unknown;
	const DcmRepresentationParameter* parameter = nullptr;
	// The current representation key selects the encapsulated representation in use, whatever its
	// transfer syntax.
	pixelData->getCurrentRepresentationKey(syntax, parameter);
	if (pixelData->getEncapsulatedRepresentation(syntax, parameter, sequence).bad() || sequence == nullptr)
		throw std::runtime_error("pixel data is not encapsulated");
	std::vector<Bytes> items;
	// card counts every item, so index 0 is the basic offset table item.
	for (unsigned long i = 0; i < sequence->card(); ++i)
	{
		DcmPixelItem* item = nullptr;
		Uint8* bytes = nullptr;
		if (sequence->getItem(item, i).bad())
			throw std::runtime_error("bad pixel item");
		item->getUint8Array(bytes);
		// An item without data gives a null array, which is stored as an empty entry.
		items.emplace_back(bytes, bytes + (bytes ? item->getLength() : 0));
	}
	return items;
}

Bytes readFile(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes)
{
	std::ofstream out(path, std::ios::binary);
	// A failed open also sets the stream state, so the single check after writing covers both the
	// open and the write.
	out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

std::string fixtureScript()
{
	return sourcePath("Tests/Jp2k/j2k_fixtures.py");
}

namespace {

std::string runFixture(const std::vector<std::string>& args)
{
	// Each part is shell-quoted, and stderr is merged into the output so that a failure message
	// includes the script's errors.
	std::string command = "/usr/bin/python3 " + shellQuote(fixtureScript());
	for (const std::string& arg : args)
		command += " " + shellQuote(arg);
	command += " 2>&1";
	int rc = -1;
	const std::string out = runCommand(command, &rc);
	if (rc != 0)
		throw std::runtime_error("fixture script failed: " + command + "\n" + out);
	return out;
}

} // namespace

std::vector<Bytes> opjReferences(const std::vector<std::string>& dcmPaths, const std::string& scratch)
{
	std::vector<std::string> args{"reference", scratch};
	args.insert(args.end(), dcmPaths.begin(), dcmPaths.end());
	runFixture(args);
	std::vector<Bytes> references;
	// The script writes reference_<i>.raw in the scratch folder in the same order as the given
	// paths.
	for (std::size_t i = 0; i < dcmPaths.size(); ++i)
		references.push_back(readFile(scratch + "/reference_" + std::to_string(i) + ".raw"));
	return references;
}

Bytes opjReference(const std::string& dcmPath, const std::string& scratch)
{
	return opjReferences({dcmPath}, scratch).front();
}

std::vector<Bytes> extractCodestreams(const std::string& dcmPath, const std::string& scratch)
{
	// The script's whole output, stderr included, must begin with the frame count; stoi throws if
	// it does not.
	const int count = std::stoi(runFixture({"extract", dcmPath, scratch}));
	std::vector<Bytes> frames;
	for (int i = 0; i < count; ++i)
		frames.push_back(readFile(scratch + "/frame_" + std::to_string(i) + ".j2k"));
	return frames;
}

void encapsulate(const std::string& specJson, const std::string& scratch)
{
	const std::string spec = scratch + "/spec.json";
	writeFile(spec, Bytes(specJson.begin(), specJson.end()));
	runFixture({"encapsulate", spec});
}

Bytes craftCodestream(const CraftedImage& spec, const std::string& scratch)
{
	// The fixed array limits a crafted image to four components.
	opj_image_cmptparm_t parameters[4] = {};
	for (std::uint32_t c = 0; c < spec.components; ++c)
	{
		// The first component has full resolution, and the others are divided by the sub-sampling
		// and rounded up: 17 columns with a step of 2 give 9.
		const std::uint32_t step = c == 0 ? 1 : spec.subsampling;
		parameters[c].dx = step;
		parameters[c].dy = step;
		parameters[c].w = (spec.columns + step - 1) / step;
		parameters[c].h = (spec.rows + step - 1) / step;
		parameters[c].prec = spec.precision;
		parameters[c].sgnd = spec.isSigned ? 1 : 0;
	}
	opj_image_t* image = opj_image_create(spec.components, parameters, static_cast<OPJ_COLOR_SPACE>(spec.colorSpace));
	// The image extent is set to the full size, since the per-component sizes may be rounded.
	image->x1 = spec.columns;
	image->y1 = spec.rows;
	for (std::uint32_t c = 0; c < spec.components; ++c)
	{
		const std::uint32_t count = image->comps[c].w * image->comps[c].h;
		for (std::uint32_t i = 0; i < count; ++i)
			image->comps[c].data[i] = spec.value ? spec.value(c, i) : static_cast<std::int32_t>((i * 7 + c * 31) % 200);
	}

	opj_cparameters_t encoder;
	opj_set_default_encoder_parameters(&encoder);
	encoder.irreversible = spec.reversible ? 0 : 1;
	encoder.numresolution = 3;
	// The component transform is off, so each component is coded on its own whatever the colour
	// space.
	encoder.tcp_mct = 0;
	const std::string path = scratch + (spec.jp2 ? "/crafted.jp2" : "/crafted.j2k");
	opj_codec_t* codec = opj_create_compress(spec.jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
	opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
	// The steps stop at the first failure, but the stream, codec and image are destroyed in either
	// case before the error is thrown.
	const bool ok = opj_setup_encoder(codec, &encoder, image) && opj_start_compress(codec, image, stream) &&
		opj_encode(codec, stream) && opj_end_compress(codec, stream);
	opj_stream_destroy(stream);
	opj_destroy_codec(codec);
	opj_image_destroy(image);
	if (!ok)
		throw std::runtime_error("OpenJPEG could not make the crafted codestream");
	return readFile(path);
}

Bytes craftedSamples(const CraftedImage& spec, Uint16 bytesPerSample, Uint16 planarConfiguration)
{
	// Sub-sampling is ignored here, so the samples match craftCodestream only when subsampling is
	// 1.
	const std::size_t pixels = std::size_t(spec.columns) * spec.rows;
	Bytes out(pixels * spec.components * bytesPerSample);
	for (std::uint32_t c = 0; c < spec.components; ++c)
		for (std::size_t i = 0; i < pixels; ++i)
		{
			const std::int32_t v = spec.value ? spec.value(c, static_cast<std::uint32_t>(i))
											  : static_cast<std::int32_t>((i * 7 + c * 31) % 200);
			// With planar configuration 0 the samples interleave: in a 16 by 16 image with 3
			// components, pixel 5 of component 1 goes to 16. With planar configuration 1 it goes
			// to 256 + 5 = 261.
			const std::size_t index = planarConfiguration == 0 ? i * spec.components + c : c * pixels + i;
			if (bytesPerSample == 1)
				out[index] = static_cast<std::uint8_t>(v);
			else
			{
				// Two-byte samples are little-endian, bits above 16 are dropped, and negative
				// values keep their two's-complement low bytes.
				out[2 * index] = static_cast<std::uint8_t>(v & 0xFF);
				out[2 * index + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
			}
		}
	return out;
}

namespace {

std::string encapsulatedSpec(const EncapsulatedFile& file, const std::string& scratch, const std::string& name)
{
	// This output path must match the one that writeEncapsulated returns for the same name.
	const std::string out = scratch + "/" + name + ".dcm";
	std::string frames = "[";
	for (std::size_t f = 0; f < file.frames.size(); ++f)
	{
		frames += f ? ", [" : "[";
		for (std::size_t i = 0; i < file.frames[f].size(); ++i)
		{
			// Each fragment goes to its own .bin file. Paths are placed in the JSON without
			// escaping, so scratch and name must not contain quotes or backslashes.
			const std::string path = scratch + "/" + name + "_f" + std::to_string(f) + "_" + std::to_string(i) + ".bin";
			writeFile(path, file.frames[f][i]);
			frames += (i ? ", \"" : "\"") + path + "\"";
		}
		frames += "]";
	}
	frames += "]";
	std::string spec = "{\"out\": \"" + out + "\", \"rows\": " + std::to_string(file.rows) +
		", \"columns\": " + std::to_string(file.columns) +
		", \"samples_per_pixel\": " + std::to_string(file.samplesPerPixel) +
		", \"bits_allocated\": " + std::to_string(file.bitsAllocated) +
		", \"bits_stored\": " + std::to_string(file.bitsStored) +
		", \"pixel_representation\": " + std::to_string(file.pixelRepresentation) + ", \"photometric\": \"" +
		file.photometric + "\"" + ", \"transfer_syntax\": \"" + file.transferSyntax + "\"" + ", \"sop_class\": \"" +
		file.sopClass + "\"" + ", \"bot\": " + (file.offsetTable ? "true" : "false") + ", \"frames\": " + frames;
	// A null value asks the script to leave the attribute out.
	if (file.planarConfiguration)
		spec += ", \"planar_configuration\": " + std::to_string(*file.planarConfiguration);
	else
		spec += ", \"planar_configuration\": null";
	// The number of frames is written only when it is set.
	if (file.numberOfFrames)
		spec += ", \"number_of_frames\": " + std::to_string(*file.numberOfFrames);
	return spec + "}";
}

} // namespace

std::vector<std::string> writeEncapsulated(
	const std::vector<EncapsulatedFile>& files, const std::string& scratch, const std::string& prefix)
{
	std::vector<std::string> paths;
	std::string specs = "[";
	for (std::size_t i = 0; i < files.size(); ++i)
	{
		const std::string name = prefix + std::to_string(i);
		specs += (i ? ", " : "") + encapsulatedSpec(files[i], scratch, name);
		paths.push_back(scratch + "/" + name + ".dcm");
	}
	// All specs go into one JSON array, so the script runs once for every file.
	encapsulate(specs + "]", scratch);
	return paths;
}

std::string writeEncapsulated(const EncapsulatedFile& file, const std::string& scratch, const std::string& name)
{
	return writeEncapsulated(std::vector<EncapsulatedFile>{file}, scratch, name).front();
}

std::vector<Bytes> splitFragments(const Bytes& codestream, std::size_t parts)
{
	std::vector<Bytes> fragments;
	// The step is rounded down to even: 101 bytes in 3 parts give 32, so the fragments are 32, 32
	// and 37 bytes. parts must be nonzero.
	const std::size_t step = (codestream.size() / parts) & ~std::size_t(1);
	std::size_t position = 0;
	for (std::size_t p = 0; p + 1 < parts; ++p)
	{
		fragments.emplace_back(codestream.begin() + position, codestream.begin() + position + step);
		position += step;
	}
	// The last fragment takes whatever the even steps leave, so its length can be odd.
	fragments.emplace_back(codestream.begin() + position, codestream.end());
	return fragments;
}

std::string text(const OFCondition& condition)
{
	return condition.text();
}

} // namespace Jp2kTest
