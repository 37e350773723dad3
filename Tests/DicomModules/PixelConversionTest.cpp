// Pixel conversion on small frames built in memory: one case per conversion path, its records and its bounds.
#include "ModuleTestSupport.h"

#include "Common/WordElements.h"

#include <VexalumaFramework/Data/Image.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::putWords;

// The defaults describe one unsigned 8-bit MONOCHROME2 pixel. Tests change only the fields a case
// needs.
struct PixelAttributes
{
	int rows = 1;
	int columns = 1;
	int samplesPerPixel = 1;
	int bitsAllocated = 8;
	int bitsStored = -1; // -1: as allocated
	int pixelRepresentation = 0;
	char const* photometric = "MONOCHROME2";
	int planarConfiguration = -1; // -1: absent
};

void putPixelAttributes(DcmItem& item, PixelAttributes const& a, std::vector<std::uint8_t> const& bytes)
{
	item.putAndInsertUint16(DCM_Rows, Uint16(a.rows));
	item.putAndInsertUint16(DCM_Columns, Uint16(a.columns));
	item.putAndInsertUint16(DCM_SamplesPerPixel, Uint16(a.samplesPerPixel));
	item.putAndInsertUint16(DCM_BitsAllocated, Uint16(a.bitsAllocated));
	// High Bit is derived as stored - 1, for example 12 stored bits give 11. Zero stored bits
	// write 0 instead of letting Uint16(-1) wrap to 65535.
	int const stored = a.bitsStored < 0 ? a.bitsAllocated : a.bitsStored;
	item.putAndInsertUint16(DCM_BitsStored, Uint16(stored));
	item.putAndInsertUint16(DCM_HighBit, Uint16(stored > 0 ? stored - 1 : 0));
	item.putAndInsertUint16(DCM_PixelRepresentation, Uint16(a.pixelRepresentation));
	item.putAndInsertString(DCM_PhotometricInterpretation, a.photometric);
	// Planar Configuration is written only when set, so tests can leave it out entirely.
	if (a.planarConfiguration >= 0)
		item.putAndInsertUint16(DCM_PlanarConfiguration, Uint16(a.planarConfiguration));
	// The bytes go in exactly as given; callers pick the length, for example adding stray bytes
	// past the last complete frame.
	item.putAndInsertUint8Array(DCM_PixelData, bytes.data(), Uint32(bytes.size()));
}

// Copies the values' raw host-order bytes, so a std::uint16_t 0x0800 becomes the bytes the host
// stores for it.
template <typename T>
std::vector<std::uint8_t> asBytes(std::vector<T> const& values)
{
	std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
	std::memcpy(bytes.data(), values.data(), bytes.size());
	return bytes;
}

// A dataset with one module list and image pixel module over it, as an IOD holds them.
struct PixelFixture
{
	// All elements, including those from `extra`, are in the dataset before the list and
	// ImagePixel are built over it.
	explicit PixelFixture(PixelAttributes const& a, std::vector<std::uint8_t> const& bytes,
		std::function<void(DcmItem&)> const& extra = {})
	{
		putPixelAttributes(dataset, a, bytes);
		if (extra)
			extra(dataset);
		list = std::make_unique<RecordingModuleList>(dataset);
		pixel = std::make_unique<ImagePixel>(*list, Module::Type(0));
	}
	// pixel is released before list, and both before the dataset they refer to.
	~PixelFixture()
	{
		pixel.reset();
		list.reset();
	}

	DcmDataset dataset;
	std::unique_ptr<RecordingModuleList> list;
	std::unique_ptr<ImagePixel> pixel;
};

// T must match the image's sample type; numElements() values are copied from data().
template <typename T>
std::vector<T> samplesOf(MemImage const& image)
{
	auto const* p = static_cast<T const*>(image.data());
	return std::vector<T>(p, p + image.numElements());
}

// ---- Grey values: masking and sign extension ---------------------------------------------------------------

TEST(PixelConversion, StoredBitsAreMaskedAndSignExtended)
{
	struct Case
	{
		char const* name;
		int bitsStored;
		int pixelRepresentation;
		std::uint16_t in;
		std::uint16_t out;
	};
	// Traced on 0x0800 and 0xF123: signed 12 of 16 bits with bit 11 set extends to 0xF800.
	// Unsigned keeps only the low 12 bits, 0x123. Signed 0xF123 has bit 11 clear, so it also gives
	// 0x0123. Stored bits above 16 or equal to 0 leave the sample as it is.
	Case const cases[] = {
		{"signed 12 of 16, sign bit set", 12, 1, 0x0800, 0xF800},
		{"unsigned 12 of 16 keeps the value", 12, 0, 0x0800, 0x0800},
		{"unsigned 12 of 16 drops high bits", 12, 0, 0xF123, 0x0123},
		{"signed 12 of 16, positive", 12, 1, 0xF123, 0x0123},
		{"stored bits above allocated: untouched", 17, 1, 0xF123, 0xF123},
		{"no stored bits: untouched", 0, 1, 0xF123, 0xF123},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		PixelAttributes a;
		a.rows = 2;
		a.columns = 2;
		a.bitsAllocated = 16;
		a.bitsStored = c.bitsStored;
		a.pixelRepresentation = c.pixelRepresentation;
		PixelFixture f(a, asBytes(std::vector<std::uint16_t>(4, c.in)));
		ImageDescriptor const d = f.pixel->loadDescriptor();
		// Signed and unsigned representations must give different pixel types before conversion is
		// tried.
		ASSERT_EQ(d.pixelType, c.pixelRepresentation ? 5122 : 5123);
		auto image = MemImage::create(d);
		ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(samplesOf<std::uint16_t>(*image), std::vector<std::uint16_t>(4, c.out));
	}
}

// ---- Colour ------------------------------------------------------------------------------------------------

