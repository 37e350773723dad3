// An instance that a folder or a DICOMDIR holds twice: one instance, one content, whichever copy comes first. A
// second copy with the same content is dropped with a record; one with other content fails the series with the
// instance named, as a retrieval from a PACS does.
#include "Common/RepeatedInstances.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"
#include "DicomSegmentation/SegWriter.h"

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomPluginSettings.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;

namespace {

struct Loaded
{
	int status = -1;
	int images = 0;
	int slices = 0;
	std::vector<double> values; // of the first image
	std::vector<std::string> records;
	std::size_t count(std::string const& text) const
	{
		std::size_t n = 0;
		for (auto const& record : records)
			n += record.find(text) != std::string::npos ? 1 : 0;
		return n;
	}
	std::string describe() const
	{
		std::ostringstream out;
		for (auto const& record : records)
			out << record << "\n";
		return out.str();
	}
};

Loaded load(std::string const& location)
{
	DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
	algorithm.setLocation(location);
	algorithm.compute();
	Loaded loaded;
	loaded.status = algorithm.status();
	for (auto const& e : algorithm.caughtErrors())
		loaded.records.push_back(e.message);
	OwningDataList const output = algorithm.takeOutput();
	for (SharedImageSet* set : output.dataListView().getImages())
	{
		++loaded.images;
		for (int i = 0; i < set->size(); ++i)
			loaded.slices += set->mem(i) ? set->mem(i)->slices() : 0;
	}
	auto const sets = output.dataListView().getImages();
	if (!sets.empty() && sets[0]->mem(0))
	{
		MemImage const& image = *sets[0]->mem(0);
		for (std::size_t i = 0; i < image.numElements(); ++i)
			loaded.values.push_back(image.valueDouble(i));
	}
	return loaded;
}

/// The samples of the series without a second copy, slice after slice.
std::vector<double> seriesValues()
{
	std::vector<double> values;
	for (int slice = 0; slice < 3; ++slice)
		for (int i = 0; i < 16; ++i)
			values.push_back(100 * slice + i);
	return values;
}

class RepeatedInstances : public ::testing::Test
{
protected:
	void SetUp() override { GlobalSettings::setStorageFile(m_dir.file("settings.json")); }
	void TearDown() override { GlobalSettings::setStorageFile({}); }
	VT::ScratchDir m_dir{"repeated"};
};

} // namespace

TEST_F(RepeatedInstances, OneInstanceOneContentOnTheFolderAndTheDicomDirRoad)
{
	int folderNumber = 0;
	for (VT::SecondCopyKind const& kind : VT::secondCopyKinds())
		for (bool const copyFirst : {true, false})
		{
			std::string const folder = m_dir.file("case" + std::to_string(folderNumber++));
			::mkdir(folder.c_str(), 0700);
			std::vector<std::string> const names = VT::writeSeriesWithASecondCopy(folder, kind, copyFirst);
			ASSERT_EQ(names.size(), 4u);
			std::vector<std::pair<std::string, std::string>> roads{{"folder", folder}};
			// The toolkit makes DICOMDIRs of explicit VR files only.
			if (kind.syntax == EXS_LittleEndianExplicit)
			{
				// The toolkit lists an instance once: the copy is listed under a UID of its own, and then gets
				// its file back. The DICOMDIR has a folder of its own, which the folder road does not read.
				std::string const media = folder + "-dicomdir";
				std::filesystem::copy(folder, media);
				std::string const copy = media + "/" + (copyFirst ? names.front() : names.back());
				DcmFileFormat listed;
				ASSERT_TRUE(listed.loadFile(copy.c_str()).good());
				listed.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7793.61.9");
				ASSERT_TRUE(listed.saveFile(copy.c_str(), EXS_LittleEndianExplicit).good());
				std::string command = "cd " + VT::shellQuote(media) + " && dcmmkdir -q +I";
				for (std::string const& name : names)
					command += " " + name;
				int made = -1;
				std::string const output = VT::runCommand(command + " 2>&1", &made);
				ASSERT_EQ(made, 0) << output;
				std::filesystem::remove(copy);
				std::filesystem::copy_file(folder + "/" + (copyFirst ? names.front() : names.back()), copy);
				roads.emplace_back("DICOMDIR", media + "/DICOMDIR");
			}
			for (auto const& [road, location] : roads)
			{
				SCOPED_TRACE(std::string(kind.name) + (copyFirst ? ", the copy first" : ", the copy last") +
					", on the " + road + " road");
				Loaded const loaded = load(location);
				if (kind.otherValues)
				{
					EXPECT_NE(loaded.status, 0) << loaded.describe();
					EXPECT_EQ(loaded.images, 0) << "a copy was chosen";
					EXPECT_EQ(loaded.count("The instance " + VT::repeatedInstanceUid() +
								  " arrived twice with different content; neither copy can be trusted."),
						1u)
						<< loaded.describe();
					continue;
				}
				EXPECT_EQ(loaded.status, 0) << loaded.describe();
				EXPECT_EQ(loaded.images, 1);
				EXPECT_EQ(loaded.slices, 3);
				EXPECT_EQ(loaded.values, seriesValues());
				EXPECT_EQ(loaded.count("1 datasets repeat an instance of the series with the same content: they are "
									   "dropped"),
					1u)
					<< loaded.describe();
			}
		}
}

