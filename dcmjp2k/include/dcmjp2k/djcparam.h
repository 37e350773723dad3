/*
 * Holds the options of one JPEG 2000 codec, fixed once it is built, because the class has getters
 * and no setters. One constructor takes the encoder's options and the other the decoder's. clone
 * lets the toolkit keep its own copy.
 */
#pragma once
// The options of one registered JPEG 2000 codec (encoder or decoder).
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dccodec.h"

#include "dcmjp2k/djutils.h"

class DJ2KCodecParameter : public DcmCodecParameter
{
public:
  /// Encoder options.
  DJ2KCodecParameter(bool irreversible, Uint16 firstValue, Uint16 secondValue, J2K_ProgressionOrder progressionOrder,
                     J2K_MultipleColorTransform colorTransform, bool createOffsetTable, J2K_UIDCreation uidCreation,
                     bool convertToSecondaryCapture);
  /// Decoder options.
  DJ2KCodecParameter(J2K_UIDCreation uidCreation, J2K_PlanarConfiguration planarConfiguration,
                     J2K_PhotometricInterpretation photometricMode, bool ignoreOffsetTable);
  // Lets clone and callers duplicate every option field.
  DJ2KCodecParameter(const DJ2KCodecParameter& other);

  ~DJ2KCodecParameter() override;
  DcmCodecParameter* clone() const override;
  const char* className() const override;

  J2K_UIDCreation getUIDCreation() const { return m_uidCreation; }
  Uint16 getFirstValue() const { return m_firstValue; }
  Uint16 getSecondValue() const { return m_secondValue; }
  bool getIrreversible() const { return m_irreversible; }
  J2K_ProgressionOrder getProgressionOrder() const { return m_progressionOrder; }
  J2K_MultipleColorTransform getColorTransform() const { return m_colorTransform; }
  bool getCreateOffsetTable() const { return m_createOffsetTable; }
  bool getConvertToSC() const { return m_convertToSC; }
  J2K_PlanarConfiguration getPlanarConfiguration() const { return m_planarConfiguration; }
  J2K_PhotometricInterpretation getPhotometricMode() const { return m_photometricMode; }
  bool getIgnoreOffsetTable() const { return m_ignoreOffsetTable; }

private:
  // Default: a new SOP Instance UID only on lossy compression.
  J2K_UIDCreation m_uidCreation = EJ2KUC_default;
  Uint16 m_firstValue = 0;
  Uint16 m_secondValue = 0;
  bool m_irreversible = false;
  // The progression order is kept but not applied, as its enumeration states.
  J2K_ProgressionOrder m_progressionOrder = EJ2KPO_default;
  J2K_MultipleColorTransform m_colorTransform = EJ2KMCT_default;
  bool m_createOffsetTable = false;
  bool m_convertToSC = false;
  // Default: decompression keeps the dataset's Planar Configuration. A value above 1 is chosen
  // automatically.
  J2K_PlanarConfiguration m_planarConfiguration = EJ2KPC_restore;
  // Default: a decompressed three-sample image takes the colour space that the codestream
  // declares.
  J2K_PhotometricInterpretation m_photometricMode = EJ2KPI_codestreamColorSpace;
  bool m_ignoreOffsetTable = false;
};