TEST(PixelConversion, YbrFullBecomesRgb)
{
	// Interleaved and planar layouts of the same four pixels give the same RGB.
	std::vector<std::uint8_t> const ybr = {0, 128, 128, 255, 128, 128, 128, 0, 255, 100, 150, 90};
	// The third pixel (128, 0, 255) has red and blue outside 0..255 under the usual YCbCr
	// conversion, and they are expected at 255 and 0.
	std::vector<std::uint8_t> const rgb = {0, 0, 0, 255, 255, 255, 255, 81, 0, 46, 119, 138};
	std::vector<std::uint8_t> planar;
	// The planar copy holds all Y values first, then all Cb, then all Cr: planar[4 * c + i] =
	// ybr[3 * i + c].
	for (int c = 0; c < 3; ++c)
		for (int i = 0; i < 4; ++i)
			planar.push_back(ybr[std::size_t(3 * i + c)]);

	for (int planarConfiguration : {0, 1})
	{
		SCOPED_TRACE(planarConfiguration);
		PixelAttributes a;
		a.rows = 2;
		a.columns = 2;
		a.samplesPerPixel = 3;
		a.photometric = "YBR_FULL";
		a.planarConfiguration = planarConfiguration;
		PixelFixture f(a, planarConfiguration ? planar : ybr);
		auto image = MemImage::create(f.pixel->loadDescriptor());
		ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(samplesOf<std::uint8_t>(*image), rgb);
		EXPECT_TRUE(f.list->errors.empty()) << f.list->describe();
	}

	// 16-bit samples use the same offset and range.
	PixelAttributes a;
	a.samplesPerPixel = 3;
	a.bitsAllocated = 16;
	a.photometric = "YBR_FULL";
	a.planarConfiguration = 0;
	// One pixel with Y at 1000 and both chroma samples at 128 is expected as 255 in every channel.
	PixelFixture f(a, asBytes(std::vector<std::uint16_t>{1000, 128, 128}));
	auto image = MemImage::create(f.pixel->loadDescriptor());
	ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
	EXPECT_EQ(samplesOf<std::uint16_t>(*image), (std::vector<std::uint16_t>{255, 255, 255}));
}

TEST(PixelConversion, Ybr422PairsShareChroma)
{
	// Y0 Y1 Cb Cr per pair of pixels; a frame of 2 samples per pixel.
	std::vector<std::uint8_t> const samples = {100, 200, 150, 90, 0, 255, 128, 128};
	// Eight bytes for four pixels, 2 bytes per pixel although Samples per Pixel says 3. The first
	// pair has chroma (150, 90), and its two outputs differ by 100 in each channel, as the Y
	// values do. The second pair has neutral chroma and gives black and white.
	PixelAttributes a;
	a.rows = 1;
	a.columns = 4;
	a.samplesPerPixel = 3;
	a.photometric = "YBR_FULL_422";
	a.planarConfiguration = 0;
	PixelFixture f(a, samples);
	auto image = MemImage::create(f.pixel->loadDescriptor());
	ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
	std::vector<std::uint8_t> const expected = {46, 119, 138, 146, 219, 238, 0, 0, 0, 255, 255, 255};
	EXPECT_EQ(samplesOf<std::uint8_t>(*image), expected);

	// A planar configuration other than 0 is refused: nothing is written, and the frame is not converted.
	a.planarConfiguration = 1;
	PixelFixture planar(a, samples);
	auto untouched = MemImage::create(planar.pixel->loadDescriptor());
	EXPECT_FALSE(planar.pixel->copyAndConvertPixelData(*untouched, 0, 0));
	EXPECT_EQ(planar.list->count(2, "Planar configuration is 1 despite YBR_FULL_422"), 1u) << planar.list->describe();
	// The image starts zeroed, and 4 pixels × 3 channels = 12 samples must all still be 0.
	EXPECT_EQ(samplesOf<std::uint8_t>(*untouched), std::vector<std::uint8_t>(12, 0));
}

TEST(PixelConversion, PlanarRgbIsInterleaved)
{
	PixelAttributes a;
	a.rows = 1;
	a.columns = 3;
	a.samplesPerPixel = 3;
	a.photometric = "RGB";
	a.planarConfiguration = 1;
	// Planes R = 1,2,3, G = 11,12,13, B = 21,22,23 must become RGB triples per pixel.
	PixelFixture f(a, {1, 2, 3, 11, 12, 13, 21, 22, 23});
	auto image = MemImage::create(f.pixel->loadDescriptor());
	ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
	EXPECT_EQ(samplesOf<std::uint8_t>(*image), (std::vector<std::uint8_t>{1, 11, 21, 2, 12, 22, 3, 13, 23}));
}

