/*
 * Decodes JPEG 2000 compressed DICOM pixel data into native pixel data, either one frame at a time
 * or a whole multi-frame image at once. Both paths read the Image Pixel attributes into an
 * ImageDescription and choose the output Planar Configuration from the codec parameter. They then
 * find each frame's items through PixelItems, which pairs the sequence's items with their running
 * byte offsets, and hand the joined bytes to decompressJ2K. The whole-image decode spreads frames
 * over worker threads, each writing its own slice of one output buffer, and afterwards rewrites
 * Number of Frames, Planar Configuration and Photometric Interpretation to match what was
 * delivered. Encoding is refused.
 */
#include "dcmjp2k/djcodecd.h"

#include "dcmjp2k/dj2k.h"
#include "dcmjp2k/djcparam.h"
#include "dcmjp2k/djutils.h"

#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcerror.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcswap.h"
#include "dcmtk/dcmdata/dcvrpobw.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

/// The Image Pixel values that both decoding paths read.
struct ImageDescription
{
  Uint16 samplesPerPixel = 0;
  Uint16 rows = 0;
  Uint16 columns = 0;
  Uint16 bitsStored = 0;
  Uint16 bitsAllocated = 0;
  Uint16 highBit = 0;
  // Clamped by readImageDescription to at least 1 and at most the number of data items, whatever
  // the dataset says.
  Sint32 numberOfFrames = 0;
  // Whether the dataset had Number of Frames; decode writes the attribute back only if it was
  // present or the count exceeds 1.
  bool numberOfFramesPresent = false;
  // 1 or 2, derived from Bits Stored and Bits Allocated in readImageDescription.
  Uint16 bytesPerSample = 0;

  // Bytes of one decoded frame. For example, 512 by 512 pixels with 3 samples of 2 bytes gives 512
  // * 512 * 3 * 2 = 1,572,864 bytes.
  std::uint64_t frameSize() const
  {
    return static_cast<std::uint64_t>(bytesPerSample) * rows * columns * samplesPerPixel;
  }
};

// Any failed lookup, whether the attribute is absent or unreadable, becomes EC_TagNotFound.
OFCondition readUint16(DcmItem* dataset, const DcmTagKey& tag, Uint16& value)
{
  if (dataset->findAndGetUint16(tag, value).bad())
    return EC_TagNotFound;
  return EC_Normal;
}

// Reads and checks the attributes in a fixed order and stops at the first failure. withHighBit
// makes High Bit mandatory: the whole-image decode requires it, the single-frame path does not.
OFCondition readImageDescription(DcmItem* dataset, DcmPixelSequence* pixSeq, bool withHighBit, ImageDescription& d)
{
  OFCondition result = readUint16(dataset, DCM_SamplesPerPixel, d.samplesPerPixel);
  if (result.bad())
    return result;
  if (d.samplesPerPixel != 1 && d.samplesPerPixel != 3)
    return EC_InvalidTag;

  if ((result = readUint16(dataset, DCM_Rows, d.rows)).bad())
    return result;
  if (d.rows == 0)
    return EC_InvalidTag;
  if ((result = readUint16(dataset, DCM_Columns, d.columns)).bad())
    return result;
  if (d.columns == 0)
    return EC_InvalidTag;

  Sint32 frames = 0;
  d.numberOfFramesPresent = dataset->findAndGetSint32(DCM_NumberOfFrames, frames).good();
  if (!d.numberOfFramesPresent)
    frames = 0;
  // Never more frames than there are data items (item 0 is the offset table).
  const Sint64 items = pixSeq->card();
  // Example: Number of Frames 10 with 5 items (offset table plus 4 fragments) gives 4. With 0 or 1
  // items the value drops to -1 or 0, and the next check raises it to 1.
  if (frames >= items)
    frames = static_cast<Sint32>(items - 1);
  if (frames < 1)
    frames = 1;
  d.numberOfFrames = frames;

  if ((result = readUint16(dataset, DCM_BitsStored, d.bitsStored)).bad())
    return result;
  if ((result = readUint16(dataset, DCM_BitsAllocated, d.bitsAllocated)).bad())
    return result;
  if (withHighBit && (result = readUint16(dataset, DCM_HighBit, d.highBit)).bad())
    return result;
  // Only 1 to 16 stored bits are accepted.
  if (d.bitsStored == 0 || d.bitsStored > 16)
    return EC_J2KUnsupportedBitDepth;
  // The toolkit sizes frame buffers from Bits Allocated; samples wider than that would not fit.
  if ((d.bitsAllocated != 8 && d.bitsAllocated != 16) || d.bitsStored > d.bitsAllocated)
    return EC_J2KUnsupportedBitDepth;
  // Since Bits Stored never exceeds Bits Allocated here, this is 2 exactly when 16 bits are
  // allocated. For example, 12 stored in 16 gives 2, and 8 in 8 gives 1.
  d.bytesPerSample = (d.bitsStored > 8 || d.bitsAllocated > 8) ? 2 : 1;
  return EC_Normal;
}

