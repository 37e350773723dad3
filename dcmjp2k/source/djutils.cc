/*
 * Defines the JPEG 2000 module's logger and the error conditions its code returns when compressing
 * or decompressing fails. Each condition joins the module's identifier, a number, an error status
 * and a message. The module and number together identify a condition, and the text is what a
 * caller reports.
 */
#include "dcmjp2k/djutils.h"

// The name sits below "dcmtk" in the logger hierarchy, so a level set on the toolkit's loggers by
// name also reaches this one.
OFLogger DCM_dcmjp2kLogger = OFLog::getLogger("dcmtk.dcmjp2k");

// The numbers leave gaps. A new condition needs a number that no condition of this module already
// uses.
makeOFConditionConst(EC_J2KUncompressedBufferTooSmall, OFM_dcmjp2k, 1, OF_error,
                     "Uncompressed pixel data too short for uncompressed image");
makeOFConditionConst(EC_J2KCodecInvalidParameters, OFM_dcmjp2k, 4, OF_error,
                     "Codec received invalid compression parameters");
makeOFConditionConst(EC_J2KUnsupportedColorTransform, OFM_dcmjp2k, 8, OF_error,
                     "Codec does not support the image's color transformation");
makeOFConditionConst(EC_J2KUnsupportedBitDepth, OFM_dcmjp2k, 9, OF_error,
                     "Unsupported bit depth in JPEG-2K transfer syntax");
makeOFConditionConst(EC_J2KCannotComputeNumberOfFragments, OFM_dcmjp2k, 10, OF_error,
                     "Cannot compute number of fragments for JPEG-2K frame");
makeOFConditionConst(EC_J2KImageDataMismatch, OFM_dcmjp2k, 11, OF_error,
                     "Image data mismatch between DICOM header and JPEG-2K bitstream");
makeOFConditionConst(EC_J2KUnsupportedImageType, OFM_dcmjp2k, 14, OF_error,
                     "Unsupported type of image for JPEG-2K compression");
makeOFConditionConst(EC_J2KCannotCreateBufferStream, OFM_dcmjp2k, 16, OF_error,
                     "Cannot create stream object for compress data");
// The encoder and decoder conditions share the numbers 17 and 18, so only the message text
// separates each pair.
makeOFConditionConst(EC_J2KCannotCreateEncoder, OFM_dcmjp2k, 17, OF_error, "Cannot create encoder");
makeOFConditionConst(EC_J2KCannotCreateDecoder, OFM_dcmjp2k, 17, OF_error, "Cannot create decoder");
makeOFConditionConst(EC_J2KCannotSetupEncoder, OFM_dcmjp2k, 18, OF_error, "Failed to setup encoder");
makeOFConditionConst(EC_J2KCannotSetupDecoder, OFM_dcmjp2k, 18, OF_error, "Failed to setup decoder");
makeOFConditionConst(EC_J2KInvalidHeader, OFM_dcmjp2k, 19, OF_error, "Invalid header");
makeOFConditionConst(EC_J2KInvalidImageData, OFM_dcmjp2k, 20, OF_error, "Invalid image data");
makeOFConditionConst(EC_J2KUnsupportedSamplesPerPixel, OFM_dcmjp2k, 21, OF_error, "Unsupported samples per pixel");
makeOFConditionConst(EC_J2KEncodingFailed, OFM_dcmjp2k, 22, OF_error, "Endcoding failed");
makeOFConditionConst(EC_J2KInvalidLosslessCompression, OFM_dcmjp2k, 23, OF_error,
                     "Lossless-only JPEG-2K compression requested with a compression ratio other than 1");