TEST(PixelConversion, PaletteLookup)
{
	// Writes only the red descriptor plus three data tables. The returned callback captures
	// copies, so the vectors may be temporaries.
	auto palette = [](std::vector<Uint16> descriptor, std::vector<Uint16> red, std::vector<Uint16> green,
					   std::vector<Uint16> blue) {
		return [=](DcmItem& item) {
			item.putAndInsertUint16Array(DCM_RedPaletteColorLookupTableDescriptor, descriptor.data(), 3);
			item.putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, red.data(), red.size());
			item.putAndInsertUint16Array(DCM_GreenPaletteColorLookupTableData, green.data(), green.size());
			item.putAndInsertUint16Array(DCM_BluePaletteColorLookupTableData, blue.data(), blue.size());
		};
	};
	PixelAttributes a;
	a.columns = 4;
	a.bitsAllocated = 16;
	a.photometric = "PALETTE COLOR";

	// 256 entries from value 10: 0..10 map to entry 0, 265 and above to entry 255.
	std::vector<Uint16> ramp(256);
	for (int i = 0; i < 256; ++i)
		ramp[std::size_t(i)] = Uint16(i * 256);
	{
		// With entries i × 256, pixel 11 takes entry 1 = 256, and pixel 300 takes the last entry,
		// 255 × 256 = 65280.
		PixelFixture f(
			a, asBytes(std::vector<std::uint16_t>{0, 10, 11, 300}), palette({256, 10, 16}, ramp, ramp, ramp));
		ImageDescriptor const d = f.pixel->loadDescriptor();
		// One index becomes three samples, so the loaded descriptor must report three channels.
		EXPECT_EQ(d.channels, 3);
		auto image = MemImage::create(d);
		ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(samplesOf<std::uint16_t>(*image),
			(std::vector<std::uint16_t>{0, 0, 0, 0, 0, 0, 256, 256, 256, 65280, 65280, 65280}));
	}
	// A first descriptor value of 0 means 65536 entries.
	{
		std::vector<Uint16> full(65536);
		for (std::size_t i = 0; i < full.size(); ++i)
			full[i] = Uint16(65535 - i);
		PixelFixture f(
			a, asBytes(std::vector<std::uint16_t>{0, 1, 40000, 65535}), palette({0, 0, 16}, full, full, full));
		auto image = MemImage::create(f.pixel->loadDescriptor());
		ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		// Element 6 is the red of the third pixel, index 40000, so entry 65535 - 40000 = 25535.
		EXPECT_EQ(samplesOf<std::uint16_t>(*image)[6], 65535 - 40000);
		EXPECT_TRUE(f.list->errors.empty()) << f.list->describe();
	}
	// A green table one entry short: recorded, nothing written, the frame not converted.
	{
		// Green has 255 entries against a descriptor of 256.
		std::vector<Uint16> shortTable(ramp.begin(), ramp.end() - 1);
		PixelFixture f(
			a, asBytes(std::vector<std::uint16_t>{1, 2, 3, 4}), palette({256, 0, 16}, ramp, shortTable, ramp));
		auto image = MemImage::create(f.pixel->loadDescriptor());
		EXPECT_FALSE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(f.list->count(2, "Palettes have wrong number of entries."), 1u) << f.list->describe();
		EXPECT_EQ(samplesOf<std::uint16_t>(*image), std::vector<std::uint16_t>(12, 0));
	}
	// 16-bit entries on 8-bit indices are reduced to their high bytes.
	{
		// Entries 0, 256, 512 and 65280 for indices 0, 1, 2 and 255 become their high bytes 0, 1,
		// 2 and 255. The code-3 record is counted once for the whole frame.
		a.bitsAllocated = 8;
		PixelFixture f(a, {0, 1, 2, 255}, palette({256, 0, 16}, ramp, ramp, ramp));
		auto image = MemImage::create(f.pixel->loadDescriptor());
		ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(
			samplesOf<std::uint8_t>(*image), (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 255, 255, 255}));
		EXPECT_EQ(f.list->count(3, "16bit color palette will be reduced to 8bit"), 1u);
	}
}

// Segments of a segmented table: discrete (0, n, values), linear (1, n, end value), indirect (2, n, byte offset
// low word, high word).
struct PaletteCase
{
	// One palette case: the pixel attributes, the descriptor as written under `descriptorVr`, the
	// three tables, the indices and either the expected colours or the expected refusal.
	char const* name;
	int bitsAllocated;
	int bitsStored;
	int pixelRepresentation;
	DcmEVR descriptorVr;
	std::vector<int> descriptor;
	std::vector<int> red; // segments when `segmented`, else the table
	std::vector<int> green;
	std::vector<int> blue;
	bool segmented;
	std::vector<int> indices; // stored values of the pixels
	std::vector<int> rgb; // expected; empty when the frame is refused
	char const* record; // expected failure record, when refused
};

// All three colours share one descriptor. Segmented cases write the Segmented data tags instead of
// the plain tables.
void putPalette(DcmItem& item, PaletteCase const& c)
{
	putWords(item, DCM_RedPaletteColorLookupTableDescriptor, c.descriptorVr, c.descriptor);
	putWords(item, DCM_GreenPaletteColorLookupTableDescriptor, c.descriptorVr, c.descriptor);
	putWords(item, DCM_BluePaletteColorLookupTableDescriptor, c.descriptorVr, c.descriptor);
	if (c.segmented)
	{
		putWords(item, DCM_SegmentedRedPaletteColorLookupTableData, EVR_OW, c.red);
		putWords(item, DCM_SegmentedGreenPaletteColorLookupTableData, EVR_OW, c.green);
		putWords(item, DCM_SegmentedBluePaletteColorLookupTableData, EVR_OW, c.blue);
	}
	else
	{
		putWords(item, DCM_RedPaletteColorLookupTableData, EVR_OW, c.red);
		putWords(item, DCM_GreenPaletteColorLookupTableData, EVR_OW, c.green);
		putWords(item, DCM_BluePaletteColorLookupTableData, EVR_OW, c.blue);
	}
}

void checkPalette(PaletteCase const& c)
{
	SCOPED_TRACE(c.name);
	PixelAttributes a;
	a.columns = int(c.indices.size());
	a.bitsAllocated = c.bitsAllocated;
	a.bitsStored = c.bitsStored;
	a.pixelRepresentation = c.pixelRepresentation;
	a.photometric = "PALETTE COLOR";
	std::vector<std::uint8_t> bytes;
	// 16-bit indices are written low byte first, so 0xFF80 becomes 0x80, 0xFF; 8-bit indices take
	// one byte each.
	for (int index : c.indices)
	{
		bytes.push_back(std::uint8_t(index & 0xFF));
		if (c.bitsAllocated == 16)
			bytes.push_back(std::uint8_t((index >> 8) & 0xFF));
	}
	PixelFixture f(a, bytes, [&](DcmItem& item) { putPalette(item, c); });
	auto image = MemImage::create(f.pixel->loadDescriptor());
	ASSERT_TRUE(image);
	bool const converted = f.pixel->copyAndConvertPixelData(*image, 0, 0);
	// A refusal must return false and leave exactly one code-2 record containing `record`. The
	// image contents are not checked.
	if (c.rgb.empty())
	{
		EXPECT_FALSE(converted);
		EXPECT_EQ(f.list->count(2, c.record), 1u) << f.list->describe();
		return;
	}
	ASSERT_TRUE(converted) << f.list->describe();
	std::vector<int> got;
	// valueDouble reads each sample whatever its type, so 8- and 16-bit results share one int
	// comparison.
	for (std::size_t i = 0; i < image->numElements(); ++i)
		got.push_back(int(image->valueDouble(i)));
	EXPECT_EQ(got, c.rgb);
}

