#pragma once
// Compressed frames decoded one at a time, each straight into the slice of the image that takes it. The
// compressed bytes are fetched on one thread (the toolkit's pixel sequence is not safe to read from several);
// the frames are then decoded side by side. Only frames that come out exactly as the whole dataset decoded by
// the toolkit and then converted by the IOD would come out take this road; every other dataset is decoded whole.
#include <VexalumaFramework/Data/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DcmPixelItem;

namespace Vexaluma::Dicom {

class IOD;

/// Reads the bytes of pixel items: in place when the item holds its value, otherwise through the stream the
/// toolkit would load it through (which refuses a source that changed since it was parsed), into memory of the
/// caller's: the value is not loaded into the dataset and kept there.
class PixelItemReader
{
public:
	/// The item's bytes, in the item or in `buffer`; null when they cannot be read (an empty item gives null and
	/// true). Valid while the item lives and `buffer` is neither changed nor read into again.
	bool read(DcmPixelItem& item, std::vector<std::uint8_t>& buffer, std::uint8_t const*& bytes);
	/// The item's bytes copied to `target` (getLength() bytes).
	bool copy(DcmPixelItem& item, std::uint8_t* target);
	/// The item's bytes when it holds them in memory (not empty), else null.
	static std::uint8_t const* inPlace(DcmPixelItem& item);

private:
	bool readFromStream(DcmPixelItem& item, std::uint8_t* target);
};

class CompressedFrames
{
public:
	/// The frames of the IOD's dataset when they can be decoded one by one: RLE or JPEG 2000 with one fragment per
	/// frame (or one frame in all fragments); grey samples or three samples of
	/// RGB (JPEG 2000 also of the reversible or irreversible colour transform) of 8 or 16 bits (RLE also 32),
	/// no Modality LUT Sequence. Null for every other dataset. Reads the dataset: one thread at a time.
	static std::unique_ptr<CompressedFrames> create(IOD& iod);
	~CompressedFrames();

	/// Whether frames decode into slices of this image: same size, samples and sample type.
	bool fits(ImageDescriptor const& image) const;
	/// Whether the dataset holds frame `frame`.
	bool holds(int frame) const { return frame >= 0 && std::size_t(frame) < m_frames.size(); }
	/// Bytes of one decoded frame.
	std::uint64_t frameBytes() const;
	/// Bytes of the compressed frame.
	std::uint64_t compressedBytes(int frame) const;

	/// The compressed bytes of frame `frame` when it is one fragment held in memory; null otherwise.
	std::uint8_t const* inPlace(int frame) const;
	/// Copies the compressed bytes of frame `frame` to `target` (compressedBytes(frame) bytes). One thread at a
	/// time, as the dataset is read.
	bool fetch(int frame, PixelItemReader& reader, std::uint8_t* target) const;

	/// Decodes the compressed frame (`bytes`, `length`) into `target`, a slice of `image` (which fits:
	/// frameBytes() bytes), samples interleaved and in host order, the bits above Bits Stored cleared or, in an
	/// image of signed 8 or 16-bit samples, copies of the sign bit. Empty on success, else the reason. Reads
	/// nothing of the dataset: safe for distinct targets on several threads at once.
	std::string decode(
		std::uint8_t const* bytes, std::uint64_t length, ImageDescriptor const& image, std::uint8_t* target) const;

private:
	CompressedFrames() = default;

	E_TransferSyntax m_xfer = EXS_Unknown;
	int m_rows = 0;
	int m_columns = 0;
	int m_samples = 1;
	int m_bitsAllocated = 0;
	int m_bitsStored = 0;
	// The pixel items of each frame (owned by the dataset's pixel sequence).
	std::vector<std::vector<DcmPixelItem*>> m_frames;
};

} // namespace Vexaluma::Dicom
