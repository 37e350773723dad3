/*
 * Builds encapsulated Pixel Data for test fixtures with the toolkit. describeGrey and
 * describeGreyBytes write the image pixel attributes. encodedFragments has the registered encoder
 * compress a native dataset and copies out its fragments. putEncapsulatedFragments assembles a
 * pixel sequence from an offset table and the given fragments, then puts it into a dataset.
 */
#include "Common/EncapsulatedPixels.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <string>
#include <utility>

namespace Vexaluma::Test {

void describeGrey(DcmItem& item, int rows, int columns, int bitsAllocated, int bitsStored)
{
	item.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	// High Bit is derived as one below the stored bits (12 stored gives 11); every value is
	// written as US, hence the cast.
	for (auto const& [tag, value] : {std::pair{DCM_SamplesPerPixel, 1}, std::pair{DCM_Rows, rows},
			 std::pair{DCM_Columns, columns}, std::pair{DCM_BitsAllocated, bitsAllocated},
			 std::pair{DCM_BitsStored, bitsStored}, std::pair{DCM_HighBit, bitsStored - 1},
			 std::pair{DCM_PixelRepresentation, 0}})
		item.putAndInsertUint16(tag, Uint16(value));
}

void describeGreyBytes(DcmDataset& dataset, int rows, int columns, int frames)
{
	describeGrey(dataset, rows, columns, 8, 8);
	dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
}

std::vector<std::vector<std::uint8_t>> encodedFragments(DcmDataset& native, E_TransferSyntax xfer)
{
	std::vector<std::vector<std::uint8_t>> fragments;
	DcmElement* element = nullptr;
	DcmPixelSequence* sequence = nullptr;
	// Any failing step yields an empty list, so a caller sees a failed compression as no
	// fragments.
	if (native.chooseRepresentation(xfer, nullptr).bad() || native.findAndGetElement(DCM_PixelData, element).bad() ||
		static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad())
		return fragments;
	// Item 0 is the offset table.
	for (unsigned long i = 1; i < sequence->card(); ++i)
	{
		DcmPixelItem* item = nullptr;
		Uint8* bytes = nullptr;
		sequence->getItem(item, i);
		item->getUint8Array(bytes);
		// The copy spans the item's length, which already includes the encoder's even padding.
		fragments.emplace_back(bytes, bytes + item->getLength());
	}
	return fragments;
}

void putEncapsulatedFragments(DcmDataset& dataset, E_TransferSyntax xfer,
	std::vector<std::vector<std::uint8_t>> fragments, std::vector<Uint32> const& offsets)
{
	auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
	auto* table = new DcmPixelItem(DCM_PixelItemTag);
	std::vector<Uint8> tableBytes;
	// Each offset becomes four bytes, least significant first: 0x00000100 gives 00 01 00 00.
	for (Uint32 value : offsets)
		for (int shift = 0; shift < 32; shift += 8)
			tableBytes.push_back(Uint8(value >> shift));
	if (!tableBytes.empty())
		table->putUint8Array(tableBytes.data(), Uint32(tableBytes.size()));
	sequence->insert(table);
	for (std::vector<std::uint8_t>& fragment : fragments)
	{
		// Odd fragments get one zero byte so that every item has an even length; the parameter is
		// a copy, so the caller's vectors stay unpadded.
		if (fragment.size() % 2)
			fragment.push_back(0);
		auto* item = new DcmPixelItem(DCM_PixelItemTag);
		item->putUint8Array(fragment.data(), Uint32(fragment.size()));
		sequence->insert(item);
	}
	auto* pixelData = new DcmPixelData(DCM_PixelData);
	pixelData->putOriginalRepresentation(xfer, nullptr, sequence);
	// The true argument makes this replace any Pixel Data already in the dataset.
	dataset.insert(pixelData, true);
	// Keeps the dataset's recorded transfer syntax in step with the encapsulated Pixel Data just
	// inserted.
	dataset.updateOriginalXfer();
}

} // namespace Vexaluma::Test
