// Putting the codecs into the toolkit's codec list and taking them out again.
#include "Jp2kSupport.h"

#include "Common/TestData.h"

#include "dcmjp2k/djdecode.h"
#include "dcmjp2k/djencode.h"

#include "dcmtk/dcmdata/dcdeftag.h"

#include <gtest/gtest.h>

namespace {

using namespace Jp2kTest;
using Vexaluma::Test::pydicomFile;

// Loads a two-frame RGB RLE file and converts it to explicit little endian, so each test starts
// the JPEG 2000 encoding from native pixels. It throws when the RLE decoding fails, because a
// failure here is not about the codecs under test.
std::unique_ptr<DcmFileFormat> twoFrames()
{
	auto file = loadDicom(pydicomFile("SC_rgb_rle_2frame.dcm"));
	if (file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
		throw std::runtime_error("cannot decode the RLE source");
	return file;
}

TEST(Jp2kRegistration, RegisteringTwiceKeepsTheFirstOptions)
{
	registerDefaultCodecs();
	{
		// The scoped registration turns the offset table off. The registerCodecs call that follows
		// asks for an offset table and for UID creation always, and the checks below expect it to
		// change nothing.
		ScopedEncoderRegistration withoutOffsetTable(false, EJ2KUC_default, false);
		DJ2KEncoderRegistration::registerCodecs(64, 64, EJ2KPO_default, EJ2KMCT_colorImages, true, EJ2KUC_always, true);
		auto file = twoFrames();
		DcmDataset& dataset = *file->getDataset();
		ASSERT_TRUE(dataset.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
		const std::vector<Bytes> items = pixelItems(dataset);
		// Two frames give three items: the basic offset table, then one fragment per frame.
		ASSERT_EQ(items.size(), 3u);
		EXPECT_TRUE(items[0].empty()); // the offset table stays empty, as the first registration asked
	}
	// Back to the defaults: the offset table is filled.
	auto file = twoFrames();
	ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
	// A filled basic offset table holds one 32-bit offset per frame, so two frames take 2 × 4 = 8
	// bytes.
	EXPECT_EQ(pixelItems(*file->getDataset())[0].size(), 8u);
}

TEST(Jp2kRegistration, CleanupRemovesTheCodecsUntilTheyAreRegisteredAgain)
{
	registerDefaultCodecs();
	DJ2KEncoderRegistration::cleanup();
	DJ2KDecoderRegistration::cleanup();
	DJ2KEncoderRegistration::cleanup(); // nothing left to clean: no effect
	DJ2KDecoderRegistration::cleanup();

	auto native = twoFrames();
	// With both codecs removed, the native data cannot be encoded to JPEG 2000 and the JPEG 2000
	// file cannot be decoded.
	EXPECT_TRUE(native->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).bad());
	auto compressed = loadDicom(pydicomFile("MR_small_jp2klossless.dcm"));
	EXPECT_TRUE(compressed->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad());

	registerDefaultCodecs();
	// The same datasets are converted again, so the failed attempts above must have left them in a
	// state the codecs can still use.
	EXPECT_TRUE(native->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
	EXPECT_TRUE(compressed->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
}

TEST(Jp2kRegistration, LibraryVersionStringsAreEmpty)
{
	EXPECT_EQ(DJ2KEncoderRegistration::getLibraryVersionString(), "");
	EXPECT_EQ(DJ2KDecoderRegistration::getLibraryVersionString(), "");
}

} // namespace
