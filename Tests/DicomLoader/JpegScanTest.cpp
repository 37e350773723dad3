// The toolkit's JPEG decoders walk the marker segments of a frame's first fragment for its sample precision
// before they decode it, and never leave a TEM marker that the walk lands on. The check in front of them must
// refuse exactly the fragments on which that walk does not end. Each case runs the toolkit's own decoders,
// unchecked, in a child process whose CPU time is bounded (the looping walk spends it, a walk that ends takes
// microseconds), and compares with the check; then the plug-in's registered decoders must end on every fragment,
// refusing the endless ones with the reason.
#include "LoaderSupport.h"

#include "Common/EncapsulatedPixels.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomLoader.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdecbas.h>
#include <dcmtk/dcmjpeg/djdecsv1.h>
#include <dcmtk/dcmjpls/djcodecd.h>
#include <dcmtk/dcmjpls/djcparam.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Vexaluma::LoaderTest {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, Bytes const& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

Bytes const soi{0xFF, 0xD8};
Bytes const tem{0xFF, 0x01};
Bytes const fill{0xFF, 0xFF};
Bytes const rst{0xFF, 0xD3};
// Frame header: 8 bits, 8 x 8, one component.
Bytes const sof0{0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00};
Bytes const sof55{0xFF, 0xF7, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00};
Bytes const tail(8, 0x00); // so that the walk still has four bytes left where it stands

// A marker segment with `payload` bytes after its length.
Bytes segment(std::uint8_t marker, std::size_t payload)
{
	Bytes s{0xFF, marker, std::uint8_t((payload + 2) >> 8), std::uint8_t(payload + 2)};
	s.resize(s.size() + payload, 0x11);
	return s;
}

// A segment whose length field says `length`, whatever follows.
Bytes claimed(std::uint8_t marker, unsigned length)
{
	return Bytes{0xFF, marker, std::uint8_t(length >> 8), std::uint8_t(length)};
}

// 8 x 8 grey samples of 8 bits in `frames` frames, encapsulated in `xfer` as the given fragments.
std::shared_ptr<DcmDataset> encapsulated(E_TransferSyntax xfer, std::vector<Bytes> const& fragments, int frames)
{
	auto dataset = std::make_shared<DcmDataset>();
	dataset->putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
	Vexaluma::Test::describeGreyBytes(*dataset, 8, 8, frames);
	Vexaluma::Test::putEncapsulatedFragments(*dataset, xfer, fragments);
	return dataset;
}

DcmPixelSequence& fragmentsOf(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	dataset.findAndGetElement(DCM_PixelData, element);
	DcmPixelSequence* sequence = nullptr;
	static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(dataset.getCurrentXfer(), nullptr, sequence);
	return *sequence;
}

enum class Outcome
{
	Ends, ///< exited with status 0
	Refused, ///< exited with status 1
	Endless, ///< spent its CPU time
	Crashed,
};

// Runs each piece of work in a child process of its own, all at once, each with half a second of CPU time; the
// result of a piece (true: status 0) is its exit status.
std::vector<Outcome> bounded(std::vector<std::function<bool()>> const& work)
{
	std::vector<pid_t> children;
	for (auto const& piece : work)
	{
		pid_t const child = fork();
		if (child == 0)
		{
			itimerval limit{};
			limit.it_value.tv_usec = 500000;
			setitimer(ITIMER_VIRTUAL, &limit, nullptr); // SIGVTALRM ends the process
			_exit(piece() ? 0 : 1);
		}
		children.push_back(child);
	}
	std::vector<Outcome> outcomes;
	for (pid_t const child : children)
	{
		int status = 0;
		if (child < 0 || waitpid(child, &status, 0) != child)
			outcomes.push_back(Outcome::Crashed);
		else if (WIFSIGNALED(status))
			outcomes.push_back(WTERMSIG(status) == SIGVTALRM ? Outcome::Endless : Outcome::Crashed);
		else
			outcomes.push_back(WEXITSTATUS(status) == 0 ? Outcome::Ends
					: WEXITSTATUS(status) == 1          ? Outcome::Refused
														: Outcome::Crashed);
	}
	return outcomes;
}

// The toolkit's own decoder for the syntax, unchecked, decoding one frame from the given first fragment.
bool toolkitDecodesFrom(DcmDataset& dataset, E_TransferSyntax xfer, Uint32 fragment)
{
	std::unique_ptr<DcmCodec> codec;
	std::unique_ptr<DcmCodecParameter> parameter;
	if (xfer == EXS_JPEGLSLossless)
	{
		codec = std::make_unique<DJLSLosslessDecoder>();
		parameter = std::make_unique<DJLSCodecParameter>();
	}
	else
	{
		if (xfer == EXS_JPEGProcess14SV1)
			codec = std::make_unique<DJDecoderP14SV1>();
		else
			codec = std::make_unique<DJDecoderBaseline>();
		parameter =
			std::make_unique<DJCodecParameter>(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_default, EPC_default);
	}
	std::vector<std::uint8_t> frame(64);
	OFString model;
	codec->decodeFrame(nullptr, &fragmentsOf(dataset), parameter.get(), &dataset, 0, fragment, frame.data(),
		Uint32(frame.size()), model);
	return true;
}

