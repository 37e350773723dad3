// The pseudonymisation walker on real files (checked by writing them out and reading them back with
// dcmdump and dciodvfy) and on small datasets that each show one rule.
#include "Common/LogCapture.h"
#include "Common/DicomTestSupport.h"

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomUtils.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using Vexaluma::Test::dataPath;
using Vexaluma::Test::loadDataset;
using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::saveDataset;
using Vexaluma::Test::ScratchDir;
using Vexaluma::Test::shellQuote;

namespace {

// Paths are relative to dataPath. The checks below expect these four files to come out with one
// study, series and frame UID and one patient number, so the test relies on them being one series
// of one patient.
std::string const ct2Folder = "pydicom/test_files/dicomdirtests/77654033/CT2/";
std::vector<std::string> const ct2Files = {"17106", "17136", "17166", "17196"};

// What dcmdump reads back from a file: the values of every attribute, at any depth, by keyword.
class Dump
{
public:
	// Runs dcmdump quietly with +L, so long values are printed in full rather than cut, and with
	// -Un, so UIDs stay numbers instead of being mapped to names. Stderr is dropped, so a file
	// that dcmdump cannot read gives an empty Dump in which every lookup answers "<absent>".
	explicit Dump(std::string const& path)
	{
		std::istringstream lines(runCommand("dcmdump -q +L -Un " + shellQuote(path) + " 2>/dev/null"));
		// Matches one attribute line at any indentation, so attributes inside sequence items are
		// captured too. Group 1 is the bracketed value and group 2 the keyword after the length
		// and multiplicity: "(0010,0020) LO [12345]  #   6, 1 PatientID" gives (PatientID, 12345),
		// and a "(no value available)" line gives an empty value. Sequence and item lines print no
		// bracketed value, so they never match.
		static std::regex const line(
			R"(^\s*\([0-9a-f]{4},[0-9a-f]{4}\) [A-Za-z?]{2} (?:\[(.*)\]|\(no value available\)).*#\s*[0-9u/l]+, \d+ (\S+)\s*$)");
		std::smatch m;
		// Lines are kept in dump order. A keyword that occurs at several depths is stored once for
		// each occurrence.
		for (std::string text; std::getline(lines, text);)
			if (std::regex_match(text, m, line))
				m_values.emplace_back(m[2], m[1]);
	}
	/// The first value of the attribute, or "<absent>".
	std::string operator[](std::string const& keyword) const
	{
		// Returns the first occurrence in dump order. That is a nested one when a sequence holding
		// the keyword comes before the top-level attribute.
		for (auto const& [name, value] : m_values)
			if (name == keyword)
				return value;
		// "<absent>" keeps a missing attribute apart from a present one with an empty value, which
		// reads as "".
		return "<absent>";
	}

private:
	std::vector<std::pair<std::string, std::string>> m_values;
};

// Reads a top-level attribute with all its values joined by backslashes, for example "A\B" for two
// values. Gives "<absent>" when the element is missing or cannot be read as text.
std::string text(DcmItem& item, DcmTagKey const& key)
{
	OFString value;
	if (item.findAndGetOFStringArray(key, value).bad())
		return "<absent>";
	return value.c_str();
}

// Gives N for a name of the pseudonym form "Patient N^^^^" and -1 for anything else. For example
// "Patient 7^^^^" gives 7 and "<anonymised>^^^^" gives -1, so a check for a value above zero
// asserts that a pseudonym was written.
int patientNumber(std::string const& patientName)
{
	std::smatch m;
	static std::regex const form(R"(^Patient (\d+)\^\^\^\^$)");
	return std::regex_match(patientName, m, form) ? std::stoi(m[1]) : -1;
}

// Calls f for every element at every depth, with the element's path ("(gggg,eeee)[i]...").
void forEachElement(
	DcmItem& item, std::function<void(DcmElement&, std::string const&)> const& f, std::string const& prefix = {})
{
	// Visits elements in item order and calls f on a sequence before descending into its items.
	// Top-level paths are a bare "(gggg,eeee)", which later checks compare against directly.
	for (unsigned long i = 0; i < item.card(); ++i)
	{
		DcmElement* element = item.getElement(i);
		std::string const path = prefix + TagProxy(element->getTag().getXTag()).toString();
		f(*element, path);
		// Only SQ elements are descended into, which is what makes the static_cast below valid.
		if (element->ident() == EVR_SQ)
		{
			auto* sequence = static_cast<DcmSequenceOfItems*>(element);
			for (unsigned long k = 0; k < sequence->card(); ++k)
				forEachElement(*sequence->getItem(k), f, path + "[" + std::to_string(k) + "]");
		}
	}
}

// Counts every element with an odd group number at any depth, private creators included. A removed
// private block therefore lowers the count by its creator and by each of its data elements.
std::size_t countPrivate(DcmDataset& dataset)
{
	std::size_t n = 0;
	forEachElement(dataset, [&](DcmElement& e, std::string const&) { n += (e.getTag().getGroup() & 1u) ? 1 : 0; });
	return n;
}

// A Patient ID no other test uses, so that its number is new to this process.
std::string uniquePatientId(std::string const& tag)
{
	// The counter keeps IDs distinct between calls in one process, and the process ID keeps them
	// distinct between processes, such as the child that a death test starts. For example, the
	// first call with "rules" in process 1234 gives "TEST-rules-1234-0".
	static std::atomic<int> counter{0};
	return "TEST-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Position -2 makes findOrCreateSequenceItem append a new item, creating the sequence when it is
// missing, so each call adds one more item. EXPECT is used rather than ASSERT because gtest's
// ASSERT works only in functions returning void.
DcmItem& newItem(DcmItem& parent, DcmTagKey const& sequence)
{
	DcmItem* item = nullptr;
	EXPECT_TRUE(parent.findOrCreateSequenceItem(sequence, item, -2).good());
	return *item;
}

} // namespace

TEST(Anonymize, StrictGivesOneSeriesSharedNewUidsAndOnePatientNumber)
{
	ScratchDir dir("strict-ct2");
	// Replacements are collected over all four files. Ending with one study, series and frame UID
	// shows that the same input UID maps to the same replacement on separate calls; four SOP
	// Instance UIDs show that distinct inputs stay distinct.
	std::set<std::string> study, series, frame, instances;
	std::set<int> numbers;
	for (auto const& name : ct2Files)
	{
		SCOPED_TRACE(name);
		std::string const inputFile = dataPath(ct2Folder + name);
		auto dataset = loadDataset(inputFile);
		Utils::anonymize(*dataset, AnonymizationProfile::Strict, false);
		std::string const outputFile = dir.file(name);
		saveDataset(*dataset, outputFile);
		Dump const input(inputFile), output(outputFile);

		for (auto const* keyword : {"StudyInstanceUID", "SeriesInstanceUID", "FrameOfReferenceUID", "SOPInstanceUID"})
		{
			EXPECT_NE(output[keyword], input[keyword]) << keyword;
			EXPECT_NE(output[keyword], "") << keyword;
		}
		study.insert(output["StudyInstanceUID"]);
		series.insert(output["SeriesInstanceUID"]);
		frame.insert(output["FrameOfReferenceUID"]);
		instances.insert(output["SOPInstanceUID"]);
		// The file's meta header follows the dataset's new identity.
		EXPECT_EQ(output["MediaStorageSOPInstanceUID"], output["SOPInstanceUID"]);

		// The name must be a pseudonym "Patient N^^^^" and the Patient ID its bare number N. The
		// number is collected so that all files can be checked for the same one.
		int const number = patientNumber(output["PatientName"]);
		EXPECT_GT(number, 0) << output["PatientName"];
		EXPECT_EQ(output["PatientID"], std::to_string(number));
		numbers.insert(number);
		EXPECT_EQ(output["PatientSex"], "O");
		// A date dummy replaces a value only where one was there; an absent birth date stays
		// absent.
		EXPECT_EQ(output["PatientBirthDate"], input["PatientBirthDate"] == "<absent>" ? "<absent>" : "20000101");
		EXPECT_EQ(output["StudyDate"], "20000101");
		EXPECT_EQ(output["StudyTime"], "010101.000000");
		EXPECT_EQ(output["PatientIdentityRemoved"], "YES");
		for (auto const* removed : {"InstitutionName", "StudyDescription", "SeriesDescription"})
		{
			if (input[removed] != "<absent>")
			{
				EXPECT_EQ(output[removed], "<absent>") << removed;
			}
		}
		// A person name dummy takes the PN form with empty components.
		EXPECT_EQ(output["ReferringPhysicianName"],
			input["ReferringPhysicianName"] == "<absent>" ? "<absent>" : "<anonymised>^^^^");
	}
	EXPECT_EQ(study.size(), 1u);
	EXPECT_EQ(series.size(), 1u);
	EXPECT_EQ(frame.size(), 1u);
	EXPECT_EQ(instances.size(), 4u);
	// ASSERT is used because first is read from the set just below.
	ASSERT_EQ(numbers.size(), 1u);
	int const first = *numbers.begin();

	// Another patient gets a new number; the first patient, from another series, gets its number again.
	std::string const otherPatient = dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N/2062");
	// Guards the premise: if the other file did not have a different Patient ID, getting a
	// different number would prove nothing.
	ASSERT_NE(Dump(otherPatient)["PatientID"], Dump(dataPath(ct2Folder + ct2Files[0]))["PatientID"]);
	auto other = loadDataset(otherPatient);
	Utils::anonymize(*other, AnonymizationProfile::Strict, false);
	int const second = patientNumber(text(*other, DCM_PatientName));
	EXPECT_NE(second, first);
	EXPECT_GT(second, 0);
	// A file from the first patient's other series, anonymised later in the same process, must get
	// the earlier number. This shows that numbers last for the process and are keyed by patient,
	// not by file or series.
	auto again = loadDataset(dataPath("pydicom/test_files/dicomdirtests/77654033/CR1/6154"));
	Utils::anonymize(*again, AnonymizationProfile::Strict, false);
	EXPECT_EQ(text(*again, DCM_PatientName), "Patient " + std::to_string(first) + "^^^^");
	EXPECT_EQ(text(*again, DCM_PatientID), std::to_string(first));
}

TEST(Anonymize, PatientNumbersStartAtOneInAFreshProcess)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe"); // re-runs the test binary: the maps start empty there
	// The child anonymises two files of one patient around one file of another patient and must
	// see numbers 1, 2, then 1 again. It prints what it got to stderr for diagnosis and reports
	// the result only through its exit code, since the empty matcher accepts any stderr.
	EXPECT_EXIT(
		{
			auto number = [](std::string const& relative) {
				auto dataset = loadDataset(dataPath(relative));
				Utils::anonymize(*dataset, AnonymizationProfile::Strict, false);
				return text(*dataset, DCM_PatientName) + "|" + text(*dataset, DCM_PatientID);
			};
			std::string const got = number(ct2Folder + "17106") + " " +
				number("pydicom/test_files/dicomdirtests/98892001/CT5N/2062") + " " + number(ct2Folder + "17136");
			std::fprintf(stderr, "%s\n", got.c_str());
			std::exit(got == "Patient 1^^^^|1 Patient 2^^^^|2 Patient 1^^^^|1" ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

TEST(Anonymize, RelaxedKeepsUidsAndDescriptionsButReplacesThePatient)
{
	ScratchDir dir("relaxed-ct2");
	for (auto const& name : ct2Files)
	{
		SCOPED_TRACE(name);
		std::string const inputFile = dataPath(ct2Folder + name);
		auto dataset = loadDataset(inputFile);
		Utils::anonymize(*dataset, AnonymizationProfile::Relaxed, false);
		std::string const outputFile = dir.file(name);
		saveDataset(*dataset, outputFile);
		Dump const input(inputFile), output(outputFile);
		// Relaxed keeps every UID, so the files keep their identity, and it keeps descriptions and
		// acquisition times. The patient, study date and time and sex are still replaced as under
		// Strict.
		for (auto const* kept : {"StudyInstanceUID", "SeriesInstanceUID", "FrameOfReferenceUID", "SOPInstanceUID",
				 "StudyDescription", "SeriesDescription", "AcquisitionDate", "AcquisitionTime"})
			EXPECT_EQ(output[kept], input[kept]) << kept;
		EXPECT_GT(patientNumber(output["PatientName"]), 0);
		EXPECT_EQ(output["PatientID"], std::to_string(patientNumber(output["PatientName"])));
		EXPECT_EQ(output["PatientSex"], "O");
		EXPECT_EQ(output["StudyDate"], "20000101");
		EXPECT_EQ(output["StudyTime"], "010101.000000");
		// Checked only where the input had the attribute, since an absent one is absent either
		// way.
		if (input["InstitutionName"] != "<absent>")
		{
			EXPECT_EQ(output["InstitutionName"], "<absent>");
		}
	}
}

TEST(Anonymize, WhatAProfileChangesIsKeptAsItArrived)
{
	// Each top-level attribute that the profile changes, removes or changes anything in is kept as it was (a
	// sequence whole), and nothing else: what two copies of one instance held before they were pseudonymised
	// can still be compared.
	auto const text = [](DcmItem& item, DcmTagKey const& key) {
		// Unlike the file-level text, this reads only the first value.
		OFString value;
		return item.findAndGetOFString(key, value).good() ? std::string(value.c_str()) : std::string("<absent>");
	};
	struct Case
	{
		AnonymizationProfile profile;
		std::set<std::string> kept; // tag names in the originals
	};
	// Strict also records SOP Instance UID and Study Description, which Relaxed leaves unchanged.
	// Modality and Anatomic Region Sequence never appear, because neither profile touches them.
	Case const cases[] = {
		// Referenced Image Sequence is emptied under both (its items go).
		{AnonymizationProfile::Relaxed,
			{"PatientName", "PatientID", "PatientBirthDate", "InstitutionName", "(0009,0010)", "(0009,1001)",
				"ReferencedImageSequence"}},
		{AnonymizationProfile::Strict,
			{"PatientName", "PatientID", "PatientBirthDate", "InstitutionName", "(0009,0010)", "(0009,1001)",
				"SOPInstanceUID", "StudyDescription", "ReferencedImageSequence"}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(static_cast<int>(c.profile));
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7793.90.1");
		dataset.putAndInsertString(DCM_PatientName, "Doe^John");
		dataset.putAndInsertString(DCM_PatientID, "doe-42");
		dataset.putAndInsertString(DCM_PatientBirthDate, "19700101");
		dataset.putAndInsertString(DCM_InstitutionName, "Somewhere");
		dataset.putAndInsertString(DCM_StudyDescription, "Head");
		dataset.putAndInsertString(DCM_Modality, "CT");
		// A private creator and one private element. They appear in originals under hex names such
		// as "(0009,1001)", since they have no dictionary keyword.
		dataset.putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "A CREATOR");
		dataset.putAndInsertString(DcmTag(0x0009, 0x1001, EVR_LO), "private");
		DcmItem* reference = nullptr;
		ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ReferencedImageSequence, reference).good());
		reference->putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
		reference->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.9.7793.90.2");
		DcmItem* region = nullptr;
		ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_AnatomicRegionSequence, region).good());
		region->putAndInsertString(DCM_CodeValue, "T-A0100");
		region->putAndInsertString(DCM_CodingSchemeDesignator, "SRT");
		// A copy taken before the call; each recorded original is compared against it.
		DcmDataset const before(dataset);

		DcmDataset originals;
		// A stale entry in the output dataset. The expected sets lack Modality, so anonymize must
		// drop whatever originals held before.
		originals.putAndInsertString(DCM_Modality, "left from before");
		ASSERT_TRUE(Utils::anonymize(dataset, c.profile, false, originals));
		std::set<std::string> kept;
		for (unsigned long i = 0; i < originals.card(); ++i)
		{
			DcmElement* element = originals.getElement(i);
			DcmTag tag = element->getTag();
			std::string const name = tag.getTagName();
			// Private tags, and tags the dictionary cannot name, are written as four-digit
			// upper-case hex pairs to match the names in cases. For example, group 9 with element
			// 0x1001 becomes "(0009,1001)".
			kept.insert(name == DcmTag_ERROR_TagName || tag.isPrivate()
					? fmt::format("({:04X},{:04X})", tag.getGroup(), tag.getElement())
					: name);
			// As it arrived, at every depth.
			DcmElement* arrived = nullptr;
			// findAndGetElement is not const, hence the cast. compare returns 0 only for an equal
			// tag and value, sequence contents included.
			ASSERT_TRUE(const_cast<DcmDataset&>(before).findAndGetElement(tag, arrived).good()) << name;
			EXPECT_EQ(element->compare(*arrived), 0) << name;
		}
		EXPECT_EQ(kept, c.kept);
		EXPECT_EQ(text(originals, DCM_PatientName), "Doe^John");
		// The original name went into originals while the dataset itself was changed.
		EXPECT_NE(text(dataset, DCM_PatientName), "Doe^John");
	}
}

