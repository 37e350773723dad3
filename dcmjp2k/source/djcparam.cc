/*
 * Holds the settings shared by the JPEG 2000 codecs, with one constructor for encoders and one for
 * decoders; members that a constructor does not list keep the class's defaults, and clone() copies
 * all of them.
 */
#include "dcmjp2k/djcparam.h"

DJ2KCodecParameter::DJ2KCodecParameter(bool irreversible, Uint16 firstValue, Uint16 secondValue,
                                       J2K_ProgressionOrder progressionOrder, J2K_MultipleColorTransform colorTransform,
                                       bool createOffsetTable, J2K_UIDCreation uidCreation,
                                       bool convertToSecondaryCapture)
  : m_uidCreation(uidCreation)
  , m_firstValue(firstValue)
  , m_secondValue(secondValue)
  , m_irreversible(irreversible)
  , m_progressionOrder(progressionOrder)
  , m_colorTransform(colorTransform)
  , m_createOffsetTable(createOffsetTable)
  , m_convertToSC(convertToSecondaryCapture)
{
}

// Decoder settings: the encoder fields are not set here and keep the class's defaults.
DJ2KCodecParameter::DJ2KCodecParameter(J2K_UIDCreation uidCreation, J2K_PlanarConfiguration planarConfiguration,
                                       J2K_PhotometricInterpretation photometricMode, bool ignoreOffsetTable)
  : m_uidCreation(uidCreation)
  , m_planarConfiguration(planarConfiguration)
  , m_photometricMode(photometricMode)
  , m_ignoreOffsetTable(ignoreOffsetTable)
{
}

DJ2KCodecParameter::DJ2KCodecParameter(const DJ2KCodecParameter& other) = default;

DJ2KCodecParameter::~DJ2KCodecParameter() = default;

// Returns a heap copy made by the member-wise copy constructor, and the caller owns it.
DcmCodecParameter* DJ2KCodecParameter::clone() const
{
  return new DJ2KCodecParameter(*this);
}

// asJ2KParameter compares against this exact name before it casts, so the two strings must stay
// equal.
const char* DJ2KCodecParameter::className() const
{
  return "DJ2KCodecParameter";
}
