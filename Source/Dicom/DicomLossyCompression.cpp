#include "Dicom/DicomLossyCompression.h"

#include "Dicom/DicomJ2kPasses.h"
#include "Dicom/DicomLoader_Frames.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils_Values.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace Vexaluma::Dicom {

namespace {

constexpr char const* lossyMarker = "01";

std::vector<std::string> valuesOf(DcmItem& item, DcmTagKey const& tag)
{
	OFString text;
	if (Utils::findAndGetValuesText(item, tag, text).bad() || text.empty())
		return {};
	return String::split(text.c_str(), "\\");
}

std::string joined(std::vector<std::string> const& values)
{
	std::string text;
	for (std::size_t i = 0; i < values.size(); ++i)
		text += (i ? "\\" : "") + values[i];
	return text;
}

// The defined term of the compression that a lossy transfer syntax stands for; empty for syntaxes that lose
// nothing.
std::string methodOf(E_TransferSyntax syntax)
{
	DcmXfer const xfer(syntax);
	if (!xfer.isEncapsulated() || !xfer.isLossy())
		return {};
	switch (syntax)
	{
		case EXS_JPEGLSLossy:
			return "ISO_14495_1";
		case EXS_JPEG2000:
		case EXS_JPEG2000Multicomponent:
			return "ISO_15444_1";
		case EXS_MPEG2MainProfileAtMainLevel:
		case EXS_MPEG2MainProfileAtHighLevel:
			return "ISO_13818_2";
		case EXS_MPEG4HighProfileLevel4_1:
		case EXS_MPEG4BDcompatibleHighProfileLevel4_1:
		case EXS_MPEG4HighProfileLevel4_2_For2DVideo:
		case EXS_MPEG4HighProfileLevel4_2_For3DVideo:
		case EXS_MPEG4StereoHighProfileLevel4_2:
			return "ISO_14496_10";
		case EXS_HEVCMainProfileLevel5_1:
		case EXS_HEVCMain10ProfileLevel5_1:
			return "ISO_23008_2";
		default:
			return "ISO_10918_1"; // the JPEG processes
	}
}

// Syntaxes that may hold losslessly coded data as well: there a dataset that says its values are not lossy
// is believed.
bool mayBeLossless(E_TransferSyntax syntax)
{
	return syntax == EXS_JPEGLSLossy || syntax == EXS_JPEG2000 || syntax == EXS_JPEG2000Multicomponent;
}

bool isJpeg2000(E_TransferSyntax syntax)
{
	return syntax == EXS_JPEG2000 || syntax == EXS_JPEG2000Multicomponent || syntax == EXS_JPEG2000LosslessOnly ||
		syntax == EXS_JPEG2000MulticomponentLosslessOnly;
}

// The compressed frames of the dataset in the syntax it was read in (null when they are no longer at hand).
DcmPixelSequence* compressedFrames(DcmDataset& dataset, E_TransferSyntax syntax)
{
	DcmElement* element = nullptr;
	auto* pixelData =
		dataset.findAndGetElement(DCM_PixelData, element).good() ? dynamic_cast<DcmPixelData*>(element) : nullptr;
	if (!pixelData)
		return nullptr;
	E_TransferSyntax kept = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixelData->getOriginalRepresentationKey(kept, parameter);
	DcmPixelSequence* sequence = nullptr;
	if (kept != syntax || pixelData->getEncapsulatedRepresentation(kept, parameter, sequence).bad())
		return nullptr;
	return sequence;
}

// The first bytes of the first fragment (the codestream's main header), read past the dataset when the value is
// still in its file, so that nothing is loaded into it.
std::vector<std::uint8_t> headerBytes(DcmPixelSequence& sequence)
{
	constexpr std::size_t wanted = 4096;
	DcmPixelItem* item = nullptr;
	if (sequence.card() < 2 || sequence.getItem(item, 1).bad() || !item)
		return {};
	std::size_t const length = std::min<std::size_t>(item->getLength(), wanted);
	if (std::uint8_t const* bytes = PixelItemReader::inPlace(*item))
		return std::vector<std::uint8_t>(bytes, bytes + length);
	DcmInputStreamFactory const* factory = item->getInputStream();
	std::unique_ptr<DcmInputStream> const stream(factory ? factory->create() : nullptr);
	if (!stream || !stream->good())
		return {};
	std::vector<std::uint8_t> bytes(length);
	std::size_t done = 0;
	while (done < length)
	{
		offile_off_t const got = stream->read(bytes.data() + done, offile_off_t(length - done));
		if (got <= 0)
			break;
		done += std::size_t(got);
	}
	bytes.resize(done);
	return bytes;
}

// Whether the JPEG-LS codestream's header says it was coded without loss: NEAR 0 in its first scan. False where
// it cannot be told.
bool codedWithoutLoss(std::vector<std::uint8_t> const& p)
{
	auto const word = [&](std::size_t at) { return at + 1 < p.size() ? (p[at] << 8) | p[at + 1] : -1; };
	if (word(0) != 0xffd8)
		return false;
	// Marker segments up to the first scan.
	for (std::size_t at = 2; at + 4 <= p.size();)
	{
		int const marker = word(at);
		int const length = word(at + 2);
		if ((marker & 0xff00) != 0xff00 || length < 2)
			return false;
		if (marker == 0xffda)
		{
			std::size_t const near = at + 5 + 2 * std::size_t(at + 4 < p.size() ? p[at + 4] : 0);
			return near < p.size() && p[near] == 0;
		}
		at += 2 + std::size_t(length);
	}
	return false;
}

// Decoded over compressed size of the frames as read, formatted as lossy encoders state it; empty when the
// compressed frames are no longer at hand.
std::string ratioOf(DcmDataset& dataset, DcmPixelSequence* sequence)
{
	if (!sequence)
		return {};
	unsigned long long compressed = 0;
	// Item 0 is the offset table.
	std::vector<DcmPixelItem*> const fragments = fragmentsOf(*sequence);
	for (std::size_t i = 1; i < fragments.size(); ++i)
		compressed += fragments[i]->getLength();
	Uint16 rows = 0, columns = 0, samples = 1, bits = 0;
	Sint32 frames = 1;
	dataset.findAndGetUint16(DCM_Rows, rows);
	dataset.findAndGetUint16(DCM_Columns, columns);
	dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
	dataset.findAndGetUint16(DCM_BitsAllocated, bits);
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
		frames = 1;
	double const decoded = double(rows) * double(columns) * double(samples) * double(frames) * double(bits) / 8.0;
	if (compressed == 0 || !(decoded > 0.0))
		return {};
	char text[64];
	OFStandard::ftoa(text, sizeof(text), decoded / double(compressed), OFStandard::ftoa_uppercase, 0, 5);
	return text;
}

} // namespace