// Checks the class name before the static_cast, so another codec's parameter object yields null,
// which the callers turn into EC_IllegalParameter.
const DJ2KCodecParameter* asJ2KParameter(const DcmCodecParameter* cp)
{
  if (cp == nullptr || cp->className() == nullptr || std::strcmp(cp->className(), "DJ2KCodecParameter") != 0)
    return nullptr;
  return static_cast<const DJ2KCodecParameter*>(cp);
}

// An absent or unreadable attribute gives an empty string, which the comparisons further down
// treat as matching nothing.
std::string readString(DcmItem* dataset, const DcmTagKey& tag)
{
  OFString value;
  if (dataset->findAndGetOFString(tag, value).bad())
    return std::string();
  return std::string(value.c_str());
}

/// Planar Configuration of the decoded output by the codec parameter's mode.
OFCondition outputPlanarConfiguration(DcmItem* dataset, const DJ2KCodecParameter* cp, Uint16 samplesPerPixel,
                                      const std::string& sopClassUID, const std::string& photometric,
                                      Uint16& planarConfiguration)
{
  planarConfiguration = 0;
  // Monochrome output is always colour-by-pixel and needs no Planar Configuration attribute;
  // colour data without one is refused.
  if (samplesPerPixel == 1)
    return EC_Normal;
  Uint16 stored = 0;
  if (dataset->findAndGetUint16(DCM_PlanarConfiguration, stored).bad())
    return EC_IllegalParameter;
  switch (cp->getPlanarConfiguration())
  {
    case EJ2KPC_colorByPixel:
      planarConfiguration = 0;
      break;
    case EJ2KPC_colorByPlane:
      planarConfiguration = 1;
      break;
    case EJ2KPC_auto:
      planarConfiguration = DJ2KDecoderBase::determinePlanarConfiguration(sopClassUID, photometric);
      break;
    case EJ2KPC_restore:
      // A stored value above 1 is not a valid layout, so restore falls back to the automatic
      // choice. For example, stored 2 gives the same result as EJ2KPC_auto.
      planarConfiguration =
          stored > 1 ? DJ2KDecoderBase::determinePlanarConfiguration(sopClassUID, photometric) : stored;
      break;
    default:
      // Any other mode keeps the dataset's own value unchanged.
      planarConfiguration = stored;
      break;
  }
  return EC_Normal;
}

/// Brings decoded 8-bit samples from host order into the toolkit's little-endian word order.
OFCondition toToolkitWordOrder(void* frame, std::uint64_t frameSize)
{
  // The length is rounded down to whole 16-bit words. For example, 9 bytes are swapped as 4 words
  // and the ninth byte stays where it is.
  return swapIfNecessary(EBO_LittleEndian, gLocalByteOrder, frame, static_cast<Uint32>(frameSize & ~std::uint64_t(1)),
                         sizeof(Uint16));
}

} // namespace

DJ2KDecoderBase::DJ2KDecoderBase() = default;

DJ2KDecoderBase::~DJ2KDecoderBase() = default;

OFBool DJ2KDecoderBase::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
  // Only the two JPEG 2000 syntaxes can be decoded, and only into a syntax that is not
  // encapsulated.
  const DcmXfer newRep(newRepType);
  return newRep.isNotEncapsulated() && (oldRepType == EXS_JPEG2000LosslessOnly || oldRepType == EXS_JPEG2000);
}

