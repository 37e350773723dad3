// What the loaded datasets hold: text converted to UTF-8 as pydicom decodes it, and attributes stored as UN
// read with their dictionary VR.
#include "Support.h"

#include "Common/DicomTestSupport.h"

#include <Dicom/DicomElement.h>

#include <VexalumaFramework/Core/String.h>

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <gtest/gtest.h>

#include <vector>
#include <map>

using namespace Vexaluma;
namespace vt = Vexaluma::Test;
using Vexaluma::Dicom::DatasetCache;

namespace {

// File name -> every person name of the file (sequence items included, in the order of the dataset), as
// pydicom decodes them; component groups joined by "=".
std::map<std::string, std::string> pydicomPersonNames(std::string const& folder)
{
	std::string const script = R"(
import glob, os, sys, pydicom
for p in sorted(glob.glob(os.path.join(sys.argv[1], '*.dcm'))):
    ds = pydicom.dcmread(p)
    names = ['='.join(e.value.components) for e in ds.iterall() if e.VR == 'PN' and e.value is not None and e.VM == 1]
    sys.stdout.buffer.write((os.path.basename(p) + '\t' + '|'.join(names) + '\n').encode('utf-8'))
)";
	std::map<std::string, std::string> names;
	for (std::string const& line : String::split(vt::runPython(script, {folder}), "\n", String::SkipEmpty))
	{
		std::size_t const tab = line.find('\t');
		if (tab != std::string::npos)
			names[line.substr(0, tab)] = line.substr(tab + 1);
	}
	return names;
}

// The same from a loaded dataset. Empty trailing component groups are dropped, as pydicom drops them.
void collectPersonNames(DcmItem& item, std::vector<std::string>& names)
{
	for (unsigned long i = 0; i < item.card(); ++i)
	{
		DcmElement* element = item.getElement(i);
		if (element->ident() == EVR_PN && element->getVM() == 1)
		{
			OFString value;
			element->getOFStringArray(value);
			std::string text = value.c_str();
			while (!text.empty() && text.back() == '=')
				text.pop_back();
			names.push_back(text);
		}
		else if (element->ident() == EVR_SQ)
		{
			auto* sequence = static_cast<DcmSequenceOfItems*>(element);
			for (unsigned long k = 0; k < sequence->card(); ++k)
				collectPersonNames(*sequence->getItem(k), names);
		}
	}
}

std::string personNames(DcmDataset& dataset)
{
	std::vector<std::string> names;
	collectPersonNames(dataset, names);
	std::string joined;
	for (std::size_t i = 0; i < names.size(); ++i)
		joined += (i ? "|" : "") + names[i];
	return joined;
}

std::string baseName(std::string const& path)
{
	return path.substr(path.rfind('/') + 1);
}

TEST(DatasetCacheContent, PersonNamesAreDecodedAsPydicomDecodesThemOnBothRoads)
{
	std::string const folder = vt::dataPath("pydicom/charset_files");
	auto const expected = pydicomPersonNames(folder);
	ASSERT_GE(expected.size(), 17u);

	// The file road.
	{
		DatasetCache cache(0);
		vt::Records records(cache);
		for (auto const& [name, patientName] : expected)
		{
			SCOPED_TRACE(name);
			auto const dataset = cache.loadFromFile(folder + "/" + name);
			ASSERT_TRUE(dataset);
			EXPECT_EQ(personNames(*dataset), patientName);
		}
		for (auto const& e : records.all())
			ADD_FAILURE() << e.message;
	}
	// The folder road.
	{
		DatasetCache cache(0);
		vt::Records records(cache);
		std::vector<std::string> fileNames;
		auto const datasets = cache.loadFromFolder(folder, false, &fileNames);
		ASSERT_EQ(datasets.size(), expected.size());
		for (std::size_t i = 0; i < datasets.size(); ++i)
		{
			SCOPED_TRACE(fileNames[i]);
			EXPECT_EQ(personNames(*datasets[i]), expected.at(baseName(fileNames[i])));
		}
		for (auto const& e : records.all())
			ADD_FAILURE() << e.message;
	}
}

