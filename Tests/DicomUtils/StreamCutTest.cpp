// A bounded stream that ends a read ends it the way the toolkit expects an end, wherever the read is: the toolkit
// reads a tag, its VR and its length after one look at what is available, without checking what each read gives, so
// a stream that withdrew what it had promised would have it parse bytes it never read.
#include "Dicom/DicomFrameItems.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomReadWork.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include "Common/ScratchDir.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace Vexaluma::Dicom {
namespace {

constexpr int frames = 4;

DcmItem* addItem(DcmItem& parent, DcmTagKey const& sequence)
{
	DcmItem* item = nullptr;
	EXPECT_TRUE(parent.findOrCreateSequenceItem(sequence, item, -2).good());
	return item;
}

// A small multi-frame MR object whose functional groups nest four levels deep, as real enhanced objects do, written
// in `syntax` with sequences and items of explicit or undefined length.
std::string nestedObject(E_TransferSyntax syntax, E_EncodingType encoding)
{
	DcmFileFormat file;
	DcmDataset& d = *file.getDataset();
	d.putAndInsertString(DCM_SOPClassUID, UID_EnhancedMRImageStorage);
	d.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5.6.7");
	d.putAndInsertString(DCM_Modality, "MR");
	d.putAndInsertString(DCM_PatientName, "Cut^Stream");
	d.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	d.putAndInsertUint16(DCM_Rows, 2);
	d.putAndInsertUint16(DCM_Columns, 2);
	d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	d.putAndInsertUint16(DCM_BitsAllocated, 16);
	d.putAndInsertUint16(DCM_BitsStored, 12);
	d.putAndInsertUint16(DCM_HighBit, 11);
	d.putAndInsertUint16(DCM_PixelRepresentation, 0);
	DcmItem* shared = addItem(d, DCM_SharedFunctionalGroupsSequence);
	DcmItem* measures = addItem(*shared, DCM_PixelMeasuresSequence);
	measures->putAndInsertString(DCM_PixelSpacing, "0.5\\0.5");
	measures->putAndInsertString(DCM_SliceThickness, "1.5");
	for (int f = 0; f < frames; ++f)
	{
		DcmItem* group = addItem(d, DCM_PerFrameFunctionalGroupsSequence);
		DcmItem* content = addItem(*group, DCM_FrameContentSequence);
		Uint32 const index[] = {1, Uint32(f + 1)};
		content->putAndInsertUint32Array(DCM_DimensionIndexValues, index, 2);
		content->putAndInsertString(DCM_StackID, "1");
		addItem(*group, DCM_PlanePositionSequence)
			->putAndInsertString(DCM_ImagePositionPatient, fmt::format("0\\0\\{}", 1.5 * f).c_str());
		// Four levels: the groups' item, the reference, its purpose code and the code's own equivalent.
		DcmItem* reference = addItem(*group, DCM_DerivationImageSequence);
		reference->putAndInsertString(DCM_DerivationDescription, "cut");
		DcmItem* source = addItem(*reference, DCM_SourceImageSequence);
		source->putAndInsertString(DCM_ReferencedSOPClassUID, UID_MRImageStorage);
		source->putAndInsertString(DCM_ReferencedSOPInstanceUID, fmt::format("1.2.3.{}", f).c_str());
		DcmItem* purpose = addItem(*source, DCM_PurposeOfReferenceCodeSequence);
		purpose->putAndInsertString(DCM_CodeValue, "121320");
		purpose->putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
		purpose->putAndInsertString(DCM_CodeMeaning, "Uncompressed predecessor");
		addItem(*purpose, DCM_EquivalentCodeSequence)->putAndInsertString(DCM_CodeValue, "X");
	}
	std::vector<Uint16> pixels(std::size_t(4 * frames));
	for (std::size_t k = 0; k < pixels.size(); ++k)
		pixels[k] = Uint16(k * 100);
	d.putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));

	Vexaluma::Test::ScratchDir scratch("stream-cut");
	std::string const path = scratch.file("nested.dcm");
	EXPECT_TRUE(file.saveFile(path.c_str(), syntax, encoding).good());
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value at the fourth level of the last frame's functional groups; empty where it is not found.
std::string deepestCode(DcmDataset& dataset)
{
	DcmItem* group = nullptr;
	DcmItem* reference = nullptr;
	DcmItem* source = nullptr;
	DcmItem* purpose = nullptr;
	DcmItem* equivalent = nullptr;
	OFString code;
	if (dataset.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, frames - 1).good() &&
		group->findAndGetSequenceItem(DCM_DerivationImageSequence, reference).good() &&
		reference->findAndGetSequenceItem(DCM_SourceImageSequence, source).good() &&
		source->findAndGetSequenceItem(DCM_PurposeOfReferenceCodeSequence, purpose).good() &&
		purpose->findAndGetSequenceItem(DCM_EquivalentCodeSequence, equivalent).good())
		equivalent->findAndGetOFString(DCM_CodeValue, code);
	return code.c_str();
}

