#include "Dicom/DicomCodecs.h"

#include "Dicom/DicomCompressedPixelData.h"
#include "Dicom/DicomJ2kPasses.h"
#include "Dicom/DicomSequence.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcrleccd.h>
#include <dcmtk/dcmdata/dcrlecp.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdecbas.h>
#include <dcmtk/dcmjpeg/djdecext.h>
#include <dcmtk/dcmjpeg/djdeclol.h>
#include <dcmtk/dcmjpeg/djdecpro.h>
#include <dcmtk/dcmjpeg/djdecsps.h>
#include <dcmtk/dcmjpeg/djdecsv1.h>
#include <dcmtk/dcmjpeg/djencode.h>

#include <dcmjp2k/djcodecd.h>
#include <dcmjp2k/djcparam.h>
#include <dcmjp2k/djencode.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexaluma::Dicom {

namespace {
std::once_flag s_registerOnce;
std::atomic<bool> s_registered{false};

// A pixel sequence that stands for another one to the toolkit's decoders: they take the fragments by their index,
// one call each, and the toolkit's own sequence seeks every index from its first item, so a value of many
// fragments would cost the square of their count. This one answers from the items gathered in one pass. It owns
// none of them (its own list stays empty) and lives for one call of a decoder.
class IndexedFragments : public DcmPixelSequence
{
public:
	explicit IndexedFragments(DcmPixelSequence& fragments)
		: DcmPixelSequence(fragments.getTag())
		, m_items(fragmentsOf(fragments))
	{}

	unsigned long card() const override { return m_items.size(); }

	OFCondition getItem(DcmPixelItem*& item, unsigned long const num) override
	{
		item = num < m_items.size() ? m_items[num] : nullptr;
		return item ? EC_Normal : EC_IllegalCall;
	}

private:
	std::vector<DcmPixelItem*> m_items;
};

// One of the toolkit's codecs behind a check of what it is to decode: what it encodes, and whether it can change a
// coding, is the codec's own.
class GatedCodec : public DcmCodec
{
public:
	explicit GatedCodec(std::unique_ptr<DcmCodec> codec)
		: m_decoder(std::move(codec))
	{}

	OFCondition encode(Uint16 const* pixelData, Uint32 const length, DcmRepresentationParameter const* toRepParam,
		DcmPixelSequence*& pixSeq, DcmCodecParameter const* cp, DcmStack& objStack, OFBool& removeOldRep) const override
	{
		return m_decoder->encode(pixelData, length, toRepParam, pixSeq, cp, objStack, removeOldRep);
	}

	OFCondition encode(E_TransferSyntax const fromRepType, DcmRepresentationParameter const* fromRepParam,
		DcmPixelSequence* fromPixSeq, DcmRepresentationParameter const* toRepParam, DcmPixelSequence*& toPixSeq,
		DcmCodecParameter const* cp, DcmStack& objStack, OFBool& removeOldRep) const override
	{
		return m_decoder->encode(
			fromRepType, fromRepParam, fromPixSeq, toRepParam, toPixSeq, cp, objStack, removeOldRep);
	}

	OFBool canChangeCoding(E_TransferSyntax const oldRepType, E_TransferSyntax const newRepType) const override
	{
		return m_decoder->canChangeCoding(oldRepType, newRepType);
	}

protected:
	std::unique_ptr<DcmCodec> m_decoder;
};

// One of the toolkit's decoders, handed the fragments as IndexedFragments. For its JPEG decoders, behind the one
// check that every decode of JPEG data passes, whoever asks for it (a load, a segmentation, a rendering, a
// conversion for a C-STORE): before it decodes a frame, the decoder walks the frame's first fragment for the
// sample precision, and that walk never ends on some broken fragments (nor can anyone stop it); then it goes over
// every block once for each scan of the frame, however few bytes the scan has, and lays out the image that the
// frame header claims. A fragment that holds the first walk, and a frame whose scans no encoder writes or whose
// passes over its blocks its size and bytes do not pay for, are refused with the reason; all else is the
// decoder's.
class ToolkitDecoder : public GatedCodec
{
public:
	ToolkitDecoder(std::unique_ptr<DcmCodec> decoder, bool jpegScan)
		: GatedCodec(std::move(decoder))
		, m_jpegScan(jpegScan)
	{}

