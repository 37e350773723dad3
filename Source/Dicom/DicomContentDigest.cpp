#include "Dicom/DicomContentDigest.h"
#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcvrst.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vexaluma {

namespace {

/// A keyed digest fed with bytes in pieces of any size: only the bytes count, not how they were cut. Its key
/// is known to no peer, so a peer cannot make other content give the same digest.
class KeyedDigest
{
public:
	explicit KeyedDigest(unsigned char const* key, std::size_t keyLength)
	{
		m_good = crypto_generichash_init(&m_state, key, keyLength, kLength) == 0;
	}
	void add(void const* data, std::size_t length)
	{
		if (length > 0)
			m_good =
				m_good && crypto_generichash_update(&m_state, static_cast<unsigned char const*>(data), length) == 0;
	}
	void add(std::string_view text)
	{
		std::uint64_t const length = text.size(); // so that two texts in a row cannot run into each other
		add(&length, sizeof(length));
		add(text.data(), text.size());
	}
	std::optional<std::array<unsigned char, 32>> finish()
	{
		std::array<unsigned char, kLength> digest{};
		if (!m_good || crypto_generichash_final(&m_state, digest.data(), digest.size()) != 0)
			return std::nullopt;
		return digest;
	}

private:
	static constexpr std::size_t kLength = 32;
	crypto_generichash_state m_state{};
	bool m_good = false;
};

/// Adds `object` (an element or a whole item) to `digest` as the toolkit encodes it in `syntax`.
bool addEncoded(KeyedDigest& digest, DcmObject& object, E_TransferSyntax syntax)
{
	return encodeObject(object, syntax, [&digest](void const* data, std::size_t length) {
		digest.add(data, length);
		return true;
	});
}

Uint16 uint16Of(DcmItem& item, DcmTagKey const& key, Uint16 fallback)
{
	Uint16 value = fallback;
	return item.findAndGetUint16(key, value).good() ? value : fallback;
}

/// Adds samples of `bitsAllocated` bits to `digest` as their stored bits only, in little-endian order: the
/// bits outside Bits Stored are no pixel value, and lossless decoders do not keep them (a signed value comes
/// back sign-extended). `littleEndian`: the byte order of `data`. A description the samples cannot follow
/// (1 bit, Bits Stored out of range) leaves them whole, in units of `unit` bytes.
void addStoredBits(KeyedDigest& digest, unsigned char const* data, std::size_t bytes, bool littleEndian,
	std::size_t unit, Uint16 bitsAllocated, Uint16 bitsStored, Uint16 highBit)
{
	bool const masked = (bitsAllocated == 8 || bitsAllocated == 16 || bitsAllocated == 32) && bitsStored >= 1 &&
		bitsStored <= bitsAllocated && highBit < bitsAllocated && highBit + 1 >= bitsStored;
	std::size_t const width = masked ? bitsAllocated / 8 : unit;
	std::uint32_t const mask = masked
		? static_cast<std::uint32_t>(((std::uint64_t(1) << bitsStored) - 1) << (highBit + 1 - bitsStored))
		: ~std::uint32_t(0);
	std::array<unsigned char, 4096> out;
	std::size_t used = 0;
	std::size_t at = 0;
	for (; at + width <= bytes; at += width)
	{
		std::uint32_t value = 0;
		for (std::size_t b = 0; b < width; ++b)
			value |= std::uint32_t(data[at + (littleEndian ? b : width - 1 - b)]) << (8 * b);
		value &= mask;
		for (std::size_t b = 0; b < width; ++b)
			out[used++] = static_cast<unsigned char>(value >> (8 * b));
		if (used + 4 > out.size())
		{
			digest.add(out.data(), used);
			used = 0;
		}
	}
	digest.add(out.data(), used);
	digest.add(data + at, bytes - at); // an odd byte left over
}

/// How the samples of pixel data held natively are laid out.
struct SampleLayout
{
	Sint32 frames = 1;
	std::uint64_t frameBytes = 0; // 0 where the description gives no frame size
	Uint16 samples = 1;
	bool byPlane = false; // colour samples plane after plane in each frame
	std::string photometric; // of colour samples: what they are
	Uint16 bitsAllocated = 0;
	Uint16 bitsStored = 0;
	Uint16 highBit = 0;
};

/// The stored values of pixel data held natively (its current representation), laid out as `layout` says, as
/// a digest: colour samples always pixel after pixel, with what they are.
std::optional<std::array<unsigned char, 32>> valueDigest(
	DcmPixelData& pixels, unsigned char const* key, std::size_t keyLength, SampleLayout const& layout)
{
	bool const machineIsLittleEndian = gLocalByteOrder == EBO_LittleEndian;
	Sint32 const frames = layout.frames;
	std::uint64_t const frameBytes = layout.frameBytes;
	Uint16 const bitsAllocated = layout.bitsAllocated;
	Uint16 const bitsStored = layout.bitsStored;
	Uint16 const highBit = layout.highBit;
	KeyedDigest digest(key, keyLength);
	digest.add("values");
	if (layout.samples > 1)
		digest.add(layout.photometric);
	// The frames the description gives, without the byte that pads an odd length (a decoder gives none).
	std::size_t length = pixels.getLength();
	if (frames >= 1 && frameBytes > 0 && frameBytes * std::uint64_t(frames) <= length)
		length = std::size_t(frameBytes * std::uint64_t(frames));
	std::size_t const sampleBytes = bitsAllocated == 16 ? 2 : 1;
	if (layout.samples > 1 && layout.byPlane && frameBytes > 0 && frameBytes % (layout.samples * sampleBytes) == 0)
	{
		// Each frame's planes handed on pixel after pixel, one frame at a time, as the other layout holds them.
		Uint8* bytes = nullptr;
		if (pixels.getUint8Array(bytes).bad() || !bytes || (sampleBytes > 1 && !machineIsLittleEndian))
			return std::nullopt;
		std::size_t const pixelsPerFrame = std::size_t(frameBytes) / (layout.samples * sampleBytes);
		std::vector<unsigned char> frame(static_cast<std::size_t>(frameBytes));
		std::size_t at = 0;
		for (; at + frame.size() <= length; at += frame.size())
		{
			for (std::size_t p = 0; p < pixelsPerFrame; ++p)
				for (std::size_t k = 0; k < layout.samples; ++k)
					std::memcpy(&frame[(p * layout.samples + k) * sampleBytes],
						bytes + at + (k * pixelsPerFrame + p) * sampleBytes, sampleBytes);
			addStoredBits(digest, frame.data(), frame.size(), true, sampleBytes, bitsAllocated, bitsStored, highBit);
		}
		digest.add(bytes + at, length - at);
		return digest.finish();
	}
	if (!pixels.valueLoaded())
	{
		// Still in its file: read in pieces, so that a copy that is only compared (and then dropped) is never
		// held whole in memory. The toolkit gives words in the byte order asked for.
		std::size_t const unit = pixels.getVR() == EVR_OW ? 2 : 1;
		std::vector<unsigned char> chunk(std::size_t(1) << 16);
		DcmFileCache cache;
		for (std::size_t at = 0; at < length; at += chunk.size())
		{
			std::size_t const n = std::min(length - at, chunk.size());
			if (pixels.getPartialValue(chunk.data(), Uint32(at), Uint32(n), &cache, EBO_LittleEndian).bad())
				return std::nullopt;
			addStoredBits(digest, chunk.data(), n, true, unit, bitsAllocated, bitsStored, highBit);
		}
	}
	else if (pixels.getVR() == EVR_OW)
	{
		// Words are held in the machine's byte order: as little-endian bytes they are what was sent.
		Uint16* words = nullptr;
		if (pixels.getUint16Array(words).bad() || !words)
			return length > 0 ? std::nullopt : digest.finish();
		std::array<unsigned char, 4096> chunk;
		for (std::size_t at = 0; at < length; at += chunk.size())
		{
			std::size_t const n = std::min(length - at, chunk.size());
			if (machineIsLittleEndian)
				std::memcpy(chunk.data(), reinterpret_cast<unsigned char const*>(words) + at, n);
			else
				for (std::size_t b = 0; b < n; ++b)
					chunk[b] = static_cast<unsigned char>(words[(at + b) / 2] >> (8 * ((at + b) % 2)));
			addStoredBits(digest, chunk.data(), n, true, 2, bitsAllocated, bitsStored, highBit);
		}
	}
	else
	{
		Uint8* bytes = nullptr;
		if (pixels.getUint8Array(bytes).bad() || !bytes)
			return length > 0 ? std::nullopt : digest.finish();
		addStoredBits(digest, bytes, length, true, 1, bitsAllocated, bitsStored, highBit);
	}
	return digest.finish();
}

/// The colour description of a dataset (Photometric Interpretation, Planar Configuration) and its Number of
/// Frames as they were before a decoder rewrote them, put back by restore().
class StatedDescription
{
public:
	explicit StatedDescription(DcmDataset& dataset)
		: m_dataset(dataset)
	{
		for (Stated& stated : m_stated)
			stated.present = dataset.findAndGetOFStringArray(stated.tag, stated.value).good();
	}
	void restore()
	{
		for (Stated const& stated : m_stated)
		{
			OFString now;
			bool const present = m_dataset.findAndGetOFStringArray(stated.tag, now).good();
			if (!stated.present && present)
				m_dataset.findAndDeleteElement(stated.tag);
			else if (stated.present && (!present || now != stated.value))
				m_dataset.putAndInsertOFStringArray(stated.tag, stated.value);
		}
	}

private:
	struct Stated
	{
		DcmTagKey tag;
		bool present = false;
		OFString value;
	};
	DcmDataset& m_dataset;
	std::array<Stated, 3> m_stated{
		{{DCM_PhotometricInterpretation, false, OFString()}, {DCM_PlanarConfiguration, false, OFString()},
			{DCM_NumberOfFrames, false, OFString()}}};
};

/// The layout of the dataset's samples as its description states it now.
SampleLayout layoutOf(DcmDataset& dataset)
{
	SampleLayout layout;
	layout.bitsAllocated = uint16Of(dataset, DCM_BitsAllocated, 0);
	layout.bitsStored = uint16Of(dataset, DCM_BitsStored, layout.bitsAllocated);
	layout.highBit = uint16Of(dataset, DCM_HighBit, layout.bitsStored > 0 ? Uint16(layout.bitsStored - 1) : 0);
	Uint16 const rows = uint16Of(dataset, DCM_Rows, 0);
	Uint16 const columns = uint16Of(dataset, DCM_Columns, 0);
	layout.samples = uint16Of(dataset, DCM_SamplesPerPixel, 1);
	layout.byPlane = layout.samples > 1 && uint16Of(dataset, DCM_PlanarConfiguration, 0) == 1;
	if (OFString photometric; dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric).good())
		layout.photometric = photometric.c_str();
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, layout.frames).bad())
		layout.frames = 1;
	bool const byteSamples = layout.bitsAllocated == 8 || layout.bitsAllocated == 16;
	layout.frameBytes =
		byteSamples ? std::uint64_t(rows) * columns * layout.samples * (layout.bitsAllocated / 8) : 0;
	return layout;
}

