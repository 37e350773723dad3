/*
 * Compresses uncompressed pixel data into JPEG 2000 encapsulated frames and then updates the
 * enclosing dataset to describe the result. The codec parameter and the representation parameter
 * are recognised by class name, and the image geometry is read from the dataset that owns the
 * pixel data. Each frame is passed through compressJ2K into one shared buffer and stored in a new
 * pixel sequence, which the caller owns only on success. For lossy output, Image Type, Derivation
 * Description and the Lossy Image Compression attributes are then brought up to date. Decoding
 * calls are refused, because this class only encodes.
 */
#include "dcmjp2k/djcodece.h"

#include "dcmjp2k/dj2k.h"
#include "dcmjp2k/djcparam.h"
#include "dcmjp2k/djrparam.h"
#include "dcmjp2k/djutils.h"

#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcswap.h"
#include "dcmtk/ofstd/ofstd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

/// The defined term for JPEG 2000 irreversible compression in Lossy Image Compression Method.
const char* const kLossyMethod = "ISO_15444_1";

/// Image Type of a lossy compressed dataset that had none.
const char* const kDerivedSecondary = "DERIVED\\SECONDARY";

/// The colour models of three samples compressed with the reversible and the irreversible component transform.
const char* const kReversibleColor = "YBR_RCT";
const char* const kIrreversibleColor = "YBR_ICT";

/// Space for the codestream headers on top of twice the frame, so that small frames fit too.
const std::uint64_t kHeaderReserve = 4096;

// Matches by the name className() reports before the static cast, so a parameter of any other
// class, or a null one, yields null rather than a bad cast.
const DJ2KCodecParameter* asJ2KParameter(const DcmCodecParameter* cp)
{
  if (cp == nullptr || cp->className() == nullptr || std::strcmp(cp->className(), "DJ2KCodecParameter") != 0)
    return nullptr;
  return static_cast<const DJ2KCodecParameter*>(cp);
}

const DJ2KRepresentationParameter* asJ2KRepresentation(const DcmRepresentationParameter* rp)
{
  if (rp == nullptr || rp->className() == nullptr ||
      std::strcmp(rp->className(), "DJ2KRepresentationParameter") != 0)
    return nullptr;
  return static_cast<const DJ2KRepresentationParameter*>(rp);
}

// Writes the ratio with ftoa's uppercase flag, no minimum width and a precision of 5 into a fixed
// buffer, and returns it as a string.
std::string formatRatio(double ratio)
{
  char buffer[64];
  OFStandard::ftoa(buffer, sizeof(buffer), ratio, OFStandard::ftoa_uppercase, 0, 5);
  return buffer;
}

// Returns every value of the attribute as one backslash-joined string, or an empty string when the
// attribute is absent or cannot be read, so callers can append a new value to the old ones.
std::string readWholeValue(DcmItem* dataset, const DcmTagKey& tag)
{
  OFString value;
  if (dataset->findAndGetOFStringArray(tag, value).bad())
    return std::string();
  return std::string(value.c_str());
}

} // namespace

DJ2KEncoderBase::DJ2KEncoderBase() = default;

DJ2KEncoderBase::~DJ2KEncoderBase() = default;

