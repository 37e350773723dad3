#pragma once
// The two JPEG 2000 decoders of the toolkit's codec list. Both accept both JPEG 2000 transfer syntaxes.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmdata/dcxfer.h"

#include <cstdint>
#include <string>
#include <vector>

class DJ2KCodecParameter;
class DcmPixelItem;
class DcmPixelSequence;

// DcmCodec gained decodedBitsAllocated with toolkit 3.7; on older toolkits it is a plain member.
#if OFFIS_DCMTK_VERSION_NUMBER >= 370
#define DJ2K_OVERRIDE_370 override
#else
#define DJ2K_OVERRIDE_370
#endif

class DJ2KDecoderBase : public DcmCodec
{
public:
  /// One fragment of compressed data: the bytes of a pixel item, owned by the pixel sequence.
  struct Fragment
  {
    const Uint8* data = nullptr;
    Uint32 length = 0;
  };

  /// The items of a pixel sequence, offset table first, gathered in one pass, and for each the offset just
  /// behind it as an offset table counts it (from the first fragment, item headers included). The toolkit's
  /// getItem(k) seeks from the first item on every call, so loops over frames index this list instead.
  struct PixelItems
  {
    explicit PixelItems(DcmPixelSequence& pixSeq);
    explicit PixelItems(std::vector<DcmPixelItem*> items);
    std::vector<DcmPixelItem*> items;
    std::vector<std::uint64_t> ends;
  };

  DJ2KDecoderBase();
  ~DJ2KDecoderBase() override;

  OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                     DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp, const DcmStack& objStack,
                     OFBool& removeOldRep) const override;

  OFCondition decodeFrame(const DcmRepresentationParameter* fromParam, DcmPixelSequence* fromPixSeq,
                          const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment,
                          void* buffer, Uint32 bufSize, OFString& decompressedColorModel) const override;

  OFCondition encode(const Uint16* pixelData, const Uint32 length, const DcmRepresentationParameter* toRepParam,
                     DcmPixelSequence*& pixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                     OFBool& removeOldRep) const override;

  OFCondition encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter* fromRepParam,
                     DcmPixelSequence* fromPixSeq, const DcmRepresentationParameter* toRepParam,
                     DcmPixelSequence*& toPixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                     OFBool& removeOldRep) const override;

  OFBool canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const override;

  virtual Uint16 decodedBitsAllocated(Uint16 bitsAllocated, Uint16 bitsStored) const DJ2K_OVERRIDE_370;

  OFCondition determineDecompressedColorModel(const DcmRepresentationParameter* fromParam,
                                              DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                              DcmItem* dataset, OFString& decompressedColorModel) const override;

  /// Decodes one frame into the caller's buffer; @p startFragment is advanced behind the frame's last item.
  /// @p colorModel receives the colour model of the delivered samples (empty for one sample per pixel).
  /// Decoded values that @p bitsStored bits cannot hold become the nearest one they can.
  static OFCondition decodeFrame(DcmPixelSequence* fromPixSeq, const DJ2KCodecParameter* cp, DcmItem* dataset,
                                 Uint32 frameNo, Uint32& startFragment, std::string& colorModel, void* buffer,
                                 Uint32 bufSize, Sint32 numberOfFrames, Uint16 columns, Uint16 rows,
                                 Uint16 samplesPerPixel, Uint16 bytesPerSample, Uint16 bitsStored);

  /// The number of pixel items that belong to @p currentFrame, starting at @p startItem; 0 when it cannot be told.
  /// Costs no more than the items of the frame (and a search of the offset table's ends), so a walk over all
  /// frames is linear.
  static Uint32 computeNumberOfFragments(Sint32 numberOfFrames, Uint32 currentFrame, Uint32 startItem,
                                         bool ignoreOffsetTable, const PixelItems& pixelItems);

  /// The item at which frame @p frameNo starts, as the toolkit's determineStartFragment tells it (the first frame
  /// at item 1, one item per frame, or the offset table's entry at an item's start), in one pass over the items
  /// where the toolkit seeks every item from the first one.
  static OFCondition determineStartFragment(Uint32 frameNo, Sint32 numberOfFrames, const PixelItems& pixelItems,
                                            Uint32& startItem);

  /// 1 (colour-by-plane) or 0 (colour-by-pixel) by SOP class and photometric interpretation.
  static Uint16 determinePlanarConfiguration(const std::string& sopClassUID, const std::string& photometricInterpretation);

  virtual E_TransferSyntax supportedTransferSyntax() const = 0;
};

/// Decoder registered for "1.2.840.10008.1.2.4.90" (JPEG 2000, lossless only).
class DJ2KLosslessDecoder : public DJ2KDecoderBase
{
public:
  E_TransferSyntax supportedTransferSyntax() const override;
};

/// Decoder registered for "1.2.840.10008.1.2.4.91" (JPEG 2000).
class DJ2KDecoder : public DJ2KDecoderBase
{
public:
  E_TransferSyntax supportedTransferSyntax() const override;
};