/// The pixel values of a dataset's Pixel Data, whatever transfer syntax carried them, as a digest: samples
/// held natively as they are, those of a lossless encapsulated syntax (grey, or three colour samples) decoded as
/// a load decodes them (all frames in one pass over the fragments, so the work grows with the frames and never
/// with their square) from a copy of the fragments that goes again, so the dataset keeps its one representation,
/// and its description as it was. Colour counts pixel after pixel, with what the samples are once decoded (a reversible colour transform
/// undone). Pixel data of a lossy syntax has no values to compare by: its encoded form, with its syntax and its
/// colour description, stands for it, as it does where a decoder fails. None when nothing can be digested.
std::optional<std::array<unsigned char, 32>> pixelDigest(
	DcmDataset& dataset, DcmPixelData& pixels, unsigned char const* key, std::size_t keyLength)
{
	SampleLayout const stated = layoutOf(dataset);
	E_TransferSyntax original = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixels.getOriginalRepresentationKey(original, parameter);
	DcmXfer const syntax(original);
	if (original == EXS_Unknown || !syntax.isEncapsulated())
		return valueDigest(pixels, key, keyLength, stated);
	// Bounded by the encoded data: a decoder gives no frame for which no fragment came, and the native value
	// is one of at most 4 GiB.
	if (syntax.isLossless() && (stated.samples == 1 || stated.samples == 3) && stated.frames >= 1 &&
		stated.frameBytes > 0 && stated.frameBytes * std::uint64_t(stated.frames) < (std::uint64_t(1) << 32))
	{
		Dicom::registerCodecs();
		// Decoded from a copy of the encoded fragments (no larger than the samples they hold): the toolkit's
		// decoders leave the element they decode in a state its later load does not always read again.
		StatedDescription description(dataset);
		DcmPixelData encoded(pixels);
		DcmStack stack;
		stack.push(&dataset);
		stack.push(&encoded);
		std::optional<std::array<unsigned char, 32>> decoded;
		// The decoder states the layout and the colour of what it gave.
		if (encoded.chooseRepresentation(EXS_LittleEndianExplicit, nullptr, stack).good())
			decoded = valueDigest(encoded, key, keyLength, layoutOf(dataset));
		// Back to the description that came.
		description.restore();
		if (decoded)
			return decoded;
	}
	KeyedDigest digest(key, keyLength);
	digest.add("encoded");
	digest.add(std::string_view(syntax.getXferID()));
	if (stated.samples > 1)
	{
		digest.add(stated.photometric);
		digest.add(stated.byPlane ? "by plane" : "by pixel");
	}
	if (!addEncoded(digest, pixels, original))
		return std::nullopt;
	return digest.finish();
}