namespace {

/// What a load read of the first image set: its slices' values, for a comparison with another load.
std::string describeValues(Loaded const& loaded)
{
	std::ostringstream out;
	out << loaded.images << " set(s), " << loaded.slices << " slice(s):";
	for (double value : loaded.values)
		out << " " << value;
	return out.str();
}

/// A DICOMDIR over the files of `folder`, in a folder of its own under names a DICOMDIR takes (the files in
/// the order of their names): the toolkit lists an instance once, and explicit VR little endian files of the
/// classes it knows only, so each file is listed as a copy of a CT slice under a UID of its own and then gets its
/// own bytes back.
std::string dicomDirOf(std::string const& folder, std::string const& media)
{
	std::string const uncompressed = VT::pydicomFile("CT_small.dcm");
	std::filesystem::create_directory(media);
	std::vector<std::string> files;
	for (auto const& entry : std::filesystem::directory_iterator(folder))
		files.push_back(entry.path().string());
	std::sort(files.begin(), files.end());
	std::string command = "cd " + VT::shellQuote(media) + " && dcmmkdir -q +I";
	for (std::size_t k = 0; k < files.size(); ++k)
	{
		std::string const name = "IMG" + std::to_string(k);
		DcmFileFormat file;
		EXPECT_TRUE(file.loadFile(uncompressed.c_str()).good());
		file.getDataset()->putAndInsertString(
			DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.9.7793.64." + std::to_string(k + 1)).c_str());
		EXPECT_TRUE(file.saveFile((media + "/" + name).c_str(), EXS_LittleEndianExplicit).good()) << name;
		command += " " + name;
	}
	int made = -1;
	std::string const output = VT::runCommand(command + " 2>&1", &made);
	EXPECT_EQ(made, 0) << output;
	for (std::size_t k = 0; k < files.size(); ++k)
		std::filesystem::copy_file(
			files[k], media + "/IMG" + std::to_string(k), std::filesystem::copy_options::overwrite_existing);
	return media + "/DICOMDIR";
}

/// Runs a shell command that must succeed.
void run(std::string const& command)
{
	int status = -1;
	std::string const output = VT::runCommand(command + " 2>&1", &status);
	ASSERT_EQ(status, 0) << command << ": " << output;
}

} // namespace

TEST_F(RepeatedInstances, EveryKindWrittenAgainByEveryLosslessEncoderIsOneInstanceAndAnyOtherChangeIsRefused)
{
	// Real objects of four kinds - a CT slice (pydicom's CT_small, with private elements), an Enhanced MR (three
	// frames of nibabel's philips_mprage with its private sequences, which the implicit VR copy holds as values of
	// unknown VR), the same as an Enhanced MR Color Image (RGB; GDCM's RLE copy holds it by plane) and a label map
	// segmentation - each in a folder with the copies every lossless encoder at hand
	// made of it (the toolkit's JPEG encoder states its encoding in Derivation Description). One instance: it loads
	// once, as the original loads alone, with one record, whichever copy comes first (a JPEG copy, which the load
	// then reads after it was compared). A copy that differs in
	// anything else (a sample, an attribute, a Derivation Description or Lossy Image Compression no lossless encoder
	// writes) refuses the series with the instance named. Both on the folder and on the DICOMDIR road.
	std::string const kinds = m_dir.file("kinds");
	std::filesystem::create_directory(kinds);
	VT::SegDescription seg;
	seg.type = "LABELMAP";
	seg.frames = {{1, "0", {0, 1, 1, 0, 2, 2, 0, 0, 1, 0, 0, 2}}, {1, "3", {}}, {1, "6", {2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0}}};
	std::string const enhanced = kinds + "/enhanced-mr.dcm";
	ASSERT_NO_THROW(VT::writeSmallEnhancedMr(enhanced));
	std::string const segmentation = VT::writeSegWithPydicom(m_dir, "labelmap", seg);
	std::string const color = kinds + "/enhanced-mr-color.dcm";
	ASSERT_NO_THROW(VT::writeEnhancedMrColor(enhanced, color));
	struct Kind
	{
		char const* name;
		std::string source;
		bool gdcm = true; // GDCM 3.0 reads the class
	};
	Kind const objects[] = {
		{"a CT slice", VT::pydicomFile("CT_small.dcm")},
		{"an Enhanced MR", enhanced},
		{"an Enhanced MR Color Image", color},
		{"a label map segmentation", segmentation, false},
	};
	struct Change
	{
		char const* name;
		char const* encoder;
		char const* modification; // what dcmodify inserts into the copy; none: one sample changed before
	};
	static Change const changes[] = {
		{"one sample changed, then JPEG-LS (dcmcjpls)", "dcmcjpls", nullptr},
		{"Series Description changed in a JPEG lossless copy (dcmcjpeg, dcmodify)", "dcmcjpeg +e1",
			"(0008,103e)=Another description"},
		{"a Derivation Description of a point transform that drops bits", "dcmconv +te",
			"(0008,2111)=Lossless JPEG compression, selection value 1, point transform 2, compression ratio 2.5"},
		{"Lossy Image Compression 01 in a copy", "dcmcrle", "(0028,2110)=01"},
	};
	auto const writeChanged = [](Change const& change, std::string const& source, std::string const& folder) {
		std::string input = source;
		if (!change.modification)
		{
			input = folder + "/../changed-sample.dcm";
			int status = -1;
			std::string const output = VT::runPython(R"(
import sys
import pydicom
ds = pydicom.dcmread(sys.argv[1])
values = ds.pixel_array.copy()
values.flat[5] ^= 1
ds.PixelData = values.tobytes()
ds.save_as(sys.argv[2])
print('ok')
)",
				{source, input}, &status);
			EXPECT_EQ(output, "ok\n");
		}
		std::string const copy = folder + "/z-changed.dcm";
		run(std::string(change.encoder) + " " + VT::shellQuote(input) + " " + VT::shellQuote(copy));
		if (change.modification)
			run("dcmodify -nb -i " + VT::shellQuote(change.modification) + " " + VT::shellQuote(copy));
	};
	int number = 0;
	for (Kind const& object : objects)
	{
		SCOPED_TRACE(object.name);
		Loaded const alone = load(object.source);
		ASSERT_EQ(alone.status, 0) << alone.describe();
		ASSERT_EQ(alone.images, 1) << alone.describe();
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(object.source.c_str()).good());
		OFString uid;
		ASSERT_TRUE(file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good());