// Rewrites every attribute of the file's main dataset, sequences aside, as explicit VR UN with its bytes as
// stored (as some converters do).
void rewriteAsUn(std::string const& from, std::string const& to)
{
	std::string const script = R"(
import sys, pydicom
from pydicom.dataelem import RawDataElement
ds = pydicom.dcmread(sys.argv[1])
assert not ds.is_implicit_VR and ds.is_little_endian
for tag in list(ds.keys()):
    raw = ds._dict[tag]
    if isinstance(raw, RawDataElement) and raw.VR not in ('SQ', 'UN') and raw.length != 0xFFFFFFFF:
        ds._dict[tag] = raw._replace(VR='UN')
ds.save_as(sys.argv[2], write_like_original=True)
)";
	int exitCode = -1;
	vt::runPython(script, {from, to}, &exitCode);
	ASSERT_EQ(exitCode, 0);
	// The copy must really hold UN: dcmdump, which keeps UN as it is by default, says so.
	std::string const dump =
		vt::runCommand("dcmdump +P RescaleIntercept +P PixelSpacing " + vt::shellQuote(to) + " 2>/dev/null");
	ASSERT_NE(dump.find(" UN "), std::string::npos) << dump;
}

TEST(DatasetCacheContent, AttributesStoredAsUnReadLikeTheOriginals)
{
	vt::ScratchDir dir("cache-un");
	for (char const* name : {"CT_small.dcm", "MR_small.dcm"})
	{
		SCOPED_TRACE(name);
		std::string const original = vt::pydicomFile(name);
		std::string const copy = dir.file(std::string("un_") + name);
		rewriteAsUn(original, copy);

		DatasetCache cache(64);
		auto const a = cache.loadFromFile(original, nullptr, true);
		auto const b = cache.loadFromFile(copy, nullptr, true);
		ASSERT_TRUE(a && b);
		std::size_t compared = 0;
		for (unsigned long i = 0; i < a->card(); ++i)
		{
			DcmElement* expected = a->getElement(i);
			if (expected->ident() == EVR_SQ)
				continue;
			DcmElement* actual = nullptr;
			ASSERT_TRUE(b->findAndGetElement(expected->getTag(), actual, OFFalse).good())
				<< expected->getTag().toString();
			SCOPED_TRACE(expected->getTag().toString().c_str());
			EXPECT_EQ(DcmVR(actual->getVR()).getVRName(), std::string(DcmVR(expected->getVR()).getVRName()));
			ASSERT_EQ(actual->getLength(), expected->getLength());
			if (expected->getTag() == DCM_PixelData)
			{
				std::vector<char> x(expected->getLength()), y(actual->getLength());
				ASSERT_TRUE(expected->getPartialValue(x.data(), 0, Uint32(x.size())).good());
				ASSERT_TRUE(actual->getPartialValue(y.data(), 0, Uint32(y.size())).good());
				EXPECT_TRUE(x == y);
			}
			else
			{
				OFString x, y;
				expected->getOFStringArray(x);
				actual->getOFStringArray(y);
				EXPECT_EQ(std::string(y.c_str()), std::string(x.c_str()));
			}
			++compared;
		}
		EXPECT_GT(compared, 30u);
		for (DcmTagKey const& tag :
			{DCM_RescaleIntercept, DCM_RescaleSlope, DCM_PixelSpacing, DCM_ImagePositionPatient})
		{
			if (a->tagExists(tag))
			{
				EXPECT_EQ(vt::textOf(*b, tag), vt::textOf(*a, tag));
			}
		}
	}
}

} // namespace