// A memory stream that counts every read which gave fewer bytes than the last look at what is available promised:
// the toolkit would parse what such a read left in its buffer.
class PromiseCounting : public Utils::MemoryInputStream
{
public:
	PromiseCounting(std::string const& bytes, offile_off_t offset, int& broken)
		: MemoryInputStream(bytes.data() + offset, offile_off_t(bytes.size()) - offset)
		, m_broken(broken)
	{}
	offile_off_t avail() override
	{
		m_promised = MemoryInputStream::avail();
		return m_promised;
	}
	offile_off_t read(void* buffer, offile_off_t length) override
	{
		return kept(length, MemoryInputStream::read(buffer, length));
	}
	offile_off_t skip(offile_off_t length) override { return kept(length, MemoryInputStream::skip(length)); }

private:
	offile_off_t kept(offile_off_t asked, offile_off_t given)
	{
		if (given < std::min(asked, m_promised))
			++m_broken;
		m_promised = given < m_promised ? m_promised - given : 0;
		return given;
	}
	int& m_broken;
	offile_off_t m_promised = 0;
};

// A read of a nested object ended by its bound at each of the stream's looks in turn, one read per look, through
// the reader that holds the per-frame items and through the toolkit's whole read: every cut read fails with the
// refusal and leaves nothing behind, no read gives fewer bytes than were promised, and the read that no cut reaches
// gives the whole object.
TEST(StreamCut, AReadEndedAtAnyLookEndsAsTheToolkitExpects)
{
	struct Case
	{
		char const* name;
		E_TransferSyntax syntax;
		E_EncodingType encoding;
	};
	// The toolkit reports every cut read; quiet while the reads are cut, as it is by default after.
	struct QuietToolkit
	{
		QuietToolkit() { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); }
		~QuietToolkit() { OFLog::configure(OFLogger::WARN_LOG_LEVEL); }
	} const quiet;
	Case const cases[] = {
		{"explicit VR little endian, explicit lengths", EXS_LittleEndianExplicit, EET_ExplicitLength},
		{"explicit VR little endian, undefined lengths", EXS_LittleEndianExplicit, EET_UndefinedLength},
		{"implicit VR little endian, explicit lengths", EXS_LittleEndianImplicit, EET_ExplicitLength},
		{"explicit VR big endian, undefined lengths", EXS_BigEndianExplicit, EET_UndefinedLength},
	};
	for (Case const& c : cases)
	{
		std::string const bytes = nestedObject(c.syntax, c.encoding);
		Utils::MemoryInputStream head(bytes.data(), offile_off_t(bytes.size()));
		std::uint64_t datasetStart = 0;
		E_TransferSyntax const named = metaTransferSyntax(head, datasetStart);
		FrameItemsRange const found = frameItemsInMemory(bytes.data(), bytes.size(), named, datasetStart);
		ASSERT_FALSE(found.empty()) << c.name;
		for (bool const hold : {true, false})
		{
			SCOPED_TRACE(fmt::format("{}, {}", c.name, hold ? "items held" : "read whole"));
			std::uint64_t cuts = 0;
			for (std::uint64_t look = 1;; ++look)
			{
				ASSERT_LT(look, 100000u) << "the reads never end";
				ReadWork work;
				work.exceedAtCall(look);
				int broken = 0;
				DcmFileFormat file;
				OFCondition const condition =
					readHoldingFrameItems(file, hold ? found : FrameItemsRange{}, 4096, [&](offile_off_t offset) {
						auto stream = std::make_unique<PromiseCounting>(bytes, offset, broken);
						stream->measureWith(work);
						return stream;
					});
				EXPECT_EQ(broken, 0) << "look " << look;
				if (!work.exceeded())
				{
					ASSERT_TRUE(condition.good()) << condition.text();
					DcmSequenceOfItems* groups = nullptr;
					ASSERT_TRUE(
						file.getDataset()->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, groups).good());
					EXPECT_EQ(groups->card(), unsigned(frames));
					EXPECT_EQ(isHeld(groups), hold);
					EXPECT_EQ(deepestCode(*file.getDataset()), "X");
					break;
				}
				++cuts;
				EXPECT_TRUE(isReadWorkRefusal(condition)) << "look " << look << ": " << condition.text();
				EXPECT_EQ(file.getDataset()->card(), 0u) << "look " << look;
			}
			// Every element and item of the object was a place to cut.
			EXPECT_GT(cuts, 40u);
		}
	}
}

} // namespace
} // namespace Vexaluma::Dicom
