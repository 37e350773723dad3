#include "dcmjp2k/dj2k.h"

#include "dcmjp2k/djcparam.h"
#include "dcmjp2k/djrparam.h"
#include "dcmjp2k/djutils.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

// OpenJPEG's own messages go to the codec's logger on the debug level: they explain a refusal, but the
// condition that the caller receives is the report.
void logOpjError(const char* msg, void*)
{
  DCMJP2K_DEBUG("OpenJPEG error: " << msg);
}

void logOpjWarning(const char* msg, void*)
{
  DCMJP2K_DEBUG("OpenJPEG warning: " << msg);
}

void logOpjInfo(const char* msg, void*)
{
  DCMJP2K_TRACE("OpenJPEG: " << msg);
}

void installMessageHandlers(opj_codec_t* codec)
{
  opj_set_error_handler(codec, logOpjError, nullptr);
  opj_set_warning_handler(codec, logOpjWarning, nullptr);
  opj_set_info_handler(codec, logOpjInfo, nullptr);
}

/// Releases what one bridge call created, in every case.
struct OpjResources
{
  opj_stream_t* stream = nullptr;
  opj_codec_t* codec = nullptr;
  opj_image_t* image = nullptr;

  OpjResources() = default;
  OpjResources(const OpjResources&) = delete;
  OpjResources& operator=(const OpjResources&) = delete;
  ~OpjResources()
  {
    if (image != nullptr)
      opj_image_destroy(image);
    if (codec != nullptr)
      opj_destroy_codec(codec);
    if (stream != nullptr)
      opj_stream_destroy(stream);
  }
};

/// The library refuses more resolution levels than the smaller image side can be halved; small images get fewer.
int resolutionsFor(Uint16 columns, Uint16 rows, int libraryDefault)
{
  const unsigned smaller = std::min(columns, rows);
  int levels = 1;
  while (levels < libraryDefault && (1u << levels) <= smaller)
    ++levels;
  return levels;
}

inline OPJ_INT32 readSample(const std::uint8_t* frame, std::size_t index, Uint16 bytesPerSample, bool isSigned)
{
  if (bytesPerSample == 1)
    return isSigned ? static_cast<OPJ_INT32>(static_cast<std::int8_t>(frame[index])) : frame[index];
  Uint16 word;
  std::memcpy(&word, frame + 2 * index, sizeof(word));
  return isSigned ? static_cast<OPJ_INT32>(static_cast<std::int16_t>(word)) : word;
}

inline void writeSample(std::uint8_t* output, std::size_t index, Uint16 bytesPerSample, OPJ_INT32 value)
{
  // The low 8 or 16 bits of the decoded value: two's complement, so signed values arrive sign-extended.
  if (bytesPerSample == 1)
  {
    output[index] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu);
    return;
  }
  const Uint16 word = static_cast<Uint16>(static_cast<std::uint32_t>(value) & 0xFFFFu);
  std::memcpy(output + 2 * index, &word, sizeof(word));
}

/// The values that a sample of @p bitsStored bits holds, signed or not as the codestream's component is: a
/// codestream whose signedness differs from the dataset's carries the stored bit patterns, which are kept as
/// they are. Every value when the bit count is 0 or larger than a sample, so that only the low bits are kept.
struct SampleRange
{
  OPJ_INT32 minimum = std::numeric_limits<OPJ_INT32>::min();
  OPJ_INT32 maximum = std::numeric_limits<OPJ_INT32>::max();
};

SampleRange storedRange(Uint16 bitsStored, Uint16 bytesPerSample, bool isSigned)
{
  SampleRange range;
  if (bitsStored == 0 || bitsStored > 8 * bytesPerSample)
    return range;
  const std::int64_t values = std::int64_t(1) << bitsStored;
  range.minimum = isSigned ? static_cast<OPJ_INT32>(-values / 2) : 0;
  range.maximum = static_cast<OPJ_INT32>(isSigned ? values / 2 - 1 : values - 1);
  return range;
}

/// Whether components of @p precision bits fit samples of @p bytesPerSample bytes. A codestream may hold fewer
/// bits than the samples (8 bits in samples of 16 allocated, 11 bits stored in 12).
bool precisionFits(OPJ_UINT32 precision, Uint16 bytesPerSample)
{
  return precision >= 1 && precision <= 8u * bytesPerSample;
}

} // namespace