// Decoding entry points are refused: this class only encodes.
OFCondition DJ2KEncoderBase::decode(const DcmRepresentationParameter*, DcmPixelSequence*, DcmPolymorphOBOW&,
                                    const DcmCodecParameter*, const DcmStack&, OFBool&) const
{
  return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::decodeFrame(const DcmRepresentationParameter*, DcmPixelSequence*,
                                         const DcmCodecParameter*, DcmItem*, Uint32, Uint32&, void*, Uint32,
                                         OFString&) const
{
  return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::encode(const E_TransferSyntax, const DcmRepresentationParameter*, DcmPixelSequence*,
                                    const DcmRepresentationParameter*, DcmPixelSequence*&, const DcmCodecParameter*,
                                    DcmStack&, OFBool&) const
{
  return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::determineDecompressedColorModel(const DcmRepresentationParameter*, DcmPixelSequence*,
                                                             const DcmCodecParameter*, DcmItem*, OFString&) const
{
  return EC_IllegalCall;
}

// Coding can change only from a native (unencapsulated) syntax into the one syntax this encoder
// produces; any other pair, including a change between two compressed syntaxes, is rejected.
OFBool DJ2KEncoderBase::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
  const DcmXfer oldRep(oldRepType);
  return oldRep.isNotEncapsulated() && newRepType == supportedTransferSyntax();
}

// Sample sizes other than 8 and 16 bits map to 0, which marks them as unsupported; Bits Stored
// does not matter here.
Uint16 DJ2KEncoderBase::decodedBitsAllocated(Uint16 bitsAllocated, Uint16 /*bitsStored*/) const
{
  return (bitsAllocated == 8 || bitsAllocated == 16) ? bitsAllocated : 0;
}

OFCondition DJ2KEncoderBase::encode(const Uint16* pixelData, const Uint32 length,
                                    const DcmRepresentationParameter* toRepParam, DcmPixelSequence*& pixSeq,
                                    const DcmCodecParameter* cp, DcmStack& objStack, OFBool&) const
{
  // Used only when no JPEG 2000 representation parameter is given.
  const DJ2KRepresentationParameter defaultParameter("1");
  const DJ2KCodecParameter* parameter = asJ2KParameter(cp);
  if (parameter == nullptr)
    return EC_IllegalParameter;

  // Works on a copy so that the caller's stack is left unchanged; the top entry is dropped, and
  // the object below it must be a dataset or an item, because its attributes describe the pixels.
  DcmStack stack(objStack);
  (void)stack.pop();
  DcmObject* parent = stack.pop();
  if (parent == nullptr || (parent->ident() != EVR_dataset && parent->ident() != EVR_item))
    return EC_InvalidTag;
  DcmItem* dataset = static_cast<DcmItem*>(parent);

  const DJ2KRepresentationParameter* repParam = asJ2KRepresentation(toRepParam);
  if (repParam == nullptr)
    repParam = &defaultParameter;
  const std::list<float>& ratios = repParam->getCompressionRatios();
  // An empty ratio list counts as ratio 1, so the lossless-only encoder accepts it.
  const double firstRatio = ratios.empty() ? 1.0 : static_cast<double>(ratios.front());
  const bool losslessOnly = supportedTransferSyntax() == EXS_JPEG2000LosslessOnly;
  if (losslessOnly && firstRatio != 1.0)
    return EC_J2KInvalidLosslessCompression;

  Uint16 bitsAllocated = 0, bitsStored = 0, samplesPerPixel = 0, columns = 0, rows = 0, pixelRepresentation = 0;
  OFString photometric;
  OFCondition result = dataset->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
  if (result.good())
    result = dataset->findAndGetUint16(DCM_BitsStored, bitsStored);
  if (result.good())
    result = dataset->findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
  if (result.good())
    result = dataset->findAndGetUint16(DCM_Columns, columns);
  if (result.good())
    result = dataset->findAndGetUint16(DCM_Rows, rows);
  if (result.good())
    result = dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
  if (result.good())
    result = dataset->findAndGetUint16(DCM_PixelRepresentation, pixelRepresentation);
  if (result.bad())
    return result;

  // A missing, unreadable, zero or negative Number of Frames is treated as a single frame.
  Sint32 numberOfFrames = 0;
  if (dataset->findAndGetSint32(DCM_NumberOfFrames, numberOfFrames).bad() || numberOfFrames < 1)
    numberOfFrames = 1;

  Uint16 planarConfiguration = 0;
  // Planar Configuration is required only for multi-sample images; if it is absent there, encoding
  // fails with the lookup's error.
  if (samplesPerPixel > 1)
  {
    result = dataset->findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration);
    if (result.bad())
      return result;
  }

  Uint16 bytesPerSample = 0;
  if (bitsAllocated == 8)
    bytesPerSample = 1;
  else if (bitsAllocated == 16)
    bytesPerSample = 2;
  if (bytesPerSample == 0 || columns == 0 || rows == 0 || samplesPerPixel == 0)
    return EC_J2KUnsupportedImageType;
  // The bridge describes at most three components per pixel.
  if (samplesPerPixel > 3)
    return EC_J2KUnsupportedSamplesPerPixel;

  // Computed in 64 bits so the product cannot wrap; for example 512 x 512 x 3 samples x 1 byte
  // gives 786432 bytes, and all frames together must fit in length.
  const std::uint64_t frameSize = static_cast<std::uint64_t>(columns) * rows * samplesPerPixel * bytesPerSample;
  if (pixelData == nullptr || frameSize * static_cast<std::uint64_t>(numberOfFrames) > length)
    return EC_J2KUncompressedBufferTooSmall;

  const auto* frames = reinterpret_cast<const std::uint8_t*>(pixelData);
  std::vector<std::uint8_t> swapped;
  if (bytesPerSample == 1 && gLocalByteOrder == EBO_BigEndian)
  {
    // 8-bit samples are held in 16-bit words; bring them into byte order on a copy of the caller's data.
    swapped.assign(frames, frames + frameSize * static_cast<std::uint64_t>(numberOfFrames));
    swapIfNecessary(EBO_LittleEndian, gLocalByteOrder, swapped.data(), static_cast<Uint32>(swapped.size() & ~std::size_t(1)),
                    sizeof(Uint16));
    frames = swapped.data();
  }

  std::unique_ptr<DcmPixelSequence> sequence(new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB)));
  DcmPixelItem* offsetTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
  (void)sequence->insert(offsetTable);

  // One buffer of the largest size a frame can take serves every frame in turn: each frame is stored in the
  // sequence at its encoded length as soon as it is encoded, so that a multi-frame image never holds more than
  // its encoded frames and one working buffer.
  // The encoder writes before it reads: the buffer is not filled first (a value encoded frame by frame on
  // several threads takes one per frame).
  const std::uint64_t capacity = 2 * frameSize + kHeaderReserve;
  // Allocated without throwing so that a failed allocation becomes EC_MemoryExhausted; with the
  // 786432-byte frame above the capacity is 2 x 786432 + 4096 = 1576960 bytes.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)]);
  if (!buffer)
    result = EC_MemoryExhausted;
  DcmOffsetList offsets;
  // The loop stops at the first failure, and result then carries that error.
  for (Sint32 frame = 0; result.good() && frame < numberOfFrames; ++frame)
  {
    DCMJP2K_DEBUG("JPEG-2K encoder processes frame " << (frame + 1) << " of " << numberOfFrames);
    // Reset on every frame, because the value left in length after compressJ2K is the length
    // stored for that frame.
    unsigned long length = static_cast<unsigned long>(capacity);
    result = compressJ2K(*parameter, *repParam, buffer.get(), length,
                         frames + frameSize * static_cast<std::uint64_t>(frame), static_cast<unsigned long>(frameSize),
                         photometric.c_str(), columns, rows, samplesPerPixel, bytesPerSample, planarConfiguration,
                         pixelRepresentation != 0);
    if (result.good())
      result = sequence->storeCompressedFrame(offsets, buffer.get(), static_cast<Uint32>(length), 0);
  }

  // On failure the unique_ptr deletes the partial sequence along with its offset table item, and
  // the caller receives null.
  if (result.bad())
  {
    pixSeq = nullptr;
    return result;
  }

  // From here on the caller owns the sequence, even if a later step returns an error.
  pixSeq = sequence.release();
  // The offset table item stays in the sequence either way, and it is filled from the offsets
  // collected during storage only when the parameter asks for it.
  if (parameter->getCreateOffsetTable())
  {
    result = offsetTable->createOffsetTable(offsets);
    if (result.bad())
      return result;
  }

  // Colour compressed with the component transform is stored as the transform's colour model.
  if (appliesColorTransform(*parameter, samplesPerPixel, photometric.c_str()))
  {
    // The irreversible wavelet is paired with the irreversible colour model, and the reversible
    // wavelet with the reversible one.
    result = dataset->putAndInsertString(DCM_PhotometricInterpretation,
                                         usesIrreversibleWavelet(*parameter, *repParam) ? kIrreversibleColor
                                                                                        : kReversibleColor);
    if (result.bad())
      return result;
  }

  // A nested item is left at this point: new UIDs and the lossy compression attributes are written
  // only to a top-level dataset.
  if (dataset->ident() != EVR_dataset)
    return result;

  const bool lossless = losslessOnly || repParam->isLosslessRequest();
  if (lossless)
  {
    // Lossless output gets a new instance only when it is converted to Secondary Capture or when
    // UIDs are always to be created; lossy output gets one unless UID creation is set to never.
    if (parameter->getConvertToSC() || parameter->getUIDCreation() == EJ2KUC_always)
      result = newInstance(dataset, "DCM", "121320", "Uncompressed predecessor");
  }
  else
  {
    if (parameter->getConvertToSC() || parameter->getUIDCreation() != EJ2KUC_never)
      result = newInstance(dataset, "DCM", "121320", "Uncompressed predecessor");
    // Image Type holds at least two values: a dataset without one becomes a derived secondary image.
    if (result.good())
      result = readWholeValue(dataset, DCM_ImageType).empty()
                 ? dataset->putAndInsertString(DCM_ImageType, kDerivedSecondary)
                 : updateImageType(dataset);
    if (result.good())
      result = updateDerivationDescription(dataset, repParam, firstRatio);
    if (result.good())
      result = updateLossyCompressionRatio(dataset, firstRatio);
  }
  // Conversion to Secondary Capture runs last, after every other change to the dataset.
  if (result.good() && parameter->getConvertToSC())
    result = convertToSecondaryCapture(dataset);
  return result;
}