TEST(Anonymize, StructureSetReferencesStayConsistentAndTheOutputStaysValid)
{
	std::string const input = pydicomFile("rtstruct.dcm");
	auto original = loadDataset(input);
	auto dataset = loadDataset(input);
	Utils::anonymize(*dataset, AnonymizationProfile::Strict, false);

	// Every UID that the profile maps, by its place in the dataset.
	auto const& profile = tagDeidentificationActionBasicProfile();
	// Collects, by nested path, the first value of each element whose tag the basic table maps
	// with action "U". The same lookup runs on the untouched copy and the anonymised copy, so the
	// paths line up.
	auto mappedUids = [&](DcmDataset& d) {
		std::map<std::string, std::string> uids;
		forEachElement(d, [&](DcmElement& e, std::string const& path) {
			auto it = profile.find(TagProxy(e.getTag().getXTag()));
			OFString value;
			if (it != profile.end() && it->second == "U" && e.getOFString(value, 0).good())
				uids[path] = value.c_str();
		});
		return uids;
	};
	auto const before = mappedUids(*original);
	auto const after = mappedUids(*dataset);
	// At least five mapped UIDs are needed so the consistency checks below have something to
	// compare. Equal counts show that no mapped UID was removed or added.
	ASSERT_GE(before.size(), 5u);
	ASSERT_EQ(after.size(), before.size());
	std::map<std::string, std::string> replacementOf;
	for (auto const& [path, uid] : before)
	{
		SCOPED_TRACE(path);
		ASSERT_TRUE(after.count(path));
		EXPECT_NE(after.at(path), uid);
		// emplace keeps the first replacement seen for an original UID, so a later occurrence of
		// that UID with a different replacement fails the check below. For example, UID u found at
		// two paths must map to the same value r at both.
		auto [it, inserted] = replacementOf.emplace(uid, after.at(path));
		EXPECT_EQ(it->second, after.at(path)) << "one UID, one replacement, at any depth";
	}
	std::set<std::string> distinct;
	for (auto const& [uid, replacement] : replacementOf)
		distinct.insert(replacement);
	// Fewer distinct replacements than originals would mean that two different UIDs were merged
	// into one.
	EXPECT_EQ(distinct.size(), replacementOf.size()) << "different UIDs never share a replacement";

	ScratchDir dir("rtstruct");
	std::string const output = dir.file("rtstruct.dcm");
	saveDataset(*dataset, output);
	int status = -1;
	// An exit status of 0 from dcmdump shows that the written file parses.
	runCommand("dcmdump -q " + shellQuote(output) + " >/dev/null 2>&1", &status);
	EXPECT_EQ(status, 0);
	// Keeps the lines of dciodvfy output that start with "Error"; rfind at position 0 is a prefix
	// test. The output may carry only errors the input already had, so the check still works for
	// an input that is not fully valid.
	auto errors = [](std::string const& file) {
		std::set<std::string> lines;
		std::istringstream out(runCommand("dciodvfy " + shellQuote(file) + " 2>&1"));
		for (std::string line; std::getline(out, line);)
			if (line.rfind("Error", 0) == 0)
				lines.insert(line);
		return lines;
	};
	auto const inputErrors = errors(input);
	for (auto const& line : errors(output))
		EXPECT_TRUE(inputErrors.count(line)) << "new error: " << line;
}

