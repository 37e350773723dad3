// The per-frame functional groups held encoded: every road reads them as the toolkit reads them, whatever the
// syntax and length encoding, and anything that needs them as toolkit objects gets exactly those.
#include "Support.h"

#include "Common/OwnSettings.h"
#include "Common/ProcessorTime.h"

#include <Dicom/DicomArrivedDataset.h>
#include <Dicom/DicomHeldSequence.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomSequence.h>
#include <Dicom/DicomUtils.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrss.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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
	std::string const& charset = "", std::string const& text = "FRAME", int frames = ::frames,
	std::function<void(DcmDataset&)> const& change = {})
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
	if (change)
		change(dataset);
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

// An element of VR UN holding `bytes` (the toolkit's put functions take no UN).
void insertUn(DcmItem& item, DcmTagKey const& key, std::string const& bytes)
{
	auto* element = new DcmOtherByteOtherWord(DcmTag(key, EVR_UN));
	ASSERT_TRUE(element->putUint8Array(reinterpret_cast<Uint8 const*>(bytes.data()), Uint32(bytes.size())).good());
	ASSERT_TRUE(item.insert(element, OFTrue).good());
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
			auto const same = [&reference](
								  DcmObject& read) { EXPECT_TRUE(encoded(read) == reference) << printed(read); };

			std::vector<char> const bytes = bytesOf(path);
			Vexaluma::Dicom::ArrivingFileFormat fromMemory;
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

// Frames without a place in the patient (their groups give a position but no orientation) are loaded as images of
// their own, and the record of their made-up place says what their groups state: each frame's item is parsed on its
// own for it, and the read keeps the rest held.
TEST_F(HeldFrameItems, TheRecordOfFramesWithoutAPlaceLeavesTheItemsHeld)
{
	std::string const path = m_dir.file("unplaced.dcm");
	writeEnhanced(path, EXS_LittleEndianExplicit, EET_ExplicitLength, "", "FRAME", frames, [](DcmDataset& d) {
		d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
		d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		d.putAndInsertUint16(DCM_BitsAllocated, 16);
		d.putAndInsertUint16(DCM_BitsStored, 16);
		d.putAndInsertUint16(DCM_HighBit, 15);
	});
	DatasetCache cache(0);
	std::shared_ptr<DcmDataset> const dataset = cache.loadFromFile(path);
	ASSERT_NE(dataset, nullptr);
	ASSERT_NE(heldIn(*dataset), nullptr);
	ASSERT_TRUE(heldIn(*dataset)->held());

	DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{dataset}, nullptr, {});
	std::vector<std::string> records;
	loader.registerErrorHandler([&records](Dicom::Error const& e) { records.push_back(e.message); });
	auto const sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_EQ(sets[0]->size(), frames);
	std::string const expected = fmt::format(
		"{0}/{0} images have no Image Orientation (Patient) in the file, only Image Position (Patient): they are placed "
		"at the origin, unrotated",
		frames);
	EXPECT_NE(std::find(records.begin(), records.end(), expected), records.end()) << fmt::format("{}", fmt::join(records, " | "));
	EXPECT_TRUE(heldIn(*dataset)->held());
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
		{"ASCII in a set that maps the backslash", "ISO_IR 13", "A~B",
			"A\xE2\x80\xBE"
			"B",
			false},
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

namespace {

// An entry of the confidentiality table as the library ships it.
struct Listed
{
	std::uint16_t group;
	std::uint16_t element;
	char const* action;
};

constexpr Listed currentTable[] = {
#include <Dicom/DicomConfidentialityTable.inc>
};

// The entries of the current table that the basic profile does not list.
std::vector<Listed> entriesBeyondTheBasicProfile()
{
	auto const& basic = Dicom::tagDeidentificationActionBasicProfile();
	std::vector<Listed> entries;
	for (Listed const& e : currentTable)
		if (!basic.count(Dicom::TagProxy(e.group, e.element)))
			entries.push_back(e);
	return entries;
}

// A value of the tag's VR that names the tag (text where the VR holds text); a sequence gets one item whose
// Code Meaning names it. The dictionary's VR, or LO (UI for a UID action) where the toolkit does not know the tag.
void putNamingValue(DcmItem& item, Listed const& e)
{
	DcmTag tag(e.group, e.element);
	if (tag.getEVR() == EVR_UNKNOWN || tag.getEVR() == EVR_UNKNOWN2B)
		tag.setVR(DcmVR(std::string(e.action) == "U" ? EVR_UI : EVR_LO));
	std::string const name = fmt::format("id{:04X}{:04X}", e.group, e.element);
	OFCondition status = EC_Normal;
	switch (tag.getEVR())
	{
		case EVR_SQ:
			status = itemIn(item, tag)->putAndInsertString(DCM_CodeMeaning, name.c_str());
			break;
		case EVR_OB:
			status = item.putAndInsertUint8Array(tag, reinterpret_cast<Uint8 const*>(name.data()), Uint32(name.size()));
			break;
		case EVR_UN:
			insertUn(item, tag, name);
			break;
		case EVR_US:
			status = item.putAndInsertUint16(tag, 7);
			break;
		default:
		{
			std::map<DcmEVR, std::string> const byVr = {{EVR_AE, "NODE7"}, {EVR_AS, "042Y"}, {EVR_CS, "SECRET7"},
				{EVR_DA, "19700102"}, {EVR_DS, "7.5"}, {EVR_DT, "19700102030405"}, {EVR_IS, "7"}, {EVR_TM, "030405"},
				{EVR_UI, fmt::format("1.2.826.0.1.3680043.9.7792.{}.{}", e.group, e.element)}, {EVR_PN, "Doe^" + name},
				{EVR_UR, "http://example.org/" + name}};
			auto const it = byVr.find(tag.getEVR());
			status = item.putAndInsertString(tag, it == byVr.end() ? name.c_str() : it->second.c_str());
		}
	}
	ASSERT_TRUE(status.good()) << name << ": " << status.text();
}

// The element's values as text (binary values in the toolkit's hexadecimal form); for a sequence, the Code Meaning
// of its items.
std::string valueOf(DcmElement& element)
{
	if (element.ident() != EVR_SQ)
	{
		OFString value;
		element.getOFStringArray(value);
		return value.c_str();
	}
	std::string meanings;
	auto& sequence = static_cast<DcmSequenceOfItems&>(element);
	for (unsigned long k = 0; k < sequence.card(); ++k)
	{
		OFString meaning;
		sequence.getItem(k)->findAndGetOFString(DCM_CodeMeaning, meaning);
		meanings += std::string(meaning.c_str()) + ";";
	}
	return meanings;
}

} // namespace

// Every entry of the current table that the basic profile lacks, at the top level, in the held per-frame items and
// in a sequence inside them: Strict treats each by its action as it treats the basic entries (removed, emptied, a
// dummy or a replaced UID: its value never survives), and Relaxed, which is not the standard's table, leaves them.
// The overlay rows of the table stand for every overlay group.
TEST_F(HeldFrameItems, StrictTreatsEveryEntryOfTheCurrentTableAtEveryDepthHeldItemsIncluded)
{
	std::vector<Listed> const entries = entriesBeyondTheBasicProfile();
	ASSERT_GT(entries.size(), 300u);
	std::string const path = m_dir.file("current-table.dcm");
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_SOPClassUID, UID_EnhancedMRImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7792.8.2");
		dataset.putAndInsertString(DCM_PatientID, "TABLE-PATIENT");
		dataset.putAndInsertString(DCM_Modality, "MR");
		dataset.putAndInsertString(DCM_NumberOfFrames, "2");
		dataset.putAndInsertUint16(DcmTag(0x6002, 0x0010, EVR_US), 2);
		dataset.putAndInsertString(DcmTag(0x6002, 0x4000, EVR_LT), "overlay comment naming someone");
		Uint16 const overlay[] = {0xFFFF};
		dataset.putAndInsertUint16Array(DcmTag(0x6002, 0x3000, EVR_OW), overlay, 1);
		auto* perFrame = new DcmSequenceOfItems(DCM_PerFrameFunctionalGroupsSequence);
		for (int f = 0; f < 2; ++f)
		{
			auto* group = new DcmItem();
			DcmItem* content = itemIn(*group, DCM_FrameContentSequence);
			for (Listed const& e : entries)
			{
				putNamingValue(*group, e);
				putNamingValue(*content, e);
			}
			perFrame->insert(group);
		}
		for (Listed const& e : entries)
			putNamingValue(dataset, e);
		dataset.insert(perFrame);
		std::vector<Uint16> const pixels(8, 7);
		dataset.putAndInsertString(DCM_Rows, "2");
		dataset.putAndInsertString(DCM_Columns, "2");
		dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
		DcmFileFormat file(&dataset);
		ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
	}
	std::shared_ptr<DcmDataset> const original = DatasetCache(0).loadFromFile(path);
	ASSERT_NE(original, nullptr);
	ASSERT_NE(heldIn(*original), nullptr);
	ASSERT_TRUE(heldIn(*original)->held());

	for (auto const profile : {Dicom::AnonymizationProfile::Strict, Dicom::AnonymizationProfile::Relaxed})
	{
		bool const strict = profile == Dicom::AnonymizationProfile::Strict;
		SCOPED_TRACE(strict ? "Strict" : "Relaxed");
		setProfile(profile);
		std::shared_ptr<DcmDataset> const dataset = DatasetCache(0).loadFromFile(path);
		ASSERT_NE(dataset, nullptr);
		// The items every entry was put in, here and in the original.
		auto const places = [](DcmDataset& d) {
			std::vector<std::pair<std::string, DcmItem*>> list = {{"top level", &d}};
			DcmSequenceOfItems* perFrame = nullptr;
			EXPECT_TRUE(d.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).good());
			for (unsigned long f = 0; perFrame && f < perFrame->card(); ++f)
			{
				DcmItem* group = perFrame->getItem(f);
				DcmItem* content = nullptr;
				EXPECT_TRUE(group->findAndGetSequenceItem(DCM_FrameContentSequence, content, 0).good());
				list.emplace_back("frame " + std::to_string(f), group);
				list.emplace_back("frame content " + std::to_string(f), content);
			}
			return list;
		};
		auto const treated = places(*dataset);
		auto const before = places(*original);
		ASSERT_EQ(treated.size(), 5u);
		for (std::size_t p = 0; p < treated.size(); ++p)
			for (Listed const& e : entries)
			{
				DcmTagKey const key(e.group, e.element);
				SCOPED_TRACE(treated[p].first + " " + Dicom::TagProxy(key).toString() + " " + e.action);
				DcmElement* was = nullptr;
				ASSERT_TRUE(before[p].second->findAndGetElement(key, was, OFFalse).good());
				DcmElement* element = nullptr;
				bool const present = treated[p].second->findAndGetElement(key, element, OFFalse).good();
				std::string const action = e.action;
				if (!strict)
				{
					ASSERT_TRUE(present);
					EXPECT_EQ(valueOf(*element), valueOf(*was));
					continue;
				}
				if (action == "X" || action == "X/D")
					EXPECT_FALSE(present) << valueOf(*element);
				else if (action == "X/Z" || action == "X/Z/D")
					EXPECT_TRUE(present && valueOf(*element).empty()) << (present ? valueOf(*element) : "absent");
				else if (present)
					EXPECT_NE(valueOf(*element), valueOf(*was));
				else
					EXPECT_NE(action, "U") << "a UID is replaced, never removed";
			}
		// The two per-frame times every enhanced object holds get the dummy of their VR in every item.
		for (auto const& [where, item] : treated)
			for (DcmTagKey const& key : {DCM_FrameAcquisitionDateTime, DCM_FrameReferenceDateTime})
			{
				OFString value;
				item->findAndGetOFString(key, value);
				EXPECT_EQ(std::string(value.c_str()), strict ? "20121212121212.000000" : "19700102030405") << where;
			}
		EXPECT_EQ(dataset->tagExists(DcmTagKey(0x6002, 0x3000)), !strict);
		EXPECT_EQ(dataset->tagExists(DcmTagKey(0x6002, 0x4000)), !strict);
		EXPECT_TRUE(dataset->tagExists(DcmTagKey(0x6002, 0x0010)));
	}
}

