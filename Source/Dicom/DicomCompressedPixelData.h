#pragma once
// Checks of compressed Pixel Data against the image description, before anything is decoded or allocated: the
// one check that the loader and the codecs share.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DcmDataset;
class DcmElement;
class DcmItem;
class DcmPixelSequence;

namespace Vexaluma::Dicom::CompressedPixelData {

/// What a codestream's own header says about a frame.
struct CodestreamLayout
{
	int rows = 0;
	int columns = 0;
	int samples = 0;
	/// Bits per sample of the codestream (JPEG/JPEG-LS precision, largest J2K component depth); 0 for RLE,
	/// whose segments carry bytes.
	int precision = 0;
};

/// Whether data in this transfer syntax is encapsulated and compressed, so it must be decompressed first.
bool needsDecompression(DcmDataset& dataset);

/// Checks the first frame's codestream header of compressed Pixel Data against the image description of
/// the dataset before anything is decoded or allocated. Empty when they agree (or the syntax carries no
/// header this can read), else the reason.
std::string checkCodestream(DcmDataset& dataset);

/// Whether the toolkit's decoder for this transfer syntax walks the marker segments of a frame's first fragment
/// for its sample precision before it decodes the frame (the JPEG syntaxes, not JPEG-LS).
bool decodedAfterJpegScan(E_TransferSyntax xfer);

/// Why fragment `index` (1 is the first after the offset table) must not be where the toolkit's JPEG decoder
/// starts a frame, or nothing: its walk for the frame header would never end there. Loads the fragment's value
/// into the item when it was left in the file, as the decoder does.
std::string jpegScanProblem(DcmPixelSequence& fragments, unsigned long index);

/// Why the toolkit's JPEG decoder must not be given the frames that begin at fragment `first`: that frame and, for
/// `frames` above 1, the ones after it, each beginning in the fragment after the one where the frame before it
/// ended, as the decoder takes them when it decodes them all. Each frame's scans are walked (see JpegScans::walk):
/// a scan that a frame of its process never holds, or more passes over its blocks than its size and bytes allow,
/// refuses it, and so does a frame header that claims more samples than the size and samples per pixel of `dataset`
/// (when given), for which the decoder would lay out what the header claims. Empty when the decoder may go ahead. Loads
/// the fragments' values into the items, as the decoder does.
std::string jpegFramesProblem(DcmPixelSequence& fragments, unsigned long first, unsigned long frames, DcmItem* dataset);

/// Whether Pixel Data is encapsulated in a transfer syntax that the toolkit does not know (and so reads as
/// a native one).
bool hasUnsupportedEncapsulation(DcmDataset& dataset);

/// Checks the description itself: Samples per Pixel that the photometric interpretation allows, and a
/// transfer syntax that the toolkit knows. Empty when it is usable, else the reason.
std::string checkImageDescription(DcmDataset& dataset);

/// Why compressed Pixel Data nested in the items of the dataset's sequences (an icon) cannot be decoded: one text
/// for each item whose description lacks what decoding needs. Such data is never decoded with the image.
std::vector<std::string> checkNestedPixelData(DcmDataset& dataset);

/// Takes the top-level sequences whose items hold Pixel Data (an Icon Image Sequence) out of a dataset while its
/// image is decoded, and puts them back when it ends: the toolkit decodes every Pixel Data of a dataset it is
/// asked to decode, and a broken icon must cost neither the image nor the time of a decoder.
class NestedPixelDataSetAside
{
public:
	explicit NestedPixelDataSetAside(DcmDataset& dataset);
	~NestedPixelDataSetAside();
	NestedPixelDataSetAside(NestedPixelDataSetAside const&) = delete;
	NestedPixelDataSetAside& operator=(NestedPixelDataSetAside const&) = delete;

private:
	DcmDataset& m_dataset;
	std::vector<DcmElement*> m_removed;
};

/// Why a frame whose codestream header says `layout` cannot be decoded into the image the dataset describes, or
/// empty: its size and samples per pixel must be the description's, and its precision must fit. A JPEG-LS
/// precision fits the bits allocated, whatever the bits stored (the codec decodes any of them into the words);
/// a JPEG 2000 one too (an 11-bit scan stored in 12 bits); the JPEG decoders take it as the bits stored.
std::string layoutProblem(CodestreamLayout const& layout, E_TransferSyntax xfer, int rows, int columns, int samples,
	int bitsAllocated, int bitsStored);

/// Reads the layout from the first bytes of a frame: JPEG (SOF), JPEG-LS (SOF55), JPEG 2000 (SIZ, also in a
/// JP2 file) and RLE (segment count; rows and columns stay 0). False when no header can be found.
bool readLayout(std::uint8_t const* bytes, std::size_t size, E_TransferSyntax xfer, CodestreamLayout& layout);

} // namespace Vexaluma::Dicom::CompressedPixelData