	OFCondition decode(DcmRepresentationParameter const* fromRepParam, DcmPixelSequence* pixSeq,
		DcmPolymorphOBOW& uncompressedPixelData, DcmCodecParameter const* cp, DcmStack const& objStack,
		OFBool& removeOldRep) const override
	{
		if (!pixSeq)
			return m_decoder->decode(fromRepParam, pixSeq, uncompressedPixelData, cp, objStack, removeOldRep);
		IndexedFragments fragments(*pixSeq);
		// Every frame is decoded with the precision found in the first fragment, and each frame begins after the
		// fragment where the one before it ended.
		DcmItem* const dataset = pixelDataParent(objStack);
		Sint32 frames = 1;
		if (!dataset || dataset->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
			frames = 1;
		if (OFCondition const refused = refuse(fragments, 1, Uint32(frames), dataset); refused.bad())
			return refused;
		return m_decoder->decode(fromRepParam, &fragments, uncompressedPixelData, cp, objStack, removeOldRep);
	}

	OFCondition decodeFrame(DcmRepresentationParameter const* fromParam, DcmPixelSequence* fromPixSeq,
		DcmCodecParameter const* cp, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment, void* buffer,
		Uint32 bufSize, OFString& decompressedColorModel) const override
	{
		if (!fromPixSeq)
			return m_decoder->decodeFrame(
				fromParam, fromPixSeq, cp, dataset, frameNo, startFragment, buffer, bufSize, decompressedColorModel);
		IndexedFragments fragments(*fromPixSeq);
		// The fragment the decoder starts the frame at: the caller's, or the one it finds itself.
		Uint32 first = startFragment;
		if (first == 0 && dataset)
		{
			Sint32 frames = 1;
			dataset->findAndGetSint32(DCM_NumberOfFrames, frames);
			if (determineStartFragment(frameNo, std::max<Sint32>(frames, 1), &fragments, first).bad())
				first = 0; // the decoder fails the same way before it walks anything
		}
		if (OFCondition const refused = refuse(fragments, first, 1, dataset); refused.bad())
			return refused;
		return m_decoder->decodeFrame(
			fromParam, &fragments, cp, dataset, frameNo, startFragment, buffer, bufSize, decompressedColorModel);
	}

	OFCondition determineDecompressedColorModel(DcmRepresentationParameter const* fromParam,
		DcmPixelSequence* fromPixSeq, DcmCodecParameter const* cp, DcmItem* dataset,
		OFString& decompressedColorModel) const override
	{
		if (!fromPixSeq)
			return m_decoder->determineDecompressedColorModel(
				fromParam, fromPixSeq, cp, dataset, decompressedColorModel);
		IndexedFragments fragments(*fromPixSeq);
		// The decoder decodes the first frame, from the first fragment, to find out.
		if (OFCondition const refused = refuse(fragments, 1, 1, dataset); refused.bad())
			return refused;
		return m_decoder->determineDecompressedColorModel(fromParam, &fragments, cp, dataset, decompressedColorModel);
	}

private:
	OFCondition refuse(DcmPixelSequence& fragments, Uint32 first, Uint32 frames, DcmItem* dataset) const
	{
		if (!m_jpegScan || first == 0)
			return EC_Normal;
		std::string problem = CompressedPixelData::jpegScanProblem(fragments, first);
		if (problem.empty())
			problem = CompressedPixelData::jpegFramesProblem(fragments, first, frames, dataset);
		if (problem.empty())
			return EC_Normal;
		return OFCondition(OFM_dcmdata, OFCondition(EC_CannotChangeRepresentation).code(), OF_error,
			("Cannot decode JPEG data: " + problem).c_str());
	}

	bool m_jpegScan;
};

// One of the JPEG 2000 decoders, behind the check that every decode of JPEG 2000 data passes, whoever asks for it:
// the decoder lays out and walks every tile, packet and code-block that a frame's header claims, however few bytes
// hold them. A frame whose header claims more than its bytes can hold is refused with the reason; all else is the
// decoder's, which takes the fragments in one pass of its own.
class Jpeg2000Decoder : public GatedCodec
{
public:
	explicit Jpeg2000Decoder(std::unique_ptr<DcmCodec> decoder)
		: GatedCodec(std::move(decoder))
	{}

