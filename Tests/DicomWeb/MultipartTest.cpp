// The multipart reader fed piece by piece, as the network delivers an answer, and the client's settings.
#include "WebTestSupport.h"

#include "Common/TestData.h"

#include "Dicom/DicomPluginSettings.h"
#include "Dicom/WebClient.h"
#include "Dicom/WebClient_Multipart.h"

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
namespace VT = Vexaluma::Test;

namespace {

// The lookup status is ignored, so a missing UID gives "".
std::string sopOf(DcmDataset& dataset)
{
	OFString value;
	dataset.findAndGetOFString(DCM_SOPInstanceUID, value);
	return value.c_str();
}

TEST(Multipart, TheBoundaryIsTheLastBoundaryParameterWithoutQuotes)
{
	struct Case
	{
		char const* contentType;
		std::optional<std::string> boundary;
	};
	// The parameter name matches whatever its case, and surrounding quotes are removed. A later
	// boundary replaces an earlier one. An empty value, a missing value or no parameter at all
	// gives no boundary.
	std::vector<Case> const cases = {
		{"multipart/related; type=\"application/dicom\"; boundary=abc", "abc"},
		{"multipart/related;Boundary=abc", "abc"},
		{"multipart/related; boundary=\"abc\"", "abc"},
		{"multipart/related; boundary=one; BOUNDARY=two", "two"},
		{"multipart/related; boundary=", std::nullopt},
		{"multipart/related; boundary", std::nullopt},
		{"multipart/related", std::nullopt},
		{"", std::nullopt},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.contentType);
		auto const boundary = multipartBoundary(c.contentType);
		EXPECT_EQ(boundary, c.boundary);
	}
}

/// A small DICOM file whose comment and pixel bytes are the given texts.
std::string smallDicomFile(
	std::string const& dir, std::string const& sop, std::string const& comment, std::string const& pixels)
{
	// The file is written with explicit VR little endian to dir/<sop>.dcm and read back, so each
	// part body is the full file that saveFile wrote.
	DcmFileFormat file;
	DcmDataset& dataset = *file.getDataset();
	dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	dataset.putAndInsertString(DCM_SOPInstanceUID, sop.c_str());
	dataset.putAndInsertString(DCM_ImageComments, comment.c_str());
	dataset.putAndInsertUint8Array(
		DCM_PixelData, reinterpret_cast<Uint8 const*>(pixels.data()), static_cast<unsigned long>(pixels.size()));
	std::string const path = dir + "/" + sop + ".dcm";
	// EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that
	// return void.
	EXPECT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
	return VT::readFileBytes(path);
}

