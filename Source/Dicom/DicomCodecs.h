#pragma once
// The toolkit's transfer-syntax codecs that the plug-in reads and writes with.

namespace Vexaluma::Dicom {

/// Puts the codecs into the toolkit's global codec list: the RLE decoder, the JPEG and JPEG-LS decoders and
/// encoders, and the JPEG 2000 decoders and encoders of the plug-in's own codec. Safe to call from any thread
/// and any number of times; only the first call registers. The codecs stay registered for the life of the
/// process (datasets in any holder may still need them while the library is loaded).
void registerCodecs();

/// Whether registerCodecs has run.
bool codecsAreRegistered();

} // namespace Vexaluma::Dicom