// Threads that each need the items as objects, released together by a latch: the items are parsed into the
// sequence once, in order, and their encoded copy is freed afterwards (the cache no longer counts it).
TEST_F(HeldFrameItems, ThreadsThatNeedTheItemsAtOnceParseThemOnceAndTheEncodedCopyIsFreed)
{
	constexpr int many = 3000;
	std::string const path = m_dir.file("parse-once.dcm");
	writeEnhanced(path, EXS_LittleEndianExplicit, EET_ExplicitLength, "", "FRAME", many);
	constexpr int threads = 8;
	for (int round = 0; round < 3; ++round)
	{
		SCOPED_TRACE(round);
		std::shared_ptr<DcmDataset> const dataset = DatasetCache(0).loadFromFile(path);
		ASSERT_NE(dataset, nullptr);
		HeldSequence* held = heldIn(*dataset);
		ASSERT_NE(held, nullptr);
		ASSERT_TRUE(held->held());
		EXPECT_GT(held->heldBytes(), std::size_t(many) * 100);

		std::mutex mutex;
		std::condition_variable released;
		int arrived = 0;
		std::vector<DcmItem*> first(threads, nullptr);
		std::vector<std::thread> workers;
		for (int t = 0; t < threads; ++t)
			workers.emplace_back([&, t] {
				{
					std::unique_lock<std::mutex> lock(mutex);
					if (++arrived == threads)
						released.notify_all();
					else
						released.wait(lock, [&] { return arrived == threads; });
				}
				// Each asks as a different caller of the toolkit would: for an item, for the walk, for a count.
				if (t % 3 == 0)
					first[std::size_t(t)] = held->getItem(0);
				else if (t % 3 == 1)
					first[std::size_t(t)] = static_cast<DcmItem*>(held->nextInContainer(nullptr));
				else
					first[std::size_t(t)] = held->getNumberOfValues() == unsigned(many) ? held->getItem(0) : nullptr;
			});
		for (std::thread& worker : workers)
			worker.join();
		EXPECT_FALSE(held->held());
		EXPECT_EQ(held->heldBytes(), 0u);
		ASSERT_EQ(held->card(), unsigned(many));
		for (DcmItem* item : first)
			EXPECT_EQ(item, held->getItem(0));
		std::vector<DcmItem*> const items = Dicom::itemsOf(*held);
		ASSERT_EQ(items.size(), std::size_t(many));
		for (std::size_t k = 0; k < items.size(); ++k)
		{
			DcmItem* content = nullptr;
			Uint32 index = 0;
			ASSERT_TRUE(items[k]->findAndGetSequenceItem(DCM_FrameContentSequence, content).good());
			content->findAndGetUint32(DCM_DimensionIndexValues, index, 1);
			ASSERT_EQ(index, k + 1);
		}
	}
}

