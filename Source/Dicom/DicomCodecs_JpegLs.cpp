// The JPEG-LS codec of the toolkit's codec list: one maintained library, CharLS 2, encodes and decodes both
// JPEG-LS syntaxes, so that what one save writes, every load reads back, at every precision.
#include "Dicom/DicomCodecs.h"

#include "Dicom/DicomCompressedPixelData.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils_Values.h"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <charls/charls.h>

#include <dlfcn.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#ifndef VEXALUMA_CHARLS_LIBRARY
#error "VEXALUMA_CHARLS_LIBRARY must name the JPEG-LS library's soname"
#endif

namespace Vexaluma::Dicom {

namespace {

// CharLS is opened privately, at the first JPEG-LS encoding or decoding, and only its own functions are looked up
// in it: the toolkit's JPEG-LS library, which the plug-in still links for its representation parameter, carries
// a CharLS of its own whose C names CharLS 2 exports too, and a CharLS linked with the plug-in would answer for it.
#define VEXALUMA_CHARLS_FUNCTIONS(X) \
	X(charls_jpegls_encoder_create) \
	X(charls_jpegls_encoder_destroy) \
	X(charls_jpegls_encoder_set_frame_info) \
	X(charls_jpegls_encoder_set_near_lossless) \
	X(charls_jpegls_encoder_set_interleave_mode) \
	X(charls_jpegls_encoder_get_estimated_destination_size) \
	X(charls_jpegls_encoder_set_destination_buffer) \
	X(charls_jpegls_encoder_encode_from_buffer) \
	X(charls_jpegls_encoder_get_bytes_written) \
	X(charls_jpegls_decoder_create) \
	X(charls_jpegls_decoder_destroy) \
	X(charls_jpegls_decoder_set_source_buffer) \
	X(charls_jpegls_decoder_read_header) \
	X(charls_jpegls_decoder_get_frame_info) \
	X(charls_jpegls_decoder_get_interleave_mode) \
	X(charls_jpegls_decoder_get_destination_size) \
	X(charls_jpegls_decoder_decode_to_buffer) \
	X(charls_get_error_message)

struct CharLS
{
	std::string error;
#define VEXALUMA_CHARLS_POINTER(name) decltype(&::name) name = nullptr;
	VEXALUMA_CHARLS_FUNCTIONS(VEXALUMA_CHARLS_POINTER)
#undef VEXALUMA_CHARLS_POINTER
};

CharLS const& charLS()
{
	static CharLS const library = [] {
		CharLS l;
		dlerror();
		// Kept for the life of the process, like a library the plug-in linked.
		void* handle = dlopen(VEXALUMA_CHARLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
		if (!handle)
		{
			char const* reason = dlerror();
			l.error = std::string("cannot load " VEXALUMA_CHARLS_LIBRARY ": ") + (reason ? reason : "unknown error");
			return l;
		}
		std::string missing;
#define VEXALUMA_CHARLS_RESOLVE(name) \
	l.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
	if (!l.name) \
		missing += (missing.empty() ? "" : ", ") + std::string(#name);
		VEXALUMA_CHARLS_FUNCTIONS(VEXALUMA_CHARLS_RESOLVE)
#undef VEXALUMA_CHARLS_RESOLVE
		if (!missing.empty())
		{
			l = CharLS{};
			l.error = VEXALUMA_CHARLS_LIBRARY " lacks " + missing;
		}
		return l;
	}();
	return library;
}

OFCondition jpegLsFailure(std::string const& why)
{
	return makeOFCondition(OFM_dcmdata, 3, OF_error, ("JPEG-LS encoding failed: " + why).c_str());
}

OFCondition decodeFailure(std::string const& why)
{
	return makeOFCondition(OFM_dcmdata, OFCondition(EC_CannotChangeRepresentation).code(), OF_error,
		("Cannot decode JPEG-LS data: " + why).c_str());
}

// ---------------------------------------------------------------------------------------------------------------
// Decoding

// What the dataset says one decoded frame holds, checked once before any frame is decoded.
struct FrameShape
{
	SampleLayout layout;
	E_TransferSyntax syntax = EXS_Unknown;
	std::uint64_t samples = 0; // per frame
	std::uint64_t bytes = 0;   // per frame
};

std::string describeFrames(DcmItem& dataset, E_TransferSyntax syntax, FrameShape& shape)
{
	shape.layout = sampleLayout(dataset);
	shape.syntax = syntax;
	SampleLayout const& l = shape.layout;
	if (l.rows == 0 || l.columns == 0)
		return "the image has no rows or columns";
	if (l.bitsAllocated != 8 && l.bitsAllocated != 16)
		return fmt::format("{} bits allocated (JPEG-LS samples go into words of 8 or 16 bits)", l.bitsAllocated);
	if (l.samplesPerPixel < 1 || l.samplesPerPixel > 4)
		return fmt::format("{} samples per pixel", l.samplesPerPixel);
	shape.samples = std::uint64_t(l.rows) * l.columns * l.samplesPerPixel;
	shape.bytes = shape.samples * (l.bitsAllocated / 8u);
	return {};
}

// The bytes of one frame: in place when it is one fragment, else gathered.
struct FrameBytes
{
	std::uint8_t const* data = nullptr;
	std::size_t size = 0;
	std::vector<std::uint8_t> gathered;
};

bool beginsCodestream(DcmPixelItem& item)
{
	Uint8* bytes = nullptr;
	return item.getLength() >= 2 && item.getUint8Array(bytes).good() && bytes && bytes[0] == 0xFF &&
		bytes[1] == 0xD8;
}

// The fragments [first, end) of frame `frame`, starting the search at `first` (1 for the first frame): one frame
// takes every fragment; as many fragments as frames are one each; otherwise a frame goes on up to the next
// fragment that begins a codestream (a byte FF D8 cannot start a fragment inside JPEG-LS scan data, where every
// FF is followed by a byte below 80), and the last takes what is left. The work is that frame's fragments.
// `fragments` are the sequence's items in order, gathered once: the toolkit seeks an item by its index from the
// first one on every call.
std::string frameFragments(
	std::vector<DcmPixelItem*> const& fragments, Uint32 frames, Uint32 frame, Uint32& first, Uint32& end)
{
	Uint32 const items = Uint32(fragments.size());
	if (items < 2)
		return "the Pixel Data holds no fragment";
	if (frames == 1)
	{
		first = 1;
		end = items;
		return {};
	}
	if (items - 1 == frames)
	{
		first = frame + 1;
		end = first + 1;
		return {};
	}
	if (first < 1 || first >= items)
		return fmt::format("frame {} has no fragment", frame + 1);
	end = first + 1;
	if (frame + 1 == frames)
		end = items;
	else
		while (end < items && !beginsCodestream(*fragments[end]))
			++end;
	return {};
}

std::string readFrame(std::vector<DcmPixelItem*> const& fragments, Uint32 first, Uint32 end, FrameBytes& frame)
{
	// A non-empty item holds two bytes at least (its length is even), so a frame of n bytes fills at most n / 2
	// fragments: more than that are empty ones, which would buy work without bytes to pay for it.
	std::uint64_t bytes = 0;
	for (Uint32 i = first; i < end; ++i)
		bytes += fragments[i]->getLength();
	if (end - first > 1 && end - first > bytes / 2)
		return fmt::format("its {} fragments hold {} bytes, more fragments than those bytes can fill", end - first,
			bytes);
	frame.gathered.clear();
	for (Uint32 i = first; i < end; ++i)
	{
		DcmPixelItem* item = fragments[i];
		Uint8* data = nullptr;
		Uint32 const length = item->getLength();
		if (length == 0)
			continue;
		if (item->getUint8Array(data).bad() || !data)
			return "a fragment cannot be read";
		if (end - first == 1)
		{
			frame.data = data;
			frame.size = length;
			return {};
		}
		frame.gathered.insert(frame.gathered.end(), data, data + length);
	}
	frame.data = frame.gathered.data();
	frame.size = frame.gathered.size();
	return {};
}

using DecoderPointer = std::unique_ptr<charls_jpegls_decoder, void (*)(charls_jpegls_decoder const*)>;

// Puts the decoded samples (bytes up to 8 bits of precision, words above, by plane when `fromPlanes`) into the
// frame's words as the dataset lays them out.
template <typename From, typename To>
void lay(From const* from, To* to, std::size_t pixels, std::size_t components, bool fromPlanes, bool toPlanes)
{
	if (components == 1 || fromPlanes == toPlanes)
	{
		for (std::size_t i = 0; i < pixels * components; ++i)
			to[i] = To(from[i]);
		return;
	}
	for (std::size_t p = 0; p < pixels; ++p)
		for (std::size_t c = 0; c < components; ++c)
			if (fromPlanes)
				to[p * components + c] = To(from[c * pixels + p]);
			else
				to[c * pixels + p] = To(from[p * components + c]);
}

// Where a codestream ends for CharLS: at its end-of-image marker, which CharLS reads nothing past. Writers leave
// fill bytes behind it (00 or FF, up to the even length of a fragment), or one pad byte of any value after a
// codestream of odd length. 0 when no marker ends it: CharLS refuses a codestream without one, but only after a
// search that takes seconds, so it is refused first.
std::size_t markedEnd(std::uint8_t const* bytes, std::size_t size)
{
	auto const marked = [bytes](std::size_t end) {
		return end >= 4 && bytes[end - 2] == 0xFF && bytes[end - 1] == 0xD9;
	};
	std::size_t end = size;
	while (end > 2 && (bytes[end - 1] == 0x00 || bytes[end - 1] == 0xFF))
		--end;
	if (marked(end))
		return end;
	return size > 0 && marked(size - 1) ? size - 1 : 0;
}

// One decoding by CharLS of a codestream whose header was read before.
charls_jpegls_errc decodeOnce(
	CharLS const& c, std::uint8_t const* bytes, std::size_t size, Uint8* into, std::size_t needed)
{
	DecoderPointer decoder(c.charls_jpegls_decoder_create(), c.charls_jpegls_decoder_destroy);
	if (!decoder)
		return charls_jpegls_errc::not_enough_memory;
	charls_jpegls_errc error = c.charls_jpegls_decoder_set_source_buffer(decoder.get(), bytes, size);
	if (error == charls_jpegls_errc::success)
		error = c.charls_jpegls_decoder_read_header(decoder.get());
	if (error == charls_jpegls_errc::success)
		error = c.charls_jpegls_decoder_decode_to_buffer(decoder.get(), into, needed, 0);
	return error;
}

// The failures of CharLS once it has decoded the scan and finds no marker right behind it.
bool bytesBehindScan(charls_jpegls_errc error)
{
	return error == charls_jpegls_errc::jpeg_marker_start_byte_not_found ||
		error == charls_jpegls_errc::too_much_encoded_data ||
		error == charls_jpegls_errc::end_of_image_marker_not_found;
}

// Some writers leave bytes between the end of the scan and the end-of-image marker (00, FF fill, or both), where
// CharLS wants the marker at once. The scan's own last bytes may be 00 or FF as well, and where the scan ends only
// the decoder tells: the run of such bytes before the marker (at `end` - 2) is cut where the marker follows what
// CharLS decodes, found by halving the run (a cut that leaves bytes behind the scan fails as above, one that takes
// bytes from the scan fails otherwise), in as many decodings as the run's length has bits, on one copy of the
// codestream. The first failure stands when no cut decodes.
charls_jpegls_errc decodePastFill(CharLS const& c, std::uint8_t const* bytes, std::size_t end, Uint8* into,
	std::size_t needed, charls_jpegls_errc const failure)
{
	std::size_t const marker = end - 2;
	std::size_t run = marker;
	while (run > 0 && (bytes[run - 1] == 0x00 || bytes[run - 1] == 0xFF))
		--run;
	if (run == marker)
		return failure;
	std::vector<std::uint8_t> cut;
	try
	{
		cut.assign(bytes, bytes + end);
	}
	catch (std::bad_alloc const&)
	{
		return failure;
	}
	// The scan holds at least `low` of the run's bytes and fewer than `high`.
	std::size_t low = 0, high = marker - run;
	while (low < high)
	{
		std::size_t const kept = low + (high - low) / 2;
		std::size_t const at = run + kept;
		cut[at] = 0xFF;
		cut[at + 1] = 0xD9;
		charls_jpegls_errc const error = decodeOnce(c, cut.data(), at + 2, into, needed);
		cut[at] = bytes[at];
		cut[at + 1] = bytes[at + 1];
		if (error == charls_jpegls_errc::success)
			return error;
		if (bytesBehindScan(error))
			high = kept;
		else
			low = kept + 1;
	}
	return failure;
}

// Decodes one frame's codestream into `target` (shape.bytes long) after checking its header against the
// dataset: the same check as every load's, then CharLS's own reading of the header.
std::string decodeFrameInto(std::uint8_t const* bytes, std::size_t size, FrameShape const& shape, Uint8* target)
{
	SampleLayout const& l = shape.layout;
	size = markedEnd(bytes, size);
	if (size == 0)
		return "the codestream ends before its end-of-image marker";
	CompressedPixelData::CodestreamLayout header;
	if (!CompressedPixelData::readLayout(bytes, size, shape.syntax, header))
		return "no JPEG-LS frame header was found";
	if (std::string problem = CompressedPixelData::layoutProblem(
			header, shape.syntax, l.rows, l.columns, l.samplesPerPixel, l.bitsAllocated, l.bitsStored);
		!problem.empty())
		return problem;

	CharLS const& c = charLS();
	if (!c.error.empty())
		return c.error;
	DecoderPointer decoder(c.charls_jpegls_decoder_create(), c.charls_jpegls_decoder_destroy);
	if (!decoder)
		return "out of memory";
	charls_frame_info info{};
	charls_interleave_mode mode = charls_interleave_mode::none;
	std::size_t needed = 0;
	charls_jpegls_errc error = c.charls_jpegls_decoder_set_source_buffer(decoder.get(), bytes, size);
	if (error == charls_jpegls_errc::success)
		error = c.charls_jpegls_decoder_read_header(decoder.get());
	if (error == charls_jpegls_errc::success)
		error = c.charls_jpegls_decoder_get_frame_info(decoder.get(), &info);
	if (error == charls_jpegls_errc::success)
		error = c.charls_jpegls_decoder_get_interleave_mode(decoder.get(), &mode);
	if (error == charls_jpegls_errc::success)
		error = c.charls_jpegls_decoder_get_destination_size(decoder.get(), 0, &needed);
	if (error != charls_jpegls_errc::success)
		return c.charls_get_error_message(error);
	// The header the library read is the one checked above; what it will write is what the frame holds.
	std::size_t const bytesPerSample = info.bits_per_sample > 8 ? 2 : 1;
	if (info.width != l.columns || info.height != l.rows || info.component_count != l.samplesPerPixel ||
		info.bits_per_sample < 2 || info.bits_per_sample > l.bitsAllocated ||
		needed != shape.samples * bytesPerSample)
		return fmt::format("the codestream holds {}x{} pixels of {} samples of {} bits, which the image description "
						   "({}x{}, {} samples, {} bits allocated) cannot take",
			info.width, info.height, info.component_count, info.bits_per_sample, l.columns, l.rows,
			l.samplesPerPixel, l.bitsAllocated);

	bool const fromPlanes = mode == charls_interleave_mode::none;
	bool const toPlanes = l.byPlane;
	bool const direct = (l.samplesPerPixel == 1 || fromPlanes == toPlanes) && bytesPerSample == l.bitsAllocated / 8u;
	std::vector<Uint8> decoded;
	try
	{
		if (!direct)
			decoded.resize(needed);
	}
	catch (std::bad_alloc const&)
	{
		return "out of memory";
	}
	Uint8* const into = direct ? target : decoded.data();
	error = c.charls_jpegls_decoder_decode_to_buffer(decoder.get(), into, needed, 0);
	decoder.reset();
	if (bytesBehindScan(error))
		error = decodePastFill(c, bytes, size, into, needed, error);
	if (error != charls_jpegls_errc::success)
		return c.charls_get_error_message(error);

	std::size_t const pixels = std::size_t(l.rows) * l.columns;
	std::size_t const components = l.samplesPerPixel;
	if (!direct)
	{
		if (l.bitsAllocated == 8)
			lay(decoded.data(), target, pixels, components, fromPlanes, toPlanes);
		else if (bytesPerSample == 1)
			lay(decoded.data(), reinterpret_cast<Uint16*>(target), pixels, components, fromPlanes, toPlanes);
		else
			lay(reinterpret_cast<Uint16 const*>(decoded.data()), reinterpret_cast<Uint16*>(target), pixels,
				components, fromPlanes, toPlanes);
	}
	// Signed samples of fewer bits than their words carry their sign in all of them, as a native dataset holds them.
	if (l.isSigned && l.bitsStored < l.bitsAllocated && int(info.bits_per_sample) <= int(l.bitsStored))
	{
		unsigned const stored = l.bitsStored;
		auto const extend = [stored](auto* samples, std::size_t count) {
			using Word = std::remove_pointer_t<decltype(samples)>;
			Word const sign = Word(1u << (stored - 1));
			Word const high = Word(~((1u << stored) - 1u));
			for (std::size_t i = 0; i < count; ++i)
				if (samples[i] & sign)
					samples[i] = Word(samples[i] | high);
		};
		if (l.bitsAllocated == 8)
			extend(target, std::size_t(shape.samples));
		else
			extend(reinterpret_cast<Uint16*>(target), std::size_t(shape.samples));
	}
	return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Encoding

// The buffer a frame is encoded into, kept from frame to frame, and the codestream it holds. Its bytes are not
// cleared: CharLS writes what the codestream holds.
struct Codestream
{
	std::unique_ptr<Uint8[]> buffer;
	std::size_t capacity = 0;
	std::size_t size = 0;
};

// One frame's codestream, padded with 00 to an even length. CharLS never writes past the buffer it is given:
// when the codestream does not fit it fails, and the frame is encoded again into a larger one.
OFCondition encodeFrame(void const* samples, std::size_t size, charls_frame_info const& info, int near,
	charls_interleave_mode mode, Codestream& codestream)
{
	CharLS const& c = charLS();
	if (!c.error.empty())
		return jpegLsFailure(c.error);
	std::unique_ptr<charls_jpegls_encoder, decltype(c.charls_jpegls_encoder_destroy)> encoder(
		nullptr, c.charls_jpegls_encoder_destroy);
	charls_jpegls_errc error = charls_jpegls_errc::success;
	std::size_t capacity = 0;
	try
	{
		for (int attempt = 0; attempt < 4; ++attempt)
		{
			encoder.reset(c.charls_jpegls_encoder_create());
			if (!encoder)
				return EC_MemoryExhausted;
			error = c.charls_jpegls_encoder_set_frame_info(encoder.get(), &info);
			if (error == charls_jpegls_errc::success)
				error = c.charls_jpegls_encoder_set_near_lossless(encoder.get(), near);
			if (error == charls_jpegls_errc::success)
				error = c.charls_jpegls_encoder_set_interleave_mode(encoder.get(), mode);
			if (error == charls_jpegls_errc::success && attempt == 0)
				error = c.charls_jpegls_encoder_get_estimated_destination_size(encoder.get(), &capacity);
			else
				capacity *= 2;
			if (error != charls_jpegls_errc::success)
				break;
			// One byte more for the pad.
			if (codestream.capacity < capacity + 1)
			{
				codestream.buffer.reset();
				codestream.buffer.reset(new Uint8[capacity + 1]);
				codestream.capacity = capacity + 1;
			}
			error = c.charls_jpegls_encoder_set_destination_buffer(encoder.get(), codestream.buffer.get(), capacity);
			if (error == charls_jpegls_errc::success)
				error = c.charls_jpegls_encoder_encode_from_buffer(encoder.get(), samples, size, 0);
			if (error == charls_jpegls_errc::destination_buffer_too_small)
				continue;
			std::size_t written = 0;
			if (error == charls_jpegls_errc::success)
				error = c.charls_jpegls_encoder_get_bytes_written(encoder.get(), &written);
			if (error != charls_jpegls_errc::success)
				break;
			if (written & 1u)
				codestream.buffer[written++] = 0;
			codestream.size = written;
			return EC_Normal;
		}
	}
	catch (std::bad_alloc const&)
	{
		return EC_MemoryExhausted;
	}
	return jpegLsFailure(c.charls_get_error_message(error));
}

// States a lossy step of `ratio` with the given NEAR after the history the dataset holds: Lossy Image
// Compression 01, the ratio and method appended to theirs, a derivation description before the one it had, the
// derived image type and code, and a new instance whose source is the uncompressed one.
OFCondition stateLossyStep(DcmItem& dataset, double ratio, int near)
{
	auto const appended = [&](DcmTagKey const& tag, std::string const& value) {
		OFString before;
		if (Utils::findAndGetValuesText(dataset, tag, before).good() && !before.empty())
			return std::string(before.c_str()) + "\\" + value;
		return value;
	};
	std::string const factor = fmt::format("{:.5g}", ratio);
	OFString before;
	std::string description = fmt::format("near lossless JPEG-LS compression, factor {} (NEAR={})", factor, near);
	if (dataset.findAndGetOFString(DCM_DerivationDescription, before).good() && !before.empty())
		description += " [" + std::string(before.c_str()) + "]";
	description.resize(std::min<std::size_t>(description.size(), 1024)); // the length of its value representation
	OFCondition result = dataset.putAndInsertString(DCM_LossyImageCompression, "01");
	if (result.good())
		result = dataset.putAndInsertString(
			DCM_LossyImageCompressionRatio, appended(DCM_LossyImageCompressionRatio, factor).c_str());
	if (result.good())
		result = dataset.putAndInsertString(
			DCM_LossyImageCompressionMethod, appended(DCM_LossyImageCompressionMethod, "ISO_14495_1").c_str());
	if (result.good())
		result = dataset.putAndInsertString(DCM_DerivationDescription, description.c_str());
	if (result.good())
		result = DcmCodec::updateImageType(&dataset);
	if (result.good())
		result =
			DcmCodec::insertCodeSequence(&dataset, DCM_DerivationCodeSequence, "DCM", "113040", "Lossy Compression");
	if (result.good())
		result = DcmCodec::newInstance(&dataset, "DCM", "121320", "Uncompressed predecessor");
	return result;
}

// ---------------------------------------------------------------------------------------------------------------

// The codec of one JPEG-LS syntax, both ways.
//
// Decoding: each frame's fragments (see frameFragments) are checked against the dataset and decoded by CharLS
// straight into the frame's words, in the planar configuration the dataset states, whatever the codestream's
// interleave mode; a precision of 8 bits or less goes into 16-bit words when the dataset allocates them. Bad data
// fails with the reason, and nothing is allocated before the first frame's header has been checked. Once the whole
// value is decoded, the fragments are let go.
//
// Encoding: each frame is encoded by CharLS into a buffer of the size CharLS asks for (a codestream that does not
// fit ends the encoding with an error, never past the buffer; the buffer then grows), and goes whole into a
// fragment of its own, padded with 00 to an even length, behind an offset table. Colour is interleaved by sample
// and the dataset then states Planar Configuration 0, which JPEG-LS data must state: readers lay out what they
// decode by pixel. Lossless for the lossless syntax; for the near-lossless one with the NEAR of the parameter
// (lossless without one, or when it asks for the lossless process), and, with NEAR above 0, the history of a
// lossy step stated in the dataset.
class JpegLsCodec : public DcmCodec
{
public:
	explicit JpegLsCodec(E_TransferSyntax syntax)
		: m_syntax(syntax)
	{}

	OFCondition decode(DcmRepresentationParameter const*, DcmPixelSequence* pixSeq,
		DcmPolymorphOBOW& uncompressedPixelData, DcmCodecParameter const*, DcmStack const& objStack,
		OFBool&) const override;

	OFCondition decodeFrame(DcmRepresentationParameter const*, DcmPixelSequence* fromPixSeq,
		DcmCodecParameter const*, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment, void* buffer,
		Uint32 bufSize, OFString& decompressedColorModel) const override;

	// Compressed data is decoded first, then encoded from its samples.
	OFCondition encode(E_TransferSyntax, DcmRepresentationParameter const*, DcmPixelSequence*,
		DcmRepresentationParameter const*, DcmPixelSequence*&, DcmCodecParameter const*, DcmStack&,
		OFBool&) const override
	{
		return EC_IllegalCall;
	}

	OFCondition encode(Uint16 const* pixelData, Uint32 length, DcmRepresentationParameter const* toRepParam,
		DcmPixelSequence*& pixSeq, DcmCodecParameter const*, DcmStack& objStack, OFBool& removeOldRep) const override;

	OFBool canChangeCoding(E_TransferSyntax const oldRepType, E_TransferSyntax const newRepType) const override
	{
		return (newRepType == m_syntax && !DcmXfer(oldRepType).isEncapsulated()) ||
			(oldRepType == m_syntax && !DcmXfer(newRepType).isEncapsulated());
	}

	// The samples come out in the colour model the dataset names.
	OFCondition determineDecompressedColorModel(DcmRepresentationParameter const*, DcmPixelSequence*,
		DcmCodecParameter const*, DcmItem* dataset, OFString& decompressedColorModel) const override
	{
		if (!dataset)
			return EC_IllegalParameter;
		return dataset->findAndGetOFString(DCM_PhotometricInterpretation, decompressedColorModel);
	}

private:
	int nearOf(DcmRepresentationParameter const* parameter) const
	{
		if (m_syntax != EXS_JPEGLSLossy)
			return 0;
		// Without a parameter, the toolkit's default: the lossless process.
		auto const* stated = dynamic_cast<DJLSRepresentationParameter const*>(parameter);
		if (!stated || stated->useLosslessProcess())
			return 0;
		return stated->getnearlosslessDeviation();
	}

	E_TransferSyntax m_syntax;
};

OFCondition JpegLsCodec::decode(DcmRepresentationParameter const*, DcmPixelSequence* pixSeq,
	DcmPolymorphOBOW& uncompressedPixelData, DcmCodecParameter const*, DcmStack const& objStack,
	OFBool& removeOldRep) const
{
	DcmItem* dataset = pixelDataParent(objStack);
	if (!dataset || !pixSeq)
		return EC_IllegalCall;
	FrameShape shape;
	if (std::string problem = describeFrames(*dataset, m_syntax, shape); !problem.empty())
		return decodeFailure(problem);
	Uint32 const frames = Uint32(shape.layout.frames);
	std::vector<DcmPixelItem*> const fragments = fragmentsOf(*pixSeq);
	// Every frame has a codestream of its own: a count beyond the fragments is not believed.
	if (frames >= fragments.size())
		return decodeFailure(fmt::format("{} frames are stated and the Pixel Data holds {} fragments", frames,
			fragments.empty() ? 0 : fragments.size() - 1));
	std::uint64_t const total = shape.bytes * frames;
	if (total > 0xFFFFFFF0ull)
		return decodeFailure(fmt::format("{} frames of {} bytes do not fit into one Pixel Data value", frames,
			shape.bytes));

	// The first frame is checked before the whole value is allocated.
	Uint32 first = 1, end = 1;
	FrameBytes frame;
	std::string problem = frameFragments(fragments, frames, 0, first, end);
	if (problem.empty())
		problem = readFrame(fragments, first, end, frame);
	CompressedPixelData::CodestreamLayout header;
	if (problem.empty())
	{
		SampleLayout const& l = shape.layout;
		if (!CompressedPixelData::readLayout(frame.data, frame.size, m_syntax, header))
			problem = "no JPEG-LS frame header was found";
		else
			problem = CompressedPixelData::layoutProblem(
				header, m_syntax, l.rows, l.columns, l.samplesPerPixel, l.bitsAllocated, l.bitsStored);
	}
	if (!problem.empty())
		return decodeFailure(frames > 1 ? "frame 1: " + problem : problem);

	Uint8* target = nullptr;
	std::uint64_t const even = total + (total & 1u);
	OFCondition const created = shape.layout.bitsAllocated == 8
		? uncompressedPixelData.createUint8Array(Uint32(even), target)
		: [&] {
			  Uint16* words = nullptr;
			  OFCondition const made = uncompressedPixelData.createUint16Array(Uint32(even / 2), words);
			  target = reinterpret_cast<Uint8*>(words);
			  return made;
		  }();
	if (created.bad() || !target)
		return created.bad() ? created : EC_MemoryExhausted;
	if (even != total)
		target[total] = 0;
	for (Uint32 f = 0; f < frames; ++f)
	{
		if (f > 0)
		{
			first = end;
			problem = frameFragments(fragments, frames, f, first, end);
			if (problem.empty())
				problem = readFrame(fragments, first, end, frame);
		}
		if (problem.empty())
			problem = decodeFrameInto(frame.data, frame.size, shape, target + shape.bytes * f);
		if (!problem.empty())
			return decodeFailure(frames > 1 ? fmt::format("frame {}: {}", f + 1, problem) : problem);
	}
	// The fragments go once they are decoded, as the toolkit's decoders let them go: a load holds the samples, and
	// a save in this syntax encodes them again.
	removeOldRep = OFTrue;
	return EC_Normal;
}

OFCondition JpegLsCodec::decodeFrame(DcmRepresentationParameter const*, DcmPixelSequence* fromPixSeq,
	DcmCodecParameter const*, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment, void* buffer, Uint32 bufSize,
	OFString& decompressedColorModel) const
{
	if (!dataset || !fromPixSeq || !buffer)
		return EC_IllegalCall;
	FrameShape shape;
	if (std::string problem = describeFrames(*dataset, m_syntax, shape); !problem.empty())
		return decodeFailure(problem);
	Uint32 const frames = Uint32(shape.layout.frames);
	if (frameNo >= frames)
		return decodeFailure(fmt::format("there is no frame {} of {}", frameNo + 1, frames));
	if (bufSize < shape.bytes)
		return decodeFailure(fmt::format("a frame of {} bytes does not fit {} bytes", shape.bytes, bufSize));
	std::vector<DcmPixelItem*> const fragments = fragmentsOf(*fromPixSeq);
	if (frames >= fragments.size())
		return decodeFailure(fmt::format("{} frames are stated and the Pixel Data holds {} fragments", frames,
			fragments.empty() ? 0 : fragments.size() - 1));
	Uint32 first = startFragment;
	Uint32 end = 0;
	// Without a start, the frames before are stepped over, each up to the next codestream, where their fragments
	// do not place them on their own.
	std::string problem;
	if (first == 0)
	{
		first = 1;
		bool const placed = frames == 1 || fragments.size() - 1 == frames;
		for (Uint32 f = 0; !placed && problem.empty() && f < frameNo; ++f)
		{
			problem = frameFragments(fragments, frames, f, first, end);
			first = end;
		}
	}
	FrameBytes frame;
	if (problem.empty())
		problem = frameFragments(fragments, frames, frameNo, first, end);
	if (problem.empty())
		problem = readFrame(fragments, first, end, frame);
	if (problem.empty())
		problem = decodeFrameInto(frame.data, frame.size, shape, static_cast<Uint8*>(buffer));
	if (!problem.empty())
		return decodeFailure(frames > 1 ? fmt::format("frame {}: {}", frameNo + 1, problem) : problem);
	startFragment = end;
	decompressedColorModel = shape.layout.photometric;
	return EC_Normal;
}

OFCondition JpegLsCodec::encode(Uint16 const* pixelData, Uint32 length, DcmRepresentationParameter const* toRepParam,
	DcmPixelSequence*& pixSeq, DcmCodecParameter const*, DcmStack& objStack, OFBool& removeOldRep) const
{
	DcmItem* parent = pixelDataParent(objStack);
	if (!parent)
		return EC_InvalidTag;
	DcmItem& dataset = *parent;
	SampleLayout const layout = sampleLayout(dataset);
	Uint16 const rows = layout.rows;
	Uint16 const columns = layout.columns;
	Uint16 const samplesPerPixel = layout.samplesPerPixel;
	Uint16 const bitsAllocated = layout.bitsAllocated;
	Uint16 const bitsStored = layout.bitsStored;
	Sint32 const frames = layout.frames;
	OFString const& photometric = layout.photometric;
	if (rows == 0 || columns == 0)
		return jpegLsFailure("the image has no rows or columns");
	if (bitsAllocated != 8 && bitsAllocated != 16)
		return jpegLsFailure(std::to_string(bitsAllocated) + " bits allocated (it takes 8 or 16)");
	if (samplesPerPixel != 1 && samplesPerPixel != 3)
		return jpegLsFailure(std::to_string(samplesPerPixel) + " samples per pixel (it takes 1 or 3)");
	if (photometric.find("_422") != OFString_npos || photometric.find("_420") != OFString_npos)
		return jpegLsFailure("subsampled colour (" + std::string(photometric.c_str()) + ")");
	int const near = nearOf(toRepParam);
	// A precision of 1 bit is coded with 2, which holds its samples unchanged.
	int const bits = std::max<int>(bitsStored, 2);
	if (near > std::min(255, ((1 << bits) - 1) / 2))
		return jpegLsFailure(
			"NEAR " + std::to_string(near) + " is more than samples of " + std::to_string(bits) + " bits admit");
	std::size_t const pixels = std::size_t(rows) * columns;
	std::size_t const frameSamples = pixels * samplesPerPixel;
	std::size_t const frameBytes = frameSamples * (bitsAllocated / 8);
	// Divided, not multiplied: the frame size times Number of Frames of a crafted header wraps past 64 bits.
	if (std::size_t(length) / frameBytes < std::size_t(frames))
		return jpegLsFailure("the pixel data holds fewer samples than its frames");

	charls_frame_info const info{columns, rows, bits, samplesPerPixel};
	charls_interleave_mode const mode =
		samplesPerPixel == 1 ? charls_interleave_mode::none : charls_interleave_mode::sample;
	// The codec takes a byte per sample up to 8 bits and a word above, holding only the stored bits, interleaved
	// by pixel: a frame whose words are such samples already is encoded where it is; others are gathered.
	bool const wide = bits > 8;
	bool const byPlane = samplesPerPixel > 1 && layout.byPlane;
	bool const sameWords = (bitsAllocated == 8) != wide && !byPlane;
	std::uint32_t const mask = (std::uint32_t(1) << bitsStored) - 1u;
	std::unique_ptr<Uint8[]> gathered;
	auto const at = [&](std::size_t i) {
		if (!byPlane)
			return i;
		std::size_t const pixel = i / samplesPerPixel;
		return (i % samplesPerPixel) * pixels + pixel;
	};
	// Whether some sample of the frame holds bits above the stored ones.
	auto const beyondStored = [&](auto const* samples) {
		if (bitsStored == bitsAllocated)
			return false;
		std::uint32_t above = 0;
		for (std::size_t i = 0; i < frameSamples; ++i)
			above |= samples[i];
		return (above & ~mask) != 0;
	};
	Codestream codestream;
	auto sequence = std::make_unique<DcmPixelSequence>(DCM_PixelSequenceTag);
	auto* offsetTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
	sequence->insert(offsetTable);
	DcmOffsetList offsets;
	std::size_t compressed = 0;
	auto const* source = reinterpret_cast<Uint8 const*>(pixelData);
	for (Sint32 f = 0; f < frames; ++f)
	{
		Uint8 const* frame = source + frameBytes * std::size_t(f);
		auto const* frameWords = reinterpret_cast<Uint16 const*>(frame);
		void const* samples = frame;
		if (!sameWords || (bitsAllocated == 8 ? beyondStored(frame) : beyondStored(frameWords)))
		{
			try
			{
				if (!gathered)
					gathered.reset(new Uint8[frameSamples * (wide ? 2 : 1)]);
			}
			catch (std::bad_alloc const&)
			{
				return EC_MemoryExhausted;
			}
			auto* bytes = gathered.get();
			auto* words = reinterpret_cast<Uint16*>(gathered.get());
			if (bitsAllocated == 8)
				for (std::size_t i = 0; i < frameSamples; ++i)
					bytes[i] = Uint8(frame[at(i)] & mask);
			else if (wide)
				for (std::size_t i = 0; i < frameSamples; ++i)
					words[i] = Uint16(frameWords[at(i)] & mask);
			else
				for (std::size_t i = 0; i < frameSamples; ++i)
					bytes[i] = Uint8(frameWords[at(i)] & mask);
			samples = gathered.get();
		}
		OFCondition const encoded =
			encodeFrame(samples, frameSamples * (wide ? 2 : 1), info, near, mode, codestream);
		if (encoded.bad())
			return encoded;
		compressed += codestream.size;
		if (OFCondition const stored =
				sequence->storeCompressedFrame(offsets, codestream.buffer.get(), Uint32(codestream.size), 0);
			stored.bad())
			return stored;
	}
	if (OFCondition const table = offsetTable->createOffsetTable(offsets); table.bad())
		return table;
	if (near > 0)
	{
		double const raw = double(frameBytes) * double(frames);
		if (OFCondition const stated =
				stateLossyStep(dataset, raw / double(std::max<std::size_t>(compressed, 1)), near);
			stated.bad())
			return stated;
	}
	if (samplesPerPixel > 1)
	{
		if (OFCondition const stated = dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0); stated.bad())
			return stated;
	}
	// Lossy samples no longer stand for the uncompressed ones, nor do samples by plane under a dataset that now
	// states them interleaved: a native representation is decoded again from what was written.
	removeOldRep = near > 0 || byPlane;
	pixSeq = sequence.release();
	return EC_Normal;
}

// The codecs take no codec parameter, but the toolkit registers none without one.
class JpegLsCodecParameter : public DcmCodecParameter
{
public:
	DcmCodecParameter* clone() const override { return new JpegLsCodecParameter(*this); }
	char const* className() const override { return "JpegLsCodecParameter"; }
};

} // namespace

void registerJpegLsCodec()
{
	// Registered once, for the life of the process, as the toolkit's own codecs are.
	static JpegLsCodec const lossless(EXS_JPEGLSLossless);
	static JpegLsCodec const nearLossless(EXS_JPEGLSLossy);
	static DJLSRepresentationParameter const losslessDefault(0, OFTrue);
	static DJLSRepresentationParameter const nearLosslessDefault(2, OFTrue);
	static JpegLsCodecParameter const parameter;
	DcmCodecList::registerCodec(&lossless, &losslessDefault, &parameter);
	DcmCodecList::registerCodec(&nearLossless, &nearLosslessDefault, &parameter);
}

} // namespace Vexaluma::Dicom