	OFCondition decode(DcmRepresentationParameter const* fromRepParam, DcmPixelSequence* pixSeq,
		DcmPolymorphOBOW& uncompressedPixelData, DcmCodecParameter const* cp, DcmStack const& objStack,
		OFBool& removeOldRep) const override
	{
		if (DcmItem* const dataset = pixelDataParent(objStack); pixSeq && dataset)
			if (J2k::Verdict const verdict = J2k::codingOfFrames(*dataset, *pixSeq, true); verdict.overclaims)
				return refusal(verdict);
		return m_decoder->decode(fromRepParam, pixSeq, uncompressedPixelData, cp, objStack, removeOldRep);
	}

	OFCondition decodeFrame(DcmRepresentationParameter const* fromParam, DcmPixelSequence* fromPixSeq,
		DcmCodecParameter const* cp, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment, void* buffer,
		Uint32 bufSize, OFString& decompressedColorModel) const override
	{
		if (fromPixSeq && dataset)
			if (J2k::Verdict const verdict = J2k::codingOfFrame(*dataset, *fromPixSeq, frameNo, startFragment);
				verdict.overclaims)
				return refusal(verdict);
		return m_decoder->decodeFrame(
			fromParam, fromPixSeq, cp, dataset, frameNo, startFragment, buffer, bufSize, decompressedColorModel);
	}