// Marks the dataset as lossy and appends this step's ratio and method to any values from earlier
// steps.
OFCondition DJ2KEncoderBase::updateLossyCompressionRatio(DcmItem* dataset, double ratio) const
{
  if (dataset == nullptr)
    return EC_IllegalCall;
  // Set to "01" on every lossy step, whatever the value was before.
  OFCondition result = dataset->putAndInsertString(DCM_LossyImageCompression, "01");
  if (result.bad())
    return result;

  std::string ratioText = readWholeValue(dataset, DCM_LossyImageCompressionRatio);
  if (!ratioText.empty())
    ratioText += "\\";
  ratioText += formatRatio(ratio);
  result = dataset->putAndInsertString(DCM_LossyImageCompressionRatio, ratioText.c_str());
  if (result.bad())
    return result;

  // Both attributes keep one value per compression step, the older steps first.
  std::string methodText = readWholeValue(dataset, DCM_LossyImageCompressionMethod);
  if (!methodText.empty())
    methodText += "\\";
  // Pads the method list with empty values until it has as many values as the ratio list; for
  // example, with an old ratio "10" and no old method, the ratios become "10\" plus the new ratio,
  // and the method becomes "\ISO_15444_1".
  const auto ratioValues = std::count(ratioText.begin(), ratioText.end(), '\\');
  while (std::count(methodText.begin(), methodText.end(), '\\') < ratioValues)
    methodText += "\\";
  methodText += kLossyMethod;
  return dataset->putAndInsertString(DCM_LossyImageCompressionMethod, methodText.c_str());
}

