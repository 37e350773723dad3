#include "Dicom/DicomHeldSequence.h"

#include "Dicom/DicomCharset.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomUtils_Values.h"

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <limits>
#include <string>
#include <string_view>

namespace Vexaluma::Dicom {

namespace {

// The code of the conditions that refuse to hold a sequence: the caller then reads it as the toolkit does.
constexpr unsigned short notHeldCode = 0x0F04;

OFCondition notHeld(char const* why)
{
	return makeOFCondition(OFM_dcmdata, notHeldCode, OF_error, why);
}

constexpr E_TransferSyntax heldSyntax = EXS_LittleEndianExplicit;
// Held items are parsed from memory: every value is read at once.
constexpr Uint32 readEveryValue = std::numeric_limits<Uint32>::max() - 1;

std::uint32_t read32(unsigned char const* p, bool bigEndian)
{
	return bigEndian ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
					 : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

std::uint16_t read16(unsigned char const* p, bool bigEndian)
{
	return bigEndian ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
}

// An item header (tag and length) from the stream; false when the stream holds fewer than its 8 bytes.
bool readItemHeader(DcmInputStream& stream, bool bigEndian, DcmTagKey& tag, Uint32& length)
{
	unsigned char header[8];
	if (stream.read(header, 8) != 8)
		return false;
	tag = DcmTagKey(read16(header, bigEndian), read16(header + 2, bigEndian));
	length = read32(header + 4, bigEndian);
	return true;
}

// One item from the stream, whose header was read; null when it does not parse.
std::unique_ptr<DcmItem> readItem(DcmInputStream& stream, Uint32 length, E_TransferSyntax xfer, Uint32 maxReadLength)
{
	auto item = std::make_unique<DcmItem>(DcmTag(DCM_Item), length);
	item->transferInit();
	OFCondition const condition = item->read(stream, xfer, EGL_noChange, maxReadLength);
	item->transferEnd();
	return condition.good() ? std::move(item) : nullptr;
}

// Whether the conversion to UTF-8 maps seven-bit ASCII to itself (from a set whose G0 is JIS X 0201 it does not),
// through the toolkit's converter where it takes the set and through ours.
bool keepsAscii(std::string const& charset)
{
	std::string ascii = "\t\n\f\r";
	for (char c = 0x20; c < 0x7F; ++c)
		ascii += c;
	if (Charset::toolkitCanConvert(charset))
	{
		DcmSpecificCharacterSet converter;
		OFString converted;
		if (converter.selectCharacterSet(charset.c_str(), "ISO_IR 192").bad() ||
			converter.convertString(OFString(ascii.c_str()), converted).bad() ||
			std::string(converted.c_str()) != ascii)
			return false;
	}
	std::optional<std::string> const decoded = Charset::decodeToUtf8(ascii, charset, false);
	return decoded && *decoded == ascii;
}

// Whether the held encoding gives every value of the item back with the VR the toolkit read it with. A value whose
// VR bytes name no VR ("ds", "??") the toolkit keeps as bytes it does not interpret; written, it becomes UN, which
// a read takes with the dictionary's VR where the dictionary knows the tag: held, such an item would give values (a
// position, a rescale) that the toolkit's parse of the same file does not. (A tag the dictionary does not know
// stays UN either way, as in implicit VR.)
bool readsBackAlike(DcmItem& item)
{
	DcmStack stack;
	while (item.nextObject(stack, OFTrue).good())
	{
		DcmObject const* object = stack.top();
		DcmVR const vr(object->getVR());
		if (!object->isLeaf() || vr.isStandard() || vr.getValidEVR() != EVR_UN)
			continue;
		DcmTag const& tag = object->getTag();
		DcmEVR const known = DcmTag(tag.getXTag(), tag.getPrivateCreator()).getEVR();
		if (known != EVR_UNKNOWN && known != EVR_UNKNOWN2B && known != EVR_UN)
			return false;
	}
	return true;
}

// Appends the item, encoded in the held syntax, to `bytes`.
bool encode(DcmItem& item, std::vector<unsigned char>& bytes)
{
	Uint32 const length = item.calcElementLength(heldSyntax, EET_ExplicitLength);
	if (length == 0 || length == DCM_UndefinedLength)
		return false;
	std::size_t const at = bytes.size();
	bytes.resize(at + length);
	DcmOutputBufferStream out(bytes.data() + at, length);
	item.transferInit();
	OFCondition const condition = item.write(out, heldSyntax, EET_ExplicitLength, nullptr);
	item.transferEnd();
	void* written = nullptr;
	offile_off_t filled = 0;
	out.flushBuffer(written, filled);
	return condition.good() && filled == offile_off_t(length);
}

} // namespace

HeldSequence::HeldSequence(DcmTag const& tag, std::vector<unsigned char> bytes, std::vector<std::size_t> starts)
	: DcmSequenceOfItems(tag)
	, m_encoded(std::make_shared<Encoded const>(Encoded{std::move(bytes), std::move(starts)}))
	, m_count(m_encoded->starts.size())
{}

HeldSequence::~HeldSequence() = default;

std::size_t HeldSequence::heldBytes() const
{
	std::shared_ptr<Encoded const> const held = encoded();
	return held ? held->bytes.size() : 0;
}

std::unique_ptr<DcmItem> HeldSequence::parseItem(std::size_t k) const
{
	std::shared_ptr<Encoded const> const held = encoded();
	if (!held || !this->held() || k >= held->starts.size())
		return nullptr;
	std::vector<std::size_t> const& starts = held->starts;
	std::size_t const end = k + 1 < starts.size() ? starts[k + 1] : held->bytes.size();
	DcmInputBufferStream stream;
	stream.setBuffer(held->bytes.data() + starts[k], offile_off_t(end - starts[k]));
	stream.setEos();
	DcmTagKey tag;
	Uint32 length = 0;
	if (!readItemHeader(stream, false, tag, length) || tag != DCM_Item)
		return nullptr;
	std::unique_ptr<DcmItem> item = readItem(stream, length, heldSyntax, readEveryValue);
	if (item)
		item->setParent(const_cast<HeldSequence*>(this));
	return item;
}

void HeldSequence::parseHeld() const
{
	if (!held())
		return;
	std::lock_guard<std::mutex> const lock(m_mutex);
	if (!held())
		return;
	auto* self = const_cast<HeldSequence*>(this);
	for (std::size_t k = 0; k < m_count; ++k)
	{
		std::unique_ptr<DcmItem> item = parseItem(k);
		// The bytes were encoded here from items that parsed: a failure would be a fault of this class.
		if (!item || self->DcmSequenceOfItems::append(item.get()).bad())
			break;
		item.release();
	}
	m_parsed.store(true, std::memory_order_release);
	// The items are the sequence's now: their encoded copy (what the cache counted) would only double them.
	std::atomic_store(&self->m_encoded, std::shared_ptr<Encoded const>());
}

unsigned long HeldSequence::card() const
{
	return held() ? static_cast<unsigned long>(m_count) : DcmSequenceOfItems::card();
}

OFBool HeldSequence::isEmpty(const OFBool normalize)
{
	return held() ? m_count == 0 : DcmSequenceOfItems::isEmpty(normalize);
}

OFBool HeldSequence::containsExtendedCharacters(const OFBool checkAllStrings)
{
	return held() ? OFFalse : DcmSequenceOfItems::containsExtendedCharacters(checkAllStrings);
}

OFBool HeldSequence::isAffectedBySpecificCharacterSet() const
{
	return held() ? OFFalse : DcmSequenceOfItems::isAffectedBySpecificCharacterSet();
}

OFCondition HeldSequence::convertCharacterSet(DcmSpecificCharacterSet& converter)
{
	return held() ? EC_Normal : DcmSequenceOfItems::convertCharacterSet(converter);
}

OFCondition HeldSequence::loadAllDataIntoMemory()
{
	return held() ? EC_Normal : DcmSequenceOfItems::loadAllDataIntoMemory();
}

int HeldSequence::compare(const DcmElement& rhs) const
{
	parseHeld();
	if (auto const* other = dynamic_cast<HeldSequence const*>(&rhs))
		other->parseHeld();
	return DcmSequenceOfItems::compare(rhs);
}

DcmObject* HeldSequence::clone() const
{
	parseHeld();
	return new DcmSequenceOfItems(*this);
}

OFCondition HeldSequence::copyFrom(const DcmObject& rhs)
{
	parseHeld();
	if (auto const* other = dynamic_cast<HeldSequence const*>(&rhs))
		other->parseHeld();
	return DcmSequenceOfItems::copyFrom(rhs);
}

void HeldSequence::print(
	STD_NAMESPACE ostream& out, const size_t flags, const int level, const char* pixelFileName, size_t* pixelCounter)
{
	parseHeld();
	DcmSequenceOfItems::print(out, flags, level, pixelFileName, pixelCounter);
}

OFCondition HeldSequence::checkValue(const OFString& cardinality, const OFBool oldFormat)
{
	parseHeld();
	return DcmSequenceOfItems::checkValue(cardinality, oldFormat);
}

unsigned long HeldSequence::getVM()
{
	parseHeld();
	return DcmSequenceOfItems::getVM();
}

unsigned long HeldSequence::getNumberOfValues()
{
	parseHeld();
	return DcmSequenceOfItems::getNumberOfValues();
}

OFCondition HeldSequence::computeGroupLengthAndPadding(const E_GrpLenEncoding glenc, const E_PaddingEncoding padenc,
	const E_TransferSyntax xfer, const E_EncodingType enctype, const Uint32 padlen, const Uint32 subPadlen,
	Uint32 instanceLength)
{
	parseHeld();
	return DcmSequenceOfItems::computeGroupLengthAndPadding(
		glenc, padenc, xfer, enctype, padlen, subPadlen, instanceLength);
}

Uint32 HeldSequence::calcElementLength(const E_TransferSyntax xfer, const E_EncodingType enctype)
{
	parseHeld();
	return DcmSequenceOfItems::calcElementLength(xfer, enctype);
}

Uint32 HeldSequence::getLength(const E_TransferSyntax xfer, const E_EncodingType enctype)
{
	parseHeld();
	return DcmSequenceOfItems::getLength(xfer, enctype);
}

void HeldSequence::transferInit()
{
	parseHeld();
	DcmSequenceOfItems::transferInit();
}

void HeldSequence::transferEnd()
{
	parseHeld();
	DcmSequenceOfItems::transferEnd();
}

OFBool HeldSequence::canWriteXfer(const E_TransferSyntax oldXfer, const E_TransferSyntax newXfer)
{
	parseHeld();
	return DcmSequenceOfItems::canWriteXfer(oldXfer, newXfer);
}

OFCondition HeldSequence::read(
	DcmInputStream& inStream, const E_TransferSyntax xfer, const E_GrpLenEncoding glenc, const Uint32 maxReadLength)
{
	parseHeld();
	return DcmSequenceOfItems::read(inStream, xfer, glenc, maxReadLength);
}

OFCondition HeldSequence::write(
	DcmOutputStream& outStream, const E_TransferSyntax oxfer, const E_EncodingType enctype, DcmWriteCache* wcache)
{
	parseHeld();
	return DcmSequenceOfItems::write(outStream, oxfer, enctype, wcache);
}

OFCondition HeldSequence::writeXML(STD_NAMESPACE ostream& out, const size_t flags)
{
	parseHeld();
	return DcmSequenceOfItems::writeXML(out, flags);
}

OFCondition HeldSequence::writeJson(STD_NAMESPACE ostream& out, DcmJsonFormat& format)
{
	parseHeld();
	return DcmSequenceOfItems::writeJson(out, format);
}

OFCondition HeldSequence::writeSignatureFormat(
	DcmOutputStream& outStream, const E_TransferSyntax oxfer, const E_EncodingType enctype, DcmWriteCache* wcache)
{
	parseHeld();
	return DcmSequenceOfItems::writeSignatureFormat(outStream, oxfer, enctype, wcache);
}

OFBool HeldSequence::isSignable() const
{
	parseHeld();
	return DcmSequenceOfItems::isSignable();
}

OFBool HeldSequence::containsUnknownVR() const
{
	parseHeld();
	return DcmSequenceOfItems::containsUnknownVR();
}

OFCondition HeldSequence::prepend(DcmItem* item)
{
	parseHeld();
	return DcmSequenceOfItems::prepend(item);
}

OFCondition HeldSequence::insert(DcmItem* item, unsigned long where, OFBool before)
{
	parseHeld();
	return DcmSequenceOfItems::insert(item, where, before);
}

OFCondition HeldSequence::append(DcmItem* item)
{
	parseHeld();
	return DcmSequenceOfItems::append(item);
}

OFCondition HeldSequence::insertAtCurrentPos(DcmItem* item, OFBool before)
{
	parseHeld();
	return DcmSequenceOfItems::insertAtCurrentPos(item, before);
}

DcmItem* HeldSequence::getItem(const unsigned long num)
{
	parseHeld();
	return DcmSequenceOfItems::getItem(num);
}

OFCondition HeldSequence::nextObject(DcmStack& stack, const OFBool intoSub)
{
	parseHeld();
	return DcmSequenceOfItems::nextObject(stack, intoSub);
}

DcmObject* HeldSequence::nextInContainer(const DcmObject* obj)
{
	parseHeld();
	return DcmSequenceOfItems::nextInContainer(obj);
}

DcmItem* HeldSequence::remove(const unsigned long num)
{
	parseHeld();
	return DcmSequenceOfItems::remove(num);
}

DcmItem* HeldSequence::remove(DcmItem* item)
{
	parseHeld();
	return DcmSequenceOfItems::remove(item);
}

OFCondition HeldSequence::clear()
{
	parseHeld();
	return DcmSequenceOfItems::clear();
}

OFCondition HeldSequence::verify(const OFBool autocorrect)
{
	parseHeld();
	return DcmSequenceOfItems::verify(autocorrect);
}

OFCondition HeldSequence::search(const DcmTagKey& xtag, DcmStack& resultStack, E_SearchMode mode, OFBool searchIntoSub)
{
	// A search that starts here (also where a search of the dataset goes down into this sequence) looks through the held items one at a time: where none holds the attribute (an
	// attribute searched for at any depth, which the functional groups share) the items stay held. What is found
	// must be an object that lives on, so the items are parsed into the sequence once one holds it.
	bool const fromHere = mode == ESM_fromHere || (mode == ESM_fromStackTop && resultStack.top() == this);
	if (held() && fromHere && xtag != getTag())
	{
		std::pair<DcmTagKey, bool> const key(xtag, searchIntoSub != OFFalse);
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_absent.count(key))
				return EC_TagNotFound;
		}
		bool found = false;
		for (std::size_t k = 0; k < m_count && !found; ++k)
		{
			DcmStack stack;
			std::unique_ptr<DcmItem> const item = parseItem(k);
			found = !item || item->search(xtag, stack, ESM_fromHere, searchIntoSub).good();
		}
		if (!found)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Items parsed meanwhile (by another call) answer for themselves from now on.
			if (held())
				m_absent.insert(key);
			return EC_TagNotFound;
		}
	}
	parseHeld();
	return DcmSequenceOfItems::search(xtag, resultStack, mode, searchIntoSub);
}