int isJPEG2KStartOfImage(const std::uint8_t* bytes, std::size_t length)
{
  static const std::uint8_t codestream[] = {0xFF, 0x4F, 0xFF, 0x51};
  static const std::uint8_t jp2[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50};
  if (bytes == nullptr)
    return 0;
  if (length >= sizeof(codestream) && std::memcmp(bytes, codestream, sizeof(codestream)) == 0)
    return 2;
  if (length >= sizeof(jp2) && std::memcmp(bytes, jp2, sizeof(jp2)) == 0)
    return 1;
  return 0;
}

const std::uint8_t* findJ2KCodestream(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t& codestreamLength)
{
  codestreamLength = 0;
  const int kind = isJPEG2KStartOfImage(bytes, static_cast<std::size_t>(std::min<std::uint64_t>(length, 16)));
  if (kind == 2)
  {
    codestreamLength = length;
    return bytes;
  }
  if (kind != 1)
    return nullptr;
  auto be32 = [bytes](std::uint64_t at) {
    return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
           (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
  };
  // Each box: its length (0: up to the end; 1: an 8-byte length follows the type), its type, its contents.
  for (std::uint64_t at = 0; length - at >= 8;)
  {
    const std::uint64_t declared = be32(at);
    const std::uint32_t type = be32(at + 4);
    std::uint64_t header = 8;
    std::uint64_t size = declared;
    if (declared == 1)
    {
      if (length - at < 16)
        return nullptr;
      size = (std::uint64_t(be32(at + 8)) << 32) | be32(at + 12);
      header = 16;
    }
    else if (declared == 0)
      size = length - at;
    if (size < header)
      return nullptr;
    if (type == 0x6A703263) // 'jp2c'
    {
      const std::uint64_t end = size > length - at ? length : at + size;
      codestreamLength = end - at - header;
      return bytes + at + header;
    }
    if (size > length - at)
      return nullptr;
    at += size;
  }
  return nullptr;
}

OPJ_SIZE_T readBuffer(void* buffer, OPJ_SIZE_T count, void* userData)
{
  auto* s = static_cast<OpjBufferStream*>(userData);
  const std::uint64_t available = s->size > s->position ? s->size - s->position : 0;
  const std::uint64_t n = std::min<std::uint64_t>(count, available);
  if (n == 0)
    return static_cast<OPJ_SIZE_T>(-1);
  std::memcpy(buffer, s->data + s->position, static_cast<std::size_t>(n));
  s->position += n;
  s->extent = std::max(s->extent, s->position);
  return static_cast<OPJ_SIZE_T>(n);
}

OPJ_SIZE_T writeBuffer(void* buffer, OPJ_SIZE_T count, void* userData)
{
  auto* s = static_cast<OpjBufferStream*>(userData);
  const std::uint64_t available = s->size > s->position ? s->size - s->position : 0;
  const std::uint64_t n = std::min<std::uint64_t>(count, available);
  if (n == 0)
    return static_cast<OPJ_SIZE_T>(-1);
  std::memcpy(s->data + s->position, buffer, static_cast<std::size_t>(n));
  s->position += n;
  s->extent = std::max(s->extent, s->position);
  return static_cast<OPJ_SIZE_T>(n);
}

OPJ_OFF_T skipBuffer(OPJ_OFF_T count, void* userData)
{
  auto* s = static_cast<OpjBufferStream*>(userData);
  const std::uint64_t available = s->size > s->position ? s->size - s->position : 0;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), available);
  if (n == 0)
    return -1;
  s->position += n;
  s->extent = std::max(s->extent, s->position);
  return static_cast<OPJ_OFF_T>(n);
}

OPJ_BOOL seekBuffer(OPJ_OFF_T target, void* userData)
{
  auto* s = static_cast<OpjBufferStream*>(userData);
  if (target < 0 || static_cast<std::uint64_t>(target) > s->size)
    return OPJ_FALSE;
  s->position = static_cast<std::uint64_t>(target);
  s->extent = std::max(s->extent, s->position);
  return OPJ_TRUE;
}

opj_stream_t* createBufferStream(OpjBufferStream* stream, Uint32 size, bool input)
{
  opj_stream_t* result = opj_stream_create(size, input ? OPJ_TRUE : OPJ_FALSE);
  if (result == nullptr)
    return nullptr;
  opj_stream_set_user_data(result, stream, nullptr);
  opj_stream_set_user_data_length(result, size);
  opj_stream_set_read_function(result, readBuffer);
  opj_stream_set_write_function(result, writeBuffer);
  opj_stream_set_skip_function(result, skipBuffer);
  opj_stream_set_seek_function(result, seekBuffer);
  return result;
}

OFCondition convertPhotometricInterpretationByte(std::uint8_t*, Uint16, Uint16, const std::string&, const std::string&)
{
  return EC_IllegalCall;
}

