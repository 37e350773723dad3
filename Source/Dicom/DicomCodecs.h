#pragma once
// The toolkit's transfer-syntax codecs that the plug-in reads and writes with.

class DcmDataset;

namespace Vexaluma::Dicom {

/// Puts the codecs into the toolkit's global codec list: the RLE decoder, the JPEG decoders and encoders, the
/// JPEG-LS decoders with the plug-in's JPEG-LS encoders (registerJpegLsEncoders), and the JPEG 2000 decoders and
/// encoders of the plug-in's own codec. Safe to call from any thread
/// and any number of times; only the first call registers. The codecs stay registered for the life of the
/// process (datasets in any holder may still need them while the library is loaded).
void registerCodecs();

/// Whether registerCodecs has run.
bool codecsAreRegistered();

/// After the dataset went (back) to a native representation, makes Photometric Interpretation name the colour
/// model of its samples. The toolkit hands out a kept native representation without asking the codec, so a
/// dataset once compressed with the JPEG 2000 colour transform would still say YBR_RCT or YBR_ICT over the RGB
/// samples it was made from.
void restoreNativeColorModel(DcmDataset& dataset);

} // namespace Vexaluma::Dicom
