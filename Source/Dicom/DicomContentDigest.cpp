#include "Dicom/DicomContentDigest.h"
#include "Dicom/DicomCodecs.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

/// Removes the group lengths (and trailing padding) of `item` and of every item nested in it. Each item is
/// walked once: its elements are taken out in order and put back in order, both at the ends of its list.
void removeGroupLengths(DcmItem& item)
{
	bool any = false;
	for (DcmObject* object = item.nextInContainer(nullptr); object; object = item.nextInContainer(object))
	{
		DcmTagKey const tag = object->getTag();
		if (tag.getElement() == 0x0000 || tag == DCM_DataSetTrailingPadding)
			any = true;
	}
	if (any)
	{
		std::vector<DcmElement*> kept;
		kept.reserve(item.card());
		while (item.card() > 0)
		{
			DcmElement* element = item.remove(0UL);
			if (!element)
				break;
			DcmTagKey const tag = element->getTag();
			if (tag.getElement() == 0x0000 || tag == DCM_DataSetTrailingPadding)
				delete element;
			else
				kept.push_back(element);
		}
		for (DcmElement* element : kept)
			if (item.insert(element, OFFalse, OFFalse).bad())
				delete element;
	}
	for (DcmObject* object = item.nextInContainer(nullptr); object; object = item.nextInContainer(object))
	{
		if (object->ident() != EVR_SQ)
			continue;
		auto& sequence = static_cast<DcmSequenceOfItems&>(*object);
		for (DcmObject* nested = sequence.nextInContainer(nullptr); nested; nested = sequence.nextInContainer(nested))
			if (nested->ident() == EVR_item)
				removeGroupLengths(static_cast<DcmItem&>(*nested));
	}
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

/// The stored values of pixel data held natively (its current representation), `frames` frames of `frameBytes`
/// bytes each where the description gives them, as a digest.
std::optional<std::array<unsigned char, 32>> valueDigest(DcmPixelData& pixels, unsigned char const* key,
	std::size_t keyLength, Sint32 frames, std::uint64_t frameBytes, Uint16 bitsAllocated, Uint16 bitsStored,
	Uint16 highBit)
{
	bool const machineIsLittleEndian = gLocalByteOrder == EBO_LittleEndian;
	KeyedDigest digest(key, keyLength);
	digest.add("values");
	// The frames the description gives, without the byte that pads an odd length (a decoder gives none).
	std::size_t length = pixels.getLength();
	if (frames >= 1 && frameBytes > 0 && frameBytes * std::uint64_t(frames) <= length)
		length = std::size_t(frameBytes * std::uint64_t(frames));
	if (pixels.getVR() == EVR_OW)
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

/// The pixel values of a dataset's Pixel Data, whatever transfer syntax carried them, as a digest: samples
/// held natively as they are, single-sample ones of a lossless encapsulated syntax decoded as a load decodes
/// them (all frames in one pass over the fragments, so the work grows with the frames and never with their
/// square) and dropped again, so the dataset keeps its one representation. Pixel data of a lossy syntax has no
/// values to compare by: its encoded form, with its syntax, stands for it, as it does for colour and where a
/// decoder fails. None when nothing can be digested.
std::optional<std::array<unsigned char, 32>> pixelDigest(
	DcmDataset& dataset, DcmPixelData& pixels, unsigned char const* key, std::size_t keyLength)
{
	Uint16 const bitsAllocated = uint16Of(dataset, DCM_BitsAllocated, 0);
	Uint16 const bitsStored = uint16Of(dataset, DCM_BitsStored, bitsAllocated);
	Uint16 const highBit = uint16Of(dataset, DCM_HighBit, bitsStored > 0 ? Uint16(bitsStored - 1) : 0);
	Uint16 const rows = uint16Of(dataset, DCM_Rows, 0);
	Uint16 const columns = uint16Of(dataset, DCM_Columns, 0);
	Uint16 const samples = uint16Of(dataset, DCM_SamplesPerPixel, 1);
	Sint32 frames = 1;
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad())
		frames = 1;
	bool const byteSamples = bitsAllocated == 8 || bitsAllocated == 16;
	std::uint64_t const frameBytes = byteSamples ? std::uint64_t(rows) * columns * samples * (bitsAllocated / 8) : 0;
	E_TransferSyntax original = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixels.getOriginalRepresentationKey(original, parameter);
	DcmXfer const syntax(original);
	if (original == EXS_Unknown || !syntax.isEncapsulated())
		return valueDigest(pixels, key, keyLength, frames, frameBytes, bitsAllocated, bitsStored, highBit);
	// Bounded by the encoded data: a decoder gives no frame for which no fragment came, and the native value
	// is one of at most 4 GiB. Colour samples are not decoded here: the toolkit's decoders may rewrite the
	// colour description of the dataset they read from, which is handed over afterwards, and decoded colour
	// comes in layouts of the decoder's choosing.
	if (syntax.isLossless() && samples == 1 && frames >= 1 && frameBytes > 0 &&
		frameBytes * std::uint64_t(frames) < (std::uint64_t(1) << 32))
	{
		Dicom::registerCodecs();
		DcmStack stack;
		stack.push(&dataset);
		stack.push(&pixels);
		std::optional<std::array<unsigned char, 32>> decoded;
		if (pixels.chooseRepresentation(EXS_LittleEndianExplicit, nullptr, stack).good())
			decoded = valueDigest(pixels, key, keyLength, frames, frameBytes, bitsAllocated, bitsStored, highBit);
		// Back to the representation that came, without the decoded copy.
		pixels.removeAllButOriginalRepresentations();
		if (decoded)
			return decoded;
	}
	KeyedDigest digest(key, keyLength);
	digest.add("encoded");
	digest.add(std::string_view(syntax.getXferID()));
	if (!addEncoded(digest, pixels, original))
		return std::nullopt;
	return digest.finish();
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

std::optional<std::array<unsigned char, 32>> contentDigest(DcmDataset& dataset, unsigned char const* key)
{
	std::size_t const keyLength = 16;
	E_TransferSyntax const arrived = dataset.getCurrentXfer();
	KeyedDigest digest(key, keyLength);
	removeGroupLengths(dataset);
	for (DcmObject* object = dataset.nextInContainer(nullptr); object; object = dataset.nextInContainer(object))
	{
		auto* element = dynamic_cast<DcmElement*>(object);
		if (!element)
			return std::nullopt;
		DcmTag const& tag = element->getTag();
		if (tag == DCM_PixelData && element->ident() == EVR_PixelData)
		{
			auto const pixels = pixelDigest(dataset, static_cast<DcmPixelData&>(*element), key, keyLength);
			if (!pixels)
				return std::nullopt;
			digest.add("pixels");
			digest.add(pixels->data(), pixels->size());
			continue;
		}
		// Implicit little endian: the tag, the length and the value, in one byte order, without the VR. What
		// cannot be written so (pixel data in a sequence still encapsulated) counts as it arrived.
		if (!addEncoded(digest, *element, EXS_LittleEndianImplicit))
		{
			KeyedDigest encoded(key, keyLength);
			encoded.add("encoded");
			if (arrived == EXS_Unknown || !addEncoded(encoded, *element, arrived))
				return std::nullopt;
			auto const fallback = encoded.finish();
			if (!fallback)
				return std::nullopt;
			digest.add("element");
			digest.add(fallback->data(), fallback->size());
		}
	}
	return digest.finish();
}

} // namespace Vexaluma
