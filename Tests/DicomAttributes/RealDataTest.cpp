// Elements over pydicom's test files; expected values come from pydicom at test time.
#include "Common/TestData.h"

#include "Dicom/DicomElement.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using nlohmann::json;

namespace {

json pydicom(std::string const& script, std::vector<std::string> const& args)
{
	int rc = -1;
	std::string const out = Vexaluma::Test::runPython(script, args, &rc);
	EXPECT_EQ(rc, 0) << out;
	return json::parse(out);
}

std::unique_ptr<DcmFileFormat> load(std::string const& path)
{
	auto file = std::make_unique<DcmFileFormat>();
	OFCondition const condition = file->loadFile(path.c_str());
	EXPECT_TRUE(condition.good()) << path << ": " << condition.text();
	return file;
}

std::string charsetOf(DcmItem& item)
{
	OFString value;
	item.findAndGetOFStringArray(DCM_SpecificCharacterSet, value);
	return value.c_str();
}

} // namespace

TEST(RealData, ImageAttributesEqualPydicom)
{
	static char const* const script = R"(
import json, sys, pydicom
def num(v): return None if v is None else float(v)
out = {}
for path in sys.argv[1:]:
    ds = pydicom.dcmread(path)
    g = ds.get
    out[path] = {
        'Rows': g('Rows'), 'Columns': g('Columns'), 'BitsAllocated': g('BitsAllocated'),
        'InstanceNumber': None if g('InstanceNumber') is None else int(g('InstanceNumber')),
        'RescaleIntercept': num(g('RescaleIntercept')), 'SliceThickness': num(g('SliceThickness')),
        'PixelSpacing': [float(v) for v in g('PixelSpacing')],
        'ImagePositionPatient': [float(v) for v in g('ImagePositionPatient')],
        'ImageOrientationPatient': [float(v) for v in g('ImageOrientationPatient')],
        'ImageType': list(g('ImageType')), 'PatientName': str(g('PatientName')), 'Modality': g('Modality')}
print(json.dumps(out))
)";
	std::vector<std::string> paths;
	for (char const* name : {"CT_small.dcm", "MR_small.dcm", "MR_small_implicit.dcm", "MR_small_bigendian.dcm"})
		paths.push_back(Vexaluma::Test::pydicomFile(name));
	json const expected = pydicom(script, paths);

	for (std::string const& path : paths)
	{
		SCOPED_TRACE(path);
		json const& e = expected.at(path);
		auto file = load(path);
		DcmDataset& ds = *file->getDataset();
		EXPECT_EQ(Element<int>(ds, DCM_Rows, ElementBase::Mandatory).value(), e["Rows"].get<int>());
		EXPECT_EQ(Element<int>(ds, DCM_Columns, ElementBase::Mandatory).value(), e["Columns"].get<int>());
		EXPECT_EQ(Element<int>(ds, DCM_BitsAllocated, ElementBase::Mandatory).value(), e["BitsAllocated"].get<int>());
		EXPECT_EQ(Element<int>(ds, DCM_InstanceNumber, ElementBase::Mandatory).value(), e["InstanceNumber"].get<int>());
		Element<double> intercept(ds, DCM_RescaleIntercept, ElementBase::Conditional);
		if (e["RescaleIntercept"].is_null())
			EXPECT_FALSE(intercept.exists());
		else
			EXPECT_EQ(intercept.value(), e["RescaleIntercept"].get<double>());
		EXPECT_EQ(
			Element<double>(ds, DCM_SliceThickness, ElementBase::Mandatory).value(), e["SliceThickness"].get<double>());
		auto const spacing = e["PixelSpacing"].get<std::vector<double>>();
		Element<Eigen::Vector2d> pixelSpacing(ds, DCM_PixelSpacing, ElementBase::Mandatory);
		EXPECT_TRUE(pixelSpacing.isValid());
		EXPECT_EQ(pixelSpacing.value(), Eigen::Vector2d(spacing[0], spacing[1]));
		EXPECT_EQ(Element<std::vector<double>>(ds, DCM_ImagePositionPatient, ElementBase::Mandatory).value(),
			e["ImagePositionPatient"].get<std::vector<double>>());
		EXPECT_EQ(Element<std::vector<double>>(ds, DCM_ImageOrientationPatient, ElementBase::Mandatory).value(),
			e["ImageOrientationPatient"].get<std::vector<double>>());
		EXPECT_EQ(Element<std::vector<std::string>>(ds, DCM_ImageType, ElementBase::Mandatory).value(),
			e["ImageType"].get<std::vector<std::string>>());
		EXPECT_EQ(Element<std::string>(ds, DCM_PatientName, ElementBase::Mandatory).value(),
			e["PatientName"].get<std::string>());
		EXPECT_EQ(int(Element<Data::Modality>(ds, DCM_Modality, ElementBase::Mandatory).value()),
			e["Modality"].get<std::string>() == "CT" ? 2 : 3);
	}
}

