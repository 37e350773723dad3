// The per-frame functional groups held encoded: every road reads them as the toolkit reads them, whatever the
// syntax and length encoding, and anything that needs them as toolkit objects gets exactly those.
#include "Support.h"

#include "Common/OwnSettings.h"

#include <Dicom/DicomHeldSequence.h>
#include <Dicom/DicomUtils.h>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrss.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

using namespace Vexaluma;
namespace vt = Vexaluma::Test;
using Vexaluma::Dicom::DatasetCache;
using Vexaluma::Dicom::HeldSequence;

namespace {

constexpr int frames = 5;

DcmItem* itemIn(DcmItem& parent, DcmTagKey const& sequence)
{
	DcmItem* item = nullptr;
	parent.findOrCreateSequenceItem(sequence, item, -2);
	return item;
}

// An enhanced dataset whose per-frame items hold what real ones do, and what tests the holding: nested sequences,
// text, numbers, a private element, an attribute whose VR Pixel Representation settles, and a value longer than
// what a read leaves in the file.
void writeEnhanced(std::string const& path, E_TransferSyntax syntax, E_EncodingType lengths,
	std::string const& charset = "", std::string const& text = "FRAME")
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SOPClassUID, UID_EnhancedCTImageStorage);
	dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7792.8.1");
	if (!charset.empty())
		dataset.putAndInsertString(DCM_SpecificCharacterSet, charset.c_str());
	dataset.putAndInsertString(DCM_Modality, "CT");
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 1);
	dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	auto* perFrame = new DcmSequenceOfItems(DCM_PerFrameFunctionalGroupsSequence);
	std::vector<Uint8> const longValue(6000, 0x5A);
	for (int f = 0; f < frames; ++f)
	{
		auto* group = new DcmItem();
		Uint32 const index[] = {1, Uint32(f + 1)};
		DcmItem* content = itemIn(*group, DCM_FrameContentSequence);
		content->putAndInsertUint32Array(DCM_DimensionIndexValues, index, 2);
		content->putAndInsertString(DCM_FrameComments, (text + " " + std::to_string(f)).c_str());
		itemIn(*group, DCM_PlanePositionSequence)
			->putAndInsertString(DCM_ImagePositionPatient, ("-1.5\\2.25\\" + std::to_string(f * 3)).c_str());
		DcmItem* voi = itemIn(*group, DCM_FrameVOILUTSequence);
		voi->putAndInsertString(DCM_WindowCenter, "40");
		voi->putAndInsertString(DCM_WindowWidth, "400");
		DcmItem* lut = itemIn(*voi, DCM_VOILUTSequence);
		auto* descriptor = new DcmSignedShort(DcmTag(DCM_LUTDescriptor, EVR_SS));
		Sint16 const values[] = {4, -2, 16};
		descriptor->putSint16Array(values, 3);
		lut->insert(descriptor);
		group->putAndInsertString(DcmTag(0x0029, 0x0010, EVR_LO), "HELD TEST");
		group->putAndInsertString(DcmTag(0x0029, 0x1001, EVR_LO), ("private " + std::to_string(f)).c_str());
		if (f == 1)
			group->putAndInsertUint8Array(DcmTag(0x0029, 0x1002, EVR_OB), longValue.data(), Uint32(longValue.size()));
		perFrame->insert(group);
	}
	dataset.insert(perFrame);
	std::vector<Uint16> const pixels(std::size_t(frames) * 4, 7);
	dataset.putAndInsertString(DCM_Rows, "2");
	dataset.putAndInsertString(DCM_Columns, "2");
	dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
	DcmFileFormat file(&dataset);
	OFCondition const status = file.saveFile(path.c_str(), syntax, lengths);
	ASSERT_TRUE(status.good()) << status.text();
}

std::string printed(DcmObject& object)
{
	std::ostringstream out;
	object.print(out, DCMTypes::PF_shortenLongTagValues);
	return out.str();
}