		std::string const folder = m_dir.file("copies" + std::to_string(number++));
		std::filesystem::create_directory(folder);
		std::vector<std::string> copies;
		ASSERT_NO_THROW(copies = VT::writeLosslessCopies(object.source, folder, "c", object.gdcm));
		// The original among its copies: the copy of the first encoder comes first.
		std::filesystem::copy_file(object.source, folder + "/c06a.dcm");
		for (auto const& [road, location] : {std::pair<std::string, std::string>{"folder", folder},
				 {"DICOMDIR", dicomDirOf(folder, folder + "-dicomdir")}})
		{
			SCOPED_TRACE("on the " + road + " road");
			Loaded const loaded = load(location);
			EXPECT_EQ(loaded.status, 0) << loaded.describe();
			EXPECT_TRUE(describeValues(loaded) == describeValues(alone)) << "not as the original loads alone";
			EXPECT_EQ(loaded.count(std::to_string(copies.size()) +
						  " datasets repeat an instance of the series with the same content: they are dropped (the "
						  "copies differ at most in their encoding; instance: " +
						  uid.c_str() + ")"),
				1u)
				<< loaded.describe();
			EXPECT_EQ(loaded.count("different content"), 0u) << loaded.describe();
		}

		for (Change const& change : changes)
		{
			SCOPED_TRACE(change.name);
			std::string const other = m_dir.file("other" + std::to_string(number++));
			std::filesystem::create_directory(other);
			std::filesystem::copy_file(object.source, other + "/original.dcm");
			writeChanged(change, object.source, other);
			for (auto const& [road, location] : {std::pair<std::string, std::string>{"folder", other},
					 {"DICOMDIR", dicomDirOf(other, other + "-dicomdir")}})
			{
				SCOPED_TRACE("on the " + road + " road");
				Loaded const loaded = load(location);
				EXPECT_NE(loaded.status, 0) << loaded.describe();
				EXPECT_EQ(loaded.images, 0) << "a copy was chosen";
				EXPECT_EQ(loaded.count(std::string("The instance ") + uid.c_str() +
							  " arrived twice with different content; neither copy can be trusted."),
					1u)
					<< loaded.describe();
			}
		}
	}
}