// A search for an attribute that no held item holds looks through the items once: asked again (as a load asks for
// each frame), it answers without parsing them again, and the items stay held; what the items hold is still found.
// The work of many searches is bounded by a few of the first one's (without the answer kept, each search parses
// every item again: the searches of a load would grow with the square of its frames).
TEST_F(HeldFrameItems, ASearchForWhatNoItemHoldsParsesTheItemsOnce)
{
	constexpr int many = 1000;
	constexpr int searches = 200;
	std::string const path = m_dir.file("absent.dcm");
	writeEnhanced(path, EXS_LittleEndianExplicit, EET_ExplicitLength, "", "FRAME", many);
	std::shared_ptr<DcmDataset> const dataset = DatasetCache(0).loadFromFile(path);
	ASSERT_NE(dataset, nullptr);
	HeldSequence* held = heldIn(*dataset);
	ASSERT_NE(held, nullptr);
	auto search = [&](DcmTagKey const& tag) {
		DcmStack stack;
		return dataset->search(tag, stack, ESM_fromHere, OFTrue);
	};
	double const first = Vexaluma::Test::processorSecondsOf([&] { EXPECT_TRUE(search(DCM_SliceThickness).bad()); });
	double const again = Vexaluma::Test::processorSecondsOf([&] {
		for (int k = 0; k < searches; ++k)
			EXPECT_TRUE(search(DCM_SliceThickness).bad());
	});
	EXPECT_TRUE(held->held());
	EXPECT_LE(again, 10 * first + 0.01) << "first " << first << " s, " << searches << " more " << again << " s";
	EXPECT_TRUE(search(DCM_FrameComments).good());
	EXPECT_FALSE(held->held());
	EXPECT_TRUE(search(DCM_SliceThickness).bad());
}

