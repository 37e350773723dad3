#pragma once
// Encapsulated Pixel Data for test fixtures: grey 8-bit frames described, the fragments a codec makes of native
// samples, and a dataset whose Pixel Data is a given list of fragments (broken, cut or hand-made) after a given
// offset table.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdint>
#include <vector>

namespace Vexaluma::Test {

/// Describes grey (MONOCHROME2) unsigned frames of rows x columns in the item: the image pixel attributes only
/// (high bit one below the stored bits).
void describeGrey(DcmItem& item, int rows, int columns, int bitsAllocated, int bitsStored);

/// Describes grey (MONOCHROME2) unsigned 8-bit frames of rows x columns, `frames` of them, in the dataset: the
/// image pixel attributes and Number of Frames, no Pixel Data.
void describeGreyBytes(DcmDataset& dataset, int rows, int columns, int frames);

/// The fragments (offset table left out) of the native dataset's Pixel Data compressed in `xfer` by the registered
/// toolkit encoder, as it wrote them (padded to even length); none when it could not compress. The dataset keeps
/// that representation. The caller registers the codecs first.
std::vector<std::vector<std::uint8_t>> encodedFragments(DcmDataset& native, E_TransferSyntax xfer);

/// Replaces the dataset's Pixel Data with these fragments encapsulated in `xfer`, each padded to even length with a
/// zero, after an offset table holding `offsets` as little-endian values (an empty item when there are none).
void putEncapsulatedFragments(DcmDataset& dataset, E_TransferSyntax xfer,
	std::vector<std::vector<std::uint8_t>> fragments, std::vector<Uint32> const& offsets = {});

} // namespace Vexaluma::Test