namespace {

/// The SOP Instance UID the dataset of `path` carries once pseudonymised with `profile` (replacements are the
/// process's own, the same on every road).
std::string uidAfter(std::string const& path, Dicom::AnonymizationProfile profile, DcmTagKey const& tag)
{
	DcmFileFormat file;
	EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
	Dicom::Utils::anonymize(*file.getDataset(), profile, false);
	OFString uid;
	file.getDataset()->findAndGetOFString(tag, uid);
	return uid.c_str();
}

/// Writes `source` again as `copy` in its own transfer syntax after `change` edited its dataset.
void writeEdited(std::string const& source, std::string const& copy, std::function<void(DcmDataset&)> const& change)
{
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(source.c_str()).good()) << source;
	ASSERT_TRUE(file.loadAllDataIntoMemory().good());
	change(*file.getDataset());
	ASSERT_TRUE(file.saveFile(copy.c_str(), EXS_Unknown).good()) << copy;
}

/// The Derivation Code Sequence of one item that an encoder writes (the toolkit's JPEG encoder, up to its
/// version 3.6.2, wrote "Full fidelity image" into every lossless copy), in place of any the dataset held.
void putDerivationCode(DcmDataset& dataset, char const* value, char const* meaning)
{
	auto* sequence = new DcmSequenceOfItems(DCM_DerivationCodeSequence);
	auto* item = new DcmItem();
	sequence->insert(item);
	item->putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
	item->putAndInsertString(DCM_CodeValue, value);
	item->putAndInsertString(DCM_CodeMeaning, meaning);
	dataset.insert(sequence, OFTrue);
}

} // namespace