namespace {

// GB18030 declared beside another set (which GB18030 does not allow): the text is read as GB18030 once, with
// one record, and the dataset then declares UTF-8, so that reading the name (as the loader does) does not
// convert it again.
TEST(DatasetCacheContent, Gb18030WithCodeExtensionsIsReadAsGb18030Once)
{
	vt::ScratchDir dir("cache-gb18030");
	std::string const path = dir.file("gb.dcm");
	{
		DcmFileFormat file;
		DcmDataset* dataset = file.getDataset();
		dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
		dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.18030.1");
		dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO 2022 IR 6\\GB18030");
		dataset->putAndInsertString(DCM_PatientName, "Wang^XiaoDong=\xcd\xf5^\xd0\xa1\xb6\xab");
		ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
	}
	std::string const expected = "Wang^XiaoDong=\xe7\x8e\x8b^\xe5\xb0\x8f\xe4\xb8\x9c"; // 王^小东 in UTF-8

	for (bool folder : {false, true})
	{
		SCOPED_TRACE(folder ? "folder" : "file");
		DatasetCache cache(0);
		vt::Records records(cache);
		std::shared_ptr<DcmDataset> const dataset = vt::loadOneFile(cache, dir.path(), path, folder);
		ASSERT_TRUE(dataset);
		EXPECT_EQ(vt::textOf(*dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
		EXPECT_EQ(
			Dicom::Element<std::string>(*dataset, DCM_PatientName, Dicom::ElementBase::Mandatory).value(), expected);
		EXPECT_EQ(vt::textOf(*dataset, DCM_PatientName), expected);
		auto const all = records.all();
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(all[0].message,
			"File " + path +
				" not conforming to DICOM standard: character set GB18030 doesn't support code extensions.");
	}
}

// The same, with sequence items: an item that declares a set of its own is read in that set, one that declares
// none in GB18030 as the dataset is, and every item that declared a set declares UTF-8 afterwards.
TEST(DatasetCacheContent, Gb18030WithCodeExtensionsReadsNestedItemsInTheirOwnSets)
{
	struct Item
	{
		char const* charset; ///< nullptr: none of its own
		char const* stored;
		char const* read;
	};
	Item const items[] = {
		{"ISO_IR 100", "M\xfcller^J\xfcrgen", "M\xc3\xbcller^J\xc3\xbcrgen"},
		{"ISO_IR 192", "M\xc3\xbcller", "M\xc3\xbcller"},
		{"ISO_IR 126", "\xe1\xe2", "\xce\xb1\xce\xb2"}, // alpha, beta
		{nullptr, "\xcd\xf5^\xd0\xa1", "\xe7\x8e\x8b^\xe5\xb0\x8f"}, // in GB18030, as the dataset
	};
	vt::ScratchDir dir("cache-gb18030-nested");
	std::string const path = dir.file("gb.dcm");
	{
		DcmFileFormat file;
		DcmDataset* dataset = file.getDataset();
		dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
		dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.18030.2");
		dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO 2022 IR 6\\GB18030");
		dataset->putAndInsertString(DCM_PatientName, "\xcd\xf5");
		for (Item const& i : items)
		{
			DcmItem* item = nullptr;
			ASSERT_TRUE(dataset->findOrCreateSequenceItem(DCM_OtherPatientIDsSequence, item, -2).good());
			if (i.charset)
				item->putAndInsertString(DCM_SpecificCharacterSet, i.charset);
			item->putAndInsertString(DCM_PatientName, i.stored);
		}
		ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
	}
	for (bool folder : {false, true})
	{
		SCOPED_TRACE(folder ? "folder" : "file");
		DatasetCache cache(0);
		vt::Records records(cache);
		std::shared_ptr<DcmDataset> const dataset = vt::loadOneFile(cache, dir.path(), path, folder);
		ASSERT_TRUE(dataset);
		EXPECT_EQ(vt::textOf(*dataset, DCM_PatientName), "\xe7\x8e\x8b");
		for (std::size_t k = 0; k < std::size(items); ++k)
		{
			SCOPED_TRACE(k);
			DcmItem* item = nullptr;
			ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_OtherPatientIDsSequence, item, int(k)).good());
			OFString name;
			item->findAndGetOFStringArray(DCM_PatientName, name);
			EXPECT_EQ(std::string(name.c_str()), items[k].read);
			OFString declared;
			item->findAndGetOFStringArray(DCM_SpecificCharacterSet, declared, OFFalse);
			EXPECT_EQ(std::string(declared.c_str()), items[k].charset ? "ISO_IR 192" : "");
		}
		auto const all = records.all();
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(all[0].code, Dicom::Error::TextReadAsLatin1);
	}
}

// Files that declare no character set: plain ASCII text ends up declared as UTF-8 and unchanged, as the
// toolkit's own conversion leaves it; bytes above 0x7F are read as Latin-1, with a record, on both roads.
TEST(DatasetCacheContent, TextWithoutDeclaredCharacterSetOnBothRoads)
{
	struct Case
	{
		char const* file;
		std::string name; ///< Patient Name as stored
		std::string expected; ///< Patient Name as loaded (Latin-1 stays as stored: element reads decode it)
		bool latin1Record;
	};
	Case const cases[] = {
		{"ascii.dcm", "Plain^Name ~ \x7f", "Plain^Name ~ \x7f", false},
		{"latin1.dcm", "M\xfcller^J\xe9r\xf4me", "M\xfcller^J\xe9r\xf4me", true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.file);
		vt::ScratchDir dir("cache-nocharset");
		std::string const path = dir.file(c.file);
		{
			DcmFileFormat file;
			DcmDataset* dataset = file.getDataset();
			dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
			dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.646.1");
			dataset->putAndInsertString(DCM_PatientName, c.name.c_str());
			dataset->putAndInsertString(DCM_StudyDescription, "Head\\Neck");
			DcmItem* item = nullptr;
			ASSERT_TRUE(dataset->findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, item, -2).good());
			item->putAndInsertString(DCM_CodeMeaning, "Plain meaning");
			ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
		}

		DatasetCache fileCache(0);
		vt::Records fileRecords(fileCache);
		std::shared_ptr<DcmDataset> const viaFile = fileCache.loadFromFile(path);
		DatasetCache folderCache(0);
		vt::Records folderRecords(folderCache);
		auto const viaFolder = folderCache.loadFromFolder(dir.path(), false);
		ASSERT_TRUE(viaFile);
		ASSERT_EQ(viaFolder.size(), 1u);

		for (DcmDataset* loaded : {viaFile.get(), viaFolder[0].get()})
		{
			EXPECT_EQ(vt::textOf(*loaded, DCM_PatientName), c.expected);
			EXPECT_EQ(vt::textOf(*loaded, DCM_StudyDescription), "Head\\Neck");
			DcmItem* item = nullptr;
			ASSERT_TRUE(loaded->findAndGetSequenceItem(DCM_ConceptNameCodeSequence, item, 0).good());
			OFString meaning;
			item->findAndGetOFString(DCM_CodeMeaning, meaning);
			EXPECT_EQ(std::string(meaning.c_str()), "Plain meaning");
		}
		if (!c.latin1Record)
		{
			// What the toolkit's conversion leaves, declaration and text alike.
			std::shared_ptr<DcmDataset> const reference = vt::loadDataset(path);
			ASSERT_TRUE(reference->convertToUTF8().good());
			EXPECT_EQ(vt::textOf(*reference, DCM_SpecificCharacterSet), "ISO_IR 192");
			for (DcmDataset* loaded : {viaFile.get(), viaFolder[0].get()})
			{
				EXPECT_EQ(vt::textOf(*loaded, DCM_SpecificCharacterSet), "ISO_IR 192");
				EXPECT_EQ(vt::serialise(*loaded), vt::serialise(*reference));
			}
		}
		for (auto const* records : {&fileRecords, &folderRecords})
		{
			std::vector<std::string> messages;
			for (auto const& e : records->all())
				messages.push_back(e.message);
			EXPECT_EQ(messages,
				c.latin1Record ? std::vector<std::string>{"Cannot convert " + path +
									 " to UTF8. Assuming Latin1 character encoding."}
							   : std::vector<std::string>{});
			for (auto const& e : records->all())
				EXPECT_EQ(e.code, Dicom::Error::TextReadAsLatin1);
		}
	}
}

} // namespace