// Every name of pydicom's character-set files, top level and inside sequence items, as pydicom decodes it;
// the converted dataset declares UTF-8, reads the same a second time, and pydicom reads the saved file alike.
TEST(RealData, CharacterSetsEqualPydicom)
{
	// pydicom's decoding, keeping the trailing empty component groups that its str() drops.
	static char const* const script = R"(
import json, sys, pydicom
def name(ds):
    pn = ds.PatientName
    groups = len(pn.original_string.split(b'='))
    return '='.join(pn.components) + '=' * max(0, groups - len(pn.components))
out = {}
for path in sys.argv[1:]:
    ds = pydicom.dcmread(path)
    nested = []
    for el in ds:
        if el.VR == 'SQ':
            for item in el.value:
                if 'PatientName' in item: nested.append(name(item))
    out[path] = {'top': name(ds) if 'PatientName' in ds else None, 'nested': nested}
print(json.dumps(out))
)";
	std::vector<std::string> paths;
	for (char const* name : {"chrArab", "chrFren", "chrFrenMulti", "chrGerm", "chrGreek", "chrH31", "chrH32", "chrHbrw",
			 "chrI2", "chrJapMulti", "chrJapMultiExplicitIR6", "chrKoreanMulti", "chrRuss", "chrSQEncoding",
			 "chrSQEncoding1", "chrX1", "chrX2"})
		paths.push_back(Vexaluma::Test::dataPath(std::string("pydicom/charset_files/") + name + ".dcm"));
	json const expected = pydicom(script, paths);
	std::string const scratch = Vexaluma::Test::makeScratchDir("charsets");

	std::vector<std::string> saved;
	json savedExpected;
	for (std::string const& path : paths)
	{
		SCOPED_TRACE(path);
		json const& e = expected.at(path);
		auto file = load(path);
		DcmDataset& ds = *file->getDataset();
		if (!e["top"].is_null())
		{
			Element<std::string> name(ds, DCM_PatientName, ElementBase::Mandatory);
			EXPECT_EQ(name.value(), e["top"].get<std::string>());
			EXPECT_EQ(name.value(), e["top"].get<std::string>()); // no second conversion
			EXPECT_EQ(Element<QString>(ds, DCM_PatientName, ElementBase::Mandatory).value().toStdString(),
				e["top"].get<std::string>());
		}
		std::vector<std::string> nested;
		for (unsigned long i = 0; i < ds.card(); ++i)
		{
			auto* sequence = dynamic_cast<DcmSequenceOfItems*>(ds.getElement(i));
			for (unsigned long k = 0; sequence && k < sequence->card(); ++k)
			{
				Element<std::string> name(*sequence->getItem(k), DCM_PatientName, ElementBase::Mandatory);
				if (name.exists())
					nested.push_back(name.value());
			}
		}
		EXPECT_EQ(nested, e["nested"].get<std::vector<std::string>>());

		if (!e["top"].is_null())
		{
			EXPECT_EQ(charsetOf(ds), "ISO_IR 192");
			std::string const out = scratch + "/" + std::to_string(saved.size()) + ".dcm";
			ASSERT_TRUE(file->saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
			saved.push_back(out);
			savedExpected[out] = e;
		}
	}
	json const reread = pydicom(script, saved);
	for (std::string const& out : saved)
		EXPECT_EQ(reread.at(out)["top"], savedExpected[out]["top"]) << out;
}