TEST(PixelConversion, PaletteDescriptorsOfEitherVrAndSegmentedTablesAreLookedUp)
{
	// Entry i is i × 257, so 0, 1 and 255 give 0, 257 and 65535.
	std::vector<int> ramp(256);
	for (int i = 0; i < 256; ++i)
		ramp[std::size_t(i)] = i * 257;
	auto grey = [](std::vector<int> const& values) {
		std::vector<int> rgb;
		for (int v : values)
			rgb.insert(rgb.end(), {v, v, v});
		return rgb;
	};
	// 8-bit segments: the units are bytes, two to a word, the first in the low byte.
	auto packed = [](std::vector<int> const& units) {
		std::vector<int> words;
		for (std::size_t i = 0; i < units.size(); i += 2)
			words.push_back(units[i] | (i + 1 < units.size() ? units[i + 1] << 8 : 0));
		return words;
	};
	// Red: 100, then 150 and 200 (linear), 0, and an indirect copy of the linear segment at byte 6, which runs
	// from the value before the copy: 100 and 200.
	std::vector<int> const withCopy = {0, 1, 100, 1, 2, 200, 0, 1, 0, 2, 1, 6, 0};
	// One value, ten indirect segments that each copy the hundred empty segments after them, two values: the
	// copies are work without entries, a thousand segments for 243 words.
	std::vector<int> emptyCopies = {0, 1, 1};
	for (int i = 0; i < 10; ++i)
		emptyCopies.insert(emptyCopies.end(), {2, 100, 2 * (3 + 40), 0});
	for (int i = 0; i < 100; ++i)
		emptyCopies.insert(emptyCopies.end(), {0, 0});
	emptyCopies.insert(emptyCopies.end(), {0, 2, 5, 6});
	// Traces: -128 (0xFF80) takes entry 0 and 0 takes entry 128; -256 lies below the first mapped
	// value and takes entry 0. 65408 as US reads as -128 against 12-bit signed indices where 0xF80
	// extends to -128. 0xF005 masks to index 5, giving 1285. 40000 - 65536 stored as SS is taken
	// as 40000 entries. A linear segment from 0 to 10 over three steps gives 3.33, 6.67 and 10,
	// rounded to 3, 7, 10. From 0 to 5, 7 and 3 over two steps, 2.5, 3.5 and 1.5 become 2, 4 and
	// 2. In the 8-bit case green runs down from 255 to 0, so index 1 gives 254.
	PaletteCase const cases[] = {
		{"US descriptor, plain tables", 16, 16, 0, EVR_US, {256, 0, 16}, ramp, ramp, ramp, false, {0, 1, 255},
			grey({0, 257, 65535}), nullptr},
		{"SS descriptor, plain tables", 16, 16, 0, EVR_SS, {256, 0, 16}, ramp, ramp, ramp, false, {0, 1, 255},
			grey({0, 257, 65535}), nullptr},
		{"SS descriptor from -128 on signed indices", 16, 16, 1, EVR_SS, {256, -128, 16}, ramp, ramp, ramp, false,
			{0xFF80, 0, 127, 0xFF00}, grey({0, 128 * 257, 65535, 0}), nullptr},
		{"US descriptor from 65408 (-128) on signed 12-bit indices", 16, 12, 1, EVR_US, {256, 65408, 16}, ramp, ramp,
			ramp, false, {0xFF80, 0x0000, 0x007F}, grey({0, 128 * 257, 65535}), nullptr},
		{"indices are the stored bits, colours are not masked", 16, 12, 0, EVR_US, {256, 0, 16}, ramp, ramp, ramp,
			false, {0xF005, 0x00FF}, grey({5 * 257, 65535}), nullptr},
		{"SS descriptor of 40000 entries", 16, 16, 0, EVR_SS, {40000 - 65536, 0, 16}, std::vector<int>(40000, 7),
			std::vector<int>(40000, 8), std::vector<int>(40000, 9), false, {0, 39999, 65535},
			{7, 8, 9, 7, 8, 9, 7, 8, 9}, nullptr},
		{"discrete segments", 16, 16, 0, EVR_US, {3, 0, 16}, {0, 3, 10, 20, 30}, {0, 3, 1, 2, 3}, {0, 1, 5, 0, 2, 6, 7},
			true, {0, 1, 2}, {10, 1, 5, 20, 2, 6, 30, 3, 7}, nullptr},
		{"linear segment over 16-bit entries", 16, 16, 0, EVR_US, {256, 0, 16}, {0, 1, 0, 1, 255, 65535},
			{0, 1, 0, 1, 255, 65535}, {0, 1, 0, 1, 255, 65535}, true, {0, 1, 128, 255},
			grey({0, 257, 128 * 257, 65535}), nullptr},
		{"linear segment rounds to the nearest value", 16, 16, 0, EVR_US, {4, 0, 16}, {0, 1, 0, 1, 3, 10},
			{0, 1, 0, 1, 3, 10}, {0, 1, 0, 1, 3, 10}, true, {0, 1, 2, 3}, grey({0, 3, 7, 10}), nullptr},
		{"linear segment rounds halves to the even value", 16, 16, 0, EVR_US, {3, 0, 16}, {0, 1, 0, 1, 2, 5},
			{0, 1, 0, 1, 2, 7}, {0, 1, 0, 1, 2, 3}, true, {0, 1, 2}, {0, 0, 0, 2, 4, 2, 5, 7, 3}, nullptr},
		{"indirect segment", 16, 16, 0, EVR_US, {6, 0, 16}, withCopy, withCopy, withCopy, true, {0, 1, 2, 3, 4, 5},
			grey({100, 150, 200, 0, 100, 200}), nullptr},
		{"8-bit entries, segments in bytes", 8, 8, 0, EVR_US, {256, 0, 8}, packed({0, 1, 0, 1, 255, 255}),
			packed({0, 1, 255, 1, 255, 0}), packed({0, 2, 9, 9, 1, 254, 9}), true, {0, 1, 128, 255},
			{0, 255, 9, 1, 254, 9, 128, 127, 9, 255, 0, 9}, nullptr},
		// Refusals: nothing is delivered, a record says why.
		{"a table shorter than its descriptor", 16, 16, 0, EVR_US, {256, 0, 16}, std::vector<int>(200, 1),
			std::vector<int>(200, 1), std::vector<int>(200, 1), false, {0}, {},
			"Palettes have wrong number of entries"},
		{"a descriptor of two values", 16, 16, 0, EVR_US, {256, 0}, ramp, ramp, ramp, false, {0}, {},
			"Palette descriptor has wrong multiplicity."},
		{"a descriptor of 0 bits", 16, 16, 0, EVR_US, {256, 0, 0}, ramp, ramp, ramp, false, {0}, {},
			"The palette cannot be used"},
		{"segments that give too few entries", 16, 16, 0, EVR_US, {256, 0, 16}, {0, 2, 1, 2}, {0, 2, 1, 2},
			{0, 2, 1, 2}, true, {0}, {}, "The palette cannot be used"},
		{"segments that give too many entries", 16, 16, 0, EVR_US, {2, 0, 16}, {0, 3, 1, 2, 3}, {0, 2, 1, 2},
			{0, 2, 1, 2}, true, {0}, {}, "The palette cannot be used"},
		// Every segment of the data counts, also after the entries are complete; a segment that gives nothing
		// gives no entry too many.
		{"a segment after the entries are complete", 16, 16, 0, EVR_US, {2, 0, 16}, {0, 2, 1, 2, 0, 1, 3},
			{0, 2, 1, 2}, {0, 2, 1, 2}, true, {0}, {}, "the segments give more than the descriptor's 2 entries"},
		{"an indirect segment after the entries are complete", 16, 16, 0, EVR_US, {3, 0, 16},
			{0, 1, 5, 1, 2, 9, 2, 1, 0, 0}, {0, 3, 1, 2, 3}, {0, 3, 1, 2, 3}, true, {0}, {},
			"the segments give more than the descriptor's 3 entries"},
		{"a word after the entries are complete", 16, 16, 0, EVR_US, {2, 0, 16}, {0, 2, 1, 2, 0}, {0, 2, 1, 2},
			{0, 2, 1, 2}, true, {0}, {}, "a segment is cut off at the end of the data"},
		{"an empty segment after the entries are complete", 16, 16, 0, EVR_US, {2, 0, 16}, {0, 2, 1, 2, 0, 0},
			{0, 2, 1, 2}, {0, 2, 1, 2}, true, {0, 1}, {1, 1, 1, 2, 2, 2}, nullptr},
		{"a linear segment with no value before it", 16, 16, 0, EVR_US, {2, 0, 16}, {1, 2, 9}, {0, 2, 1, 2},
			{0, 2, 1, 2}, true, {0}, {}, "The palette cannot be used"},
		{"a discrete segment cut off", 16, 16, 0, EVR_US, {4, 0, 16}, {0, 4, 1, 2}, {0, 2, 1, 2}, {0, 2, 1, 2}, true,
			{0}, {}, "The palette cannot be used"},
		{"an unknown segment type", 16, 16, 0, EVR_US, {2, 0, 16}, {3, 2, 1, 2}, {0, 2, 1, 2}, {0, 2, 1, 2}, true, {0},
			{}, "The palette cannot be used"},
		{"an indirect segment past the data", 16, 16, 0, EVR_US, {2, 0, 16}, {0, 1, 1, 2, 1, 200, 0}, {0, 2, 1, 2},
			{0, 2, 1, 2}, true, {0}, {}, "The palette cannot be used"},
		{"an indirect segment copying itself", 16, 16, 0, EVR_US, {3, 0, 16}, {0, 1, 1, 2, 1, 6, 0}, {0, 2, 1, 2},
			{0, 2, 1, 2}, true, {0}, {}, "The palette cannot be used"},
		{"indirect segments copying empty segments beyond the data's size", 16, 16, 0, EVR_US, {3, 0, 16}, emptyCopies,
			{0, 3, 1, 2, 3}, {0, 3, 1, 2, 3}, true, {0}, {}, "The palette cannot be used"},
	};
	for (PaletteCase const& c : cases)
		checkPalette(c);
}

