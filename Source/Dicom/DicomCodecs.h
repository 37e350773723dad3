#pragma once
// The transfer-syntax codecs that the plug-in reads and writes with: the toolkit's, and a JPEG-LS codec of its
// own. The roads that encode and decode (saves, loads, C-STOREs) sit above this unit and only ask the toolkit's
// codec list for a representation.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofstring.h>
#include <dcmtk/ofstd/oftypes.h>

class DcmDataset;
class DcmItem;
class DcmStack;

namespace Vexaluma::Dicom {

/// Puts the codecs into the toolkit's global codec list: the RLE decoder, the JPEG decoders and encoders, the
/// plug-in's JPEG-LS codec (decoder and encoder of both JPEG-LS syntaxes, in place of the toolkit's JPEG-LS
/// decoder), and the JPEG 2000 decoders and encoders of the plug-in's own codec. Safe to call from any thread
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

/// How an item lays out its samples, as the codecs and the encoding read it: Samples per Pixel 1 and Number of
/// Frames 1 where absent, Bits Stored as Bits Allocated where it is absent or cannot hold, 0 for what else is
/// absent.
struct SampleLayout
{
	Uint16 rows = 0;
	Uint16 columns = 0;
	Uint16 samplesPerPixel = 1;
	Uint16 bitsAllocated = 0;
	Uint16 bitsStored = 0;
	bool isSigned = false;
	bool byPlane = false;
	Sint32 frames = 1;
	OFString photometric;
};

SampleLayout sampleLayout(DcmItem& dataset);

/// Puts the JPEG-LS codec into the codec list (registerCodecs calls it once). It decodes both JPEG-LS syntaxes
/// with CharLS 2, every precision from 2 to 16 bits, signed or not, grey or colour, lossless or near-lossless,
/// each frame checked against the dataset before anything is allocated. It encodes lossless, and near-lossless
/// with the NEAR of a DJLSRepresentationParameter (0 without one, or when it asks for the lossless process),
/// grey and colour samples of 8 or 16 bits allocated.
void registerJpegLsCodec();

/// The item that holds the pixel data on a codec's stack (the pixel data is on top); null where none does.
DcmItem* pixelDataParent(DcmStack const& objStack);

} // namespace Vexaluma::Dicom
