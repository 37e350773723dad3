#pragma once
// Puts the two JPEG 2000 encoders into the toolkit's codec list and takes them out again.
#include "dcmtk/config/osconfig.h"

#include "dcmjp2k/djutils.h"

#include <string>

class DJ2KCodecParameter;
class DJ2KEncoder;
class DJ2KLosslessEncoder;

class DJ2KEncoderRegistration
{
public:
  /// Registers the lossless-only encoder (reversible wavelet) and the other encoder (irreversible wavelet
  /// unless lossless is asked for); does nothing when they are registered.
  static void registerCodecs(Uint16 firstValue = 64, Uint16 secondValue = 64,
                             J2K_ProgressionOrder progressionOrder = EJ2KPO_default,
                             J2K_MultipleColorTransform colorTransform = EJ2KMCT_colorImages,
                             bool createOffsetTable = true, J2K_UIDCreation uidCreation = EJ2KUC_default,
                             bool convertToSecondaryCapture = false);

  /// Deregisters and deletes the encoders; does nothing when they are not registered.
  static void cleanup();

  static std::string getLibraryVersionString();

private:
  static bool registered_;
  static DJ2KCodecParameter* cp_;
  static DJ2KCodecParameter* losslesscp_;
  static DJ2KEncoder* encoder_;
  static DJ2KLosslessEncoder* losslessencoder_;
};