TEST(Anonymize, PrivateGroupsFollowTheKeepPrivateSwitch)
{
	for (auto const* name : {"priv_SQ.dcm", "nested_priv_SQ.dcm"})
	{
		SCOPED_TRACE(name);
		auto removed = loadDataset(pydicomFile(name));
		// Asserted first, so that a zero count afterwards shows a removal rather than a file that
		// had no private elements.
		std::size_t const privateBefore = countPrivate(*removed);
		ASSERT_GT(privateBefore, 0u);
		Utils::anonymize(*removed, AnonymizationProfile::Strict, false);
		EXPECT_EQ(countPrivate(*removed), 0u);

		auto kept = loadDataset(pydicomFile(name));
		Utils::anonymize(*kept, AnonymizationProfile::Strict, true);
		// With keepPrivate set, every private element stays, at every depth.
		EXPECT_EQ(countPrivate(*kept), privateBefore);
	}
}

TEST(Anonymize, NoIdentifyingValueOfAnyTestFileSurvivesStrict)
{
	// Attributes whose values, gathered at any depth before anonymisation, must not reappear
	// anywhere in the dataset afterwards.
	std::set<DcmTagKey> const audited = {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_InstitutionName,
		DCM_ReferringPhysicianName, DCM_PerformingPhysicianName, DCM_AccessionNumber, DCM_StudyInstanceUID,
		DCM_SeriesInstanceUID, DCM_SOPInstanceUID};
	int audited_files = 0;
	for (auto const& path : Vexaluma::Test::filesBelow("pydicom"))
	{
		// Files below pydicom that are not DICOM, or that fail to load, are skipped and not
		// counted.
		if (!Utils::hasDicomHeader(path))
			continue;
		DcmFileFormat file;
		if (file.loadFile(path.c_str()).bad())
			continue;
		// Forces any values the toolkit has not yet read into memory before the dataset is
		// changed.
		file.loadAllDataIntoMemory();
		DcmDataset& dataset = *file.getDataset();
		std::set<std::string> secrets;
		forEachElement(dataset, [&](DcmElement& e, std::string const&) {
			OFString value;
			// Values are compared whole, with multiple values joined by backslashes. Empty values
			// are left out, since an empty string would match every attribute that the profile
			// empties.
			if (audited.count(e.getTag().getXTag()) && e.getOFStringArray(value).good() && !value.empty())
				secrets.insert(value.c_str());
		});
		Utils::anonymize(dataset, AnonymizationProfile::Strict, false);
		++audited_files;
		forEachElement(dataset, [&](DcmElement& e, std::string const& where) {
			OFString value;
			// Numbers (IS, DS) cannot name anyone, and the pseudonym itself may be as short as a number.
			bool const numbers = e.ident() == EVR_IS || e.ident() == EVR_DS;
			if (!e.isaString() || numbers || e.getOFStringArray(value).bad())
				return;
			// Only the top-level Patient Name and Patient ID are exempt. The name may be a
			// pseudonym or, when there is no Patient ID, the PN dummy; the ID must be the number
			// parsed from the top-level name. Nested copies go through the general check like any
			// other string.
			if (where == "(0010,0010)")
				EXPECT_TRUE(patientNumber(value.c_str()) > 0 || value == "<anonymised>^^^^") << path << " " << value;
			else if (where == "(0010,0020)")
				EXPECT_EQ(value, std::to_string(patientNumber(text(dataset, DCM_PatientName)))) << path;
			else
				EXPECT_FALSE(secrets.count(value.c_str())) << path << " " << where << " keeps " << value;
		});
	}
	// Guards against a corpus path that finds few files, which would let the loop pass without
	// testing anything.
	EXPECT_GT(audited_files, 100);
}