// ---- Frames, bounds and refusals ----------------------------------------------------------------------------

TEST(PixelConversion, FramesAreFoundAndBounded)
{
	// 1-bit frames follow each other bit by bit: frame 3 of 10x1 pixels starts at bit 30. Eight bytes hold
	// six complete frames.
	{
		// 8 bytes hold 64 bits, so floor(64 / 10) = 6 frames of 10 one-bit pixels. Frame 6 would
		// need bits 60..69 and is refused.
		std::vector<std::uint8_t> bits(8, 0);
		int const pattern[10] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 0};
		for (int i = 0; i < 10; ++i)
			if (pattern[i])
				bits[std::size_t((30 + i) / 8)] |= std::uint8_t(1u << ((30 + i) % 8));
		PixelAttributes a;
		a.columns = 10;
		a.bitsAllocated = 1;
		PixelFixture f(a, bits);
		ImageDescriptor const d = f.pixel->loadDescriptor();
		EXPECT_EQ(d.pixelType, 5121);
		EXPECT_EQ(f.pixel->framesInPixelData(d), 6);
		auto image = MemImage::create(d);
		ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 3));
		EXPECT_EQ(samplesOf<std::uint8_t>(*image), std::vector<std::uint8_t>(pattern, pattern + 10));
		EXPECT_FALSE(f.pixel->copyAndConvertPixelData(*image, 0, 6));
		EXPECT_EQ(f.list->count(2, "Pixel data does not contain enough pixels."), 1u);
	}
	// Frame 5 of a value with five complete frames; a negative frame.
	{
		PixelAttributes a;
		a.rows = 2;
		a.columns = 2;
		// Each frame is 4 bytes, so 22 bytes hold frames 0..4 plus two stray bytes. Frame 4 is
		// bytes 16..19 and lands in slice 2, leaving slices 0 and 1 zero.
		std::vector<std::uint8_t> bytes(20 + 2);
		for (std::size_t i = 0; i < bytes.size(); ++i)
			bytes[i] = std::uint8_t(i);
		PixelFixture f(a, bytes);
		ImageDescriptor d = f.pixel->loadDescriptor();
		d.slices = 3;
		auto image = MemImage::create(d);
		ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 2, 4));
		EXPECT_EQ(samplesOf<std::uint8_t>(*image), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 16, 17, 18, 19}));
		EXPECT_FALSE(f.pixel->copyAndConvertPixelData(*image, 0, 5));
		EXPECT_FALSE(f.pixel->copyAndConvertPixelData(*image, 0, -1));
		ASSERT_EQ(f.list->count(2, "Pixel data does not contain enough pixels."), 2u);
		// The first record names the Pixel Data tag.
		EXPECT_EQ(f.list->errors[0].tag, TagProxy(0x7FE0, 0x0010));
	}
	// Contradicting descriptions must not read past the frame: palette indices with three samples per pixel.
	{
		PixelAttributes a;
		a.rows = 2;
		a.columns = 2;
		a.samplesPerPixel = 3;
		a.photometric = "PALETTE COLOR";
		// Three samples per pixel make the frame 12 bytes, but only 4 are present, so the copy
		// must stop with a record instead of reading on.
		PixelFixture f(a, std::vector<std::uint8_t>(4, 7));
		auto image = MemImage::create(f.pixel->loadDescriptor());
		EXPECT_FALSE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(f.list->count(2, "Pixel data does not contain enough pixels."), 1u) << f.list->describe();
	}
}

