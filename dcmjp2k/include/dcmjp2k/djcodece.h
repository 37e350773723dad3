#pragma once
// The two JPEG 2000 encoders of the toolkit's codec list.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmdata/dcxfer.h"

#include "dcmjp2k/djcodecd.h" // DJ2K_OVERRIDE_370

class DJ2KRepresentationParameter;

class DJ2KEncoderBase : public DcmCodec
{
public:
  DJ2KEncoderBase();
  ~DJ2KEncoderBase() override;

  OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                     DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp, const DcmStack& objStack,
                     OFBool& removeOldRep) const override;

  OFCondition decodeFrame(const DcmRepresentationParameter* fromParam, DcmPixelSequence* fromPixSeq,
                          const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment,
                          void* buffer, Uint32 bufSize, OFString& decompressedColorModel) const override;

  /// Compresses native pixel data frame by frame into a new pixel sequence.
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

  virtual E_TransferSyntax supportedTransferSyntax() const = 0;

  /// Records lossy compression at @p ratio in Lossy Image Compression, its Ratio and its Method.
  OFCondition updateLossyCompressionRatio(DcmItem* dataset, double ratio) const;

  /// Prepends the compression to Derivation Description and adds the lossy-compression derivation code.
  OFCondition updateDerivationDescription(DcmItem* dataset, const DJ2KRepresentationParameter* repParam,
                                          double ratio) const;
};

/// Encoder for "1.2.840.10008.1.2.4.90" (JPEG 2000, lossless only).
class DJ2KLosslessEncoder : public DJ2KEncoderBase
{
public:
  E_TransferSyntax supportedTransferSyntax() const override;
};

/// Encoder for "1.2.840.10008.1.2.4.91" (JPEG 2000).
class DJ2KEncoder : public DJ2KEncoderBase
{
public:
  E_TransferSyntax supportedTransferSyntax() const override;
};