Uint16 DJ2KDecoderBase::decodedBitsAllocated(Uint16 bitsAllocated, Uint16 /*bitsStored*/) const
{
  // Returns 0 for any width other than 8 or 16 bits.
  return (bitsAllocated == 8 || bitsAllocated == 16) ? bitsAllocated : 0;
}

OFCondition DJ2KDecoderBase::determineDecompressedColorModel(const DcmRepresentationParameter*, DcmPixelSequence*,
                                                             const DcmCodecParameter*, DcmItem* dataset,
                                                             OFString& decompressedColorModel) const
{
  if (dataset == nullptr)
    return EC_IllegalParameter;
  // The lookup's condition is returned as it is, so a dataset without Photometric Interpretation
  // fails here.
  const OFCondition result = dataset->findAndGetOFString(DCM_PhotometricInterpretation, decompressedColorModel);
  // The decoder undoes the component transform: such samples come out as RGB.
  if (result.good() && (decompressedColorModel == "YBR_RCT" || decompressedColorModel == "YBR_ICT"))
    decompressedColorModel = "RGB";
  return result;
}

// Both encode overloads refuse with EC_IllegalCall, since this codec only decodes.
OFCondition DJ2KDecoderBase::encode(const Uint16*, const Uint32, const DcmRepresentationParameter*, DcmPixelSequence*&,
                                    const DcmCodecParameter*, DcmStack&, OFBool&) const
{
  return EC_IllegalCall;
}

OFCondition DJ2KDecoderBase::encode(const E_TransferSyntax, const DcmRepresentationParameter*, DcmPixelSequence*,
                                    const DcmRepresentationParameter*, DcmPixelSequence*&, const DcmCodecParameter*,
                                    DcmStack&, OFBool&) const
{
  return EC_IllegalCall;
}

Uint16 DJ2KDecoderBase::determinePlanarConfiguration(const std::string& sopClassUID,
                                                     const std::string& photometricInterpretation)
{
  // Hardcopy Color Image Storage is always colour-by-plane.
  if (sopClassUID == "1.2.840.10008.5.1.1.30")
    return 1;
  // The ultrasound image classes keep YBR_FULL colour-by-plane.
  if (photometricInterpretation == "YBR_FULL" &&
      (sopClassUID == "1.2.840.10008.5.1.4.1.1.3.1" || sopClassUID == "1.2.840.10008.5.1.4.1.1.6.1"))
    return 1;
  // Every other class and interpretation, including an empty UID, gets colour-by-pixel.
  return 0;
}

namespace {

// Collects the sequence's items in order. The pointers still belong to the sequence and stay valid
// only as long as it does.
std::vector<DcmPixelItem*> itemsOf(DcmPixelSequence& pixSeq)
{
  std::vector<DcmPixelItem*> items;
  items.reserve(pixSeq.card());
  // nextInContainer continues from the list's current item when it is the one given: one pass.
  for (DcmObject* object = pixSeq.nextInContainer(nullptr); object != nullptr; object = pixSeq.nextInContainer(object))
    items.push_back(static_cast<DcmPixelItem*>(object));
  return items;
}

} // namespace

DJ2KDecoderBase::PixelItems::PixelItems(DcmPixelSequence& pixSeq)
  : PixelItems(itemsOf(pixSeq))
{}

// ends[i] is the byte offset just past item i, counted from the start of item 1, and each item
// adds 8 bytes for its header. Item i therefore starts at ends[i - 1]. For example, fragments of
// 100 and 50 bytes give ends {0, 108, 166}.
DJ2KDecoderBase::PixelItems::PixelItems(std::vector<DcmPixelItem*> pixelItems)
  : items(std::move(pixelItems))
{
  ends.reserve(items.size());
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
  {
    // The offset table itself is not counted; every other item adds its header and its value.
    if (i > 0)
      end += static_cast<std::uint64_t>(items[i]->getLength()) + 8;
    ends.push_back(end);
  }
}