TEST(PixelConversion, SampleTypesAndInterpretations)
{
	// Unsigned 32-bit converts; signed 32-bit is refused, zero-filled and reported.
	{
		PixelAttributes a;
		a.columns = 2;
		a.bitsAllocated = 32;
		PixelFixture f(a, asBytes(std::vector<std::uint32_t>{7, 0xFFFFFFFF}));
		auto image = MemImage::create(f.pixel->loadDescriptor());
		ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(samplesOf<std::uint32_t>(*image), (std::vector<std::uint32_t>{7, 0xFFFFFFFF}));
	}
	{
		PixelAttributes a;
		a.columns = 2;
		a.bitsAllocated = 32;
		a.pixelRepresentation = 1;
		PixelFixture f(a, asBytes(std::vector<std::int32_t>{7, -1}));
		ImageDescriptor const d = f.pixel->loadDescriptor();
		ASSERT_EQ(d.pixelType, 5124);
		auto image = MemImage::create(d);
		// The prefilled 99 shows that a refused type zero-fills the target rather than leaving it
		// unchanged.
		static_cast<std::int32_t*>(image->data())[0] = 99;
		EXPECT_FALSE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(f.list->count(9, "Cannot copy pixel data from DICOM file (unsupported data type)"), 1u);
		EXPECT_EQ(samplesOf<std::int32_t>(*image), (std::vector<std::int32_t>{0, 0}));
	}
	// An unknown interpretation is reported and the samples are copied as they are.
	{
		PixelAttributes a;
		a.columns = 2;
		a.samplesPerPixel = 3;
		a.photometric = "YBR_PARTIAL_422";
		// Two pixels of three unconverted samples each; the refusal to interpret gives a code-3
		// record, not a failure.
		PixelFixture f(a, {1, 2, 3, 4, 5, 6});
		auto image = MemImage::create(f.pixel->loadDescriptor());
		ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(samplesOf<std::uint8_t>(*image), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
		EXPECT_EQ(f.list->count(3, "Unsupported photometric interpretation. The colors might be wrong."), 1u);
	}
}

TEST(PixelConversion, DatasetOfNestedItems)
{
	DcmDataset dataset;
	DcmItem* item = nullptr;
	// An item number of -2 asks DCMTK to append a new item, which gives an item nested two
	// sequences below the dataset.
	ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2).good());
	DcmItem* inner = nullptr;
	ASSERT_TRUE(item->findOrCreateSequenceItem(DCM_ReferencedImageSequence, inner, -2).good());
	// With 0 the owning dataset is found from the nested item and from the dataset itself. With
	// 101 the nested lookup gives null, and an item outside any dataset also gives null.
	EXPECT_EQ(getDataset(*inner, 0), &dataset);
	EXPECT_EQ(getDataset(dataset, 0), &dataset);
	EXPECT_EQ(getDataset(*inner, 101), nullptr);
	DcmItem loose;
	EXPECT_EQ(getDataset(loose, 0), nullptr);
}