std::optional<LossyCompressionHistory> LossyCompressionHistory::of(DcmDataset& dataset)
{
	OFString stated;
	bool const statesLossy =
		dataset.findAndGetOFString(DCM_LossyImageCompression, stated).good() && stated == lossyMarker;
	if (statesLossy)
		return LossyCompressionHistory{
			valuesOf(dataset, DCM_LossyImageCompressionRatio), valuesOf(dataset, DCM_LossyImageCompressionMethod)};
	E_TransferSyntax const syntax = dataset.getOriginalXfer();
	std::string method = methodOf(syntax);
	DcmPixelSequence* const frames = compressedFrames(dataset, syntax);
	if (isJpeg2000(syntax))
	{
		// What the codestream holds decides, whatever the syntax or the dataset says, on evidence of loss: the
		// irreversible wavelet, quantisation, a missing packet or data that ends early. Lossless writers leave out
		// passes that carry nothing, so a code-block that lacks passes counts only where the data may be lossy
		// and the dataset does not say it is not.
		bool const passesCount = !method.empty() && stated != "00";
		bool lossy = passesCount;
		if (frames)
		{
			J2k::Verdict const verdict = J2k::codingOfFrames(dataset, *frames);
			lossy =
				verdict.coding == J2k::Coding::PassesLeftOut ? passesCount : verdict.coding != J2k::Coding::Complete;
			if (verdict.coding == J2k::Coding::Unknown)
				VEXALUMA_LOG(Log::Level::Warning, "DICOM",
					"Whether the JPEG 2000 data kept every value cannot be told ({}): its values are taken as lossy",
					verdict.reason);
			// Data of a lossless syntax that misses packets: whatever its writer meant, what is not there may have
			// held values.
			else if (lossy)
				VEXALUMA_LOG(method.empty() ? Log::Level::Warning : Log::Level::Info, "DICOM",
					"The JPEG 2000 data does not hold all it was coded with ({}): its values are taken as lossy",
					verdict.reason);
		}
		if (!lossy)
			return std::nullopt;
		method = "ISO_15444_1";
	}
	else if (method.empty())
		return std::nullopt;
	else if (mayBeLossless(syntax) && (stated == "00" || (frames && codedWithoutLoss(headerBytes(*frames)))))
		return std::nullopt;
	LossyCompressionHistory history;
	// A ratio stands beside its method: without the ratio the method is left out too, so that the step a later
	// lossy save adds pairs its ratio with its own method.
	if (std::string ratio = ratioOf(dataset, frames); !ratio.empty())
	{
		history.ratios.push_back(std::move(ratio));
		history.methods.push_back(method);
	}
	return history;
}

std::optional<LossyCompressionHistory> LossyCompressionHistory::of(SharedImageSet const& set)
{
	std::string stated;
	if (!set.properties().param(compressionProperty, stated) || stated != lossyMarker)
		return std::nullopt;
	LossyCompressionHistory history;
	std::string text;
	if (set.properties().param(ratioProperty, text) && !text.empty())
		history.ratios = String::split(text, "\\");
	if (set.properties().param(methodProperty, text) && !text.empty())
		history.methods = String::split(text, "\\");
	return history;
}

void LossyCompressionHistory::keepWith(SharedImageSet& set) const
{
	if (of(set))
		return;
	set.properties().setParam(compressionProperty, std::string(lossyMarker));
	set.properties().setParam(ratioProperty, joined(ratios));
	set.properties().setParam(methodProperty, joined(methods));
}

void LossyCompressionHistory::save(DcmItem& item) const
{
	item.putAndInsertString(DCM_LossyImageCompression, lossyMarker);
	for (auto const& [tag, values] : {std::make_pair(DCM_LossyImageCompressionRatio, &ratios),
			 std::make_pair(DCM_LossyImageCompressionMethod, &methods)})
	{
		if (values->empty())
			item.findAndDeleteElement(tag);
		else
			item.putAndInsertOFStringArray(tag, joined(*values).c_str());
	}
}

} // namespace Vexaluma::Dicom