// Returns how many consecutive items form frame currentFrame, starting at startItem, or 0 when
// that cannot be determined. The cases are tried from the cheapest to the most expensive.
Uint32 DJ2KDecoderBase::computeNumberOfFragments(Sint32 numberOfFrames, Uint32 currentFrame, Uint32 startItem,
                                                 bool ignoreOffsetTable, const PixelItems& pixelItems)
{
  const std::vector<DcmPixelItem*>& items = pixelItems.items;
  const std::size_t count = items.size();
  // Item 0 is the offset table; a frame starts at item 1 or later and needs at least one item.
  if (startItem < 1 || startItem >= count)
    return 0;

  // A single frame, or the last one, takes every remaining item. For example, with 3 frames, frame
  // 2 takes all items from startItem onward.
  if (numberOfFrames <= 1 || static_cast<Sint64>(currentFrame) == static_cast<Sint64>(numberOfFrames) - 1)
    return static_cast<Uint32>(count - startItem);

  // Exactly one item per frame, for example 4 items for 3 frames, so each frame is one fragment.
  if (static_cast<std::uint64_t>(count) == static_cast<std::uint64_t>(numberOfFrames) + 1)
    return 1;

  if (!ignoreOffsetTable)
  {
    DcmPixelItem* offsetTable = items[0];
    Uint8* table = nullptr;
    // The table is used only if it holds exactly 4 bytes per frame, its bytes are reachable, and a
    // following frame exists to read the next offset from.
    if (offsetTable != nullptr &&
        static_cast<std::uint64_t>(offsetTable->getLength()) == static_cast<std::uint64_t>(numberOfFrames) * 4 &&
        offsetTable->getUint8Array(table).good() && table != nullptr &&
        currentFrame + 1 < static_cast<Uint32>(numberOfFrames))
    {
      Uint32 nextOffset = 0;
      std::memcpy(&nextOffset, table + 4 * (static_cast<std::size_t>(currentFrame) + 1), sizeof(nextOffset));
      swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, &nextOffset, sizeof(nextOffset), sizeof(nextOffset));
      // The frame ends with the item behind which the next frame starts. Every item moves the end by at least
      // its header, so the ends rise and at most one item can end there.
      const auto first = pixelItems.ends.begin() + startItem;
      // Example: frame 0 starts at item 1 with ends {0, 108, 166, ...}, and the next offset is
      // 166. The search finds ends[2], so 2 - 1 + 1 = 2 fragments.
      const auto found = std::lower_bound(first, pixelItems.ends.end(), static_cast<std::uint64_t>(nextOffset));
      if (found != pixelItems.ends.end() && *found == nextOffset)
        return static_cast<Uint32>(found - first + 1);
    }
  }

  // No usable offset table: the next frame begins at the next item that starts a codestream.
  for (std::size_t i = static_cast<std::size_t>(startItem) + 1; i < count; ++i)
  {
    DcmPixelItem* item = items[i];
    Uint8* bytes = nullptr;
    // An item without data, or shorter than 4 bytes, makes the frame's extent unknown, so 0 is
    // returned instead of skipping the item.
    if (item == nullptr || item->getUint8Array(bytes).bad() || bytes == nullptr || item->getLength() < 4)
      return 0;
    if (isJPEG2KStartOfImage(bytes, item->getLength()) != 0)
      return static_cast<Uint32>(i - startItem);
  }
  // No later item starts a codestream even though frames remain, so the extent cannot be told.
  return 0;
}