TEST_F(RepeatedInstances, TheVerdictIsTakenOnWhatArrivedWhateverTheProfile)
{
	// Real objects of every kind, each in a folder with one other copy of itself: one that differs in Patient's
	// Name, in Patient's Birth Date or in one sample refuses the series under every pseudonymisation profile
	// (an instance filed under two names is the mark of a mix-up, whatever the load makes of the names); one in
	// another lossless encoding, as it is or with the Derivation Code Sequence an older JPEG encoder added
	// ("Full fidelity image"), is one instance. Another code in that sequence is no encoder's: refused. On the
	// folder and the DICOMDIR road.
	std::string const kinds = m_dir.file("verdict-kinds");
	std::filesystem::create_directory(kinds);
	std::string const enhanced = kinds + "/enhanced-mr.dcm";
	ASSERT_NO_THROW(VT::writeSmallEnhancedMr(enhanced));
	// A binary segmentation of two segments over two planes (1-bit samples, packed across frames).
	VT::SegDescription seg;
	seg.frames = {{1, "0", {0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1}}, {2, "0", {1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}},
		{1, "3", {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1}}};
	std::string const segmentation = VT::writeSegWithPydicom(m_dir, "binary", seg);
	struct Kind
	{
		char const* name;
		std::string source;
		char const* encoder; // a lossless encoder that takes it, into another syntax
	};
	Kind const objects[] = {
		{"a CT slice", VT::pydicomFile("CT_small.dcm"), "dcmcjpeg +e1"},
		{"an MR slice", VT::pydicomFile("MR_small.dcm"), "dcmcjpeg +e1"},
		// Private headers of 10 KB, which a load leaves in the file and a profile removes.
		{"an MR slice with large private headers", VT::nibabelFile("0.dcm"), "dcmcjpeg +e1"},
		{"an RGB image", VT::pydicomFile("SC_rgb_small_odd.dcm"), "dcmcjpeg +e1"},
		{"a 15-frame RT Dose", VT::pydicomFile("rtdose.dcm"), "dcmconv +te"},
		{"an Enhanced MR", enhanced, "dcmcjpeg +e1"},
		{"a segmentation", segmentation, "dcmconv +ti"},
	};
	struct Difference
	{
		char const* name;
		bool same;
		std::function<void(Kind const&, std::string const&)> write; // the copy, at the path
	};
	auto const edited = [](std::function<void(DcmDataset&)> change) {
		return [change](Kind const& kind, std::string const& copy) { writeEdited(kind.source, copy, change); };
	};
	auto const encoded = [](std::function<void(DcmDataset&)> change, char const* encoder = nullptr) {
		return [change, encoder](Kind const& kind, std::string const& copy) {
			run(std::string(encoder ? encoder : kind.encoder) + " " + VT::shellQuote(kind.source) + " " +
				VT::shellQuote(copy + ".enc"));
			if (change)
				writeEdited(copy + ".enc", copy, change);
			else
				std::filesystem::copy_file(copy + ".enc", copy);
			std::filesystem::remove(copy + ".enc");
		};
	};
	Difference const differences[] = {
		{"Patient's Name", false,
			edited([](DcmDataset& d) { d.putAndInsertString(DCM_PatientName, "Another^Patient"); })},
		{"Patient's Birth Date", false,
			edited([](DcmDataset& d) { d.putAndInsertString(DCM_PatientBirthDate, "19700102"); })},
		{"one sample", false, edited([](DcmDataset& d) {
			 DcmElement* pixels = nullptr;
			 Uint8* bytes = nullptr;
			 ASSERT_TRUE(d.findAndGetElement(DCM_PixelData, pixels).good());
			 ASSERT_TRUE(pixels->getUint8Array(bytes).good() && bytes);
			 bytes[0] ^= 1; // the lowest bit of the first sample
		 })},
		{"the encoding only", true, encoded({})},
		// A deflated copy is read whole: what the other leaves in its file, it holds in memory.
		{"the encoding only, deflated", true, encoded({}, "dcmconv +td")},
		{"the encoding, with the older JPEG encoder's Derivation Code Sequence", true,
			encoded([](DcmDataset& d) { putDerivationCode(d, "121327", "Full fidelity image"); })},
		{"the encoding, with a Derivation Code Sequence of another code", false,
			encoded([](DcmDataset& d) { putDerivationCode(d, "113040", "Lossy Compression"); })},
	};
	using Profile = Dicom::AnonymizationProfile;
	std::pair<Profile, char const*> const profiles[] = {
		{Profile::None, "no pseudonymisation"}, {Profile::Relaxed, "Relaxed"}, {Profile::Strict, "Strict"}};
	int number = 0;
	for (Kind const& object : objects)
	{
		SCOPED_TRACE(object.name);
		std::vector<std::pair<std::string, std::string>> folders; // of each difference, its folder and DICOMDIR
		for (Difference const& difference : differences)
		{
			std::string const folder = m_dir.file("verdict" + std::to_string(number++));
			std::filesystem::create_directory(folder);
			std::filesystem::copy_file(object.source, folder + "/a-original.dcm");
			difference.write(object, folder + "/b-copy.dcm");
			folders.emplace_back(folder, dicomDirOf(folder, folder + "-dicomdir"));
		}
		for (auto const& [profile, profileName] : profiles)
		{
			SCOPED_TRACE(profileName);
			{
				DicomPluginSettings settings;
				settings.p_anonymisePatients = profile;
			}
			Loaded const alone = load(object.source);
			ASSERT_EQ(alone.status, 0) << alone.describe();
			ASSERT_GE(alone.images, 1) << alone.describe();
			std::string const uid = uidAfter(object.source, profile, DCM_SOPInstanceUID);
			std::string const series = uidAfter(object.source, profile, DCM_SeriesInstanceUID);
			for (std::size_t d = 0; d < std::size(differences); ++d)
			{
				Difference const& difference = differences[d];
				for (auto const& [road, location] :
					{std::pair<std::string, std::string>{"folder", folders[d].first}, {"DICOMDIR", folders[d].second}})
				{
					SCOPED_TRACE(
						std::string("a copy that differs in ") + difference.name + ", on the " + road + " road");
					Loaded const loaded = load(location);
					if (difference.same)
					{
						EXPECT_EQ(loaded.status, 0) << loaded.describe();
						EXPECT_TRUE(describeValues(loaded) == describeValues(alone))
							<< "not as the original loads alone";
						EXPECT_EQ(loaded.count("1 datasets repeat an instance of the series with the same content: "
											   "they are dropped (the copies differ at most in their encoding; "
											   "instance: " +
									  uid + ")"),
							1u)
							<< loaded.describe();
						EXPECT_EQ(loaded.count("different content"), 0u) << loaded.describe();
						continue;
					}
					EXPECT_NE(loaded.status, 0) << loaded.describe();
					EXPECT_EQ(loaded.images, 0) << "a copy was chosen";
					EXPECT_EQ(loaded.count("The instance " + uid +
								  " arrived twice with different content; neither copy can be trusted."),
						1u)
						<< loaded.describe();
					EXPECT_EQ(loaded.count("The series " + series +
								  " is refused for an instance that arrived twice with different content: none of "
								  "its 2 datasets is loaded (it holds no other instance)"),
						1u)
						<< loaded.describe();
					EXPECT_EQ(loaded.count("same content"), 0u) << loaded.describe();
				}
			}
		}
	}
}