// ---- Single rules, each on a small dataset made here --------------------------------------------------------

namespace {

OFString const privateCreator = "ACME 1.0";

// One dataset holding an example of each rule of the walker.
std::unique_ptr<DcmDataset> ruleFixture(std::string const& patientId)
{
	auto d = std::make_unique<DcmDataset>();
	d->putAndInsertString(DCM_PatientID, patientId.c_str());
	d->putAndInsertString(DCM_PatientName, "Doe^John");
	d->putAndInsertString(DCM_PatientSex, "M");
	d->putAndInsertString(DCM_PatientAge, "042Y");
	d->putAndInsertString(DCM_ContrastBolusAgent, "Iodine");
	d->putAndInsertString(DCM_AccessionNumber, "A123");
	// Present but empty; Strict must still write the date dummy into it.
	d->putAndInsertString(DCM_StudyDate, "");
	d->putAndInsertString(DCM_StudyTime, "123000");
	d->putAndInsertString(DCM_ContentDate, "20240102");
	d->putAndInsertString(DCM_InstitutionName, "General Hospital");
	d->putAndInsertString(DCM_Modality, "CT");
	d->putAndInsertString(DCM_Manufacturer, "Maker");
	d->putAndInsertString(DcmTag(0x0029, 0x0010, EVR_LO), privateCreator.c_str());
	d->putAndInsertString(DcmTag(0x0029, 0x1010, EVR_LO), "private secret");
	// The element in the 5000 group is removed under both profiles, even when private groups are
	// kept, while the element in the 6000 group stays. The tests below check both.
	d->putAndInsertUint16(DcmTag(0x5000, 0x0005, EVR_US), 1);
	d->putAndInsertUint16(DcmTag(0x6000, 0x0010, EVR_US), 512);

	// Listed attributes inside an unlisted sequence: removed, emptied, mapped.
	DcmItem& series = newItem(*d, DCM_ReferencedSeriesSequence);
	// These sit inside a sequence the table does not list: the address is removed, the name
	// emptied and the UID mapped, which shows that the rules reach nested items.
	series.putAndInsertString(DCM_InstitutionAddress, "1 Main Street");
	series.putAndInsertString(DCM_InstitutionName, "General Hospital");
	series.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.99.1");

	// A removed sequence whose item holds a removed attribute and a nested sequence.
	DcmItem& other = newItem(*d, DCM_OtherPatientIDsSequence);
	// The whole sequence is expected to go, its nested items included.
	other.putAndInsertString(DCM_PatientID, "OLD-ID");
	other.putAndInsertString(DCM_PatientAddress, "2 Side Street");
	newItem(other, DCM_IssuerOfPatientIDQualifiersSequence).putAndInsertString(DCM_UniversalEntityID, "issuer");

	// An emptied sequence.
	newItem(*d, DCM_ReferencedImageSequence)
		.putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.2.1125.99.2");

	// A sequence replaced by a dummy: its identifying texts go, its coded values and numbers stay.
	DcmItem& person = newItem(*d, DCM_PersonIdentificationCodeSequence);
	// After Strict, the expectations below show the code value, scheme and meaning as
	// "<anonymised>", while the nested Value Type text and the US number stay.
	person.putAndInsertString(DCM_CodeValue, "12345");
	person.putAndInsertString(DCM_CodingSchemeDesignator, "L");
	person.putAndInsertString(DCM_CodeMeaning, "Dr Smith");
	DcmItem& concept = newItem(person, DCM_ConceptNameCodeSequence);
	concept.putAndInsertString(DCM_CodeMeaning, "Smith Clinic");
	concept.putAndInsertString(DCM_ValueType, "TEXT");
	concept.putAndInsertUint16(DCM_ReferencedSegmentNumber, 7);

	// A dummy action on an element whose VR holds no dummy.
	auto* birthDate = new DcmOtherByteOtherWord(DcmTag(DCM_PatientBirthDate, EVR_UN));
	Uint8 const bytes[] = {'1', '9', '7', '0', '0', '1', '0', '1'};
	birthDate->putUint8Array(bytes, sizeof bytes);
	d->insert(birthDate);
	return d;
}

} // namespace