TEST(Multipart, EverySplitOfASmallBodyIntoTwoPiecesReadsTheSameAndEveryCutShortBodyFails)
{
	// Two parts: one with values read at once, one whose pixels are longer than the toolkit reads at once.
	// Their bytes hold the boundary text wherever the format allows it: not at the start of a line.
	std::string const dir = VT::makeScratchDir("multipart-splits");
	// Holds "--B" and "-B" away from line starts, next to CRLFs, and at the start of a line after
	// "--C". A reader that matched the boundary anywhere else than at the start of a line would
	// cut a part here.
	std::string const inside = "x--B--y--B\r\n-B\r\n--C\r\n\r\n";
	std::string smallPixels = inside;
	// Pads or cuts the small pixel value to exactly 64 bytes, an even length.
	smallPixels.resize(64, 'p');
	std::string largePixels;
	// A growing counter follows each copy, so the repeats differ; the value is then cut to exactly
	// 5000 bytes.
	while (largePixels.size() < 5000)
		largePixels += inside + std::to_string(largePixels.size());
	largePixels.resize(5000);
	std::string const first = smallDicomFile(dir, "1.2.3.1", "a --B comment", smallPixels);
	std::string const second = smallDicomFile(dir, "1.2.3.2", "--B--", largePixels);

	struct Case
	{
		char const* name;
		std::string boundary;
		std::string body;
	};
	// Letters, digits and each punctuation sign a boundary may hold, so none of these signs may
	// confuse how the boundary is found.
	std::string const odd = "=_0.a'()+_,-./:?b";
	std::vector<Case> const cases = {
		{"plain", "B", VT::multipartBody("B", {first, second})},
		{"preamble and epilogue", "B",
			"This is a preamble.\r\n" + VT::multipartBody("B", {first, second}) + "epilogue\r\n--B\r\nignored"},
		{"part headers and a boundary of every allowed sign", odd,
			"--" + odd + "\r\nContent-Type: application/dicom; transfer-syntax=1.2.840.10008.1.2.1\r\n" +
				"Content-Length: " + std::to_string(first.size()) + "\r\n\r\n" + first + "\r\n--" + odd +
				"\r\nContent-Type: application/dicom\r\n\r\n" + second + "\r\n--" + odd + "--"},
	};
	// Two worker threads. A reader given the pool parses parts on it; a reader given nullptr
	// parses on the caller's thread.
	Threading::ThreadPool pool(2);
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string_view const body(c.body);
		// Feeds the pieces in order and stops at the first consume that fails, then finishes.
		// Datasets are returned only on success, while error always receives the reader's message.
		auto const read = [&](std::vector<std::string_view> const& pieces, Threading::ThreadPool* where,
							  std::string& error) {
			// 1 << 20 = 1048576 bytes is the largest part allowed, well above every part used
			// here.
			MultipartDicomReader reader(c.boundary, 1 << 20, where);
			bool ok = true;
			for (std::string_view piece : pieces)
				ok = ok && reader.consume(piece);
			ok = ok && reader.finish();
			error = reader.error();
			auto datasets = reader.takeDatasets();
			// A failed read must leave no datasets behind.
			EXPECT_TRUE(ok || datasets.empty());
			return ok ? datasets : decltype(datasets)();
		};

		// Splits run from 0 (everything in the second piece) to body.size() (everything in the
		// first). Each byte of every boundary, CRLF and header line is thus cut once.
		for (std::size_t split = 0; split <= body.size(); ++split)
		{
			std::string error;
			// Odd splits use the pool and even ones the caller's thread, so both paths run across
			// the whole range of cuts.
			auto const datasets = read({body.substr(0, split), body.substr(split)}, split % 2 ? &pool : nullptr, error);
			ASSERT_EQ(datasets.size(), 2u) << "split at " << split << ": " << error;
			ASSERT_EQ(sopOf(*datasets[0]), "1.2.3.1") << split;
			ASSERT_EQ(sopOf(*datasets[1]), "1.2.3.2") << split;
			ASSERT_EQ(VT::pixelBytes(*datasets[0]), smallPixels) << split;
			ASSERT_EQ(VT::pixelBytes(*datasets[1]), largePixels) << split;
		}

		// Cut short anywhere before the end of the closing delimiter, the answer is a failure that says so;
		// from there on what follows is ignored.
		std::size_t const closed = body.find("\r\n--" + c.boundary + "--") + c.boundary.size() + 6;
		// closed is the index just past the closing delimiter. find returns the CR, and the
		// delimiter adds 2 for CRLF, 2 for "--", the boundary length and 2 for "--". With boundary
		// "B" found at 100, closed = 100 + 1 + 6 = 107.
		for (std::size_t length = 0; length <= body.size(); ++length)
		{
			std::string error;
			std::string_view const cut = body.substr(0, length);
			// The cut body is split again in halves, so truncation is combined with a piece
			// boundary.
			auto const datasets =
				read({cut.substr(0, length / 2), cut.substr(length / 2)}, length % 2 ? &pool : nullptr, error);
			// From closed on, only epilogue bytes are missing, and these do not count.
			if (length >= closed)
			{
				EXPECT_EQ(datasets.size(), 2u) << "cut at " << length << ": " << error;
			}
			else
			{
				EXPECT_TRUE(datasets.empty()) << "cut at " << length;
				EXPECT_FALSE(error.empty()) << "cut at " << length;
			}
		}
	}
	// Removes the scratch files written by smallDicomFile.
	VT::runCommand("rm -rf " + VT::shellQuote(dir));
}

TEST(Multipart, EveryWayOfCuttingTheBodyIntoPiecesGivesTheSameDatasets)
{
	std::string const ct = VT::readFileBytes(VT::pydicomFile("CT_small.dcm"));
	std::string const rt = VT::readFileBytes(VT::pydicomFile("rtplan.dcm"));
	std::string const body = "ignored preamble\r\n" + VT::multipartBody("B", {ct, rt}) + "trailing text";
	// Piece sizes 1, 2 and 3 cut almost every delimiter and header at each byte. body.size()
	// delivers the whole body in one consume.
	std::vector<std::size_t> const pieceSizes = {1, 2, 3, 5, 7, 64, 1000, 4096, body.size()};
	Threading::ThreadPool pool(3);
	for (std::size_t size : pieceSizes)
	{
		SCOPED_TRACE(size);
		// Odd sizes read on the caller's thread, even ones on the pool.
		MultipartDicomReader reader("B", 1 << 20, size % 2 ? nullptr : &pool);
		// The last piece may be shorter than size, because substr stops at the end of the body.
		for (std::size_t at = 0; at < body.size(); at += size)
			ASSERT_TRUE(reader.consume(std::string_view(body).substr(at, size))) << reader.error();
		ASSERT_TRUE(reader.finish()) << reader.error();
		auto const datasets = reader.takeDatasets();
		ASSERT_EQ(datasets.size(), 2u);
		// These are the SOP Instance UIDs of the two sample files in body order, so the order of
		// the results is checked too.
		EXPECT_EQ(sopOf(*datasets[0]), "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322");
		EXPECT_EQ(sopOf(*datasets[1]), "1.2.777.777.77.7.7777.7777.20030903150023");
	}
}

