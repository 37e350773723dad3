#pragma once
// A sequence whose items stay encoded until something needs them as toolkit objects. The toolkit spends 130 to
// 190 bytes on every sequence, item and element it parses, ten times and more what a small item takes in a file:
// a segmentation of many small frames, one item of functional groups per frame, would hold many times its file.
// Held, an item costs its bytes; a reader that walks the items parses one at a time and drops it.
#include "Dicom/DicomFrameItems.h"
#include "Dicom/DicomNestingDepth.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

class DcmInputStream;

namespace Vexaluma::Dicom {

/// The items of a sequence held in explicit VR little endian with explicit lengths, one after another, in memory.
/// Every call of the toolkit that needs the items as objects (a walk into the sequence, a search, a write, a copy,
/// a change) parses them all into the sequence first, once, after which it is an ordinary sequence. What a
/// held item holds was made ready when it was held: ambiguous VRs settled, every value in memory, and text in
/// seven-bit ASCII with no character set of its own, which a conversion to UTF-8 leaves as it is.
class HeldSequence : public DcmSequenceOfItems
{
public:
	/// `bytes` holds the encoded items, item k from `starts[k]` up to the next start or the end.
	HeldSequence(DcmTag const& tag, std::vector<unsigned char> bytes, std::vector<std::size_t> starts);
	~HeldSequence() override;
	HeldSequence(HeldSequence const&) = delete;
	HeldSequence& operator=(HeldSequence const&) = delete;

	/// Whether the items are still held (not yet parsed into the sequence).
	bool held() const { return !m_parsed.load(std::memory_order_acquire); }
	/// The bytes that the held items take; 0 once they are parsed, when the encoded copy is freed.
	std::size_t heldBytes() const;
	/// Item `k` parsed anew from its bytes, owned by the caller; its parent is this sequence, so that what is in
	/// force above it (the character set, Pixel Representation) is found as for the sequence's own items. Null past
	/// the end, once the items are no longer held, or when the bytes do not parse.
	std::unique_ptr<DcmItem> parseItem(std::size_t k) const;

	// Everything below parses the held items first (card and isEmpty count them, the character set calls and
	// loadAllDataIntoMemory have nothing to do while they are held).
	unsigned long card() const override;
	OFBool isEmpty(const OFBool normalize = OFTrue) override;
	OFBool containsExtendedCharacters(const OFBool checkAllStrings = OFFalse) override;
	OFBool isAffectedBySpecificCharacterSet() const override;
	OFCondition convertCharacterSet(DcmSpecificCharacterSet& converter) override;
	OFCondition loadAllDataIntoMemory() override;

	int compare(const DcmElement& rhs) const override;
	DcmObject* clone() const override;
	OFCondition copyFrom(const DcmObject& rhs) override;
	void print(STD_NAMESPACE ostream& out, const size_t flags = 0, const int level = 0,
		const char* pixelFileName = NULL, size_t* pixelCounter = NULL) override;
	OFCondition checkValue(const OFString& card = "1-n", const OFBool oldFormat = OFFalse) override;
	unsigned long getVM() override;
	unsigned long getNumberOfValues() override;
	OFCondition computeGroupLengthAndPadding(const E_GrpLenEncoding glenc,
		const E_PaddingEncoding padenc = EPD_noChange, const E_TransferSyntax xfer = EXS_Unknown,
		const E_EncodingType enctype = EET_ExplicitLength, const Uint32 padlen = 0, const Uint32 subPadlen = 0,
		Uint32 instanceLength = 0) override;
	Uint32 calcElementLength(const E_TransferSyntax xfer, const E_EncodingType enctype) override;
	Uint32 getLength(const E_TransferSyntax xfer = EXS_LittleEndianImplicit,
		const E_EncodingType enctype = EET_UndefinedLength) override;
	void transferInit() override;
	void transferEnd() override;
	OFBool canWriteXfer(const E_TransferSyntax oldXfer, const E_TransferSyntax newXfer) override;
	OFCondition read(DcmInputStream& inStream, const E_TransferSyntax xfer, const E_GrpLenEncoding glenc = EGL_noChange,
		const Uint32 maxReadLength = DCM_MaxReadLength) override;
	OFCondition write(DcmOutputStream& outStream, const E_TransferSyntax oxfer, const E_EncodingType enctype,
		DcmWriteCache* wcache) override;
	OFCondition writeXML(STD_NAMESPACE ostream& out, const size_t flags = 0) override;
	OFCondition writeJson(STD_NAMESPACE ostream& out, DcmJsonFormat& format) override;
	OFCondition writeSignatureFormat(DcmOutputStream& outStream, const E_TransferSyntax oxfer,
		const E_EncodingType enctype, DcmWriteCache* wcache) override;
	OFBool isSignable() const override;
	OFBool containsUnknownVR() const override;
	OFCondition prepend(DcmItem* item) override;
	OFCondition insert(DcmItem* item, unsigned long where = DCM_EndOfListIndex, OFBool before = OFFalse) override;
	OFCondition append(DcmItem* item) override;
	OFCondition insertAtCurrentPos(DcmItem* item, OFBool before = OFFalse) override;
	DcmItem* getItem(const unsigned long num) override;
	OFCondition nextObject(DcmStack& stack, const OFBool intoSub) override;
	DcmObject* nextInContainer(const DcmObject* obj) override;
	DcmItem* remove(const unsigned long num) override;
	DcmItem* remove(DcmItem* item) override;
	OFCondition clear() override;
	OFCondition verify(const OFBool autocorrect = OFFalse) override;
	OFCondition search(const DcmTagKey& xtag, DcmStack& resultStack, E_SearchMode mode = ESM_fromHere,
		OFBool searchIntoSub = OFTrue) override;

protected:
	OFCondition searchSubFromHere(const DcmTagKey& tag, DcmStack& resultStack, OFBool searchIntoSub) override;

private:
	// Parses the held items into the sequence, once; later calls return at once.
	void parseHeld() const;