// Item 0 is the offset table, so frame 0 always starts at item 1. With one item per frame, frame n
// starts at item n + 1. Otherwise the offset table must hold one entry per frame. The
// preconditions are at least one frame, more items than frames, and frameNo within range.
OFCondition DJ2KDecoderBase::determineStartFragment(Uint32 frameNo, Sint32 numberOfFrames,
                                                    const PixelItems& pixelItems, Uint32& startItem)
{
  const std::size_t count = pixelItems.items.size();
  if (numberOfFrames < 1 || count <= static_cast<std::size_t>(numberOfFrames) ||
      frameNo >= static_cast<Uint32>(numberOfFrames))
    return EC_IllegalCall;
  if (frameNo == 0)
  {
    startItem = 1;
    return EC_Normal;
  }
  if (count == static_cast<std::size_t>(numberOfFrames) + 1)
  {
    startItem = frameNo + 1;
    return EC_Normal;
  }
  const auto cannot = [](const char* why) {
    return makeOFCondition(OFM_dcmdata, EC_CODE_CannotDetermineStartFragment, OF_error,
                           (std::string("Cannot determine start fragment: ") + why).c_str());
  };
  DcmPixelItem* offsetTable = pixelItems.items[0];
  Uint8* table = nullptr;
  if (offsetTable == nullptr || offsetTable->getUint8Array(table).bad())
    return cannot("cannot access the basic offset table");
  if (offsetTable->getLength() == 0 || table == nullptr)
    return cannot("basic offset table is empty");
  if (static_cast<std::uint64_t>(offsetTable->getLength()) != 4 * static_cast<std::uint64_t>(numberOfFrames))
    return cannot("basic offset table has wrong size");
  Uint32 offset = 0;
  std::memcpy(&offset, table + 4 * static_cast<std::size_t>(frameNo), sizeof(offset));
  swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, &offset, sizeof(offset), sizeof(offset));
  // Item i (from 1) starts where item i - 1 ends; the ends rise, so at most one item starts there.
  const auto first = pixelItems.ends.begin();
  const auto last = pixelItems.ends.begin() + static_cast<std::ptrdiff_t>(count - 1);
  // The search covers ends[0] to ends[count - 2], the start of each item. For example, offset 108
  // matches ends[1], so the frame starts at item 2, and offset 0 matches ends[0], giving item 1.
  // An offset at or past the last item's start is not accepted.
  const auto found = std::lower_bound(first, last, static_cast<std::uint64_t>(offset));
  if (found == last || *found != offset)
    return cannot("no fragment starts at the offset of the frame");
  startItem = static_cast<Uint32>(found - first + 1);
  return EC_Normal;
}

// startFragment is read and written: on return it points past the frame's last item, so a caller
// can pass it on to decode the next frame.
OFCondition DJ2KDecoderBase::decodeFrame(DcmPixelSequence* fromPixSeq, const DJ2KCodecParameter* cp, DcmItem* dataset,
                                         Uint32 frameNo, Uint32& startFragment, std::string& colorModel, void* buffer,
                                         Uint32 bufSize, Sint32 numberOfFrames, Uint16 columns, Uint16 rows,
                                         Uint16 samplesPerPixel, Uint16 bytesPerSample, Uint16 bitsStored)
{
  if (fromPixSeq == nullptr || cp == nullptr || dataset == nullptr || buffer == nullptr)
    return EC_IllegalParameter;

  const PixelItems pixelItems(*fromPixSeq);
  const Uint32 fragments =
      computeNumberOfFragments(numberOfFrames, frameNo, startFragment, cp->getIgnoreOffsetTable(), pixelItems);
  // A fragment-count failure is kept only if the planar check succeeds; otherwise the planar
  // check's condition is returned.
  OFCondition result = fragments == 0 ? OFCondition(EC_J2KCannotComputeNumberOfFragments) : OFCondition(EC_Normal);

  const std::string sopClassUID = readString(dataset, DCM_SOPClassUID);
  std::string photometric = readString(dataset, DCM_PhotometricInterpretation);
  Uint16 planarConfiguration = 0;
  const OFCondition planar =
      outputPlanarConfiguration(dataset, cp, samplesPerPixel, sopClassUID, photometric, planarConfiguration);
  if (planar.bad())
    result = planar;
  if (result.bad())
    return result;

  std::uint64_t compressedSize = 0;
  // The fragments are joined into one buffer because the codestream of a frame may span several
  // items.
  for (Uint32 i = 0; i < fragments; ++i)
    compressedSize += pixelItems.items[startFragment + i]->getLength();

  std::vector<Uint8> compressed;
  try
  {
    compressed.resize(static_cast<std::size_t>(compressedSize));
  }
  catch (const std::bad_alloc&)
  {
    return EC_MemoryExhausted;
  }
  std::uint64_t position = 0;
  for (Uint32 i = 0; i < fragments; ++i)
  {
    // startFragment moves forward with each item, so item i of the frame is read here.
    DcmPixelItem* item = pixelItems.items[startFragment];
    const Uint32 length = item->getLength();
    if (length > 0)
    {
      Uint8* bytes = nullptr;
      result = item->getUint8Array(bytes);
      if (result.bad())
        return result;
      if (bytes == nullptr)
        return EC_CorruptedData;
      std::memcpy(compressed.data() + position, bytes, length);
      position += length;
    }
    ++startFragment;
  }

  std::string model = photometric;
  result = decompressJ2K(*cp, compressed.data(), compressedSize, static_cast<std::uint8_t*>(buffer), bufSize, model,
                         columns, rows, samplesPerPixel, bytesPerSample, planarConfiguration, bitsStored);
  if (result.good())
  {
    // Monochrome frames report no colour model; the dataset's own value then applies.
    colorModel = samplesPerPixel == 1 ? std::string() : model;
    if (bytesPerSample == 1)
    {
      // 8-bit samples must be brought into the word order of the 16-bit buffer the toolkit
      // expects.
      const std::uint64_t frameSize = static_cast<std::uint64_t>(columns) * rows * samplesPerPixel;
      result = toToolkitWordOrder(buffer, frameSize);
    }
  }
  return result;
}