TEST(AnonymizeRules, OneDatasetShowsEveryStrictRule)
{
	auto d = ruleFixture(uniquePatientId("rules"));
	Utils::anonymize(*d, AnonymizationProfile::Strict, false);

	int const number = patientNumber(text(*d, DCM_PatientName));
	EXPECT_GT(number, 0);
	struct Case
	{
		DcmTagKey tag;
		std::string expected;
	};
	// Unlisted attributes such as Modality and Manufacturer stay. InstitutionName is emptied
	// rather than removed, the 0029 private block and the 5000 element go, and
	// OtherPatientIDsSequence goes whole.
	Case const cases[] = {
		{DCM_PatientID, std::to_string(number)},
		{DCM_PatientSex, "O"},
		{DCM_PatientAge, "<absent>"},
		{DCM_ContrastBolusAgent, "<anonymised>"},
		{DCM_AccessionNumber, "<anonymised>"},
		{DCM_StudyDate, "20000101"}, // empty before: a dummy is written all the same
		{DCM_StudyTime, "010101.000000"},
		{DCM_ContentDate, "20000101"},
		{DCM_InstitutionName, ""},
		{DCM_Modality, "CT"},
		{DCM_Manufacturer, "Maker"},
		{DcmTagKey(0x0029, 0x0010), "<absent>"},
		{DcmTagKey(0x0029, 0x1010), "<absent>"},
		{DcmTagKey(0x5000, 0x0005), "<absent>"},
		{DcmTagKey(0x6000, 0x0010), "512"},
		{DCM_PatientBirthDate, "<absent>"},
		{DCM_OtherPatientIDsSequence, "<absent>"},
		{DCM_PatientIdentityRemoved, "YES"},
	};
	for (auto const& c : cases)
		EXPECT_EQ(text(*d, c.tag), c.expected) << TagProxy(c.tag).toString();

	// The method text followed by a space and 16 lower-case hex digits. A later test shows that a
	// value with another suffix is not taken as this run's mark.
	EXPECT_TRUE(std::regex_match(
		text(*d, DCM_DeidentificationMethod), std::regex(std::string(Utils::pseudonymMethodText) + " [0-9a-f]{16}")))
		<< text(*d, DCM_DeidentificationMethod);

	DcmItem* series = nullptr;
	ASSERT_TRUE(d->findAndGetSequenceItem(DCM_ReferencedSeriesSequence, series, 0).good());
	EXPECT_EQ(text(*series, DCM_InstitutionAddress), "<absent>");
	EXPECT_EQ(text(*series, DCM_InstitutionName), "");
	EXPECT_NE(text(*series, DCM_SeriesInstanceUID), "1.2.826.0.1.3680043.2.1125.99.1");

	DcmSequenceOfItems* images = nullptr;
	ASSERT_TRUE(d->findAndGetSequence(DCM_ReferencedImageSequence, images).good());
	// Emptied rather than removed: the sequence stays, with zero items.
	EXPECT_EQ(images->card(), 0u);

	DcmItem* person = nullptr;
	ASSERT_TRUE(d->findAndGetSequenceItem(DCM_PersonIdentificationCodeSequence, person, 0).good());
	EXPECT_EQ(text(*person, DCM_CodeValue), "<anonymised>");
	EXPECT_EQ(text(*person, DCM_CodingSchemeDesignator), "<anonymised>");
	EXPECT_EQ(text(*person, DCM_CodeMeaning), "<anonymised>");
	DcmItem* concept = nullptr;
	ASSERT_TRUE(person->findAndGetSequenceItem(DCM_ConceptNameCodeSequence, concept, 0).good());
	EXPECT_EQ(text(*concept, DCM_CodeMeaning), "<anonymised>");
	EXPECT_EQ(text(*concept, DCM_ValueType), "TEXT");
	// Numeric values inside a dummied sequence stay; text reads the US value as "7".
	EXPECT_EQ(text(*concept, DCM_ReferencedSegmentNumber), "7");
}

