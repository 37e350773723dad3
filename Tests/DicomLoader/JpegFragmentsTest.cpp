// Valid JPEG frames spread over fragments in every way the toolkit reads them: split inside comment and
// application segments where the next fragment begins with marker-like bytes, inside the frame header and in the
// scan, and with offset tables that are empty, too short, too long or pointing at the wrong places. The toolkit's
// own command-line decoder reads each file; the loader must load each with the same samples.
#include "LoaderSupport.h"

#include "Common/EncapsulatedPixels.h"
#include "Common/ScratchDir.h"

#include "Dicom/DicomCodecs.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace Vexaluma::LoaderTest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Vexaluma::Test::shellQuote;

constexpr int rows = 20;
constexpr int columns = 24;
constexpr int frameCount = 2;

Bytes operator+(Bytes a, Bytes const& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// A grey 8-bit multi-frame secondary capture of rows x columns x frameCount, without Pixel Data.
void describe(DcmDataset& d)
{
	d.putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
	char uid[100];
	d.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
	d.putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT));
	d.putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
	d.putAndInsertString(DCM_Modality, "OT");
	Vexaluma::Test::describeGreyBytes(d, rows, columns, frameCount);
}

// The frames compressed by the toolkit's baseline encoder, one codestream per frame.
std::vector<Bytes> encodedFrames()
{
	Dicom::registerCodecs();
	DcmDataset native;
	describe(native);
	Bytes samples(std::size_t(rows * columns * frameCount));
	for (std::size_t i = 0; i < samples.size(); ++i)
		samples[i] = std::uint8_t((i % columns) * 9 + (i / columns) * 5 + (i * 37 % 11));
	native.putAndInsertUint8Array(DCM_PixelData, samples.data(), Uint32(samples.size()));
	std::vector<Bytes> frames = Vexaluma::Test::encodedFragments(native, EXS_JPEGProcess1);
	for (Bytes& frame : frames)
	{
		// The encoder pads to an even length after the end-of-image marker.
		while (frame.size() > 2 && !(frame[frame.size() - 2] == 0xFF && frame[frame.size() - 1] == 0xD9))
			frame.pop_back();
	}
	return frames;
}

// Where the segment with this marker begins, walking the segments from the start of image.
std::size_t segment(Bytes const& frame, std::uint8_t marker)
{
	std::size_t at = 2;
	while (at + 4 <= frame.size() && frame[at + 1] != marker)
		at += 2 + std::size_t((frame[at + 2] << 8) | frame[at + 3]);
	return at;
}

// Byte sequences that look like markers where a fragment begins: a TEM marker, a start of image that is no frame,
// fill bytes before a TEM marker, an end of image, a scan.
Bytes const temLike{0xFF, 0x01, 'a', 'b'};
Bytes const startLike{0xFF, 0xD8, 0x00, 'c'};
Bytes const fillLike{0xFF, 0xFF, 0xFF, 0x01};
Bytes const endLike{0xFF, 0xD9, 'd', 'e'};
Bytes const scanLike{0xFF, 0xDA, 0x00, 0x00};

// A frame with a comment and an application segment after its frame header, which hold the marker-like bytes at
// even offsets of the frame, so that a fragment may begin at each of them.
Bytes withSegments(Bytes const& frame)
{
	std::size_t at = segment(frame, 0xC0);
	at += 2 + std::size_t((frame[at + 2] << 8) | frame[at + 3]);
	Bytes comment = temLike + startLike + fillLike;
	Bytes application = endLike + scanLike;
	// The comment's payload begins 4 bytes after the segment: at an even offset.
	if (at % 2)
		comment.insert(comment.begin(), 'x');
	Bytes const commentSegment = Bytes{0xFF, 0xFE, 0x00, std::uint8_t(comment.size() + 2)} + comment;
	if ((at + commentSegment.size()) % 2)
		application.insert(application.begin(), 'y');
	Bytes const applicationSegment = Bytes{0xFF, 0xE1, 0x00, std::uint8_t(application.size() + 2)} + application;
	Bytes result(frame.begin(), frame.begin() + std::ptrdiff_t(at));
	result = result + commentSegment + applicationSegment;
	result.insert(result.end(), frame.begin() + std::ptrdiff_t(at), frame.end());
	return result;
}

std::size_t find(Bytes const& frame, Bytes const& pattern)
{
	return std::size_t(std::search(frame.begin(), frame.end(), pattern.begin(), pattern.end()) - frame.begin());
}

std::size_t even(std::size_t offset)
{
	return offset + offset % 2;
}

enum class Table
{
	Empty,
	Right,
	OneEntry, ///< too short: the first frame's offset only
	ThreeEntries, ///< too long: an offset past the data
	AllZero, ///< every frame at the first fragment
	IntoFragments, ///< the second frame at a fragment of the first, and at no fragment start
};

struct Case
{
	char const* name;
	std::function<std::vector<std::size_t>(Bytes const&)> cuts; ///< where each frame is cut into fragments
	Table table;
};