// Text inside sequence items takes the character set of the enclosing dataset (or the item's own).
TEST(RealData, NestedItemsUseTheCharacterSetInForce)
{
	std::string const jerome = "J\xc3\xa9r\xc3\xb4me \xc3\x84neas"; // UTF-8
	std::string const jeromeLatin1 = "J\xe9r\xf4me \xc4neas";

	struct Case
	{
		char const* rootCharset; // nullptr: none declared
		char const* itemCharset;
		std::string stored;
		std::string expected;
		char const* rootAfter;
	};
	Case const cases[] = {
		{"ISO_IR 192", nullptr, jerome, jerome, "ISO_IR 192"}, // UTF-8 text is not converted again
		{"ISO_IR 100", nullptr, jeromeLatin1, jerome, "ISO_IR 192"}, // inherited Latin-1, converted from the root
		{"ISO_IR 192", "ISO_IR 100", jeromeLatin1, jerome, "ISO_IR 192"}, // the item's own set wins
		{nullptr, nullptr, jeromeLatin1, jerome, ""}, // nothing declared: read as Latin-1, nothing changed
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(std::string(c.rootCharset ? c.rootCharset : "none") + " / " +
			(c.itemCharset ? c.itemCharset : "inherited"));
		DcmDataset ds;
		if (c.rootCharset)
			ds.putAndInsertString(DCM_SpecificCharacterSet, c.rootCharset);
		DcmItem* item = nullptr;
		ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, item, -2).good());
		if (c.itemCharset)
			item->putAndInsertString(DCM_SpecificCharacterSet, c.itemCharset);
		item->putAndInsertString(DCM_CodeMeaning, c.stored.c_str());
		Element<std::string> meaning(*item, DCM_CodeMeaning, ElementBase::Mandatory);
		EXPECT_EQ(meaning.value(), c.expected);
		EXPECT_EQ(meaning.value(), c.expected);
		EXPECT_EQ(charsetOf(ds), c.rootAfter);
	}

	// Converting the dataset for a top-level read keeps an item's own character set for that item.
	{
		DcmDataset ds;
		ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
		ds.putAndInsertString(DCM_PatientName, jeromeLatin1.c_str());
		DcmItem* item = nullptr;
		ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, item, -2).good());
		item->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 144");
		item->putAndInsertString(DCM_CodeMeaning, "\xcb\xee\xdd"); // Cyrillic in ISO 8859-5
		EXPECT_EQ(Element<std::string>(ds, DCM_PatientName, ElementBase::Mandatory).value(), jerome);
		EXPECT_EQ(
			Element<std::string>(*item, DCM_CodeMeaning, ElementBase::Mandatory).value(), "\xd0\xab\xd1\x8e\xd0\xbd");
	}

	// A pure ASCII dataset is left exactly as it was.
	DcmFileFormat file;
	DcmDataset& ds = *file.getDataset();
	ds.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
	ds.putAndInsertString(DCM_PatientName, "Plain^Name");
	ds.putAndInsertString(DCM_StudyDescription, "ascii");
	std::string const scratch = Vexaluma::Test::makeScratchDir("ascii");
	// The first save completes the file meta information; the second is the reference.
	ASSERT_TRUE(file.saveFile((scratch + "/before.dcm").c_str(), EXS_LittleEndianExplicit).good());
	ASSERT_TRUE(file.saveFile((scratch + "/before.dcm").c_str(), EXS_LittleEndianExplicit).good());
	EXPECT_EQ(Element<std::string>(ds, DCM_PatientName, ElementBase::Mandatory).value(), "Plain^Name");
	EXPECT_EQ(Element<QString>(ds, DCM_PatientName, ElementBase::Mandatory).value(), QString("Plain^Name"));
	ASSERT_TRUE(file.saveFile((scratch + "/after.dcm").c_str(), EXS_LittleEndianExplicit).good());
	int rc = -1;
	Vexaluma::Test::runCommand("cmp -s " + scratch + "/before.dcm " + scratch + "/after.dcm", &rc);
	EXPECT_EQ(rc, 0);
}