// The bytes of the object in explicit VR little endian with explicit lengths: what it holds, whatever the syntax
// and length encoding it was read from.
std::string encoded(DcmObject& object)
{
	Uint32 const length = object.calcElementLength(EXS_LittleEndianExplicit, EET_ExplicitLength);
	std::string bytes(length, '\0');
	DcmOutputBufferStream out(bytes.data(), length);
	object.transferInit();
	EXPECT_TRUE(object.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr).good());
	object.transferEnd();
	return bytes;
}

// The per-frame sequence as the toolkit reads the file (encoded), with the VRs settled as every load settles them.
std::string referenceItems(std::string const& path)
{
	DcmFileFormat file;
	EXPECT_TRUE(file.loadFile(path.c_str()).good());
	file.loadAllDataIntoMemory();
	Dicom::Utils::settleAmbiguousVrs(*file.getDataset(), std::nullopt);
	DcmSequenceOfItems* sequence = nullptr;
	EXPECT_TRUE(file.getDataset()->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, sequence).good());
	return sequence ? encoded(*sequence) : std::string();
}

HeldSequence* heldIn(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	dataset.findAndGetElement(DCM_PerFrameFunctionalGroupsSequence, element);
	return dynamic_cast<HeldSequence*>(element);
}

std::vector<char> bytesOf(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HeldFrameItems : public vt::OwnSettings
{
protected:
	vt::ScratchDir m_dir{"held-items"};
};

} // namespace

// Each syntax, with defined and undefined lengths, through the file, memory and folder roads: the items are held,
// each item parsed alone prints as the toolkit's, and so does the whole sequence once something needs it (a copy
// of the dataset, a print).
TEST_F(HeldFrameItems, EveryRoadReadsTheItemsAsTheToolkitDoes)
{
	struct Syntax
	{
		char const* name;
		E_TransferSyntax syntax;
	};
	Syntax const syntaxes[] = {{"explicit little", EXS_LittleEndianExplicit},
		{"implicit little", EXS_LittleEndianImplicit}, {"explicit big", EXS_BigEndianExplicit}};
	for (Syntax const& syntax : syntaxes)
		for (E_EncodingType const lengths : {EET_ExplicitLength, EET_UndefinedLength})
		{
			std::string const name = std::string(syntax.name) + (lengths == EET_ExplicitLength ? "" : " undefined");
			SCOPED_TRACE(name);
			std::string const folder = m_dir.file(std::to_string(int(syntax.syntax)) + "-" + std::to_string(lengths));
			std::filesystem::create_directories(folder);
			std::string const path = folder + "/enhanced.dcm";
			writeEnhanced(path, syntax.syntax, lengths);
			std::string const reference = referenceItems(path);
			ASSERT_NE(reference.find("FRAME 4"), std::string::npos);
			auto const same = [&reference](DcmObject& read) {
				EXPECT_TRUE(encoded(read) == reference) << printed(read);
			};

			std::vector<char> const bytes = bytesOf(path);
			DcmFileFormat fromMemory;
			ASSERT_TRUE(Dicom::Utils::readFromBuffer(fromMemory, bytes.data(), bytes.size()).good());
			std::shared_ptr<DcmDataset> memory(fromMemory.getAndRemoveDataset());
			DatasetCache fileCache(0), folderCache(0);
			std::vector<std::shared_ptr<DcmDataset>> const inFolder = folderCache.loadFromFolder(folder, false);
			ASSERT_EQ(inFolder.size(), 1u);
			std::pair<char const*, std::shared_ptr<DcmDataset>> const roads[] = {
				{"file", fileCache.loadFromFile(path)}, {"memory", memory}, {"folder", inFolder.front()}};
			for (auto const& [road, dataset] : roads)
			{
				SCOPED_TRACE(road);
				ASSERT_NE(dataset, nullptr);
				HeldSequence* held = heldIn(*dataset);
				ASSERT_NE(held, nullptr);
				ASSERT_TRUE(held->held());
				EXPECT_EQ(held->card(), unsigned(frames));
				DcmSequenceOfItems plain(DCM_PerFrameFunctionalGroupsSequence);
				for (std::size_t k = 0; k < frames; ++k)
				{
					std::unique_ptr<DcmItem> item = held->parseItem(k);
					ASSERT_NE(item, nullptr);
					ASSERT_TRUE(plain.append(item.release()).good());
				}
				same(plain);
				EXPECT_TRUE(held->held());

				DcmDataset copy(*dataset);
				DcmSequenceOfItems* copied = nullptr;
				ASSERT_TRUE(copy.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, copied).good());
				same(*copied);
				EXPECT_FALSE(held->held());
				same(*held);
			}
		}
}