TEST(AnonymizeRules, KeepPrivateKeepsPrivateGroupsButNeverCurves)
{
	auto d = ruleFixture(uniquePatientId("keep"));
	// Relaxed with keepPrivate: the private block stays, but the 5000 element is still removed and
	// the study date and sex are still replaced.
	Utils::anonymize(*d, AnonymizationProfile::Relaxed, true);
	EXPECT_EQ(text(*d, DcmTagKey(0x0029, 0x0010)), privateCreator.c_str());
	EXPECT_EQ(text(*d, DcmTagKey(0x0029, 0x1010)), "private secret");
	EXPECT_EQ(text(*d, DcmTagKey(0x5000, 0x0005)), "<absent>");
	EXPECT_EQ(text(*d, DcmTagKey(0x6000, 0x0010)), "512");
	EXPECT_EQ(text(*d, DCM_StudyDate), "20000101");
	EXPECT_EQ(text(*d, DCM_PatientSex), "O");
}

TEST(AnonymizeRules, UidsMapConsistentlyAcrossDatasetsAndASecondPassChangesNothing)
{
	// Three fresh UIDs, so no earlier test can have mapped them already.
	std::string const study = Utils::generateUID({}), first = Utils::generateUID({}), second = Utils::generateUID({});
	auto a = std::make_unique<DcmDataset>();
	a->putAndInsertString(DCM_PatientID, uniquePatientId("uid").c_str());
	a->putAndInsertString(DCM_PatientName, "Roe^Richard");
	a->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
	a->putAndInsertString(DCM_SOPInstanceUID, first.c_str());
	// Two values, second then first. After a is anonymised, the attribute equals b's new SOP
	// Instance UID: the list ends up as a single value, the replacement of its first UID, which is
	// second.
	a->putAndInsertString(DCM_FailedSOPInstanceUIDList, (second + "\\" + first).c_str());
	auto b = std::make_unique<DcmDataset>();
	b->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
	b->putAndInsertString(DCM_SOPInstanceUID, second.c_str());
	newItem(*b, DCM_ReferencedInstanceSequence).putAndInsertString(DCM_ReferencedSOPInstanceUID, first.c_str());

	Utils::anonymize(*a, AnonymizationProfile::Strict, false);
	// b is anonymised after a, so its study and referenced UIDs must reuse the replacements made
	// for a through the shared mapping.
	Utils::anonymize(*b, AnonymizationProfile::Strict, false);
	EXPECT_NE(text(*a, DCM_StudyInstanceUID), study);
	EXPECT_EQ(text(*a, DCM_StudyInstanceUID), text(*b, DCM_StudyInstanceUID));
	EXPECT_EQ(text(*a, DCM_FailedSOPInstanceUIDList), text(*b, DCM_SOPInstanceUID))
		<< "several UIDs end as the replacement of the first";
	DcmItem* reference = nullptr;
	ASSERT_TRUE(b->findAndGetSequenceItem(DCM_ReferencedInstanceSequence, reference, 0).good());
	EXPECT_EQ(text(*reference, DCM_ReferencedSOPInstanceUID), text(*a, DCM_SOPInstanceUID));
	// b has neither a Patient ID nor a name, so no pseudonym is written and no mark is set.
	EXPECT_EQ(text(*b, DCM_PatientIdentityRemoved), "<absent>") << "no patient, no pseudonym";

	// Treated again (a dataset from a PACS entering the cache): nothing moves, no new patient number.
	std::string const once = Vexaluma::Test::serialise(*a);
	Utils::anonymize(*a, AnonymizationProfile::Strict, false);
	EXPECT_EQ(Vexaluma::Test::serialise(*a), once);

	// A real Patient ID that happens to equal a pseudonym never shares its number.
	std::string const pseudonym = text(*a, DCM_PatientID);
	auto c = std::make_unique<DcmDataset>();
	c->putAndInsertString(DCM_PatientID, pseudonym.c_str());
	c->putAndInsertString(DCM_PatientName, "Moe^Mary");
	Utils::anonymize(*c, AnonymizationProfile::Strict, false);
	EXPECT_GT(patientNumber(text(*c, DCM_PatientName)), 0);
	EXPECT_NE(text(*c, DCM_PatientID), pseudonym);

	// A pseudonym of an earlier run is numbered afresh: its number may belong to another patient now.
	auto earlier = std::make_unique<DcmDataset>();
	earlier->putAndInsertString(DCM_PatientID, pseudonym.c_str());
	earlier->putAndInsertString(DCM_PatientName, ("Patient " + pseudonym + "^^^^").c_str());
	earlier->putAndInsertString(
		DCM_DeidentificationMethod, (std::string(Utils::pseudonymMethodText) + " 0123456789abcdef").c_str());
	Utils::anonymize(*earlier, AnonymizationProfile::Strict, false);
	EXPECT_NE(text(*earlier, DCM_PatientID), pseudonym);
	EXPECT_EQ(text(*earlier, DCM_PatientID), text(*c, DCM_PatientID)) << "numbered by its Patient ID like any other";

	// The marker alone keeps nothing: a real name is replaced even when the method text is present.
	auto d = std::make_unique<DcmDataset>();
	d->putAndInsertString(DCM_PatientID, "4711");
	d->putAndInsertString(DCM_PatientName, "Doe^Jane");
	d->putAndInsertString(DCM_DeidentificationMethod, Utils::pseudonymMethodText);
	Utils::anonymize(*d, AnonymizationProfile::Strict, false);
	EXPECT_NE(text(*d, DCM_PatientID), "4711");
	EXPECT_GT(patientNumber(text(*d, DCM_PatientName)), 0);
}