// A seven-bit value needs no conversion, so reading it leaves a dataset in another character set as it
// was; values whose bytes mean something else in the declared set are still converted.
TEST(RealData, SevenBitValuesAreReadAsTheyStandWhereTheyMeanTheSame)
{
	{
		DcmDataset ds;
		ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
		ds.putAndInsertString(DCM_PatientName, "M\xfcller");
		ds.putAndInsertString(DCM_StudyDescription, "Head and neck");
		EXPECT_EQ(Element<std::string>(ds, DCM_StudyDescription, ElementBase::Mandatory).value(), "Head and neck");
		OFString stored;
		ds.findAndGetOFString(DCM_PatientName, stored);
		EXPECT_EQ(std::string(stored.c_str()), "M\xfcller"); // not converted by the seven-bit read
		EXPECT_EQ(charsetOf(ds), "ISO_IR 100");
		EXPECT_EQ(Element<std::string>(ds, DCM_PatientName, ElementBase::Mandatory).value(), "M\xc3\xbcller");
		EXPECT_EQ(charsetOf(ds), "ISO_IR 192");
	}

	// In JIS X 0201 (ISO_IR 13) 0x5C is the yen sign and 0x7E the overline: seven-bit bytes that the toolkit
	// converts; our reads must give what its conversion gives, also when nothing else in the dataset has
	// eight bits.
	struct Case
	{
		char const* what;
		char const* charset;
		DcmTagKey tag;
		std::string stored;
		std::string other; ///< another value of the dataset (Patient Name), or empty
	};
	Case const cases[] = {
		{"yen sign in a long text", "ISO_IR 13", DCM_PatientComments, "price \x5c 100", ""},
		{"overline in a long string", "ISO_IR 13", DCM_StudyDescription, "A~B", ""},
		{"beside half-width katakana", "ISO_IR 13", DCM_StudyDescription, "A~B", "\xbc\xdd\xc9\xb3"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		DcmDataset ds;
		ds.putAndInsertString(DCM_SpecificCharacterSet, c.charset);
		ds.putAndInsertString(c.tag, c.stored.c_str());
		if (!c.other.empty())
			ds.putAndInsertString(DCM_PatientName, c.other.c_str());
		DcmDataset reference(ds);
		ASSERT_TRUE(reference.convertToUTF8().good());
		OFString expected;
		ASSERT_TRUE(reference.findAndGetOFString(c.tag, expected).good());
		ASSERT_NE(std::string(expected.c_str()), c.stored); // the toolkit does convert these bytes
		EXPECT_EQ(Element<std::string>(ds, c.tag, ElementBase::Mandatory).value(), expected.c_str());
	}
}

// A dataset with one text its character set does not define (an undefined byte among NULs and control
// characters) and one text that decodes. Nothing is converted until every text decodes: each value is read
// once, from its stored bytes, as Latin-1 with a record, never converted a second time after a conversion that
// stopped part-way; the dataset keeps its character set.
TEST(RealData, TextThatDoesNotDecodeLeavesEveryValueAsStored)
{
	struct Case
	{
		char const* charset;
		std::string decodes; ///< a valid text beyond seven bits, Patient Name
		std::string undefined; ///< holds a byte the set does not define, Patient Comments
	};
	std::string const noise("\x00\x01\x1f\x7f", 4);
	Case const cases[] = {
		{"ISO_IR 126", "\xe1\xe2", "A\xae" + noise},
		{"ISO_IR 126", "\xe1\xe2", noise + "\xd2\xff"},
		{"ISO_IR 127", "\xc7\xc8", "\xa1" + noise},
		{"ISO_IR 138", "\xe0\xe1", "\xbf" + noise},
		{"ISO_IR 109", "\xe0\xe8", "\xa5" + noise},
		{"ISO_IR 166", "\xa1\xa2", "\xdb" + noise},
		{"ISO_IR 13", "\xb1\xb2", "\xe0" + noise},
		{"ISO 2022 IR 6\\ISO 2022 IR 126", "\x1b-F\xe1\xe2", "\x1b-F\xae" + noise},
	};
	auto const latin1 = [](std::string const& bytes) {
		std::string text;
		for (unsigned char c : bytes)
			if (c < 0x80)
				text.push_back(char(c));
			else
			{
				text.push_back(char(0xc0 | (c >> 6)));
				text.push_back(char(0x80 | (c & 0x3f)));
			}
		return text;
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.charset);
		DcmDataset ds;
		ds.putAndInsertString(DCM_SpecificCharacterSet, c.charset);
		ds.putAndInsertString(DCM_PatientName, c.decodes.c_str(), OFTrue);
		ASSERT_TRUE(ds.putAndInsertOFStringArray(DCM_PatientComments, OFString(c.undefined.data(), c.undefined.size()))
						.good());
		EXPECT_EQ(Element<std::string>(ds, DCM_PatientName, ElementBase::Mandatory).value(), latin1(c.decodes));
		EXPECT_EQ(Element<std::string>(ds, DCM_PatientComments, ElementBase::Mandatory).value(), latin1(c.undefined));
		EXPECT_EQ(Element<std::string>(ds, DCM_PatientName, ElementBase::Mandatory).value(), latin1(c.decodes));
		EXPECT_EQ(charsetOf(ds), c.charset);
	}
}