// Decodes frame frameNo into buffer. A startFragment of 0 means the start is unknown and is looked
// up first, from the offset table if needed.
OFCondition DJ2KDecoderBase::decodeFrame(const DcmRepresentationParameter*, DcmPixelSequence* fromPixSeq,
                                         const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo,
                                         Uint32& startFragment, void* buffer, Uint32 bufSize,
                                         OFString& decompressedColorModel) const
{
  const DJ2KCodecParameter* parameter = asJ2KParameter(cp);
  if (fromPixSeq == nullptr || parameter == nullptr || dataset == nullptr || buffer == nullptr)
    return EC_IllegalParameter;

  ImageDescription d;
  OFCondition result = readImageDescription(dataset, fromPixSeq, false, d);
  if (result.bad())
    return result;
  // The limit is the clamped frame count, so a frame number the fragments cannot supply is refused
  // even if Number of Frames allows it.
  if (frameNo >= static_cast<Uint32>(d.numberOfFrames))
    return EC_IllegalCall;

  if (startFragment == 0)
  {
    result = determineStartFragment(frameNo, d.numberOfFrames, PixelItems(*fromPixSeq), startFragment);
    if (result.bad())
      return result;
  }
  DCMJP2K_DEBUG("Starting to decode frame " << frameNo << " with fragment " << startFragment);

  std::string colorModel;
  result = decodeFrame(fromPixSeq, parameter, dataset, frameNo, startFragment, colorModel, buffer, bufSize,
                       d.numberOfFrames, d.columns, d.rows, d.samplesPerPixel, d.bytesPerSample, d.bitsStored);
  if (result.bad())
    return result;
  // Report the colour model of the samples delivered, as decode writes it into the dataset.
  if (!colorModel.empty())
  {
    decompressedColorModel = colorModel.c_str();
    return EC_Normal;
  }
  // No colour model from the decoder, as for monochrome frames, so the dataset's interpretation is
  // reported unchanged.
  return dataset->findAndGetOFString(DCM_PhotometricInterpretation, decompressedColorModel);
}