TEST(AnonymizeRules, WithoutAPatientIdTheNameGetsItsVrDummy)
{
	DcmDataset d;
	d.putAndInsertString(DCM_PatientName, "Doe^John");
	d.putAndInsertString(DCM_ReferringPhysicianName, "House^Gregory");
	// The overload without a profile is called with keepPrivate false. With no Patient ID there is
	// no number to give, so no Patient ID is added.
	Utils::anonymize(d, false);
	EXPECT_EQ(text(d, DCM_PatientName), "<anonymised>^^^^");
	EXPECT_EQ(text(d, DCM_ReferringPhysicianName), "<anonymised>^^^^");
	EXPECT_EQ(text(d, DCM_PatientID), "<absent>");
}

TEST(AnonymizeRules, CustomTablesWarnOnUnknownActionsAndDummyEveryVrOrRemove)
{
	Vexaluma::Test::LogCapture log(Log::Level::Warning);
	// Q is not an action: it is logged once as a warning and the Study Date is left as it was. X
	// removes and K keeps. D writes the VR's dummy: one zero word for OW and "000Y" for AS, while
	// AT and UR, which have no dummy, are removed, also under Z/D.
	AnonymizationTable const table = {{TagProxy(DCM_StudyDate), "Q"}, {TagProxy(DCM_Modality), "X"},
		{TagProxy(DCM_PatientName), "K"}, {TagProxy(DCM_RedPaletteColorLookupTableData), "D"},
		{TagProxy(DCM_FrameIncrementPointer), "Z"}, {TagProxy(DCM_RetrieveURL), "Z/D"},
		{TagProxy(DCM_PatientAge), "D"}};
	DcmDataset d;
	d.putAndInsertString(DCM_StudyDate, "20240101");
	d.putAndInsertString(DCM_Modality, "MR");
	d.putAndInsertString(DCM_PatientName, "Doe^John");
	Uint16 const lut[] = {1, 2, 3};
	d.putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, lut, 3);
	d.putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTime);
	d.putAndInsertString(DCM_RetrieveURL, "https://example.org/patient/123");
	d.putAndInsertString(DCM_PatientAge, "042Y");
	// keepPrivate is true, but no private element is present for it to affect.
	Utils::anonymize(d, table, true);
	EXPECT_EQ(text(d, DCM_StudyDate), "20240101");
	EXPECT_EQ(text(d, DCM_Modality), "<absent>");
	EXPECT_EQ(text(d, DCM_PatientName), "Doe^John");
	EXPECT_EQ(text(d, DCM_RedPaletteColorLookupTableData), "0000") << "OW holds one zero word";
	EXPECT_EQ(text(d, DCM_FrameIncrementPointer), "<absent>") << "AT holds no dummy";
	EXPECT_EQ(text(d, DCM_RetrieveURL), "<absent>") << "UR holds no dummy";
	EXPECT_EQ(text(d, DCM_PatientAge), "000Y");
	EXPECT_EQ(log.count(Log::Level::Warning, "DICOM", "Unsupported anonymisation action: Q"), 1u);
}