// Malformed files give failed loads, exceptions that the fallback read turns into values, never a crash.
TEST(RealData, MalformedFilesNeverCrashTheReads)
{
	for (char const* name : {"badVR.dcm", "MR_truncated.dcm", "no_meta.dcm", "rtplan_truncated.dcm"})
	{
		SCOPED_TRACE(name);
		DcmFileFormat file;
		file.loadFile(Vexaluma::Test::pydicomFile(name).c_str()); // may fail part-way; what was read stays
		DcmDataset& ds = *file.getDataset();
		for (unsigned long i = 0; i < ds.card(); ++i)
		{
			DcmTag const tag = ds.getElement(i)->getTag();
			// The message text of a value stays short, even for a length field that claims 173 MB.
			EXPECT_LE(Element<std::string>(ds, tag, ElementBase::Mandatory).valueString().size(), 64u * 64u)
				<< tag.toString();
			// Asking for every value of such an element as text is what the caller asked for; not here.
			if (ds.getElement(i)->getLength() > (1u << 20))
				continue;
			DcmTag const dictionaryTag(DcmTagKey(tag.getGroup(), tag.getElement()));
			for (DcmTag const& t : {tag, dictionaryTag})
			{
				Element<std::string>(ds, t, ElementBase::Mandatory).value("fallback");
				Element<std::vector<std::string>>(ds, t, ElementBase::Mandatory).value({});
				Element<int>(ds, t, ElementBase::Mandatory).value(0);
				Element<double>(ds, t, ElementBase::Mandatory).value(0);
				Element<Eigen::Vector2d>(ds, t, ElementBase::Mandatory).isValid();
				Element<std::vector<int>>(ds, t, ElementBase::Mandatory).value({});
				Element<std::vector<double>>(ds, t, ElementBase::Mandatory).value({});
				Element<std::vector<unsigned short>>(ds, t, ElementBase::Mandatory).value({});
				Element<std::vector<unsigned char>>(ds, t, ElementBase::Mandatory).value({});
				Element<bool>(ds, t, ElementBase::Mandatory).value(false);
				Element<Data::Modality>(ds, t, ElementBase::Mandatory).value(Data::Modality(0));
				Element<PhotometricInterpretation>(ds, t, ElementBase::Mandatory).value(PhotometricInterpretation(0));
				Element<std::string>(ds, t, ElementBase::Mandatory).valueString();
			}
		}
	}
}