	struct Encoded
	{
		std::vector<unsigned char> bytes;
		std::vector<std::size_t> starts;
	};
	// The encoded items, freed once they are parsed into the sequence. Readers of single items (parseItem, on
	// any thread) take their own reference, so the copy goes only when the last of them is done with it.
	std::shared_ptr<Encoded const> encoded() const { return std::atomic_load(&m_encoded); }

	std::shared_ptr<Encoded const> m_encoded;
	std::size_t const m_count;
	mutable std::mutex m_mutex;
	// The attributes that a search found in no held item (with whether it looked into their sequences): the items
	// do not change while they are held, so the answer is given again without parsing them again.
	std::set<std::pair<DcmTagKey, bool>> m_absent; // guarded by m_mutex
	mutable std::atomic<bool> m_parsed{false};
};

/// Whether `object` is a sequence whose items are still held: a walk that only checks or settles what a read
/// left (text, VRs, values in the source) passes over it, since its items were made ready when they were held.
bool isHeld(DcmObject const* object);

/// Reads the sequence whose bytes `stream` starts at (`length` bytes, in `xfer`, a syntax that is not deflated) and
/// inserts it into `dataset` held, when every item is ready to be held (see HeldSequence). Anything else (an item
/// that does not parse, text a conversion would change, a character set of an item's own) gives a bad condition
/// and leaves the dataset as it was: the caller then reads the bytes as the toolkit does.
OFCondition holdFrameItems(
	DcmDataset& dataset, DcmInputStream& stream, E_TransferSyntax xfer, std::uint64_t length, Uint32 maxReadLength);

/// Reads `fileFormat` from the streams that `open(offset)` makes (each over the same bytes from `offset` on, with
/// hide(), and bounded where the bytes came from outside), holding the Per-frame Functional Groups Sequence where `frameItems` says it lies: the toolkit reads
/// the bytes around it, holdFrameItems the sequence. Where the items cannot be held, the bytes are read again
/// whole, as the toolkit reads them.
template <class Open>
OFCondition readHoldingFrameItems(
	DcmFileFormat& fileFormat, FrameItemsRange const& frameItems, Uint32 maxReadLength, Open const& open)
{
	bool tooDeep = false;
	auto const read = [&](bool hold) -> OFCondition {
		auto const stream = open(0);
		if (!stream->good())
			return stream->status();
		if (hold)
			stream->hide(frameItems.start, frameItems.end);
		fileFormat.clear();
		fileFormat.transferInit();
		OFCondition const condition = fileFormat.read(*stream, EXS_Unknown, EGL_noChange, maxReadLength);
		fileFormat.transferEnd();
		// A read that the stream ended for its depth or its cost is refused as such, and not tried again.
		if (stream->refused())
		{
			tooDeep = true;
			fileFormat.clear();
			return stream->status();
		}
		// What the read built is counted before anything walks it.
		if (OFCondition const depth = checkBuiltDepth(fileFormat); depth.bad())
		{
			tooDeep = true;
			fileFormat.clear();
			return depth;
		}
		if (condition.bad() || !hold)
			return condition;
		DcmDataset* dataset = fileFormat.getDataset();
		auto const items = open(offile_off_t(frameItems.start));
		if (!dataset || dataset->getOriginalXfer() != frameItems.syntax || !items->good())
			return EC_IllegalCall;
		OFCondition const held =
			holdFrameItems(*dataset, *items, frameItems.syntax, frameItems.end - frameItems.start, maxReadLength);
		// Items whose read the stream ended are refused as such, not read again.
		if (items->refused())
		{
			tooDeep = true;
			fileFormat.clear();
			return items->status();
		}
		return held;
	};
	bool const hold = !frameItems.empty();
	OFCondition const condition = read(hold);
	return hold && condition.bad() && !tooDeep ? read(false) : condition;
}

} // namespace Vexaluma::Dicom