TEST(Multipart, ManyPartsReadInParallelKeepTheirOrderAndTheirOwnBytes)
{
	// More parts than the reader keeps buffers for, of different sizes, so that buffers of earlier parts are
	// used again for later ones: no part may see bytes of another.
	std::string const ct = VT::readFileBytes(VT::pydicomFile("CT_small.dcm"));
	std::string const rt = VT::readFileBytes(VT::pydicomFile("rtplan.dcm"));
	std::vector<std::string> parts;
	std::vector<std::string> sops;
	// i % 3 == 1 picks rtplan for 13 of the 40 parts; the other 27 are CT.
	for (int i = 0; i < 40; ++i)
	{
		bool const isCt = i % 3 != 1;
		parts.push_back(isCt ? ct : rt);
		sops.push_back(
			isCt ? "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322" : "1.2.777.777.77.7.7777.7777.20030903150023");
	}
	std::string const body = VT::multipartBody("B", parts);
	std::string const ctPixels = VT::pixelBytes(*VT::loadDicomFile(VT::pydicomFile("CT_small.dcm")));
	Threading::ThreadPool pool(2);
	MultipartDicomReader reader("B", 1 << 20, &pool);
	// 1000-byte pieces cross part ends, so several parts can be parsed on the pool at the same
	// time.
	for (std::size_t at = 0; at < body.size(); at += 1000)
		ASSERT_TRUE(reader.consume(std::string_view(body).substr(at, 1000))) << reader.error();
	ASSERT_TRUE(reader.finish()) << reader.error();
	auto const datasets = reader.takeDatasets();
	ASSERT_EQ(datasets.size(), parts.size());
	for (std::size_t i = 0; i < datasets.size(); ++i)
	{
		SCOPED_TRACE(i);
		EXPECT_EQ(sopOf(*datasets[i]), sops[i]);
		// A value the toolkit may drop and reload (compacting) must not come back from a buffer in use again.
		datasets[i]->compactElements(0);
		// Only CT parts are compared with ctPixels; rtplan parts are checked by their SOP UID
		// alone.
		if (i % 3 != 1)
		{
			EXPECT_EQ(VT::pixelBytes(*datasets[i]), ctPixels);
		}
	}
}

TEST(Multipart, TheFirstFaultInPartOrderIsReportedAlsoWhenPartsAreReadInParallel)
{
	std::string const ct = VT::readFileBytes(VT::pydicomFile("CT_small.dcm"));
	std::string const notDicom = "this is not a DICOM file at all";
	struct Case
	{
		char const* name;
		std::string body;
		char const* error;
	};
	// The non-DICOM part at index 1 must be the reported error even when later parts finish first
	// on the pool. It also comes before a missing closing delimiter found afterwards. With only
	// good parts, the missing end is the error.
	std::vector<Case> const cases = {
		{"a bad part before good ones", VT::multipartBody("B", {ct, notDicom, ct, ct, ct, ct, ct, ct}),
			"Could not convert HTTP multipart to DcmDataset: "},
		{"a bad part before a missing end", VT::multipartBody("B", {ct, notDicom, ct}, false) + "--B",
			"Could not convert HTTP multipart to DcmDataset: "},
		{"good parts before a missing end", VT::multipartBody("B", {ct, ct, ct}, false) + "--B",
			"The HTTP multipart body does not contain the end of a boundary."},
	};
	Threading::ThreadPool pool(2);
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		MultipartDicomReader reader("B", 1 << 20, &pool);
		bool ok = true;
		// Stops at the first consume that fails. The && at the next check then skips finish.
		for (std::size_t at = 0; at < c.body.size() && ok; at += 4096)
			ok = reader.consume(std::string_view(c.body).substr(at, 4096));
		EXPECT_FALSE(ok && reader.finish());
		EXPECT_EQ(reader.error().rfind(c.error, 0), 0u) << reader.error();
		// Nothing is returned after a failure, not even the good parts read before the bad one.
		EXPECT_TRUE(reader.takeDatasets().empty());
	}
}