struct Case
{
	char const* name;
	E_TransferSyntax xfer;
	std::vector<Bytes> fragments;
	int frames;
	std::vector<bool> endless; ///< by fragment: whether the toolkit's walk never ends when a frame starts there
};

std::vector<Case> const& cases()
{
	E_TransferSyntax const jpeg = EXS_JPEGProcess1;
	Bytes const dqt = segment(0xDB, 65);
	Bytes const dht = segment(0xC4, 20);
	Bytes const sos = segment(0xDA, 8);
	Bytes const entropy{0x12, 0x34, 0x56};
	static std::vector<Case> const all{
		{"start of image, TEM", jpeg, {soi + tem + tail}, 1, {true}},
		{"TEM where the quantisation table was", jpeg, {soi + tem + Bytes{0x00, 0x43} + Bytes(65, 0x11) + sof0 + tail},
			1, {true}},
		{"frame header, then TEM", jpeg, {soi + dqt + sof0 + tem + tail}, 1, {false}},
		{"no start of image: fill bytes, TEM", jpeg, {fill + tem + tail}, 1, {true}},
		{"no start of image: odd fill bytes, TEM", jpeg, {Bytes{0xFF} + fill + tem + tail}, 1, {true}},
		{"no start of image: scan, TEM", jpeg, {sos + tem + tail}, 1, {true}},
		{"no start of image: entropy bytes, TEM", jpeg, {entropy + tem + tail}, 1, {false}},
		{"SOF55 segment, TEM", jpeg, {soi + sof55 + tem + tail}, 1, {true}},
		{"SOF55 segment, TEM, lossless", EXS_JPEGProcess14SV1, {soi + sof55 + tem + tail}, 1, {true}},
		{"application, comment, restart, tables, TEM", jpeg,
			{soi + segment(0xE0, 14) + segment(0xFE, 3) + rst + dqt + dht + segment(0xDD, 2) + tem + tail}, 1, {true}},
		{"reserved marker, TEM", jpeg, {soi + Bytes{0xFF, 0x4F} + tem + tail}, 1, {true}},
		{"JPG extension, TEM", jpeg, {soi + segment(0xC8, 4) + segment(0xF3, 4) + tem + tail}, 1, {true}},
		{"stuffed zero before TEM", jpeg, {soi + Bytes{0xFF, 0x00} + tem + tail}, 1, {false}},
		{"marker 0x02 before TEM", jpeg, {soi + Bytes{0xFF, 0x02} + tem + tail}, 1, {false}},
		{"scan, entropy bytes, TEM", jpeg, {soi + dqt + sos + entropy + tem + tail}, 1, {false}},
		{"TEM among the last four bytes", jpeg, {soi + dqt + tem + Bytes{0x00}}, 1, {false}},
		{"TEM with four bytes after it", jpeg, {soi + dqt + tem + Bytes{0x00, 0x00, 0x00}}, 1, {true}},
		{"length past the end, TEM", jpeg, {soi + claimed(0xE1, 0xFFFF) + tem + tail}, 1, {false}},
		{"length into a TEM", jpeg, {soi + claimed(0xE1, 4) + Bytes{0x11, 0x11} + tem + tail}, 1, {true}},
		{"zero length", jpeg, {soi + claimed(0xE1, 0) + tem + tail}, 1, {false}},
		{"empty segment, TEM", jpeg, {soi + claimed(0xE1, 2) + tem + tail}, 1, {true}},
		{"one frame in two fragments, TEM in the second", jpeg, {soi + dqt + sof0, tem + tail}, 1, {false, true}},
		{"one frame in two fragments, TEM in the first", jpeg, {soi + dqt + tem + tail, sof0 + tail}, 1, {true, false}},
		{"two frames, TEM in the second", jpeg, {soi + dqt + sof0 + tail, soi + tem + tail}, 2, {false, true}},
		{"two frames, fill bytes and TEM in the first", jpeg, {fill + tem + tail, soi + sof0 + tail}, 2, {true, false}},
		{"JPEG-LS: TEM", EXS_JPEGLSLossless, {soi + tem + tail}, 1, {false}},
		{"JPEG-LS: frame header, TEM", EXS_JPEGLSLossless, {soi + sof55 + tem + tail}, 1, {false}},
		{"JPEG-LS: fill bytes, TEM", EXS_JPEGLSLossless, {fill + tem + tail, soi + tem + tail}, 2, {false, false}},
	};
	return all;
}

struct Codecs : ::testing::Environment
{
	void SetUp() override { Dicom::registerCodecs(); }
};
::testing::Environment* const codecs = ::testing::AddGlobalTestEnvironment(new Codecs);