/// What Derivation Description said before a lossless encoder wrote into it: the toolkit's JPEG encoder puts
/// "Lossless JPEG compression, selection value 1, point transform 0, compression ratio 2.2013" in front of what
/// the attribute held, that in brackets ("... ratio 2.2013 [older text]"), once per encoding. Empty where the
/// encoder's text was all; `text` itself where it does not begin so. A point transform other than 0 drops bits:
/// that text is no lossless encoding and is kept.
std::string_view beforeLosslessEncoding(std::string_view text)
{
	auto const isDigit = [](char c) { return c >= '0' && c <= '9'; };
	for (;;)
	{
		constexpr std::string_view head = "Lossless JPEG compression, selection value ";
		constexpr std::string_view middle = ", point transform 0, compression ratio ";
		if (text.substr(0, head.size()) != head)
			return text;
		std::size_t at = head.size();
		std::size_t const selection = at;
		while (at < text.size() && isDigit(text[at]))
			++at;
		if (at == selection || text.substr(at, middle.size()) != middle)
			return text;
		at += middle.size();
		std::size_t const ratio = at;
		while (at < text.size() && (isDigit(text[at]) || text[at] == '.' || text[at] == 'e' || text[at] == '+'))
			++at;
		if (at == ratio)
			return text;
		if (at == text.size())
			return {};
		if (text.substr(at, 2) != " [" || text.back() != ']')
			return text;
		text = text.substr(at + 2, text.size() - at - 3);
	}
}