TEST(PixelConversion, ResultsDoNotDependOnThreadCount)
{
	// Frames large enough for every loop to run in parallel, converted with one thread and with seven.
	std::mt19937_64 random(7);
	// The generator has a fixed seed, so both thread counts see identical input. Bytes are drawn 8
	// at a time, then trimmed to n.
	auto randomBytes = [&](std::size_t n) {
		std::vector<std::uint8_t> bytes((n + 7) & ~std::size_t(7));
		for (std::size_t i = 0; i < bytes.size(); i += 8)
		{
			std::uint64_t const r = random();
			std::memcpy(bytes.data() + i, &r, 8);
		}
		bytes.resize(n);
		return bytes;
	};
	struct Case
	{
		char const* name;
		PixelAttributes attributes;
		std::size_t bytes;
	};
	auto attributes = [](int bits, int stored, int samples, char const* photometric, int planar) {
		PixelAttributes a;
		a.rows = 2047;
		a.columns = 2053;
		a.bitsAllocated = bits;
		a.bitsStored = stored;
		a.pixelRepresentation = bits == 16 ? 1 : 0;
		a.samplesPerPixel = samples;
		a.photometric = photometric;
		a.planarConfiguration = planar;
		return a;
	};
	// 2047 × 2053 = 4,202,491 pixels, an odd count, so 1-bit frames after the first start
	// mid-byte.
	std::size_t const pixels = 2047 * 2053; // above the size from which every loop runs in parallel
	Case const cases[] = {
		{"YBR_FULL interleaved", attributes(8, 8, 3, "YBR_FULL", 0), 3 * pixels},
		{"YBR_FULL planar", attributes(8, 8, 3, "YBR_FULL", 1), 3 * pixels},
		{"YBR_FULL_422", attributes(8, 8, 3, "YBR_FULL_422", 0), 2 * pixels + 1},
		{"planar RGB", attributes(8, 8, 3, "RGB", 1), 3 * pixels},
		{"signed 12 of 16 bits", attributes(16, 12, 1, "MONOCHROME2", -1), 2 * pixels},
		{"1 bit, three frames", attributes(1, 1, 1, "MONOCHROME2", -1), (3 * pixels + 7) / 8 + 1},
	};
	int const threadsBefore = omp_get_max_threads();
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Lengths are rounded up to an even byte count, for example 2 × pixels + 1 becomes 2 ×
		// pixels + 2.
		PixelFixture f(c.attributes, randomBytes((c.bytes + 1) & ~std::size_t(1)));
		ImageDescriptor d = f.pixel->loadDescriptor();
		// Frame 2 of the 1-bit data starts at bit 2 × 4,202,491 = 8,404,982, which is bit 6 of its
		// byte, so the mid-byte path is exercised.
		int const frame = c.attributes.bitsAllocated == 1 ? 2 : 0;
		std::vector<std::uint8_t> results[2];
		int const threads[2] = {1, 7};
		for (int run = 0; run < 2; ++run)
		{
			omp_set_num_threads(threads[run]);
			auto image = MemImage::create(d);
			ASSERT_TRUE(f.pixel->copyAndConvertPixelData(*image, 0, frame)) << f.list->describe();
			results[run] = imageBytes(*image);
		}
		// The two runs must produce byte-identical images, which shows the parallel loops give the
		// same result as the serial ones.
		EXPECT_TRUE(results[0] == results[1]);
		EXPECT_TRUE(f.list->errors.empty()) << f.list->describe();
	}

	// Packing three frames of odd size into bits: neighbouring frames share bytes.
	TypedImage<std::uint8_t> image(ImageDescriptor(5121, 2053, 2047, 3, 1));
	auto const samples = randomBytes(image.numElements());
	std::copy(samples.begin(), samples.end(), image.pointer());
	ImageDescriptor frame = image.descriptor();
	frame.slices = 1;
	std::vector<std::uint8_t> packed[2];
	for (int run = 0; run < 2; ++run)
	{
		omp_set_num_threads(run == 0 ? 1 : 7);
		DcmDataset dataset;
		RecordingModuleList list(dataset);
		ImagePixel pixel(list, Module::Type(0));
		ASSERT_TRUE(pixel.createPixelData(frame, 3, true));
		// Frame 1 starts at bit 4,202,491 (bit 3 of its byte) and frame 2 at bit 6. Storing slices
		// 1, 0, 2 makes each write share boundary bytes with a frame already stored.
		for (int slice : {1, 0, 2})
			ASSERT_TRUE(pixel.convertAndStorePixelData(image, slice, slice, true));
		Uint8* bytes = nullptr;
		pixel.m_pixelData.value()->getUint8Array(bytes);
		// (3 × pixels + 7) / 8 is the byte count holding all three frames' bits.
		packed[run].assign(bytes, bytes + (3 * pixels + 7) / 8);
	}
	EXPECT_TRUE(packed[0] == packed[1]);
	omp_set_num_threads(threadsBefore);
}

// ---- Image to DICOM ----------------------------------------------------------------------------------------

struct WriteFixture
{
	WriteFixture()
		: list(dataset)
		, pixel(list, Module::Type(0))
	{}
	// Returns the whole Pixel Data value, with its length taken from the element.
	std::vector<std::uint8_t> value()
	{
		DcmPixelData* data = pixel.m_pixelData.value();
		Uint8* bytes = nullptr;
		data->getUint8Array(bytes);
		return std::vector<std::uint8_t>(bytes, bytes + data->getLength(EXS_LittleEndianImplicit, EET_UndefinedLength));
	}
	DcmDataset dataset;
	RecordingModuleList list;
	ImagePixel pixel;
};

