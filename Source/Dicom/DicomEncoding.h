#pragma once
// Encoding a dataset's pixel data into a transfer syntax, as every write does it: a file save and a C-STORE
// alike go through these.
#include "Dicom/DicomCodecs.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>

#include <memory>
#include <optional>

class DcmPixelData;
class DcmRepresentationParameter;

namespace Vexaluma::Dicom {

class ErrorRecorder;

/// Converts the dataset to the transfer syntax so that readers get its real values back. The lossy JPEG and
/// JPEG-LS encoders take unsigned samples of their own precision (8 or 12 bits, and Bits Allocated): grayscale
/// samples outside it are first offset (signed ones by half their range), or scaled when their range is
/// wider, and every rescale the dataset states (top level and functional groups) is changed to match. A class
/// that cannot state the change (no rescale, only the identity, a Modality LUT Sequence) gives a failed
/// condition that says why, and the dataset is not converted. `samplesChanged`, when given, tells whether the
/// dataset's uncompressed samples were changed for the encoder. Success means the dataset's pixel data, when it
/// has any, is in the syntax now; an image (Rows, Columns or Bits Allocated) without Pixel Data fails for an
/// encapsulated syntax, as there is nothing to encode. Pixel Data held by an element outside the toolkit's pixel
/// data class (made for a stated VR such as OL, or read as UN) is first moved into one, with the bytes a
/// little-endian file holds for it. Every write encodes through it: a file save, and a C-STORE for each dataset it
/// converts to the syntax the peer took.
/// An encoding that changes samples (JPEG lossy, near-lossless JPEG-LS, JPEG 2000 at a ratio above 1) leaves
/// nothing that the dataset stated of its samples (Smallest and Largest Image Pixel Value, Pixel Padding Value
/// and its Range Limit) in place: the values the samples decode to are not known without decoding them. A
/// padding that goes is recorded on `recorder`, when given.
/// A lossy encoding states the compression ratio it reached, measured on the bytes: the frames' size as stored
/// (Bits Allocated) over the bytes of their codestreams.
/// With `oneForm`, an encapsulated dataset keeps one form of its samples where it would hold two: the encoded one
/// alone where the samples were changed for it, else the encoded one beside the samples it reads where they lie.
/// An ExportedDataset starts from what it held before its first save (see there).
OFCondition encodeKeepingValues(DcmDataset& dataset, E_TransferSyntax transferSyntax,
	DcmRepresentationParameter const* parameter, bool* samplesChanged = nullptr,
	ErrorRecorder const* recorder = nullptr, bool oneForm = false);

/// What the saves of a dataset read of its samples: how the Image Pixel attributes lay them out, and how the
/// top-level Pixel Data reads them while it has not read them into memory of its own. Decided once where an
/// ExportedDataset is made and carried with it, once at the start of a save for any other dataset, and passed to
/// every step of the save.
struct SampleSource
{
	/// How the value reads its samples.
	enum class Reader
	{
		None, ///< from memory of its own, a file or an encoded form
		ImageSamples, ///< from images' samples, converted as they are read (a Utils::ConvertedSamplesFactory)
		SharedSlice ///< from an image's bytes where they lie (a Utils::SharedSliceFactory)
	};
	SampleLayout layout;
	Reader reader = Reader::None;

	/// What the dataset states and holds now.
	static SampleSource of(DcmDataset& dataset);
};

/// A dataset that an export made to be saved, any number of times and in any syntax. Every save starts from what
/// it held before its first save: a save into an encapsulated syntax keeps the attributes it found and, where the
/// encoding changes the samples or lets them go, the Pixel Data it found; a later save into another syntax or with
/// another parameter (and a failed save) puts them back first, so that what it writes and states (rescale, sample
/// layout, lossy history) is of the samples it was made with, never of a previous save's adjustment. A save into
/// the syntax and with the parameter the dataset is encoded in now writes that form again as it is. Attributes
/// changed by hand between two saves in different syntaxes go back to what they were before the first save.
class ExportedDataset : public DcmDataset
{
public:
	ExportedDataset();
	ExportedDataset(ExportedDataset const& other);
	ExportedDataset& operator=(ExportedDataset const&) = delete;
	~ExportedDataset() override;
	DcmObject* clone() const override { return new ExportedDataset(*this); }

	/// The Pixel Data as it was before the first save, where a save set it aside (null otherwise): samples that a
	/// copy taken to keep the dataset apart from its input has to cover as well.
	DcmPixelData* pristinePixelData() const;

	/// Puts back what the dataset held before its first save (nothing happens when it was not saved since).
	void returnToOrigin();
	/// Keeps the attributes as they are now, as the origin of the saves to come (once until returnToOrigin).
	void keepOrigin();
	/// Sets the Pixel Data aside as the origin's and gives the dataset one that reads the same samples, for a
	/// save to change or let go; nothing when it was set aside already or no origin is kept.
	void setPixelDataAside();
	/// Whether the dataset is encoded in the syntax with the parameter (null: none) by a save since its origin.
	bool savedAs(E_TransferSyntax transferSyntax, DcmRepresentationParameter const* parameter);

	/// Keeps what the dataset holds now as what it was made with (see SampleSource); called where it is made.
	void describeSamples();
	/// What a save starts from: the samples as the dataset was made with them, read as its Pixel Data reads them
	/// now (a value that has read its samples into memory, or that a save replaced, reads them from there).
	SampleSource samplesToSave();

private:
	struct Origin;
	std::unique_ptr<Origin> m_origin;
	std::optional<SampleSource> m_samples;
};

/// Whether encoding into the syntax with the parameter (null: the codec's default) may change samples.
bool encodingChangesSamples(E_TransferSyntax transferSyntax, DcmRepresentationParameter const* parameter);

/// 32-bit samples held as OW are swapped by the toolkit as 16-bit words when it writes big endian, which
/// leaves their halves in the wrong order. While it lives, the halves of each sample are swapped (and swapped
/// back when it goes, so the dataset keeps its values), so that every write of the dataset in big endian, to a
/// file or over the network, gives the right 32-bit order. Nothing happens for another syntax or sample size.
class BigEndianHalfSwap
{
public:
	BigEndianHalfSwap(DcmDataset& dataset, E_TransferSyntax transferSyntax);
	~BigEndianHalfSwap();
	BigEndianHalfSwap(BigEndianHalfSwap const&) = delete;
	BigEndianHalfSwap& operator=(BigEndianHalfSwap const&) = delete;

private:
	void swap();
	DcmPixelData* m_pixelData = nullptr;
};

} // namespace Vexaluma::Dicom