// A value whose bytes the toolkit reads one way is read the same way whether the items are held or not: crafted
// per-frame values beside the same file as the toolkit parses it.
TEST_F(HeldFrameItems, HeldAndUnheldItemsReadAlike)
{
	dcmEnableUnknownVRConversion.set(OFTrue);
	// The bytes of Image Position (Patient) with VR DS, as explicit little endian writes them.
	std::string const position("\x20\x00\x32\x00"
							   "DS",
		6);
	struct Case
	{
		char const* name;
		std::function<void(DcmDataset&)> change; ///< before the file is written
		std::string vrBytes; ///< what the position's VR bytes become in the file ("" for as written)
	};
	auto const positionAsUn = [](DcmDataset& dataset) {
		DcmSequenceOfItems* perFrame = nullptr;
		dataset.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame);
		for (unsigned long f = 0; perFrame && f < perFrame->card(); ++f)
		{
			DcmItem* plane = itemIn(*perFrame->getItem(f), DCM_PlanePositionSequence);
			std::string value = "-1.5\\2.25\\" + std::to_string(f * 3);
			value += value.size() % 2 ? " " : "";
			delete plane->remove(DCM_ImagePositionPatient);
			insertUn(*plane, DCM_ImagePositionPatient, value);
		}
	};
	auto const privateUn = [](DcmDataset& dataset) {
		DcmItem* group = nullptr;
		dataset.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, 0);
		insertUn(*group, DcmTagKey(0x0029, 0x1003), std::string("\x01\x02\x03\x04", 4));
	};
	Case const cases[] = {
		{"as written", {}, ""},
		{"VR bytes in lower case", {}, "ds"},
		{"VR bytes that are no letters", {}, "??"},
		{"VR bytes of another case mixed", {}, "Ds"},
		{"UN for an attribute the dictionary knows", positionAsUn, ""},
		{"UN for a private attribute", privateUn, ""},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const path = m_dir.file(std::string("alike-") + c.name + ".dcm");
		writeEnhanced(path, EXS_LittleEndianExplicit, EET_ExplicitLength, "", "FRAME", frames, c.change);
		if (!c.vrBytes.empty())
		{
			std::vector<char> bytes = bytesOf(path);
			std::string text(bytes.begin(), bytes.end());
			std::size_t patched = 0;
			for (std::size_t at = text.find(position); at != std::string::npos; at = text.find(position, at + 1))
			{
				text.replace(at + 4, 2, c.vrBytes);
				++patched;
			}
			ASSERT_EQ(patched, std::size_t(frames));
			std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
		}
		std::string const reference = referenceItems(path);
		std::shared_ptr<DcmDataset> const dataset = DatasetCache(0).loadFromFile(path);
		ASSERT_NE(dataset, nullptr);
		DcmSequenceOfItems* sequence = nullptr;
		ASSERT_TRUE(dataset->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, sequence).good());
		EXPECT_TRUE(encoded(*sequence) == reference) << printed(*sequence);
	}
}