OFCondition convertPhotometricInterpretationWord(Uint16*, Uint16, Uint16, const std::string&, const std::string&)
{
  return EC_IllegalCall;
}

bool appliesColorTransform(const DJ2KCodecParameter& cp, Uint16 samplesPerPixel,
                           const std::string& photometricInterpretation)
{
  // The transform turns RGB into luminance and chrominance; samples that already are YCbCr (or anything else)
  // would be transformed a second time.
  return cp.getColorTransform() == EJ2KMCT_colorImages && samplesPerPixel == 3 &&
         (photometricInterpretation.empty() || photometricInterpretation == "RGB");
}

bool usesIrreversibleWavelet(const DJ2KCodecParameter& cp, const DJ2KRepresentationParameter& rp)
{
  // Data asked for at ratio 1 is recorded as lossless, so it must be compressed with the reversible wavelet.
  return cp.getIrreversible() && !rp.isLosslessRequest();
}

OFCondition compressJ2K(const DJ2KCodecParameter& cp, const DJ2KRepresentationParameter& rp, std::uint8_t* output,
                        unsigned long& compressedLength, const std::uint8_t* frame, unsigned long frameLength,
                        const std::string& photometricInterpretation, Uint16 columns, Uint16 rows,
                        Uint16 samplesPerPixel, Uint16 bytesPerSample, Uint16 planarConfiguration, bool isSigned)
{
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.decod_format = 0;
  parameters.cod_format = 0;

  OFCondition result = EC_Normal;
  switch (cp.getColorTransform())
  {
    case EJ2KMCT_default:
    case EJ2KMCT_off:
    case EJ2KMCT_colorImages:
      parameters.tcp_mct = appliesColorTransform(cp, samplesPerPixel, photometricInterpretation) ? 1 : 0;
      break;
    default:
      result = EC_IllegalParameter;
      break;
  }

  const std::list<float>& ratios = rp.getCompressionRatios();
  if (ratios.size() > 99)
    result = EC_J2KCodecInvalidParameters;
  if (result.bad())
    return result;

  parameters.cp_disto_alloc = 1;
  parameters.tcp_numlayers = static_cast<int>(ratios.size());
  int layer = 0;
  for (float ratio : ratios)
    parameters.tcp_rates[layer++] = ratio;
  parameters.irreversible = usesIrreversibleWavelet(cp, rp) ? 1 : 0;
  parameters.numresolution = resolutionsFor(columns, rows, parameters.numresolution);

  if (samplesPerPixel == 0 || samplesPerPixel > 3)
    return EC_J2KUnsupportedSamplesPerPixel;
  if (bytesPerSample != 1 && bytesPerSample != 2)
    return EC_J2KUnsupportedBitDepth;
  if (output == nullptr || frame == nullptr)
    return EC_IllegalCall;
  // Never read beyond the caller's frame.
  if (static_cast<std::uint64_t>(columns) * rows * samplesPerPixel * bytesPerSample > frameLength)
    return EC_J2KUncompressedBufferTooSmall;

  OpjResources opj;
  OpjBufferStream state;
  state.size = compressedLength;
  state.data = output;
  const Uint32 libraryBuffer =
    static_cast<Uint32>(std::min<unsigned long>(compressedLength, std::numeric_limits<Uint32>::max()));
  opj.stream = createBufferStream(&state, libraryBuffer, false);
  if (opj.stream == nullptr)
    return EC_J2KCannotCreateBufferStream;

  opj.codec = opj_create_compress(OPJ_CODEC_J2K);
  if (opj.codec == nullptr)
    return EC_J2KCannotCreateEncoder;
  installMessageHandlers(opj.codec);

  opj_image_cmptparm_t components[3];
  std::memset(components, 0, sizeof(components));
  for (Uint16 c = 0; c < samplesPerPixel; ++c)
  {
    components[c].dx = 1;
    components[c].dy = 1;
    components[c].w = columns;
    components[c].h = rows;
    components[c].x0 = 0;
    components[c].y0 = 0;
    components[c].prec = 8u * bytesPerSample;
    components[c].sgnd = isSigned ? 1 : 0;
  }
  opj.image = opj_image_create(samplesPerPixel, components, samplesPerPixel == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
  if (opj.image == nullptr)
    return EC_J2KInvalidImageData;
  opj.image->x0 = 0;
  opj.image->y0 = 0;
  opj.image->x1 = columns;
  opj.image->y1 = rows;

  const std::size_t pixels = static_cast<std::size_t>(columns) * rows;
  for (Uint16 c = 0; c < samplesPerPixel; ++c)
  {
    OPJ_INT32* target = opj.image->comps[c].data;
    if (planarConfiguration == 0)
    {
      for (std::size_t i = 0; i < pixels; ++i)
        target[i] = readSample(frame, i * samplesPerPixel + c, bytesPerSample, isSigned);
    }
    else
    {
      const std::size_t first = c * pixels;
      for (std::size_t i = 0; i < pixels; ++i)
        target[i] = readSample(frame, first + i, bytesPerSample, isSigned);
    }
  }

  if (!opj_setup_encoder(opj.codec, &parameters, opj.image))
    return EC_J2KCannotSetupEncoder;
  if (!opj_start_compress(opj.codec, opj.image, opj.stream) || !opj_encode(opj.codec, opj.stream) ||
      !opj_end_compress(opj.codec, opj.stream))
    return EC_J2KEncodingFailed;

  compressedLength = static_cast<unsigned long>(state.extent);
  return EC_Normal;
}

namespace
{
// Whether the codestream that the decoder decodes (the bytes, or the codestream box of a JP2 file) announces
// more tiles in its SIZ marker segment than its bytes can hold: every tile needs at least one tile-part (an SOT
// marker segment and an SOD marker, 14 bytes).
bool announcesMoreTilesThanItHolds(const std::uint8_t* bytes, std::uint64_t length)
{
  std::uint64_t size = 0;
  const std::uint8_t* start = findJ2KCodestream(bytes, length, size);
  // SOC, SIZ, Lsiz, Rsiz, then Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz and YTOsiz of 4 bytes each.
  if (start == nullptr || size < 4 + 4 + 36 || start[2] != 0xFF || start[3] != 0x51)
    return false;
  const std::uint8_t* siz = start + 4;
  auto u32 = [siz](int at) {
    return (std::uint64_t(siz[at]) << 24) | (std::uint64_t(siz[at + 1]) << 16) | (std::uint64_t(siz[at + 2]) << 8) |
           std::uint64_t(siz[at + 3]);
  };
  const std::uint64_t width = u32(4), height = u32(8), tileWidth = u32(20), tileHeight = u32(24);
  const std::uint64_t tileX0 = u32(28), tileY0 = u32(32);
  if (tileWidth == 0 || tileHeight == 0 || width <= tileX0 || height <= tileY0)
    return false;
  const std::uint64_t tiles =
      ((width - tileX0 + tileWidth - 1) / tileWidth) * ((height - tileY0 + tileHeight - 1) / tileHeight);
  return tiles > size / 14;
}
} // namespace

OFCondition decompressJ2K(const DJ2KCodecParameter& cp, const std::uint8_t* compressed, std::uint64_t compressedLength,
                          std::uint8_t* output, std::uint64_t outputSize, std::string& colorModel, Uint16 columns,
                          Uint16 rows, Uint16 samplesPerPixel, Uint16 bytesPerSample, Uint16 planarConfiguration,
                          Uint16 bitsStored, bool ownThreads)
{
  if (compressed == nullptr || output == nullptr)
    return EC_IllegalCall;
  const int kind = isJPEG2KStartOfImage(compressed, static_cast<std::size_t>(compressedLength));

  if (compressedLength == 0)
    return EC_J2KInvalidHeader;
  if (compressedLength > std::numeric_limits<Uint32>::max())
    return EC_J2KCannotCreateBufferStream;
  // A few hundred bytes that announce tens of thousands of tiles cannot decode, and the decoder would spend
  // seconds preparing those tiles before it found out.
  if (announcesMoreTilesThanItHolds(compressed, compressedLength))
    return EC_J2KInvalidHeader;

  OpjResources opj;
  OpjBufferStream state;
  state.size = compressedLength;
  // OpenJPEG only reads through the stream; the callbacks never write into an input stream.
  state.data = const_cast<std::uint8_t*>(compressed);
  opj.stream = createBufferStream(&state, static_cast<Uint32>(compressedLength), true);
  if (opj.stream == nullptr)
    return EC_J2KCannotCreateBufferStream;

  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj.codec = opj_create_decompress(kind == 1 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (opj.codec == nullptr)
    return EC_J2KCannotCreateDecoder;
  installMessageHandlers(opj.codec);
  if (!opj_setup_decoder(opj.codec, &parameters))
    return EC_J2KCannotSetupDecoder;
  // Large frames are decoded by OpenJPEG's own worker threads (code-blocks in parallel); for small ones,
  // starting the threads would cost more than it saves.
  if (ownThreads && static_cast<std::uint64_t>(columns) * rows >= 256 * 256 && opj_has_thread_support())
    opj_codec_set_threads(opj.codec, static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))));
  // A codestream that ends early is refused instead of being decoded into a partly empty frame.
  opj_decoder_set_strict_mode(opj.codec, OPJ_TRUE);
  if (!opj_read_header(opj.stream, opj.codec, &opj.image) || opj.image == nullptr)
    return EC_J2KInvalidHeader;

  // The header tells the geometry: a codestream that does not match the caller's frame is refused before
  // anything is decoded, and every component is checked, since each one fills a whole plane of the output.
  opj_image_t* image = opj.image;
  // The image area may begin away from the reference grid's origin: its size is what the frame holds.
  if (image->x1 < image->x0 || image->y1 < image->y0 || image->x1 - image->x0 != columns ||
      image->y1 - image->y0 != rows || image->numcomps != samplesPerPixel || image->comps == nullptr)
    return EC_J2KImageDataMismatch;
  for (OPJ_UINT32 c = 0; c < image->numcomps; ++c)
  {
    const opj_image_comp_t& comp = image->comps[c];
    if (comp.dx != 1 || comp.dy != 1 || !precisionFits(comp.prec, bytesPerSample))
      return EC_J2KImageDataMismatch;
  }
  if (samplesPerPixel != 1 && samplesPerPixel != 3)
    return EC_J2KUnsupportedSamplesPerPixel;

  const std::uint64_t pixels = static_cast<std::uint64_t>(columns) * rows;
  if (pixels * samplesPerPixel * bytesPerSample > outputSize)
    return EC_J2KUncompressedBufferTooSmall;

  if (!opj_decode(opj.codec, opj.stream, image))
    return EC_J2KInvalidImageData;

  for (OPJ_UINT32 c = 0; c < image->numcomps; ++c)
  {
    const opj_image_comp_t& comp = image->comps[c];
    if (comp.w != columns || comp.h != rows || comp.data == nullptr)
      return EC_J2KImageDataMismatch;
  }

  // A lossy codestream of more bits than are stored may overshoot the stored range: such a value is the nearest
  // one that the stored bits hold, not its low bits (4096 in 12 bits would become 0).
  for (OPJ_UINT32 c = 0; c < image->numcomps; ++c)
  {
    const OPJ_INT32* source = image->comps[c].data;
    const SampleRange range = storedRange(bitsStored, bytesPerSample, image->comps[c].sgnd != 0);
    if (samplesPerPixel == 3 && planarConfiguration == 0)
    {
      for (std::uint64_t i = 0; i < pixels; ++i)
        writeSample(output, static_cast<std::size_t>(i * 3 + c), bytesPerSample,
                    std::clamp(source[i], range.minimum, range.maximum));
    }
    else
    {
      const std::uint64_t first = c * pixels;
      for (std::uint64_t i = 0; i < pixels; ++i)
        writeSample(output, static_cast<std::size_t>(first + i), bytesPerSample,
                    std::clamp(source[i], range.minimum, range.maximum));
    }
  }

  if (samplesPerPixel != 3)
    return EC_Normal;

  const auto convert = [&](const std::string& from, const std::string& to) {
    if (bytesPerSample == 1)
      return convertPhotometricInterpretationByte(output, columns, rows, from, to);
    return convertPhotometricInterpretationWord(reinterpret_cast<Uint16*>(output), columns, rows, from, to);
  };

  switch (cp.getPhotometricMode())
  {
    case EJ2KPI_codestreamColorSpace:
      switch (image->color_space)
      {
        // A JP2 colour box that the library cannot read (some writers produce one) leaves the colour space
        // unknown: the components are delivered as decoded, like those of a codestream that names none.
        case OPJ_CLRSPC_UNKNOWN:
        case OPJ_CLRSPC_UNSPECIFIED:
        case OPJ_CLRSPC_SRGB:
          colorModel = "RGB";
          return EC_Normal;
        case OPJ_CLRSPC_SYCC:
        {
          const OFCondition converted = convert("YCC-ITU", "RGB");
          colorModel = "RGB";
          return converted;
        }
        default:
          return EC_J2KUnsupportedColorTransform;
      }
    case EJ2KPI_convertToCallerModel:
    {
      std::string model;
      if (image->color_space == OPJ_CLRSPC_SRGB)
        model = "RGB";
      else if (image->color_space == OPJ_CLRSPC_EYCC)
        model = "YBR_ICT";
      else
        return EC_J2KUnsupportedColorTransform;
      if (model == colorModel)
        return EC_Normal;
      return convert(model, colorModel);
    }
    default:
      return EC_IllegalParameter;
  }
}
