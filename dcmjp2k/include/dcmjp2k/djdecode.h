#pragma once
// Puts the two JPEG 2000 decoders into the toolkit's codec list and takes them out again.
#include "dcmtk/config/osconfig.h"

#include "dcmjp2k/djutils.h"

#include <string>

class DJ2KCodecParameter;
class DJ2KDecoder;
class DJ2KLosslessDecoder;

class DJ2KDecoderRegistration
{
public:
  /// Registers both decoders with one shared codec parameter; does nothing when they are registered.
  static void registerCodecs(J2K_UIDCreation uidCreation = EJ2KUC_default,
                             J2K_PlanarConfiguration planarConfiguration = EJ2KPC_restore,
                             J2K_PhotometricInterpretation photometricMode = EJ2KPI_codestreamColorSpace,
                             bool ignoreOffsetTable = false);

  /// Deregisters and deletes the decoders; does nothing when they are not registered.
  static void cleanup();

  static std::string getLibraryVersionString();

private:
  static bool registered_;
  static DJ2KCodecParameter* cp_;
  static DJ2KDecoder* decoder_;
  static DJ2KLosslessDecoder* losslessdecoder_;
};