// The file of the frames cut at the given places, with the offset table asked for.
bool writeFile(std::string const& path, std::vector<Bytes> const& frames, Case const& c)
{
	std::vector<Bytes> fragments;
	std::vector<std::uint32_t> starts;
	std::uint32_t offset = 0;
	for (Bytes const& frame : frames)
	{
		starts.push_back(offset);
		std::vector<std::size_t> cuts = c.cuts(frame);
		cuts.push_back(frame.size());
		std::size_t from = 0;
		for (std::size_t cut : cuts)
		{
			if (cut <= from || cut > frame.size() || (cut < frame.size() && cut % 2))
				return false;
			Bytes fragment(frame.begin() + std::ptrdiff_t(from), frame.begin() + std::ptrdiff_t(cut));
			if (fragment.size() % 2)
				fragment.push_back(0);
			offset += std::uint32_t(8 + fragment.size());
			fragments.push_back(fragment);
			from = cut;
		}
	}
	std::vector<std::uint32_t> table;
	switch (c.table)
	{
		case Table::Empty:
			break;
		case Table::Right:
			table = starts;
			break;
		case Table::OneEntry:
			table = {starts[0]};
			break;
		case Table::ThreeEntries:
			table = {starts[0], starts[1], offset + 1000};
			break;
		case Table::AllZero:
			table.assign(starts.size(), 0);
			break;
		case Table::IntoFragments:
			table = {starts[0], 8 + 2};
			break;
	}
	DcmFileFormat file;
	DcmDataset& d = *file.getDataset();
	describe(d);
	Vexaluma::Test::putEncapsulatedFragments(d, EXS_JPEGProcess1, fragments, table);
	return file.saveFile(path.c_str(), EXS_JPEGProcess1).good();
}

// The native Pixel Data of a file.
Bytes pixelsOf(std::string const& path)
{
	DcmFileFormat file;
	Uint8 const* bytes = nullptr;
	unsigned long count = 0;
	if (file.loadFile(path.c_str()).bad() ||
		file.getDataset()->findAndGetUint8Array(DCM_PixelData, bytes, &count).bad() || !bytes)
		return {};
	return Bytes(bytes, bytes + count);
}

// The samples of every image the loader makes of the file, in order, and its records.
Bytes loadedSamples(std::string const& path, std::string& records)
{
	DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{readFile(path)}, nullptr, {"split.dcm"});
	Records collected;
	collected.attach(loader);
	Bytes samples;
	for (auto const& set : loader.loadImages())
		for (int i = 0; i < set->size(); ++i)
		{
			auto const* p = static_cast<std::uint8_t const*>(set->mem(i)->data());
			samples.insert(samples.end(), p, p + set->mem(i)->descriptor().byteSize());
		}
	records = collected.describe();
	return samples;
}

TEST(JpegFragments, ValidFramesSplitAnywhereLoadAsTheToolkitDecodesThem)
{
	std::vector<Bytes> frames = encodedFrames();
	ASSERT_EQ(frames.size(), std::size_t(frameCount));
	for (Bytes& frame : frames)
		frame = withSegments(frame);

	auto const at = [](Bytes const& pattern) {
		return [pattern](Bytes const& frame) { return std::vector<std::size_t>{find(frame, pattern)}; };
	};
	auto const inScan = [](Bytes const& frame) { return even(segment(frame, 0xDA) + 24); };
	std::vector<Case> const cases{
		{"whole frames, right table", [](Bytes const&) { return std::vector<std::size_t>{}; }, Table::Right},
		{"second fragment begins with a TEM marker in a comment", at(temLike), Table::Empty},
		{"second fragment begins with a TEM marker, right table", at(temLike), Table::Right},
		{"second fragment begins with a start of image in a comment", at(startLike), Table::Empty},
		{"second fragment begins with fill bytes and a TEM marker", at(fillLike), Table::Empty},
		{"second fragment begins with an end of image in an application segment", at(endLike), Table::Empty},
		{"second fragment begins with a scan marker in an application segment", at(scanLike), Table::Empty},
		// The toolkit reads the sample precision of the frames from the first fragment: a first fragment that ends
		// before it cannot be decoded by it, whatever follows.
		{"cut inside the frame header, after the precision",
			[](Bytes const& frame) { return std::vector<std::size_t>{even(segment(frame, 0xC0) + 5)}; }, Table::Empty},
		{"cut in the scan", [&](Bytes const& frame) { return std::vector<std::size_t>{inScan(frame)}; }, Table::Right},
		{"three fragments: TEM marker and scan",
			[&](Bytes const& frame) {
				return std::vector<std::size_t>{find(frame, temLike), inScan(frame)};
			},
			Table::Empty},
		{"offset table too short", at(temLike), Table::OneEntry},
		{"offset table too long", at(endLike), Table::ThreeEntries},
		{"offset table all zero", at(startLike), Table::AllZero},
		{"offset table pointing into fragments", at(temLike), Table::IntoFragments},
		{"whole frames, offset table pointing into fragments", [](Bytes const&) { return std::vector<std::size_t>{}; },
			Table::IntoFragments},
	};

	Vexaluma::Test::ScratchDir const scratch("jpeg-fragments");
	// What the frames are: the file of whole frames decoded by the toolkit's decoder.
	ASSERT_TRUE(writeFile(scratch.file("whole.dcm"), frames, cases.front()));
	int status = -1;
	Vexaluma::Test::runCommand("dcmdjpeg " + shellQuote(scratch.file("whole.dcm")) + " " +
			shellQuote(scratch.file("whole-native.dcm")) + " 2>&1",
		&status);
	ASSERT_EQ(status, 0);
	Bytes const expected = pixelsOf(scratch.file("whole-native.dcm"));
	ASSERT_EQ(expected.size(), std::size_t(rows * columns * frameCount));

	int number = 0;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const path = scratch.file(std::to_string(++number) + ".dcm");
		ASSERT_TRUE(writeFile(path, frames, c));
		std::string const native = path + ".native.dcm";
		std::string const output =
			Vexaluma::Test::runCommand("dcmdjpeg " + shellQuote(path) + " " + shellQuote(native) + " 2>&1", &status);
		ASSERT_EQ(status, 0) << "the toolkit's decoder: " << output;
		EXPECT_EQ(pixelsOf(native), expected) << "the toolkit's decoder";
		std::string records;
		EXPECT_EQ(loadedSamples(path, records), expected) << records;
	}
}

} // namespace
} // namespace Vexaluma::LoaderTest