TEST(JpegScan, TheCheckRefusesExactlyTheFragmentsOnWhichTheToolkitsWalkNeverEnds)
{
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	std::vector<std::function<bool()>> work;
	for (Case const& c : cases())
	{
		ASSERT_EQ(c.endless.size(), c.fragments.size()) << c.name;
		datasets.push_back(encapsulated(c.xfer, c.fragments, c.frames));
		for (Uint32 f = 1; f <= c.fragments.size(); ++f)
			work.push_back(
				[dataset = datasets.back(), xfer = c.xfer, f] { return toolkitDecodesFrom(*dataset, xfer, f); });
	}
	std::vector<Outcome> const toolkit = bounded(work);
	std::size_t run = 0;
	for (std::size_t i = 0; i < cases().size(); ++i)
	{
		Case const& c = cases()[i];
		SCOPED_TRACE(c.name);
		for (Uint32 f = 1; f <= c.fragments.size(); ++f, ++run)
		{
			SCOPED_TRACE("fragment " + std::to_string(f));
			ASSERT_NE(toolkit[run], Outcome::Crashed);
			EXPECT_EQ(toolkit[run] == Outcome::Endless, c.endless[f - 1]) << "the toolkit's walk";
			bool const refused = Dicom::CompressedPixelData::decodedAfterJpegScan(c.xfer) &&
				!Dicom::CompressedPixelData::jpegScanProblem(fragmentsOf(*datasets[i]), f).empty();
			EXPECT_EQ(refused, toolkit[run] == Outcome::Endless) << "the check";
		}
	}
}

TEST(JpegScan, TheRegisteredDecodersEndOnEveryFragmentAndSayWhy)
{
	auto const refusedWithReason = [](OFCondition const& condition) {
		return condition.bad() && std::strstr(condition.text(), "holds a TEM marker before its frame header");
	};
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	std::vector<std::function<bool()>> work;
	std::vector<Outcome> expected;
	for (Case const& c : cases())
	{
		auto const dataset = encapsulated(c.xfer, c.fragments, c.frames);
		datasets.push_back(dataset);
		// Decoded whole: from the first fragment.
		work.push_back([&, dataset] {
			DcmDataset copy(*dataset);
			return !refusedWithReason(copy.chooseRepresentation(EXS_LittleEndianExplicit, nullptr));
		});
		expected.push_back(c.endless[0] ? Outcome::Refused : Outcome::Ends);
		// Frame by frame, from any fragment a caller names.
		for (Uint32 f = 1; f <= c.fragments.size(); ++f)
		{
			work.push_back([&, dataset, f] {
				DcmElement* element = nullptr;
				dataset->findAndGetElement(DCM_PixelData, element);
				std::vector<std::uint8_t> buffer(64);
				OFString model;
				Uint32 start = f;
				return !refusedWithReason(static_cast<DcmPixelData*>(element)->getUncompressedFrame(
					dataset.get(), 0, start, buffer.data(), Uint32(buffer.size()), model));
			});
			expected.push_back(c.endless[f - 1] ? Outcome::Refused : Outcome::Ends);
		}
		// Rendered, one frame after the other, as a preview is.
		for (int frame = 0; frame < c.frames; ++frame)
		{
			work.push_back([dataset, frame] {
				Dicom::Utils::generatePreview(*dataset, true, frame);
				return true;
			});
			expected.push_back(Outcome::Ends);
		}
	}
	std::vector<Outcome> const outcomes = bounded(work);
	std::size_t run = 0;
	for (std::size_t i = 0; i < cases().size(); ++i)
	{
		Case const& c = cases()[i];
		SCOPED_TRACE(c.name);
		for (std::size_t f = 0; f <= c.fragments.size(); ++f, ++run)
			EXPECT_EQ(outcomes[run], expected[run])
				<< (f == 0 ? "decoded whole" : "from fragment " + std::to_string(f));
		for (int frame = 0; frame < c.frames; ++frame, ++run)
			EXPECT_EQ(outcomes[run], expected[run]) << "preview of frame " << frame;
	}

	// The loader reaches the decoders through the same gate and no other walk: its load ends on every case, and
	// one whose first fragment would hold the decoder's walk is not delivered.
	std::vector<std::function<bool()>> loads;
	for (auto const& dataset : datasets)
		loads.push_back([dataset] {
			DicomLoader loader(std::make_shared<DcmDataset>(*dataset), nullptr);
			return !loader.loadImages().empty();
		});
	std::vector<Outcome> const loaded = bounded(loads);
	for (std::size_t i = 0; i < cases().size(); ++i)
	{
		SCOPED_TRACE(cases()[i].name);
		EXPECT_NE(loaded[i], Outcome::Endless) << "the load";
		EXPECT_NE(loaded[i], Outcome::Crashed) << "the load";
		if (cases()[i].endless[0])
		{
			EXPECT_EQ(loaded[i], Outcome::Refused) << "the load";
		}
	}
}

} // namespace
} // namespace Vexaluma::LoaderTest