TEST_F(RepeatedInstances, ARefusedSeriesSaysWhatItLeavesOutAndTheStatusSaysWhetherAnythingLoaded)
{
	// A CT slice with its lossless copies, a copy of other content and four lossy copies (new instances of the
	// same series, as the toolkit's JPEG encoder makes them): the series is refused, and the records name the
	// instance and the four others it leaves out. Alone in its folder nothing loads and the status says so;
	// beside an MR series that loads, the load succeeds with the refusal recorded.
	std::string const source = VT::pydicomFile("CT_small.dcm");
	std::string const folder = m_dir.file("refused");
	std::filesystem::create_directory(folder);
	std::filesystem::copy_file(source, folder + "/original.dcm");
	run("dcmcjpeg +e1 " + VT::shellQuote(source) + " " + VT::shellQuote(folder + "/lossless1.dcm"));
	run("dcmcjpls " + VT::shellQuote(source) + " " + VT::shellQuote(folder + "/lossless2.dcm"));
	writeEdited(source, folder + "/other.dcm", [](DcmDataset& d) { d.putAndInsertString(DCM_PatientName, "Other"); });
	std::vector<std::string> lossy;
	for (char const* options : {"+eb", "+ee", "+eb +q 50", "+es"})
	{
		std::string const path = folder + "/lossy" + std::to_string(lossy.size() + 1) + ".dcm";
		run(std::string("dcmcjpeg ") + options + " " + VT::shellQuote(source) + " " + VT::shellQuote(path));
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(path.c_str()).good());
		OFString uid;
		ASSERT_TRUE(file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good());
		lossy.push_back(uid.c_str());
	}
	std::sort(lossy.begin(), lossy.end());
	std::string const uid = uidAfter(source, Dicom::AnonymizationProfile::None, DCM_SOPInstanceUID);
	std::string const series = uidAfter(source, Dicom::AnonymizationProfile::None, DCM_SeriesInstanceUID);

	Loaded const alone = load(folder);
	EXPECT_EQ(alone.status, 1) << alone.describe();
	EXPECT_EQ(alone.images, 0);
	EXPECT_EQ(alone.count("The instance " + uid + " arrived twice with different content"), 1u) << alone.describe();
	std::string const refused = "The series " + series +
		" is refused for an instance that arrived twice with different content: none of its 8 datasets is loaded, "
		"and 4 other instances are left out with it (";
	ASSERT_EQ(alone.count(refused), 1u) << alone.describe();
	for (std::string const& record : alone.records)
		if (record.find(refused) != std::string::npos)
		{
			for (std::string const& other : lossy)
				EXPECT_NE(record.find(other), std::string::npos) << other << " is not named: " << record;
		}

	std::filesystem::copy_file(VT::pydicomFile("MR_small.dcm"), folder + "/mr.dcm");
	Loaded const beside = load(folder);
	EXPECT_EQ(beside.status, 0) << beside.describe();
	EXPECT_EQ(beside.images, 1) << beside.describe();
	EXPECT_EQ(beside.count(refused), 1u) << beside.describe();
}
