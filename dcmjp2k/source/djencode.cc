/*
 * Registers the lossless-only and the general JPEG 2000 encoders with the global codec list, each
 * with its own parameter object, and removes and frees them again on cleanup. The two parameter
 * objects share every setting except the irreversible flag, which is false for the lossless
 * encoder and true for the general one. A static flag makes a second registration, or a cleanup
 * with nothing registered, do nothing.
 */
#include "dcmjp2k/djencode.h"

#include "dcmjp2k/djcodece.h"
#include "dcmjp2k/djcparam.h"

#include "dcmtk/dcmdata/dccodec.h"

bool DJ2KEncoderRegistration::registered_ = false;
DJ2KCodecParameter* DJ2KEncoderRegistration::cp_ = nullptr;
DJ2KCodecParameter* DJ2KEncoderRegistration::losslesscp_ = nullptr;
DJ2KEncoder* DJ2KEncoderRegistration::encoder_ = nullptr;
DJ2KLosslessEncoder* DJ2KEncoderRegistration::losslessencoder_ = nullptr;

void DJ2KEncoderRegistration::registerCodecs(Uint16 firstValue, Uint16 secondValue,
                                             J2K_ProgressionOrder progressionOrder,
                                             J2K_MultipleColorTransform colorTransform, bool createOffsetTable,
                                             J2K_UIDCreation uidCreation, bool convertToSecondaryCapture)
{
  if (registered_)
    return;
  // Built with irreversible set to false, so the lossless-only encoder is never configured for the
  // irreversible wavelet.
  losslesscp_ = new DJ2KCodecParameter(false, firstValue, secondValue, progressionOrder, colorTransform,
                                       createOffsetTable, uidCreation, convertToSecondaryCapture);
  cp_ = new DJ2KCodecParameter(true, firstValue, secondValue, progressionOrder, colorTransform, createOffsetTable,
                               uidCreation, convertToSecondaryCapture);
  losslessencoder_ = new DJ2KLosslessEncoder();
  (void)DcmCodecList::registerCodec(losslessencoder_, nullptr, losslesscp_);
  encoder_ = new DJ2KEncoder();
  (void)DcmCodecList::registerCodec(encoder_, nullptr, cp_);
  registered_ = true;
}

// Deregistering comes first, so the codec list drops its references before the encoders and their
// parameters are deleted, and the pointers are reset so a later registerCodecs call starts fresh.
void DJ2KEncoderRegistration::cleanup()
{
  if (!registered_)
    return;
  (void)DcmCodecList::deregisterCodec(losslessencoder_);
  (void)DcmCodecList::deregisterCodec(encoder_);
  delete losslessencoder_;
  delete encoder_;
  delete losslesscp_;
  delete cp_;
  losslessencoder_ = nullptr;
  encoder_ = nullptr;
  losslesscp_ = nullptr;
  cp_ = nullptr;
  registered_ = false;
}

// Always returns an empty string.
std::string DJ2KEncoderRegistration::getLibraryVersionString()
{
  return std::string();
}