std::string wholeText(DcmElement& element);

/// Whether `item` is the Derivation Code Sequence item a lossless encoder writes about its encoding: the code
/// "Full fidelity image" (121327, DCM) and nothing else (group lengths aside). The toolkit's JPEG encoder wrote it
/// into every copy it encoded losslessly until it stopped doing so; the encodings it describes keep every value.
bool isLosslessEncodingCode(DcmItem& item)
{
	bool value = false;
	bool scheme = false;
	bool meaning = false;
	for (DcmObject* object = item.nextInContainer(nullptr); object; object = item.nextInContainer(object))
	{
		auto* element = dynamic_cast<DcmElement*>(object);
		if (!element || element->ident() == EVR_SQ)
			return false;
		DcmTag const& tag = element->getTag();
		if (tag.getElement() == 0x0000)
			continue;
		std::string const text = wholeText(*element);
		if (tag == DCM_CodeValue)
			value = text == "121327";
		else if (tag == DCM_CodingSchemeDesignator)
			scheme = text == "DCM";
		else if (tag == DCM_CodeMeaning)
			meaning = text == "Full fidelity image";
		else
			return false;
	}
	return value && scheme && meaning;
}

/// The text of an element's whole value (all its values, with their backslashes), without trailing spaces.
std::string wholeText(DcmElement& element)
{
	OFString value;
	if (element.getOFStringArray(value).bad())
		return {};
	std::string text(value.c_str(), value.length());
	while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
		text.pop_back();
	return text;
}