TEST(Multipart, APartLargerThanTheLimitStopsTheReadingAndDropsWhatWasRead)
{
	std::string const ct = VT::readFileBytes(VT::pydicomFile("CT_small.dcm"));
	std::string const body = VT::multipartBody("B", {ct, ct + ct + ct});
	// The limit is one CT file plus 1024 bytes. The first part fits, and the second, three CT
	// files joined, is over the limit.
	MultipartDicomReader reader("B", ct.size() + 1024);
	bool ok = true;
	for (std::size_t at = 0; at < body.size() && ok; at += 1000)
		ok = reader.consume(std::string_view(body).substr(at, 1000));
	// The failure comes from consume itself, before the whole body has been delivered.
	EXPECT_FALSE(ok);
	EXPECT_EQ(reader.error().rfind("The HTTP multipart body holds a part larger than ", 0), 0u) << reader.error();
	// The first part, read before the limit was hit, is dropped as well.
	EXPECT_TRUE(reader.takeDatasets().empty());
	// finish after a failed consume also reports failure.
	EXPECT_FALSE(reader.finish());
}

TEST(Multipart, OddLengthPartsArePaddedForTheToolkitsStream)
{
	std::string const ct = VT::readFileBytes(VT::pydicomFile("CT_small.dcm"));
	// The toolkit's buffer stream takes even lengths only. A file that lost its last byte reads again with
	// the zero byte of padding; a one-byte part is refused.
	Threading::ThreadPool pool(2);
	// Padding is checked on both the caller's thread (nullptr) and the pool.
	for (Threading::ThreadPool* where : {static_cast<Threading::ThreadPool*>(nullptr), &pool})
	{
		MultipartDicomReader cut("B", 1 << 20, where);
		ASSERT_TRUE(cut.consume(VT::multipartBody("B", {ct.substr(0, ct.size() - 1)})) && cut.finish()) << cut.error();
		EXPECT_EQ(cut.takeDatasets().size(), 1u);
	}

	MultipartDicomReader tiny("B", 1 << 20);
	// The one-byte part "x" does not read as DICOM, so the error is the conversion message.
	EXPECT_FALSE(tiny.consume(VT::multipartBody("B", {"x"})) && tiny.finish());
	EXPECT_EQ(tiny.error().rfind("Could not convert HTTP multipart to DcmDataset: ", 0), 0u) << tiny.error();
}

TEST(WebClientSettings, TheConnectAndTransferTimeOutsComeFromThePluginSettings)
{
	std::string const dir = VT::makeScratchDir("web-settings");
	// Settings go to a scratch file, so values set here stay inside this test's directory.
	GlobalSettings::setStorageFile(Filesystem::Path(dir + "/settings.json"));
	// The client is only asked for its settings here.
	WebClient const unset(Filesystem::Url("http://127.0.0.1:1"));
	// Defaults with no settings stored: a 3600 s transfer limit, a minimum of 1024 bytes/s over a
	// 60 s window, and 50000 instances and matches.
	EXPECT_EQ(unset.transferTimeout(), std::chrono::seconds(3600));
	EXPECT_EQ(unset.minBytesPerSecond(), 1024u);
	EXPECT_EQ(unset.lowSpeedWindow(), std::chrono::seconds(60));
	EXPECT_EQ(unset.maxInstances(), 50000u);
	EXPECT_EQ(unset.maxMatches(), 50000u);
	{
		DicomPluginSettings settings;
		settings.p_pacsConnectionTimeout.setValue(3);
		settings.p_httpTransferTimeout.setValue(40);
		settings.p_dicomWebMaxInstances.setValue(7);
		settings.p_dicomWebMaxMatches.setValue(9);
	}
	// A client built after the values were set reports them.
	WebClient const set(Filesystem::Url("http://127.0.0.1:1"));
	EXPECT_EQ(set.connectTimeout(), std::chrono::seconds(3));
	EXPECT_EQ(set.transferTimeout(), std::chrono::seconds(40));
	EXPECT_EQ(set.maxInstances(), 7u);
	EXPECT_EQ(set.maxMatches(), 9u);
	{
		DicomPluginSettings settings;
		settings.p_pacsConnectionTimeout.setValue(0);
		settings.p_httpTransferTimeout.setValue(0);
	}
	// No setting switches the transfer limit off.
	WebClient const zero(Filesystem::Url("http://127.0.0.1:1"));
	// A connect timeout of 0 is kept as 0, while a transfer timeout of 0 falls back to the 3600 s
	// default.
	EXPECT_EQ(zero.connectTimeout(), std::chrono::seconds(0));
	EXPECT_EQ(zero.transferTimeout(), std::chrono::seconds(3600));
	// Resets the storage path, so later tests do not use this scratch file.
	GlobalSettings::setStorageFile(Filesystem::Path(""));
	VT::runCommand("rm -rf " + VT::shellQuote(dir));
}

} // namespace