TEST(PixelConversion, SlicesAreStoredAsFrames)
{
	// Four slices of 4x2 RGB; slice 2 into frame 1, an out-of-range slice stores the first slice.
	TypedImage<std::uint8_t> rgb(ImageDescriptor(5121, 4, 2, 4, 3));
	for (std::size_t i = 0; i < rgb.numElements(); ++i)
		rgb.pointer()[i] = std::uint8_t(i);
	ImageDescriptor frame = rgb.descriptor();
	frame.slices = 1;
	{
		WriteFixture f;
		ASSERT_TRUE(f.pixel.createPixelData(frame, 3, false));
		// Each slice is 4 × 2 × 3 = 24 bytes, so three frames give 72 bytes.
		EXPECT_EQ(f.value().size(), 72u);
		ASSERT_TRUE(f.pixel.convertAndStorePixelData(rgb, 2, 1, false));
		ASSERT_TRUE(f.pixel.convertAndStorePixelData(rgb, -1, 2, false));
		auto const v = f.value();
		for (int i = 0; i < 24; ++i)
		{
			// Frame 1 holds slice 2 (values 48..71). Frame 2 holds slice 0 (values 0..23), because
			// slice -1 is out of range.
			EXPECT_EQ(v[std::size_t(24 + i)], std::uint8_t(48 + i));
			EXPECT_EQ(v[std::size_t(48 + i)], std::uint8_t(i));
		}
		// Frame 3 lies past the three created frames and is refused with a code-9 record.
		EXPECT_FALSE(f.pixel.convertAndStorePixelData(rgb, 0, 3, false));
		EXPECT_EQ(f.list.count(9, "Pixel data does not contain enough pixels!"), 1u);
	}
	// 16- and 32-bit samples in host order, as saveDescriptor describes them; float is refused.
	{
		TypedImage<std::int16_t> s16(ImageDescriptor(5122, 4, 2, 1, 1));
		s16.fill(-2);
		WriteFixture f;
		ASSERT_TRUE(f.pixel.createPixelData(s16.descriptor(), 1, false));
		ASSERT_TRUE(f.pixel.convertAndStorePixelData(s16, 0, 0, false));
		EXPECT_EQ(f.value(), asBytes(std::vector<std::int16_t>(8, -2)));

		TypedImage<std::uint32_t> u32(ImageDescriptor(5125, 2, 1, 1, 1));
		u32.pointer()[0] = 0x01020304;
		u32.pointer()[1] = 0xA0B0C0D0;
		ASSERT_TRUE(f.pixel.createPixelData(u32.descriptor(), 1, false));
		ASSERT_TRUE(f.pixel.convertAndStorePixelData(u32, 0, 0, false));
		EXPECT_EQ(f.value(), asBytes(std::vector<std::uint32_t>{0x01020304, 0xA0B0C0D0}));

		TypedImage<float> f32(ImageDescriptor(5126, 2, 1, 1, 1));
		ASSERT_TRUE(f.pixel.createPixelData(f32.descriptor(), 1, false));
		EXPECT_FALSE(f.pixel.convertAndStorePixelData(f32, 0, 0, false));
		EXPECT_EQ(f.list.count(99, "unsupported data type"), 1u);
	}
}

TEST(PixelConversion, BitPlanesArePackedBackToBack)
{
	TypedImage<std::uint8_t> image(ImageDescriptor(5121, 10, 1, 3, 1));
	std::uint8_t const first[10] = {0, 1, 0, 0, 0, 0, 0, 0, 5, 0};
	std::memcpy(image.pointer(), first, 10);
	for (int i = 10; i < 30; ++i)
		image.pointer()[i] = std::uint8_t(i % 3 == 0);
	ImageDescriptor frame = image.descriptor();
	frame.slices = 1;

	WriteFixture f;
	ASSERT_TRUE(f.pixel.createPixelData(frame, 3, true));
	// 3 slices of 10 pixels are 30 bits, which need 4 bytes.
	EXPECT_EQ(f.value().size() + 0u, 4u); // 30 bits
	// Frames in any order: shared bytes keep their neighbour's bits.
	ASSERT_TRUE(f.pixel.convertAndStorePixelData(image, 2, 2, true));
	ASSERT_TRUE(f.pixel.convertAndStorePixelData(image, 0, 0, true));
	ASSERT_TRUE(f.pixel.convertAndStorePixelData(image, 1, 1, true));
	auto const v = f.value();
	// Slice 0 has nonzero samples at pixels 1 and 8, so byte 0 is 0x02 and bit 0 of byte 1 is set.
	// Bits 0 and 1 of byte 1 belong to frame 0 and must survive the later write of frame 1, which
	// starts at bit 10.
	EXPECT_EQ(v[0], 0x02);
	EXPECT_EQ(v[1] & 0x03, 0x01);
	// Read back through the loading side.
	f.pixel.saveDescriptor(frame, true);
	TypedImage<std::uint8_t> back(image.descriptor());
	for (int slice = 0; slice < 3; ++slice)
		ASSERT_TRUE(f.pixel.copyAndConvertPixelData(back, slice, slice));
	std::vector<std::uint8_t> expected(image.pointer(), image.pointer() + 30);
	// Any nonzero sample, such as the 5, comes back as 1.
	for (auto& e : expected)
		e = e ? 1 : 0;
	EXPECT_EQ(samplesOf<std::uint8_t>(back), expected);

	// The flag only applies to unsigned 8-bit images: 16-bit samples are stored whole.
	TypedImage<std::uint16_t> wide(ImageDescriptor(5123, 2, 1, 1, 1));
	// 513 fills both bits of the low and high bytes, so the expected whole 16-bit values show that
	// no reduction to one bit took place.
	wide.fill(513);
	WriteFixture g;
	ASSERT_TRUE(g.pixel.createPixelData(wide.descriptor(), 1, true));
	ASSERT_TRUE(g.pixel.convertAndStorePixelData(wide, 0, 0, true));
	EXPECT_EQ(g.value(), asBytes(std::vector<std::uint16_t>{513, 513}));
}

} // namespace
} // namespace Vexaluma::Dicom::Test