/// The items of an element of unknown VR whose value is a sequence's items in implicit VR little endian (as a
/// sequence the dictionary does not know is sent in implicit VR with its length stated), read as the toolkit
/// reads an unknown sequence of undefined length; null when the value is no such items, or when they nest deeper than
/// the bound.
std::unique_ptr<DcmSequenceOfItems> itemsOfUnknown(DcmElement& element)
{
	DcmEVR const vr = element.ident();
	if (vr != EVR_UN && vr != EVR_UNKNOWN && vr != EVR_UNKNOWN2B)
		return nullptr;
	Uint32 const length = element.getLength();
	Uint8* bytes = nullptr;
	if (length < 8 || element.getUint8Array(bytes).bad() || !bytes)
		return nullptr;
	// An item tag, (FFFE,E000), in little endian.
	if (!(bytes[0] == 0xFE && bytes[1] == 0xFF && bytes[2] == 0x00 && bytes[3] == 0xE0))
		return nullptr;
	// The toolkit's own form for a sequence read from an unknown element: items in implicit VR little endian.
	struct UnknownSequence : DcmSequenceOfItems
	{
		UnknownSequence(DcmTag const& tag, Uint32 length)
			: DcmSequenceOfItems(tag, length, OFTrue)
		{}
	};
	std::unique_ptr<DcmSequenceOfItems> sequence =
		std::make_unique<UnknownSequence>(DcmTag(element.getTag().getXTag(), EVR_SQ), length);
	// The value arrived from outside: it is read through a stream of ours bounded by the stack and the processor time
	// the read takes, and what it built is bounded by its depth.
	Dicom::Utils::MemoryInputStream in(bytes, offile_off_t(length));
	in.bound();
	sequence->transferInit();
	OFCondition const read = sequence->read(in, EXS_LittleEndianImplicit, EGL_noChange);
	sequence->transferEnd();
	bool const whole = read.good() && !in.refused() && in.eos() && Dicom::checkBuiltDepth(*sequence, 1).good();
	return whole ? std::move(sequence) : nullptr;
}

/// Adds what the elements of `item` hold to `digest`, at every depth: each element by its tag and its value
/// as implicit little endian writes it, a sequence by its tag and its items in order. Group lengths and trailing
/// padding are left out at every depth; in the dataset itself (`top`) also what describes its encoding: the
/// file meta group, Lossy Image Compression where it says 00 (as good as absent), and what a lossless encoder
/// put into Derivation Description and the Derivation Code Sequence. Items held encoded are parsed one at a time
/// and dropped again. The dataset's own Pixel Data counts by its values where they can be had; `arrived` is the
/// transfer syntax an element that cannot be written in implicit VR counts in. Nothing in `item` is changed but
/// a representation of the pixel data that the digest decoded and dropped again.
bool addItem(KeyedDigest& digest, DcmItem& item, DcmDataset& dataset, E_TransferSyntax arrived,
	unsigned char const* key, std::size_t keyLength, bool top)
{
	bool const colour = top && uint16Of(dataset, DCM_SamplesPerPixel, 1) > 1 && dataset.tagExists(DCM_PixelData);
	for (DcmObject* object = item.nextInContainer(nullptr); object; object = item.nextInContainer(object))
	{
		auto* element = dynamic_cast<DcmElement*>(object);
		if (!element)
			return false;
		DcmTag const& tag = element->getTag();
		if (tag.getElement() == 0x0000 || tag == DCM_DataSetTrailingPadding)
			continue;
		Uint16 const tagWords[2] = {tag.getGroup(), tag.getElement()};
		if (top)
		{
			if (tag.getGroup() == 0x0002)
				continue;
			// Colour samples count with what they are and in one layout where the pixel data is digested.
			if (colour && (tag == DCM_PhotometricInterpretation || tag == DCM_PlanarConfiguration))
				continue;
			if (tag == DCM_LossyImageCompression && wholeText(*element) == "00")
				continue;
			if (tag == DCM_PixelData && element->ident() == EVR_PixelData)
			{
				auto const pixels = pixelDigest(dataset, static_cast<DcmPixelData&>(*element), key, keyLength);
				if (!pixels)
					return false;
				digest.add("pixels");
				digest.add(pixels->data(), pixels->size());
				continue;
			}
			if (tag == DCM_DerivationDescription)
			{
				std::string const text = wholeText(*element);
				std::string_view const before = beforeLosslessEncoding(text);
				if (before.empty())
					continue;
				if (before.size() != text.size())
				{
					// Counted as the attribute that held only the text from before the encoding.
					DcmShortText older(tag);
					if (older.putString(std::string(before).c_str()).bad() ||
						!addEncoded(digest, older, EXS_LittleEndianImplicit))
						return false;
					continue;
				}
			}
		}
		if (top && tag == DCM_DerivationCodeSequence && element->ident() == EVR_SQ)
		{
			// Counted without the items a lossless encoder wrote about its encoding; with none left, as absent
			// (an empty sequence says no more).
			auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
			std::vector<DcmItem*> kept;
			for (DcmObject* nested = sequence.nextInContainer(nullptr); nested;
				 nested = sequence.nextInContainer(nested))
			{
				auto* nestedItem = dynamic_cast<DcmItem*>(nested);
				if (!nestedItem)
					return false;
				if (!isLosslessEncodingCode(*nestedItem))
					kept.push_back(nestedItem);
			}
			if (kept.empty())
				continue;
			digest.add("sequence");
			digest.add(tagWords, sizeof(tagWords));
			for (DcmItem* nestedItem : kept)
			{
				digest.add("item");
				if (!addItem(digest, *nestedItem, dataset, arrived, key, keyLength, false))
					return false;
			}
			digest.add("end");
			continue;
		}
		// A sequence the dictionary does not know comes as an element of unknown VR where it was sent in
		// implicit VR with its length stated; its value holds the items in implicit VR little endian.
		std::unique_ptr<DcmSequenceOfItems> const unknown = itemsOfUnknown(*element);
		if (element->ident() == EVR_SQ || unknown)
		{
			auto& sequence = unknown ? *unknown : static_cast<DcmSequenceOfItems&>(*element);
			if (sequence.card() == 0)
			{
				// An empty sequence is an empty value, whatever VR the dictionary or the sender gave it: implicit
				// little endian writes its tag and a length of 0.
				unsigned char const empty[8] = {static_cast<unsigned char>(tag.getGroup()),
					static_cast<unsigned char>(tag.getGroup() >> 8), static_cast<unsigned char>(tag.getElement()),
					static_cast<unsigned char>(tag.getElement() >> 8), 0, 0, 0, 0};
				digest.add(empty, sizeof(empty));
				continue;
			}
			digest.add("sequence");
			digest.add(tagWords, sizeof(tagWords));
			if (auto* held = dynamic_cast<Dicom::HeldSequence*>(&sequence); held && held->held())
			{
				unsigned long const items = held->card();
				for (unsigned long k = 0; k < items; ++k)
				{
					std::unique_ptr<DcmItem> const parsed = held->parseItem(k);
					digest.add("item");
					if (!parsed || !addItem(digest, *parsed, dataset, arrived, key, keyLength, false))
						return false;
				}
			}
			else
				for (DcmObject* nested = sequence.nextInContainer(nullptr); nested;
					 nested = sequence.nextInContainer(nested))
				{
					auto* nestedItem = dynamic_cast<DcmItem*>(nested);
					digest.add("item");
					if (!nestedItem || !addItem(digest, *nestedItem, dataset, arrived, key, keyLength, false))
						return false;
				}
			digest.add("end");
			continue;
		}
		// Implicit little endian: the tag, the length and the value, in one byte order, without the VR. What
		// cannot be written so (pixel data in a sequence still encapsulated) counts as it arrived.
		if (!addEncoded(digest, *element, EXS_LittleEndianImplicit))
		{
			KeyedDigest encoded(key, keyLength);
			encoded.add("encoded");
			if (arrived == EXS_Unknown || !addEncoded(encoded, *element, arrived))
				return false;
			auto const fallback = encoded.finish();
			if (!fallback)
				return false;
			digest.add("element");
			digest.add(fallback->data(), fallback->size());
		}
	}
	return true;
}

} // namespace