OFCondition HeldSequence::searchSubFromHere(const DcmTagKey& tag, DcmStack& resultStack, OFBool searchIntoSub)
{
	parseHeld();
	return DcmSequenceOfItems::searchSubFromHere(tag, resultStack, searchIntoSub);
}

bool isHeld(DcmObject const* object)
{
	auto const* sequence = dynamic_cast<HeldSequence const*>(object);
	return sequence && sequence->held();
}

OFCondition holdFrameItems(
	DcmDataset& dataset, DcmInputStream& stream, E_TransferSyntax xfer, std::uint64_t length, Uint32 maxReadLength)
{
	DcmXfer const syntax(xfer);
	if (syntax.getStreamCompression() != ESC_none)
		return notHeld("deflated");
	bool const bigEndian = syntax.getByteOrder() == EBO_BigEndian;
	OFString charset;
	Utils::findAndGetValuesText(dataset, DCM_SpecificCharacterSet, charset, OFFalse);
	if (!keepsAscii(charset.c_str()))
		return notHeld("the character set changes ASCII text");
	std::optional<Uint16> pixelRepresentation;
	if (Uint16 value = 0; dataset.findAndGetUint16(DCM_PixelRepresentation, value, 0, OFFalse).good())
		pixelRepresentation = value;

	// The sequence's header: a tag and length, with VR SQ between them where the VR is explicit.
	unsigned char header[12];
	std::size_t const headerSize = syntax.isExplicitVR() ? 12 : 8;
	if (length < headerSize || stream.read(header, offile_off_t(headerSize)) != offile_off_t(headerSize))
		return notHeld("no header");
	if (DcmTagKey(read16(header, bigEndian), read16(header + 2, bigEndian)) != DCM_PerFrameFunctionalGroupsSequence ||
		(headerSize == 12 && (header[4] != 'S' || header[5] != 'Q')))
		return notHeld("not the sequence");
	Uint32 const declared = read32(header + headerSize - 4, bigEndian);
	if (declared != DCM_UndefinedLength && declared != length - headerSize)
		return notHeld("a length that its bytes do not hold");

	// No value is left in the source: one that claims more than the sequence's bytes does not parse.
	Uint32 const readLength =
		Uint32(std::max<std::uint64_t>(maxReadLength, std::min<std::uint64_t>(length, readEveryValue)));
	std::vector<unsigned char> bytes;
	bytes.reserve(std::size_t(length));
	std::vector<std::size_t> starts;
	std::uint64_t consumed = headerSize;
	bool delimited = false;
	while (consumed < length)
	{
		DcmTagKey tag;
		Uint32 itemLength = 0;
		if (length - consumed < 8 || !readItemHeader(stream, bigEndian, tag, itemLength))
			return notHeld("an item that ends early");
		consumed += 8;
		if (tag == DCM_SequenceDelimitationItem && declared == DCM_UndefinedLength)
		{
			delimited = true;
			break;
		}
		if (tag != DCM_Item)
			return notHeld("not an item");
		offile_off_t const before = stream.tell();
		std::unique_ptr<DcmItem> const item = readItem(stream, itemLength, xfer, readLength);
		offile_off_t const read = stream.tell() - before;
		if (!item || (itemLength != DCM_UndefinedLength && Uint32(read) != itemLength))
			return notHeld("an item that does not parse");
		consumed += std::uint64_t(read);
		if (consumed > length || Utils::checkUnreadValueLengths(*item, 0).bad())
			return notHeld("an item larger than the sequence");
		// An item is held below the sequence of the dataset: what it holds may nest one level less than the bound
		// (the whole read, which counts every level, then refuses it).
		if (checkBuiltDepth(*item, 1).bad())
			return notHeld("an item nested too deep");
		Utils::settleAmbiguousVrs(*item, pixelRepresentation);
		if (!readsBackAlike(*item))
			return notHeld("a value whose VR the toolkit did not know");
		if (!Charset::holdsPlainAsciiText(*item))
			return notHeld("text that a conversion changes");
		starts.push_back(bytes.size());
		if (!encode(*item, bytes))
			return notHeld("an item that cannot be encoded");
	}
	if (consumed != length || (declared == DCM_UndefinedLength) != delimited)
		return notHeld("bytes that do not end with the sequence");
	auto* held = new HeldSequence(DcmTag(DCM_PerFrameFunctionalGroupsSequence), std::move(bytes), std::move(starts));
	if (OFCondition const inserted = dataset.insert(held, OFFalse); inserted.bad())
	{
		delete held;
		return inserted;
	}
	return EC_Normal;
}

} // namespace Vexaluma::Dicom