OFCondition DJ2KEncoderBase::updateDerivationDescription(DcmItem* dataset, const DJ2KRepresentationParameter* repParam,
                                                         double ratio) const
{
  if (dataset == nullptr)
    return EC_IllegalCall;
  // The leading ratio is the one passed in, and the list in parentheses repeats every requested
  // ratio with two decimals, separated by commas.
  std::string text = "JPEG-2000 compression, " + formatRatio(ratio) + " (ratio=";
  if (repParam != nullptr)
  {
    bool first = true;
    for (float r : repParam->getCompressionRatios())
    {
      char buffer[64];
      std::snprintf(buffer, sizeof(buffer), "%.2f", static_cast<double>(r));
      if (!first)
        text += ", ";
      text += buffer;
      first = false;
    }
  }
  text += ")";

  const std::string old = readWholeValue(dataset, DCM_DerivationDescription);
  if (!old.empty())
  {
    // The earlier description is kept in square brackets after the new text; when the result is
    // too long, 1020 characters plus "...]" make exactly 1024.
    text += " [" + old + "]";
    // Derivation Description holds at most 1024 characters; the start of the older description survives.
    if (text.size() > 1024)
      text = text.substr(0, 1020) + "...]";
  }

  OFCondition result = dataset->putAndInsertString(DCM_DerivationDescription, text.c_str());
  if (result.good())
    result = insertCodeSequence(dataset, DCM_DerivationCodeSequence, "DCM", "113040", "Lossy Compression");
  return result;
}

// The lossless-only syntax is also what makes encode() reject any first ratio other than 1.
E_TransferSyntax DJ2KLosslessEncoder::supportedTransferSyntax() const
{
  return EXS_JPEG2000LosslessOnly;
}

E_TransferSyntax DJ2KEncoder::supportedTransferSyntax() const
{
  return EXS_JPEG2000;
}