bool encodeObject(DcmObject& object, E_TransferSyntax syntax, std::function<bool(void const*, std::size_t)> const& sink)
{
	std::array<unsigned char, std::size_t(1) << 16> buffer;
	DcmOutputBufferStream out(buffer.data(), offile_off_t(buffer.size()));
	object.transferInit();
	OFCondition condition;
	bool taken = true;
	do
	{
		condition = object.write(out, syntax, EET_ExplicitLength, nullptr);
		void* data = nullptr;
		offile_off_t length = 0;
		out.flushBuffer(data, length);
		taken = length == 0 || sink(data, std::size_t(length));
	} while (taken && condition == EC_StreamNotifyClient);
	object.transferEnd();
	return taken && condition.good();
}

std::optional<std::array<unsigned char, 32>> contentDigest(
	DcmDataset& dataset, unsigned char const* key, E_TransferSyntax arrivedIn)
{
	std::size_t const keyLength = 16;
	KeyedDigest digest(key, keyLength);
	E_TransferSyntax const arrived = dataset.getCurrentXfer() != EXS_Unknown ? dataset.getCurrentXfer() : arrivedIn;
	if (!addItem(digest, dataset, dataset, arrived, key, keyLength, true))
		return std::nullopt;
	return digest.finish();
}

} // namespace Vexaluma