TEST(AnonymizeRules, ParallelCallersShareOnePatientNumberPerPatient)
{
	// 400 datasets over 40 patients gives each patient ten datasets, which different threads out
	// of the eight can pick up.
	constexpr int patients = 40, datasets = 400, threads = 8;
	std::string const prefix = uniquePatientId("parallel");
	std::vector<std::unique_ptr<DcmDataset>> all;
	std::vector<std::string> studies;
	for (int p = 0; p < patients; ++p)
		studies.push_back(Utils::generateUID({}));
	for (int i = 0; i < datasets; ++i)
	{
		auto d = std::make_unique<DcmDataset>();
		// Dataset i belongs to patient i % 40 and carries that patient's study UID. All ten of a
		// patient's datasets therefore share one Patient ID and one Study Instance UID.
		d->putAndInsertString(DCM_PatientID, (prefix + "-" + std::to_string(i % patients)).c_str());
		d->putAndInsertString(DCM_PatientName, "Doe^John");
		d->putAndInsertString(DCM_StudyInstanceUID, studies[std::size_t(i % patients)].c_str());
		d->putAndInsertString(DCM_SOPInstanceUID, Utils::generateUID({}).c_str());
		all.push_back(std::move(d));
	}
	std::atomic<int> next{0};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; ++t)
		pool.emplace_back([&] {
			// next++ hands each index to exactly one thread; a thread stops once the index passes
			// the last dataset.
			for (int i = next++; i < datasets; i = next++)
				Utils::anonymize(*all[std::size_t(i)], AnonymizationProfile::Strict, false);
		});
	for (auto& t : pool)
		t.join();

	std::map<int, std::set<std::string>> numbersOf; // patient -> numbers
	std::map<int, std::set<std::string>> studiesOf; // patient -> replacement study UIDs
	std::set<std::string> numbers;
	for (int i = 0; i < datasets; ++i)
	{
		std::string const id = text(*all[std::size_t(i)], DCM_PatientID);
		numbersOf[i % patients].insert(id);
		studiesOf[i % patients].insert(text(*all[std::size_t(i)], DCM_StudyInstanceUID));
		numbers.insert(id);
	}
	// Exactly one number per patient: 40 distinct Patient IDs in all.
	EXPECT_EQ(numbers.size(), std::size_t(patients));
	std::set<int> asInts;
	for (auto const& n : numbers)
		asInts.insert(std::stoi(n));
	// For 40 distinct integers, a spread of 39 means they form one unbroken run, such as 5 to 44.
	EXPECT_EQ(*asInts.rbegin() - *asInts.begin(), patients - 1) << "numbers are handed out one after the other";
	for (int p = 0; p < patients; ++p)
	{
		// Each patient's ten datasets must agree on one number and on one replacement study UID,
		// however the threads interleaved.
		EXPECT_EQ(numbersOf[p].size(), 1u) << "patient " << p;
		EXPECT_EQ(studiesOf[p].size(), 1u) << "patient " << p;
	}
}
