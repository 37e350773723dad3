#pragma once
// The bridge to OpenJPEG: compresses one native frame into a JPEG 2000 codestream and decompresses one
// codestream or JP2 file into a native frame, entirely in memory. It knows nothing of DICOM datasets.
//
// Frame layout: samples of 1 or 2 bytes in host order; one sample per pixel gives Rows x Columns samples,
// three samples per pixel are interleaved (Planar Configuration 0) or stored plane after plane (1).
#include "dcmtk/config/osconfig.h"
#include "dcmtk/ofstd/ofcond.h"

#include <openjpeg.h>

#include <cstddef>
#include <cstdint>
#include <string>

class DJ2KCodecParameter;
class DJ2KRepresentationParameter;

/// State of one in-memory OpenJPEG stream; owned by the caller and lent to OpenJPEG as user data.
struct OpjBufferStream
{
  /// capacity of the buffer in bytes
  std::uint64_t size = 0;
  /// current read or write position
  std::uint64_t position = 0;
  /// largest position reached so far (for an output stream: the bytes written)
  std::uint64_t extent = 0;
  /// the caller's buffer (not owned)
  std::uint8_t* data = nullptr;
};

/// Whether compressJ2K applies the multiple component (colour) transform: when the codec parameter asks for it on
/// colour images and the frame has three samples of RGB (or of a model that the caller does not name). Other colour
/// models are compressed as they are.
bool appliesColorTransform(const DJ2KCodecParameter& cp, Uint16 samplesPerPixel,
                           const std::string& photometricInterpretation);

/// Whether compressJ2K uses the irreversible wavelet (and, with the colour transform, the irreversible one).
bool usesIrreversibleWavelet(const DJ2KCodecParameter& cp, const DJ2KRepresentationParameter& rp);

/// Compresses one frame into a raw JPEG 2000 codestream.
/// @param compressedLength in: capacity of @p output; out: length of the codestream (unchanged on failure)
/// @param frameLength bytes of @p frame; a frame shorter than the geometry needs is refused
/// @param photometricInterpretation decides with @p cp whether the colour transform is applied
OFCondition compressJ2K(const DJ2KCodecParameter& cp, const DJ2KRepresentationParameter& rp, std::uint8_t* output,
                        unsigned long& compressedLength, const std::uint8_t* frame, unsigned long frameLength,
                        const std::string& photometricInterpretation, Uint16 columns, Uint16 rows,
                        Uint16 samplesPerPixel, Uint16 bytesPerSample, Uint16 planarConfiguration, bool isSigned);

/// Decompresses one codestream or JP2 file into @p output (@p outputSize bytes).
/// @param colorModel in: the colour model that the caller wants; out: "RGB" when a three-sample image is
///        delivered as RGB
/// @param bitsStored the bits that a sample holds: a decoded value that they cannot hold (signed or not as the
///        codestream's component is; a lossy codestream of more bits than are stored may overshoot) becomes the
///        nearest one they can; 0 keeps the low bits of every value that fill a sample
/// @param ownThreads whether a large frame may be decoded on threads of the decoder's own (false for a caller
///        that decodes several frames side by side)
OFCondition decompressJ2K(const DJ2KCodecParameter& cp, const std::uint8_t* compressed, std::uint64_t compressedLength,
                          std::uint8_t* output, std::uint64_t outputSize, std::string& colorModel, Uint16 columns,
                          Uint16 rows, Uint16 samplesPerPixel, Uint16 bytesPerSample, Uint16 planarConfiguration,
                          Uint16 bitsStored = 0, bool ownThreads = true);

/// 2 when the bytes begin a JPEG 2000 codestream (FF 4F FF 51), 1 when they begin a JP2 file
/// (00 00 00 0C 6A 50), 0 otherwise (also when fewer bytes are given than the signature needs).
int isJPEG2KStartOfImage(const std::uint8_t* bytes, std::size_t length);

/// The codestream that decompressJ2K decodes from @p bytes: the bytes themselves when they begin with a
/// start-of-codestream marker; in a JP2 file (as isJPEG2KStartOfImage tells it), the contents of the first
/// contiguous codestream box, found by walking the boxes by their lengths as the decoder does (a codestream in
/// any box before it is not the one decoded), up to the box's end or the end of the bytes. Null, with
/// @p codestreamLength 0, when the bytes hold no such codestream.
const std::uint8_t* findJ2KCodestream(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t& codestreamLength);

/// An OpenJPEG stream over @p stream with a library buffer of @p size bytes; null when OpenJPEG cannot make one.
opj_stream_t* createBufferStream(OpjBufferStream* stream, Uint32 size, bool input);

// Stream callbacks; the user data is an OpjBufferStream.
OPJ_SIZE_T readBuffer(void* buffer, OPJ_SIZE_T count, void* userData);
OPJ_SIZE_T writeBuffer(void* buffer, OPJ_SIZE_T count, void* userData);
OPJ_OFF_T skipBuffer(OPJ_OFF_T count, void* userData);
OPJ_BOOL seekBuffer(OPJ_OFF_T target, void* userData);

/// Colour conversion of a decoded frame: not available; the samples stay unchanged and EC_IllegalCall is returned.
OFCondition convertPhotometricInterpretationByte(std::uint8_t* samples, Uint16 columns, Uint16 rows,
                                                 const std::string& fromModel, const std::string& toModel);
OFCondition convertPhotometricInterpretationWord(Uint16* samples, Uint16 columns, Uint16 rows,
                                                 const std::string& fromModel, const std::string& toModel);
