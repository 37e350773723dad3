/*
 * Registers the lossless and the general JPEG 2000 decoders with the global codec list, sharing
 * one parameter object, and removes and frees them again on cleanup. Static pointers and a flag
 * make repeated registration or cleanup calls do nothing until the opposite call is made.
 */
#include "dcmjp2k/djdecode.h"

#include "dcmjp2k/djcodecd.h"
#include "dcmjp2k/djcparam.h"

#include "dcmtk/dcmdata/dccodec.h"

bool DJ2KDecoderRegistration::registered_ = false;
DJ2KCodecParameter* DJ2KDecoderRegistration::cp_ = nullptr;
DJ2KDecoder* DJ2KDecoderRegistration::decoder_ = nullptr;
DJ2KLosslessDecoder* DJ2KDecoderRegistration::losslessdecoder_ = nullptr;

void DJ2KDecoderRegistration::registerCodecs(J2K_UIDCreation uidCreation, J2K_PlanarConfiguration planarConfiguration,
                                             J2K_PhotometricInterpretation photometricMode, bool ignoreOffsetTable)
{
  if (registered_)
    return;
  // The single parameter object is handed to both decoders, so it has to outlive both
  // registrations.
  cp_ = new DJ2KCodecParameter(uidCreation, planarConfiguration, photometricMode, ignoreOffsetTable);
  losslessdecoder_ = new DJ2KLosslessDecoder();
  (void)DcmCodecList::registerCodec(losslessdecoder_, nullptr, cp_);
  decoder_ = new DJ2KDecoder();
  (void)DcmCodecList::registerCodec(decoder_, nullptr, cp_);
  registered_ = true;
}

// Both decoders are deregistered before they and their shared parameter are deleted, so the codec
// list never holds a deleted codec.
void DJ2KDecoderRegistration::cleanup()
{
  if (!registered_)
    return;
  (void)DcmCodecList::deregisterCodec(losslessdecoder_);
  (void)DcmCodecList::deregisterCodec(decoder_);
  delete losslessdecoder_;
  delete decoder_;
  delete cp_;
  losslessdecoder_ = nullptr;
  decoder_ = nullptr;
  cp_ = nullptr;
  registered_ = false;
}

// Always returns an empty string.
std::string DJ2KDecoderRegistration::getLibraryVersionString()
{
  return std::string();
}