// Text that a conversion to UTF-8 changes, or a character set of an item's own, is not held: it is read and
// converted as before.
TEST_F(HeldFrameItems, TextThatAConversionChangesIsConvertedAsBefore)
{
	struct Case
	{
		char const* name;
		std::string charset;
		std::string text; // as written
		std::string expected; // as read
		bool held;
	};
	Case const cases[] = {
		{"ASCII without a character set", "", "FRAME", "FRAME", true},
		{"ASCII in Latin-1", "ISO_IR 100", "FRAME", "FRAME", true},
		{"Latin-1 text", "ISO_IR 100", "M\xFCller", "M\xC3\xBCller", false},
		{"ASCII in a set that maps the backslash", "ISO_IR 13", "A~B", "A\xE2\x80\xBE" "B", false},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const path = m_dir.file(std::string("text-") + c.name + ".dcm");
		writeEnhanced(path, EXS_LittleEndianExplicit, EET_ExplicitLength, c.charset, c.text);
		DatasetCache cache(0);
		std::shared_ptr<DcmDataset> const dataset = cache.loadFromFile(path);
		ASSERT_NE(dataset, nullptr);
		HeldSequence* held = heldIn(*dataset);
		EXPECT_EQ(held != nullptr && held->held(), c.held);
		DcmItem* group = nullptr;
		ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, 2).good());
		DcmItem* content = nullptr;
		ASSERT_TRUE(group->findAndGetSequenceItem(DCM_FrameContentSequence, content).good());
		OFString comments;
		content->findAndGetOFString(DCM_FrameComments, comments);
		EXPECT_EQ(std::string(comments.c_str()), c.expected + " 2");
	}
}

// Readers that parse held items one at a time and one that needs them all, on threads at once: every reader gets
// the items, the sequence is parsed once.
TEST_F(HeldFrameItems, ReadersOnThreadsAtOnceEachGetTheItems)
{
	std::string const path = m_dir.file("threads.dcm");
	writeEnhanced(path, EXS_LittleEndianExplicit, EET_UndefinedLength);
	DatasetCache cache(0);
	std::shared_ptr<DcmDataset> const dataset = cache.loadFromFile(path);
	ASSERT_NE(dataset, nullptr);
	HeldSequence* held = heldIn(*dataset);
	ASSERT_NE(held, nullptr);
	constexpr int readers = 4;
	// Every thread waits until all have started, so that they meet the held sequence at once.
	std::mutex mutex;
	std::condition_variable all;
	int waiting = 0;
	auto const arriveAndWait = [&] {
		std::unique_lock<std::mutex> lock(mutex);
		if (++waiting == readers + 1)
			all.notify_all();
		else
			all.wait(lock, [&] { return waiting == readers + 1; });
	};
	std::vector<int> parsed(readers, 0);
	std::vector<std::thread> threads;
	for (int r = 0; r < readers; ++r)
		threads.emplace_back([&, r] {
			arriveAndWait();
			// A reader that finds the items parsed into the sequence meanwhile has them there (the toolkit's item
			// list is not for walks on several threads at once: the sequence is looked at after the join).
			for (std::size_t k = 0; k < frames; ++k)
				if (held->parseItem(k) || !held->held())
					++parsed[std::size_t(r)];
		});
	DcmItem* last = nullptr;
	threads.emplace_back([&] {
		arriveAndWait();
		last = held->getItem(frames - 1);
	});
	for (std::thread& thread : threads)
		thread.join();
	EXPECT_NE(last, nullptr);
	for (int count : parsed)
		EXPECT_EQ(count, frames);
	for (unsigned long k = 0; k < frames; ++k)
		EXPECT_NE(held->getItem(k), nullptr);
	EXPECT_FALSE(held->held());
}