OFCondition DJ2KDecoderBase::decode(const DcmRepresentationParameter*, DcmPixelSequence* pixSeq,
                                    DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                                    const DcmStack& objStack, OFBool&) const
{
  const DJ2KCodecParameter* parameter = asJ2KParameter(cp);
  if (pixSeq == nullptr || parameter == nullptr)
    return EC_IllegalParameter;

  // On the copied stack the top is the pixel data element and the one beneath it is the item or
  // dataset that holds the Image Pixel attributes.
  DcmStack stack(objStack);
  (void)stack.pop();
  DcmObject* parent = stack.pop();
  if (parent == nullptr || (parent->ident() != EVR_dataset && parent->ident() != EVR_item))
    return EC_InvalidTag;
  DcmItem* dataset = static_cast<DcmItem*>(parent);

  ImageDescription d;
  OFCondition result = readImageDescription(dataset, pixSeq, true, d);
  if (result.bad())
    return result;

  const std::uint64_t frameSize = d.frameSize();
  std::uint64_t totalSize = frameSize * static_cast<std::uint64_t>(d.numberOfFrames);
  // Native pixel data must have even length. For example, one 3 by 3 monochrome 8-bit frame has 9
  // bytes, so 10 are allocated.
  if (totalSize & 1)
    ++totalSize;
  // The native pixel data is one value of at most 2^32 - 2 bytes.
  if (totalSize > 0xFFFFFFFEull)
    return EC_ElemLengthExceeds32BitField;

  const std::string sopClassUID = readString(dataset, DCM_SOPClassUID);
  const std::string photometric = readString(dataset, DCM_PhotometricInterpretation);
  Uint16 planarConfiguration = 0;
  result =
      outputPlanarConfiguration(dataset, parameter, d.samplesPerPixel, sopClassUID, photometric, planarConfiguration);
  if (result.bad())
    return result;

  Uint16* pixels16 = nullptr;
  // The buffer is created as 16-bit words, which is why the byte count was made even first.
  result = uncompressedPixelData.createUint16Array(static_cast<Uint32>(totalSize / 2), pixels16);
  if (result.bad())
    return result;
  if (pixels16 == nullptr)
    return EC_MemoryExhausted;
  auto* pixels = reinterpret_cast<Uint8*>(pixels16);
  // The decoders write only frameSize bytes per frame, so the padding byte would otherwise stay as
  // allocated.
  if (totalSize != frameSize * static_cast<std::uint64_t>(d.numberOfFrames))
    pixels[totalSize - 1] = 0;

  // Gather the fragments of every frame first; they stay owned by the pixel sequence.
  std::vector<std::vector<Fragment>> frames(static_cast<std::size_t>(d.numberOfFrames));
  const PixelItems pixelItems(*pixSeq);
  // Frames occupy consecutive items, so one counter runs through all frames starting after the
  // offset table.
  Uint32 currentItem = 1;
  for (Sint32 frame = 0; frame < d.numberOfFrames && result.good(); ++frame)
  {
    const Uint32 fragments = computeNumberOfFragments(d.numberOfFrames, static_cast<Uint32>(frame), currentItem,
                                                      parameter->getIgnoreOffsetTable(), pixelItems);
    if (fragments == 0)
    {
      result = EC_J2KCannotComputeNumberOfFragments;
      break;
    }
    for (Uint32 i = 0; i < fragments && result.good(); ++i)
    {
      // A zero-length item is kept as a fragment without data; it adds nothing when the frames are
      // joined.
      DcmPixelItem* item = pixelItems.items[currentItem++];
      Fragment fragment;
      fragment.length = item->getLength();
      if (fragment.length > 0)
      {
        Uint8* bytes = nullptr;
        result = item->getUint8Array(bytes);
        if (result.good() && bytes == nullptr)
          result = EC_CorruptedData;
        fragment.data = bytes;
      }
      if (result.good())
        frames[static_cast<std::size_t>(frame)].push_back(fragment);
    }
  }
  if (result.bad())
    return result;

  // Frames are decoded side by side, each by one worker into its own part of the output; a frame then decodes
  // on its worker alone instead of on threads of the decoder's own.
  const auto frameCount = static_cast<std::size_t>(d.numberOfFrames);
  std::vector<OFCondition> results(frameCount, EC_Normal);
  std::vector<std::string> models(frameCount);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Never more workers than frames, and at least one. For example, 3 frames on 8 hardware threads
  // give 3 workers, and 20 frames on 4 give 4.
  const std::size_t workers = std::min<std::size_t>(frameCount, std::max(1u, std::thread::hardware_concurrency()));
  auto decodeFrames = [&]() {
    // Each worker reuses one join buffer across the frames it takes.
    std::vector<Uint8> joined;
    // The atomic counter hands each frame to exactly one worker. After any failure, workers take
    // no new frames, and those frames keep their EC_Normal result.
    for (std::size_t frame = next++; frame < frameCount && !failed; frame = next++)
    {
      DCMJP2K_DEBUG("JPEG-2K decoder processes frame " << (frame + 1));
      OFCondition& frameResult = results[frame];
      std::uint64_t compressedSize = 0;
      for (const Fragment& fragment : frames[frame])
        compressedSize += fragment.length;
      try
      {
        joined.resize(static_cast<std::size_t>(compressedSize));
      }
      catch (const std::bad_alloc&)
      {
        frameResult = EC_MemoryExhausted;
        failed = true;
        break;
      }
      std::uint64_t position = 0;
      for (const Fragment& fragment : frames[frame])
      {
        if (fragment.length > 0)
          std::memcpy(joined.data() + position, fragment.data, fragment.length);
        position += fragment.length;
      }

      // Frame k fills bytes k * frameSize up to (k + 1) * frameSize, so the workers never write to
      // the same bytes.
      Uint8* target = pixels + frameSize * static_cast<std::uint64_t>(frame);
      // Each model slot is written only by the worker that decodes that frame.
      models[frame] = photometric;
      frameResult =
          decompressJ2K(*parameter, joined.data(), compressedSize, target, frameSize, models[frame], d.columns, d.rows,
                        d.samplesPerPixel, d.bytesPerSample, planarConfiguration, d.bitsStored,
                        workers <= 1);
      if (frameResult.good() && d.bytesPerSample == 1)
        frameResult = toToolkitWordOrder(target, frameSize);
      if (frameResult.bad())
        failed = true;
    }
  };
  std::vector<std::thread> threads;
  // Starts workers - 1 threads, because the calling thread is the last worker.
  for (std::size_t k = 1; k < workers; ++k)
  {
    try
    {
      threads.emplace_back(decodeFrames);
    }
    catch (const std::system_error&)
    {
      break; // the workers there are share the frames
    }
  }
  // The calling thread decodes frames too, then waits for the others before any result is read.
  decodeFrames();
  for (std::thread& thread : threads)
    thread.join();
  // A frame that failed fails the whole decode; of several failures the first in frame order is returned.
  for (const OFCondition& frameResult : results)
    if (frameResult.bad())
      return frameResult;
  // The colour model of the last frame is written into the dataset for all frames.
  const std::string runningColorModel = d.samplesPerPixel == 1 || frameCount == 0 ? std::string() : models.back();

  if (d.numberOfFramesPresent || d.numberOfFrames > 1)
  {
    // The clamped count is written, so it replaces a larger value from the dataset.
    result = dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(d.numberOfFrames).c_str());
    if (result.bad())
      return result;
  }
  if (d.samplesPerPixel > 1)
  {
    // The samples are laid out as the codec parameter chose: the dataset must say so.
    Uint16 stored = 0;
    // The attribute is changed only when it is present and differs from the layout produced.
    if (dataset->findAndGetUint16(DCM_PlanarConfiguration, stored).good() && stored != planarConfiguration)
    {
      result = dataset->putAndInsertUint16(DCM_PlanarConfiguration, planarConfiguration);
      if (result.bad())
        return result;
    }
  }
  if (!runningColorModel.empty() && runningColorModel != photometric)
  {
    result = dataset->putAndInsertString(DCM_PhotometricInterpretation, runningColorModel.c_str());
    if (result.bad())
      return result;
  }
  // A new instance is made only for a top-level dataset, never for a nested item, and only when
  // the parameter asks for it in every case.
  if (dataset->ident() == EVR_dataset && parameter->getUIDCreation() == EJ2KUC_always)
    result = newInstance(dataset, nullptr, nullptr, nullptr);
  return result;
}

// The lossless-only JPEG 2000 syntax, which the base class's canChangeCoding also accepts.
E_TransferSyntax DJ2KLosslessDecoder::supportedTransferSyntax() const
{
  return EXS_JPEG2000LosslessOnly;
}

// The JPEG 2000 syntax that allows lossy compression.
E_TransferSyntax DJ2KDecoder::supportedTransferSyntax() const
{
  return EXS_JPEG2000;
}
