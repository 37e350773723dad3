#pragma once
// Shared definitions of the JPEG 2000 codec: option enumerations, error conditions and the logger.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcerror.h"
#include "dcmtk/oflog/oflog.h"
#include "dcmtk/ofstd/ofcond.h"

/// The codec's logger, "dcmtk.dcmjp2k"; progress messages go to it on the debug level.
extern OFLogger DCM_dcmjp2kLogger;

#define DCMJP2K_TRACE(msg) OFLOG_TRACE(DCM_dcmjp2kLogger, msg)
#define DCMJP2K_DEBUG(msg) OFLOG_DEBUG(DCM_dcmjp2kLogger, msg)
#define DCMJP2K_INFO(msg) OFLOG_INFO(DCM_dcmjp2kLogger, msg)
#define DCMJP2K_WARN(msg) OFLOG_WARN(DCM_dcmjp2kLogger, msg)
#define DCMJP2K_ERROR(msg) OFLOG_ERROR(DCM_dcmjp2kLogger, msg)

// The option enumerations have a fixed underlying type: a value outside the named ones is a valid value that
// the codecs refuse (EC_IllegalParameter), not undefined behaviour.

/// When a dataset receives a new SOP Instance UID.
enum J2K_UIDCreation : int
{
  /// new UID on lossy compression only
  EJ2KUC_default = 0,
  /// new UID on every compression and decompression
  EJ2KUC_always = 1,
  /// never a new UID
  EJ2KUC_never = 2
};

/// Planar Configuration of decompressed colour images.
enum J2K_PlanarConfiguration : int
{
  /// keep the dataset's value (a value above 1 is chosen automatically)
  EJ2KPC_restore = 0,
  /// choose by SOP class and photometric interpretation
  EJ2KPC_auto = 1,
  /// colour-by-pixel (0)
  EJ2KPC_colorByPixel = 2,
  /// colour-by-plane (1)
  EJ2KPC_colorByPlane = 3
};

/// How the colour model of a decompressed three-sample image is settled.
enum J2K_PhotometricInterpretation : int
{
  /// convert to the colour model that the caller names
  EJ2KPI_convertToCallerModel = 0,
  /// take the colour space that the codestream declares
  EJ2KPI_codestreamColorSpace = 1
};

/// Progression order of the encoder (kept, not applied).
enum J2K_ProgressionOrder : int
{
  EJ2KPO_default = 0
};

/// Multi-component (colour) transform of the encoder.
enum J2K_MultipleColorTransform : int
{
  /// no colour transform
  EJ2KMCT_default = 0,
  /// no colour transform
  EJ2KMCT_off = 1,
  /// colour transform for every image with more than one sample per pixel
  EJ2KMCT_colorImages = 2
};

extern const OFConditionConst EC_J2KUncompressedBufferTooSmall;
extern const OFConditionConst EC_J2KCodecInvalidParameters;
extern const OFConditionConst EC_J2KUnsupportedColorTransform;
extern const OFConditionConst EC_J2KUnsupportedBitDepth;
extern const OFConditionConst EC_J2KCannotComputeNumberOfFragments;
extern const OFConditionConst EC_J2KImageDataMismatch;
extern const OFConditionConst EC_J2KUnsupportedImageType;
extern const OFConditionConst EC_J2KCannotCreateBufferStream;
extern const OFConditionConst EC_J2KCannotCreateEncoder;
extern const OFConditionConst EC_J2KCannotCreateDecoder;
extern const OFConditionConst EC_J2KCannotSetupEncoder;
extern const OFConditionConst EC_J2KCannotSetupDecoder;
extern const OFConditionConst EC_J2KInvalidHeader;
extern const OFConditionConst EC_J2KInvalidImageData;
extern const OFConditionConst EC_J2KUnsupportedSamplesPerPixel;
extern const OFConditionConst EC_J2KEncodingFailed;
extern const OFConditionConst EC_J2KInvalidLosslessCompression;