	// Read from the dataset, nothing decoded.
	OFCondition determineDecompressedColorModel(DcmRepresentationParameter const* fromParam,
		DcmPixelSequence* fromPixSeq, DcmCodecParameter const* cp, DcmItem* dataset,
		OFString& decompressedColorModel) const override
	{
		return m_decoder->determineDecompressedColorModel(fromParam, fromPixSeq, cp, dataset, decompressedColorModel);
	}

private:
	static OFCondition refusal(J2k::Verdict const& verdict)
	{
		return OFCondition(OFM_dcmdata, OFCondition(EC_CannotChangeRepresentation).code(), OF_error,
			("Cannot decode JPEG 2000 data: " + verdict.reason).c_str());
	}
};

// The JPEG 2000 decoders with the options the plug-in reads with (default UIDs, planar configuration as in the
// dataset, colour model of the codestream, offset table honoured), each behind the check.
void registerJpeg2000Decoders()
{
	auto const* parameter = new DJ2KCodecParameter(EJ2KUC_default, EJ2KPC_restore, EJ2KPI_codestreamColorSpace, false);
	DcmCodecList::registerCodec(new Jpeg2000Decoder(std::make_unique<DJ2KLosslessDecoder>()), nullptr, parameter);
	DcmCodecList::registerCodec(new Jpeg2000Decoder(std::make_unique<DJ2KDecoder>()), nullptr, parameter);
}

// The toolkit's JPEG decoders with the options of its own registration's defaults, each behind the check. Like
// the toolkit's own, they stay for the life of the process.
void registerToolkitJpegDecoders()
{
	auto const* parameter =
		new DJCodecParameter(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_default, EPC_default);
	for (DcmCodec* decoder : {static_cast<DcmCodec*>(new DJDecoderBaseline()),
			 static_cast<DcmCodec*>(new DJDecoderExtended()), static_cast<DcmCodec*>(new DJDecoderSpectralSelection()),
			 static_cast<DcmCodec*>(new DJDecoderProgressive()), static_cast<DcmCodec*>(new DJDecoderP14SV1()),
			 static_cast<DcmCodec*>(new DJDecoderLossless())})
		DcmCodecList::registerCodec(new ToolkitDecoder(std::unique_ptr<DcmCodec>(decoder), true), nullptr, parameter);
}

// The toolkit's RLE decoder with the options of its own registration's defaults (no new SOP Instance UID, the
// byte order of the standard).
void registerToolkitRleDecoder()
{
	auto const* parameter = new DcmRLECodecParameter(OFFalse, 0, OFTrue, OFFalse, OFFalse);
	DcmCodecList::registerCodec(
		new ToolkitDecoder(std::make_unique<DcmRLECodecDecoder>(), false), nullptr, parameter);
}

} // namespace

DcmItem* pixelDataParent(DcmStack const& objStack)
{
	DcmStack stack(objStack);
	stack.pop();
	DcmObject* parent = stack.pop();
	if (!parent || (parent->ident() != EVR_dataset && parent->ident() != EVR_item))
		return nullptr;
	return static_cast<DcmItem*>(parent);
}

void registerCodecs()
{
	// The toolkit's registrations are idempotent on their own but not thread-safe: one call does them all.
	std::call_once(s_registerOnce, [] {
		registerToolkitRleDecoder();
		registerToolkitJpegDecoders();
		// The lossy JPEG encoder maps the range that the stored bits can hold (not the range of the samples
		// found) onto its precision, so that samples that fit it pass unchanged; the export prepares them so.
		DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_default, OFFalse, 0, 0, 0, OFTrue, ESS_422, OFTrue,
			OFFalse, 0, 0, 0.0, 0.0, 0, 0, 0, 0, /* usePixelValues */ OFFalse);
		// JPEG-LS both ways with one maintained library: the toolkit's own JPEG-LS decoder reads valid data of a
		// precision below 8 bits wrong or not at all.
		registerJpegLsCodec();
		// Encoders: 64x64 code blocks, default progression, colour transform for colour images, offset table
		// written, default UIDs, SOP class kept.
		registerJpeg2000Decoders();
		DJ2KEncoderRegistration::registerCodecs(
			64, 64, EJ2KPO_default, EJ2KMCT_colorImages, true, EJ2KUC_default, false);
		s_registered = true;
	});
}

bool codecsAreRegistered()
{
	return s_registered.load();
}

SampleLayout sampleLayout(DcmItem& dataset)
{
	SampleLayout l;
	Uint16 representation = 0;
	Uint16 planar = 0;
	dataset.findAndGetUint16(DCM_Rows, l.rows);
	dataset.findAndGetUint16(DCM_Columns, l.columns);
	if (dataset.findAndGetUint16(DCM_SamplesPerPixel, l.samplesPerPixel).bad())
		l.samplesPerPixel = 1;
	dataset.findAndGetUint16(DCM_BitsAllocated, l.bitsAllocated);
	if (dataset.findAndGetUint16(DCM_BitsStored, l.bitsStored).bad() || l.bitsStored == 0 ||
		l.bitsStored > l.bitsAllocated)
		l.bitsStored = l.bitsAllocated;
	dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
	l.isSigned = representation != 0;
	dataset.findAndGetUint16(DCM_PlanarConfiguration, planar);
	l.byPlane = planar == 1;
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, l.frames).bad() || l.frames < 1)
		l.frames = 1;
	dataset.findAndGetOFString(DCM_PhotometricInterpretation, l.photometric);
	return l;
}

void restoreNativeColorModel(DcmDataset& dataset)
{
	if (!DcmXfer(dataset.getCurrentXfer()).isNotEncapsulated())
		return;
	OFString model;
	if (dataset.findAndGetOFString(DCM_PhotometricInterpretation, model).good() &&
		(model == "YBR_RCT" || model == "YBR_ICT"))
		dataset.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
}

} // namespace Vexaluma::Dicom
